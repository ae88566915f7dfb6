// The teeth levels, the distance field and its three queries on small built grids, the cache's
// lifetime rules, the answer bytes, and the occlusal plane on drawn teeth profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::matching {
namespace {

// A shrunk CT of `n` voxels a side at 2 mm (from 0.5 mm voxels): soft tissue of seven grey levels
// with a bright cube of voxels lo..hi (inclusive) on every axis. The cube must stay below 3 % of the
// samples above the soft-tissue level, so that the 97th percentile falls on the brightest tissue
// level and only the cube is teeth.
Array3<float> cube_ct(std::size_t n, std::size_t lo, std::size_t hi, float bright = 2500.0f) {
    Array3<float> a(n, n, n);
    for (std::size_t z = 0; z < n; ++z)
        for (std::size_t y = 0; y < n; ++y)
            for (std::size_t x = 0; x < n; ++x) {
                const bool in = z >= lo && z <= hi && y >= lo && y <= hi && x >= lo && x <= hi;
                a(z, y, x) = in ? bright : 40.0f + static_cast<float>((x + 2 * y + 3 * z) % 7);
            }
    return a;
}
const Spacing SMALL{2.0, 2.0, 2.0}, FULL{0.5, 0.5, 0.5};

Vec3 centre_of(const DistanceMap& m, double i, double j, double k) {
    return {m.org[0] + i * m.sp[0], m.org[1] + j * m.sp[1], m.org[2] + k * m.sp[2]};
}

TEST(TeethThreshold, EverySecondSampleAboveTheSoftTissue) {
    // Odd indices hold 10000: only the 27 even-index samples may count.
    Array3<float> a(5, 5, 5);
    for (std::size_t z = 0; z < 5; ++z)
        for (std::size_t y = 0; y < 5; ++y)
            for (std::size_t x = 0; x < 5; ++x)
                a(z, y, x) = (z % 2 || y % 2 || x % 2) ? 10000.0f
                                                       : static_cast<float>((z * 37 + y * 11 + x * 5) % 53) * 40.0f - 500.0f;
    const TeethLevels t = teeth_threshold(a);
    EXPECT_NEAR(t.thr, 1493.6, 1e-9);   // numpy: 97th percentile of the samples above 740
    EXPECT_NEAR(t.top, 1578.56, 1e-9);  // 99.95th

    Array3<float> flat(4, 4, 4);
    std::fill(flat.data(), flat.data() + flat.size(), 300.0f);
    const TeethLevels f = teeth_threshold(flat);
    EXPECT_EQ(f.thr, 300.0);
    EXPECT_EQ(f.top, 300.0);
}

TEST(DistanceField, GridPlacementAndSurfaceDistances) {
    const DistanceMap m(cube_ct(20, 4, 7), SMALL, FULL);
    EXPECT_EQ(m.org, (Vec3{0.75, 0.75, 0.75}));
    EXPECT_EQ(m.sp, SMALL);
    EXPECT_EQ(m.shape, (std::array<std::size_t, 3>{20, 20, 20}));
    ASSERT_EQ(m.teeth_pts.size(), 64u);
    // Row-major order of the grid: z, then y, then x.
    EXPECT_EQ(m.teeth_pts[0], centre_of(m, 4, 4, 4));
    EXPECT_EQ(m.teeth_pts[1], centre_of(m, 5, 4, 4));
    EXPECT_EQ(m.teeth_pts[4], centre_of(m, 4, 5, 4));
    EXPECT_EQ(m.teeth_pts[16], centre_of(m, 4, 4, 5));

    // A surface voxel centre is 0 mm and byte 0; a quarter of the way to its outside neighbour
    // (2 mm away) is 0.5 mm, an eighth is 0.25 mm and byte 2 (half to even).
    const Vec3 surface = centre_of(m, 4, 5, 5);
    const Vec3 eighth = centre_of(m, 3.875, 5, 5), quarter = centre_of(m, 3.75, 5, 5);
    const auto d = m.distance(std::vector<Vec3>{surface, eighth, quarter});
    EXPECT_EQ(d[0], 0.0);
    EXPECT_NEAR(d[1], 0.25, 1e-12);
    EXPECT_NEAR(d[2], 0.5, 1e-12);
    std::string body;
    for (const Vec3& p : {surface, eighth}) {
        const float v[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        body.append(reinterpret_cast<const char*>(v), 12);
    }
    const std::string bytes = distance_bytes(m, body);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 2);
    EXPECT_EQ(distance_bytes(m, ""), "");
}

TEST(DistanceField, EdgesOfTheGridAndHalves) {
    // Teeth voxels at x = 2 and x = 4 of the middle row only (y = z = 5), nothing at x = 3; the
    // tissue is one grey level, so no sampled voxel lies above it and every brighter voxel is teeth.
    Array3<float> a(12, 12, 12);
    std::fill(a.data(), a.data() + a.size(), 40.0f);
    a(5, 5, 2) = 2500.0f;
    a(5, 5, 4) = 2500.0f;
    const DistanceMap m(a, SMALL, FULL);
    struct Case {
        const char* name;
        double fx;                 // fractional grid index along x (y = z = 5)
        bool inside;
        bool in_grid_for_closest;  // closest answers d there, not 1000
        bool in_grid_for_distance;
    };
    const Case cases[] = {
        {"half rounds to the even voxel 2", 2.5, true, true, true},
        {"3.5 rounds to voxel 4", 3.5, true, true, true},
        {"2.6 rounds to voxel 3", 2.6, false, true, true},
        {"-0.4 rounds to voxel 0", -0.4, false, true, false},
        {"the last centre", 11.0, false, true, false},
        {"half a voxel beyond the last centre", 11.5, false, false, false},  // rounds to 12
        {"beyond the first centre", -0.6, false, false, false},
    };
    for (const Case& c : cases) {
        const std::vector<Vec3> q{centre_of(m, c.fx, 5, 5)};
        EXPECT_EQ(m.inside(q)[0], c.inside) << c.name;
        EXPECT_EQ(m.closest(q).dist[0] != 1000.0, c.in_grid_for_closest) << c.name;
        EXPECT_EQ(m.distance(q)[0] != 1000.0, c.in_grid_for_distance) << c.name;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<Vec3> odd{{nan, 1, 1}, {inf, 1, 1}, {1e300, 1, 1}};
    for (bool v : m.inside(odd)) EXPECT_FALSE(v);
    for (double v : m.distance(odd)) EXPECT_EQ(v, 1000.0);
    const Closest off = m.closest(odd);
    for (double v : off.dist) EXPECT_EQ(v, 1000.0);
    EXPECT_EQ(off.near[1], odd[1]);
}

TEST(DistanceField, ClosestMovesAgainstTheGradient) {
    const DistanceMap m(cube_ct(30, 4, 8), SMALL, FULL);
    // Outside the cube's x face: the near point lies on the face's surface voxel centres.
    const Vec3 out = centre_of(m, 1, 6, 6);
    const Closest c = m.closest(std::vector<Vec3>{out});
    EXPECT_NEAR(c.dist[0], 6.0, 1e-6);
    EXPECT_NEAR(c.near[0][0], centre_of(m, 4, 6, 6)[0], 1e-6);
    EXPECT_NEAR(c.near[0][1], out[1], 1e-6);
    // The cube's centre voxel: its central differences cancel, so the point stays where it is.
    const Vec3 mid = centre_of(m, 6, 6, 6);
    const Closest at_mid = m.closest(std::vector<Vec3>{mid});
    EXPECT_EQ(at_mid.near[0], mid);
    EXPECT_NEAR(at_mid.dist[0], 4.0, 1e-6);
}

TEST(DistanceField, MetalFalseLeavesTheBrightestOut) {
    Array3<float> a = cube_ct(20, 4, 7);
    a(6, 6, 6) = 9000.0f;  // one metal voxel, far above the 99.95th percentile of the rest
    const DistanceMap with(a, SMALL, FULL, true), without(a, SMALL, FULL, false);
    EXPECT_EQ(with.teeth(6, 6, 6), 1);
    EXPECT_EQ(without.teeth(6, 6, 6), 0);
    EXPECT_EQ(without.teeth_pts.size() + 1, with.teeth_pts.size());
    // The hole inside the smaller mask has a surface of its own.
    EXPECT_EQ(without.d(6, 6, 5), 0.0f);
    EXPECT_GT(with.d(6, 6, 5), 0.0f);
}

TEST(DistanceField, NoTeethAndThinGrids) {
    Array3<float> flat(6, 6, 6);
    std::fill(flat.data(), flat.data() + flat.size(), 40.0f);
    const DistanceMap none(flat, SMALL, FULL);
    EXPECT_TRUE(none.teeth_pts.empty());
    const std::vector<Vec3> q{centre_of(none, 2, 2, 2)};
    EXPECT_EQ(none.distance(q)[0], 1000.0);
    const float v[3] = {static_cast<float>(q[0][0]), static_cast<float>(q[0][1]), static_cast<float>(q[0][2])};
    EXPECT_EQ(static_cast<unsigned char>(distance_bytes(none, std::string(reinterpret_cast<const char*>(v), 12))[0]), 255);

    // One slice: no neighbours along z, so that derivative is zero.
    Array3<float> thin(1, 40, 40);
    for (std::size_t y = 0; y < 40; ++y)
        for (std::size_t x = 0; x < 40; ++x)
            thin(0, y, x) = (x >= 3 && x <= 4 && y >= 3 && y <= 4) ? 2500.0f : 40.0f + static_cast<float>((x + 2 * y) % 7);
    const DistanceMap one(thin, SMALL, FULL);
    for (const auto& g : one.g) {
        EXPECT_EQ(g[0], 0.0f);
        EXPECT_TRUE(std::isfinite(g[1]) && std::isfinite(g[2]));
    }
    EXPECT_EQ(one.teeth_pts.size(), 4u);
}

sessions::Volume volume_of(const Array3<float>& small, const std::string& file) {
    sessions::Volume v;
    v.array = Array3<std::int16_t>(small.nz() * 4, 1, 1);
    v.small = small;
    v.small_spacing = SMALL;
    v.spacing = FULL;
    v.file = file;
    return v;
}

TEST(DistanceMapCache, OneVolumeFileAtATime) {
    const auto a = volume_of(cube_ct(20, 4, 7), "/tmp/a.npy"), b = volume_of(cube_ct(20, 3, 6), "/tmp/b.npy");
    auto a_metal = distance_map(a, true);
    EXPECT_EQ(distance_map(a, true), a_metal) << "the same map twice";
    auto a_plain = distance_map(a, false);
    EXPECT_NE(a_plain, a_metal);
    EXPECT_EQ(distance_map(a, true), a_metal) << "metal true and false coexist";
    std::weak_ptr<const DistanceMap> gone_metal = a_metal, gone_plain = a_plain;
    const DistanceMap* kept = a_metal.get();
    const auto b_metal = distance_map(b, true);
    EXPECT_EQ(kept->teeth_pts.size(), 64u) << "a caller keeps using a map the cache dropped";
    EXPECT_FALSE(gone_metal.expired());
    a_metal.reset();
    a_plain.reset();
    EXPECT_TRUE(gone_metal.expired()) << "another volume drops both maps of the first";
    EXPECT_TRUE(gone_plain.expired());
    EXPECT_EQ(distance_map(b, true), b_metal);
}

// A map whose teeth mask holds raw[k] voxels in slice k (one row), slices `dz` mm apart from z0.
DistanceMap profile_map(const std::vector<int>& raw, double z0 = 0.0, double dz = 1.0) {
    DistanceMap m;
    int widest = 1;
    for (int r : raw) widest = std::max(widest, r);
    m.teeth = Array3<std::uint8_t>(raw.size(), 1, static_cast<std::size_t>(widest));
    for (std::size_t k = 0; k < raw.size(); ++k)
        for (int x = 0; x < raw[k]; ++x) m.teeth(k, 0, static_cast<std::size_t>(x)) = 1;
    m.sp = {1.0, 1.0, dz};
    m.org = {0.0, 0.0, z0};
    return m;
}

TEST(OcclusalPlane, ValleyBetweenTwoRows) {
    struct Case {
        const char* name;
        std::vector<int> raw;
        std::optional<double> arch_z;
        std::optional<double> expected;
        double z0 = 0.0, dz = 1.0;
    };
    const Case cases[] = {
        {"two rows", {0, 0, 10, 10, 10, 0, 0, 0, 0, 0, 10, 10, 10, 0, 0}, std::nullopt, 7.0},
        {"two rows on a placed grid", {0, 0, 10, 10, 10, 0, 0, 0, 0, 0, 10, 10, 10, 0, 0}, std::nullopt, 18.5, 4.5, 2.0},
        {"valley floor of two slices: mean 3.5 rounds to 4", {0, 10, 10, 10, 0, 0, 0, 0, 10, 10, 10, 0}, std::nullopt, 6.0},
        {"one row", {0, 0, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},
        {"rows closer than 5 mm", {0, 0, 10, 10, 0, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},
        {"no clear valley", {0, 0, 10, 10, 10, 8, 8, 8, 8, 8, 10, 10, 10, 0, 0}, std::nullopt, std::nullopt},
        {"a window of 10 slices is searched", {0, 10, 10, 10, 0, 0, 0, 10, 10, 10, 0}, 0.0, 5.0},
        {"a window of 9 slices is not", {0, 10, 10, 10, 0, 0, 0, 10, 10, 10, 0}, 1.0, std::nullopt},
        {"fewer than 10 slices", {0, 10, 10, 0, 0, 0, 10, 10, 0}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const DistanceMap m = profile_map(c.raw, c.z0, c.dz);
        EXPECT_EQ(occlusal_z(m, c.arch_z), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qv::matching
