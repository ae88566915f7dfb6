// The jaw-bone operations on small arrays: carving, hole filling against the per-slice filter chain,
// the largest part, and the bone masks' refusals at their voxel-count limits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dicom_engine/bone_seg/bone_seg.h"
#include "imaging/masks.h"

namespace qv::bone_seg {
namespace {

using imaging::Connectivity;
using imaging::count_set;


Mask3 filled(std::size_t nz, std::size_t ny, std::size_t nx) {
    Mask3 m(nz, ny, nx);
    std::fill_n(m.data(), m.size(), std::uint8_t{1});
    return m;
}

void set_box(Mask3& m, std::array<std::size_t, 6> b, std::uint8_t v = 1) {
    for (std::size_t z = b[0]; z <= b[1]; ++z)
        for (std::size_t y = b[2]; y <= b[3]; ++y)
            for (std::size_t x = b[4]; x <= b[5]; ++x) m(z, y, x) = v;
}

TEST(Paint, ClearsTheNearestGridVoxelOfEverySegmentVoxelAndDropsWhatFallsOutside) {
    // Grid of 1 mm voxels from (0, 0, 0); segments of one voxel placed by their first.
    struct Case {
        const char* what;
        Point3 first;     // of a one-voxel segment
        bool clears;
        std::array<std::size_t, 3> at;  // (z, y, x) cleared
    };
    const Case cases[] = {
        {"inside", {3, 2, 1}, true, {1, 2, 3}},
        {"2.5 steps goes to the even 2", {2.5, 0, 0}, true, {0, 0, 2}},
        {"3.5 steps goes to the even 4", {3.5, 0, 0}, true, {0, 0, 4}},
        {"index -1 carves nothing", {-1, 0, 0}, false, {}},
        {"index nx carves nothing, never wraps", {6, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        Mask3 grid = filled(4, 4, 6);
        Mask3 one(1, 1, 1);
        one(0, 0, 0) = 1;
        Mask3& back = _paint(grid, {1, 1, 1}, {0, 0, 0}, {PlacedMask{one, {0.5, 0.5, 0.5}, c.first}});
        EXPECT_EQ(&back, &grid) << c.what;
        EXPECT_EQ(count_set(grid), c.clears ? 95 : 96) << c.what;
        if (c.clears) {
            EXPECT_EQ(grid(c.at[0], c.at[1], c.at[2]), 0) << c.what;
        }
    }
    // A segment on a finer grid clears every cell that holds one of its voxel centres.
    Mask3 grid = filled(4, 4, 6);
    Mask3 fine(2, 2, 4);
    std::fill_n(fine.data(), fine.size(), std::uint8_t{1});
    _paint(grid, {1, 1, 1}, {0, 0, 0}, {PlacedMask{fine, {0.3, 0.3, 0.3}, {1, 1, 1}}});
    EXPECT_EQ(count_set(grid), 96 - 2);  // x 1.0 .. 1.9: cells 1 and 2
    // Nothing to carve, or an empty segment: the mask as it was.
    Mask3 same = filled(2, 2, 2);
    _paint(same, {1, 1, 1}, {0, 0, 0}, {});
    _paint(same, {1, 1, 1}, {0, 0, 0}, {PlacedMask{Mask3(2, 2, 2), {1, 1, 1}, {0, 0, 0}}});
    EXPECT_EQ(count_set(same), 8);
}

// The hole filling as the filter chain does it, slice by slice: fill holes, label the holes, keep
// those of at least `limit` pixels open.
void reference_fill(Mask3& m, int axis, std::int64_t limit) {
    const std::size_t n = axis == 0 ? m.nz() : axis == 1 ? m.ny() : m.nx();
    const std::size_t rows = axis == 0 ? m.ny() : m.nz(), cols = axis == 2 ? m.ny() : m.nx();
    const auto at = [&](std::size_t s, std::size_t r, std::size_t c) -> std::uint8_t& {
        return axis == 0 ? m(s, r, c) : axis == 1 ? m(r, s, c) : m(r, c, s);
    };
    for (std::size_t s = 0; s < n; ++s) {
        imaging::Mask2 slice(rows, cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) slice(r, c) = at(s, r, c);
        const imaging::Mask2 full = imaging::fill_holes(slice);
        imaging::Mask2 holes(rows, cols);
        for (std::size_t k = 0; k < slice.pixels.size(); ++k) holes.pixels[k] = full.pixels[k] && !slice.pixels[k];
        const auto big = imaging::relabel_by_size(imaging::connected_components(holes), limit);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c)
                if (holes(r, c) && big.image(r, c) == 0) at(s, r, c) = 1;
    }
}

TEST(Solid, EqualsTheClosingThenThePerSliceFilterChainPixelForPixel) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        // Blobs with holes of many sizes: random boxes set, then random boxes cleared.
        Mask3 m(24, 30, 34);
        std::uniform_int_distribution<int> pick(0, 1000);
        for (int k = 0; k < 12; ++k) {
            const std::size_t z = pick(rng) % 18, y = pick(rng) % 22, x = pick(rng) % 26;
            set_box(m, {z, z + 1 + pick(rng) % 5, y, y + 2 + pick(rng) % 7, x, x + 2 + pick(rng) % 7});
        }
        for (int k = 0; k < 20; ++k) {
            const std::size_t z = 1 + pick(rng) % 21, y = 1 + pick(rng) % 26, x = 1 + pick(rng) % 30;
            set_box(m, {z, z + pick(rng) % 2, y, y + pick(rng) % 3, x, x + pick(rng) % 3}, 0);
        }
        // One round keeps to a corner, away from the array's far faces.
        if (round == 1)
            for (std::size_t z = 0; z < m.nz(); ++z)
                for (std::size_t y = 0; y < m.ny(); ++y)
                    for (std::size_t x = 0; x < m.nx(); ++x)
                        if (z > 14 || x > 22) m(z, y, x) = 0;
        const Mask3 input = [&] {
            Mask3 c(m.nz(), m.ny(), m.nx());
            std::copy_n(m.data(), m.size(), c.data());
            return c;
        }();
        const Spacing vsp{2.0, 2.5, 3.0};  // hole limits 50, 41 and 33 pixels
        Mask3 expected = imaging::close(m, imaging::Kernel::ball(CLOSE_VOX));
        const double areas[3] = {vsp[0] * vsp[1], vsp[0] * vsp[2], vsp[1] * vsp[2]};
        for (int axis = 0; axis < 3; ++axis)
            reference_fill(expected, axis, std::max<std::int64_t>(1, std::int64_t(MAX_HOLE_MM2 / areas[axis])));
        const Mask3 got = _solid(m, vsp);
        ASSERT_EQ(got.shape(), expected.shape());
        EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), expected.data())) << "round " << round;
        EXPECT_TRUE(std::equal(m.data(), m.data() + m.size(), input.data())) << "the input is left as it was";
    }
}

TEST(Solid, AHoleSmallerThanTheLimitIsFilledAndOneOfTheLimitStaysOpen) {
    // A slab with a square hole through it; the hole reaches the slab's faces, so only the axial
    // slices enclose it. Its size after the closing sets the pixel area that puts the limit on it.
    Mask3 m(12, 40, 40);
    set_box(m, {3, 8, 5, 34, 5, 34});
    set_box(m, {3, 8, 12, 27, 12, 27}, 0);
    const Mask3 closed = imaging::close(m, imaging::Kernel::ball(CLOSE_VOX));
    std::int64_t hole = 0;
    for (std::size_t y = 12; y <= 27; ++y)
        for (std::size_t x = 12; x <= 27; ++x) hole += !closed(5, y, x);
    ASSERT_GT(hole, 100);
    struct Case {
        double area;  // mm2 per axial pixel
        bool filled;
    };
    for (const Case& c : {Case{MAX_HOLE_MM2 / (double(hole) + 1.5), true}, Case{MAX_HOLE_MM2 / (double(hole) + 0.5), false}}) {
        const double side = std::sqrt(c.area);
        const Mask3 s = _solid(m, {side, side, 1.0});
        EXPECT_EQ(s(5, 20, 20), c.filled ? 1 : 0) << "limit " << std::int64_t(MAX_HOLE_MM2 / c.area) << ", hole " << hole;
    }
    // A gap open to the slice's border is never a hole.
    Mask3 u(12, 40, 40);
    set_box(u, {3, 8, 5, 34, 5, 34});
    set_box(u, {0, 11, 12, 27, 12, 39}, 0);
    EXPECT_EQ(_solid(u, {0.5, 0.5, 0.5})(5, 20, 20), 0);
}

TEST(Largest, KeepsTheBiggestFaceConnectedPart) {
    Mask3 m(3, 10, 20);
    set_box(m, {1, 1, 1, 1, 1, 5});    // 5 voxels
    set_box(m, {1, 1, 5, 5, 1, 7});    // 7 voxels
    m(1, 8, 8) = 1, m(2, 9, 9) = 1;    // corner neighbours are separate parts
    const Mask3 big = _largest(m);
    EXPECT_EQ(count_set(big), 7);
    EXPECT_EQ(big(1, 5, 4), 1);
    EXPECT_EQ(count_set(_largest(m, 8)), 0);
    EXPECT_EQ(count_set(_largest(Mask3(2, 2, 2))), 0);
}

// A CT on 0.5 mm voxels (its bone grid is the CT itself) of background 0, with bright material to
// place the enamel level well above the bone value 1000.
struct Scene {
    Array3<float> ct;
    Spacing sp{0.5, 0.5, 0.5};
    Array3<float> small;
};
Scene scene(std::size_t nz, std::size_t ny, std::size_t nx) {
    Scene s;
    s.ct = Array3<float>(nz, ny, nx);
    // Enamel-bright rows along the far edge, more than a twentieth of the tissue, and one brighter voxel.
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t x = 0; x < nx; ++x) s.ct(z, ny - 1, x) = 2000.f;
    s.ct(0, 0, 0) = 3000.f;
    s.small = Array3<float>(8, 8, 8);
    for (std::size_t i = 0; i < s.small.size(); i += 2) s.small.data()[i] = 1000.f;
    return s;
}

void put(Array3<float>& a, std::array<std::size_t, 6> b, float v) {
    for (std::size_t z = b[0]; z <= b[1]; ++z)
        for (std::size_t y = b[2]; y <= b[3]; ++y)
            for (std::size_t x = b[4]; x <= b[5]; ++x) a(z, y, x) = v;
}

TEST(Custom, KeepsPartsOfAtLeast200CubicMillimetres) {
    // At 0.5 mm a part needs 1600 voxels: 16 x 10 x 10, and the same less one corner voxel.
    for (const bool whole : {true, false}) {
        Array3<float> ct(20, 20, 20);
        put(ct, {2, 17, 5, 14, 5, 14}, 1000.f);
        if (!whole) ct(2, 5, 5) = 0.f;
        const BoneMask got = custom(AnyArray3(ct), {0.5, 0.5, 0.5}, 500.0);
        if (whole) {
            ASSERT_TRUE(std::holds_alternative<PlacedMask>(got));
            EXPECT_EQ(count_set(std::get<PlacedMask>(got).array), 1600);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), NOTHING_ABOVE);
        }
    }
    // A voxel exactly at the level is not above it.
    Array3<float> ct(20, 20, 20);
    put(ct, {2, 17, 5, 14, 5, 14}, 500.f);
    EXPECT_EQ(std::get<std::string>(custom(AnyArray3(ct), {0.5, 0.5, 0.5}, 500.0)), NOTHING_ABOVE);
}

TEST(Mandible, NeedsAnArchAndASeedOfTwentyVoxels) {
    EXPECT_EQ(std::get<std::string>(mandible(AnyArray3(Array3<float>(4, 4, 4)), {0.5, 0.5, 0.5}, Array3<float>(1, 1, 1),
                                             500.0, std::nullopt)),
              NO_ARCH);
    for (const std::size_t line : {std::size_t(19), std::size_t(20)}) {
        // A bar 3 x 3 voxels thick: its erosion is one line of `line` voxels at z = 5 mm, y = 10 mm.
        Scene s = scene(20, 40, 40);
        put(s.ct, {9, 11, 19, 21, 5, 5 + line + 1}, 1000.f);
        const ArchCurve arch{5.0, {{2.0, 10.0}, {16.0, 10.0}}};
        ASSERT_LT(teeth_seg::thresholds(s.small, s.ct).enamel, 2000.0 + 1e-9);
        ASSERT_GT(teeth_seg::thresholds(s.small, s.ct).enamel, 1000.0);
        const BoneMask got = mandible(AnyArray3(s.ct), s.sp, s.small, 500.0, arch);
        if (line == 19) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), NO_MANDIBLE);
        } else {
            ASSERT_TRUE(std::holds_alternative<PlacedMask>(got)) << std::get<std::string>(got);
            const Mask3& m = std::get<PlacedMask>(got).array;
            EXPECT_EQ(m(10, 20, 12), 1);
            EXPECT_EQ(m(10, 39, 12), 0) << "enamel-bright voxels are no bone";
        }
    }
}

TEST(Maxilla, NeedsAHundredCandidateVoxelsInItsWindow) {
    const ArchCurve arch{2.0, {{4.0, 8.0}, {12.0, 8.0}}};
    const BoneMask no_lower_jaw = std::string(NO_MANDIBLE);
    EXPECT_EQ(std::get<std::string>(maxilla(AnyArray3(Array3<float>(4, 4, 4)), {0.5, 0.5, 0.5}, Array3<float>(1, 1, 1),
                                            500.0, std::nullopt, {}, &no_lower_jaw)),
              NO_ARCH);
    for (const std::size_t voxels : {std::size_t(99), std::size_t(100)}) {
        // A plate of 9 x 11 or 10 x 10 voxels at z = 20 mm, inside the window 14 .. 77 mm.
        Scene s = scene(60, 40, 40);
        const std::size_t ny = voxels == 99 ? 9 : 10, nx = voxels == 99 ? 11 : 10;
        put(s.ct, {40, 40, 10, 10 + ny - 1, 10, 10 + nx - 1}, 1000.f);
        const BoneMask got = maxilla(AnyArray3(s.ct), s.sp, s.small, 500.0, arch, {}, &no_lower_jaw);
        if (voxels == 99) {
            EXPECT_EQ(std::get<std::string>(got), NO_MAXILLA);
        } else {
            ASSERT_TRUE(std::holds_alternative<PlacedMask>(got)) << std::get<std::string>(got);
            EXPECT_EQ(std::get<PlacedMask>(got).array(40, 12, 12), 1);
        }
    }
    // A plate exactly 12 mm above the arch lies outside the window.
    Scene edge = scene(60, 40, 40);
    put(edge.ct, {28, 28, 10, 19, 10, 19}, 1000.f);
    EXPECT_EQ(std::get<std::string>(maxilla(AnyArray3(edge.ct), edge.sp, edge.small, 500.0, arch, {}, &no_lower_jaw)),
              NO_MAXILLA);
}

}  // namespace
}  // namespace qv::bone_seg
