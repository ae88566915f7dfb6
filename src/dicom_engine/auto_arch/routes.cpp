// The automatic arch's route: the proposal answers 200 whether or not a jaw was found.
#include "core/json.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "http/http.h"

namespace qv::auto_arch {

namespace {

// {"found": false, "message": ...} or {"found": true, "axial": ..., "points": [[x, y], ...]}.
Json to_json(const Proposal& p) {
    if (!p.found) return Json{{"found", false}, {"message", NOT_FOUND}};
    Json points = Json::array();
    for (const Point2& q : p.points) points.push_back(Json::array({q[0], q[1]}));
    return Json{{"found", true}, {"axial", p.axial}, {"points", std::move(points)}};
}

http::Response auto_arch_route(http::Request&) { return http::Response::json(to_json(auto_arch())); }

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/volume/auto_arch", auto_arch_route);
    return r;
}

}  // namespace qv::auto_arch
