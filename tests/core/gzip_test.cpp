// gzip made in pieces on several cores, and the bounded reading back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "core/gzip.h"

namespace qv {
namespace {

// zlib's own inflate over the whole stream, for a judge that is not ours.
std::string zlib_inflate(const std::string& gz) {
    // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only, not a bare zlib stream.
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int result = Z_OK;
    // Ends at the stream's end or on any error. Input that is cut short ends it too: once inflate
    // can make no progress it returns Z_BUF_ERROR.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one member, nothing after it";
    inflateEnd(&z);
    return out;
}

// Runs of one repeated byte, about 32 long on average, so the data compresses well. The fixed seed
// gives the same bytes on every run.
std::string sample_bytes(std::size_t n) {
    std::mt19937 random(3);
    std::string s(n, '\0');
    char value = 0;
    for (auto& c : s) {
        if (random() % 32 == 0) value = static_cast<char>(random());
        c = value;
    }
    return s;
}

TEST(Gzip, PiecesMakeOneStreamOfTheSameBytes) {
    for (const std::size_t n : {std::size_t(0), std::size_t(1000), std::size_t(3'500'000)}) {
        const std::string raw = sample_bytes(n);
        const std::string gz = gzip(raw, -1);
        EXPECT_EQ(zlib_inflate(gz), raw) << n << " bytes";
        EXPECT_EQ(gz, gzip(raw, -1)) << "the bytes depend on the input alone";
        if (n > 1'000'000) {
            EXPECT_LT(gz.size(), raw.size() / 4) << "pieces still compress as one stream";
        }
    }
}

// Accepts a stream of head plus body bytes once unpacked; an empty body makes the callback refuse
// after seeing the head. The source hands out at most what is left of gz, then 0 at its end.
std::optional<std::string> read_back(const std::string& gz, std::size_t head, std::optional<std::size_t> body) {
    std::size_t at = 0;
    return gunzip_exactly(
        [&](char* buffer, std::size_t n) {
            const std::size_t k = std::min(n, gz.size() - at);
            std::copy(gz.data() + at, gz.data() + at + k, buffer);
            at += k;
            return k;
        },
        head, [&](std::string_view) { return body; });
}

TEST(Gzip, OnlyAWholeStreamOfExactlyTheLengthReadsBack) {
    const std::string raw = sample_bytes(300'000);
    const std::string gz = gzip(raw, 6);
    EXPECT_EQ(read_back(gz, 100, raw.size() - 100), raw);
    std::string bad_check = gz;
    // A gzip stream ends with a four-byte CRC-32 and a four-byte length. The sixth byte from the
    // end lies in the CRC, so the data still unpacks and only the check differs.
    bad_check[gz.size() - 6] ^= 1;
    struct Case {
        const char* what;
        std::string gz;
        std::optional<std::size_t> body;
    };
    // The head is always 100, so raw.size() - 101 asks for 299,999 of the 300,000 bytes and
    // raw.size() - 99 for 300,001.
    const Case cases[] = {
        {"a stream longer than the length", gz, raw.size() - 101},
        {"a stream shorter than the length", gz, raw.size() - 99},
        {"a stream cut short", gz.substr(0, gz.size() / 2), raw.size() - 100},
        {"a stream without its trailer", gz.substr(0, gz.size() - 8), raw.size() - 100},
        {"a wrong check", bad_check, raw.size() - 100},
        {"a byte after the stream", gz + "x", raw.size() - 100},
        {"a second member", gz + gzip("more", 6), raw.size() - 100},
        {"a refused head", gz, std::nullopt},
        {"no gzip at all", std::string(raw.data(), 5000), raw.size() - 100},
    };
    for (const Case& c : cases) EXPECT_FALSE(read_back(c.gz, 100, c.body)) << c.what;
    // A head longer than the whole stream.
    EXPECT_FALSE(read_back(gzip("short", 6), 100, 0));
}

}  // namespace
}  // namespace qv
