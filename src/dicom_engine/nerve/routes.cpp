// The nerve canal's routes: request records, the checks on request numbers, and the answers.
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/nerve/routes.h"
#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"

namespace qv::nerve {

namespace {

Json points_json(const std::vector<NervePoint>& points) {
    Json out = Json::array();
    for (const NervePoint& q : points) {
        Json p = Json::object();
        p["p"] = Json::array({q.p[0], q.p[1], q.p[2]});
        p["i"] = q.i;
        p["s"] = q.s;
        out.push_back(std::move(p));
    }
    return out;
}

Json detection_json(const Detection& d) {
    if (!d.found) return Json{{"found", false}, {"message", NOT_FOUND_MESSAGE}};
    Json out = Json::object();
    out["found"] = true;
    out["side"] = d.side;
    out["points"] = points_json(d.points);
    return out;
}

Json sides_json(const std::vector<SideCanal>& canals) {
    Json sides = Json::object();
    for (const SideCanal& c : canals) {
        Json entry = Json::object();
        entry["foramen"] = Json::array({c.foramen[0], c.foramen[1], c.foramen[2]});
        entry["points"] = points_json(c.points);
        sides[c.side] = std::move(entry);
    }
    return Json{{"sides", sides}};
}

using http::RecordReader;
using http::Request;
using http::Response;

struct DetectRequest {
    std::vector<double> start;
    static void read(RecordReader& r, DetectRequest& self) { r.field("start", self.start); }
};

struct RayRequest {
    std::vector<double> origin, direction;
    double level = 0.0;
    static void read(RecordReader& r, RayRequest& self) {
        r.field("origin", self.origin);
        r.field("direction", self.direction);
        r.field("level", self.level);
    }
};

// The first three numbers of a point; more are accepted and ignored where `exact` is false. A
// non-finite or far-off coordinate would leave the sampling grids without their fixed size. A
// direction is only ever used divided by its length, so any finite size serves (`far_off` false).
Vec3 point_of(const std::vector<double>& v, const char* name, bool exact, bool far_off = true) {
    if (v.size() < 3 || (exact && v.size() != 3))
        throw HttpError(400, std::string("The field ") + name + " must hold three numbers.");
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(v[i]) || (far_off && std::fabs(v[i]) > MAX_COORDINATE_MM))
            throw HttpError(400, std::string("The field ") + name + " must hold finite numbers.");
    return {v[0], v[1], v[2]};
}

Response nerve_auto_route(Request&) {
    const auto volume = sessions::require_volume();
    const auto arch = sessions::require_arch();
    return Response::json(sides_json(nerve_auto(*volume, *arch)));
}

Response ray_hit_route(Request&, const RayRequest& q) {
    const auto volume = sessions::require_volume();
    const Vec3 origin = point_of(q.origin, "origin", true);
    const Vec3 direction = point_of(q.direction, "direction", true, false);
    // A ray without a direction has no end: its samples could never be listed.
    if (direction[0] == 0.0 && direction[1] == 0.0 && direction[2] == 0.0)
        throw HttpError(400, "The ray direction has zero length.");
    const auto hit = ray_hit(*volume, origin, direction, q.level);
    if (!hit) return Response::json(Json{{"found", false}});
    return Response::json(Json{{"found", true}, {"point", Json::array({(*hit)[0], (*hit)[1], (*hit)[2]})}});
}

Response nerve_detect_route(Request&, const DetectRequest& q) {
    const auto volume = sessions::require_volume();
    const auto arch = sessions::require_arch();
    return Response::json(detection_json(nerve_detect(*volume, *arch, point_of(q.start, "start", false))));
}

}  // namespace

Json nerve_points(const std::vector<std::array<double, 4>>& points, const Arch& arch) {
    return points_json(nerve_point_list(points, arch));
}

http::Router router() {
    http::Router r;
    r.post("/volume/nerve_auto", nerve_auto_route);
    r.post<RayRequest>("/volume/ray_hit", ray_hit_route);
    r.post<DetectRequest>("/volume/nerve_detect", nerve_detect_route);
    return r;
}

}  // namespace qv::nerve
