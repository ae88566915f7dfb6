// Placed arrays: the point rule, the crop to the set voxels, and the byte volume's headers.
#include <gtest/gtest.h>

#include "imaging/byte_volume.h"
#include "imaging/placed.h"

namespace qv::imaging {
namespace {

TEST(Placed, PointsFallIntoTheNearestElementWithHalvesToEven) {
    PlacedMask m;
    m.array = Array3<std::uint8_t>(4, 4, 4);
    m.spacing = {0.5, 1.0, 2.0};
    m.first = {10.0, -2.0, 0.0};
    struct Case {
        Point3 p;
        Index3 expected;
    };
    const Case cases[] = {
        {{10.0, -2.0, 0.0}, {0, 0, 0}},
        {{10.25, -1.5, 1.0}, {0, 0, 0}},   // each axis exactly half way: 0.5 rounds to 0
        {{10.75, -0.5, 3.0}, {2, 2, 2}},   // 1.5 rounds to 2
        {{9.0, -5.0, -4.0}, {-2, -3, -2}}, // outside: not clipped
    };
    for (const Case& c : cases) EXPECT_EQ(m.index_of(c.p), c.expected) << c.p[0] << ", " << c.p[1] << ", " << c.p[2];
    EXPECT_EQ(m.centre(1, 2, 3), (Point3{10.5, 0.0, 6.0}));
    EXPECT_EQ(m.slice_z(), (std::vector<double>{0.0, 2.0, 4.0, 6.0}));
}

TEST(Placed, TightCropsToTheSetVoxelsWidenedAndClipped) {
    PlacedMask m;
    m.array = Array3<std::uint8_t>(10, 10, 10);
    m.spacing = {0.5, 0.5, 1.0};
    m.first = {1.0, 2.0, 3.0};
    m.array(5, 1, 8) = 1;  // z 5, y 1, x 8
    m.array(6, 3, 9) = 1;
    const auto t = tight(m, 2);
    ASSERT_TRUE(t.has_value());
    // x 8..9 widened to 6..9 (clipped at 9), y 1..3 to 0..5 (clipped at 0), z 5..6 to 3..8.
    EXPECT_EQ(t->array.shape(), (std::array<std::size_t, 3>{6, 6, 4}));
    EXPECT_EQ(t->first, (Point3{1.0 + 6 * 0.5, 2.0, 3.0 + 3}));
    EXPECT_EQ(t->array(2, 1, 2), 1);
    EXPECT_EQ(t->array(3, 3, 3), 1);
    m.array(5, 1, 8) = m.array(6, 3, 9) = 0;
    EXPECT_FALSE(tight(m).has_value());
}

TEST(ByteVolume, HeadersInTheirOrderWithShortestMillimetres) {
    ByteVolume v;
    v.dims = {3, 4, 5};
    v.spacing = {0.25, 1.0, 0.1 + 0.2};
    v.origin = {0.0, 1.5, 2.0};
    const auto h = byte_volume_headers(v);
    const std::vector<std::pair<std::string, std::string>> expected{{"X-Dims", "3,4,5"},
                                                                    {"X-Spacing", "0.25,1.0,0.30000000000000004"},
                                                                    {"X-Origin", "0.0,1.5,2.0"},
                                                                    {"Cache-Control", "no-store"}};
    EXPECT_EQ(h, expected);
}

}  // namespace
}  // namespace qv::imaging
