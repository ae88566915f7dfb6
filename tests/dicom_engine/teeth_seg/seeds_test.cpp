// Crown seeds and the marker watershed of a mask.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "dicom_engine/teeth_seg/seeds.h"

namespace qv::teeth_seg {
namespace {

using imaging::Mask3;

// Sets the voxels of slices z0..z1 whose (y, x) lies within `r` of (cy, cx).
void disc(Mask3& m, std::size_t z0, std::size_t z1, double cy, double cx, double r) {
    for (std::size_t z = z0; z <= z1; ++z)
        for (std::size_t y = 0; y < m.ny(); ++y)
            for (std::size_t x = 0; x < m.nx(); ++x)
                if (std::hypot(double(y) - cy, double(x) - cx) <= r) m(z, y, x) = 1;
}

// A crop that is enamel-bright wherever the mask is set.
Array3<float> bright_where(const Mask3& m) {
    Array3<float> a(m.nz(), m.ny(), m.nx());
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = m.data()[i] ? 2600.0f : 0.0f;
    return a;
}

std::vector<double> slice_heights(std::size_t n, double step) {
    std::vector<double> z(n);
    for (std::size_t k = 0; k < n; ++k) z[k] = double(k) * step;
    return z;
}

constexpr Spacing GRID{0.3, 0.3, 0.3};

Seeds seeds_of(const Mask3& mask, const std::optional<std::vector<CrownSet>>& sets,
               const std::vector<CrownRow>& rows = {}) {
    return seeds(mask, bright_where(mask), 2000.0, 2400.0, GRID, slice_heights(mask.nz(), 0.3), rows, sets);
}

std::set<std::int32_t> labels_of(const Array3<std::int32_t>& a) {
    return std::set<std::int32_t>(a.data(), a.data() + a.size());
}

TEST(Seeds, TwoCrownsJoinedByANeckGiveTwoSeedsAndOneCrownOne) {
    Mask3 two(6, 40, 60), one(6, 40, 60);
    disc(two, 1, 4, 20, 17, 9);
    disc(two, 1, 4, 20, 33, 9);  // the discs overlap in a neck 8 pixels wide
    disc(one, 1, 4, 20, 30, 10);
    for (const auto& [mask, expected] : {std::pair{&two, 2}, std::pair{&one, 1}}) {
        const Seeds s = seeds_of(*mask, std::vector<CrownSet>{{*mask, Jaw::lower, 12.5}});
        EXPECT_EQ(s.feet.size(), std::size_t(expected));
        std::set<std::int32_t> want{0};
        for (std::int32_t k = 1; k <= expected; ++k) want.insert(k);
        EXPECT_EQ(labels_of(s.image), want);
        for (const auto& [k, foot] : s.feet) {
            EXPECT_EQ(foot.jaw, Jaw::lower);
            EXPECT_DOUBLE_EQ(foot.crown_level, 12.5);
        }
    }
}

TEST(Seeds, SeedsRunOnAcrossCrownSetsAndAJawlessRowGivesJawlessFeet) {
    Mask3 mask(20, 30, 30);
    disc(mask, 2, 5, 15, 15, 8);
    disc(mask, 14, 17, 15, 15, 8);
    // Rows in the given order: the upper slab first, then a slab without a jaw.
    const std::vector<CrownRow> rows{{14 * 0.3, 17 * 0.3, Jaw::upper}, {2 * 0.3, 5 * 0.3, std::nullopt}};
    const Seeds s = seeds_of(mask, std::nullopt, rows);
    ASSERT_EQ(s.feet.size(), 2u);
    EXPECT_EQ(s.feet.at(1).jaw, Jaw::upper);
    EXPECT_FALSE(s.feet.at(2).jaw);
    EXPECT_DOUBLE_EQ(s.feet.at(2).crown_level, (2 * 0.3 + 5 * 0.3) / 2);
    EXPECT_EQ(s.image(15, 15, 15), 1);
    EXPECT_EQ(s.image(3, 15, 15), 2);
}

TEST(Seeds, NoCrownSetNoSeed) {
    Mask3 mask(6, 30, 30);
    disc(mask, 1, 4, 15, 15, 8);
    for (const Seeds& s : {seeds_of(mask, std::vector<CrownSet>{}, {{0.0, 2.0, Jaw::upper}}), seeds_of(mask, std::nullopt, {})}) {
        EXPECT_TRUE(s.feet.empty());
        EXPECT_EQ(labels_of(s.image), std::set<std::int32_t>{0});
    }
}

TEST(Seeds, FootprintsUnderTwentyPixelsAndCellsUnderFourSquareMillimetresGiveNoSeed) {
    struct Case {
        std::size_t pixels;  // a block of rows x cols footprint pixels
        std::size_t rows, cols;
        double spacing;
        bool seeded;
    };
    const Case cases[] = {
        {19, 1, 19, 0.6, false},  // 19 pixels: never processed
        {20, 4, 5, 0.6, true},    // 20 pixels of 0.36 mm2: 7.2 mm2
        {44, 4, 11, 0.3, false},  // 3.96 mm2
        {45, 5, 9, 0.3, true},    // 4.05 mm2
    };
    for (const Case& c : cases) {
        Mask3 mask(3, 20, 20);
        for (std::size_t y = 0; y < c.rows; ++y)
            for (std::size_t x = 0; x < c.cols; ++x) mask(1, 5 + y, 5 + x) = 1;
        const Seeds s = seeds(mask, bright_where(mask), 2000.0, 2400.0, {c.spacing, c.spacing, 0.3}, slice_heights(3, 0.3),
                              {}, std::vector<CrownSet>{{mask, Jaw::upper, 0.3}});
        EXPECT_EQ(s.feet.size(), c.seeded ? 1u : 0u) << c.pixels << " pixels of " << c.spacing << " mm";
    }
}

TEST(Seeds, ACellNeedsEnamelInAtLeastEightHundredthsOfItsColumn) {
    // A crown of 1000 voxels: 10 slices of a 10 x 10 square; `bright` of them above the enamel level.
    for (const auto& [bright, seeded] : {std::pair{80, true}, std::pair{79, false}}) {
        Mask3 mask(12, 20, 20);
        Array3<float> a(12, 20, 20);
        int n = 0;
        for (std::size_t z = 1; z <= 10; ++z)
            for (std::size_t y = 5; y < 15; ++y)
                for (std::size_t x = 5; x < 15; ++x) {
                    mask(z, y, x) = 1;
                    a(z, y, x) = n++ < bright ? 2600.0f : 2200.0f;
                }
        const Seeds s = seeds(mask, a, 2000.0, 2400.0, GRID, slice_heights(12, 0.3), {}, std::vector<CrownSet>{{mask, Jaw::upper, 1.0}});
        EXPECT_EQ(s.feet.size(), seeded ? 1u : 0u) << bright << " bright voxels";
    }
}

TEST(MaskWatershed, LabelsAreTheMarkersOwnAndFillTheWholeBox) {
    // Two blobs; only the first holds markers (7 and 9): both blobs and the background between them
    // inside the box carry marker labels, nothing else appears.
    Mask3 mask(10, 10, 30);
    for (std::size_t z = 3; z < 7; ++z)
        for (std::size_t y = 3; y < 7; ++y) {
            for (std::size_t x = 3; x < 9; ++x) mask(z, y, x) = 1;
            for (std::size_t x = 20; x < 24; ++x) mask(z, y, x) = 1;
        }
    Array3<std::int32_t> markers(10, 10, 30);
    markers(4, 4, 3) = 7;
    markers(4, 4, 8) = 9;
    const Array3<std::int32_t> ws = mask_watershed(mask, markers);
    EXPECT_EQ(labels_of(ws), (std::set<std::int32_t>{0, 7, 9}));
    EXPECT_NE(ws(4, 4, 22), 0);  // the unmarked blob
    EXPECT_NE(ws(4, 4, 15), 0);  // background between the blobs, inside the box
    EXPECT_EQ(ws(4, 4, 3), 7);
    EXPECT_EQ(ws(4, 4, 8), 9);
    // The box: mask indices 3..6 (z, y) and 3..23 (x), grown by 2.
    EXPECT_NE(ws(1, 1, 1), 0);
    EXPECT_EQ(ws(0, 4, 4), 0);
    EXPECT_EQ(ws(4, 4, 0), 0);
    EXPECT_NE(ws(4, 4, 25), 0);
    EXPECT_EQ(ws(4, 4, 26), 0);
}

TEST(MaskWatershed, ABoxIsClampedToTheArrayAndMarkersOutsideItAreIgnored) {
    Mask3 mask(8, 8, 8);
    for (std::size_t x = 0; x < 3; ++x) mask(0, 0, x) = 1;  // touches the array's corner
    Array3<std::int32_t> markers(8, 8, 8);
    markers(0, 0, 0) = 4;
    const Array3<std::int32_t> ws = mask_watershed(mask, markers);
    EXPECT_EQ(ws(2, 2, 4), 4);
    EXPECT_EQ(ws(3, 0, 0), 0);
    EXPECT_EQ(ws(0, 0, 5), 0);

    Array3<std::int32_t> far(8, 8, 8);
    far(7, 7, 7) = 5;
    EXPECT_EQ(labels_of(mask_watershed(mask, far)), std::set<std::int32_t>{0});
    EXPECT_EQ(labels_of(mask_watershed(Mask3(8, 8, 8), markers)), std::set<std::int32_t>{0});
}

TEST(MaskWatershed, ANarrowNeckBecomesTheBorder) {
    // Two 9-voxel cubes joined by a one-voxel neck; one marker in each: the neck splits them.
    Mask3 mask(11, 11, 25);
    for (std::size_t z = 1; z < 10; ++z)
        for (std::size_t y = 1; y < 10; ++y)
            for (std::size_t x = 0; x < 25; ++x)
                if (x < 10 || x > 14 || (z == 5 && y == 5)) mask(z, y, x) = 1;
    Array3<std::int32_t> markers(11, 11, 25);
    markers(5, 5, 5) = 1;
    markers(5, 5, 19) = 2;
    const Array3<std::int32_t> ws = mask_watershed(mask, markers);
    for (std::size_t z = 1; z < 10; ++z)
        for (std::size_t y = 1; y < 10; ++y) {
            EXPECT_EQ(ws(z, y, 2), 1);
            EXPECT_EQ(ws(z, y, 22), 2);
        }
}

TEST(MaskWatershed, PieceByPieceGivesTheSameLabelsOnTheMask) {
    // Three pieces (one touching another only through background two voxels wide), two markers in
    // the first, one in each other, on a relief with necks and ties.
    Mask3 mask(14, 16, 40);
    disc(mask, 2, 11, 8, 8, 6);
    disc(mask, 2, 11, 8, 19, 6);  // joined to the first by a neck: one piece with two markers
    disc(mask, 3, 9, 8, 30, 3);   // apart, across background
    for (std::size_t x = 35; x < 39; ++x) mask(12, 2, x) = 1;  // a thin rod in the corner
    Array3<std::int32_t> markers(14, 16, 40);
    markers(6, 8, 8) = 5;
    markers(6, 8, 19) = 3;
    markers(6, 8, 30) = 8;
    markers(12, 2, 36) = 2;
    const Array3<std::int32_t> whole = mask_watershed(mask, markers);
    const Array3<std::int32_t> pieces = mask_watershed_by_piece(mask, markers);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask.data()[i]) ASSERT_EQ(pieces.data()[i], whole.data()[i]) << "voxel " << i;
        else ASSERT_EQ(pieces.data()[i], 0) << "voxel " << i;
    }
    EXPECT_EQ(labels_of(pieces), (std::set<std::int32_t>{0, 2, 3, 5, 8}));
}

}  // namespace
}  // namespace qv::teeth_seg
