// PNG encoding of view images. A scrolled slice must be ready in a few milliseconds, and deflate at
// level 1 is most of that time, so the rows are compressed in bands on several cores: each band is
// its own run of deflate blocks (ended on a byte boundary by a sync flush, the last one final), and
// the bands joined make one valid zlib stream. Rows use the Sub filter.
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "dicom_engine/volume/parallel.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

namespace {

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

struct Band {
    std::string deflated;
    uLong adler = 1;
    std::size_t raw_size = 0;
};

Band compress_band(const Image2<std::uint8_t>& im, std::size_t r0, std::size_t r1, bool last, int level) {
    const std::size_t cols = im.cols, stride = cols + 1;
    std::string raw((r1 - r0) * stride, '\0');
    for (std::size_t r = r0; r < r1; ++r) {
        unsigned char* dst = reinterpret_cast<unsigned char*>(&raw[(r - r0) * stride]);
        const std::uint8_t* src = &im.pixels[r * cols];
        dst[0] = 1;  // Sub
        if (cols > 0) dst[1] = src[0];
        for (std::size_t c = 1; c < cols; ++c) dst[c + 1] = static_cast<unsigned char>(src[c] - src[c - 1]);
    }
    Band band;
    band.raw_size = raw.size();
    band.adler = adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate cannot start");
    band.deflated.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(band.deflated.data());
    z.avail_out = static_cast<uInt>(band.deflated.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0);
    band.deflated.resize(band.deflated.size() - z.avail_out);
    deflateEnd(&z);
    if (!done) throw std::runtime_error("deflate did not finish a band");
    return band;
}

}  // namespace

std::string encode_view_png(const Image2<std::uint8_t>& im, int level) {
    if (im.rows == 0 || im.cols == 0) throw std::invalid_argument("a PNG needs at least one pixel");
    // Bands of at least 64 rows and 16 kB of pixels, so small images stay in one.
    const std::size_t min_rows = std::max<std::size_t>(64, (16384 + im.cols - 1) / im.cols);
    const std::size_t count = std::clamp<std::size_t>(im.rows / min_rows, 1, detail::worker_count());
    std::vector<Band> bands(count);
    detail::parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            bands[i] = compress_band(im, im.rows * i / count, im.rows * (i + 1) / count, i + 1 == count, level);
    }, static_cast<unsigned>(count));

    std::string idat = "\x78\x01";  // zlib header: deflate, 32 kB window
    uLong adler = 1;
    for (const Band& band : bands) {
        idat += band.deflated;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_size));
    }
    put32(idat, static_cast<std::uint32_t>(adler));

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(im.cols));
    put32(header, static_cast<std::uint32_t>(im.rows));
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, filter method 0, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace qv::volume
