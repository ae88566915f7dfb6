/*
 * Checks the bilinear and bicubic resizers against known pixel values, and against simple
 * properties such as a uniform image staying uniform. Small one-column images come from column,
 * and transposed lays them on their side so that one list of expected values serves both axes. The
 * resizers take the new row count before the new column count.
 */
#include <gtest/gtest.h>

#include "core/resize.h"

namespace qv {
namespace {

template <class T>
Image2<T> column(std::initializer_list<T> values) {
    Image2<T> im(values.size(), 1);
    std::size_t i = 0;
    for (T v : values) im.pixels[i++] = v;
    return im;
}

template <class T>
Image2<T> transposed(const Image2<T>& im) {
    Image2<T> out(im.cols, im.rows);
    for (std::size_t r = 0; r < im.rows; ++r)
        for (std::size_t c = 0; c < im.cols; ++c) out(c, r) = im(r, c);
    return out;
}

// Known answers of the imaging library the views were drawn with, for doubling two pixels.
TEST(Resize, DoublingTwoPixelsGivesTheImagingLibrarysValues) {
    struct Case {
        const char* name;
        Image2<std::uint8_t> (*resize)(const Image2<std::uint8_t>&, std::size_t, std::size_t);
        std::uint8_t a, b;
        std::vector<std::uint8_t> expected;
    };
    // The four new centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. Bilinear holds the
    // edge value beyond the ends, hence 0, 25, 75, 100; bicubic overshoots there, and 0 - 0.0882 *
    // 255 is clipped to 0.
    const Case cases[] = {
        {"bilinear", resize_bilinear, 0, 100, {0, 25, 75, 100}},
        {"bicubic", resize_bicubic, 0, 255, {0, 53, 202, 255}},  // overshoot clipped at both ends
        {"bicubic", resize_bicubic, 100, 200, {91, 121, 179, 209}},
    };
    for (const auto& c : cases) {
        const auto rows = c.resize(column<std::uint8_t>({c.a, c.b}), 4, 1);
        EXPECT_EQ(rows.pixels, c.expected) << c.name << " along rows";
        const auto cols = c.resize(transposed(column<std::uint8_t>({c.a, c.b})), 1, 4);
        EXPECT_EQ(cols.pixels, c.expected) << c.name << " along columns";
    }
}

TEST(Resize, FloatImagesKeepTheUnroundedWeights) {
    // 1.0882 * 100 - 0.0882 * 200 is about 91.18, which the 8-bit case above rounds to 91.
    const auto out = resize_bicubic(column<float>({100.0f, 200.0f}), 4, 1);
    // Weights 1.0882 and -0.0882 at the first sample (normalised Keys kernel, a = -0.5).
    EXPECT_NEAR(out.pixels[0], 91.176f, 1e-3);
    EXPECT_NEAR(out.pixels[1], 120.714f, 1e-3);
    const auto flat = resize_bilinear(column<float>({0.0f, 100.0f}), 4, 1);
    EXPECT_EQ(flat.pixels, (std::vector<float>{0, 25, 75, 100}));
}

TEST(Resize, UniformImagesStayUniformWhenEnlargedOrShrunk) {
    Image2<std::uint8_t> grey(37, 23, 131);
    Image2<float> value(37, 23, 131.5f);
    // From 37 x 23 these change one axis alone, shrink both, enlarge both and end at a single
    // pixel. Weights that did not sum to 1 would shift the grey.
    const std::pair<std::size_t, std::size_t> sizes[] = {{74, 23}, {10, 23}, {37, 60}, {5, 7}, {100, 200}, {1, 1}};
    for (auto [rows, cols] : sizes) {
        const auto a = resize_bicubic(grey, rows, cols), b = resize_bilinear(grey, rows, cols);
        ASSERT_EQ(a.rows, rows);
        ASSERT_EQ(a.cols, cols);
        for (auto p : a.pixels) ASSERT_EQ(p, 131) << rows << " x " << cols;
        for (auto p : b.pixels) ASSERT_EQ(p, 131) << rows << " x " << cols;
        for (auto p : resize_bicubic(value, rows, cols).pixels) ASSERT_NEAR(p, 131.5f, 1e-4);
    }
}

TEST(Resize, SameSizeIsACopyAndEmptyIsRefused) {
    Image2<std::uint8_t> im(2, 2);
    im.pixels = {1, 2, 3, 4};
    EXPECT_EQ(resize_bicubic(im, 2, 2).pixels, im.pixels);
    EXPECT_THROW(resize_bicubic(im, 0, 2), std::invalid_argument);
}

}  // namespace
}  // namespace qv
