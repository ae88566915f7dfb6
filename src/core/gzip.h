#pragma once
// Deflate in pieces on several cores, and gzip streams made that way and read back with a bound.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// `raw` as one piece of a raw deflate stream at zlib `level` (below 0 zlib's default): ended on a
// byte boundary by a sync flush, or, when `last`, the stream's final piece. Pieces compressed apart
// and joined in order make one valid stream. `dictionary` (at most the 32 kB before the piece, empty
// for none) lets the piece refer back to the bytes before it, as one stream would.
std::string deflate_piece(std::string_view raw, std::string_view dictionary, bool last, int level);

// One gzip member holding `raw` (no name, time 0, Unix, as zlib's gzip writer heads it), deflated in
// pieces of a fixed size on several cores: the bytes depend on `raw` and `level` alone.
std::string gzip(std::string_view raw, int level);

// Gives the next input bytes into `buffer` (at most `size`) and answers how many; 0 at the end.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;
// Answers how many bytes follow a stream's first bytes (given), or none to refuse the stream.
using BodySize = std::function<std::optional<std::size_t>(std::string_view head)>;

// Inflates a gzip stream whose length the caller knows from its start: the first `head_size`
// inflated bytes go to `body_size`, and the stream must then inflate to exactly that many bytes
// more. Answers all the inflated bytes, or none unless the input is one whole gzip member (its
// checks included) with nothing after it, the head is accepted and the length is exact. Inflating
// stops at the length, so a stream that would inflate to more costs no more than that.
std::optional<std::string> gunzip_exactly(const ReadSome& read, std::size_t head_size, const BodySize& body_size);

}  // namespace qv
