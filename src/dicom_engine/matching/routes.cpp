// The matching routes: request records, the checks on request numbers, and the answers. Every
// route reads the case's volume once and answers "Load a volume first." before anything else.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"
#include "http/points.h"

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

// Only a vector whose three components all compare equal to zero is refused, as it points nowhere.
// The length is not otherwise checked here, so (0, 0, 2) passes this test. The name goes into the
// message so the caller can tell which axis was at fault.
Vec3 axis_of(const std::vector<double>& v, const std::string& name) {
    const Vec3 a = http::direction_field(v, name);
    if (a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0) throw HttpError(400, "The axis " + name + " has zero length.");
    return a;
}

// Refuses NaN and both infinities but leaves sign and range to the caller. It has to run before
// any range check, because a comparison with NaN is false and would let the value through.
double number_of(double v, const std::string& name) {
    if (!std::isfinite(v)) throw HttpError(400, "The " + name + " must be a finite number.");
    return v;
}

struct AutoRequest {
    std::string path;
    bool upper = false;
    static void read(RecordReader& r, AutoRequest& self) {
        r.field("path", self.path);
        r.field("upper", self.upper, false);
    }
};

// The two point lists are paired by index: scan_points[i] and ct_points[i] mark the same spot, one
// in scan coordinates, one in the volume's.
struct PointsRequest {
    std::string path;
    std::vector<std::vector<double>> scan_points, ct_points;
    std::string mode;
    static void read(RecordReader& r, PointsRequest& self) {
        r.field("path", self.path);
        r.field("scan_points", self.scan_points);
        r.field("ct_points", self.ct_points);
        r.field("mode", self.mode, std::string("best"));
    }
};

// The matrix is the pose to start from. The centres are in volume coordinates, since refine_local
// measures them against the scan's vertices after placing them with that pose.
struct LocalRequest {
    std::string path;
    std::vector<std::vector<double>> matrix, centres;
    double radius = LOCAL_MM;
    static void read(RecordReader& r, LocalRequest& self) {
        r.field("path", self.path);
        r.field("matrix", self.matrix);
        r.field("centres", self.centres);
        r.field("radius", self.radius, LOCAL_MM);
    }
};

Points points_of(const std::vector<std::vector<double>>& rows, const std::string& name) {
    Points out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // The size is checked before the row is indexed below. An empty list passes and gives no
        // points, so a route that needs some has to check the count itself.
        if (row.size() != 3) throw HttpError(400, "Each of the " + name + " must hold three numbers.");
        for (double c : row)
            if (!std::isfinite(c)) throw HttpError(400, "Each of the " + name + " must hold finite numbers.");
        out.push_back({row[0], row[1], row[2]});
    }
    return out;
}

// The pose matrix as a scan-to-volume pose: its upper 3 x 3 block and the first three numbers of its
// last column.
Pose pose_of(const std::vector<std::vector<double>>& m) {
    if (m.size() < 3) throw HttpError(400, "The matrix must hold 4 rows of 4 finite numbers.");
    Pose p;
    for (int i = 0; i < 3; ++i) {
        if (m[i].size() < 4) throw HttpError(400, "The matrix must hold 4 rows of 4 finite numbers.");
        // Runs to 4 so that the translation in the last column is checked along with the rotation,
        // before either is copied.
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j])) throw HttpError(400, "The matrix must hold 4 rows of 4 finite numbers.");
        for (int j = 0; j < 3; ++j) p.r[i][j] = m[i][j];
        p.t[i] = m[i][3];
    }
    return p;
}

// Without a check, "good" rests on the error alone and the answer has no "cover" or "side". With
// one, the check's verdict replaces that first value.
Json pose_json(const Pose& pose, double e, const std::optional<FitCheck>& check = std::nullopt) {
    Json matrix = Json::array();
    // Each row is a rotation row followed by its translation component, the layout pose_of reads,
    // so an answered matrix can be sent back for the local refinement.
    for (int i = 0; i < 3; ++i) matrix.push_back(Json::array({pose.r[i][0], pose.r[i][1], pose.r[i][2], pose.t[i]}));
    matrix.push_back(Json::array({0.0, 0.0, 0.0, 1.0}));
    Json out = Json::object();
    out["matrix"] = std::move(matrix);
    out["error_mm"] = py_round(e, 2);
    // Compares the unrounded error, so a value just under the limit still counts as good even
    // where the rounded error_mm shows the limit itself.
    out["good"] = e < GOOD_MM;
    if (check) {
        out["good"] = check->good;
        out["cover"] = check->cover;
        // A check without a side score answers null, which keeps it distinct from a score of 0.
        out["side"] = check->side ? Json(*check->side) : Json(nullptr);
    }
    return out;
}

// auto_match also gives up below 10 vertices, but that would surface as "No fit found"; refusing
// here names the scan as the cause.
Mesh scan_of(const std::string& path) {
    Mesh mesh = read_mesh(path);
    // The fits keep at least 10 points per step.
    if (mesh.verts.size() < 10) throw HttpError(400, "The scan has too few points.");
    return mesh;
}

Response match_auto(Request&, const AutoRequest& q) {
    const auto volume = sessions::require_volume();
    const Mesh mesh = scan_of(q.path);
    const std::optional<Match> m = best_auto_match(*volume, mesh.verts, mesh.faces, q.upper, lower_arch(*volume));
    // Empty only when neither search, with or without metal, kept a candidate. A pose that fails
    // its fit check is still answered, with "good" false.
    if (!m) throw HttpError(422, "No fit found: match by points.");
    return Response::json(pose_json(m->pose, m->e, m->check));
}

Response match_points(Request&, const PointsRequest& q) {
    const auto volume = sessions::require_volume();
    if (q.scan_points.size() != q.ct_points.size()) throw HttpError(400, "Each scan point needs its CT point.");
    // Only the exact word "fit" selects the fit on the pairs alone; any other mode takes the full
    // match below.
    const bool fit = q.mode == "fit";
    // Three pairs are the least that can fix a rigid pose by themselves. The full match accepts
    // one, because its pose from the pairs is only a start that the refinement against the teeth
    // then corrects.
    if (q.scan_points.size() < (fit ? 3u : 1u))
        throw HttpError(400, fit ? "Give at least 3 point pairs." : "Give at least 1 point pair.");
    const Points scan = points_of(q.scan_points, "scan points"), ct = points_of(q.ct_points, "CT points");
    if (fit) {
        // This way neither opens the scan file nor measures against the teeth, so there is no fit
        // check to pass on.
        const PairFit f = fit_points(scan, ct);
        return Response::json(pose_json(f.pose, f.err));
    }
    const Mesh mesh = scan_of(q.path);
    const auto dm = distance_map(*volume, true);
    // match_by_points has no test of its own for a map without teeth, unlike auto_match, so it is
    // made before the call.
    if (dm->teeth_pts.empty()) throw HttpError(422, "No teeth found in this CT.");
    const Match m = match_by_points(*dm, mesh.verts, scan, ct, mesh.faces);
    return Response::json(pose_json(m.pose, m.e, m.check));
}

Response match_refine_local(Request&, const LocalRequest& q) {
    const auto volume = sessions::require_volume();
    // With no centre, no vertex could lie within the radius, and refine_local would blame the
    // scan's overlap with the teeth instead.
    if (q.centres.empty()) throw HttpError(400, "Place an implant first.");
    const Pose pose = pose_of(q.matrix);
    const Points centres = points_of(q.centres, "implant centres");
    const double radius = number_of(q.radius, "radius");
    // Read without scan_of's minimum of 10 vertices, since refine_local asks for more: at least
    // 300 points near the implants within 1 mm of the teeth.
    const Mesh mesh = read_mesh(q.path);
    const auto dm = distance_map(*volume, true);
    auto result = refine_local(*dm, mesh, pose, centres, radius);
    // The string alternative is a refusal worded for the user: too few points on the teeth, or a
    // mean move above LOCAL_MOVE_MM. It must be handled before std::get, which throws when the
    // variant holds the other type.
    if (auto* sentence = std::get_if<std::string>(&result)) throw HttpError(422, *sentence);
    const LocalFit& fit = std::get<LocalFit>(result);
    Json out = pose_json(fit.match.pose, fit.match.e, fit.match.check);
    // The mean distance the fitted points travelled between the pose sent in and the refined one;
    // "points" is how many were drawn for that fit.
    out["moved_mm"] = py_round(fit.moved, 2);
    out["points"] = static_cast<std::int64_t>(fit.points);
    return Response::json(out);
}

Response match_distances(Request& request) {
    const auto volume = sessions::require_volume();
    // Three float32 values take 12 bytes, so a 24-byte body holds two points and a 30-byte one is
    // refused. An empty body passes.
    if (request.body.size() % 12 != 0) throw HttpError(400, "Send x, y, z as float32 for each point.");
    const auto dm = distance_map(*volume, true);
    return Response::bytes(distance_bytes(*dm, request.body), "application/octet-stream");
}

Response teeth_gap_route(Request&, const ImplantRequest& q) {
    const auto volume = sessions::require_volume();
    const auto dm = distance_map(*volume, true);
    const Vec3 platform = http::point_field(q.platform, "platform");
    const Vec3 e1 = axis_of(q.e1, "e1"), e3 = axis_of(q.e3, "e3");
    const double diameter = number_of(q.diameter, "implant diameter");
    const double length = number_of(q.length, "implant length");
    // Tested after number_of has ruled out NaN, which would slip past this comparison. Exactly
    // 1000 is accepted.
    if (length > MAX_IMPLANT_LENGTH_MM) throw HttpError(400, "The implant length must be at most 1000 mm.");
    const std::optional<double> gap = implant_teeth_gap(*dm, platform, e1, e3, diameter, length);
    // An empty gap becomes null, so it cannot be mistaken for a gap of 0.0.
    return Response::json(Json{{"gap_mm", gap ? Json(py_round(*gap, 1)) : Json(nullptr)}});
}

}  // namespace

// The routes with a record type hand their handler the filled record; /match/distances names none,
// as its body is raw floats that the handler reads from the request itself.
http::Router router() {
    http::Router r;
    r.post<AutoRequest>("/match/auto",           match_auto);
    r.post<PointsRequest>("/match/points",       match_points);
    r.post("/match/distances",                   match_distances, {http::Flow::serialised});
    r.post<LocalRequest>("/match/refine_local",  match_refine_local);
    r.post<ImplantRequest>("/implant/teeth_gap",  teeth_gap_route);
    return r;
}

}  // namespace qv::matching
