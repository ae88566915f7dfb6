#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/standing.h"

namespace qv {

namespace {

// A raw deflate stream kept by each thread between pieces: set up anew only for another level,
// otherwise reset, which compresses exactly as a new stream does without making its quarter
// megabyte of tables again.
class Deflater {
public:
    ~Deflater() { discard(); }
    z_stream& stream(int level) {
        if (ready_ && level == level_ && deflateReset(&z_) == Z_OK) return z_;
        discard();
        z_ = z_stream{};
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate cannot start");
        ready_ = true;
        level_ = level;
        return z_;
    }
    void discard() {
        if (ready_) deflateEnd(&z_);
        ready_ = false;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    int level_ = 0;
};
thread_local Deflater thread_deflater;

// The most one inflate call is given room for.
constexpr std::size_t STEP = 1u << 30;

void put32_little(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Pieces of 1 MiB: enough of them to keep every core busy on a CT crop, few enough that the sync
// flushes between them cost nothing measurable in size.
constexpr std::size_t PIECE = 1u << 20;
constexpr std::size_t WINDOW = 32768;

}  // namespace

std::string deflate_piece(std::string_view raw, std::string_view dictionary, bool last, int level) {
    // zlib counts in 32-bit units; pieces are megabytes.
    if (raw.size() > (1u << 30) || dictionary.size() > WINDOW) throw std::invalid_argument("a deflate piece of over 1 GiB");
    z_stream& z = thread_deflater.stream(level < 0 ? Z_DEFAULT_COMPRESSION : std::min(level, 9));
    if (!dictionary.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size())) != Z_OK) {
        thread_deflater.discard();
        throw std::runtime_error("deflate cannot take a dictionary");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0 && z.avail_out != 0);
    out.resize(out.size() - z.avail_out);
    if (!done) {
        thread_deflater.discard();
        throw std::runtime_error("deflate did not finish a piece");
    }
    return out;
}

std::string gzip(std::string_view raw, int level) {
    const std::size_t count = std::max<std::size_t>(1, (raw.size() + PIECE - 1) / PIECE);
    std::vector<std::string> pieces(count);
    std::vector<uLong> checks(count);
    run_standing(count, [&](std::size_t i) {
        const std::size_t begin = i * PIECE, end = std::min(raw.size(), begin + PIECE);
        const std::string_view piece = raw.substr(begin, end - begin);
        const std::size_t from = begin - std::min(begin, WINDOW);
        pieces[i] = deflate_piece(piece, raw.substr(from, begin - from), i + 1 == count, level);
        checks[i] = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    });
    uLong crc = crc32(0, nullptr, 0);
    std::size_t size = 10 + 8;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * PIECE, end = std::min(raw.size(), begin + PIECE);
        crc = crc32_combine(crc, checks[i], static_cast<z_off_t>(end - begin));
        size += pieces[i].size();
    }
    // Deflate, no flags, time 0, no extra flags, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out.reserve(size);
    for (const std::string& piece : pieces) out += piece;
    put32_little(out, static_cast<std::uint32_t>(crc));
    put32_little(out, static_cast<std::uint32_t>(raw.size()));
    return out;
}

std::optional<std::string> gunzip_exactly(const ReadSome& read, std::size_t head_size, const BodySize& body_size) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflate cannot start");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<char> input(1 << 16);
    bool input_ended = false;
    std::string out(head_size, '\0');
    std::size_t filled = 0;
    bool head_seen = false;
    char spare = 0;
    for (;;) {
        if (z.avail_in == 0 && !input_ended) {
            const std::size_t n = read(input.data(), input.size());
            if (n == 0) input_ended = true;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = static_cast<uInt>(n);
        }
        // Once the bytes expected are all there, one more byte of room tells a longer stream.
        const bool full = filled == out.size();
        if (full && !head_seen) {
            const auto body = body_size(std::string_view(out.data(), head_size));
            if (!body) return std::nullopt;
            head_seen = true;
            out.resize(head_size + *body);
            continue;
        }
        z.next_out = reinterpret_cast<Bytef*>(full ? &spare : out.data() + filled);
        z.avail_out = full ? 1u : static_cast<uInt>(std::min(out.size() - filled, STEP));
        const uInt room = z.avail_out;
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = room - z.avail_out;
        if (full && produced > 0) return std::nullopt;
        filled += produced;
        if (result == Z_STREAM_END) break;
        if (result != Z_OK && !(result == Z_BUF_ERROR && z.avail_in == 0 && !input_ended)) return std::nullopt;
        // Stopped for want of input, not of room: the stream is cut short.
        if (z.avail_in == 0 && input_ended && z.avail_out != 0) return std::nullopt;
    }
    if (filled != out.size() || !head_seen) return std::nullopt;
    // Nothing may follow the member: not a second member, not a stray byte.
    if (z.avail_in != 0) return std::nullopt;
    if (!input_ended && read(input.data(), input.size()) != 0) return std::nullopt;
    return out;
}

}  // namespace qv
