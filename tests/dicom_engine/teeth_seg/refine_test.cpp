// The teeth reshaped by an injected AI label volume.
#include <gtest/gtest.h>

#include <set>

#include "dicom_engine/teeth_seg/records.h"

namespace qv::teeth_seg {
namespace {

using Box = std::array<std::size_t, 6>;  // z0, z1, y0, y1, x0, x1, inclusive

template <class T>
void fill(Array3<T>& a, const Box& b, T value) {
    for (std::size_t z = b[0]; z <= b[1]; ++z)
        for (std::size_t y = b[2]; y <= b[3]; ++y)
            for (std::size_t x = b[4]; x <= b[5]; ++x) a(z, y, x) = value;
}

template <class T>
std::int64_t count(const Array3<T>& a, T value) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a.data()[i] == value;
    return n;
}

// Every voxel of `a` equals `value` inside the box and something else outside it.
template <class T>
bool exactly(const Array3<T>& a, const Box& b, T value) {
    for (std::size_t z = 0; z < a.nz(); ++z)
        for (std::size_t y = 0; y < a.ny(); ++y)
            for (std::size_t x = 0; x < a.nx(); ++x) {
                const bool in = z >= b[0] && z <= b[1] && y >= b[2] && y <= b[3] && x >= b[4] && x <= b[5];
                if ((a(z, y, x) == value) != in) return false;
            }
    return true;
}

// The working grid of these tests: 0.5 mm voxels from the volume origin, so the reach is 2 voxels
// sideways and 8 slices in z, and a tooth needs 240 voxels of AI support.
constexpr Spacing VSP{0.5, 0.5, 0.5};
constexpr Point3 FIRST{0.0, 0.0, 0.0};

// AI classes on the working grid itself.
AiLabels ai_on_grid(std::size_t nz, std::size_t ny, std::size_t nx) { return {Array3<std::uint8_t>(nz, ny, nx), VSP, FIRST}; }

TEST(RefineWithAi, AToothTakesTheAiShapeWithinItsReach) {
    struct Case {
        const char* what;
        int fdi;
        std::uint8_t ai_class;
        std::vector<Box> ai;  // boxes of the class
        Box expected;         // the tooth afterwards
    };
    const Box tooth{5, 14, 5, 14, 5, 14};
    const Case cases[] = {
        // The AI misses x 5..7 and runs on to x 24: the tooth loses x 5..7 and grows by the reach
        // of 2 voxels, to x 16, no further.
        {"upper tooth, upper class", 11, 3, {{5, 14, 5, 14, 8, 24}}, {5, 14, 5, 14, 8, 16}},
        {"deciduous upper tooth", 51, 3, {{5, 14, 5, 14, 8, 24}}, {5, 14, 5, 14, 8, 16}},
        {"lower tooth, lower class", 36, 4, {{5, 14, 5, 14, 8, 24}}, {5, 14, 5, 14, 8, 16}},
        // The tooth's own jaw has no AI support: it keeps its threshold voxels.
        {"lower tooth, upper class", 36, 3, {{5, 14, 5, 14, 8, 24}}, tooth},
        // Support of 10 x 10 x 2 = 200 voxels, under the 240 of 30 mm3: the threshold voxels stay.
        {"too little support", 11, 3, {{5, 14, 5, 14, 5, 6}}, tooth},
        // Two pieces (x 5..8 and x 10..14), apart by one clear column: the larger stays.
        {"two pieces", 21, 3, {{5, 14, 5, 14, 5, 8}, {5, 14, 5, 14, 10, 14}}, {5, 14, 5, 14, 10, 14}},
    };
    for (const Case& c : cases) {
        Array3<std::uint8_t> fdi(20, 20, 30);
        fill(fdi, tooth, std::uint8_t(c.fdi));
        AiLabels ai = ai_on_grid(20, 20, 30);
        for (const Box& b : c.ai) fill(ai.array, b, c.ai_class);
        const Array3<std::uint8_t> out = refine_with_ai(fdi, ai, VSP, FIRST);
        EXPECT_TRUE(exactly(out, c.expected, std::uint8_t(c.fdi))) << c.what;
        EXPECT_EQ(count(out, std::uint8_t(0)) + count(out, std::uint8_t(c.fdi)), std::int64_t(out.size())) << c.what;
    }
}

TEST(RefineWithAi, TheVolumeThresholdIsStrict) {
    // At 0.3 mm, 30 mm3 is 1111.1 voxels: 1111 voxels of support fall back, 1112 replace.
    const Spacing vsp{0.3, 0.3, 0.3};
    for (const bool extra : {false, true}) {
        Array3<std::int32_t> fdi(12, 104, 6);
        fill(fdi, {0, 10, 0, 100, 0, 2}, 46);
        AiLabels ai{Array3<std::uint8_t>(12, 104, 6), vsp, FIRST};
        fill(ai.array, {0, 10, 0, 100, 1, 1}, std::uint8_t(4));  // 1111 voxels
        if (extra) ai.array(0, 0, 2) = 4;
        const Array3<std::int32_t> out = refine_with_ai(fdi, ai, vsp, FIRST);
        EXPECT_EQ(count(out, 46), extra ? 1112 : 3333) << (extra ? "1112" : "1111") << " voxels of support";
    }
}

TEST(RefineWithAi, NeighboursShareTheAiTeethByBasinAndReach) {
    // Teeth 11 (x 4..8) and 21 (x 12..16) in one AI block x 0..27: each takes the AI voxels within its
    // reach of 2 voxels (11: x 2..10, 21: x 10..18) that lie in its watershed basin, so x 9 is 11's and
    // x 11 is 21's; x 10, in both reaches and halfway, goes to one of them; AI voxels beyond every
    // reach (x 0..1, x 19 on) stay clear.
    Array3<std::int32_t> fdi(12, 12, 28);
    fill(fdi, {2, 9, 2, 9, 4, 8}, 11);
    fill(fdi, {2, 9, 2, 9, 12, 16}, 21);
    AiLabels ai = ai_on_grid(12, 12, 28);
    fill(ai.array, {2, 9, 2, 9, 0, 27}, std::uint8_t(3));
    const Array3<std::int32_t> out = refine_with_ai(fdi, ai, VSP, FIRST);
    for (std::size_t x = 0; x < 28; ++x) {
        const std::int32_t v = out(5, 5, x);
        if (x <= 1) EXPECT_EQ(v, 0) << "x " << x << ": beyond the reach of tooth 11";
        else if (x <= 9) EXPECT_EQ(v, 11) << "x " << x;
        else if (x == 10) EXPECT_TRUE(v == 11 || v == 21) << "x " << x;
        else if (x <= 18) EXPECT_EQ(v, 21) << "x " << x;
        else EXPECT_EQ(v, 0) << "x " << x << ": beyond the reach of tooth 21";
    }
    std::set<std::int32_t> values(out.data(), out.data() + out.size());
    EXPECT_EQ(values, (std::set<std::int32_t>{0, 11, 21}));
}

TEST(RefineWithAi, WithoutUsableAiTeethTheLabelsComeBackAsTheyWere) {
    Array3<std::uint8_t> fdi(10, 10, 10);
    fill(fdi, {2, 7, 2, 7, 2, 7}, std::uint8_t(11));
    struct Case {
        const char* what;
        Point3 ai_first;
        Box ai;
    };
    const Case cases[] = {
        {"AI teeth far outside the grid", {500.0, 500.0, 500.0}, {0, 9, 0, 9, 0, 9}},
        // AI teeth that hold no threshold voxel: no marker, every tooth keeps its own voxels.
        {"AI teeth beside the tooth", FIRST, {0, 9, 0, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        AiLabels ai{Array3<std::uint8_t>(10, 10, 10), VSP, c.ai_first};
        fill(ai.array, c.ai, std::uint8_t(3));
        const Array3<std::uint8_t> out = refine_with_ai(fdi, ai, VSP, FIRST);
        EXPECT_TRUE(exactly(out, {2, 7, 2, 7, 2, 7}, std::uint8_t(11))) << c.what;
    }
}

TEST(AiJawMasks, TheClassesArePlacedInVolumeMmAndHalfIsNotInside) {
    // AI voxels of 1 mm from x = 10 mm; the working grid of 0.5 mm from x = 9 mm. Class 3 fills AI
    // columns x 2..4 (12..14 mm), class 4 the columns x 6..7 (16..17 mm).
    AiLabels ai{Array3<std::uint8_t>(4, 4, 10), {1.0, 1.0, 1.0}, {10.0, 0.0, 0.0}};
    fill(ai.array, {0, 3, 0, 3, 2, 4}, std::uint8_t(3));
    fill(ai.array, {0, 3, 0, 3, 6, 7}, std::uint8_t(4));
    fill(ai.array, {0, 3, 0, 3, 8, 8}, std::uint8_t(2));  // mandible: background here
    const auto [upper, lower] = ai_jaw_masks(ai, {4, 6, 24}, VSP, {9.0, 0.0, 0.0});
    std::string row_upper, row_lower;
    for (std::size_t x = 0; x < 24; ++x) {
        row_upper += upper(2, 2, x) ? '#' : '.';
        row_lower += lower(2, 2, x) ? '#' : '.';
    }
    // 11.5 mm and 14.5 mm lie halfway between a class voxel and a clear one: 0.5, not inside.
    EXPECT_EQ(row_upper, "......#####.............");
    EXPECT_EQ(row_lower, "..............###.......");
}

}  // namespace
}  // namespace qv::teeth_seg
