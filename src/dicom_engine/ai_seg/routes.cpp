// The AI routes: job status and start, and the canal paths of the finished labels.
#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"

namespace qv::ai_seg {

namespace {

using http::Request;
using http::Response;

Json idle() { return Json{{"state", "idle"}, {"installed", installed()}, {"credit", CREDIT}}; }

Json _status(const std::shared_ptr<Job>& job) {
    if (!job) return idle();
    const JobView v = job->view();
    return Json{{"state", v.state},
                {"done", v.done},
                {"total", v.total},
                {"error", v.error ? Json(*v.error) : Json(nullptr)},
                {"seconds", v.seconds ? Json(*v.seconds) : Json(nullptr)},
                {"installed", installed()},
                {"credit", CREDIT}};
}

Response ai_status(Request&) {
    if (!sessions::current_volume()) return Response::json(idle());
    return Response::json(_status(_job()));
}

Response ai_start(Request&) { return Response::json(_status(start())); }

Json point_json(const NervePoint& point) {
    return Json{{"p", Json::array({point.p[0], point.p[1], point.p[2]})}, {"i", point.i}, {"s", point.s}};
}

Response nerve_ai(Request&) {
    const auto labels = _result();
    std::optional<ArchSamples> arch;
    if (const auto drawn = sessions::session()->arch(); drawn && !drawn->empty()) arch = ArchSamples{drawn->x, drawn->y};
    Json sides = Json::object();
    for (const auto& [side, points] : canal_paths(*labels, arch)) {
        Json list = Json::array();
        for (const auto& p : points) list.push_back(point_json(p));
        sides[side] = Json{{"points", std::move(list)}};
    }
    return Response::json(Json{{"sides", std::move(sides)}});
}

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/volume/ai/status",   ai_status);
    r.post("/volume/ai/start",   ai_start);
    r.post("/volume/nerve_ai",   nerve_ai);
    return r;
}

}  // namespace qv::ai_seg
