// Tooth records from a tooth label volume and the FDI label volume painted from them.
#include "dicom_engine/teeth_seg/records.h"

#include <gtest/gtest.h>

namespace qv::teeth_seg {
namespace {

std::vector<double> slice_z(std::size_t nz, double first_z, double step) {
    std::vector<double> z;
    for (std::size_t k = 0; k < nz; ++k) z.push_back(first_z + double(k) * step);
    return z;
}

Foot foot(std::optional<Jaw> jaw, double level) { return {Mask2(1, 1, 1), jaw, level}; }

TEST(Describe, CrownCentreAveragesTheVoxelsNearestTheCrownLevel) {
    // Tooth 3: a column of 40 voxels, one per slice, at (x 4, y 2); tooth 7: 10 slices of 10 x 10.
    const Spacing vsp{0.5, 0.25, 1.0};
    const Point3 first{10.0, 20.0, 30.0};
    Array3<std::int32_t> lab(40, 12, 16);
    for (std::size_t z = 0; z < 40; ++z) lab(z, 2, 4) = 3;
    for (std::size_t z = 0; z < 10; ++z)
        for (std::size_t y = 2; y < 12; ++y)
            for (std::size_t x = 6; x < 16; ++x) lab(z, y, x) = 7;
    const auto z_mm = slice_z(40, first[2], vsp[2]);
    // Crown level 50.3 mm is slice 20.3: the 10 nearest slices are 16..25, mean 20.5. For tooth 7,
    // 1000 voxels take 200: slices 0 and 1 nearest 30.0 mm, mean slice 0.5 (not 0, and not 4.5).
    const Feet feet{{3, foot(Jaw::upper, 50.3)}, {7, foot(Jaw::lower, 30.0)}};
    const auto records = describe(lab, feet, first, vsp, z_mm);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].label, 3);
    EXPECT_DOUBLE_EQ(records[0].crown_mm[0], 12.0);
    EXPECT_DOUBLE_EQ(records[0].crown_mm[1], 20.5);
    EXPECT_DOUBLE_EQ(records[0].crown_mm[2], 50.5) << "crown z of the 40-voxel tooth";
    EXPECT_EQ(records[0].jaw, Jaw::upper);
    EXPECT_DOUBLE_EQ(records[0].mm3, 5.0);
    EXPECT_EQ(records[1].label, 7);
    EXPECT_DOUBLE_EQ(records[1].crown_mm[0], 10.0 + 10.5 * 0.5);
    EXPECT_DOUBLE_EQ(records[1].crown_mm[1], 20.0 + 6.5 * 0.25);
    EXPECT_DOUBLE_EQ(records[1].crown_mm[2], 30.5) << "crown z of the 1000-voxel tooth";
    EXPECT_EQ(records[1].jaw, Jaw::lower);
    EXPECT_FALSE(records[1].fdi);
}

TEST(Describe, ALabelWithoutAFootTakesTheMedianSliceAndNoJaw) {
    // 30 voxels: 10 in each of slices 2, 3 and 7. Median slice 3; K = 10: slice 3 alone.
    Array3<std::int32_t> lab(9, 4, 10);
    for (std::size_t z : {2, 3, 7})
        for (std::size_t x = 0; x < 10; ++x) lab(z, 1, x) = 5;
    const auto records = describe(lab, {}, {0, 0, 0}, {1, 1, 1}, slice_z(9, 0, 1));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(records[0].crown_mm[2], 3.0);
    EXPECT_FALSE(records[0].jaw);
}

TEST(Describe, VolumeIsRoundedToOneDecimal) {
    // 1111 voxels of 0.027 mm3 are 29.997 mm3.
    Array3<std::int32_t> lab(11, 11, 10);
    std::size_t n = 0;
    for (std::size_t i = 0; i < lab.size() && n < 1111; ++i, ++n) lab.data()[i] = 1;
    const auto records = describe(lab, {}, {0, 0, 0}, {0.3, 0.3, 0.3}, slice_z(11, 0, 0.3));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(records[0].mm3, 30.0);
}

TEST(ToFdi, PaintsNumberedTeethOnly) {
    Array3<std::int32_t> lab(1, 1, 5);
    for (std::int32_t i = 0; i < 5; ++i) lab(0, 0, std::size_t(i)) = i;  // labels 0..4
    std::vector<ToothRecord> teeth(4);
    teeth[0].label = 1, teeth[0].fdi = 36;
    teeth[1].label = 2;                      // unnumbered: stays 0
    teeth[2].label = 3, teeth[2].fdi = 36;   // the same number twice: both paint it
    teeth[3].label = 4, teeth[3].fdi = 0;    // zero paints nothing
    const Array3<std::uint8_t> fdi = to_fdi(lab, teeth);
    EXPECT_EQ((std::vector<int>{fdi(0, 0, 0), fdi(0, 0, 1), fdi(0, 0, 2), fdi(0, 0, 3), fdi(0, 0, 4)}),
              (std::vector<int>{0, 36, 0, 36, 0}));
}

TEST(Describe, NoToothGivesNoRecordAndAClearLabelVolume) {
    const Array3<std::int32_t> lab(3, 3, 3);
    const auto records = describe(lab, {}, {0, 0, 0}, {1, 1, 1}, slice_z(3, 0, 1));
    EXPECT_TRUE(records.empty());
    const Array3<std::uint8_t> fdi = to_fdi(lab, records);
    EXPECT_EQ(fdi.shape(), lab.shape());
    for (std::size_t i = 0; i < fdi.size(); ++i) ASSERT_EQ(fdi.data()[i], 0);
}

TEST(JawOf, QuadrantsFiveAndSixAreUpper) {
    for (int fdi : {11, 18, 21, 28, 51, 65}) EXPECT_EQ(jaw_of(fdi), Jaw::upper) << fdi;
    for (int fdi : {31, 48, 71, 85, 9, 95}) EXPECT_EQ(jaw_of(fdi), Jaw::lower) << fdi;
}

}  // namespace
}  // namespace qv::teeth_seg
