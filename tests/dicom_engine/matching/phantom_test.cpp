// The matching routes on the jaw phantom through the real server: distances of points on its enamel,
// the occlusal plane and the lower arch against the ground truth, the implant-to-teeth gap, and
// the phantom's crown scan read alike from every file format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/json.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/files/write_text.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/phantom/scans.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::matching {
namespace {

namespace fs = std::filesystem;
using test::Serving;

constexpr double VOXEL_MM = 0.25;
constexpr double SMALL_MM = 4 * VOXEL_MM;  // the distance map's grid

struct Shared {
    phantom::Params params;
    phantom::Phantom ct;
    std::shared_ptr<const sessions::Volume> volume;
    fs::path dir;
};

Shared& shared() {
    static Shared s = [] {
        Shared out;
        out.params.voxel_mm = VOXEL_MM;
        out.params.metal_crown = 46;
        // A field of 90 x 90 x 100 mm: with this much soft tissue and bone about it the teeth are
        // under 3 % of the samples brighter than soft tissue, as in a clinical field of view, so the
        // teeth level falls at the dentin and the mask holds whole crowns, not only enamel caps.
        out.params.nx = 360;
        out.params.ny = 360;
        out.params.nz = 400;
        out.ct = phantom::generate(out.params);
        sessions::Volume v = qv::testing::loaded_volume(out.ct.voxels, out.ct.spacing,
                                                        qv::testing::rounded_block_means(out.ct.voxels), -1000, 3000);
        std::random_device device;
        out.dir = fs::temp_directory_path() / ("qv-matching-" + std::to_string(device()) + std::to_string(device()));
        fs::create_directories(out.dir);
        v.file = (out.dir / "phantom.npy").string();
        out.volume = std::make_shared<const sessions::Volume>(std::move(v));
        return out;
    }();
    return s;
}

class PhantomMatching : public ::testing::Test {
protected:
    PhantomMatching() : app("Quorvane", "0.1.10") { app.include(router()); }
    ~PhantomMatching() override { sessions::session()->set_volume(nullptr); }
    void load() { sessions::session()->set_volume(shared().volume); }
    static const Json& truth() { return shared().ct.truth; }
    http::App app;
};

std::string float_body(const Points& pts) {
    std::string body;
    for (const Vec3& p : pts) {
        const float v[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        body.append(reinterpret_cast<const char*>(v), 12);
    }
    return body;
}

TEST_F(PhantomMatching, EveryRouteAsksForAVolumeFirst) {
    Serving s(app);
    const std::pair<const char*, const char*> calls[] = {
        {"/match/distances", "0123456789012"},
        {"/implant/teeth_gap", R"({"platform": [0, 0, 0], "e1": [1, 0, 0], "e2": [0, 1, 0], "e3": [0, 0, 1], "diameter": 4, "length": 10})"},
    };
    for (const auto& [path, body] : calls) {
        auto r = s.client().Post(path, body, "application/json");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_EQ(Json::parse(r->body), Json({{"detail", "Load a volume first."}})) << path;
    }
}

TEST_F(PhantomMatching, DistancesOfEnamelPointsInTenthsOfAMillimetre) {
    load();
    Serving s(app);
    auto bad = s.client().Post("/match/distances", std::string(13, '\0'), "application/octet-stream");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(Json::parse(bad->body), Json({{"detail", "Send x, y, z as float32 for each point."}}));
    auto empty = s.client().Post("/match/distances", "", "application/octet-stream");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");

    // The enamel caps: the crown surfaces 2 mm and more from the neck, where the enamel has its
    // full thickness.
    double lower_cej = 0, upper_cej = 0;
    for (const Json& t : truth()["teeth"]) (t["jaw"] == "lower" ? lower_cej : upper_cej) = t["cej_z"].get<double>();
    Points pts;
    for (bool upper : {false, true}) {
        const auto crowns = phantom::crown_surfaces(shared().params, upper, 24, 8);
        for (const auto& v : crowns.vertices)
            if (upper ? v[2] <= upper_cej - 2.0 : v[2] >= lower_cej + 2.0) pts.push_back({v[0], v[1], v[2]});
    }
    const std::size_t on_enamel = pts.size();
    pts.push_back({-500, 0, 0});
    pts.push_back({40, 40, 5000});
    auto r = s.client().Post("/match/distances", float_body(pts), "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    ASSERT_EQ(r->body.size(), pts.size());
    int worst = 0;
    for (std::size_t i = 0; i < on_enamel; ++i) {
        worst = std::max(worst, static_cast<int>(static_cast<unsigned char>(r->body[i])));
    }
    // One voxel of the grid, corner to corner: the slender incisor crowns lose most to the block means.
    EXPECT_LE(worst, static_cast<int>(10 * std::sqrt(3.0) * SMALL_MM)) << "an enamel point lies " << worst / 10.0 << " mm from the CT teeth";
    EXPECT_EQ(static_cast<unsigned char>(r->body[on_enamel]), 255);
    EXPECT_EQ(static_cast<unsigned char>(r->body[on_enamel + 1]), 255);
}

TEST_F(PhantomMatching, OcclusalPlaneInTheGapAndTheLowerArch) {
    load();
    const auto dm = distance_map(*shared().volume, true);
    ASSERT_FALSE(dm->teeth_pts.empty());
    double lower_top = -1e9, upper_top = 1e9;
    for (const Json& t : truth()["teeth"]) {
        const double z = t["crown_top"][2];
        if (t["jaw"] == "lower") lower_top = std::max(lower_top, z);
        else upper_top = std::min(upper_top, z);
    }
    const LowerArch arch = lower_arch();
    ASSERT_TRUE(arch.xy && arch.z);
    const auto_arch::Proposal p = auto_arch::auto_arch();
    ASSERT_TRUE(p.found);
    double mx = 0, my = 0;
    for (const auto& q : p.points) mx += q[0], my += q[1];
    EXPECT_NEAR((*arch.xy)[0], mx / p.points.size() * VOXEL_MM, 1e-9);
    EXPECT_NEAR((*arch.xy)[1], my / p.points.size() * VOXEL_MM, 1e-9);
    EXPECT_EQ(*arch.z, p.axial * VOXEL_MM);
    for (std::optional<double> arch_z : {std::optional<double>{}, arch.z}) {
        const auto occ = occlusal_z(*dm, arch_z);
        ASSERT_TRUE(occ);
        EXPECT_GE(*occ, lower_top) << "occlusal plane below the lower crown tips";
        EXPECT_LE(*occ, upper_top) << "occlusal plane above the upper crown tips";
    }
    sessions::session()->set_volume(nullptr);
    const LowerArch none = lower_arch();
    EXPECT_FALSE(none.xy || none.z);
}

TEST_F(PhantomMatching, ImplantToTeethGap) {
    load();
    Serving s(app);
    // The site of the missing 36 between 35 and 37; the implant's axis is vertical, so e1 = the
    // arch direction there, and its body runs down from the height of the neighbours' crown tips.
    const Json& site = truth()["missing_tooth"];
    Json t37, t35;
    for (const Json& t : truth()["teeth"]) {
        if (t["fdi"] == 37) t37 = t;
        if (t["fdi"] == 35) t35 = t;
    }
    const double cx = t37["crown_centre"][0], cy = t37["crown_centre"][1];
    const double sx = site["site"][0], sy = site["site"][1];
    const double len = std::hypot(cx - sx, cy - sy);
    const double ux = (cx - sx) / len, uy = (cy - sy) / len;  // toward 37
    const double half37 = t37["crown_width"].get<double>() / 2;
    const double top = t37["crown_top"][2];
    auto gap_at = [&](double from_37_face, double diameter, double length, double z) {
        // Axis at `from_37_face` + radius from the mesial face of 37 along the line of the two centres.
        const double along = len - half37 - from_37_face - diameter / 2;
        const Json body = {{"platform", {sx + along * ux, sy + along * uy, z}},
                           {"e1", {3 * ux, 3 * uy, 0.0}},  // any length
                           {"e2", {5, 5, 5}},              // not read
                           {"e3", {0.0, 0.0, 1.0}},
                           {"diameter", diameter},
                           {"length", length}};
        auto r = s.client().Post("/implant/teeth_gap", body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return r ? Json::parse(r->body) : Json();
    };
    // The map measures to the centres of the outermost teeth voxels of its grid, which lie up to one
    // grid voxel inside the enamel surface: the answer may exceed the true clearance by that much.
    const Json two = gap_at(2.0, 4.0, 6.0, top - 0.5);
    ASSERT_TRUE(two["gap_mm"].is_number()) << two.dump();
    EXPECT_GE(two["gap_mm"].get<double>(), 2.0 - 0.6);
    EXPECT_LE(two["gap_mm"].get<double>(), 2.0 + SMALL_MM + 0.05);
    const Json three = gap_at(3.0, 4.0, 6.0, top - 0.5);
    EXPECT_NEAR(three["gap_mm"].get<double>() - two["gap_mm"].get<double>(), 1.0, 0.6) << "1 mm farther from 37";
    // Through the solid metal crown of 46.
    Json t46;
    for (const Json& t : truth()["teeth"])
        if (t["fdi"] == 46) t46 = t;
    const Json metal = {{"platform", {t46["crown_centre"][0], t46["crown_centre"][1], t46["crown_top"][2]}},
                        {"e1", {1.0, 0.0, 0.0}}, {"e2", {0.0, 1.0, 0.0}}, {"e3", {0.0, 0.0, 1.0}},
                        {"diameter", 3.0}, {"length", 6.0}};
    auto through = s.client().Post("/implant/teeth_gap", metal.dump(), "application/json");
    ASSERT_TRUE(through && through->status == 200);
    const Json inside = Json::parse(through->body);
    ASSERT_TRUE(inside["gap_mm"].is_number()) << inside.dump();
    EXPECT_LT(inside["gap_mm"].get<double>(), -0.5);
    // Far above every tooth, and wholly outside the grid.
    EXPECT_TRUE(gap_at(2.0, 4.0, 6.0, top + 70)["gap_mm"].is_null());
    EXPECT_TRUE(gap_at(2.0, 4.0, 6.0, 5000)["gap_mm"].is_null());
    // No sample point at all (length 0.5).
    EXPECT_TRUE(gap_at(2.0, 4.0, 0.5, top)["gap_mm"].is_null());
    auto bad = s.client().Post("/implant/teeth_gap",
                               R"({"platform": [0, 0], "e1": [1, 0, 0], "e2": [0, 1, 0], "e3": [0, 0, 1], "diameter": 4, "length": 10})",
                               "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// The crown scan of each jaw, through the scan pose, read back from every format.
TEST_F(PhantomMatching, EveryFormatReadsToTheSameSurface) {
    for (bool upper : {false, true}) {
        const auto scan = phantom::to_scan(phantom::crown_surfaces(shared().params, upper), phantom::scan_pose());
        const auto tris = scan.triangles();
        for (phantom::ScanFormat f : phantom::ALL_SCAN_FORMATS) {
            const std::string path = (shared().dir / (std::string("scan") + phantom::suffix(f))).string();
            qv::testing::write_text(path, phantom::scan_bytes(scan, f));
            const Mesh m = read_mesh(path);
            const std::string name = phantom::format_name(f);
            if (f == phantom::ScanFormat::ply_points) {
                EXPECT_FALSE(m.faces) << name;
                EXPECT_EQ(m.verts.size(), scan.vertices.size()) << name;
                continue;
            }
            ASSERT_TRUE(m.faces) << name;
            ASSERT_EQ(m.faces->size(), tris.size()) << name;
            // Triangles by their corners: the writers keep the triangle order, the index arrays differ.
            double worst = 0;
            for (std::size_t k = 0; k < tris.size(); ++k)
                for (int c = 0; c < 3; ++c)
                    for (int a = 0; a < 3; ++a)
                        worst = std::max(worst, std::fabs(m.verts[(*m.faces)[k][c]][a] - scan.vertices[tris[k][c]][a]));
            EXPECT_LT(worst, 0.01) << name << ": a corner moved " << worst << " mm";
        }
    }
}

}  // namespace
}  // namespace qv::matching
