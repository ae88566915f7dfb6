// Outlines on a plane: the band of a cut, the planes of the viewer, drawing order and image size.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "fixtures/masks/mask_text.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using namespace testing;

using qv::testing::mask_from;
using qv::testing::mask_text;

// A width of n works like n passes, each taking off set pixels that touch a clear one through a
// side; the band is what was taken off. The 7 x 7 block shrinks to 5 x 5, then 3 x 3, so width 2
// leaves that 3 x 3 open. Positions outside the image don't count as clear, so a cut that runs off
// the picture gets no line along the border.
TEST(Edge, TheBandWithinWidthStepsOfAClearPixel) {
    struct Case {
        const char* what;
        Image2<std::uint8_t> on;
        int width;
        Image2<std::uint8_t> band;
    };
    const Case cases[] = {
        {"a filled block gives a ring of the width",
         mask_from({".........", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.",
                     ".#######.", "........."}),
         2,
         mask_from({".........", ".#######.", ".#######.", ".##...##.", ".##...##.", ".##...##.", ".#######.",
                     ".#######.", "........."})},
        {"two passes use the four neighbours: a 5 x 5 block keeps only its centre inside",
         mask_from({".......", ".#####.", ".#####.", ".#####.", ".#####.", ".#####.", "......."}), 2,
         mask_from({".......", ".#####.", ".#####.", ".##.##.", ".#####.", ".#####.", "......."})},
        {"the image's border never starts an outline",
         mask_from({"#####", "#####", "#####", "#####"}), 2,
         mask_from({".....", ".....", ".....", "....."})},
        {"a block cut by the border is outlined on its inner sides only",
         mask_from({"###..", "###..", "###.."}), 1,
         mask_from({"..#..", "..#..", "..#.."})},
        {"a width of zero draws nothing",
         mask_from({"...", ".#.", "..."}), 0,
         mask_from({"...", "...", "..."})},
        {"a thin line is all band", mask_from({".....", ".###.", "....."}), 2,
         mask_from({".....", ".###.", "....."})},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_text(_edge(c.on, c.width)), mask_text(c.band)) << c.what;
}

// A ball of radius 6 voxels (1 mm) around (20, 20, 20) mm.
Record ball(std::int64_t id, const std::string& kind, const std::string& colour) {
    PlacedMask m = placed(41, 41, 41);
    for (std::size_t z = 0; z < 41; ++z)
        for (std::size_t y = 0; y < 41; ++y)
            for (std::size_t x = 0; x < 41; ++x) {
                // The double 20.0 turns the unsigned index into a double before subtracting, so
                // voxels below 20 give negative offsets instead of wrapping.
                const double d2 = (x - 20.0) * (x - 20.0) + (y - 20.0) * (y - 20.0) + (z - 20.0) * (z - 20.0);
                // Voxels at exactly 6 belong to the ball: along an axis 14 to 26 are set, 13 and
                // 27 are not.
                m.array(z, y, x) = d2 <= 36.0;
            }
    Store s;
    add(s, kind, m, kind == "tooth" ? std::optional<int>(11) : std::nullopt);
    Record r = s.segs[0];
    r.id = id;
    r.color = colour;
    return r;
}

// Ints rather than bytes, so that a failed comparison prints numbers and not characters.
struct Pixel {
    int r, g, b, a;
    bool operator==(const Pixel&) const = default;
};
Pixel pixel(const Rgba& im, std::size_t row, std::size_t col) {
    // Rows follow each other with four bytes per pixel: row 5, column 4 of an image 10 wide starts
    // at byte (5 * 10 + 4) * 4 = 216. Nothing checks the range, so callers must stay inside the
    // image.
    const std::uint8_t* p = &im.pixels[(row * im.cols + col) * 4];
    return {p[0], p[1], p[2], p[3]};
}
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

constexpr Pixel CLEAR{0, 0, 0, 0};
// #D8BE8E in decimal, the colour the ball is given below, fully opaque.
constexpr Pixel BONE{216, 190, 142, 255};

TEST(Overlay, DrawsTheRingOfACutOnEveryKindOfPlane) {
    // cos 45°, which keeps the slanted u and v at unit length and at right angles, so one pixel is
    // still 1 mm and the same pixel distances hold on every plane.
    const double s = std::sqrt(0.5);
    struct Case {
        const char* what;
        Point3 u, v;
    };
    const Case cases[] = {
        {"axial", {1, 0, 0}, {0, 1, 0}},
        {"coronal", {1, 0, 0}, {0, 0, 1}},
        {"sagittal", {0, 1, 0}, {0, 0, 1}},
        {"oblique", {s, s, 0}, {0, 0, 1}},
        {"oblique, tilted", {s, 0, s}, {-0.5, s, 0.5}},
    };
    const std::vector<Record> records = {ball(1, "mandible", "#D8BE8E")};
    for (const Case& c : cases) {
        Plane p{{20, 20, 20}, c.u, c.v, 1.0, 1.0, 40, 40};
        const Rgba im = overlay(records, p);
        ASSERT_EQ(im.rows, 40u);
        ASSERT_EQ(im.cols, 40u);
        // Pixel (20, 20) is the plane's origin: the ball's centre.
        EXPECT_EQ(pixel(im, 20, 20), CLEAR) << c.what << ": the inside stays clear";
        // Both directions are checked, since a shifted origin would move the ring towards one
        // side. With radius 6 and a line two pixels wide, 5 and 6 are drawn, 4 is already inside
        // and 8 is outside.
        for (int d : {-1, 1}) {
            EXPECT_EQ(pixel(im, 20, 20 + 4 * d), CLEAR) << c.what << " 4 px along u";
            EXPECT_EQ(pixel(im, 20, 20 + 5 * d), BONE) << c.what << " 5 px along u";
            EXPECT_EQ(pixel(im, 20, 20 + 6 * d), BONE) << c.what << " 6 px along u";
            EXPECT_EQ(pixel(im, 20, 20 + 8 * d), CLEAR) << c.what << " 8 px along u";
            EXPECT_EQ(pixel(im, 20 + 5 * d, 20), BONE) << c.what << " 5 px along v";
            EXPECT_EQ(pixel(im, 20 + 8 * d, 20), CLEAR) << c.what << " 8 px along v";
        }
        EXPECT_EQ(pixel(im, 0, 0), CLEAR) << c.what;
    }
}

TEST(Overlay, ThePlanesOriginSitsOnAPixelCentreForEvenSizesAndBetweenForOdd) {
    // A slab one voxel wide across x at x = 20 mm: on an axial plane it is one column.
    PlacedMask slab = box(5, 41, 41, {0, 4, 0, 40, 20, 20}, {1, 1, 1}, {0, 0, 18});
    Store s;
    add(s, "custom", slab);
    const std::vector<Record> records = s.segs;
    // Column c shows x = 20 + (c - w / 2) * step. With w = 10 column 5 is x = 20 and column 4 is x
    // = 19, next to the slab.
    const Plane even{{20, 20, 20}, {1, 0, 0}, {0, 1, 0}, 1.0, 1.0, 10, 10};
    Rgba im = overlay(records, even);
    EXPECT_NE(pixel(im, 5, 5).a, 0) << "column w / 2 shows x = 20";
    EXPECT_EQ(pixel(im, 5, 4).a, 0);
    // With 11 columns the origin falls between columns 5 and 6; at 0.5 mm per pixel column 5 is at
    // x = 19.75 and column 6 at 20.25, both nearest to voxel 20.
    const Plane odd{{20, 20, 20}, {1, 0, 0}, {0, 1, 0}, 0.5, 0.5, 11, 11};
    im = overlay(records, odd);
    EXPECT_NE(pixel(im, 5, 5).a, 0);
    EXPECT_NE(pixel(im, 5, 6).a, 0);
    EXPECT_EQ(pixel(im, 5, 4).a, 0);
    EXPECT_EQ(pixel(im, 5, 7).a, 0);
}

TEST(Overlay, TeethLieOnTopAndOtherwiseTheLaterRecordWins) {
    // Two cubes whose outlines share the columns x = 18 and 19 mm on the axial plane z = 10.
    Store s;
    // The tooth is added first on purpose: by order alone the mandible would cover it.
    add(s, "tooth", box(21, 30, 30, {0, 20, 10, 19, 18, 27}), 11);
    s.segs[0].color = "#ff0000";
    add(s, "mandible", box(21, 30, 30, {0, 20, 10, 19, 10, 19}));
    add(s, "custom", box(21, 30, 30, {0, 20, 2, 11, 10, 19}));
    // With this origin and size, row and column equal y and x in mm.
    const Plane axial{{15, 15, 10}, {1, 0, 0}, {0, 1, 0}, 1.0, 1.0, 30, 30};
    const Rgba im = overlay(s.segs, axial);
    EXPECT_EQ(pixel(im, 15, 18), (Pixel{255, 0, 0, 255})) << "the tooth over the mandible";
    // Row 10 is the mandible's first row and the last but one of the custom block (y 2 to 11), so
    // both outlines want this pixel.
    EXPECT_EQ(pixel(im, 10, 12), (Pixel{0x9F, 0xB8, 0xD8, 255})) << "custom, later than the mandible";
    EXPECT_EQ(pixel(im, 15, 14), CLEAR) << "inside the mandible";
}

TEST(Overlay, ImageSizeIsClippedAndEmptyInputsAreTransparent) {
    const std::vector<Record> records = {ball(1, "mandible", "#D8BE8E")};
    struct Case {
        std::int64_t w, h;
        std::size_t cols, rows;
    };
    // Width and height are each clipped to 1..1600 on their own, so one bad side leaves the other
    // as asked.
    for (const Case& c : {Case{0, 3, 1, 3}, Case{5000, 2, 1600, 2}, Case{-7, 9000, 1, 1600}}) {
        const Rgba im = overlay(records, Plane{{20, 20, 20}, {1, 0, 0}, {0, 1, 0}, 1, 1, c.w, c.h});
        EXPECT_EQ(im.cols, c.cols);
        EXPECT_EQ(im.rows, c.rows);
    }
    // No segment, or a plane that misses the ball's box: nothing at all.
    for (const Rgba& im : {overlay({}, Plane{{20, 20, 20}, {1, 0, 0}, {0, 1, 0}, 1, 1, 64, 48}),
                           overlay(records, Plane{{20, 20, 90}, {1, 0, 0}, {0, 1, 0}, 1, 1, 64, 48})}) {
        ASSERT_EQ(im.pixels.size(), 64u * 48u * 4u);
        // Counts zeros over all four channels: clear pixels must have no colour left under their
        // zero alpha.
        EXPECT_EQ(std::count(im.pixels.begin(), im.pixels.end(), 0), std::ptrdiff_t(im.pixels.size()));
    }
    // A segment that fills the whole image shows no line.
    const Rgba inside = overlay(records, Plane{{20, 20, 20}, {1, 0, 0}, {0, 1, 0}, 0.1, 0.1, 20, 20});
    EXPECT_EQ(std::count(inside.pixels.begin(), inside.pixels.end(), 0), std::ptrdiff_t(inside.pixels.size()));
}

}  // namespace
}  // namespace qv::segment
