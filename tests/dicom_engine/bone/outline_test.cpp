/*
 * Follows a bone section from threshold to outline, then looks for the sinus floor above an upper
 * crest. Each test paints rectangles of cortex, air or missing samples onto uniform soft tissue
 * and puts one limit to the test, usually with a case on either side of it. Rows run along the
 * depth and columns across the ridge, both in 0.2 mm steps, with the axis at column 75. Painted
 * ranges include both ends, so rows 40..100 are 61 pixels but 60 steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bone_fixtures.h"
#include "dicom_engine/bone/bone.h"

namespace qv::bone {
namespace {

using testing::count_set;
using testing::full_section;
using testing::mask_from;
using testing::mask_text;
using testing::paint;
using testing::section_offsets;

// Sections of soft tissue (1000), with cortex painted at 2500 and air at 0; the threshold is 1800 and
// the air level of such a section 500.
constexpr float SOFT = 1000.0f, CORTEX = 2500.0f, AIR = 0.0f;
constexpr double BONE_THR = 1800.0;

// The mask must equal the union of the rectangles, bounds included: an extra pixel fails just as a
// missing one does. On failure why names the first mismatch in row-major order; on success it is
// left untouched.
bool only_rectangles(const Mask& m, const std::vector<std::array<std::size_t, 4>>& rects, std::string& why) {
    for (std::size_t r = 0; r < m.rows; ++r)
        for (std::size_t c = 0; c < m.cols; ++c) {
            bool in = false;
            for (const auto& [r0, r1, c0, c1] : rects) in = in || (r >= r0 && r <= r1 && c >= c0 && c <= c1);
            if (static_cast<bool>(m(r, c)) != in) {
                why = "pixel " + std::to_string(r) + "," + std::to_string(c) + (in ? " should be bone" : " should not be bone");
                return false;
            }
        }
    return true;
}

TEST(BridgeWalls, FillsRowGapsUpTo70PixelsWithAtMost5Air) {
    struct Case {
        const char* what;
        int gap;   // unset pixels between the two set pixels of the row
        int air;   // air pixels inside the gap
        bool bridged;
    };
    const std::vector<Case> cases = {
        {"gap of 70", 70, 0, true},  {"gap of 71", 71, 0, false}, {"5 air pixels", 10, 5, true},
        {"6 air pixels", 10, 6, false}, {"gap of 1", 1, 0, true},
    };
    for (const Case& c : cases) {
        // The set pixels sit at columns 1 and gap + 2, so the gap is columns 2..gap + 1 and one
        // unset column remains at either end. A bridged row then counts gap + 2 pixels.
        Mask part(2, static_cast<std::size_t>(c.gap) + 4);
        Mask is_air(part.rows, part.cols);
        part(0, 1) = part(0, static_cast<std::size_t>(c.gap) + 2) = 1;
        for (int k = 0; k < c.air; ++k) is_air(0, static_cast<std::size_t>(2 + k)) = 1;
        const Mask out = bridge_walls(part, is_air);
        EXPECT_EQ(count_set(out), c.bridged ? static_cast<std::size_t>(c.gap) + 2 : 2u) << c.what;
        EXPECT_EQ(out(1, 2), 0) << "rows never bridge each other";
    }
    // Adjacent pixels leave nothing to fill; decisions read the input only.
    const Mask row = mask_from({"#.#.#"});
    EXPECT_EQ(mask_text(bridge_walls(row, Mask(1, 5))), mask_text(mask_from({"#####"})));
}

TEST(SegmentBone, FindsNoOutlineWithoutATallPartNearTheAxis) {
    const auto bb = section_offsets();
    struct Case {
        const char* what;
        std::size_t r0, r1, c0, c1;
        bool found;
    };
    // Height is measured in steps between the first and last row: 100..124 is 24 * 0.2 = 4.8 mm.
    // Distance is taken from the nearest column: 125 lies 50 steps or 10.0 mm from column 75, and
    // 126 lies 10.2 mm away. Both limits are inclusive.
    const std::vector<Case> cases = {
        {"24 row steps (4.8 mm) are too short", 100, 124, 70, 80, false},
        {"25 row steps (5.0 mm) qualify", 100, 125, 70, 80, true},
        {"more than 10 mm from the axis", 40, 120, 126, 140, false},
        {"reaching 10.0 mm from the axis", 40, 120, 125, 140, true},
    };
    for (const Case& c : cases) {
        Section img = full_section(SOFT);
        paint(img, c.r0, c.r1, c.c0, c.c1, CORTEX);
        const auto outline = segment_bone(img, BONE_THR, bb);
        EXPECT_EQ(outline.has_value(), c.found) << c.what;
        if (outline) {
            std::string why;
            EXPECT_TRUE(only_rectangles(*outline, {{c.r0, c.r1, c.c0, c.c1}}, why)) << c.what << ": " << why;
        }
    }
    EXPECT_FALSE(segment_bone(full_section(SOFT), BONE_THR, bb).has_value()) << "nothing above the threshold";
}

TEST(SegmentBone, ComparesTheThresholdInSinglePrecision) {
    // A sent 1800.05 meets the section's float values as float(1800.05): a pixel holding exactly
    // that value is not above it, though it lies above the double 1800.05.
    const auto bb = section_offsets();
    Section img = full_section(SOFT);
    paint(img, 40, 100, 70, 80, 1800.05f);
    EXPECT_FALSE(segment_bone(img, 1800.05, bb).has_value());
    // Near 1800 floats are about 0.00012 apart, so 1800.04 and 1800.05 stay distinct after
    // rounding and the painted value is above the lower threshold.
    EXPECT_TRUE(segment_bone(img, 1800.04, bb).has_value());
}

TEST(SegmentBone, BridgesPlatesOfOneRidgeAndKeepsFarPlatesApart) {
    const auto bb = section_offsets();
    struct Case {
        const char* what;
        std::size_t second_plate;  // first column of the buccal plate; the lingual plate is 30..34
        bool bridged;
    };
    // The gap runs from column 35 to the one before the second plate: 45 leaves 10 pixels, 105
    // leaves 70 and 106 leaves 71. Both plates lie within 10 mm of the axis and share their rows,
    // so an unbridged pair still appears in the outline as two rectangles.
    const std::vector<Case> cases = {
        {"2 mm of cancellous bone between the plates", 45, true},
        {"a 70 pixel gap is bridged", 105, true},
        {"a 71 pixel gap stays open", 106, false},
        {"15 mm apart stays open", 110, false},
    };
    for (const Case& c : cases) {
        Section img = full_section(SOFT);
        paint(img, 40, 100, 30, 34, CORTEX);
        paint(img, 40, 100, c.second_plate, c.second_plate + 4, CORTEX);
        const auto outline = segment_bone(img, BONE_THR, bb);
        ASSERT_TRUE(outline) << c.what;
        std::string why;
        if (c.bridged)
            EXPECT_TRUE(only_rectangles(*outline, {{40, 100, 30, c.second_plate + 4}}, why)) << c.what << ": " << why;
        else
            EXPECT_TRUE(only_rectangles(*outline, {{40, 100, 30, 34}, {40, 100, c.second_plate, c.second_plate + 4}}, why))
                << c.what << ": " << why;
    }
}

TEST(SegmentBone, AirInTheGapDecidesTheBridgeAndIsClearedAfterwards) {
    const auto bb = section_offsets();
    struct Case {
        std::size_t air_columns;
        std::vector<std::array<std::size_t, 4>> expected;
    };
    // Plates at columns 65..69 and 80..84; air fills columns 70.. of the 10-pixel gap in every row.
    const std::vector<Case> cases = {
        {5, {{40, 100, 65, 69}, {40, 100, 75, 84}}},   // bridged, the air pixels cleared again
        {6, {{40, 100, 65, 69}, {40, 100, 80, 84}}},   // not bridged: only the plates
    };
    for (const Case& c : cases) {
        Section img = full_section(SOFT);
        paint(img, 40, 100, 65, 69, CORTEX);
        paint(img, 40, 100, 80, 84, CORTEX);
        // With 5 air columns, 70..74 are air and 75..79 soft tissue. The bridge fills all ten,
        // then clearing the air leaves 75..79 joined to the second plate.
        paint(img, 40, 100, 70, 69 + c.air_columns, AIR);
        const auto outline = segment_bone(img, BONE_THR, bb);
        ASSERT_TRUE(outline);
        std::string why;
        EXPECT_TRUE(only_rectangles(*outline, c.expected, why)) << c.air_columns << " air columns: " << why;
    }
}

TEST(SegmentBone, MergesPartsThatOverlapTheSeedByHalfTheShorterRange) {
    const auto bb = section_offsets();
    struct Case {
        const char* what;
        std::size_t r0, r1;  // row range of a second part at columns 100..104; the seed spans rows 40..100
        bool merged;
    };
    // The seed spans 60 steps, and so does each of the overlapping parts, so 30 shared steps are
    // needed. Rows 80..100 share 20 and fail; rows 70..100 share exactly 30 and pass.
    const std::vector<Case> cases = {
        {"wholly deeper", 120, 160, false},
        {"overlap of 20 rows, less than half of 60", 80, 140, false},
        {"overlap of exactly half", 70, 130, true},
        {"same range", 40, 100, true},
    };
    for (const Case& c : cases) {
        Section img = full_section(SOFT);
        paint(img, 40, 100, 70, 80, CORTEX);
        paint(img, c.r0, c.r1, 100, 104, CORTEX);
        // Air between them keeps the rows unbridged, so membership shows the merge alone.
        paint(img, 0, 225, 90, 95, AIR);
        const auto outline = segment_bone(img, BONE_THR, bb);
        ASSERT_TRUE(outline) << c.what;
        EXPECT_EQ((*outline)(c.r0, 100) == 1, c.merged) << c.what;
        EXPECT_EQ((*outline)(40, 70), 1) << c.what;
    }
}

TEST(SegmentBone, TheLargerPartAtTheAxisIsTheSeed) {
    const auto bb = section_offsets();
    // Both orders are tried so that a seed chosen by position instead of size fails one of them.
    // The rows do not overlap, so the smaller part cannot be merged back in.
    for (bool upper_larger : {true, false}) {
        Section img = full_section(SOFT);
        // Two parts crossing the axis column at disjoint depths: only the seed's depth range counts.
        paint(img, 30, 90, 70, upper_larger ? 85 : 78, CORTEX);
        paint(img, 120, 180, 70, upper_larger ? 78 : 85, CORTEX);
        const auto outline = segment_bone(img, BONE_THR, bb);
        ASSERT_TRUE(outline);
        EXPECT_EQ((*outline)(60, 75) == 1, upper_larger);
        EXPECT_EQ((*outline)(150, 75) == 1, !upper_larger);
    }
}

TEST(SegmentBone, PixelsOutsideTheScanAreNeverBone) {
    const auto bb = section_offsets();
    Section img = full_section(SOFT);
    paint(img, 40, 100, 60, 90, CORTEX);
    // NaN is never above the threshold, but this hole is only 11 columns wide with bone on both
    // sides, so bridging the row could set it unless missing samples are cleared afterwards.
    paint(img, 60, 70, 70, 80, NAN);   // a hole of missing samples inside the bone
    paint(img, 0, 225, 0, 10, NAN);
    const auto outline = segment_bone(img, BONE_THR, bb);
    ASSERT_TRUE(outline);
    for (std::size_t k = 0; k < img.pixels.size(); ++k)
        if (std::isnan(img.pixels[k])) {
            ASSERT_EQ(outline->pixels[k], 0) << "pixel " << k << " lies outside the scan";
        }
    EXPECT_EQ((*outline)(50, 75), 1);
}

// The last axis points down in z, as for an upper jaw, so deeper rows lie higher in z.
Grid upper_grid() { return plane_grid({0.0, 0.0, 50.0}, {1, 0, 0}, {0, 0, -1}); }

TEST(SinusFloor, KeepsLargeAirRegionsNearTheAxisBelowTheCrest) {
    const Grid g = upper_grid();
    struct Case {
        const char* what;
        std::size_t r0, r1, c0, c1;
        bool drop_one;  // take one pixel off the region
        // Crest row: air counts only in the rows after it.
        int i0;
        bool found;
    };
    // The area limit is 250 pixels of 0.04 mm2. Cutting rows 100..140 at crest 131 leaves 9 rows
    // of 25 columns, 225 pixels, which is too few; crest 120 leaves 20 rows, 500 pixels. Column
    // 110 is 7 mm from the axis, beyond the 5 mm allowed.
    const std::vector<Case> cases = {
        {"250 pixels (10.0 mm2) count", 100, 109, 60, 84, false, 50, true},
        {"249 pixels are too small", 100, 109, 60, 84, true, 50, false},
        {"no column within 5 mm of the axis", 100, 140, 110, 140, false, 50, false},
        {"crest on the last row clears everything", 100, 140, 60, 90, false, 225, false},
        {"cut at the crest: the rest too small", 100, 140, 60, 84, false, 131, false},
        {"cut at the crest: the rest large enough", 100, 140, 60, 84, false, 120, true},
    };
    for (const Case& c : cases) {
        Section img = full_section(SOFT);
        paint(img, c.r0, c.r1, c.c0, c.c1, AIR);
        if (c.drop_one) img(c.r1, c.c1) = SOFT;
        const auto floor = sinus_floor(img, g, c.i0);
        EXPECT_EQ(floor.has_value(), c.found) << c.what;
        if (floor) {
            // The lowest air pixel by z is the shallowest row kept: the crest cut or the region's top.
            const std::size_t top = std::max<std::size_t>(c.r0, static_cast<std::size_t>(c.i0) + 1);
            EXPECT_EQ(*floor, g.at(top, c.c0)) << c.what;
        }
    }
}

TEST(SinusFloor, TiesKeepTheFirstRegionAndNaNIsNeverAir) {
    const Grid g = upper_grid();
    Section img = full_section(SOFT);
    // Both regions have 25 * 10 = 250 pixels and the same top row. The second comes closer to the
    // axis (column 80 against 64), yet the first one found wins.
    paint(img, 100, 124, 55, 64, AIR);
    paint(img, 100, 124, 80, 89, AIR);
    const auto floor = sinus_floor(img, g, 50);
    ASSERT_TRUE(floor);
    EXPECT_EQ(*floor, g.at(100, 55));

    Section outside = full_section(SOFT);
    // This area is large enough and crosses the axis below the crest, so only its missing values
    // keep it from counting as air.
    paint(outside, 60, 225, 0, 150, NAN);
    EXPECT_FALSE(sinus_floor(outside, g, 30).has_value());
}

}  // namespace
}  // namespace qv::bone
