// Canal sections, the cell sets and means of the canal cost, the cheapest path, and tracing on a
// small slab whose end is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "dicom_engine/nerve/routes.h"
#include "dicom_engine/nerve/nerve.h"
#include "nerve_fixtures.h"

namespace qv::nerve {
namespace {

using testing::straight_arch;

// ---- Canal sections ------------------------------------------------------------------------------

TEST(SectionCentres, ArchPositionsThenTheStraightExtension) {
    struct Case {
        const char* name;
        Arch arch;
        std::size_t i0;
        int direction;
        std::vector<double> first_positions;  // leading arch_s values
        std::size_t arch_sections;            // sections before the extension
    };
    Arch bent = straight_arch(0, 10, 3, 0);
    bent.x[2] = 20.5;
    const std::vector<Case> cases = {
        {"straight, from the first sample on", straight_arch(0, 10, 4, 5), 0, 1, {0, 1, 2}, 30},
        {"toward the first sample from 20.5 mm", bent, 2, -1, {20.5, 19.5, 18.5}, 21},
        {"starting on the end sample", straight_arch(0, 10, 4, 5), 3, 1, {}, 0},
        {"a single sample", straight_arch(7, 1, 1, 5), 0, -1, {}, 0},
    };
    for (const Case& c : cases) {
        const Sections s = section_centres(c.arch, c.i0, c.direction);
        ASSERT_EQ(s.size(), c.arch_sections + 15) << c.name;
        for (std::size_t k = 0; k < c.first_positions.size(); ++k)
            EXPECT_DOUBLE_EQ(s.arch_s[k], c.first_positions[k]) << c.name << ", section " << k;
        const std::size_t e = c.direction < 0 ? 0 : c.arch.x.size() - 1;
        const double end_s = s.s[e];
        if (c.arch_sections > 0) {
            const double last = s.arch_s[c.arch_sections - 1];
            EXPECT_GT(std::fabs(end_s - last), 0.0) << c.name << ": no section on the end sample";
            EXPECT_LE(std::fabs(end_s - last), STEP) << c.name;
        }
        for (int k = 1; k <= 15; ++k) {
            const std::size_t at = c.arch_sections + static_cast<std::size_t>(k) - 1;
            EXPECT_DOUBLE_EQ(s.arch_s[at], end_s + c.direction * k) << c.name << ", extension " << k;
            // Along the end sample's tangent (ny, -nx) x direction, normals unchanged.
            EXPECT_DOUBLE_EQ(s.cx[at], c.arch.x[e] + c.arch.ny[e] * c.direction * k) << c.name;
            EXPECT_DOUBLE_EQ(s.cy[at], c.arch.y[e] - c.arch.nx[e] * c.direction * k) << c.name;
            EXPECT_DOUBLE_EQ(s.ny[at], 1.0) << c.name;
        }
    }
    EXPECT_DOUBLE_EQ(section_centres(bent, 2, -1).arch_s[20], 0.5) << "20.5 down to 0.5 mm";
}

TEST(SectionCentres, BlendedNormalsHaveUnitLength) {
    Arch arch;
    arch.x = {0, 10};
    arch.y = {0, 0};
    arch.nx = {0, 1};
    arch.ny = {1, 0};
    const Sections s = section_centres(arch, 0, 1);
    ASSERT_EQ(s.size(), 25u);
    // At 2 mm the normal blends (0.2, 0.8), rescaled.
    const double len = std::hypot(0.2, 0.8);
    EXPECT_NEAR(s.nx[2], 0.2 / len, 1e-12);
    EXPECT_NEAR(s.ny[2], 0.8 / len, 1e-12);
    for (std::size_t k = 0; k < s.size(); ++k) EXPECT_NEAR(std::hypot(s.nx[k], s.ny[k]), 1.0, 1e-12) << k;
}

// ---- Cell sets and means -------------------------------------------------------------------------

TEST(RingOffsets, DiscsAndRingsOnTheHalfMillimetreGrid) {
    const auto has = [](const Offsets& o, int dz, int dt) {
        return std::find(o.begin(), o.end(), std::array<int, 2>{dz, dt}) != o.end();
    };
    EXPECT_EQ(ring_offsets(0, 0), (Offsets{{0, 0}}));
    const Offsets lumen = ring_offsets(0, LUMEN_MM);
    EXPECT_EQ(lumen.size(), 13u);
    EXPECT_EQ(lumen.front(), (std::array<int, 2>{-2, 0})) << "dz ascending first";
    const Offsets wall = ring_offsets(RING_MM[0], RING_MM[1]);
    EXPECT_EQ(wall.size(), 56u);
    for (auto [dz, dt] : {std::pair{0, 5}, {3, 0}, {3, 4}, {1, 3}}) EXPECT_TRUE(has(wall, dz, dt)) << dz << "," << dt;
    for (auto [dz, dt] : {std::pair{2, 2}, {1, 2}, {4, 4}}) EXPECT_FALSE(has(wall, dz, dt)) << dz << "," << dt;
    EXPECT_EQ(ring_offsets(FORAMEN_RIM_MM[0], FORAMEN_RIM_MM[1]).size(), 128u);
    for (std::size_t i = 1; i < wall.size(); ++i)
        EXPECT_TRUE(wall[i - 1] < wall[i]) << "dz ascending, then dt ascending";
}

TEST(MeanOver, MeansOfShiftedCellsPerLayer) {
    Array3<float> img(2, 12, 13);
    for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t i = 0; i < 12; ++i)
            for (std::size_t j = 0; j < 13; ++j) img(a, i, j) = static_cast<float>(100 * a + 7 * i + j * j);
    const Array3<float> same = mean_over(img, {{0, 0}}, 0);
    ASSERT_EQ(same.shape(), img.shape());
    for (std::size_t c = 0; c < img.size(); ++c) EXPECT_EQ(same.data()[c], img.data()[c]);

    const Offsets disc = ring_offsets(0, LUMEN_MM);
    const Array3<float> m = mean_over(img, disc, 5);
    ASSERT_EQ(m.shape(), (std::array<std::size_t, 3>{2, 2, 3}));
    for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
                float sum = 0;
                for (auto [dz, dt] : disc) sum += img(a, i + 5 + dz, j + 5 + dt);
                EXPECT_FLOAT_EQ(m(a, i, j), sum / 13.0f) << a << "," << i << "," << j;
            }
}

// ---- Cheapest path -------------------------------------------------------------------------------

// A cost volume of K sections of H x W cells, all `base`, with the given cheap cells.
struct Cheap {
    int k, z, t;
    float cost;
};
Array3<float> costs(int K, int H, int W, float base, const std::vector<Cheap>& cheap) {
    Array3<float> c(K, H, W);
    for (std::size_t i = 0; i < c.size(); ++i) c.data()[i] = base;
    for (const Cheap& ch : cheap) c(ch.k, ch.z, ch.t) = ch.cost;
    return c;
}
std::vector<std::uint8_t> mask(int H, int W, const std::vector<Cell>& cells) {
    std::vector<std::uint8_t> m(static_cast<std::size_t>(H * W), 0);
    for (const Cell& c : cells) m[static_cast<std::size_t>(c.z * W + c.t)] = 1;
    return m;
}
std::vector<std::uint8_t> full(int H, int W) { return std::vector<std::uint8_t>(static_cast<std::size_t>(H * W), 1); }

TEST(BestPath, MovesPenaltiesAndTies) {
    struct Case {
        const char* name;
        Array3<float> cost;
        std::vector<std::uint8_t> start;
        std::vector<Cell> expected;
    };
    // A valley on row 3 of every section.
    std::vector<Cheap> valley;
    for (int k = 0; k < 4; ++k) valley.push_back({k, 3, 2, 0.0f});
    // The valley jumps by two rows (the largest move): worth it while the saving beats 0.16.
    std::vector<Cheap> bend = {{0, 1, 2, 0.0f}, {1, 1, 2, 0.0f}, {2, 3, 2, 0.0f}, {3, 3, 2, 0.0f}};
    // A deep cell three rows up on the next section is out of reach; one section later the path
    // gets there in two moves, through the cheaper intermediate row.
    std::vector<Cheap> out_of_reach = {{0, 0, 2, 0.0f}, {1, 3, 2, -10.0f}};
    std::vector<Cheap> climb = {{0, 0, 2, 0.0f}, {1, 1, 2, 0.5f}, {2, 3, 2, -10.0f}};
    const std::vector<Case> cases = {
        {"straight valley", costs(4, 6, 5, 1.0f, valley), full(6, 5), {{3, 2}, {3, 2}, {3, 2}, {3, 2}}},
        {"bend of two rows", costs(4, 6, 5, 1.0f, bend), full(6, 5), {{1, 2}, {1, 2}, {3, 2}, {3, 2}}},
        // From row 1 alone: the jump costs 0.16 against two cells off the valley.
        {"bend that pays", costs(4, 6, 5, 0.1f, bend), mask(6, 5, {{1, 2}}), {{1, 2}, {1, 2}, {3, 2}, {3, 2}}},
        {"bend that does not pay", costs(4, 6, 5, 0.05f, bend), mask(6, 5, {{1, 2}}), {{1, 2}, {1, 2}, {1, 2}, {1, 2}}},
        {"three rows are out of reach", costs(2, 6, 5, 1.0f, out_of_reach), mask(6, 5, {{0, 2}}), {{0, 2}, {0, 2}}},
        {"three rows need two steps", costs(3, 6, 5, 1.0f, climb), mask(6, 5, {{0, 2}}), {{0, 2}, {1, 2}, {3, 2}}},
        {"flat costs stay on the first start cell", costs(3, 4, 4, 0.5f, {}), mask(4, 4, {{2, 3}, {1, 1}, {3, 0}}),
         {{1, 1}, {1, 1}, {1, 1}}},
        {"one section: least cost in the mask", costs(1, 3, 3, 1.0f, {{0, 0, 0, -5.0f}, {0, 2, 1, 0.0f}, {0, 2, 2, 0.0f}}),
         mask(3, 3, {{2, 1}, {2, 2}}), {{2, 1}}},
        {"empty start mask", costs(3, 4, 4, 1.0f, {{1, 2, 2, -9.0f}}), mask(4, 4, {}), {{0, 0}, {0, 0}, {0, 0}}},
        {"negative costs", costs(2, 3, 3, -1.0f, {{1, 2, 2, -3.0f}}), mask(3, 3, {{0, 0}}), {{0, 0}, {2, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(best_path(c.cost, c.start), c.expected) << c.name;
}

TEST(BestPath, EqualPredecessorsFavourTheLargerIndex) {
    // On section 1 the cell (2, 2) is reached equally from (3, 2) and (1, 2); the earlier move,
    // (-1, 0), comes from row 3.
    Array3<float> cost = costs(2, 5, 5, 1.0f, {{0, 1, 2, 0.0f}, {0, 3, 2, 0.0f}, {1, 2, 2, -1.0f}});
    EXPECT_EQ(best_path(cost, full(5, 5)), (std::vector<Cell>{{3, 2}, {2, 2}}));
    // The same across: equal predecessors at offsets 1 and 3 give the one at 3.
    Array3<float> across = costs(2, 5, 5, 1.0f, {{0, 2, 1, 0.0f}, {0, 2, 3, 0.0f}, {1, 2, 2, -1.0f}});
    EXPECT_EQ(best_path(across, full(5, 5)), (std::vector<Cell>{{2, 3}, {2, 2}}));
}

TEST(BestPath, StaysWithinTheLargestMoveOfItsStart) {
    // A lone deep cell far away draws the path as fast as the moves allow, never faster.
    Array3<float> cost = costs(5, 20, 20, 0.0f, {{4, 13, 14, -100.0f}});
    const std::vector<Cell> p = best_path(cost, mask(20, 20, {{5, 6}}));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], (Cell{5, 6}));
    for (int k = 1; k < 5; ++k) {
        EXPECT_LE(std::abs(p[k].z - p[k - 1].z), MAX_MOVE) << k;
        EXPECT_LE(std::abs(p[k].t - p[k - 1].t), MAX_MOVE) << k;
    }
    EXPECT_EQ(p[4], (Cell{13, 14}));
}

// ---- Canal cost on a volume ----------------------------------------------------------------------

// 0.5 mm voxels, 60 x 30 x 50 mm; bone (1000) wherever x <= `bone_end` mm, air (0) elsewhere.
Volume slab(double bone_end) {
    auto a = testing::grid_of(101, 61, 121, 0.5, [&](double x, double, double) { return x <= bone_end ? 1000 : 0; });
    Volume v;
    v.array = a;
    v.spacing = {0.5, 0.5, 0.5};
    v.lo = 0.0;
    v.hi = 1000.0;
    return v;
}

TEST(SectionCosts, GridsAndTheBonePenalty) {
    const Volume v = slab(30.0);
    const Arch arch = straight_arch(20, 1, 21, 15);   // x = 20 .. 40 mm
    const Sections sec = section_centres(arch, 0, 1);  // arch sections at x = 20 .. 39
    const SectionCosts c = section_costs(v, sec, 40.0, 0.5);
    ASSERT_EQ(c.zs.size(), 73u);
    ASSERT_EQ(c.ts.size(), 41u);
    EXPECT_DOUBLE_EQ(c.zs.front(), 26.0);
    EXPECT_DOUBLE_EQ(c.zs.back(), 62.0);
    EXPECT_DOUBLE_EQ(c.ts.front(), -10.0);
    EXPECT_DOUBLE_EQ(c.ts.back(), 10.0);
    ASSERT_EQ(c.cost.shape(), (std::array<std::size_t, 3>{sec.size(), 73, 41}));
    // Section 5 (x = 25) lies in bone: a uniform value 1 with walls above the level costs 1. Section 15
    // (x = 35) is air: walls at 0, three times the full shortfall. Heights above 50 mm are outside the
    // CT and read the window's low end.
    EXPECT_FLOAT_EQ(c.cost(5, 0, 20), 1.0f);
    EXPECT_FLOAT_EQ(c.weak(5, 0, 20), 1.0f);
    EXPECT_FLOAT_EQ(c.cost(15, 0, 20), 3.0f);
    EXPECT_FLOAT_EQ(c.cost(5, 72, 20), 3.0f);
    // A bone level of 2: the wall at 1 falls short by half.
    EXPECT_FLOAT_EQ(section_costs(v, sec, 40.0, 2.0).cost(5, 0, 20), 2.5f);
    // A bone level below 0.001 divides by 0.001.
    EXPECT_FLOAT_EQ(section_costs(v, sec, 40.0, 0.0005).cost(15, 0, 20), 1.5f);
}

TEST(SectionCosts, DarkLumenInABrightRing) {
    // A tube along x: lumen 0.2 within 1.2 mm of (y 15, z 20), wall 0.8 out to 3 mm, bone 1.0 beyond.
    auto a = testing::grid_of(101, 61, 121, 0.5, [](double, double y, double z) {
        const double r = std::hypot(y - 15.0, z - 20.0);
        return r <= 1.2 ? 200 : r <= 3.0 ? 800 : 1000;
    });
    Volume v;
    v.array = a;
    v.spacing = {0.5, 0.5, 0.5};
    v.hi = 1000.0;
    const Sections sec = section_centres(straight_arch(20, 1, 21, 15), 0, 1);
    const SectionCosts c = section_costs(v, sec, 20.0, 0.8);
    // The centre cell: offset 0 (index 20), height 20 mm (index 28).
    EXPECT_NEAR(c.cost(3, 28, 20), 0.2 - 0.6, 1e-6) << "lumen 0.2, ring 0.8";
    std::size_t best = 0;
    for (std::size_t i = 0; i < 73 * 41; ++i)
        if (c.cost.slice(3)[i] < c.cost.slice(3)[best]) best = i;
    EXPECT_EQ(best, 28u * 41 + 20) << "the cheapest cell is the tube's centre";
}

// ---- Tracing -------------------------------------------------------------------------------------

// A straight arch along x = 0 .. 40 mm at y = 15; a click at x = 30 walks toward the last sample:
// sections at x = 30 .. 39, then 41 .. 55 on the extension. Bone up to `bone_end` keeps the
// sections inside it.
TEST(Trace, TailCutAndReportedPoints) {
    struct Case {
        double bone_end;
        std::size_t kept;
        std::vector<double> reported;  // arch positions of the points
        double thr = 0.5;              // bone reads 1.0, air 0.0
    };
    const std::vector<Case> cases = {
        {50.5, 20, {30, 39, 49, 50}},
        {49.5, 19, {30, 39, 49}},
        {41.5, 11, {30, 39, 41}},
        {40.5, 10, {30, 39}},
        {29.0, 1, {30}},                 // no section reaches bone: the cut stops at one section
        {41.5, 11, {30, 39, 41}, 1.0},   // a wall exactly at the bone level stops the cut
    };
    const Arch arch = straight_arch(0, 1, 41, 15);
    for (const Case& c : cases) {
        const Volume v = slab(c.bone_end);
        const CanalTrace r = trace(v, arch, {30.0, 15.0, 20.0}, c.thr);
        EXPECT_EQ(r.side, "left");
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.sections, c.kept) << "bone to x = " << c.bone_end << " mm";
        ASSERT_EQ(r.points.size(), c.reported.size()) << "bone to x = " << c.bone_end << " mm";
        for (std::size_t i = 0; i < r.points.size(); ++i) {
            EXPECT_DOUBLE_EQ(r.points[i][3], c.reported[i]) << "point " << i;
            EXPECT_DOUBLE_EQ(r.points[i][0], c.reported[i]) << "on the arch line, and past its end along it";
            // Flat costs: the path keeps the first start cell in row order, 6 mm below the click.
            EXPECT_DOUBLE_EQ(r.points[i][1], 15.0);
            EXPECT_DOUBLE_EQ(r.points[i][2], 20.0 - START_MM);
        }
        EXPECT_EQ(r.path.size(), 25u);
    }
}

TEST(Trace, DirectionSideAndStartCells) {
    const Volume v = slab(100.0);
    const Arch arch = straight_arch(0, 1, 41, 15);
    struct Case {
        Vec3 start;
        const char* side;
        bool started;
    };
    const std::vector<Case> cases = {
        {{10.0, 15.0, 20.0}, "right", true},
        {{20.0, 16.0, 20.0}, "right", true},     // sample 20 of 41: 20 < 20.5, the first half
        {{21.0, 16.0, 20.0}, "left", true},
        {{20.5, 15.0, 20.0}, "right", true},     // equally near samples 20 and 21: the lower index
        {{10.0, 15.0 + 16.0, 20.0}, "right", true},   // 16 mm across: the limit cell still counts
        {{10.0, 15.0 + 16.5, 20.0}, "right", false},  // beyond every cell of the first section
    };
    for (const Case& c : cases) {
        const CanalTrace r = trace(v, arch, c.start, 0.5);
        EXPECT_EQ(r.side, c.side) << c.start[0] << ", " << c.start[1];
        EXPECT_EQ(r.started, c.started) << c.start[0] << ", " << c.start[1];
        if (!c.started) {
            EXPECT_TRUE(r.points.empty());
            EXPECT_EQ(canal_quality(r), std::numeric_limits<double>::infinity());
        }
    }
    // Sample 20 of 41 lies in the first half, so a start there walks toward sample 0.
    EXPECT_DOUBLE_EQ(trace(v, arch, {20.0, 15.0, 20.0}, 0.5).points[1][3], 11.0);
}

TEST(NervePoints, ArchIndexOfEachPosition) {
    const Arch arch = straight_arch(0, 1, 30, 0);
    struct Case {
        double s;
        std::int64_t i;
    };
    const std::vector<Case> cases = {{12.5, 12}, {13.5, 14}, {-7.0, 0}, {29.4, 29}, {44.0, 29}, {0.5, 0}};
    std::vector<std::array<double, 4>> points;
    for (const Case& c : cases) points.push_back({1, 2, 3, c.s});
    const Json out = nerve_points(points, arch);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(out[k]["i"], cases[k].i) << "s = " << cases[k].s;
        EXPECT_EQ(out[k]["s"], cases[k].s);
        EXPECT_EQ(out[k].dump(), Json({{"p", {1.0, 2.0, 3.0}}, {"i", cases[k].i}, {"s", cases[k].s}}).dump());
    }
    // Samples 2 mm apart: the index halves the position.
    EXPECT_EQ(nerve_points({{0, 0, 0, 9.0}}, straight_arch(0, 2, 10, 0))[0]["i"], 4) << "4.5 rounds to 4";
    EXPECT_EQ(nerve_points({{0, 0, 0, 5.0}}, straight_arch(3, 1, 1, 0))[0]["i"], 0) << "a single sample";
}

TEST(CanalQuality, MeanCostOverTheFirstKeptSections) {
    CanalTrace r;
    r.costs.cost = Array3<float>(40, 2, 2);
    for (std::size_t k = 0; k < 40; ++k) r.costs.cost(k, 1, 0) = static_cast<float>(k);
    r.path.assign(40, Cell{1, 0});
    r.sections = 40;
    EXPECT_DOUBLE_EQ(canal_quality(r), 12.0) << "mean of sections 0 to 24";
    r.sections = 12;
    EXPECT_DOUBLE_EQ(canal_quality(r), 5.5) << "mean of the 12 kept sections";
    r.sections = 0;
    EXPECT_EQ(canal_quality(r), std::numeric_limits<double>::infinity());
}

TEST(FindForamen, ArchTooShortGivesNoCandidates) {
    const Volume v = slab(100.0);
    for (std::size_t n : {1u, 2u, 25u})
        for (int sign : {-1, 1}) EXPECT_TRUE(find_foramen(v, straight_arch(0, 1, n, 15), sign, 0.5).empty()) << n;
}

}  // namespace
}  // namespace qv::nerve

namespace qv::nerve {
namespace {

// A bony plate 2 to 4 mm outside a semicircular arch of radius 30 mm about (50, 50), from z = 10 to
// 40 mm, pierced by radial holes. Arch normals point to the centre, as a drawn arch's do.
struct Hole {
    double d;       // arc from the arch middle toward its first sample, mm
    double z, radius;
};
constexpr double R = 30.0, C = 50.0;
double arch_length() { return R * std::numbers::pi; }
double angle_at(double s) { return std::numbers::pi + s / R; }

Volume plate(const std::vector<Hole>& holes) {
    auto a = testing::grid_of(101, 201, 201, 0.5, [&](double x, double y, double z) {
        const double r = std::hypot(x - C, y - C);
        if (r < R + 2.0 || r > R + 4.0 || z < 10.0 || z > 40.0) return 0;
        for (const Hole& h : holes) {
            const double phi = angle_at(arch_length() / 2 - h.d);
            const double across = std::fabs(-(x - C) * std::sin(phi) + (y - C) * std::cos(phi));
            if (std::hypot(across, z - h.z) <= h.radius) return 0;
        }
        return 1000;
    });
    Volume v;
    v.array = a;
    v.spacing = {0.5, 0.5, 0.5};
    v.hi = 1000.0;
    return v;
}

Arch semicircle() {
    Arch arch;
    const int n = 95;
    for (int i = 0; i < n; ++i) {
        const double phi = angle_at(arch_length() * i / (n - 1));
        arch.x.push_back(C + R * std::cos(phi));
        arch.y.push_back(C + R * std::sin(phi));
        arch.nx.push_back(-std::cos(phi));
        arch.ny.push_back(-std::sin(phi));
    }
    return arch;
}

TEST(FindForamen, DarkHolesInTheBodyBandBestFirst) {
    const std::vector<Hole> holes = {
        {20.0, 25.0, 1.2},   // the foramen
        {30.0, 20.0, 0.8},   // a smaller hole: a weaker candidate
        {35.0, 36.0, 1.2},   // above the middle band of the plate's height (17.5 to 31 mm)
    };
    const Volume v = plate(holes);
    const Arch arch = semicircle();
    const std::vector<Vec3> found = find_foramen(v, arch, -1, 0.5);
    ASSERT_EQ(found.size(), 2u) << "the first two holes; the third lies above the band";
    for (std::size_t i = 0; i < 2; ++i) {
        // Two outward lengths outside the arch line, at the hole's height.
        const double phi = angle_at(arch_length() / 2 - holes[i].d);
        EXPECT_NEAR(found[i][0], C + (R + 2.0) * std::cos(phi), 0.05) << "candidate " << i;
        EXPECT_NEAR(found[i][1], C + (R + 2.0) * std::sin(phi), 0.05) << "candidate " << i;
        EXPECT_DOUBLE_EQ(found[i][2], holes[i].z) << "candidate " << i;
    }
    EXPECT_TRUE(find_foramen(v, arch, 1, 0.5).empty()) << "an unbroken plate on the other half";
    EXPECT_TRUE(find_foramen(v, arch, -1, 1.5).empty()) << "a rim below the bone level never scores";
}

}  // namespace
}  // namespace qv::nerve

namespace qv::nerve {
namespace {

TEST(EmptyWindow, GreyValuesKeepTheirDistanceFromTheLowEnd) {
    // A display window with hi equal to lo divides by 1: bone of 1000 reads 1000 on the scale, air 0,
    // and every result stays finite.
    Volume v = slab(30.0);
    v.lo = v.hi = 0.0;
    EXPECT_EQ(window_range(v), 1.0);
    const Sections sec = section_centres(straight_arch(20, 1, 21, 15), 0, 1);
    const SectionCosts c = section_costs(v, sec, 40.0, 500.0);
    for (std::size_t i = 0; i < c.cost.size(); ++i) ASSERT_TRUE(std::isfinite(c.cost.data()[i])) << "cell " << i;
    EXPECT_FLOAT_EQ(c.cost(5, 0, 20), 1000.0f) << "uniform bone, walls above the level";
    EXPECT_FLOAT_EQ(c.cost(15, 0, 20), 3.0f) << "air: three times the full shortfall";

    struct Ray {
        Vec3 origin, direction;
        double level;
        std::optional<double> hit_x;
    };
    const std::vector<Ray> rays = {
        {{10, 15, 20}, {1, 0, 0}, 999.0, 10.0},   // inside the bone: the origin itself
        {{10, 15, 20}, {1, 0, 0}, 1000.5, {}},    // above every value
        {{55, 15, 20}, {-1, 0, 0}, -1.0, 55.0},   // air reads 0, not NaN, and meets a level below it
    };
    for (const Ray& r : rays) {
        const auto hit = ray_hit(v, r.origin, r.direction, r.level);
        ASSERT_EQ(hit.has_value(), r.hit_x.has_value()) << "level " << r.level;
        if (hit) {
            EXPECT_NEAR((*hit)[0], *r.hit_x, 1e-9) << "level " << r.level;
        }
    }

    // The bone level of the shrunk copy lies between air and bone on the same scale.
    Volume small = testing::volume_of(
        testing::grid_of(32, 32, 32, 1.0, [](double x, double, double) { return x < 16 ? 1000 : 0; }), {1, 1, 1});
    small.lo = small.hi = 0.0;
    const double level = bone_level(small);
    EXPECT_TRUE(std::isfinite(level));
    EXPECT_GT(level, 0.0);
    EXPECT_LT(level, 1000.0);
}

TEST(EmptyWindow, ForamenSearchFindsTheSameHoles) {
    // Every value and the bone level scale together, so the holes of the plate are found as with
    // the window 0 .. 1000.
    const std::vector<Hole> holes = {{20.0, 25.0, 1.2}, {30.0, 20.0, 0.8}};
    Volume v = plate(holes);
    const std::vector<Vec3> expected = find_foramen(v, semicircle(), -1, 0.5);
    ASSERT_EQ(expected.size(), 2u);
    v.lo = v.hi = 0.0;
    const std::vector<Vec3> found = find_foramen(v, semicircle(), -1, 500.0);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(found[i][c], expected[i][c], 1e-9) << "candidate " << i;
}

}  // namespace
}  // namespace qv::nerve
