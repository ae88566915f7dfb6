// Scan files: binary and text STL, OBJ, and PLY in ASCII or either binary byte order. Text is cut
// into lines and words by Python's rules, because the scans of the field are read that way and a
// file must give the same vertices, in the same row order, whichever reader meets it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numeric.h"
#include "core/text.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/matching/sort.h"
#include "imaging/parallel.h"
#include "platform/platform.h"

namespace qv::matching {

namespace {

// ---- Python's text rules ---------------------------------------------------------------------

// Byte length of the whitespace character at s[i] as str.split() sees it in UTF-8 text, else 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // The byte is made unsigned first: where plain char is signed, a byte such as 0xc2 is negative
    // and would match none of the tests below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Besides the blank and tab to CR, Python counts the four separators 0x1c to 0x1f as
    // whitespace.
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c < 0x80) return 0;
    // Past the end this gives 0, which is no continuation byte, so a sequence cut off at the end
    // of the text matches nothing and nothing is read beyond it.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    // U+0085 and the no-break space U+00A0.
    if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
    if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && byte(1) == 0x80) {
        const unsigned d = byte(2);
        // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// str.split(): the words between runs of whitespace.
void split_words(std::string_view s, std::vector<std::string_view>& out) {
    // The words are views into `s`, so the text must outlive them. Callers pass the same vector
    // for line after line to reuse its storage.
    out.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t w;
        while (i < s.size() && (w = space_at(s, i)) != 0) i += w;
        // Whitespace at the end yields no empty word, and a blank line leaves `out` empty.
        if (i >= s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && space_at(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
}

// str.splitlines(): every line break Python knows, CR LF counted once.
template <class F>
void for_each_line_any_break(std::string_view s, F&& f) {
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t brk = 0;
        // 0x1f is whitespace to space_at but no line break, so this range stops one short of the
        // one there.
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) brk = 1;
        else if (c == '\r') brk = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            brk = 3;
        if (brk == 0) {
            ++i;
            continue;
        }
        // The line goes out without its break, and two breaks in a row give an empty line.
        f(s.substr(start, i - start));
        i += brk;
        start = i;
    }
    // A break at the very end opens no further line: "a\n" gives one line, and empty text gives
    // none.
    if (start < s.size()) f(s.substr(start));
}

// Lines ended by LF, CR or CR LF only (a text file read with universal newlines, a PLY header).
template <class F>
void for_each_line_universal(std::string_view s, F&& f) {
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        if (s[i] == '\n' || s[i] == '\r') {
            f(s.substr(start, i - start));
            // The condition is the whole chain of tests, so only CR directly followed by LF
            // advances by two. CR LF therefore never yields an extra empty line, which would shift
            // whatever counts lines.
            i += s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) f(s.substr(start));
}

// Bytes from 0x80 up vanish rather than split: a no-break space between two words joins them.
// Offsets into the result differ from offsets into the input, so ply_header takes the body's place
// from the raw bytes.
std::string drop_non_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a digit run with single underscores between digits into `out`; the end position, or npos.
std::size_t digit_part(std::string_view w, std::size_t i, std::string& out) {
    // At least one digit is required. The npos returned here differs from any word's length, so
    // parse_int's test for the end of the word refuses it too.
    if (i >= w.size() || !is_digit(w[i])) return std::string_view::npos;
    while (i < w.size()) {
        if (is_digit(w[i])) {
            out += w[i++];
        } else if (w[i] == '_' && i + 1 < w.size() && is_digit(w[i + 1])) {
            // "1_000" is copied as "1000". In "1__0" or "1_" the scan stops at the first
            // underscore, and the caller refuses the word because it was not used up.
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// `lower` must already be in lower case, since only `w` is folded, and only its ASCII letters.
bool equals_lower(std::string_view w, std::string_view lower) {
    if (w.size() != lower.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char c = w[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

Vec3 row_of(const std::vector<std::string_view>& words, std::size_t first, const char* what) {
    // `first` skips the keyword: for "vertex 1 2 3" it is 1 and four words are needed. Words after
    // the third number are ignored, such as colours behind an OBJ position.
    if (words.size() < first + 3) throw MeshParseError(std::string(what) + " with fewer than three numbers");
    Vec3 out{};
    for (int k = 0; k < 3; ++k) {
        // inf and nan are numbers to parse_float and pass here; check_finite or the filter in
        // mesh_or_points deals with them later.
        const auto v = parse_float(words[first + k]);
        if (!v) throw MeshParseError(std::string(what) + " holds a field that is not a number");
        out[k] = *v;
    }
    return out;
}

// ---- STL welding -------------------------------------------------------------------------------

double round4(double x) { return rint(x * 10000.0) / 10000.0; }

// A distinct row with its number from before the sort. The number travels with the row, so that
// the sorted order can be traced back to it.
struct Keyed {
    Vec3 p;
    std::uint32_t index;
};
// This is a valid sort order only for rows without NaN. mesh_or_points refuses or drops such rows
// before they are rounded and sorted.
bool row_less(const Vec3& a, const Vec3& b) {
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    return a[2] < b[2];
}
// Compared as numbers, not as bytes, so -0 equals +0. row_hash must keep to the same notion of
// equality, or equal rows would land in different shards and never be merged.
bool row_equal(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// A hash that agrees with row_equal: -0 and +0 hash alike (adding +0 turns -0 into +0).
std::uint64_t row_hash(const Vec3& p) {
    std::uint64_t h = 0;
    for (int k = 0; k < 3; ++k) {
        std::uint64_t bits;
        const double x = p[k] + 0.0;
        std::memcpy(&bits, &x, 8);
        // Both ends of the hash are used, the top bits for the shard and the low bits for the
        // place in the table. The product carries differences upwards and the shift brings them
        // down again.
        h = (h ^ bits) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    return h;
}

// Rounded rows sorted lexicographically; `slot` (when given) receives each input row's place among
// the distinct rows. A scan's triangles share their corners about six times over, so the corners are
// first told apart by a hash and only the distinct rows are sorted. Equal rows hash alike, so the
// hash's top bits split the rows into shards that are told apart on their own threads; each shard
// meets its rows in input order, so a row met as -0 and as +0 keeps the sign it was first met with.
Points distinct_rounded(const Points& v, std::vector<std::int64_t>* slot) {
    // Row numbers are kept in 32 bits. With at most 4294967295 rows the highest number is
    // 4294967294, which leaves the largest value free for EMPTY.
    if (v.size() > std::numeric_limits<std::uint32_t>::max()) throw MeshParseError("too many points in one scan");
    const std::size_t n = v.size();
    constexpr std::size_t GRAIN = 16384;
    const int shard_bits = n < GRAIN ? 0 : 5;  // a small input is told apart as one shard
    const std::size_t shards = std::size_t{1} << shard_bits;
    auto rounded = [&](std::size_t i) { return Vec3{round4(v[i][0]), round4(v[i][1]), round4(v[i][2])}; };
    // Scratch filled in parallel below: left uninitialised, so that no thread zeroes it first.
    const std::unique_ptr<std::uint64_t[]> hash(new std::uint64_t[n]);
    // The hashes must be complete before the next steps, because shard_of reads them.
    imaging::parallel_for(n, GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hash[i] = row_hash(rounded(i));
    });
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for one shard. With 5
    // bits the shift is 59 and the shards run from 0 to 31.
    auto shard_of = [&](std::size_t i) { return shard_bits == 0 ? 0 : static_cast<std::size_t>(hash[i] >> (64 - shard_bits)); };
    // The rows of each shard, in input order: counted per block of rows, then placed block by block.
    const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(64, n / GRAIN));
    // The blocks join without gaps and the last ends at n. For n = 100000 there are 6 blocks,
    // starting at 0, 16666, 33333 and so on; an empty input has one empty block.
    auto block_start = [&](std::size_t b) { return n * b / blocks; };
    // One row of counters per block, one column per shard. A block touches only its own row, so
    // the threads need no lock.
    std::vector<std::uint32_t> count(blocks * shards, 0);
    // The input row numbers grouped by shard. Shard s owns the places from shard_start[s] up to
    // shard_start[s + 1].
    const std::unique_ptr<std::uint32_t[]> order(new std::uint32_t[n]);
    struct Met {
        Vec3 p;
        std::uint64_t hash;
    };
    const std::unique_ptr<Met[]> met(new Met[n]);  // the rows in the order of `order`, so that a shard reads its own rows in a run
    imaging::parallel_for(blocks, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b)
            for (std::size_t i = block_start(b); i < block_start(b + 1); ++i) ++count[b * shards + shard_of(i)];
    });
    std::vector<std::uint32_t> shard_start(shards + 1, 0);
    {
        // Running sums, shard by shard and within a shard block by block. If shard 0 has 3 rows in
        // block 0 and 2 in block 1, these go to places 0 and 3, and shard 1 begins at 5. This
        // nesting is what keeps a shard's rows in input order.
        std::uint32_t at = 0;
        for (std::size_t s = 0; s < shards; ++s) {
            shard_start[s] = at;
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::uint32_t rows = count[b * shards + s];
                count[b * shards + s] = at;  // now where the block's first row of the shard goes
                at += rows;
            }
        }
        // The closing entry gives the last shard an end like the others; it equals n.
        shard_start[shards] = at;
    }
    // The blocks must be cut exactly as in the counting pass. Each pair of block and shard then
    // has its own run of places, and no two threads write the same one.
    imaging::parallel_for(blocks, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b)
            for (std::size_t i = block_start(b); i < block_start(b + 1); ++i) {
                // The counter is used as a cursor: it gives this row's place and moves on to the
                // next.
                const std::uint32_t k = count[b * shards + shard_of(i)]++;
                order[k] = static_cast<std::uint32_t>(i);
                met[k] = {rounded(i), hash[i]};
            }
    });

    constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    const std::unique_ptr<std::uint32_t[]> id(new std::uint32_t[n]);        // each row's number within its shard
    std::vector<std::vector<Vec3>> found(shards);  // each shard's distinct rows in the order first met
    // A thread writes only to its shards' lists and to the `id` entries of rows in those shards,
    // so no lock is needed here either.
    imaging::parallel_for(shards, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t s = first; s < last; ++s) {
            std::vector<Vec3>& rows = found[s];
            // The capacity stays a power of two, because seat wraps with a mask. A shard of 1000
            // rows starts at 512, the first doubling of 16 that reaches 500; with corners shared
            // about six times, its roughly 170 distinct rows then fit without growing.
            std::size_t cap = 16;
            while (cap < (shard_start[s + 1] - shard_start[s]) / 2) cap *= 2;
            std::vector<std::uint32_t> table(cap, EMPTY);
            // Linear probing: returns the entry that already holds this row, or the free entry
            // where it belongs. It ends because the table is never full. The reference is valid
            // only until the table is assigned anew.
            auto seat = [&](const Vec3& p, std::uint64_t h) -> std::uint32_t& {
                for (std::size_t at = h & (cap - 1);; at = (at + 1) & (cap - 1))
                    if (table[at] == EMPTY || row_equal(rows[table[at]], p)) return table[at];
            };
            for (std::size_t k = shard_start[s]; k < shard_start[s + 1]; ++k) {
                const std::size_t i = order[k];
                const Vec3& p = met[k].p;
                std::uint32_t& at = seat(p, met[k].hash);
                if (at == EMPTY) {
                    // The row's number is taken before the push, so it is the index the row is
                    // about to get.
                    at = static_cast<std::uint32_t>(rows.size());
                    rows.push_back(p);
                    if (2 * rows.size() > cap) {  // kept at most half full, so that a probe stays short
                        cap *= 2;
                        // A new capacity changes the seats, so the whole table is rebuilt. The
                        // distinct rows are kept without their hashes, which are therefore
                        // computed again.
                        table.assign(cap, EMPTY);
                        for (std::uint32_t row = 0; row < rows.size(); ++row) seat(rows[row], row_hash(rows[row])) = row;
                    }
                    // `at` may refer to an entry of the table before it was rebuilt, so the number
                    // is taken from the list instead.
                    id[i] = static_cast<std::uint32_t>(rows.size() - 1);
                } else {
                    id[i] = at;
                }
            }
        }
    });
    // Turns a number within a shard into one across all shards: shards with 4 and 3 distinct rows
    // get the offsets 0 and 4, so row 2 of the second shard becomes number 6.
    std::vector<std::uint32_t> offset(shards + 1, 0);
    for (std::size_t s = 0; s < shards; ++s) offset[s + 1] = offset[s] + static_cast<std::uint32_t>(found[s].size());
    std::vector<Keyed> keyed(offset[shards]);
    for (std::size_t s = 0; s < shards; ++s)
        for (std::size_t k = 0; k < found[s].size(); ++k)
            keyed[offset[s] + k] = {found[s][k], static_cast<std::uint32_t>(offset[s] + k)};
    // Equal rows share a shard and were merged there, so no two entries tie. The order therefore
    // depends neither on the sort being stable nor on how the rows were split.
    parallel_sort(keyed, [](const Keyed& a, const Keyed& b) { return row_less(a.p, b.p); });
    Points out(keyed.size());
    std::vector<std::uint32_t> place_of(keyed.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        out[k] = keyed[k].p;
        // The inverse of the sort: from a distinct row's number before it to its place after it.
        place_of[keyed[k].index] = static_cast<std::uint32_t>(k);
    }
    if (slot) {
        slot->resize(n);
        imaging::parallel_for(n, GRAIN, [&](std::size_t b, std::size_t e) {
            // From the input row to its shard, from there to its number across all shards, and
            // then to its sorted place. Each thread writes its own range of `slot`.
            for (std::size_t i = b; i < e; ++i) (*slot)[i] = place_of[offset[shard_of(i)] + id[i]];
        });
    }
    return out;
}

Mesh weld(const Points& corners) {
    // Binary STL yields three corners per record, so this can only fail for text, for instance
    // when the file breaks off inside a facet.
    if (corners.size() % 3 != 0) throw MeshParseError("the vertex lines do not form whole triangles");
    std::vector<std::int64_t> slot;
    Mesh m;
    // Corners that agree after rounding to four decimals become one vertex: 1.23456 and 1.23464
    // both turn into 1.2346. The vertices come out sorted, not in file order.
    m.verts = distinct_rounded(corners, &slot);
    Faces faces(corners.size() / 3);
    imaging::parallel_for(faces.size(), 8192, [&](std::size_t b, std::size_t e) {
        // Corners 3f, 3f + 1 and 3f + 2 make triangle f, so the file's order of triangles and
        // corners is kept. A triangle smaller than the rounding stays in the list and may name one
        // vertex twice.
        for (std::size_t f = b; f < e; ++f) faces[f] = {slot[3 * f], slot[3 * f + 1], slot[3 * f + 2]};
    });
    m.faces = std::move(faces);
    return m;
}

void check_faces(const Mesh& m) {
    // A mesh without faces is valid here: it is a bare set of points.
    if (!m.faces) return;
    // Signed, so that a negative index, such as an OBJ reference reaching back before the first
    // vertex, is compared as negative and refused.
    const auto n = static_cast<std::int64_t>(m.verts.size());
    for (const Face& f : *m.faces)
        for (std::int64_t i : f)
            if (i < 0 || i >= n) throw MeshParseError("a face names a vertex outside the vertex list");
}

void check_finite(const Points& v) {
    // Both kinds of file can carry such values: parse_float accepts "inf" and "nan", and a binary
    // float can hold their bit patterns.
    for (const Vec3& p : v)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw MeshParseError("a vertex has a coordinate that is not a finite number");
}

// ---- PLY ---------------------------------------------------------------------------------------

struct PlyType {
    const char* word;
    int width;
    char kind;  // 'i' signed, 'u' unsigned, 'f' floating
};
constexpr PlyType PLY_TYPES[] = {{"char", 1, 'i'},  {"int8", 1, 'i'},   {"uchar", 1, 'u'},  {"uint8", 1, 'u'},
                                 {"short", 2, 'i'}, {"int16", 2, 'i'},  {"ushort", 2, 'u'}, {"uint16", 2, 'u'},
                                 {"int", 4, 'i'},   {"int32", 4, 'i'},  {"uint", 4, 'u'},   {"uint32", 4, 'u'},
                                 {"float", 4, 'f'}, {"float32", 4, 'f'}, {"double", 8, 'f'}, {"float64", 8, 'f'}};

// The pointer leads into the static table and stays valid. Unknown words give null, and so does
// "list", which is no scalar type.
const PlyType* ply_type(std::string_view word) {
    for (const PlyType& t : PLY_TYPES)
        if (word == t.word) return &t;
    return nullptr;
}

// One field of a packed record, decoded in the file's byte order.
double decode_field(const unsigned char* at, const PlyType& t, bool little) {
    unsigned char b[8];
    // Big-endian fields are reversed, so that the steps below need to know one order only.
    for (int k = 0; k < t.width; ++k) b[k] = little ? at[k] : at[t.width - 1 - k];
    // b now holds the value little-endian, as this machine stores it.
    switch (t.kind) {
        case 'f':
            if (t.width == 4) {
                float f;
                std::memcpy(&f, b, 4);
                return f;
            } else {
                double d;
                std::memcpy(&d, b, 8);
                return d;
            }
        case 'u': {
            std::uint64_t v = 0;
            for (int k = t.width - 1; k >= 0; --k) v = (v << 8) | b[k];
            return static_cast<double>(v);
        }
        default: {
            std::uint64_t v = 0;
            for (int k = t.width - 1; k >= 0; --k) v = (v << 8) | b[k];
            // Sign extension: the value is pushed to the top of 64 bits and shifted back with its
            // sign. For the byte 0xff the shift is 56 and the result is -1.
            const int shift = 64 - 8 * t.width;
            return static_cast<double>(static_cast<std::int64_t>(v << shift) >> shift);
        }
    }
}

// Like decode_field, but the value stays an integer throughout. A floating type must not come
// here, because its bits would be read as an integer; ply_faces refuses such types first.
std::int64_t decode_int(const unsigned char* at, const PlyType& t, bool little) {
    unsigned char b[8];
    for (int k = 0; k < t.width; ++k) b[k] = little ? at[k] : at[t.width - 1 - k];
    std::uint64_t v = 0;
    for (int k = t.width - 1; k >= 0; --k) v = (v << 8) | b[k];
    // The widest unsigned type in the table has 4 bytes, so its values fit a signed 64-bit
    // integer.
    if (t.kind == 'u') return static_cast<std::int64_t>(v);
    const int shift = 64 - 8 * t.width;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

struct PlyHeader {
    std::string format;
    std::size_t body = 0;          // offset of the body in the file
    // The counts as declared, never negative but not yet held against the file's length. The
    // readers cut them to what is there.
    std::int64_t nv = 0, nf = 0;
    std::vector<std::pair<std::string, std::string>> vertex_props;  // (name, type word)
    // For "property list uchar int vertex_indices", word 2 is the type of the count and word 3 the
    // type of the indices.
    std::vector<std::string> face_list;  // words of the face element's last list line
    // Which of the two elements was declared first. ply_faces finds the faces by skipping the
    // vertices, so it needs the vertex element in front.
    enum class First { none, vertex, face } first = First::none;
    bool ascii() const { return format == "ascii"; }
    // A binary format word without "little" in it is read as big-endian.
    bool little() const { return format.find("little") != std::string::npos; }
};

std::int64_t count_of(const std::vector<std::string_view>& words, const char* element) {
    // Word 2 holds the count, as in "element vertex 100".
    if (words.size() < 3) throw MeshParseError(std::string("element ") + element + " without a count");
    const auto n = parse_int(words[2]);
    if (!n) throw MeshParseError(std::string("element ") + element + " with a count that is not an integer");
    // Later code casts the count to unsigned, where a negative one would turn into a huge number.
    if (*n < 0) throw MeshParseError(std::string("element ") + element + " with a negative count");
    return *n;
}

// The header of either reader; `faces` walks the face element too (the mesh reader).
PlyHeader ply_header(std::string_view bytes, bool faces) {
    const std::size_t end = bytes.find("end_header");
    if (end == std::string_view::npos) throw MeshParseError("no end_header in the PLY file");
    PlyHeader h;
    // 10 is the length of "end_header". A single line break is skipped after it, because in a
    // binary body a further 0x0a or 0x0d may already be the first byte of a coordinate.
    std::size_t body = end + 10;
    if (body + 1 < bytes.size() && bytes[body] == '\r' && bytes[body + 1] == '\n')
        body += 2;
    else if (body < bytes.size() && (bytes[body] == '\n' || bytes[body] == '\r'))
        body += 1;

    // The words gathered below are views into this string, so it has to live until the header has
    // been walked.
    const std::string header = drop_non_ascii(bytes.substr(0, end + 10));
    std::vector<std::vector<std::string_view>> lines;
    std::vector<std::string_view> words;
    bool found_format = false;
    for_each_line_universal(header, [&](std::string_view line) {
        split_words(line, words);
        // The first such line counts and later ones are ignored. The test is on the raw line, so
        // "format" must stand at its very start.
        if (!found_format && line.starts_with("format")) {
            found_format = true;
            if (words.size() < 2) throw MeshParseError("a format line without its format word");
            h.format = std::string(words[1]);
        }
        lines.push_back(words);
    });
    if (!found_format) throw MissingFormat("the PLY header has no format line");

    // The element whose property lines are being read. Another element sets it back to none, so
    // that its properties do not enter the vertex record. Without `faces` the face element is
    // treated as such another element, and its count is not even parsed.
    enum class In { none, vertex, face } in = In::none;
    for (const auto& w : lines) {
        if (w.empty()) continue;
        if (w[0] == "element" && w.size() >= 2 && w[1] == "vertex") {
            h.nv = count_of(w, "vertex");
            in = In::vertex;
            if (h.first == PlyHeader::First::none) h.first = PlyHeader::First::vertex;
        } else if (faces && w[0] == "element" && w.size() >= 2 && w[1] == "face") {
            h.nf = count_of(w, "face");
            in = In::face;
            if (h.first == PlyHeader::First::none) h.first = PlyHeader::First::face;
        } else if (w[0] == "element") {
            in = In::none;
        } else if (w[0] == "property" && in == In::vertex) {
            if (w.size() < 2) throw MeshParseError("a vertex property line without its type");
            // The name is the last word and the type the second. A list property is thus kept with
            // the type word "list", which AsciiVertex and xyz_properties test for.
            h.vertex_props.emplace_back(std::string(w.back()), std::string(w[1]));
        } else if (w[0] == "property" && in == In::face) {
            if (w.size() < 2) throw MeshParseError("a face property line without its type");
            if (w[1] == "list") h.face_list.assign(w.begin(), w.end());
        }
    }
    // Blank lines before an ASCII body are skipped, or they would count as vertex lines. In a
    // binary body the same bytes could be data.
    if (h.ascii())
        while (body < bytes.size() && (bytes[body] == '\r' || bytes[body] == '\n')) ++body;
    h.body = body;
    return h;
}

// The packed vertex record: its size and the offsets and types of x, y, z.
struct VertexRecord {
    std::size_t size = 0;
    std::array<std::size_t, 3> offset{};
    std::array<const PlyType*, 3> type{};
};

int axis_of(const std::string& name) { return name == "x" ? 0 : name == "y" ? 1 : name == "z" ? 2 : -1; }

// The property rows of x, y and z in the vertex element. Scanners write normals, colours or
// texture coordinates before the position as they please, so the position is found by name alone.
std::array<std::size_t, 3> xyz_properties(const PlyHeader& h) {
    // Positions in the list of properties, not bytes or words; vertex_record and AsciiVertex turn
    // them into those.
    std::array<std::size_t, 3> at{};
    bool seen[3] = {false, false, false};
    for (std::size_t i = 0; i < h.vertex_props.size(); ++i) {
        const auto& [name, word] = h.vertex_props[i];
        const int axis = axis_of(name);
        if (axis < 0) continue;
        if (seen[axis]) throw MeshParseError("two vertex properties named " + name);
        // A coordinate has to be a single value, and a list has no fixed place for one.
        if (word == "list") throw MeshParseError("the vertex property " + name + " is a list");
        at[static_cast<std::size_t>(axis)] = i;
        seen[axis] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2]) throw MeshParseError("the vertex element lacks x, y or z");
    return at;
}

VertexRecord vertex_record(const PlyHeader& h) {
    if (h.vertex_props.empty()) throw MeshParseError("the vertex element declares no properties");
    const std::array<std::size_t, 3> xyz = xyz_properties(h);
    VertexRecord rec;
    for (std::size_t i = 0; i < h.vertex_props.size(); ++i) {
        const auto& [name, word] = h.vertex_props[i];
        const PlyType* t = ply_type(word);
        // This refuses "list" as well: with a list in it the records would differ in length and
        // could not be reached by a fixed stride.
        if (!t) throw MeshParseError("a vertex property type outside the PLY table: " + word);
        for (std::size_t j = 0; j < i; ++j)
            if (h.vertex_props[j].first == name) throw MeshParseError("two vertex properties named " + name);
        for (std::size_t axis = 0; axis < 3; ++axis)
            if (xyz[axis] == i) {
                // The fields are packed without padding, so a field's offset is the sum of the
                // widths before it. With three float normals before float x, y, z the offsets are
                // 12, 16 and 20 and the record has 24 bytes.
                rec.offset[axis] = rec.size;
                rec.type[axis] = t;
            }
        rec.size += static_cast<std::size_t>(t->width);
    }
    // The size is at least 3, since x, y and z are present and none is narrower than a byte.
    // Callers divide by it.
    return rec;
}

// Where x, y and z stand among the words of an ASCII vertex line. A list property before them
// takes its count word and that many entries, so with one the places differ from line to line.
class AsciiVertex {
public:
    // `props_` refers to the header's own list, so the header must outlive this object.
    explicit AsciiVertex(const PlyHeader& h) : props_(h.vertex_props), xyz_(xyz_properties(h)) {
        last_ = std::max({xyz_[0], xyz_[1], xyz_[2]});
        // A list after the last coordinate moves none of them, so only the properties before it
        // are looked at.
        for (std::size_t i = 0; i < last_; ++i) lists_ = lists_ || props_[i].second == "list";
    }

    Vec3 row(const std::vector<std::string_view>& words) const {
        // Without lists each property takes one word, and its number is also its word's index.
        std::array<std::size_t, 3> word = xyz_;
        if (lists_) {
            // With a three-property vertex preceded by one list, the line "2 7 8 1.0 2.0 3.0" has
            // the count 2 at word 0. `at` then moves to 3, and x, y and z are found at words 3, 4
            // and 5.
            std::size_t at = 0;
            for (std::size_t i = 0; i <= last_; ++i) {
                for (std::size_t axis = 0; axis < 3; ++axis)
                    if (xyz_[axis] == i) word[axis] = at;
                if (props_[i].second != "list") {
                    ++at;
                    continue;
                }
                if (at >= words.size()) throw MeshParseError("a PLY vertex line with fewer numbers than its properties");
                const auto n = parse_int(words[at]);
                if (!n || *n < 0) throw MeshParseError("a PLY vertex list whose count is not a whole number");
                // Checked before the count is added, so that a huge one cannot overflow `at`.
                if (static_cast<std::uint64_t>(*n) >= words.size()) throw MeshParseError("a PLY vertex line with fewer numbers than its properties");
                at += 1 + static_cast<std::size_t>(*n);
            }
        }
        Vec3 out{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (word[axis] >= words.size()) throw MeshParseError("a PLY vertex line with fewer numbers than its properties");
            const auto v = parse_float(words[word[axis]]);
            if (!v) throw MeshParseError("a PLY vertex line holds a field that is not a number");
            out[axis] = *v;
        }
        return out;
    }

private:
    const std::vector<std::pair<std::string, std::string>>& props_;
    std::array<std::size_t, 3> xyz_;
    std::size_t last_ = 0;
    bool lists_ = false;
};

// Pieces of an ASCII body cut at every LF; the final piece counts even when empty.
std::vector<std::string_view> lf_pieces(std::string_view text) {
    // A CR before the LF stays in the piece, but split_words drops it as whitespace. "a\n" gives
    // two pieces, "a" and an empty one.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find('\n', start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::size_t cut_records(std::size_t available, std::int64_t count, std::size_t record) {
    const auto want = static_cast<std::uint64_t>(count);
    if (record == 0) return 0;
    // The division avoids the overflow that multiplying a large declared count could cause. With
    // 100 bytes left and 10 records of 12 bytes, 10 exceeds 8 and all 100 bytes are returned; the
    // caller then finds 4 left over and refuses. With 96 bytes it would get 8 whole records.
    return want > available / record ? available : static_cast<std::size_t>(want) * record;
}

Points ply_vertices(std::string_view bytes, const PlyHeader& h) {
    Points out;
    if (h.ascii()) {
        const std::string text = drop_non_ascii(bytes.substr(std::min(h.body, bytes.size())));
        const auto pieces = lf_pieces(text);
        // A body with fewer pieces than declared gives fewer vertices, but a blank piece within
        // the count makes row() throw.
        const std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(h.nv), pieces.size());
        const AsciiVertex vertex(h);
        out.reserve(n);
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < n; ++i) {
            split_words(pieces[i], words);
            out.push_back(vertex.row(words));
        }
        return out;
    }
    const VertexRecord rec = vertex_record(h);
    const bool little = h.little();
    const std::size_t start = std::min(h.body, bytes.size());
    const std::size_t block = cut_records(bytes.size() - start, h.nv, rec.size);
    if (block % rec.size != 0) throw MeshParseError("the vertex block ends inside a record");
    const std::size_t n = block / rec.size;
    out.resize(n);
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + start;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[i][k] = decode_field(base + i * rec.size + rec.offset[k], *rec.type[k], little);
    return out;
}

std::optional<Faces> ply_faces(std::string_view bytes, const PlyHeader& h) {
    // No value means that the scan has points but no usable triangles, which is not an error. The
    // declared order matters because both branches below skip the vertices to reach the faces.
    if (h.nf == 0 || h.face_list.empty() || h.first != PlyHeader::First::vertex) return std::nullopt;
    if (h.ascii()) {
        const std::string text = drop_non_ascii(bytes.substr(std::min(h.body, bytes.size())));
        const auto pieces = lf_pieces(text);
        Faces faces;
        std::vector<std::string_view> words;
        const auto nv = static_cast<std::uint64_t>(h.nv), nf = static_cast<std::uint64_t>(h.nf);
        // Each vertex takes one line, so the faces begin at piece nv.
        for (std::uint64_t i = nv; i < pieces.size() && i < nv + nf; ++i) {
            split_words(pieces[i], words);
            // Other polygons are passed over here. The count at the end then falls short, so a
            // single quad makes the whole face list be given up rather than leaving holes in the
            // surface.
            if (words.empty() || words[0] != "3") continue;
            if (words.size() < 4) throw MeshParseError("a PLY face line with fewer than three indices");
            Face f{};
            for (int k = 0; k < 3; ++k) {
                const auto v = parse_int(words[1 + k]);
                if (!v) throw MeshParseError("a PLY face index that is not an integer");
                f[k] = *v;
            }
            faces.push_back(f);
        }
        if (faces.size() != nf) return std::nullopt;
        return faces;
    }
    const VertexRecord vrec = vertex_record(h);
    if (h.face_list.size() < 4) throw MeshParseError("a face list line without its count and index types");
    const PlyType* count_t = ply_type(h.face_list[2]);
    const PlyType* index_t = ply_type(h.face_list[3]);
    if (!count_t || count_t->kind == 'f' || !index_t || index_t->kind == 'f')
        throw MeshParseError("a face list whose count or index type is not an integer type");
    const bool little = h.little();
    // The size of a triangle's record: a uchar count and three int indices take 1 + 12 = 13 bytes.
    // Other polygons have another size, which is why each record's count is tested below.
    const std::size_t record = static_cast<std::size_t>(count_t->width + 3 * index_t->width);
    // The face block is taken to follow the declared vertex block directly.
    const auto nv = static_cast<std::uint64_t>(h.nv);
    const std::size_t body = std::min(h.body, bytes.size());
    const std::size_t start =
        nv > (bytes.size() - body) / vrec.size ? bytes.size() : body + static_cast<std::size_t>(nv) * vrec.size;
    // When the declared vertices do not fit the file, `start` is its end and nothing is available.
    // No records are then found, and the count test below returns no faces.
    const std::size_t available = bytes.size() - start;
    const std::size_t block = cut_records(available, h.nf, record);
    if (block % record != 0) throw MeshParseError("the face block ends inside a record");
    const std::size_t n = block / record;
    if (n != static_cast<std::uint64_t>(h.nf)) return std::nullopt;
    Faces faces(n);
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + start;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* at = base + i * record;
        // A count other than 3 means that the following records do not lie at this stride, so
        // nothing read so far can be kept.
        if (decode_int(at, *count_t, little) != 3) return std::nullopt;
        for (int k = 0; k < 3; ++k) faces[i][k] = decode_int(at + count_t->width + k * index_t->width, *index_t, little);
    }
    return faces;
}

// ---- Suffixes ----------------------------------------------------------------------------------

enum class Kind { stl, ply, obj, other };

Kind kind_of(const std::string& path) {
    // Only this copy is folded, and the file is opened by the path as given. The kind comes from
    // the suffix alone, not from the content.
    std::string lower = path;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.ends_with(".stl")) return Kind::stl;
    if (lower.ends_with(".ply")) return Kind::ply;
    if (lower.ends_with(".obj")) return Kind::obj;
    return Kind::other;
}

constexpr const char* UNREADABLE_KIND = "Use an STL, PLY or OBJ file.";

std::string read_scan(const std::string& path) { return read_file(platform::path_from_utf8(path)); }

}  // namespace

// ---- Numbers -------------------------------------------------------------------------------------

std::optional<double> parse_float(std::string_view w) {
    // The word is checked by Python's grammar and rebuilt in `clean` without underscores and
    // without a leading plus, which from_chars does not accept.
    std::size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    const std::string_view rest = w.substr(i);
    if (equals_lower(rest, "inf") || equals_lower(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_lower(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::string clean;
    clean.reserve(w.size());
    if (negative) clean += '-';
    // Digits on one side of the point are enough: "5." and ".5" are numbers, "." is not.
    bool digits = false;
    if (i < w.size() && is_digit(w[i])) {
        i = digit_part(w, i, clean);
        digits = true;
    }
    if (i < w.size() && w[i] == '.') {
        clean += '.';
        ++i;
        if (i < w.size() && is_digit(w[i])) {
            i = digit_part(w, i, clean);
            digits = true;
        }
    }
    if (!digits) return std::nullopt;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) clean += w[i++];
        i = digit_part(w, i, clean);
        // An exponent needs at least one digit, so "1e" and "1e+" are refused.
        if (i == std::string_view::npos) return std::nullopt;
    }
    // The whole word must be used up, which refuses "1.0mm" and "1_.5".
    if (i != w.size()) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (r.ec == std::errc::result_out_of_range) return std::strtod(clean.c_str(), nullptr);  // inf or 0, as Python
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_int(std::string_view w) {
    std::size_t i = 0;
    std::string clean;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) {
        if (w[i] == '-') clean += '-';
        ++i;
    }
    i = digit_part(w, i, clean);
    // Refuses a missing digit part, since npos is never the word's length, and also words such as
    // "3.0" or "0x10".
    if (i != w.size()) return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    // A value beyond 64 bits is reported as no integer, not clipped.
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return std::nullopt;
    return v;
}

// ---- Readers -------------------------------------------------------------------------------------

Points stl_corners(std::string_view bytes) {
    std::uint64_t count = 0;
    // A binary STL has an 80-byte header followed by a 32-bit triangle count. In a shorter file
    // the count stays 0, and the size test below fails.
    if (bytes.size() >= 84) {
        std::uint32_t c;
        std::memcpy(&c, bytes.data() + 80, 4);
        count = c;
    }
    // The exact size decides between binary and text, not the first word, since a binary header
    // may also begin with "solid". The count is held in 64 bits, so 50 times the largest one does
    // not overflow.
    if (bytes.size() == 84 + 50 * count) {
        Points out(3 * count);
        imaging::parallel_for(count, 8192, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                float v[9];
                // Each 50-byte record starts with a 12-byte normal, which is skipped, then holds
                // 36 bytes of corners and 2 bytes more. The floats may be unaligned in the file,
                // so they are copied out rather than read in place.
                std::memcpy(v, bytes.data() + 84 + 50 * i + 12, 36);
                for (int c = 0; c < 3; ++c) out[3 * i + c] = {v[3 * c], v[3 * c + 1], v[3 * c + 2]};
            }
        });
        return out;
    }
    const std::string text = drop_invalid_utf8(bytes);
    Points out;
    std::vector<std::string_view> words;
    for_each_line_any_break(text, [&](std::string_view line) {
        std::size_t i = 0, w;
        while (i < line.size() && (w = space_at(line, i)) != 0) i += w;
        // Facet, loop and other lines are ignored, so the corners simply follow each other in file
        // order, three to a triangle.
        if (line.compare(i, 6, "vertex") != 0) return;
        split_words(line.substr(i), words);
        out.push_back(row_of(words, 1, "an STL vertex line"));
    });
    return out;
}

namespace {
template <class OnFace>
Points obj_walk(std::string_view bytes, OnFace&& on_face) {
    // The lines passed to `on_face` are views into this local text and must not be kept after the
    // call.
    const std::string text = drop_invalid_utf8(bytes);
    Points verts;
    std::vector<std::string_view> words;
    for_each_line_universal(text, [&](std::string_view line) {
        // The blank belongs to the test: it keeps "vn" and "vt" lines out of the positions.
        if (line.starts_with("v ")) {
            split_words(line, words);
            verts.push_back(row_of(words, 1, "an OBJ vertex line"));
        } else if (line.starts_with("f ")) {
            // The number of vertices read so far goes along, because negative references count
            // back from this point of the file.
            on_face(line, verts.size());
        }
    });
    return verts;
}
}  // namespace

Mesh obj_mesh(std::string_view bytes) {
    Faces faces;
    std::vector<std::string_view> words;
    std::vector<std::int64_t> refs;
    Mesh m;
    m.verts = obj_walk(bytes, [&](std::string_view line, std::size_t c) {
        split_words(line, words);
        refs.clear();
        for (std::size_t j = 1; j < words.size(); ++j) {
            // Only the position index matters: "7/2/5" gives "7", and a field without a slash is
            // taken whole.
            const std::string_view field = words[j].substr(0, words[j].find('/'));
            const auto k = parse_int(field);
            if (!k) throw MeshParseError("an OBJ face reference that is not an integer");
            // References count from 1, so 1 becomes 0. A negative one counts back from the newest
            // vertex: with 8 vertices read, -1 becomes 7.
            refs.push_back(*k > 0 ? *k - 1 : static_cast<std::int64_t>(c) + *k);
        }
        // Polygons are cut into a fan around their first corner: a, b, c, d gives (a, b, c) and
        // (a, c, d). Fewer than three references give no triangle.
        for (std::size_t j = 1; j + 1 < refs.size(); ++j) faces.push_back({refs[0], refs[j], refs[j + 1]});
    });
    if (!faces.empty()) m.faces = std::move(faces);
    // Checked after the whole file is read, because a face may name a vertex that comes later.
    check_faces(m);
    return m;
}

Points obj_points(std::string_view bytes) {
    // Face lines are not parsed here, so a malformed one does not keep the points from being read.
    return obj_walk(bytes, [](std::string_view, std::size_t) {});
}

// Without the face walk, a broken face element in the header cannot stop the points from being
// read; mesh_or_points relies on this when ply_mesh has failed.
Points ply_points(std::string_view bytes) { return ply_vertices(bytes, ply_header(bytes, false)); }

Mesh ply_mesh(std::string_view bytes) {
    const PlyHeader h = ply_header(bytes, true);
    Mesh m;
    // The vertices come by the same path as for the points alone, so both readers give the same
    // rows in the same order, which the face indices refer to.
    m.verts = ply_points(bytes);
    m.faces = ply_faces(bytes, h);
    check_faces(m);
    return m;
}

// The result is sorted and rounded to four decimals, so a row's place says nothing about its place
// in the input.
Points unique_points(const Points& v) { return distinct_rounded(v, nullptr); }

// The rows are in file order, neither rounded nor merged, and may hold values that are not finite.
// For STL a shared corner appears once per triangle.
Points read_mesh_points(const std::string& path) {
    refuse_nul(path, RefusalKind::bad_input, UNREADABLE_KIND);
    switch (kind_of(path)) {
        case Kind::stl: return stl_corners(read_scan(path));
        case Kind::ply: return ply_points(read_scan(path));
        case Kind::obj: return obj_points(read_scan(path));
        case Kind::other: break;
    }
    throw Refused(RefusalKind::bad_input, UNREADABLE_KIND);
}

namespace {

Mesh mesh_or_points(const std::string& path) {
    const Kind kind = kind_of(path);
    try {
        Mesh m;
        if (kind == Kind::stl) {
            const Points corners = stl_corners(read_scan(path));
            // Must come before weld, since NaN has no place in the sort order used there.
            check_finite(corners);
            return weld(corners);
        }
        if (kind == Kind::ply) m = ply_mesh(read_scan(path));
        if (kind == Kind::obj) m = obj_mesh(read_scan(path));
        if (kind != Kind::other) {
            // PLY and OBJ vertices are kept as the file has them, unrounded and in file order,
            // because their faces index these rows.
            check_finite(m.verts);
            return m;
        }
    } catch (const MeshParseError&) {
        // The triangles are unusable: the bare points below still place the scan.
    }
    // Reads the file again, without its faces. If the vertices themselves cannot be parsed, the
    // error is thrown once more and this time reaches read_mesh. A file of another kind is refused
    // here.
    Points points = read_mesh_points(path);
    // In contrast to the attempt above, points that are not finite are dropped here instead of
    // failing the scan. This also has to happen before unique_points sorts.
    std::erase_if(points, [](const Vec3& p) {
        return !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]);
    });
    return {unique_points(points), std::nullopt};
}

// What keeps a scan from being read, in the words of the user's answer.
std::string unreadable_reason(const std::filesystem::filesystem_error& e) {
    // Compared with the portable error conditions, so that the platform's own codes map onto them.
    // Other errors carry the system's message.
    if (e.code() == std::errc::is_a_directory) return "the path names a folder";
    if (e.code() == std::errc::no_such_file_or_directory) return "there is no file at this path";
    return "the file cannot be opened (" + e.code().message() + ")";
}

Refused unreadable(const std::string& reason) {
    return Refused(RefusalKind::bad_input, "This scan file cannot be read: " + reason + ".");
}

}  // namespace

Mesh read_mesh(const std::string& path) {
    refuse_nul(path, RefusalKind::bad_input, UNREADABLE_KIND);
    // A scan is the user's file, not the program's: whatever keeps it from being read is told as such.
    try {
        // Parse errors arrive here only after the fallback to bare points has failed as well.
        return mesh_or_points(path);
    } catch (const MeshParseError& e) {
        throw unreadable(e.what());
    } catch (const MissingFormat& e) {
        throw unreadable(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        throw unreadable(unreadable_reason(e));
    }
}

}  // namespace qv::matching
