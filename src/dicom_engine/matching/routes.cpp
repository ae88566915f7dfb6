// The matching routes: request records, the checks on request numbers, and the answers. Every
// route reads the case's volume once and answers "Load a volume first." before anything else.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"

namespace qv::matching {

namespace {

using http::RecordReader;
using http::Request;
using http::Response;

// Far beyond any implant; it bounds the number of sample points one request measures.
constexpr double MAX_IMPLANT_LENGTH_MM = 1000.0;

struct ImplantRequest {
    std::vector<double> platform, e1, e2, e3;
    double diameter = 0.0, length = 0.0;
    static void read(RecordReader& r, ImplantRequest& self) {
        r.field("platform", self.platform);
        r.field("e1", self.e1);
        r.field("e2", self.e2);
        r.field("e3", self.e3);
        r.field("diameter", self.diameter);
        r.field("length", self.length);
    }
};

Vec3 point_of(const std::vector<double>& v, const std::string& name) {
    if (v.size() != 3) throw HttpError(400, "The field " + name + " must hold three numbers.");
    for (double c : v)
        if (!std::isfinite(c)) throw HttpError(400, "The field " + name + " must hold finite numbers.");
    return {v[0], v[1], v[2]};
}

Vec3 axis_of(const std::vector<double>& v, const std::string& name) {
    const Vec3 a = point_of(v, name);
    if (a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0) throw HttpError(400, "The axis " + name + " has zero length.");
    return a;
}

double number_of(double v, const std::string& name) {
    if (!std::isfinite(v)) throw HttpError(400, "The " + name + " must be a finite number.");
    return v;
}

Response match_distances(Request& request) {
    const auto volume = sessions::require_volume();
    if (request.body.size() % 12 != 0) throw HttpError(400, "Send x, y, z as float32 for each point.");
    const auto dm = distance_map(*volume, true);
    return Response::bytes(distance_bytes(*dm, request.body), "application/octet-stream");
}

Response teeth_gap_route(Request&, const ImplantRequest& q) {
    const auto volume = sessions::require_volume();
    const auto dm = distance_map(*volume, true);
    const Vec3 platform = point_of(q.platform, "platform");
    const Vec3 e1 = axis_of(q.e1, "e1"), e3 = axis_of(q.e3, "e3");
    const double diameter = number_of(q.diameter, "implant diameter");
    const double length = number_of(q.length, "implant length");
    if (length > MAX_IMPLANT_LENGTH_MM) throw HttpError(400, "The implant length must be at most 1000 mm.");
    const std::optional<double> gap = implant_teeth_gap(*dm, platform, e1, e3, diameter, length);
    return Response::json(Json{{"gap_mm", gap ? Json(py_round(*gap, 1)) : Json(nullptr)}});
}

}  // namespace

http::Router router() {
    http::Router r;
    r.post("/match/distances",                   match_distances, {http::Flow::serialised});
    r.post<ImplantRequest>("/implant/teeth_gap",  teeth_gap_route);
    return r;
}

}  // namespace qv::matching
