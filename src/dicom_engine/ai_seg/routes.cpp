// The AI routes: job status and start, the finished labels turned into segments, and the canal
// paths of the finished labels.
#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/segment/answers.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"

namespace qv::ai_seg {

namespace {

using http::RecordReader;
using http::Request;
using http::Response;

struct ApplyRequest {
    std::vector<std::string> parts{"maxilla", "mandible", "teeth"};
    static void read(RecordReader& r, ApplyRequest& self) {
        r.field("parts", self.parts, std::vector<std::string>{"maxilla", "mandible", "teeth"});
    }
};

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

// The voxels of one class as a mask on the AI grid, placed where the labels are.
imaging::PlacedMask class_mask(const LabelVolume& ai, std::uint8_t value) {
    imaging::PlacedMask mask{Array3<std::uint8_t>(ai.labels.nz(), ai.labels.ny(), ai.labels.nx()), ai.spacing, ai.first};
    const std::uint8_t* in = ai.labels.data();
    std::uint8_t* out = mask.array.data();
    for (std::size_t i = 0; i < ai.labels.size(); ++i) out[i] = in[i] == value;
    return mask;
}

bool has_teeth(const LabelVolume& ai) {
    const std::uint8_t* l = ai.labels.data();
    return std::any_of(l, l + ai.labels.size(), [](std::uint8_t v) { return v == UPPER_TEETH || v == LOWER_TEETH; });
}

Response segment_ai_apply(Request&, const ApplyRequest& req) {
    // One snapshot for the labels, the CT and the store: a CT loaded meanwhile is refused at the
    // store, never mixed with this one's labels.
    const auto volume = sessions::current_volume();
    const auto ai = _result();
    const auto wants = [&](const char* part) { return std::find(req.parts.begin(), req.parts.end(), part) != req.parts.end(); };
    const segment::Ct ct = segment::take_ct(volume);
    std::vector<std::pair<const char*, imaging::PlacedMask>> bones;
    for (const auto& [kind, value] : {std::pair<const char*, std::uint8_t>{"maxilla", UPPER_BONE}, {"mandible", MANDIBLE}})
        if (wants(kind)) bones.emplace_back(kind, class_mask(*ai, value));
    Json made = Json::array();
    std::optional<std::int64_t> last;
    segment::with_store(volume.get(), [&](segment::Store& s) {
        // Taken straight from the AI grid: _add crops the mask, nothing is resampled.
        for (const auto& [kind, mask] : bones)
            if (const auto id = segment::add(s, kind, mask)) {
                made.push_back(kind);
                last = *id;
            }
    });
    bones.clear();

    // The teeth come from the threshold segmentation of the CT with the AI's teeth as its guide; the
    // bone segments above stay whatever happens here.
    Json found = Json::array();
    if (wants("teeth") && has_teeth(*ai)) {
        const teeth_seg::AiLabels guide{ai->labels, ai->spacing, ai->first};
        for (const int fdi : segment::store_all_teeth(ct, {}, &guide)) found.push_back(fdi);
    }
    Json answer = segment::list_json(segment::with_store(volume.get(), [](segment::Store& s) { return segment::list_segments(s); }));
    answer["made"] = std::move(made);
    answer["found"] = std::move(found);
    if (last) answer["id"] = *last;
    return Response::json(answer);
}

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
    r.post<ApplyRequest>("/segment/ai/apply", segment_ai_apply);
    r.post("/volume/nerve_ai",   nerve_ai);
    return r;
}

}  // namespace qv::ai_seg
