// The matching routes on the jaw phantom through the real server: distances of points on its enamel,
// the occlusal plane and the lower arch against the ground truth, the implant-to-teeth gap, and
// the phantom's crown scan read alike from every file format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/files/temp_folder.h"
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

// A fine CBCT: its shrunk grid (0.96 mm) puts the voxels beside the teeth surface within the 1 mm
// band in which scan points count as lying on the teeth, which the local refinement needs.
constexpr double VOXEL_MM = 0.24;
// That is 0.96 mm. The tolerances further down are written in this unit, so they follow the grid
// when VOXEL_MM changes: sqrt(3) * SMALL_MM is 1.66 mm, and 0.5 * SMALL_MM + 0.1 is 0.58 mm.
constexpr double SMALL_MM = 4 * VOXEL_MM;  // the distance map's grid

// The phantom and what is derived from it, held together so that the tests share one copy.
// `folder` is kept because `dir` is just a path: the TempFolder object has to live as long as
// files are written and read below it.
struct Shared {
    phantom::Params params;
    phantom::Phantom ct;
    std::shared_ptr<const sessions::Volume> volume;
    std::shared_ptr<const qv::testing::TempFolder> folder;
    fs::path dir;
};

Shared& shared() {
    static Shared s = [] {
        Shared out;
        out.params.voxel_mm = VOXEL_MM;
        // ImplantToTeethGap sends an implant through this very tooth, so the number here and the
        // 46 it looks up in the truth must stay the same.
        out.params.metal_crown = 46;
        // A field of 90 x 90 x 100 mm: with this much soft tissue and bone about it the teeth are
        // under 3 % of the samples brighter than soft tissue, as in a clinical field of view, so the
        // teeth level falls at the dentin and the mask holds whole crowns, not only enamel caps.
        out.params.nx = static_cast<std::size_t>(std::lround(90.0 / VOXEL_MM));
        out.params.ny = out.params.nx;
        out.params.nz = static_cast<std::size_t>(std::lround(100.0 / VOXEL_MM));
        out.ct = phantom::generate(out.params);
        sessions::Volume v = qv::testing::loaded_volume(out.ct.voxels, out.ct.spacing,
                                                        qv::testing::rounded_block_means(out.ct.voxels), -1000, 3000);
        out.folder = std::make_shared<const qv::testing::TempFolder>("qv-matching");
        out.dir = out.folder->path();
        // Set before the volume is moved into a pointer to const, after which it can no longer be
        // changed. Nothing is written at this path here; the other volumes made in these tests get
        // file names of their own.
        v.file = (out.dir / "phantom.npy").string();
        out.volume = std::make_shared<const sessions::Volume>(std::move(v));
        return out;
    }();
    return s;
}

// Serves the matching router, but puts no volume in the session by itself. Tests call load() when
// they need one, which lets some of them first check the answer given without a volume; those need
// the session to be empty when they begin.
class PhantomMatching : public qv::testing::ModuleRoutes {
protected:
    PhantomMatching() : ModuleRoutes(router()) {}
    // Hands over the shared pointer, so the voxels are not copied for each test.
    void load() { sessions::session()->set_volume(shared().volume); }
    static const Json& truth() { return shared().ct.truth; }
};

// Packs the points as the distances route takes them: three float32 values in the machine's byte
// order, 12 bytes a point, with no header or separator. Two points make 24 bytes. The coordinates
// are narrowed from double first, since the raw bytes of a double would be read as two floats.
std::string float_body(const Points& pts) {
    std::string body;
    for (const Vec3& p : pts) {
        const float v[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        body.append(reinterpret_cast<const char*>(v), 12);
    }
    return body;
}

// The index of the sub-voxel surface against every crossing: the nearest crossing facing the given
// way (any of them when several are as near), the local plane of its patch, and none beyond reach.
// On the noisy fine CT with its metal crown (both maps) and on a coarser noise-free CT with slices
// twice as thick as its pixels, for points on the surface, beside it and beyond every reach.
TEST(TeethSurfaceIndex, AnswersAsEveryCrossingDoes) {
    // Slices twice as thick as the pixels make a mix-up of the axes or of their spacings show,
    // which equal spacings would hide. The field stays close to that of the fine CT: 256 * 0.35 =
    // 89.6 mm across and 144 * 0.7 = 100.8 mm high.
    phantom::Params coarse;
    coarse.voxel_mm = 0.35;
    coarse.z_voxel_mm = 0.7;
    coarse.noise = false;
    coarse.flat_crowns = true;
    coarse.nx = coarse.ny = 256;
    coarse.nz = 144;
    const phantom::Phantom other = phantom::generate(coarse);
    sessions::Volume v = qv::testing::loaded_volume(other.voxels, other.spacing, qv::testing::rounded_block_means(other.voxels),
                                                    -1000, 3000);
    v.file = (shared().dir / "coarse.npy").string();
    const sessions::Volume coarse_volume = v;
    struct Case {
        const sessions::Volume* volume;
        bool metal;
    };
    // The raw pointers stay valid through the loop: shared() keeps the fine volume for the whole
    // run and `coarse_volume` is a local that outlives it.
    const Case cases[] = {{shared().volume.get(), true}, {shared().volume.get(), false}, {&coarse_volume, true}};
    // A fixed seed repeats the queries from run to run with the same standard library. The one
    // stream runs on through the three cases, so adding a draw or changing the number of queries
    // also changes the queries of the cases after it.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), far(0.0, 7.0);
    for (const Case& c : cases) {
        // The map and the surface below get the same metal flag and the same volume; the expected
        // values make sense just for such a matching pair.
        auto map = std::make_shared<DistanceMap>(as_float(c.volume->small), c.volume->small_spacing, c.volume->spacing, c.metal);
        const TeethSurface s(c.volume->array, c.volume->spacing, *map, c.metal);
        const auto& pos = s.positions();
        const auto& nrm = s.normals();
        // Stops here rather than going on with a handful of crossings: an empty list would make
        // the remainder by pos.size() below a division by zero, and a very short one would test
        // little.
        ASSERT_GT(pos.size(), 1000u);
        const double r2 = s.patch_radius() * s.patch_radius();
        auto vec = [](const std::array<float, 3>& a) { return Vec3{a[0], a[1], a[2]}; };
        auto sq = [](const Vec3& a, const Vec3& b) {
            return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
        };
        auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        for (int k = 0; k < 300; ++k) {
            // Starts from a random crossing and steps `d` mm in a random direction, so that the
            // query's distance to the surface is at most `d`. It can be less, as another crossing
            // may be nearer.
            const Vec3 at = vec(pos[static_cast<std::size_t>(rng() % pos.size())]);
            Vec3 dir{unit(rng), unit(rng), unit(rng)};
            // One query in three stays within 0.7 mm of its crossing, where the local plane
            // matters most; the others go up to 7 mm away. Dividing by `len` below makes the step
            // exactly `d` mm long.
            const double len = std::sqrt(dot(dir, dir)), d = k % 3 == 0 ? far(rng) / 10 : far(rng);
            const Vec3 q{at[0] + d * dir[0] / len, at[1] + d * dir[1] / len, at[2] + d * dir[2] / len};
            // Odd queries use the fit's reach and even ones the gap's. Since k % 4 == 1 is odd,
            // the queries with a facing direction all run with the fit's reach: 75 of the 300.
            const double reach = k % 2 ? FIT_REACH_MM : GAP_REACH_MM;
            const Vec3 facing{unit(rng), unit(rng), unit(rng)};
            const bool faced = k % 4 == 1;
            const auto hit = s.nearest(q, reach, faced ? &facing : nullptr);
            double best = std::numeric_limits<double>::infinity();
            std::vector<std::size_t> nearest;
            // The plain search that the index is held against: it visits each crossing and keeps
            // every one at the smallest distance. For squared distances 4, 1, 1 the second clears
            // the first from the list, and the third is not smaller, so it joins the second.
            for (std::size_t i = 0; i < pos.size(); ++i) {
                // Just the sign counts, so `facing` needs no unit length; a normal exactly at
                // right angles to it still passes.
                if (faced && dot(vec(nrm[i]), facing) < 0) continue;
                const double e = sq(vec(pos[i]), q);
                if (e < best) nearest.clear();
                if (e <= best) {
                    best = e;
                    nearest.push_back(i);
                }
            }
            // Written as a negation so that it also covers the case in which no crossing faces the
            // given way: `best` is then still infinite, which is not within reach, and the index
            // must answer with nothing. A distance equal to the reach counts as a hit.
            if (!(std::sqrt(best) <= reach)) {
                EXPECT_FALSE(hit) << k;
                continue;
            }
            ASSERT_TRUE(hit) << k;
            bool same = false;
            // With several crossings equally near, the index may pick any of them, and each has
            // its own patch and plane. It is enough that its answer agrees with one.
            for (std::size_t i : nearest) {
                const Vec3 s0 = vec(pos[i]), n0 = vec(nrm[i]);
                Vec3 m{0, 0, 0}, nm{0, 0, 0};
                double count = 0;
                // The patch of s0: crossings within the patch radius whose normals lie within 60
                // degrees of its own, as the cosine of 60 degrees is 0.5. The angle keeps out the
                // opposite wall of a thin crown or the face of a neighbouring tooth, which would
                // tilt the plane.
                for (std::size_t j = 0; j < pos.size(); ++j)
                    if (sq(vec(pos[j]), s0) <= r2 && dot(vec(nrm[j]), n0) >= 0.5) {
                        for (int a = 0; a < 3; ++a) {
                            m[a] += pos[j][a];
                            nm[a] += nrm[j][a];
                        }
                        count += 1;
                    }
                // The summed normals are divided by the length of their sum, not by the count: a
                // mean of unit vectors that differ is shorter than 1, and distances along it would
                // come out too small.
                const double nl = std::sqrt(dot(nm, nm));
                for (int a = 0; a < 3; ++a) {
                    m[a] /= count;
                    nm[a] /= nl;
                }
                // Splits the offset from the patch's mean point into `sd`, the part along the
                // normal, and the rest, which lies in the plane.
                const Vec3 v{q[0] - m[0], q[1] - m[1], q[2] - m[2]};
                const double sd = dot(v, nm);
                const Vec3 lateral{v[0] - sd * nm[0], v[1] - sd * nm[1], v[2] - sd * nm[2]};
                // The plane stands for the surface just over its own patch. Past the patch edge
                // the distance to the crossing itself is used, with the side taken from the plane.
                // For a patch at the origin facing z, a radius under 5 and a query at (5, 0, 1),
                // the plane would say 1 mm, while the expected value is sqrt(26), about 5.1 mm.
                const bool over = std::sqrt(dot(lateral, lateral)) <= s.patch_radius();
                const double want = over ? sd : (sd < 0 ? -std::sqrt(best) : std::sqrt(best));
                const Vec3 near = over ? Vec3{q[0] - sd * nm[0], q[1] - sd * nm[1], q[2] - sd * nm[2]} : s0;
                // Distance, foot point and normal must agree for the same candidate. The two
                // squared differences are held to 1e-18, which is the same 1e-9 as for the
                // distance.
                same = same || (std::fabs(hit->signed_dist - want) < 1e-9 && sq(hit->near, near) < 1e-18 && sq(hit->normal, nm) < 1e-18);
            }
            EXPECT_TRUE(same) << "query " << k << " at " << d << " mm, " << nearest.size() << " nearest";
        }
    }
}

TEST_F(PhantomMatching, EveryRouteAsksForAVolumeFirst) {
    Serving s(app);
    // The first body has 13 bytes, which is no whole number of points, yet the missing volume is
    // what must be reported: that check comes before the one on the body.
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
    // One byte more than a whole point is refused, while the empty body below is a valid request
    // for no points and gets an empty answer.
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
    // Keeps the value of the last tooth of each jaw, so it relies on the teeth of a jaw having
    // their necks at one height.
    for (const Json& t : truth()["teeth"]) (t["jaw"] == "lower" ? lower_cej : upper_cej) = t["cej_z"].get<double>();
    Points pts;
    for (bool upper : {false, true}) {
        // Lower crowns rise from their neck and upper crowns hang down from it, hence the opposite
        // signs and comparisons in the filter below.
        const auto crowns = phantom::crown_surfaces(shared().params, upper, 24, 8);
        for (const auto& v : crowns.vertices)
            if (upper ? v[2] <= upper_cej - 2.0 : v[2] >= lower_cej + 2.0) pts.push_back({v[0], v[1], v[2]});
    }
    // Remembers where the enamel points end, because the two points added next lie far outside the
    // CT, one sideways and one upward, and are checked separately.
    const std::size_t on_enamel = pts.size();
    pts.push_back({-500, 0, 0});
    pts.push_back({40, 40, 5000});
    auto r = s.client().Post("/match/distances", float_body(pts), "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    // The answer is one byte a point in the order sent, so the index of a byte is the index of its
    // point.
    ASSERT_EQ(r->body.size(), pts.size());
    // In tenths of a millimetre. The limit below is 10 * 1.732 * 0.96 = 16.6, cut to 16, so 1.6 mm
    // is the most that passes.
    int worst = 0;
    for (std::size_t i = 0; i < on_enamel; ++i) {
        // The cast to unsigned char comes first because plain char may be signed: a byte of 200,
        // meaning 20 mm, would otherwise read as -56 and slip under the limit.
        worst = std::max(worst, static_cast<int>(static_cast<unsigned char>(r->body[i])));
    }
    // One voxel of the grid, corner to corner: the slender incisor crowns lose most to the block means.
    EXPECT_LE(worst, static_cast<int>(10 * std::sqrt(3.0) * SMALL_MM)) << "an enamel point lies " << worst / 10.0 << " mm from the CT teeth";
    // 255 is the largest value a byte holds, and stands here for points too far away to measure.
    EXPECT_EQ(static_cast<unsigned char>(r->body[on_enamel]), 255);
    EXPECT_EQ(static_cast<unsigned char>(r->body[on_enamel + 1]), 255);
}

TEST_F(PhantomMatching, OcclusalPlaneInTheGapAndTheLowerArch) {
    load();
    const auto dm = distance_map(*shared().volume, true);
    ASSERT_FALSE(dm->teeth_pts.empty());
    // The highest lower tip and the lowest upper tip bound the space between the jaws. The start
    // values lie far beyond any tooth, so the first tooth of each jaw replaces them.
    double lower_top = -1e9, upper_top = 1e9;
    for (const Json& t : truth()["teeth"]) {
        const double z = t["crown_top"][2];
        if (t["jaw"] == "lower") lower_top = std::max(lower_top, z);
        else upper_top = std::min(upper_top, z);
    }
    const LowerArch arch = lower_arch();
    ASSERT_TRUE(arch.xy && arch.z);
    // The arch proposal counts in voxels while lower_arch() answers in millimetres, hence the
    // factor VOXEL_MM in the comparisons. The centre is the mean of the proposal's points.
    const auto_arch::Proposal p = auto_arch::auto_arch();
    ASSERT_TRUE(p.found);
    double mx = 0, my = 0;
    for (const auto& q : p.points) mx += q[0], my += q[1];
    EXPECT_NEAR((*arch.xy)[0], mx / p.points.size() * VOXEL_MM, 1e-9);
    EXPECT_NEAR((*arch.xy)[1], my / p.points.size() * VOXEL_MM, 1e-9);
    // Exact equality is fair here as a single product is compared; the means above add many terms,
    // where the order of the sums may change the last digits.
    EXPECT_EQ(*arch.z, p.axial * VOXEL_MM);
    // The plane must fall between the crown tips both without a hint and with the height of the
    // lower arch given.
    for (std::optional<double> arch_z : {std::optional<double>{}, arch.z}) {
        const auto occ = occlusal_z(*dm, arch_z);
        ASSERT_TRUE(occ);
        EXPECT_GE(*occ, lower_top) << "occlusal plane below the lower crown tips";
        EXPECT_LE(*occ, upper_top) << "occlusal plane above the upper crown tips";
    }
    // Kept for the end, since lower_arch() and auto_arch() take no volume and work on the
    // session's. Without one, lower_arch() must answer with both parts empty instead of failing.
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
    // The distance from the site to the centre of 37, which also turns the step between them into
    // the unit vector (ux, uy).
    const double len = std::hypot(cx - sx, cy - sy);
    const double ux = (cx - sx) / len, uy = (cy - sy) / len;  // toward 37
    const double half37 = t37["crown_width"].get<double>() / 2;
    const double top = t37["crown_top"][2];
    // Posts one implant and returns the parsed answer. Failures are recorded with EXPECT because a
    // fatal ASSERT cannot be used in a function that returns a value; without an answer it returns
    // an empty Json, on which the caller's own check for a number then fails.
    auto gap_at = [&](double from_37_face, double diameter, double length, double z) {
        // Axis at `from_37_face` + radius from the mesial face of 37 along the line of the two centres.
        const double along = len - half37 - from_37_face - diameter / 2;
        // The platform lies `along` mm from the site toward 37. With centres 11 mm apart, a half
        // width of 5 mm, a gap of 2 mm and a diameter of 4 mm, that is 11 - 5 - 2 - 2 = 2 mm.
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
    // The accepted range is 1.4 to 3.01 mm for a true 2 mm. It is wider upward because of the grid
    // effect described above.
    EXPECT_GE(two["gap_mm"].get<double>(), 2.0 - 0.6);
    EXPECT_LE(two["gap_mm"].get<double>(), 2.0 + SMALL_MM + 0.05);
    const Json three = gap_at(3.0, 4.0, 6.0, top - 0.5);
    // Both answers carry much the same grid offset, so it largely drops out of their difference;
    // this shows that the gap follows the implant even where its absolute value is off by a voxel.
    EXPECT_NEAR(three["gap_mm"].get<double>() - two["gap_mm"].get<double>(), 1.0, 0.6) << "1 mm farther from 37";
    // Through the solid metal crown of 46.
    Json t46;
    for (const Json& t : truth()["teeth"])
        if (t["fdi"] == 46) t46 = t;
    // The axis runs through the middle of the crown, starting at its top. e3 points up while the
    // body runs down, so the body extends against e3.
    const Json metal = {{"platform", {t46["crown_centre"][0], t46["crown_centre"][1], t46["crown_top"][2]}},
                        {"e1", {1.0, 0.0, 0.0}}, {"e2", {0.0, 1.0, 0.0}}, {"e3", {0.0, 0.0, 1.0}},
                        {"diameter", 3.0}, {"length", 6.0}};
    auto through = s.client().Post("/implant/teeth_gap", metal.dump(), "application/json");
    ASSERT_TRUE(through && through->status == 200);
    const Json inside = Json::parse(through->body);
    ASSERT_TRUE(inside["gap_mm"].is_number()) << inside.dump();
    // A negative gap means that the body reaches into the teeth, by the depth given. It must be a
    // clear overlap, not a value near zero that the grid alone could cause.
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
            // The name holds no jaw, so the upper jaw's files replace the lower jaw's. That does
            // no harm as each file is read back right after it is written.
            const std::string path = (shared().dir / (std::string("scan") + phantom::suffix(f))).string();
            qv::testing::write_text(path, phantom::scan_bytes(scan, f));
            const Mesh m = read_mesh(path);
            const std::string name = phantom::format_name(f);
            // A format without triangles must give no faces at all, and there is then just the
            // number of vertices to compare.
            if (f == phantom::ScanFormat::ply_points) {
                EXPECT_FALSE(m.faces) << name;
                EXPECT_EQ(m.verts.size(), scan.vertices.size()) << name;
                continue;
            }
            ASSERT_TRUE(m.faces) << name;
            ASSERT_EQ(m.faces->size(), tris.size()) << name;
            // Triangles by their corners: the writers keep the triangle order, the index arrays differ.
            double worst = 0;
            // Looks up each corner through the two index lists and compares the positions. The
            // equal triangle counts asserted above keep `k` within both lists. The limit of 0.01
            // mm leaves room for rounding in the stored coordinates.
            for (std::size_t k = 0; k < tris.size(); ++k)
                for (int c = 0; c < 3; ++c)
                    for (int a = 0; a < 3; ++a)
                        worst = std::max(worst, std::fabs(m.verts[(*m.faces)[k][c]][a] - scan.vertices[tris[k][c]][a]));
            EXPECT_LT(worst, 0.01) << name << ": a corner moved " << worst << " mm";
        }
    }
}


// The keys in the order the object yields them. The expected lists begin with "matrix" and not in
// alphabetical order, so these comparisons also fix the order of the fields in the answer.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

class PhantomRegistration : public PhantomMatching {
protected:
    // The crown scan of one jaw written through the scan pose in `format`; its path.
    std::string scan_file(bool upper, phantom::ScanFormat format, const phantom::Rigid& pose = phantom::scan_pose()) {
        const auto scan = phantom::to_scan(phantom::crown_surfaces(shared().params, upper), pose);
        const std::string path = (shared().dir / ((upper ? "upper" : "lower") + std::string(phantom::suffix(format)))).string();
        qv::testing::write_text(path, phantom::scan_bytes(scan, format));
        return path;
    }
    // The mean vertex in scan coordinates, that is before the pose is applied. It gives pose_error
    // a place amid the teeth at which to compare two poses, instead of the scan's origin.
    static Vec3 centroid(bool upper) {
        const auto scan = phantom::to_scan(phantom::crown_surfaces(shared().params, upper), phantom::scan_pose());
        Vec3 c{0, 0, 0};
        for (const auto& v : scan.vertices)
            for (int k = 0; k < 3; ++k) c[k] += v[k] / static_cast<double>(scan.vertices.size());
        return c;
    }
    Json post(Serving& s, const std::string& path, const Json& body, int status = 200) {
        return qv::test::post_expecting(s.client(), path, body, status);
    }
};

TEST_F(PhantomRegistration, AutomaticMatchFromEveryFormat) {
    load();
    Serving s(app);
    // A match searches for a pose before it answers, so the client is given up to 120 seconds.
    s.client().set_read_timeout(120, 0);
    for (bool upper : {false, true}) {
        for (phantom::ScanFormat f : phantom::ALL_SCAN_FORMATS) {
            const std::string name = std::string(upper ? "upper " : "lower ") + phantom::format_name(f);
            const Json j = post(s, "/match/auto", {{"path", scan_file(upper, f)}, {"upper", upper}});
            // Records the failure and goes on, so that one format without a fit does not hide the
            // results of the others; the checks below would read a matrix that is not there.
            if (!j.contains("matrix")) {
                ADD_FAILURE() << name << ": " << j.dump();
                continue;
            }
            EXPECT_EQ(keys_of(j), (std::vector<std::string>{"matrix", "error_mm", "good", "cover", "side"})) << name;
            // The scan was moved out of the CT's frame by the scan pose, so that same pose is what
            // the match has to find again.
            const phantom::PoseError err = phantom::pose_error(j["matrix"], phantom::scan_pose(), centroid(upper));
            if (f == phantom::ScanFormat::ply_points) {
                // No faces: no crown direction, so no top-view starts and no side score; the search
                // answers, without the accuracy that the surfaces reach.
                EXPECT_TRUE(j["side"].is_null()) << name;
                continue;
            }
            // The two limits fit together: a turn of 2 degrees moves a point 30 mm from the
            // centroid by about 1 mm.
            EXPECT_LT(err.degrees, 2.0) << name;
            EXPECT_LT(err.mm, 1.0) << name;
            EXPECT_LT(j["error_mm"].get<double>(), 0.6) << name;
            EXPECT_TRUE(j["side"].is_number()) << name;
        }
    }
}

TEST_F(PhantomRegistration, PointPairs) {
    Serving s(app);
    const phantom::Rigid pose = phantom::scan_pose();
    const std::string scan = scan_file(false, phantom::ScanFormat::stl_binary);
    // Crown tips of four lower teeth spread along the arch, in scan mm and in volume mm.
    Json scan_pts = Json::array(), ct_pts = Json::array(), rough = Json::array();
    // Offsets of about 1 mm a point, in mixed directions, standing in for points picked by hand.
    // They largely cancel in the mean, so they disturb the turn more than the position.
    const double nudge[4][3] = {{0.8, -0.5, 0.3}, {-0.6, 0.7, -0.4}, {0.5, 0.6, 0.6}, {-0.7, -0.4, -0.5}};
    int k = 0;
    for (const Json& t : truth()["teeth"]) {
        const int fdi = t["fdi"];
        // `k` counts just the chosen teeth, so it steps through the rows of `nudge` in order; the
        // check after the loop makes sure that the four were found.
        if (fdi != 31 && fdi != 34 && fdi != 43 && fdi != 47) continue;
        const double p[3] = {t["crown_top"][0], t["crown_top"][1], t["crown_top"][2]};
        double q[3];
        for (int i = 0; i < 3; ++i) {
            // The inverse of the pose: subtract the shift, then multiply by the transposed
            // rotation, hence the row index running over the sum. For a quarter turn about z and a
            // shift of (10, 0, 0), the CT point (10, 5, 0) gives d = (0, 5, 0) and q = (5, 0, 0),
            // which the pose takes back to (10, 5, 0).
            double d[3] = {p[0] - pose.t[0], p[1] - pose.t[1], p[2] - pose.t[2]};
            q[i] = pose.r[0][i] * d[0] + pose.r[1][i] * d[1] + pose.r[2][i] * d[2];
        }
        scan_pts.push_back({q[0], q[1], q[2]});
        ct_pts.push_back({p[0], p[1], p[2]});
        rough.push_back({p[0] + nudge[k][0], p[1] + nudge[k][1], p[2] + nudge[k][2]});
        ++k;
    }
    ASSERT_EQ(k, 4);
    // The path names no file on purpose: in "fit" mode the pose comes from the point pairs alone,
    // so the request must succeed once a volume is loaded.
    const Json fit_body = {{"path", "no/such/scan.stl"}, {"scan_points", scan_pts}, {"ct_points", ct_pts}, {"mode", "fit"}};
    EXPECT_EQ(post(s, "/match/points", fit_body, 400), Json({{"detail", "Load a volume first."}}));
    load();
    const Json fit = post(s, "/match/points", fit_body);
    EXPECT_EQ(keys_of(fit), (std::vector<std::string>{"matrix", "error_mm", "good"}));
    // The first three columns hold the rotation and the fourth the shift, so the matrix takes scan
    // millimetres to volume millimetres. The pairs are exact, which allows the tight limit.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(fit["matrix"][i][j].get<double>(), j < 3 ? pose.r[i][j] : pose.t[i], 1e-9);
    EXPECT_EQ(fit["error_mm"], 0.0);
    EXPECT_EQ(fit["good"], true);
    EXPECT_EQ(fit["matrix"][3], Json({0.0, 0.0, 0.0, 1.0}));

    s.client().set_read_timeout(60, 0);
    // Without a "mode" the points are just the start of a refinement on the scan's surface. The
    // pairs are about 1 mm off, so the limits below can tell whether the surface improved on them;
    // this answer also carries "cover" and "side".
    const Json best_body = {{"path", scan}, {"scan_points", scan_pts}, {"ct_points", rough}};
    const Json best = post(s, "/match/points", best_body);
    EXPECT_EQ(keys_of(best), (std::vector<std::string>{"matrix", "error_mm", "good", "cover", "side"}));
    const phantom::PoseError err = phantom::pose_error(best["matrix"], pose, centroid(false));
    EXPECT_LT(err.degrees, 1.0);
    // The map's optimum lies up to about half a grid voxel from the true pose.
    EXPECT_LT(err.mm, 0.5 * SMALL_MM + 0.1);
    EXPECT_EQ(post(s, "/match/points", best_body), best) << "the same request, the same answer";

    // Normals written before the position: the vertices are still taken by their names.
    const Json normals_body = {{"path", scan_file(false, phantom::ScanFormat::ply_normals)}, {"scan_points", scan_pts}, {"ct_points", rough}};
    const Json from_normals = post(s, "/match/points", normals_body);
    const phantom::PoseError normals_err = phantom::pose_error(from_normals["matrix"], pose, centroid(false));
    EXPECT_LT(normals_err.degrees, 1.0) << from_normals.dump();
    EXPECT_LT(normals_err.mm, 0.5 * SMALL_MM + 0.1) << from_normals.dump();

    struct Refusal {
        const char* name;
        Json body;
        const char* detail;
    };
    // Two pairs are too few for a fit, which needs three, but enough for a refinement, which needs
    // one. In the uneven case both rules are broken, and the missing partner is what must be
    // reported.
    const Json two_scan = {scan_pts[0], scan_pts[1]}, two_ct = {ct_pts[0], ct_pts[1]};
    const Refusal refusals[] = {
        {"uneven pairs", {{"path", scan}, {"scan_points", {scan_pts[0], scan_pts[1], scan_pts[2]}}, {"ct_points", two_ct}, {"mode", "fit"}},
         "Each scan point needs its CT point."},
        {"two pairs to fit", {{"path", scan}, {"scan_points", two_scan}, {"ct_points", two_ct}, {"mode", "fit"}}, "Give at least 3 point pairs."},
        {"no pair to refine", {{"path", scan}, {"scan_points", Json::array()}, {"ct_points", Json::array()}}, "Give at least 1 point pair."},
        {"a point of two numbers", {{"path", scan}, {"scan_points", {{1, 2}}}, {"ct_points", {{1, 2, 3}}}}, "Each of the scan points must hold three numbers."},
        {"another file kind", {{"path", "scan.txt"}, {"scan_points", two_scan}, {"ct_points", two_ct}}, "Use an STL, PLY or OBJ file."},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(post(s, "/match/points", r.body, 400), Json({{"detail", r.detail}})) << r.name;
    // JSON has no way to write NaN, so this body is typed out as text instead of being built as a
    // Json value.
    auto nan = s.client().Post("/match/points",
                               R"({"path": "a.stl", "scan_points": [[NaN, 1, 2]], "ct_points": [[1, 2, 3]], "mode": "fit"})",
                               "application/json");
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->status, 400) << nan->body;
}

TEST_F(PhantomRegistration, LocalRefinementNearImplants) {
    load();
    Serving s(app);
    s.client().set_read_timeout(120, 0);
    const std::string scan = scan_file(false, phantom::ScanFormat::stl_binary);
    // "upper" is left out, so this also relies on the lower jaw being the default.
    const Json placed = post(s, "/match/auto", {{"path", scan}});
    ASSERT_TRUE(placed.contains("matrix"));
    const Json& site = truth()["missing_tooth"]["site"];
    // A single implant centre, 4 mm above the site of the missing tooth.
    const Json centres = {{site[0], site[1], site[2].get<double>() + 4.0}};
    Json shifted = placed["matrix"];
    // Moves the good pose by 0.5 mm along x. The refinement should undo this, so `moved_mm` has to
    // come out between 0.3 and 0.7.
    shifted[0][3] = shifted[0][3].get<double>() + 0.5;
    const Json j = post(s, "/match/refine_local", {{"path", scan}, {"matrix", shifted}, {"centres", centres}});
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"matrix", "error_mm", "good", "cover", "side", "moved_mm", "points"}));
    EXPECT_NEAR(j["moved_mm"].get<double>(), 0.5, 0.2);
    EXPECT_GE(j["points"].get<int>(), 300);
    EXPECT_LE(j["points"].get<int>(), 6000);

    // The same request must give the same answer, field by field, so any sampling in the
    // refinement has to be repeatable.
    EXPECT_EQ(post(s, "/match/refine_local", {{"path", scan}, {"matrix", shifted}, {"centres", centres}}), j);

    EXPECT_EQ(post(s, "/match/refine_local", {{"path", scan}, {"matrix", shifted}, {"centres", Json::array()}}, 400),
              Json({{"detail", "Place an implant first."}}));
    // This centre is far outside the CT of 90 x 90 x 100 mm, and the radius of 0 below leaves no
    // room around a good one: both leave too little scan to work with. The request itself is well
    // formed, hence 422 and not 400.
    EXPECT_EQ(post(s, "/match/refine_local", {{"path", scan}, {"matrix", shifted}, {"centres", {{500, 500, 500}}}}, 422),
              Json({{"detail", "Too little of the scan near the implants lies on the CT teeth: match the whole scan first."}}));
    EXPECT_EQ(post(s, "/match/refine_local", {{"path", scan}, {"matrix", shifted}, {"centres", centres}, {"radius", 0}}, 422)["detail"],
              "Too little of the scan near the implants lies on the CT teeth: match the whole scan first.");
    EXPECT_EQ(post(s, "/match/refine_local", {{"path", scan}, {"matrix", {{1, 0, 0}}}, {"centres", centres}}, 400)["detail"],
              "The matrix must hold 4 rows of 4 finite numbers.");
}

// A scan that cannot be read is the user's file at fault, told as such by every route that reads one.
TEST_F(PhantomRegistration, UnreadableScansAreRefusedByEveryRoute) {
    load();
    Serving s(app);
    s.client().set_read_timeout(60, 0);
    const fs::path dir = shared().dir / "unreadable";
    // A folder with an accepted ending gets past the check of the file kind, so the reader itself
    // has to notice it. The call creates the parent folder as well.
    fs::create_directories(dir / "folder.stl");
    std::string cut = "ply\nformat binary_little_endian 1.0\nelement vertex 40\nproperty float x\nproperty float y\n"
                      "property float z\nend_header\n";
    // The header promises 40 vertices of 12 bytes each, but 247 bytes follow: 20 whole records and
    // 7 bytes of the next.
    cut += std::string(12 * 20 + 7, '\x01');
    // `reason` is the part of the message that differs between the cases. Empty `bytes` mean that
    // no file is written, as for the folder and the missing file.
    struct Case {
        const char* name;
        std::string file, bytes, reason;
    };
    // The two large counts fail at different places: the longer one does not fit even 64 bits and
    // is refused as a number, whereas 4000000000 does fit there, so the reader has to find that
    // the lines run out.
    const Case cases[] = {
        {"a word for a number", "letters.obj", "v 1 2 3\nv 1 2 x\nv 4 5 6\n", "an OBJ vertex line holds a field that is not a number"},
        {"binary PLY cut inside a record", "cut.ply", cut, "the vertex block ends inside a record"},
        {"a vertex count beyond any integer", "huge.ply",
         "ply\nformat ascii 1.0\nelement vertex 99999999999999999999999\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n1 2 3\n",
         "element vertex with a count that is not an integer"},
        {"a vertex count beyond the lines", "many.ply",
         "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\nproperty float z\n"
         "end_header\n1 2 3\n4 5 6\n",
         "a PLY vertex line with fewer numbers than its properties"},
        {"no end_header", "open.ply", "ply\nformat ascii 1.0\nelement vertex 1\n1 2 3\n", "no end_header in the PLY file"},
        {"no format line", "plain.ply", "ply\nelement vertex 1\nproperty float x\nend_header\n1 2 3\n",
         "the PLY header has no format line"},
        {"a folder", "folder.stl", "", "the path names a folder"},
        {"no file", "gone.stl", "", "there is no file at this path"},
    };
    // The centre and the matrix are well formed, so that the file is the one thing left to refuse.
    const Json centres = {{0, 0, 0}};
    const Json identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (const Case& c : cases) {
        const std::string path = (dir / c.file).string();
        if (!c.bytes.empty()) qv::testing::write_text(path, c.bytes);
        const Json refused = {{"detail", "This scan file cannot be read: " + c.reason + "."}};
        EXPECT_EQ(post(s, "/match/auto", {{"path", path}}, 400), refused) << c.name;
        // No "mode" here, because a request with "fit" would not read the file.
        EXPECT_EQ(post(s, "/match/points", {{"path", path}, {"scan_points", {{1, 2, 3}}}, {"ct_points", {{1, 2, 3}}}}, 400),
                  refused)
            << c.name;
        EXPECT_EQ(post(s, "/match/refine_local", {{"path", path}, {"matrix", identity}, {"centres", centres}}, 400), refused)
            << c.name;
    }
}

TEST_F(PhantomRegistration, AutomaticMatchRefusals) {
    Serving s(app);
    const std::string scan = scan_file(false, phantom::ScanFormat::stl_binary);
    // Neither the path nor its ending would be accepted, but the missing volume must be reported
    // first.
    EXPECT_EQ(post(s, "/match/auto", {{"path", "no/such/file.txt"}}, 400), Json({{"detail", "Load a volume first."}}));
    load();
    EXPECT_EQ(post(s, "/match/auto", {{"path", (shared().dir / "scan.txt").string()}}, 400),
              Json({{"detail", "Use an STL, PLY or OBJ file."}}));
    // A valid file with one triangle: it reads without error, and is then refused for its three
    // vertices.
    qv::testing::write_text(shared().dir / "tiny.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EXPECT_EQ(post(s, "/match/auto", {{"path", (shared().dir / "tiny.obj").string()}}, 400),
              Json({{"detail", "The scan has too few points."}}));
    // A CT with nothing brighter than its soft tissue: no teeth to place the scan on.
    phantom::Params bare = shared().params;
    // `bare` is a copy, so the shared phantom keeps its jaw. The noise is off so that no stray
    // bright voxels can pass for teeth, and the field is just 160 * 0.24 = 38.4 mm wide, which is
    // quicker to make.
    bare.jaw = false;
    bare.noise = false;
    bare.nx = bare.ny = bare.nz = 160;
    const phantom::Phantom ct = phantom::generate(bare);
    sessions::Volume v = qv::testing::loaded_volume(ct.voxels, ct.spacing, qv::testing::rounded_block_means(ct.voxels), -1000, 3000);
    v.file = (shared().dir / "no_teeth.npy").string();
    // Replaces the volume that load() set, so requests after this line see the CT without teeth.
    sessions::session()->set_volume(std::make_shared<const sessions::Volume>(std::move(v)));
    s.client().set_read_timeout(120, 0);
    // The scan is a good one that matches on the full phantom, so the refusal comes from the CT.
    // The message points the user to the point pairs as the other way.
    EXPECT_EQ(post(s, "/match/auto", {{"path", scan}}, 422), Json({{"detail", "No fit found: match by points."}}));
}

}  // namespace
}  // namespace qv::matching
