// Crown rows from the enamel profile, and the tooth mask.
#include <gtest/gtest.h>

#include "dicom_engine/teeth_seg/crowns.h"

namespace qv::teeth_seg {
namespace {

constexpr double BONE = 400, ENAMEL = 2000;  // enamel band: 2000 < v < 4400

// A crop of 40 x 40 voxels per slice whose slice k holds counts[k] voxels at an enamel grey value,
// and one voxel far above the band, so that the enamel is not the crop's saturated maximum.
Array3<float> profile_crop(const std::vector<int>& counts) {
    Array3<float> a(counts.size(), 40, 40);
    a(0, 39, 39) = 9000.0f;
    for (std::size_t z = 0; z < counts.size(); ++z)
        for (int i = 0; i < counts[z]; ++i) a.data()[z * 1600 + std::size_t(i)] = 2500.0f;
    return a;
}

std::vector<double> slices_z(std::size_t n, double step, double z0 = 0.0) {
    std::vector<double> z(n);
    for (std::size_t k = 0; k < n; ++k) z[k] = z0 + double(k) * step;
    return z;
}

TEST(CrownRows, NoEnamelGivesNoRowAndTheMaskThenKeepsEverySlice) {
    Array3<float> a(10, 8, 8);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = 1000.0f;
    a(5, 4, 4) = 1500.0f;
    const CrownRows r = crown_rows(a, slices_z(10, 0.3), BONE, ENAMEL, {0.3, 0.3, 0.3});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_FALSE(r.occ);
}

// With z steps of 2 mm the window is one slice, so the profile is the counts themselves.
TEST(CrownRows, TwoPeaksPairOnlyOverADeepEnoughValleyAtLeastSixMmApart) {
    struct Case {
        std::vector<int> counts;
        double step;
        bool paired;
        double occ;  // z of the bite when paired
    };
    const Case cases[] = {
        {{0, 10, 100, 60, 40, 60, 80, 10, 0}, 2.0, false, 0},             // 40 is not below half of 80
        {{0, 10, 100, 60, 39, 60, 80, 10, 0}, 2.0, true, 8.0},            // 39 is: the valley's bottom
        {{0, 10, 100, 42, 39, 43, 80, 10, 0}, 2.0, true, 8.0},            // all three within 43.1: mean at 2
        {{0, 10, 100, 60, 50, 45, 39, 39, 45, 50, 80, 10, 0}, 2.0, true, 12.0},  // 4.5 from lo rounds to 4
        {{0, 10, 100, 39, 39, 80, 10, 0}, 2.0, true, 8.0},                // 1.5 from lo rounds to 2
        {{0, 10, 100, 0, 0, 80, 10, 0}, 5.9 / 3, false, 0},               // peaks 5.9 mm apart never pair
        {{0, 10, 100, 0, 0, 80, 10, 0}, 2.0, true, 8.0},                  // 6.0 mm apart they do
    };
    for (const Case& c : cases) {
        const CrownRows r = crown_rows(profile_crop(c.counts), slices_z(c.counts.size(), c.step), BONE, ENAMEL,
                                       {0.3, 0.3, c.step});
        ASSERT_EQ(bool(r.occ), c.paired) << ::testing::PrintToString(c.counts);
        if (!c.paired) {
            ASSERT_EQ(r.rows.size(), 1u);
            EXPECT_FALSE(r.rows[0].jaw);
            continue;
        }
        EXPECT_DOUBLE_EQ(*r.occ, c.occ) << ::testing::PrintToString(c.counts);
        ASSERT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(r.rows[0].jaw, Jaw::upper);
        EXPECT_EQ(r.rows[1].jaw, Jaw::lower);
        EXPECT_GT(r.rows[0].bottom, *r.occ);
        EXPECT_LT(r.rows[1].top, *r.occ);
    }
}

TEST(CrownRows, ARowSpansThePeakWhileTheProfileStaysAboveAFifthOfIt) {
    // Peak 100 at slice 4; slices with 21 stay, a slice at exactly 20 ends the row.
    const std::vector<int> counts{0, 20, 21, 50, 100, 60, 21, 20, 5, 0};
    const CrownRows r = crown_rows(profile_crop(counts), slices_z(counts.size(), 2.0, 10.0), BONE, ENAMEL,
                                   {0.3, 0.3, 2.0});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(r.rows[0].bottom, 14.0);
    EXPECT_DOUBLE_EQ(r.rows[0].top, 22.0);
}

TEST(CrownRows, SmoothsOverTwoMillimetresWithTheWindowRoundedHalfToEven) {
    // One bright slice: the smoothed profile spreads it evenly over the w slices whose windows hold
    // it, and the row spans exactly those.
    struct Case {
        double step;
        std::size_t lo, hi;  // the row's slices
    };
    const Case cases[] = {
        {0.3, 17, 23},  // w = 7: slices i - 3 .. i + 3 see slice 20
        {0.5, 19, 22},  // w = 4: slice i averages i - 2 .. i + 1, so slices 19 .. 22 see slice 20
        {0.8, 20, 21},  // 2.5 rounds to the even 2: i - 1 .. i, seen by slices 20 and 21
    };
    for (const Case& c : cases) {
        std::vector<int> counts(41, 0);
        counts[20] = 200;
        const std::vector<double> z = slices_z(counts.size(), c.step);
        const CrownRows r = crown_rows(profile_crop(counts), z, BONE, ENAMEL, {0.3, 0.3, c.step});
        ASSERT_EQ(r.rows.size(), 1u) << c.step;
        EXPECT_DOUBLE_EQ(r.rows[0].bottom, z[c.lo]) << c.step;
        EXPECT_DOUBLE_EQ(r.rows[0].top, z[c.hi]) << c.step;
    }
}

TEST(CrownRows, MoreThanFiveHundredthsOfAPercentAtTheMaximumLeavesTheBand) {
    // 100 x 100 slices; the bright slice holds voxels at the crop's maximum, inside the band.
    for (const auto& [at_max, kept] : {std::pair{6, false}, std::pair{5, true}}) {
        Array3<float> a(10, 100, 100);
        for (int i = 0; i < 40; ++i) a.data()[6 * 10000 + std::size_t(i)] = 2500.0f;  // ordinary enamel
        for (int i = 0; i < at_max * 10; ++i) a.data()[7 * 10000 + std::size_t(i)] = 4000.0f;
        const CrownRows r = crown_rows(a, slices_z(10, 2.0), BONE, ENAMEL, {0.3, 0.3, 2.0});
        ASSERT_EQ(r.rows.size(), 1u);
        // 60 of 100000 voxels is 0.06 %: the bright slice drops out and the row ends on slice 6.
        EXPECT_DOUBLE_EQ(r.rows[0].top, kept ? 14.0 : 12.0) << at_max;
    }
}

// A 3 x 3 x 3 tooth-bright cube inside a dense 7 x 7 x 7 block, on a grey crop at bone level.
Array3<float> block_crop(std::size_t nz = 20) {
    Array3<float> a(nz, 20, 20);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = 100.0f;
    for (std::size_t z = 5; z < 12; ++z)
        for (std::size_t y = 5; y < 12; ++y)
            for (std::size_t x = 5; x < 12; ++x) a(z, y, x) = (z >= 7 && z < 10 && y >= 7 && y < 10 && x >= 7 && x < 10) ? 2500.0f : 1800.0f;
    return a;
}

TEST(ToothMask, GrowsDenseVoxelsFromToothBrightOnesOpensAndFillsCavities) {
    Array3<float> a = block_crop();
    a(3, 3, 3) = 2500.0f;            // a lone bright speck: the opening removes it
    a(8, 8, 8) = 60.0f;              // a closed pulp chamber: filled
    for (std::size_t x = 12; x < 18; ++x) a(8, 8, x) = 1800.0f;  // a one-voxel bridge: opened away
    for (std::size_t z = 5; z < 12; ++z)  // a dense block with nothing bright: never grown
        for (std::size_t y = 14; y < 19; ++y)
            for (std::size_t x = 14; x < 19; ++x) a(z, y, x) = 1800.0f;
    const imaging::Mask3 m = tooth_mask(a, {0.3, 0.3, 0.3}, 2000.0, 400.0, slices_z(20, 0.3), {});
    EXPECT_TRUE(m(8, 8, 8));
    EXPECT_TRUE(m(5, 8, 8));
    EXPECT_FALSE(m(3, 3, 3));
    EXPECT_FALSE(m(8, 8, 15));
    EXPECT_FALSE(m(8, 16, 16));
}

TEST(ToothMask, ACavityOpenToTheOutsideStaysEmpty) {
    Array3<float> a = block_crop();
    for (std::size_t z = 5; z < 9; ++z) a(z, 8, 8) = 60.0f;  // a canal reaching the block's bottom face
    const imaging::Mask3 m = tooth_mask(a, {0.3, 0.3, 0.3}, 2000.0, 400.0, slices_z(20, 0.3), {});
    EXPECT_FALSE(m(6, 8, 8));
    EXPECT_TRUE(m(9, 8, 8));
}

TEST(ToothMask, KeepsOnlySlicesWithinARootsLengthOfARowStrictly) {
    // Slice k at z = 4 k: with the row (30, 36) the kept slices are 8 < z < 58.
    Array3<float> a(20, 12, 12);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = 2500.0f;
    const imaging::Mask3 m = tooth_mask(a, {0.3, 0.3, 4.0}, 2000.0, 400.0, slices_z(20, 4.0), {{30.0, 36.0, Jaw::upper}});
    for (std::size_t z = 0; z < 20; ++z) {
        const double zm = 4.0 * double(z);
        const bool kept = zm > 8.0 && zm < 58.0;
        EXPECT_EQ(bool(m(z, 6, 6)), kept) << "slice at " << zm << " mm";
    }
}

}  // namespace
}  // namespace qv::teeth_seg
