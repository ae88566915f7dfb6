/*
 * Encodes grey views as PNG and checks them by decoding them again and by reading the header bytes
 * directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/png.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {
namespace {

TEST(ViewPng, DecodesToTheSamePixelsAtEverySize) {
    std::mt19937 random(11);
    // Sizes that give one band, several bands and uneven band splits.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {3, 7}, {450, 600}, {1, 2000}, {2000, 1}, {1999, 17}};
    for (auto [rows, cols] : sizes) {
        Image2<std::uint8_t> im(rows, cols);
        // Every third pixel is noise and the others hold their row number modulo 256, so the data
        // mixes poorly and easily compressed bytes.
        for (std::size_t i = 0; i < im.pixels.size(); ++i)
            im.pixels[i] = static_cast<std::uint8_t>((i % 3 == 0) ? random() : (i / cols) & 0xff);
        for (int level : {VIEW_PNG_LEVEL, 6}) {
            const std::string png = encode_view_png(im, level);
            std::size_t r = 0, c = 0;
            const std::string rgba = decode_png_rgba(png, r, c);
            ASSERT_EQ(r, rows);
            ASSERT_EQ(c, cols);
            // The decoder returns four bytes a pixel; the first is red, which equals the grey
            // value.
            for (std::size_t i = 0; i < im.pixels.size(); ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(rgba[4 * i]), im.pixels[i]) << rows << " x " << cols << " pixel " << i;
        }
    }
}

TEST(ViewPng, IsEightBitGreyWithoutAlpha) {
    Image2<std::uint8_t> im(2, 3, 9);
    const std::string png = encode_view_png(im);
    // The signature takes 8 bytes and the whole IHDR chunk 25. Its type starts at 12 and its data
    // at 16, where width and height fill 8 bytes before the bit depth at 24.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 0) << "colour type grey";
    EXPECT_THROW(encode_view_png(Image2<std::uint8_t>()), std::invalid_argument);
}

}  // namespace
}  // namespace qv::volume
