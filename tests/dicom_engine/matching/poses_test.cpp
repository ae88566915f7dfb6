// Registration accuracy over a table of CTs and scan poses: the jaw phantom with its rounded crowns
// and with flat-topped cylindrical crowns whose rows lie 1 mm apart, at 0.2, 0.25 and 0.4 mm voxels,
// both jaws, seeded random scan poses in every file format. Each road is checked against the known
// pose: the automatic match, point pairs with noisy CT points, the local refinement from a pose a
// little off and from the true one; then the implant gap against the true clearance, and the fit
// check of poses 2 mm off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "core/json.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/files/write_text.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/phantom/scans.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/expect_answers.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::matching {
namespace {

namespace fs = std::filesystem;
using test::Serving;

constexpr int POSES = 10;

struct Ct {
    phantom::Params params;
    phantom::Phantom ct;
    std::shared_ptr<const sessions::Volume> volume;
    fs::path dir;
};

// One CT per phantom and voxel size for the whole binary.
const Ct& ct_of(bool flat, double voxel_mm) {
    static std::map<std::pair<bool, double>, std::unique_ptr<Ct>> cts;
    auto& slot = cts[{flat, voxel_mm}];
    if (!slot) {
        slot = std::make_unique<Ct>();
        Ct& c = *slot;
        c.params.voxel_mm = voxel_mm;
        c.params.flat_crowns = flat;
        c.params.partial_volume = true;
        // The default field across, and from under the lower roots to above the upper ones.
        c.params.nx = c.params.ny = static_cast<std::size_t>(std::lround(80.0 / voxel_mm / 4)) * 4;
        c.params.nz = static_cast<std::size_t>(std::lround(64.0 / voxel_mm / 4)) * 4;
        c.ct = phantom::generate(c.params);
        sessions::Volume v = qv::testing::loaded_volume(c.ct.voxels, c.ct.spacing, qv::testing::rounded_block_means(c.ct.voxels),
                                                        -1000, 3000);
        std::random_device device;
        c.dir = fs::temp_directory_path() / ("qv-poses-" + std::to_string(device()) + std::to_string(device()));
        fs::create_directories(c.dir);
        v.file = (c.dir / "ct.npy").string();
        c.volume = std::make_shared<const sessions::Volume>(std::move(v));
    }
    return *slot;
}

// `pose` turned by `degrees` about `axis` through `centre` (volume mm), then moved by `shift`.
phantom::Rigid perturbed(const phantom::Rigid& pose, double degrees, const Vec3& axis, const Vec3& centre, const Vec3& shift) {
    const phantom::Rigid turn = phantom::rigid(degrees, axis, {0, 0, 0});
    phantom::Rigid out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.r[i][j] = turn.r[i][0] * pose.r[0][j] + turn.r[i][1] * pose.r[1][j] + turn.r[i][2] * pose.r[2][j];
        double rt = 0, rc = 0;
        for (int k = 0; k < 3; ++k) {
            rt += turn.r[i][k] * pose.t[k];
            rc += turn.r[i][k] * centre[k];
        }
        out.t[i] = rt + centre[i] - rc + shift[i];
    }
    return out;
}

Vec3 scan_point(const phantom::Rigid& pose, const Vec3& volume_mm) {
    const double d[3] = {volume_mm[0] - pose.t[0], volume_mm[1] - pose.t[1], volume_mm[2] - pose.t[2]};
    Vec3 q;
    for (int i = 0; i < 3; ++i) q[i] = pose.r[0][i] * d[0] + pose.r[1][i] * d[1] + pose.r[2][i] * d[2];
    return q;
}

using Case = std::tuple<bool, double, bool>;  // flat crowns, voxel mm, upper jaw

class Poses : public qv::testing::ModuleRoutes, public ::testing::WithParamInterface<Case> {
protected:
    Poses() : ModuleRoutes(router()) {}
    const Ct& ct() const { return ct_of(std::get<0>(GetParam()), std::get<1>(GetParam())); }
    bool upper() const { return std::get<2>(GetParam()); }
    Json post(Serving& s, const std::string& path, const Json& body, int status = 200) {
        return qv::test::post_expecting(s.client(), path, body, status);
    }
};

// The slowest of the registration tests (labelled slow): each case takes 30 to 150 s on a busy
// machine, nearly all of it in the automatic match.
TEST_P(Poses, EveryRoadReachesTheTruePose) {
    const Ct& c = ct();
    sessions::session()->set_volume(c.volume);
    Serving s(app);
    s.client().set_read_timeout(300, 0);
    const phantom::SurfaceMesh crowns = phantom::crown_surfaces(c.params, upper());
    const Json& teeth = c.ct.truth["teeth"];
    // The occlusal plane of the truth: between the lower and the upper crown tips.
    double lower_top = -1e9, upper_top = 1e9;
    for (const Json& t : teeth) {
        const double z = t["crown_top"][2];
        if (t["jaw"] == "lower") lower_top = std::max(lower_top, z);
        else upper_top = std::min(upper_top, z);
    }
    const double occlusal = (lower_top + upper_top) / 2;
    // Four crown tips spread along the arch, and an implant centre among this jaw's teeth.
    std::vector<Vec3> tips;
    const int quadrants[2] = {upper() ? 1 : 4, upper() ? 2 : 3};
    for (int q : quadrants)
        for (int position : {3, 7}) {
            for (const Json& t : teeth)
                if (t["fdi"] == q * 10 + position) tips.push_back({t["crown_top"][0], t["crown_top"][1], t["crown_top"][2]});
        }
    ASSERT_EQ(tips.size(), 4u);
    Vec3 centre{0, 0, 0};
    for (const Json& t : teeth)
        if (t["fdi"] == (upper() ? 25 : 35)) centre = {t["crown_centre"][0], t["crown_centre"][1], t["crown_centre"][2]};

    std::mt19937_64 rng(1000 * std::get<0>(GetParam()) + static_cast<int>(100 * std::get<1>(GetParam())) + upper());
    double worst[4][2] = {};  // auto, points, refine from off, refine from true: degrees, mm
    for (int k = 0; k < POSES; ++k) {
        const phantom::Rigid pose = phantom::random_rigid(rng);
        const phantom::ScanFormat format = phantom::ALL_SCAN_FORMATS[static_cast<std::size_t>(k) % phantom::ALL_SCAN_FORMATS.size()];
        const bool faces = format != phantom::ScanFormat::ply_points;
        const phantom::SurfaceMesh scan = phantom::to_scan(crowns, pose);
        Vec3 at{0, 0, 0};
        for (const auto& v : scan.vertices)
            for (int i = 0; i < 3; ++i) at[i] += v[i] / static_cast<double>(scan.vertices.size());
        const std::string path = (c.dir / ("scan" + std::to_string(k) + phantom::suffix(format))).string();
        qv::testing::write_text(path, phantom::scan_bytes(scan, format));
        const std::string name = std::string(upper() ? "upper, " : "lower, ") + phantom::format_name(format) + ", pose " + std::to_string(k);
        // One road's answer held to its bounds (none on the angle when `max_degrees` is 0), and its
        // error kept for the summary; an answer without a pose fails the road.
        auto check = [&](int road, const Json& answer, const std::string& what, double max_degrees, double max_mm,
                         bool judged = true) -> std::optional<phantom::PoseError> {
            if (!answer.contains("matrix")) {
                ADD_FAILURE() << name << ", " << what << ": " << answer.dump();
                return std::nullopt;
            }
            const phantom::PoseError e = phantom::pose_error(answer["matrix"], pose, at);
            worst[road][0] = std::max(worst[road][0], e.degrees);
            worst[road][1] = std::max(worst[road][1], e.mm);
            if (max_degrees > 0) {
                EXPECT_LT(e.degrees, max_degrees) << name << ", " << what;
            }
            EXPECT_LT(e.mm, max_mm) << name << ", " << what;
            if (judged) {
                EXPECT_EQ(answer["good"], true) << name << ", " << what << ": " << answer.dump();
            }
            return e;
        };

        // The automatic match: the scan's own row, within 1 degree and 0.3 mm, in every format: without
        // a crown direction the judge still tells the rows apart by the height of the occlusal plane.
        {
            const Json a = post(s, "/match/auto", {{"path", path}, {"upper", upper()}});
            if (check(0, a, "automatic", 1.0, 0.3)) {
                double placed_z = a["matrix"][2][3].get<double>();
                for (int i = 0; i < 3; ++i) placed_z += a["matrix"][2][i].get<double>() * at[i];
                EXPECT_TRUE(upper() ? placed_z > occlusal : placed_z < occlusal) << name << ": on the other jaw's teeth";
            }
        }

        // Point pairs: the tips exact on the scan, 1 mm off in the CT.
        Json scan_pts = Json::array(), ct_pts = Json::array();
        for (const Vec3& tip : tips) {
            const Vec3 sp = scan_point(pose, tip), off = phantom::random_direction(rng);
            scan_pts.push_back({sp[0], sp[1], sp[2]});
            ct_pts.push_back({tip[0] + off[0], tip[1] + off[1], tip[2] + off[2]});
        }
        const Json p = post(s, "/match/points", {{"path", path}, {"scan_points", scan_pts}, {"ct_points", ct_pts}});
        // As below, a point cloud cannot tell its crowns' tops from the undersides of opposing teeth
        // 1 mm away.
        const bool unknowable = !faces && c.params.flat_crowns;
        if (!unknowable) check(1, p, "point pairs", 1.0, 0.3);

        // The local refinement near an implant: from 1.5 mm and 2 degrees off, and from the true pose.
        const Vec3 shift = phantom::random_direction(rng);
        const phantom::Rigid off = perturbed(pose, 2.0, phantom::random_direction(rng), centre, {1.5 * shift[0], 1.5 * shift[1], 1.5 * shift[2]});
        const Json centres = {{centre[0], centre[1], centre[2]}};
        const Json r = post(s, "/match/refine_local", {{"path", path}, {"matrix", phantom::pose_matrix(off)}, {"centres", centres}});
        // A point cloud has no normals: lifted 1.5 mm toward rows 1 mm apart, its crowns' tops meet
        // the undersides of the opposing teeth first, and nothing tells those from their own.
        if (!unknowable) check(2, r, "local refinement from off", 0.5, 0.3);
        const Json still = post(s, "/match/refine_local", {{"path", path}, {"matrix", phantom::pose_matrix(pose)}, {"centres", centres}});
        check(3, still, "local refinement from the true pose", 0, 0.1, false);
    }
    std::printf("worst errors (degrees, mm): automatic %.2f %.2f, point pairs %.2f %.2f, local from off %.2f %.2f, "
                "local from true %.2f %.2f\n",
                worst[0][0], worst[0][1], worst[1][0], worst[1][1], worst[2][0], worst[2][1], worst[3][0], worst[3][1]);
}

// Poses 2 mm off the truth, by a shift or by a turn about the arch's middle, never pass the fit
// check; the true pose does.
TEST_P(Poses, FitCheckRefusesPosesTwoMillimetresOff) {
    const Ct& c = ct();
    const auto dm = distance_map(*c.volume, true);
    const phantom::SurfaceMesh crowns = phantom::crown_surfaces(c.params, upper());
    const phantom::Rigid pose = phantom::scan_pose();
    const phantom::SurfaceMesh scan = phantom::to_scan(crowns, pose);
    Mesh mesh;
    for (const auto& v : scan.vertices) mesh.verts.push_back({v[0], v[1], v[2]});
    Faces faces;
    for (const auto& t : scan.triangles()) faces.push_back({t[0], t[1], t[2]});
    const Points normals = outward_normals(mesh.verts, faces, *crown_direction(mesh.verts, faces));
    Sampler rng(0);
    const std::vector<std::size_t> idx = rng.choice(mesh.verts.size(), SAMPLE_FINE);
    Points pts, pts_n;
    for (std::size_t i : idx) {
        pts.push_back(mesh.verts[i]);
        pts_n.push_back(normals[i]);
    }
    Vec3 mid{0, 0, 0};
    for (const auto& v : crowns.vertices)
        for (int i = 0; i < 3; ++i) mid[i] += v[i] / static_cast<double>(crowns.vertices.size());
    auto as_pose = [](const phantom::Rigid& r) {
        Pose p;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) p.r[i][j] = r.r[i][j];
            p.t[i] = r.t[i];
        }
        return p;
    };
    EXPECT_TRUE(fit_check(*dm, pts, &pts_n, as_pose(pose), 0.0).good) << "the true pose";
    const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a)
        for (double sign : {1.0, -1.0}) {
            const Vec3 shift{2 * sign * axes[a][0], 2 * sign * axes[a][1], 2 * sign * axes[a][2]};
            const FitCheck moved = fit_check(*dm, pts, &pts_n, as_pose(perturbed(pose, 0, {0, 0, 1}, mid, shift)), 0.0);
            EXPECT_FALSE(moved.good) << "shifted 2 mm along axis " << a << " (" << sign << "), cover " << moved.cover;
            // A turn about the arch's middle that moves the crowns 2 mm on average.
            double reach = 0;
            for (const auto& v : crowns.vertices) {
                const Vec3 d{v[0] - mid[0], v[1] - mid[1], v[2] - mid[2]};
                const double along = d[0] * axes[a][0] + d[1] * axes[a][1] + d[2] * axes[a][2];
                reach += std::sqrt(std::max(0.0, d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - along * along)) /
                         static_cast<double>(crowns.vertices.size());
            }
            const double degrees = sign * 2.0 / reach * 180 / std::numbers::pi;
            const FitCheck turned = fit_check(*dm, pts, &pts_n, as_pose(perturbed(pose, degrees, axes[a], mid, {0, 0, 0})), 0.0);
            EXPECT_FALSE(turned.good) << "turned about axis " << a << " (" << sign << "), cover " << turned.cover;
        }
}

// The implant moved along the arch toward a second molar, its axis along the tooth's: in the lower
// row from the gap of the missing tooth in front of it, in the upper row from behind it, where no
// tooth stands. Its answer within 0.25 mm of the true clearance and never more than 0.1 mm above it.
TEST_P(Poses, ImplantGapWithinAQuarterMillimetre) {
    const Ct& c = ct();
    sessions::session()->set_volume(c.volume);
    Serving s(app);
    Json molar, front;
    for (const Json& t : c.ct.truth["teeth"]) {
        if (t["fdi"] == (upper() ? 27 : 37)) molar = t;
        if (t["fdi"] == 26) front = t;
    }
    ASSERT_TRUE(molar.is_object());
    double sx, sy;
    if (upper()) {
        // 10 mm behind the molar, on the line from the tooth in front of it.
        ASSERT_TRUE(front.is_object());
        const double fx = front["crown_centre"][0], fy = front["crown_centre"][1];
        const double mx = molar["crown_centre"][0], my = molar["crown_centre"][1];
        const double l = std::hypot(mx - fx, my - fy);
        sx = mx + 10 * (mx - fx) / l;
        sy = my + 10 * (my - fy) / l;
    } else {
        sx = c.ct.truth["missing_tooth"]["site"][0];
        sy = c.ct.truth["missing_tooth"]["site"][1];
    }
    // The crown surfaces of both rows, finely sampled: the true surface to measure to (the opposing
    // row of the flat crowns lies 2 mm beyond the implant's first samples).
    phantom::SurfaceMesh dense = phantom::crown_surfaces(c.params, false, 360, 160);
    for (const auto& v : phantom::crown_surfaces(c.params, true, 360, 160).vertices) dense.vertices.push_back(v);
    // Their outward normals, from the lower row's faces and the upper row's, to tell inside from out.
    Points dense_v, dense_n;
    for (bool upper : {false, true}) {
        const phantom::SurfaceMesh row = phantom::crown_surfaces(c.params, upper, 360, 160);
        Points v;
        Faces f;
        for (const auto& p : row.vertices) v.push_back({p[0], p[1], p[2]});
        for (const auto& t : row.triangles()) f.push_back({t[0], t[1], t[2]});
        const Points n = vertex_normals(v, f);
        dense_v.insert(dense_v.end(), v.begin(), v.end());
        dense_n.insert(dense_n.end(), n.begin(), n.end());
    }
    const double cx = molar["crown_centre"][0], cy = molar["crown_centre"][1];
    const double len = std::hypot(cx - sx, cy - sy), ux = (cx - sx) / len, uy = (cy - sy) / len;
    const double half = molar["crown_width"].get<double>() / 2, top = molar["crown_top"][2];
    // Out of the bone toward the crown: down in the upper jaw; the body runs from the platform
    // (0.5 mm short of the crown's tip) into the bone.
    const double up = upper() ? -1.0 : 1.0;
    const double diameter = 4.0, length = 6.0;
    double worst_over = -1e9, worst_under = -1e9, nearest = 1e9, farthest = -1e9;
    for (double clearance : {4.0, 3.0, 2.0, 1.5, 1.22, 1.0, 0.72, 0.5, 0.22, 0.1, 0.0, -0.2}) {
        const double along = len - half - clearance - diameter / 2;
        const Vec3 platform{sx + along * ux, sy + along * uy, top - 0.5 * up};
        // e2 as the route takes it: e3 x e1.
        const Vec3 e1{ux, uy, 0}, e3{0, 0, up}, e2{-up * uy, up * ux, 0};
        // The route's sample points, measured to the dense surface; inside a crown when the point lies
        // on the axis side of its nearest surface point.
        double truth = 1e9;
        for (double u = 0.5; u < length; u += 0.75)
            for (int deg = -40; deg <= 40; deg += 10)
                for (double side : {1.0, -1.0}) {
                    const double an = deg * std::numbers::pi / 180;
                    Vec3 q;
                    for (int k = 0; k < 3; ++k)
                        q[k] = platform[k] - u * e3[k] + diameter / 2 * side * (std::cos(an) * e1[k] + std::sin(an) * e2[k]);
                    double best = 1e18;
                    std::size_t at = 0;
                    for (std::size_t i = 0; i < dense.vertices.size(); ++i) {
                        const auto& v = dense.vertices[i];
                        const double d = (v[0] - q[0]) * (v[0] - q[0]) + (v[1] - q[1]) * (v[1] - q[1]) + (v[2] - q[2]) * (v[2] - q[2]);
                        if (d < best) best = d, at = i;
                    }
                    const Vec3& v = dense_v[at];
                    const Vec3& nv = dense_n[at];
                    const bool inside = (q[0] - v[0]) * nv[0] + (q[1] - v[1]) * nv[1] + (q[2] - v[2]) * nv[2] < 0;
                    truth = std::min(truth, inside ? -std::sqrt(best) : std::sqrt(best));
                }
        nearest = std::min(nearest, truth);
        farthest = std::max(farthest, truth);
        const Json body = {{"platform", {platform[0], platform[1], platform[2]}}, {"e1", {e1[0], e1[1], e1[2]}},
                           {"e2", {e2[0], e2[1], e2[2]}}, {"e3", {e3[0], e3[1], e3[2]}}, {"diameter", diameter}, {"length", length}};
        auto r = s.client().Post("/implant/teeth_gap", body.dump(), "application/json");
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        const Json j = Json::parse(r->body);
        ASSERT_TRUE(j["gap_mm"].is_number()) << j.dump();
        const double gap = j["gap_mm"];
        worst_over = std::max(worst_over, gap - truth);
        worst_under = std::max(worst_under, truth - gap);
        // The answer comes in tenths of a mm: measured against the true clearance in tenths.
        const double tenths = std::nearbyint(truth * 10) / 10;
        EXPECT_LE(gap, tenths + 0.1 + 1e-9) << "true clearance " << truth;
        EXPECT_GE(gap, tenths - 0.25 - 1e-9) << "true clearance " << truth;
    }
    // The sweep reaches from clear of every crown into the molar's (in the lower row the other teeth
    // come within 2 to 3.5 mm of the farther places).
    EXPECT_GT(farthest, 1.5);
    EXPECT_LT(nearest, 0.0);
    std::printf("gap: true clearances %.2f to %.2f mm, answers at most %.2f mm above and %.2f mm below them\n", nearest, farthest,
                worst_over, worst_under);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const auto [flat, voxel, upper] = info.param;
    return std::string(flat ? "Flat" : "Rounded") + "_" + std::to_string(static_cast<int>(std::lround(voxel * 100))) + "hundredths_" +
           (upper ? "Upper" : "Lower");
}

INSTANTIATE_TEST_SUITE_P(Phantoms, Poses,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0.2, 0.25, 0.4), ::testing::Bool()), case_name);

}  // namespace
}  // namespace qv::matching
