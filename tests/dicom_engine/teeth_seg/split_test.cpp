// The tooth mask split into teeth from their seeds.
#include <gtest/gtest.h>

#include <set>

#include "dicom_engine/teeth_seg/split.h"

namespace qv::teeth_seg {
namespace {

using imaging::Mask2;
using imaging::Mask3;

void block(Mask3& m, std::array<std::size_t, 6> b) {
    for (std::size_t z = b[0]; z <= b[1]; ++z)
        for (std::size_t y = b[2]; y <= b[3]; ++y)
            for (std::size_t x = b[4]; x <= b[5]; ++x) m(z, y, x) = 1;
}

std::int64_t count(const Array3<std::int32_t>& a, std::int32_t v) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a.data()[i] == v;
    return n;
}

Mask2 footprint(std::size_t ny, std::size_t nx, std::size_t y0, std::size_t y1, std::size_t x0, std::size_t x1) {
    Mask2 f(ny, nx);
    for (std::size_t y = y0; y <= y1; ++y)
        for (std::size_t x = x0; x <= x1; ++x) f(y, x) = 1;
    return f;
}

TEST(SplitTeeth, PartsOfTheMaskWithoutASeedAreNeverLabelled) {
    Mask3 mask(30, 30, 40);
    block(mask, {2, 27, 2, 27, 2, 12});
    block(mask, {2, 27, 2, 27, 20, 37});  // larger, but holds no seed
    Array3<std::int32_t> seed(30, 30, 40);
    seed(15, 15, 7) = 1;
    const Feet feet{{1, {footprint(30, 40, 0, 29, 0, 39), Jaw::lower, 5.0}}};
    const Array3<std::int32_t> lab = split_teeth(mask, seed, feet, {0.3, 0.3, 0.3});
    EXPECT_EQ(count(lab, 1), 26 * 26 * 11);
    EXPECT_EQ(lab(15, 15, 30), 0);
}

TEST(SplitTeeth, ToothStaysNearItsFootprintAndKeepsItsLargerPiece) {
    // Footprint x 5..14 at 0.3 mm: the 4 mm reach is 13 pixels, so columns up to x 27 stay. A bar
    // over the top runs out to x 33, down and back in to a block at x 22..27 that is within reach
    // but joined to the tooth only through the cut columns: it stays behind as the smaller piece.
    Mask3 mask(40, 20, 40);
    block(mask, {5, 38, 5, 14, 5, 14});   // the tooth
    block(mask, {36, 38, 8, 10, 10, 33}); // bar over the top
    block(mask, {5, 38, 8, 10, 30, 33});  // leg down, beyond reach
    block(mask, {5, 7, 8, 10, 22, 33});   // back in at the bottom
    block(mask, {5, 12, 8, 10, 22, 27});  // the block within reach
    Array3<std::int32_t> seed(40, 20, 40);
    seed(30, 10, 10) = 3;
    const Feet feet{{3, {footprint(20, 40, 5, 14, 5, 14), Jaw::lower, 9.0}}};
    const Array3<std::int32_t> lab = split_teeth(mask, seed, feet, {0.3, 0.3, 0.3});
    EXPECT_EQ(lab(37, 9, 27), 3);
    EXPECT_EQ(lab(37, 9, 28), 0);
    EXPECT_EQ(lab(20, 9, 31), 0);
    EXPECT_EQ(lab(8, 9, 24), 0);  // within reach, but cut off from the tooth
    EXPECT_EQ(lab(20, 9, 9), 3);
    for (std::size_t i = 0; i < lab.size(); ++i) ASSERT_TRUE(lab.data()[i] == 0 || mask.data()[i]);
}

TEST(SplitTeeth, LengthFromTheCrownLevelIsCutOnlyWithSlicesAndAJaw) {
    // Slice k at z = k mm, voxels of 1 mm; crown level 40 mm.
    struct Case {
        std::optional<Jaw> jaw;
        bool with_z;
        std::size_t lo, hi;  // slices kept
    };
    const Case cases[] = {
        {Jaw::lower, true, 17, 59},      // nothing below 17 mm; 17 itself stays
        {Jaw::upper, true, 0, 59},       // upward the column ends at 59 < 63
        {Jaw::lower, false, 0, 59},      // the click path: never cut
        {std::nullopt, true, 0, 59},  // no jaw: never cut
    };
    for (const Case& c : cases) {
        Mask3 mask(60, 12, 12);
        block(mask, {0, 59, 1, 10, 1, 10});
        Array3<std::int32_t> seed(60, 12, 12);
        seed(40, 5, 5) = 1;
        const Feet feet{{1, {footprint(12, 12, 1, 10, 1, 10), c.jaw, 40.0}}};
        std::vector<double> z(60);
        for (std::size_t k = 0; k < 60; ++k) z[k] = double(k);
        const Array3<std::int32_t> lab =
            split_teeth(mask, seed, feet, {1.0, 1.0, 1.0}, c.with_z ? std::optional(z) : std::nullopt);
        for (std::size_t k = 0; k < 60; ++k)
            EXPECT_EQ(lab(k, 5, 5) == 1, k >= c.lo && k <= c.hi) << (c.jaw ? int(*c.jaw) : -1) << " slice " << k;
    }
    // Upward: a lower crown level puts slices above 63 out of reach for an upper tooth.
    Mask3 mask(70, 12, 12);
    block(mask, {0, 69, 1, 10, 1, 10});
    Array3<std::int32_t> seed(70, 12, 12);
    seed(40, 5, 5) = 1;
    std::vector<double> z(70);
    for (std::size_t k = 0; k < 70; ++k) z[k] = double(k);
    const Array3<std::int32_t> lab =
        split_teeth(mask, seed, {{1, {footprint(12, 12, 1, 10, 1, 10), Jaw::upper, 40.0}}}, {1.0, 1.0, 1.0}, z);
    EXPECT_EQ(lab(63, 5, 5), 1);
    EXPECT_EQ(lab(64, 5, 5), 0);
}

TEST(SplitTeeth, TeethUnderThirtyCubicMillimetresAreDropped) {
    // At 0.3 mm, 30 mm3 is 1111.1 voxels: 1111 go, 1112 stay.
    for (const auto& [voxels, kept] : {std::pair{1111, false}, std::pair{1112, true}}) {
        Mask3 mask(20, 40, 40);
        int n = 0;
        for (std::size_t z = 0; z < 20 && n < voxels; ++z)
            for (std::size_t y = 5; y < 30 && n < voxels; ++y)
                for (std::size_t x = 5; x < 35 && n < voxels; ++x, ++n) mask(z, y, x) = 1;
        Array3<std::int32_t> seed(20, 40, 40);
        seed(0, 5, 5) = 2;
        const Array3<std::int32_t> lab =
            split_teeth(mask, seed, {{2, {footprint(40, 40, 0, 39, 0, 39), Jaw::lower, 0.0}}}, {0.3, 0.3, 0.3});
        EXPECT_EQ(count(lab, 2), kept ? voxels : 0) << voxels;
    }
}

}  // namespace
}  // namespace qv::teeth_seg
