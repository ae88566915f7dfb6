#include "core/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/gzip.h"
#include "core/standing.h"

namespace qv {

namespace {

// Grey slices and RGBA overlays: a scrolled slice must be ready in a few milliseconds, and deflate is most of that
// time, so the rows are compressed in bands on several cores. Each band is its own run of deflate
// blocks (ended on a byte boundary by a sync flush, the last one final), and the bands joined make
// one valid zlib stream. Every row uses the Sub filter.

void put32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(data.size() + 4));
    put32(out, static_cast<std::uint32_t>(crc));
}

struct Pixels {
    const std::uint8_t* data;
    std::size_t rows, cols, channels;
};

struct Band {
    std::string deflated;
    uLong adler = 1;
    uLong crc = 0;  // of `deflated`, so that the chunk's check is joined from the bands'
    std::size_t raw_size = 0;
};

// The rows r0 .. r1 of a `channels`-byte-per-pixel image, Sub-filtered (each byte less the same
// channel's byte of the pixel to its left).
Band compress_band(const Pixels& im, std::size_t r0, std::size_t r1, bool last, int level) {
    const std::size_t width = im.cols * im.channels, stride = width + 1;
    std::string raw((r1 - r0) * stride, '\0');
    for (std::size_t r = r0; r < r1; ++r) {
        unsigned char* dst = reinterpret_cast<unsigned char*>(&raw[(r - r0) * stride]);
        const std::uint8_t* src = im.data + r * width;
        dst[0] = 1;  // Sub
        for (std::size_t c = 0; c < im.channels; ++c) dst[c + 1] = src[c];
        for (std::size_t c = im.channels; c < width; ++c)
            dst[c + 1] = static_cast<unsigned char>(src[c] - src[c - im.channels]);
    }
    Band band;
    band.raw_size = raw.size();
    band.adler = adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
    band.deflated = deflate_piece(raw, {}, last, level);
    band.crc = crc32(0, reinterpret_cast<const Bytef*>(band.deflated.data()), static_cast<uInt>(band.deflated.size()));
    return band;
}

// The number of bands depends on the machine alone (it shapes the stream, not only its speed).
std::size_t band_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Band b of bands.size() on the standing threads and the caller's.
void compress_bands(const Pixels& im, std::vector<Band>& bands, int level) {
    const std::size_t count = bands.size();
    run_standing(count, [&](std::size_t b) {
        bands[b] = compress_band(im, im.rows * b / count, im.rows * (b + 1) / count, b + 1 == count, level);
    });
}


}  // namespace

namespace {

std::string encode_banded(const Pixels& image, int level) {
    if (image.rows == 0 || image.cols == 0) throw std::invalid_argument("a PNG needs at least one pixel");
    const int zlib_level = level < 0 ? Z_DEFAULT_COMPRESSION : std::min(level, 9);
    // Bands of at least 32 rows and 16 kB of pixels, so small images stay in one; a view's 450 or
    // 600 rows then go to every core.
    const std::size_t row_bytes = image.cols * image.channels;
    const std::size_t min_rows = std::max<std::size_t>(32, (16384 + row_bytes - 1) / row_bytes);
    const std::size_t count = std::clamp<std::size_t>(image.rows / min_rows, 1, band_workers());
    std::vector<Band> bands(count);
    compress_bands(image, bands, zlib_level);

    // The image data chunk is written in place from the bands, its check joined from theirs.
    const char head[] = {'I', 'D', 'A', 'T', '\x78', '\x01'};  // zlib header: deflate, 32 kB window
    std::size_t data_size = 2 + 4;
    uLong adler = 1, crc = crc32(0, reinterpret_cast<const Bytef*>(head), sizeof head);
    for (const Band& band : bands) {
        data_size += band.deflated.size();
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_size));
        crc = crc32_combine(crc, band.crc, static_cast<z_off_t>(band.deflated.size()));
    }
    std::string trailer;
    put32(trailer, static_cast<std::uint32_t>(adler));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(trailer.data()), 4);

    std::string out = "\x89PNG\r\n\x1a\n";
    out.reserve(8 + 25 + 12 + data_size + 12);
    std::string header;
    put32(header, static_cast<std::uint32_t>(image.cols));
    put32(header, static_cast<std::uint32_t>(image.rows));
    // 8 bits a channel, grey (0) or RGBA (6), deflate, filter method 0, no interlace.
    header += std::string(1, '\x08') + std::string(1, image.channels == 4 ? '\x06' : '\x00') + std::string(3, '\0');
    chunk(out, "IHDR", header);
    put32(out, static_cast<std::uint32_t>(data_size));
    out.append(head, sizeof head);
    for (const Band& band : bands) out += band.deflated;
    out += trailer;
    put32(out, static_cast<std::uint32_t>(crc));
    chunk(out, "IEND", "");
    return out;
}

}  // namespace

std::string encode_png_grey(const Image2<std::uint8_t>& image, int level) {
    if (image.pixels.size() != image.rows * image.cols) throw std::invalid_argument("image size mismatch");
    return encode_banded({image.pixels.data(), image.rows, image.cols, 1}, level);
}

// Overlays of 1600 x 1600 pixels are 10 MB of RGBA: banded like the grey images.
std::string encode_png_rgba(const std::uint8_t* rgba, std::size_t rows, std::size_t cols, int level) {
    return encode_banded({rgba, rows, cols, 4}, level);
}

std::string decode_png_rgba(const std::string& png, std::size_t& rows, std::size_t& cols) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("not a readable PNG: " + message);
    }
    // Deflate packs at most 1032 bytes into one, and a pixel takes at least one bit of the inflated
    // rows: a header claiming more pixels than that is a lie, refused before its buffer is made.
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(image.width) * image.height;
    if (pixel_count > 8 * 1032 * static_cast<std::uint64_t>(png.size())) {
        png_image_free(&image);
        throw std::runtime_error("not a readable PNG: it claims more pixels than it holds");
    }
    image.format = PNG_FORMAT_RGBA;
    std::string pixels(static_cast<std::size_t>(pixel_count) * 4, '\0');
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("not a readable PNG: " + message);
    }
    rows = image.height;
    cols = image.width;
    return pixels;
}

}  // namespace qv
