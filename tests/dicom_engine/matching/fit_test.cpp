// Rigid fitting, the scores and the checks on built maps; the scan's normals and crown direction on
// built surfaces; the rotations, footprints and transforms of the top view; the seeded sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <set>

#include "dicom_engine/matching/fft.h"
#include "dicom_engine/matching/matching.h"
#include "fixtures/phantom/scans.h"

namespace qv::matching {
namespace {

using std::numbers::pi;

Mat3 rotation(double degrees, Vec3 axis) {
    const auto r = phantom::rigid(degrees, axis, {0, 0, 0}).r;
    Mat3 out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
    return out;
}

double det(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

const Points SET{{0, 0, 0}, {10, 0, 0}, {0, 7, 0}, {0, 0, 5}, {3, 4, 5}, {-2, 6, 1}};

TEST(Kabsch, RecoversRotationsAndTranslations) {
    struct Case {
        const char* name;
        double degrees;
        Vec3 axis;
    };
    const Case cases[] = {{"identity", 0, {0, 0, 1}},         {"quarter turn about z", 90, {0, 0, 1}},
                          {"half turn about x", 180, {1, 0, 0}}, {"half turn about a diagonal", 180, {1, 1, 0}},
                          {"25 degrees tilted", 25, {1, 2, 4}}, {"almost a half turn", 179.9, {0.3, -1, 2}}};
    const Vec3 t{12.5, -3, 40};
    for (const Case& c : cases) {
        const Pose truth{rotation(c.degrees, c.axis), t};
        const Pose got = kabsch(SET, place(truth, SET));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.r[i][j], truth.r[i][j], 1e-9) << c.name;
            EXPECT_NEAR(got.t[i], t[i], 1e-9) << c.name;
        }
    }
    // A mirror image: the best proper rotation, never the reflection.
    Points mirrored = SET;
    for (Vec3& p : mirrored) p[0] = -p[0];
    EXPECT_NEAR(det(kabsch(SET, mirrored).r), 1.0, 1e-12);
    // One pair: a pure translation.
    const Points p{{1, 2, 3}}, q{{4, 0, 8}};
    const Pose one = kabsch(p, q);
    EXPECT_EQ(one.r, (Pose{}.r));
    EXPECT_EQ(one.t, (Vec3{3, -2, 5}));
}

// A map of one row of voxels 1 mm apart along x whose distances are 1, 2, 3, ... mm and whose
// gradient is zero, so that each point's near point is itself.
DistanceMap ramp_map(std::size_t n) {
    DistanceMap m;
    m.d = Array3<float>(1, 1, n);
    for (std::size_t i = 0; i < n; ++i) m.d(0, 0, i) = static_cast<float>(i + 1);
    m.g.assign(n, {0.0f, 0.0f, 0.0f});
    m.teeth = Array3<std::uint8_t>(1, 1, n);
    m.sp = {1, 1, 1};
    m.shape = {n, 1, 1};
    return m;
}

Points ramp_points(std::size_t n) {
    Points p;
    for (std::size_t i = 0; i < n; ++i) p.push_back({static_cast<double>(i), 0, 0});
    return p;
}

TEST(Icp, KeepsTheClosestFractionAndReportsTheStartError) {
    const DistanceMap m = ramp_map(12);
    const Points pts = ramp_points(12);
    const Refined none = icp(m, pts, Pose{}, 0, 0.5);
    EXPECT_EQ(none.err, 1000.0);
    EXPECT_EQ(none.pose.t, (Vec3{0, 0, 0}));
    // 12 points keeping half: the floor of 10 points, distances 1 .. 10.
    const Refined ten = icp(m, pts, Pose{}, 1, 0.5);
    EXPECT_NEAR(ten.err, std::sqrt(385.0 / 10.0), 1e-12);
    const Refined all = icp(m, pts, Pose{}, 3, 1.0);
    EXPECT_NEAR(all.err, std::sqrt(650.0 / 12.0), 1e-12);
    EXPECT_THROW(icp(m, ramp_points(9), Pose{}, 1, 1.0), std::invalid_argument);

    // Wholly off the map: every step is the identity and the error stays 1000.
    const Pose start{rotation(30, {0, 0, 1}), {500, 500, 500}};
    Points twelve = SET;
    for (const Vec3& p : SET) twelve.push_back({p[0] + 1, p[1] * 2, p[2] - 3});
    const Refined off = icp(m, twelve, start, 5, 1.0);
    EXPECT_EQ(off.err, 1000.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(off.pose.t[i], 500.0, 1e-9);
}

TEST(Scores, BandsCountsAndChecks) {
    // Distances 1 .. 12 mm along the ramp, as 0.5 steps with voxels 0.5 mm apart.
    DistanceMap m = ramp_map(12);
    for (std::size_t i = 0; i < 12; ++i) m.d(0, 0, i) = static_cast<float>(0.5 * static_cast<double>(i));
    auto at = [](std::initializer_list<std::size_t> voxels) {
        Points p;
        for (std::size_t v : voxels) p.push_back({static_cast<double>(v), 0, 0});
        return p;
    };
    struct Case {
        const char* name;
        Points pts;
        double score;
    };
    const Case cases[] = {{"all within 1 mm", at({0, 1}), 1.5},
                          {"all between 1 and 2 mm", at({3, 3}), 0.5},
                          {"exactly 1 mm counts only in the 2 mm band", at({2}), 0.5},
                          {"none within 2 mm", at({4, 5, 11}), 0.0},
                          {"half and half", at({0, 11}), 0.75}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(fit_score(m, c.pts, Pose{}), c.score) << c.name;

    EXPECT_FALSE(side_score(m, at({0}), nullptr, Pose{}));
    const Points nineteen(19, Vec3{0, 0, 0}), normals(19, Vec3{1, 0, 0});
    EXPECT_EQ(side_score(m, nineteen, &normals, Pose{}), 0.0);

    // Cover 0.5 exactly passes, an error of exactly 0.6 does not.
    const FitCheck half = fit_check(m, at({0, 11}), nullptr, Pose{}, 0.59);
    EXPECT_EQ(half.cover, 0.5);
    EXPECT_FALSE(half.side);
    EXPECT_TRUE(half.good);
    EXPECT_FALSE(fit_check(m, at({0, 11}), nullptr, Pose{}, 0.6).good);
    EXPECT_FALSE(fit_check(m, at({0, 11, 11}), nullptr, Pose{}, 0.1).good);
}

TEST(Scores, SideScoreWantsTeethBeneathAndNoneOutside) {
    // A slab of teeth voxels x < 10 on a 1 mm grid, every voxel counted on the teeth (d = 0); the
    // points lie on its face.
    DistanceMap m;
    m.d = Array3<float>(20, 20, 20);
    m.g.assign(m.d.size(), {0.0f, 0.0f, 0.0f});
    m.teeth = Array3<std::uint8_t>(20, 20, 20);
    for (std::size_t z = 0; z < 20; ++z)
        for (std::size_t y = 0; y < 20; ++y)
            for (std::size_t x = 0; x < 10; ++x) m.teeth(z, y, x) = 1;
    m.sp = {1, 1, 1};
    m.shape = {20, 20, 20};
    Points pts, out, in;
    for (int y = 2; y < 8; ++y)
        for (int z = 2; z < 8; ++z) pts.push_back({9.2, static_cast<double>(y), static_cast<double>(z)});
    out.assign(pts.size(), {1, 0, 0});
    in.assign(pts.size(), {-1, 0, 0});
    EXPECT_EQ(side_score(m, pts, &out, Pose{}), 1.0);
    EXPECT_EQ(side_score(m, pts, &in, Pose{}), 0.0);
}

// ---- Normals and the crown direction ----

// An open bowl: rings of points on a spherical cap, the rim (its border) at the bottom.
Mesh bowl(int around, int rings, double rim_drop) {
    Mesh m;
    Faces f;
    for (int i = 0; i < rings; ++i) {
        const double r = 10.0 * (1.0 - static_cast<double>(i) / rings);
        const double z = rim_drop * (1.0 - (r / 10.0) * (r / 10.0));
        for (int j = 0; j < around; ++j)
            m.verts.push_back({r * std::cos(2 * pi * j / around), r * std::sin(2 * pi * j / around), z});
    }
    m.verts.push_back({0, 0, rim_drop});
    const auto tip = static_cast<std::int64_t>(m.verts.size() - 1);
    auto at = [&](int i, int j) { return static_cast<std::int64_t>(i * around + (j % around)); };
    for (int i = 0; i + 1 < rings; ++i)
        for (int j = 0; j < around; ++j) {
            f.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            f.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    for (int j = 0; j < around; ++j) f.push_back({at(rings - 1, j), at(rings - 1, j + 1), tip});
    m.faces = f;
    return m;
}

TEST(CrownDirection, PointsFromTheBorderTowardTheCrowns) {
    struct Case {
        const char* name;
        Mesh mesh;
        std::optional<double> z;  // the sign of the answer's z, none for no answer
    };
    Mesh closed = bowl(60, 6, 4.0);
    // Closing the bowl with a fan under its rim leaves no border edge.
    closed.verts.push_back({0, 0, 0});
    const auto bottom = static_cast<std::int64_t>(closed.verts.size() - 1);
    for (int j = 0; j < 60; ++j) closed.faces->push_back({(j + 1) % 60, j, bottom});
    Mesh upside = bowl(60, 6, -4.0);
    const Case cases[] = {{"a bowl whose rim lies below", bowl(60, 6, 4.0), 1.0},
                          {"the bowl turned over", upside, -1.0},
                          {"a flat patch", bowl(60, 6, 0.0), std::nullopt},
                          {"49 border vertices", bowl(49, 6, 4.0), std::nullopt},
                          {"50 border vertices", bowl(50, 6, 4.0), 1.0},
                          {"a closed surface", closed, std::nullopt},
                          {"a point cloud", Mesh{bowl(60, 6, 4.0).verts, std::nullopt}, std::nullopt}};
    for (const Case& c : cases) {
        const auto d = crown_direction(c.mesh.verts, c.mesh.faces);
        ASSERT_EQ(d.has_value(), c.z.has_value()) << c.name;
        if (!d) continue;
        EXPECT_NEAR(std::hypot((*d)[0], (*d)[1], (*d)[2]), 1.0, 1e-12) << c.name;
        EXPECT_NEAR((*d)[2], *c.z, 1e-9) << c.name;
    }
}

TEST(Normals, OutwardWhateverTheWinding) {
    const Mesh m = bowl(60, 6, 4.0);
    Faces reversed = *m.faces;
    for (Face& f : reversed) std::swap(f[1], f[2]);
    const Points a = vertex_normals(m.verts, *m.faces), b = vertex_normals(m.verts, reversed);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[i][k], -b[i][k], 1e-12);
    const Vec3 up{0, 0, 1};
    const Points oa = outward_normals(m.verts, *m.faces, up), ob = outward_normals(m.verts, reversed, up);
    for (std::size_t i = 0; i < oa.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(oa[i][k], ob[i][k], 1e-12);
    EXPECT_GT(oa.back()[2], 0.9) << "the bowl's top normal points up, toward the crown direction";
    // A vertex no face uses has no normal.
    Points extra = m.verts;
    extra.push_back({50, 50, 50});
    EXPECT_EQ(vertex_normals(extra, *m.faces).back(), (Vec3{0, 0, 0}));
}

TEST(Normals, AskedForAFewRowsGiveTheirRowsOfTheWholeBitForBit) {
    // The reversed winding needs the flip, which the few rows must take from the whole scan's tips.
    const Mesh m = bowl(60, 6, 4.0);
    Faces reversed = *m.faces;
    for (Face& f : reversed) std::swap(f[1], f[2]);
    const std::vector<std::size_t> rows = {m.verts.size() - 1, 0, 7, 7, m.verts.size() / 2};
    for (const Faces* f : {&*m.faces, static_cast<const Faces*>(&reversed)}) {
        const Vec3 up{0, 0, 1};
        const Points all = outward_normals(m.verts, *f, up), few = outward_normals_at(m.verts, *f, up, rows);
        ASSERT_EQ(few.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(few[i], all[rows[i]]) << "row " << rows[i];
    }
}

// ---- The top view ----

TEST(TopView, RotationsOntoDirections) {
    struct Case {
        const char* name;
        Vec3 a, b;
        Mat3 r;
    };
    const Case cases[] = {
        {"the same direction", {0, 2, 0}, {0, 1, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"z onto -z: half turn about y", {0, 0, 1}, {0, 0, -1}, {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}},
        {"x onto -x: falls back to the axis a x y", {1, 0, 0}, {-1, 0, 0}, {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}},
        {"x onto y", {3, 0, 0}, {0, 1, 0}, {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}},
    };
    for (const Case& c : cases) {
        const Mat3 r = rot_a_to_b(c.a, c.b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], c.r[i][j], 1e-12) << c.name;
    }
    const Mat3 q = rot_z(pi / 2);
    EXPECT_NEAR(q[1][0], 1.0, 1e-15);  // (1, 0, 0) goes to (0, 1, 0)
    EXPECT_NEAR(q[0][0], 0.0, 1e-15);
}

TEST(TopView, FootprintPixels) {
    const std::vector<std::array<double, 2>> pts{{0.0, 0.0}, {-0.01, 1.0}, {1.0, -0.01}, {5.99, 1.2}, {6.0, 1.2}};
    const std::vector<float> img = raster(pts, {0.0, 0.0}, 4, 10);
    EXPECT_EQ(img[0], 1.0f) << "the origin falls in pixel [0, 0]";
    EXPECT_EQ(img[2 * 10 + 9], 1.0f) << "x 5.99 is column 9 (of 10), y 1.2 row 2";
    float total = 0;
    for (float v : img) total += v;
    EXPECT_EQ(total, 2.0f) << "points just below the origin and at column 10 are dropped";
}

TEST(TopView, TransformsOfAnyLength) {
    for (std::size_t n : {1u, 2u, 7u, 30u, 43u, 258u, 283u}) {
        std::vector<Complex> x(n), direct(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = Complex(std::sin(1.7 * i) + 0.3, std::cos(0.4 * i * i));
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = 0; i < n; ++i)
                direct[k] += x[i] * std::polar(1.0, -2 * pi * static_cast<double>((i * k) % n) / static_cast<double>(n));
        std::vector<Complex> y = x;
        Dft1 dft(n);
        dft.forward(y.data(), 1);
        for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(y[k] - direct[k]), 1e-9 * n) << "length " << n;
        dft.inverse(y.data(), 1);
        for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(y[k] - x[k]), 1e-12 * n) << "length " << n;
    }
}

TEST(TopView, StartPosesFindATurnedAndShiftedFootprint) {
    // CT teeth: an asymmetric L of points at one height; the scan holds the same points turned by 33
    // degrees and moved, with its crowns along +z (a lower jaw). 33 is an odd turn of the 3-degree
    // steps: the one carried in the imaginary part of a pair.
    DistanceMap m;
    for (int i = 0; i < 60; ++i) m.teeth_pts.push_back({20.0 + 0.5 * i, 30.0, 12.0});
    for (int i = 1; i < 30; ++i) m.teeth_pts.push_back({20.0, 30.0 + 0.5 * i, 12.0});
    const Pose truth{rotation(33, {0, 0, 1}), {5, -7, 2}};
    Points verts;
    for (const Vec3& p : m.teeth_pts) {
        // The scan point that the true pose places at p.
        const Vec3 d{p[0] - truth.t[0], p[1] - truth.t[1], p[2] - truth.t[2]};
        verts.push_back({truth.r[0][0] * d[0] + truth.r[1][0] * d[1] + truth.r[2][0] * d[2],
                         truth.r[0][1] * d[0] + truth.r[1][1] * d[1] + truth.r[2][1] * d[2],
                         truth.r[0][2] * d[0] + truth.r[1][2] * d[1] + truth.r[2][2] * d[2]});
    }
    const std::vector<Pose> poses = top_starts(m, verts, {0, 0, 1}, false, std::nullopt);
    ASSERT_EQ(poses.size(), 24u);
    // Three heights per turn: only the z of t differs.
    EXPECT_NEAR(poses[1].t[2] - poses[0].t[2], -2.5, 1e-12);
    EXPECT_NEAR(poses[2].t[2] - poses[0].t[2], 2.5, 1e-12);
    double worst = 0;
    for (std::size_t i = 0; i < verts.size(); ++i) {
        const Vec3 a = place(poses[0], verts[i]);
        worst = std::max(worst, std::hypot(a[0] - m.teeth_pts[i][0], a[1] - m.teeth_pts[i][1], a[2] - m.teeth_pts[i][2]));
    }
    EXPECT_LT(worst, 1.0) << "the best turn and shift lay the scan on the CT footprint";
    EXPECT_NEAR(std::atan2(poses[0].r[1][0], poses[0].r[0][0]) * 180 / pi, 33.0, 0.5) << "the best turn";
    // Fewer than 50 points on either side: no start poses.
    const Points few(verts.begin(), verts.begin() + 49);
    EXPECT_TRUE(top_starts(m, few, {0, 0, 1}, false, std::nullopt).empty());
}

TEST(Sampler, DistinctIndicesTheSameForTheSameSeed) {
    Sampler a(0), b(0);
    const auto first = a.choice(1000, 600), again = b.choice(1000, 600);
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::set<std::size_t>(first.begin(), first.end()).size(), 600u);
    for (std::size_t i : first) EXPECT_LT(i, 1000u);
    EXPECT_NE(a.choice(1000, 600), first) << "the next draw of one generator differs";
    const auto all = Sampler(0).choice(5, 6000);
    EXPECT_EQ(std::set<std::size_t>(all.begin(), all.end()), (std::set<std::size_t>{0, 1, 2, 3, 4}));
    // The standard fixes mt19937_64's sequence: the 10000th output of the default seed.
    std::mt19937_64 engine;
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ull);
}

}  // namespace
}  // namespace qv::matching
