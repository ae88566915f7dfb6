/*
 * Pins down the pixel operations on masks with small drawings: growing and shrinking, connected
 * components and hole filling. Inputs and expected results are written as rows of text and mostly
 * compared as text, so a failure shows both pictures. Neighbours are the four side neighbours
 * throughout, and the results depend on that as much as on how the mask's border is treated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bone_fixtures.h"
#include "dicom_engine/bone/bone.h"

namespace qv::bone {
namespace {

using testing::count_set;
using testing::mask_from;
using testing::mask_text;

TEST(Morphology, DilateGrowsADiamondAndErodeKeepsTheBorder) {
    struct Case {
        const char* what;
        Mask input;
        int steps;
        bool grow;  // dilate, else erode
        Mask expected;
    };
    const Mask dot = mask_from({".......", ".......", ".......", "...#...", ".......", ".......", "......."});
    const std::vector<Case> cases = {
        {"no steps: a copy", dot, 0, true, dot},
        {"one step: a plus", dot, 1, true,
         mask_from({".......", ".......", "...#...", "..###..", "...#...", ".......", "......."})},
        {"three steps: a diamond", dot, 3, true,
         mask_from({"...#...", "..###..", ".#####.", "#######", ".#####.", "..###..", "...#..."})},
        {"nothing wraps at the edge", mask_from({"#....", ".....", "....."}), 1, true,
         mask_from({"##...", "#....", "....."})},
        {"erode by zero: a copy", dot, 0, false, dot},
        {"an all-true mask never erodes", mask_from({"####", "####", "####"}), 5, false,
         mask_from({"####", "####", "####"})},
        {"erosion eats from unset pixels only", mask_from({"####.", "####.", "####."}), 1, false,
         mask_from({"###..", "###..", "###.."})},
        {"all false stays false", mask_from({"....", "...."}), 2, true, mask_from({"....", "...."})},
    };
    for (const Case& c : cases) {
        const Mask got = c.grow ? dilate(c.input, c.steps) : erode(c.input, c.steps);
        EXPECT_EQ(mask_text(got), mask_text(c.expected)) << c.what;
    }
    // Row counts of the diamond are 1 + 3 + 5 + 7 + 5 + 3 + 1 = 25.
    EXPECT_EQ(count_set(dilate(dot, 3)), 25u);
}

TEST(Morphology, ClosingFillsGapsUpToTwiceTheSteps) {
    // Broad regions either side of a straight gap; a closing by 3 fills 6 columns, not 7.
    for (int gap : {6, 7}) {
        Mask m(9, 10 + gap + 10);
        for (std::size_t r = 0; r < m.rows; ++r)
            for (std::size_t c = 0; c < m.cols; ++c) m(r, c) = (c < 10 || c >= 10u + gap) ? 1 : 0;
        const Mask closed = erode(dilate(m, 3), 3);
        // The probe is column 13 in both cases. With a gap of 7 (columns 10..16) the dilation
        // reaches 10..12 and 14..16, column 13 stays unset, and the erosion eats outward from it
        // again. With a gap of 6 the two sides meet and nothing is left to erode from.
        EXPECT_EQ(closed(4, 10 + gap / 2) == 1, gap == 6) << "gap of " << gap << " pixels";
        for (std::size_t k = 0; k < m.pixels.size(); ++k)
            if (m.pixels[k]) {
                ASSERT_TRUE(closed.pixels[k]) << "a closing never removes a set pixel";
            }
    }
}

TEST(Components, ComeInRowMajorOrderWithDepthFirstPixelOrder) {
    const auto block = components(mask_from({"##..", "##..", "...."}));
    ASSERT_EQ(block.size(), 1u);
    // From (0, 0) the walk goes right, down, then left. A breadth-first walk would visit (1, 0)
    // before (1, 1), so this order tells the two apart.
    EXPECT_EQ(block[0].rows, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(block[0].cols, (std::vector<int>{0, 1, 1, 0}));

    // Corner contact does not connect; the component with the earlier first pixel comes first.
    const auto corner = components(mask_from({"...#", "..#.", "#..."}));
    ASSERT_EQ(corner.size(), 3u);
    EXPECT_EQ(corner[0].rows, std::vector<int>{0});
    EXPECT_EQ(corner[0].cols, std::vector<int>{3});
    EXPECT_EQ(corner[1].cols, std::vector<int>{2});
    EXPECT_EQ(corner[2].rows, std::vector<int>{2});

    // A component whose first pixel is to the right of a deeper one's leftmost pixel still comes first.
    const auto hook = components(mask_from({"..#", "..#", "###", "#.."}));
    ASSERT_EQ(hook.size(), 1u);
    EXPECT_EQ(hook[0].rows.front(), 0);
    EXPECT_EQ(hook[0].cols.front(), 2);

    EXPECT_TRUE(components(mask_from({"...", "..."})).empty());
    const auto all = components(mask_from({"###", "###"}));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].size(), 6u);
}

TEST(Components, HandleAComponentFillingALargeMask) {
    // One component of 400 * 400 = 160000 pixels: a depth-first walk that called itself for each
    // pixel could nest that deep and exhaust the stack.
    Mask m(400, 400, 1);
    const auto found = components(m);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size(), 160000u);
}

// Background spreads through pixel sides only, so a ring whose pixels touch just at corners still
// encloses its inside. In the diagonal case (2, 2) and (3, 3) have set pixels on all four sides
// and are filled, although unset pixels touch them at corners.
TEST(FillHoles, FillsOnlyBackgroundThatCannotReachTheBorder) {
    struct Case {
        const char* what;
        Mask input, expected;
    };
    const std::vector<Case> cases = {
        {"closed ring", mask_from({".....", ".###.", ".#.#.", ".###.", "....."}),
         mask_from({".....", ".###.", ".###.", ".###.", "....."})},
        {"ring broken by one pixel", mask_from({".....", ".###.", ".#.#.", ".#.#.", "....."}),
         mask_from({".....", ".###.", ".#.#.", ".#.#.", "....."})},
        {"ring meeting diagonally at a corner",
         mask_from({"......", ".##...", ".#.#..", ".##.#.", "...#..", "......"}),
         mask_from({"......", ".##...", ".###..", ".####.", "...#..", "......"})},
        {"background touching the edge is never filled", mask_from({"#.#", "#.#", "###"}),
         mask_from({"#.#", "#.#", "###"})},
        {"all true", mask_from({"##", "##"}), mask_from({"##", "##"})},
        {"all false", mask_from({"..", ".."}), mask_from({"..", ".."})},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_text(fill_holes(c.input)), mask_text(c.expected)) << c.what;
}

}  // namespace
}  // namespace qv::bone
