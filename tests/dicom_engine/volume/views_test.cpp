/*
 * Checks how a volume becomes 8-bit views: the window that maps values to grey, the stretched
 * height of coronal and sagittal images, straight slices, and oblique planes. GreyMap is pinned
 * first by plain numbers, then later tests use it to work out the grey they expect from a voxel
 * value. The volumes are built from a function of z, y, x, so the value at a pixel tells which
 * voxel it came from. Sizes are given as slices, rows, columns, but spacings as x, y, z.
 */
#include <gtest/gtest.h>

#include "core/resize.h"
#include "dicom_engine/volume/volume.h"
#include "dicom_engine/volume/fixtures.h"

namespace qv::volume {
namespace {

using testing::make_volume;

TEST(GreyMap, WindowFromMinus1000To3000) {
    const GreyMap map(-1000, 3000);
    // The grey is the fraction of the window times 255, truncated: 1000 is halfway, 127.5, and
    // gives 127; 0 is a quarter of the way, 63.75, and gives 63.
    const std::pair<float, int> cases[] = {{-2000, 0}, {-1000, 0}, {1000, 127}, {3000, 255}, {5000, 255}, {0, 63}};
    for (auto [v, g] : cases) EXPECT_EQ(map(v), g) << "value " << v;
}

TEST(GreyMap, EmptyWindowShowsValuesAboveItWhite) {
    // With lo equal to hi there is no width to divide by, so the window acts as a step: 40 itself
    // is still black and anything above it is white.
    const GreyMap map(40, 40);
    EXPECT_EQ(map(40), 0);
    EXPECT_EQ(map(39), 0);
    EXPECT_EQ(map(41), 255);
}

TEST(StretchedHeight, RowsOfCoronalAndSagittalImages) {
    struct Case {
        std::size_t nz;
        double sz, sx;
        std::size_t rows;
    };
    const Case cases[] = {
        {400, 0.2, 0.3, 266},   // 266.67 truncated
        {3, 0.1, 0.5, 1},       // at least one row
        {3, 0.35, 0.35, 2},     // 3 * 0.35 / 0.35 is just below 3 in double precision
        {10, 0.5, 0.25, 20},
    };
    // The height is nz * sz / sx, truncated but at least 1. The y spacing of 9.0 is there to show
    // that it has no part in the result.
    for (const auto& c : cases)
        EXPECT_EQ(stretched_height(c.nz, {c.sx, 9.0, c.sz}), c.rows) << c.nz << " slices of " << c.sz << " mm";
}

TEST(SliceImage, SizesPerPlaneWithTheStretchByZOverXSpacing) {
    // 5 slices of 6 rows of 7 columns; x and y spacings differ, and x alone divides.
    const auto v = make_volume(5, 6, 7, {0.5, 0.4, 1.0}, 0, 100, [](auto z, auto, auto) { return int(z); });
    struct Case {
        Plane plane;
        std::size_t rows, cols;
    };
    // Both upright planes get 5 * 1.0 / 0.5 = 10 rows. Dividing the sagittal one by its own
    // in-plane spacing, 0.4, would give 12 instead.
    for (auto c : {Case{Plane::axial, 6, 7}, Case{Plane::coronal, 10, 7}, Case{Plane::sagittal, 10, 6}}) {
        const auto im = slice_image(v, c.plane, 2);
        EXPECT_EQ(im.rows, c.rows) << "plane " << int(c.plane);
        EXPECT_EQ(im.cols, c.cols) << "plane " << int(c.plane);
    }
}

TEST(SliceImage, SuperiorAtTheTopAnteriorAtTheTopOfAxial) {
    // Equal spacings: no stretch, so rows are slices. Coronal and sagittal grey rises with z,
    // axial grey rises with y.
    const auto v = make_volume(4, 4, 4, {1, 1, 1}, 0, 300, [](auto z, auto y, auto) { return int(100 * z + y); });
    for (Plane plane : {Plane::coronal, Plane::sagittal}) {
        // Index 1 fixes y on the coronal plane and x on the sagittal one. As the value holds y but
        // not x, the coronal corner is 1 higher: 301 against 300 at the top.
        const auto im = slice_image(v, plane, 1);
        ASSERT_EQ(im.rows, 4u);
        EXPECT_EQ(im(0, 0), GreyMap(0, 300)(300 + (plane == Plane::coronal ? 1 : 0))) << "top row is slice 3";
        EXPECT_EQ(im(3, 0), GreyMap(0, 300)(plane == Plane::coronal ? 1 : 0)) << "bottom row is slice 0";
    }
    // Axial rows follow y upwards from 0 without a flip, unlike the slices of the other two
    // planes: row 0 holds 200 and row 3 holds 203.
    const auto axial = slice_image(v, Plane::axial, 2);
    EXPECT_EQ(axial(0, 0), GreyMap(0, 300)(200));
    EXPECT_EQ(axial(3, 0), GreyMap(0, 300)(203));
}

TEST(SliceImage, IndexIsClampedOnEveryPlane) {
    const auto v = make_volume(6, 5, 4, {1, 1, 1}, 0, 1000,
                               [](auto z, auto y, auto x) { return int(100 * z + 10 * y + x); });
    struct Case {
        Plane plane;
        std::int64_t index, same_as;
    };
    // The last valid indices are 5, 4 and 3 for the 6 slices, 5 rows and 4 columns; the three
    // differ, so clamping against the wrong axis would show.
    const Case cases[] = {{Plane::axial, -5, 0},     {Plane::axial, 100000, 5},   {Plane::coronal, -5, 0},
                          {Plane::coronal, 100000, 4}, {Plane::sagittal, -1, 0}, {Plane::sagittal, 100000, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(slice_image(v, c.plane, c.index).pixels, slice_image(v, c.plane, c.same_as).pixels)
            << "plane " << int(c.plane) << " index " << c.index;
    // Guards the comparisons above, which would also pass if the index were ignored.
    EXPECT_NE(slice_image(v, Plane::axial, 0).pixels, slice_image(v, Plane::axial, 5).pixels);
}

TEST(SliceImage, EverySixteenBitValueGetsTheWindowsGreyLevel) {
    // One slice holding each of the 65536 values once, under an uneven window.
    const auto v = make_volume(1, 256, 256, {1, 1, 1}, -1000.3, 2999.7,
                               [](auto, auto y, auto x) { return int(y * 256 + x) - 32768; });
    const auto im = slice_image(v, Plane::axial, 0);
    const GreyMap map(-1000.3, 2999.7);
    // An axial image is not stretched, so pixel i is still the voxel that holds i - 32768.
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(im.pixels[i], map(static_cast<float>(i - 32768))) << "value " << i - 32768;
}

TEST(SliceImage, StretchedPlanesInStripsEqualTheWholeImageStretched) {
    // Widths that split into uneven strips of columns, an odd slice count and a stretch of 37 slices
    // to 86 rows; two windows in turn, so a table kept from the last image cannot stand for the next.
    const auto value = [](auto z, auto y, auto x) { return int((z * 7919 + y * 104729 + x * 1299709) % 4001) - 1000; };
    const auto first = make_volume(37, 301, 523, {0.3, 0.3, 0.7}, -400, 2200, value);
    const auto second = make_volume(37, 301, 523, {0.3, 0.3, 0.7}, 100.5, 900.25, value);
    // The plain rule: row r is slice nz - 1 - r, each sample grey-mapped, then the whole image stretched.
    auto expected = [&](const sessions::Volume& v, Plane plane, std::size_t index) {
        const auto& a = std::get<Array3<std::int16_t>>(v.array);
        const std::size_t cols = plane == Plane::coronal ? a.nx() : a.ny();
        Image2<std::uint8_t> im(a.nz(), cols);
        const GreyMap map(v.lo, v.hi);
        for (std::size_t r = 0; r < a.nz(); ++r)
            for (std::size_t c = 0; c < cols; ++c)
                im(r, c) = map(plane == Plane::coronal ? a(a.nz() - 1 - r, index, c) : a(a.nz() - 1 - r, c, index));
        // The order matters: grey levels are truncated to 8 bits before the stretch, and
        // stretching the raw values first would give other pixels. The width stays as it is, so
        // only the rows are resampled.
        return resize_bicubic(im, stretched_height(a.nz(), v.spacing), cols);
    };
    // Going back to the first window after the second also catches a table that is refilled only
    // once. Index 0 and column 522 are the outermost planes, the other two lie inside.
    for (const auto* v : {&first, &second, &first})
        for (auto [plane, index] : {std::pair{Plane::coronal, std::size_t{0}}, {Plane::coronal, std::size_t{150}},
                                    {Plane::sagittal, std::size_t{522}}, {Plane::sagittal, std::size_t{261}}}) {
            const auto im = slice_image(*v, plane, static_cast<std::int64_t>(index));
            const auto want = expected(*v, plane, index);
            ASSERT_EQ(im.rows, 86u);
            ASSERT_EQ(im.cols, want.cols);
            // Counting the differing pixels keeps a failure message short where comparing the
            // vectors would print them.
            std::size_t differ = 0;
            for (std::size_t i = 0; i < im.pixels.size(); ++i) differ += im.pixels[i] != want.pixels[i];
            EXPECT_EQ(differ, 0u) << "plane " << int(plane) << " index " << index << " window " << v->lo << ".." << v->hi;
        }
}

TEST(ObliqueImage, WorkedExampleLandsOnVoxelCentres) {
    // Spacing 0.5 everywhere, o = (10, 10, 10) mm is voxel (20, 20, 20); column 3 is one step along x.
    const auto v = make_volume(24, 24, 24, {0.5, 0.5, 0.5}, 0, 2000,
                               [](auto z, auto y, auto x) { return int(x * 40 + y * 7 + z); });
    // The fields are the centre o, the directions u and v, the pixel steps along them, then width
    // and height. The centre lands on pixel (2, 2), half of each size, not between pixels.
    ObliquePlane p{10, 10, 10, 1, 0, 0, 0, 1, 0, 0.5, 0.5, 4, 4};
    const auto im = oblique_image(v, p);
    ASSERT_EQ(im.rows, 4u);
    ASSERT_EQ(im.cols, 4u);
    const GreyMap map(0, 2000);
    // The three values are 960, 1000 and 967, which give greys 122, 127 and 123, so a step along
    // the wrong axis cannot pass unnoticed.
    EXPECT_EQ(im(2, 2), map(20 * 40 + 20 * 7 + 20));
    EXPECT_EQ(im(2, 3), map(21 * 40 + 20 * 7 + 20));
    EXPECT_EQ(im(3, 2), map(20 * 40 + 21 * 7 + 20)) << "one row down moves along +v";
}

TEST(ObliqueImage, SizesAreClampedAndAPlaneOutsideIsBlack) {
    // Every voxel sits at the top of the window, so black pixels can only come from samples
    // outside the volume.
    const auto v = make_volume(8, 8, 8, {1, 1, 1}, 0, 10, [](auto, auto, auto) { return 10; });
    struct Case {
        std::int64_t w, h;
        std::size_t cols, rows;
    };
    // Sizes below 1 become 1, and a width of 5000 is cut to 2000 while the height beside it stays
    // 2.
    for (auto c : {Case{0, 3, 1, 3}, Case{5000, 2, 2000, 2}, Case{-4, -4, 1, 1}}) {
        ObliquePlane p{4, 4, 4, 1, 0, 0, 0, 0, 1, 1, 1, c.w, c.h};
        const auto im = oblique_image(v, p);
        EXPECT_EQ(im.cols, c.cols);
        EXPECT_EQ(im.rows, c.rows);
    }
    ObliquePlane away{100, 100, 100, 1, 0, 0, 0, 1, 0, 1, 1, 16, 9};
    const auto black = oblique_image(v, away);
    EXPECT_EQ(black.pixels, std::vector<std::uint8_t>(16 * 9, 0));
}

}  // namespace
}  // namespace qv::volume
