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
#include "http/points.h"

namespace qv::nerve {

namespace {

// Shared by all answers that carry canal points, so their form stays the same: p is the place in
// mm, i the arch sample and s the unclamped arch position.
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
    // Finding no canal is a normal answer with a message for the user, not an HTTP error.
    if (!d.found) return Json{{"found", false}, {"message", NOT_FOUND_MESSAGE}};
    Json out = Json::object();
    out["found"] = true;
    out["side"] = d.side;
    out["points"] = points_json(d.points);
    return out;
}

// Canals are keyed by side, so a half of the arch without a canal is simply absent, and with none
// at all the client gets an empty object. Two entries with the same side would leave only the
// later one.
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

// The start is read as a plain list of numbers and becomes a point only in the route, through
// point_field.
struct DetectRequest {
    std::vector<double> start;
    static void read(RecordReader& r, DetectRequest& self) { r.field("start", self.start); }
};

// The level is on the window scale, as ray_hit compares it with scaled grey values and not with
// raw ones.
struct RayRequest {
    std::vector<double> origin, direction;
    double level = 0.0;
    static void read(RecordReader& r, RayRequest& self) {
        r.field("origin", self.origin);
        r.field("direction", self.direction);
        r.field("level", self.level);
    }
};

// Takes no record, since everything it needs comes from the current volume and arch. Both are
// required before the tracing begins.
Response nerve_auto_route(Request&) {
    const auto volume = sessions::require_volume();
    const auto arch = sessions::require_arch();
    return Response::json(sides_json(nerve_auto(*volume, *arch)));
}

// Needs a volume but no arch, so picking works before an arch exists. A miss is answered with
// found false and no point.
Response ray_hit_route(Request&, const RayRequest& q) {
    const auto volume = sessions::require_volume();
    const Vec3 origin = http::point_field(q.origin, "origin");
    const Vec3 direction = http::direction_field(q.direction, "direction");
    // A ray without a direction has no end: its samples could never be listed.
    if (direction[0] == 0.0 && direction[1] == 0.0 && direction[2] == 0.0)
        throw HttpError(400, "The ray direction has zero length.");
    const auto hit = ray_hit(*volume, origin, direction, q.level);
    if (!hit) return Response::json(Json{{"found", false}});
    return Response::json(Json{{"found", true}, {"point", Json::array({(*hit)[0], (*hit)[1], (*hit)[2]})}});
}

// The bone level is not part of the request: nerve_detect derives it from the volume on each call.
Response nerve_detect_route(Request&, const DetectRequest& q) {
    const auto volume = sessions::require_volume();
    const auto arch = sessions::require_arch();
    return Response::json(detection_json(nerve_detect(*volume, *arch, http::point_field(q.start, "start", true))));
}

}  // namespace

// Gives code outside this unit the same point form as the routes, from raw trace points; the arch
// must be the one they were traced on, or the sample indices will not match.
Json nerve_points(const std::vector<std::array<double, 4>>& points, const Arch& arch) {
    return points_json(nerve_point_list(points, arch));
}

// The routes with a record name its type here, which ties the request body to the read function of
// that record; nerve_auto has none.
http::Router router() {
    http::Router r;
    r.post("/volume/nerve_auto", nerve_auto_route);
    r.post<RayRequest>("/volume/ray_hit", ray_hit_route);
    r.post<DetectRequest>("/volume/nerve_detect", nerve_detect_route);
    return r;
}

}  // namespace qv::nerve
