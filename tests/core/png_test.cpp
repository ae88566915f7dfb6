/*
 * Encodes grey and RGBA images to PNG in memory, decodes them again and compares pixels, so the
 * encoder and decoder check each other. The decoder returns four bytes per pixel and writes the
 * size to its last two arguments, for grey input too. Fixed header bytes are read directly,
 * because a round trip alone would miss a mistake made the same way on both sides. Hand-built and
 * truncated files then check that bad input ends in an exception.
 */
#include "core/png.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <stdexcept>

namespace qv {
namespace {

// Values rise by 3 per column and 7 per row and wrap at 256, so a pixel read from a neighbouring
// position shows up as a wrong value.
Image2<std::uint8_t> ramp(std::size_t rows, std::size_t cols) {
    Image2<std::uint8_t> image(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) image(r, c) = static_cast<std::uint8_t>((r * 7 + c * 3) % 256);
    return image;
}

TEST(Png, GreyRoundTripAtEveryLevel) {
    // Not square, so a swapped width and height shows.
    const Image2<std::uint8_t> image = ramp(5, 300);
    // Zlib itself knows -1 as its default and 0 to 9 as levels; 12 lies beyond that and must still
    // yield a readable file.
    for (int level : {-1, 0, 1, 9, 12}) {
        const std::string png = encode_png_grey(image, level);
        // The signature takes 8 bytes and the IHDR chunk 25, so a longer file makes the fixed
        // offsets below valid to read.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // Offset 24 follows 8 bytes of signature, 4 of length, 4 of type, 4 of width and 4 of
        // height.
        EXPECT_EQ(static_cast<int>(png[24]), 8) << "bit depth";
        EXPECT_EQ(static_cast<int>(png[25]), 0) << "colour type grey";
        std::size_t rows = 0, cols = 0;
        const std::string rgba = decode_png_rgba(png, rows, cols);
        ASSERT_EQ(rows, 5u);
        ASSERT_EQ(cols, 300u);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                // Grey comes back as three equal colour bytes and an opaque alpha, so pixel (r, c)
                // starts at (r * cols + c) * 4.
                const auto* p = reinterpret_cast<const std::uint8_t*>(rgba.data()) + (r * cols + c) * 4;
                ASSERT_EQ(p[0], image(r, c)) << "level " << level << " at row " << r << ", column " << c;
                ASSERT_EQ(p[1], image(r, c));
                ASSERT_EQ(p[2], image(r, c));
                ASSERT_EQ(p[3], 255);
            }
    }
    // Level 0 stores the data without compressing it, which shows that the level really reaches
    // the compressor.
    EXPECT_GT(encode_png_grey(image, 0).size(), encode_png_grey(image, 9).size());
}

TEST(Png, GreyDecodesToTheSamePixelsAtEverySize) {
    std::mt19937 random(11);
    // Sizes that give one band, several bands and uneven band splits.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {3, 7}, {450, 600}, {1, 2000}, {2000, 1}, {1999, 17}};
    for (auto [rows, cols] : sizes) {
        Image2<std::uint8_t> im(rows, cols);
        // Each third pixel is noise and the rest repeat their row number, which mixes data that
        // compresses badly with data that compresses well. The fixed seed keeps a failure
        // repeatable.
        for (std::size_t i = 0; i < im.pixels.size(); ++i)
            im.pixels[i] = static_cast<std::uint8_t>((i % 3 == 0) ? random() : (i / cols) & 0xff);
        for (int level : {1, 6}) {
            const std::string png = encode_png_grey(im, level);
            EXPECT_EQ(png.substr(12, 4), "IHDR");
            EXPECT_EQ(png[24], 8) << "bit depth";
            EXPECT_EQ(png[25], 0) << "colour type grey";
            std::size_t r = 0, c = 0;
            const std::string rgba = decode_png_rgba(png, r, c);
            ASSERT_EQ(r, rows);
            ASSERT_EQ(c, cols);
            for (std::size_t i = 0; i < im.pixels.size(); ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(rgba[4 * i]), im.pixels[i]) << rows << " x " << cols << " pixel " << i;
        }
    }
}

TEST(Png, RgbaRoundTripKeepsAlpha) {
    const std::size_t rows = 3, cols = 4;
    std::string pixels(rows * cols * 4, '\0');
    // 19 is odd, so all 48 bytes differ, alpha included; swapped channels or colours scaled by
    // alpha would not compare equal.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 19 % 256);
    const std::string png = encode_png_rgba(reinterpret_cast<const std::uint8_t*>(pixels.data()), rows, cols, 1);
    EXPECT_EQ(static_cast<int>(png[25]), 6) << "colour type RGBA";
    std::size_t r = 0, c = 0;
    EXPECT_EQ(decode_png_rgba(png, r, c), pixels);
    EXPECT_EQ(r, rows);
    EXPECT_EQ(c, cols);
}

TEST(Png, RgbaDecodesToTheSamePixelsAtEverySize) {
    // Sizes across the banding: one band, a band edge inside, many bands, one column.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{1, 1}, {63, 70}, {65, 64}, {700, 300}, {1600, 1600}, {900, 1}};
    for (const auto& [rows, cols] : sizes) {
        std::string pixels(rows * cols * 4, '\0');
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 2654435761u >> 7) % 256);
        for (int level : {1, 6}) {
            const std::string png = encode_png_rgba(reinterpret_cast<const std::uint8_t*>(pixels.data()), rows, cols, level);
            std::size_t r = 0, c = 0;
            ASSERT_EQ(decode_png_rgba(png, r, c), pixels) << rows << " x " << cols << " at level " << level;
            EXPECT_EQ(r, rows);
            EXPECT_EQ(c, cols);
        }
    }
}

// A chunk with its length and CRC.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    // The length is big-endian and covers the data alone, whereas the CRC below covers type and
    // data but not the length.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((data.size() >> shift) & 0xff));
    const std::string body = type + data;
    out += body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((crc >> shift) & 0xff));
    return out;
}

TEST(Png, AHeaderClaimingMorePixelsThanTheFileCanHoldIsRefusedBeforeAllocating) {
    // 30000 x 30000 grey pixels (3.6 GB as RGBA) claimed by a file of about 60 bytes.
    const std::string ihdr = std::string("\x00\x00\x75\x30\x00\x00\x75\x30\x08\x00\x00\x00\x00", 13);
    const std::string idat = std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
    // The chunks carry correct CRCs, so the refusal must come from the claimed size and not from
    // damage. Deflate expands by about 1032 to 1 at most, so nine bytes cannot hold 900 million
    // pixels.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
    ASSERT_LT(png.size(), 70u);
    std::size_t rows = 0, cols = 0;
    try {
        decode_png_rgba(png, rows, cols);
        ADD_FAILURE() << "the claim was decoded";
    } catch (const std::runtime_error& e) {
        // Other decoding errors are runtime_error too, so the message is checked to prove that the
        // size test was the one that fired.
        EXPECT_NE(std::string(e.what()).find("claims more pixels"), std::string::npos) << e.what();
    }
    // A large image that compresses well still decodes: 3000 x 3000 of one grey.
    Image2<std::uint8_t> flat;
    flat.rows = flat.cols = 3000;
    flat.pixels.assign(flat.rows * flat.cols, 7);
    const std::string big = encode_png_grey(flat, 9);
    EXPECT_EQ(decode_png_rgba(big, rows, cols).size(), 3000u * 3000 * 4);
}

TEST(Png, RefusesWhatItCannotCode) {
    std::size_t rows, cols;
    EXPECT_THROW(decode_png_rgba("not a png", rows, cols), std::runtime_error);
    // Sixty bytes keep the 33 of signature and header but lose the end of the file, so the decoder
    // fails on missing data after a valid start.
    const std::string cut = encode_png_grey(ramp(20, 20), 1).substr(0, 60);
    EXPECT_THROW(decode_png_rgba(cut, rows, cols), std::runtime_error);
    // PNG does not allow a width or height of zero, so an image without pixels is refused before
    // encoding.
    EXPECT_THROW(encode_png_grey(Image2<std::uint8_t>(0, 5), 1), std::invalid_argument);
    EXPECT_THROW(encode_png_grey(Image2<std::uint8_t>(), 1), std::invalid_argument);
}

}  // namespace
}  // namespace qv
