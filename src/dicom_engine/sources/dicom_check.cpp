// The bounded walk over a DICOM file's elements that runs before the DICOM library sees the file.
#include "dicom_engine/sources/dicom_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace qv::sources {

namespace {

constexpr std::uint64_t UNDEFINED = 0xFFFFFFFFu;
constexpr std::uint32_t PIXEL_DATA = 0x7FE00010u;

// Bytes of the file, read at any offset; reading past the end fails.
class Bytes {
public:
    virtual ~Bytes() = default;
    std::uint64_t size() const { return size_; }
    virtual bool read(std::uint64_t at, void* out, std::size_t n) = 0;

protected:
    std::uint64_t size_ = 0;
};

class MemoryBytes final : public Bytes {
public:
    explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) { size_ = bytes.size(); }
    bool read(std::uint64_t at, void* out, std::size_t n) override {
        if (at > size_ || n > size_ - at) return false;
        std::memcpy(out, bytes_.data() + at, n);
        return true;
    }

private:
    std::string_view bytes_;
};

// A file read through one window of 64 KB: the headers before the pixel data are read once, and
// the pixel data itself is skipped.
class FileBytes final : public Bytes {
public:
    FileBytes(std::ifstream& in, std::uint64_t size) : in_(in) { size_ = size; }
    bool read(std::uint64_t at, void* out, std::size_t n) override {
        if (at > size_ || n > size_ - at) return false;
        if (at < start_ || at + n > start_ + window_.size()) {
            const std::uint64_t length = std::min<std::uint64_t>(size_ - at, std::max<std::size_t>(WINDOW, n));
            window_.resize(static_cast<std::size_t>(length));
            in_.clear();
            in_.seekg(static_cast<std::streamoff>(at));
            in_.read(window_.data(), static_cast<std::streamsize>(length));
            if (in_.gcount() != static_cast<std::streamsize>(length)) {
                window_.clear();
                return false;
            }
            start_ = at;
        }
        std::memcpy(out, window_.data() + (at - start_), n);
        return true;
    }

private:
    static constexpr std::size_t WINDOW = 64 * 1024;
    std::ifstream& in_;
    std::vector<char> window_;
    std::uint64_t start_ = 0;
};

bool is_letter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// Value representations whose length field is four bytes after two reserved ones.
bool long_form(const char vr[2]) {
    static constexpr std::array<const char*, 13> LONG = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                         "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(LONG.begin(), LONG.end(), [&](const char* v) { return v[0] == vr[0] && v[1] == vr[1]; });
}

struct Syntax {
    bool known = false;
    bool little = true;
    bool explicit_vr = true;
    bool encapsulated = false;
};

// The transfer syntaxes the DICOM library decodes; deflated data sets are refused, since their
// elements could only be checked after inflating them.
Syntax syntax_of(const std::string& uid) {
    if (uid == "1.2.840.10008.1.2") return {true, true, false, false};
    if (uid == "1.2.840.10008.1.2.1") return {true, true, true, false};
    if (uid == "1.2.840.10008.1.2.2") return {true, false, true, false};
    static const std::array<const char*, 11> COMPRESSED = {
        "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
        "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91",
        "1.2.840.10008.1.2.4.92", "1.2.840.10008.1.2.4.93", "1.2.840.10008.1.2.5"};
    for (const char* c : COMPRESSED)
        if (uid == c) return {true, true, true, true};
    return {};
}

class Walk {
public:
    Walk(Bytes& in, DicomCheck& out) : in_(in), out_(out) {}

    bool run() {
        if (in_.size() < 132) return fail("shorter than the preamble");
        char magic[4];
        if (!in_.read(128, magic, 4) || std::memcmp(magic, "DICM", 4) != 0) return fail("no DICM after the preamble");
        out_.dicom = true;
        std::uint64_t pos = 132;
        std::string uid;
        if (!meta(pos, uid)) return false;
        const Syntax syntax = syntax_of(uid);
        if (!syntax.known) return fail("a transfer syntax that is not read");
        little_ = syntax.little;
        encapsulated_syntax_ = syntax.encapsulated;
        if (!data_set(pos, in_.size(), false, 0, true, syntax.explicit_vr)) return false;
        return grid();
    }

private:
    bool fail(const char* why) {
        out_.problem = why;
        return false;
    }
    std::uint16_t u16(const unsigned char* p) const {
        return little_ ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }
    std::uint32_t u32(const unsigned char* p) const {
        const std::uint32_t a = p[0], b = p[1], c = p[2], d = p[3];
        return little_ ? (a | (b << 8) | (c << 16) | (d << 24)) : ((a << 24) | (b << 16) | (c << 8) | d);
    }

    // The file meta group: explicit VR little endian whatever the data set uses.
    bool meta(std::uint64_t& pos, std::string& uid) {
        const std::uint64_t end = in_.size();
        bool any = false;
        // The group length, when stated, is where the library expects the group to end.
        std::optional<std::uint64_t> stated_end;
        while (end - pos >= 8) {
            unsigned char h[12];
            if (!in_.read(pos, h, 8)) return fail("a cut meta group");
            if ((h[0] | (h[1] << 8)) != 0x0002) break;
            const std::uint16_t element = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
            const char vr[2] = {static_cast<char>(h[4]), static_cast<char>(h[5])};
            if (!is_letter(h[4]) || !is_letter(h[5])) return fail("a meta group element without its VR");
            std::uint64_t length;
            if (long_form(vr)) {
                if (end - pos < 12 || !in_.read(pos + 8, h + 8, 4)) return fail("a cut meta group");
                length = static_cast<std::uint64_t>(h[8]) | (h[9] << 8) | (h[10] << 16) |
                         (static_cast<std::uint64_t>(h[11]) << 24);
                pos += 12;
            } else {
                length = static_cast<std::uint64_t>(h[6] | (h[7] << 8));
                pos += 8;
            }
            if (length == UNDEFINED) return fail("an undefined length in the meta group");
            if (length > end - pos) return fail("a meta group element runs past the end of the file");
            if (element == 0x0000) {
                if (length != 4) return fail("a meta group length of the wrong size");
                unsigned char v[4];
                if (!in_.read(pos, v, 4)) return fail("a cut meta group");
                stated_end = pos + 4 + (static_cast<std::uint64_t>(v[0]) | (v[1] << 8) | (v[2] << 16) |
                                        (static_cast<std::uint64_t>(v[3]) << 24));
            }
            if (element == 0x0010) {
                if (length > 128) return fail("a transfer syntax longer than a UID");
                uid.assign(static_cast<std::size_t>(length), '\0');
                if (!in_.read(pos, uid.data(), uid.size())) return fail("a cut meta group");
                while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
            }
            pos += length;
            any = true;
        }
        if (!any) return fail("no file meta group");
        if (stated_end && *stated_end != pos) return fail("a meta group whose length is not its stated length");
        if (pos == end) return fail("nothing after the meta group");
        if (uid.empty()) return fail("no transfer syntax");
        return true;
    }

    // Elements in [pos, end). In an item of undefined length the walk ends after its delimiter.
    bool data_set(std::uint64_t& pos, std::uint64_t end, bool undefined_item, int depth, bool top, bool explicit_vr) {
        while (true) {
            if (pos == end) return !undefined_item || fail("an item without its delimiter");
            if (end - pos < 8) return fail("an element cut short");
            unsigned char h[12];
            if (!in_.read(pos, h, 8)) return fail("an element cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            if (group == 0xFFFE) {
                if (element == 0xE00D && undefined_item) {
                    pos += 8;
                    return true;
                }
                return fail("an item tag where an element belongs");
            }
            char vr[2] = {0, 0};
            std::uint64_t length;
            if (explicit_vr && is_letter(h[4]) && is_letter(h[5])) {
                vr[0] = static_cast<char>(h[4]);
                vr[1] = static_cast<char>(h[5]);
                if (long_form(vr)) {
                    if (end - pos < 12 || !in_.read(pos + 8, h + 8, 4)) return fail("an element cut short");
                    length = u32(h + 8);
                    pos += 12;
                } else {
                    length = u16(h + 6);
                    pos += 8;
                }
            } else {
                length = u32(h + 4);
                pos += 8;
            }
            const std::uint32_t tag = (static_cast<std::uint32_t>(group) << 16) | element;
            const bool unknown = vr[0] == 0 || (vr[0] == 'U' && vr[1] == 'N');
            const bool sequence = vr[0] == 'S' && vr[1] == 'Q';
            if (tag == PIXEL_DATA && length == UNDEFINED) {
                if (!fragments(pos, end)) return false;
                if (top) {
                    if (!encapsulated_syntax_) return fail("compressed pixel data in a native transfer syntax");
                    out_.has_pixels = true;
                    out_.encapsulated = true;
                }
                continue;
            }
            if (length == UNDEFINED) {
                if (!sequence && !unknown) return fail("an undefined length outside a sequence");
                // A UN element of undefined length holds its items in implicit VR.
                if (!items(pos, end, true, depth + 1, sequence ? explicit_vr : false)) return false;
                continue;
            }
            if (length > end - pos) return fail("an element runs past the end of its file or item");
            if (sequence || (unknown && starts_with_item(pos, length))) {
                std::uint64_t inner = pos;
                if (!items(inner, pos + length, false, depth + 1, sequence ? explicit_vr : false)) return false;
            }
            if (top) {
                if (tag == PIXEL_DATA) {
                    if (encapsulated_syntax_) return fail("native pixel data in a compressed transfer syntax");
                    out_.has_pixels = true;
                    pixel_length_ = length;
                } else if (!record(tag, pos, length)) {
                    return false;
                }
            }
            pos += length;
        }
    }

    bool starts_with_item(std::uint64_t pos, std::uint64_t length) {
        if (length < 8) return false;
        unsigned char h[4];
        if (!in_.read(pos, h, 4)) return false;
        return u16(h) == 0xFFFE && u16(h + 2) == 0xE000;
    }

    // The items of a sequence in [pos, end).
    bool items(std::uint64_t& pos, std::uint64_t end, bool undefined_length, int depth, bool explicit_vr) {
        if (depth > MAX_SEQUENCE_DEPTH) return fail("sequences nested too deep");
        while (true) {
            if (pos == end) return !undefined_length || fail("a sequence without its delimiter");
            if (end - pos < 8) return fail("an item cut short");
            unsigned char h[8];
            if (!in_.read(pos, h, 8)) return fail("an item cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            const std::uint64_t length = u32(h + 4);
            if (group != 0xFFFE) return fail("a sequence holding something other than items");
            pos += 8;
            if (element == 0xE0DD) {
                if (undefined_length) return true;
                return fail("a sequence delimiter in a sequence of known length");
            }
            if (element != 0xE000) return fail("a sequence holding something other than items");
            if (length == UNDEFINED) {
                if (!data_set(pos, end, true, depth, false, explicit_vr)) return false;
                continue;
            }
            if (length > end - pos) return fail("an item runs past the end of its sequence");
            std::uint64_t inner = pos;
            if (!data_set(inner, pos + length, false, depth, false, explicit_vr)) return false;
            pos += length;
        }
    }

    // Compressed pixel data: the offset table and the fragments, each an item of known length,
    // then the sequence delimiter.
    bool fragments(std::uint64_t& pos, std::uint64_t end) {
        std::uint64_t count = 0;
        while (true) {
            if (end - pos < 8) return fail("compressed pixel data cut short");
            unsigned char h[8];
            if (!in_.read(pos, h, 8)) return fail("compressed pixel data cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            const std::uint64_t length = u32(h + 4);
            pos += 8;
            if (group == 0xFFFE && element == 0xE0DD) {
                if (count < 2) return fail("compressed pixel data without a fragment");
                return true;
            }
            if (group != 0xFFFE || element != 0xE000 || length == UNDEFINED)
                return fail("compressed pixel data holding something other than fragments");
            if (length > end - pos) return fail("a fragment runs past the end of the file");
            pos += length;
            ++count;
        }
    }

    // The image attributes the pixel check needs, from the top level of the data set.
    bool record(std::uint32_t tag, std::uint64_t pos, std::uint64_t length) {
        std::uint64_t* target = nullptr;
        std::optional<std::uint64_t>* optional_target = nullptr;
        switch (tag) {
            case 0x00280010u: target = &rows_; break;
            case 0x00280011u: target = &columns_; break;
            case 0x00280100u: target = &bits_; break;
            case 0x00280002u: target = &samples_; break;
            case 0x00280101u: optional_target = &bits_stored_; break;
            case 0x00280102u: optional_target = &high_bit_; break;
            case 0x00280008u: return number_of_frames(pos, length);
            case 0x0020000Eu: return series_uid(pos, length);
            default: return true;
        }
        if (length != 2) return fail("an image attribute of the wrong length");
        unsigned char v[2];
        if (!in_.read(pos, v, 2)) return fail("an element cut short");
        if (target) *target = u16(v);
        else *optional_target = u16(v);
        return true;
    }

    bool series_uid(std::uint64_t pos, std::uint64_t length) {
        if (length > 128) return fail("a series UID longer than a UID");
        std::string uid(static_cast<std::size_t>(length), '\0');
        if (!in_.read(pos, uid.data(), uid.size())) return fail("an element cut short");
        while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
        out_.series_uid = std::move(uid);
        return true;
    }

    bool number_of_frames(std::uint64_t pos, std::uint64_t length) {
        if (length > 16) return fail("a frame count longer than a number");
        char text[16];
        if (!in_.read(pos, text, static_cast<std::size_t>(length))) return fail("an element cut short");
        std::uint64_t value = 0;
        bool digits = false;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') {
                if (value > 1'000'000'000) return fail("a frame count out of range");
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                digits = true;
            } else if (c != ' ' && c != '\0' && !(c == '+' && !digits)) {
                return fail("a frame count that is no number");
            }
        }
        if (digits && value == 0) return fail("a frame count of zero");
        frames_ = digits ? value : 1;
        return true;
    }

    // The pixel grid against the pixel data.
    bool grid() {
        out_.rows = rows_;
        out_.columns = columns_;
        out_.bits_allocated = bits_;
        out_.samples = samples_ ? samples_ : 1;
        out_.frames = frames_ ? frames_ : 1;
        if (!out_.has_pixels) {
            out_.ok = true;
            return true;
        }
        if (rows_ == 0 || columns_ == 0) return fail("pixel data without rows and columns");
        if (bits_ != 1 && bits_ != 8 && bits_ != 16 && bits_ != 32 && bits_ != 64)
            return fail("pixel data with an unusual number of bits");
        // The library asserts these on reading the image: grey, RGB or RGBA samples, stored bits
        // within the allocated ones and the high bit below the stored ones.
        if (out_.samples != 1 && out_.samples != 3 && out_.samples != 4)
            return fail("pixel data with an unusual number of samples");
        if (bits_stored_ && (*bits_stored_ == 0 || *bits_stored_ > bits_))
            return fail("more bits stored than allocated");
        if (high_bit_ && *high_bit_ >= (bits_stored_ ? *bits_stored_ : bits_))
            return fail("a high bit outside the stored bits");
        // At most 65535^2 x 10^9 x 65535 x 8: kept in 128 bits.
        const unsigned __int128 samples_total =
            static_cast<unsigned __int128>(rows_) * columns_ * out_.frames * out_.samples;
        const unsigned __int128 bytes = bits_ == 1 ? (samples_total + 7) / 8 : samples_total * (bits_ / 8);
        if (bytes > static_cast<unsigned __int128>(UINT64_MAX)) return fail("pixel data claims more bytes than exist");
        out_.decoded_bytes = static_cast<std::uint64_t>(bytes);
        if (!out_.encapsulated) {
            const std::uint64_t need = out_.decoded_bytes;
            const bool padded = need % 2 == 1 && pixel_length_ == need + 1;
            if (pixel_length_ != need && !padded) return fail("pixel data shorter or longer than its grid");
        }
        out_.ok = true;
        return true;
    }

    Bytes& in_;
    DicomCheck& out_;
    bool little_ = true;
    bool encapsulated_syntax_ = false;
    std::uint64_t rows_ = 0, columns_ = 0, bits_ = 0, samples_ = 0, frames_ = 0;
    std::optional<std::uint64_t> bits_stored_, high_bit_;
    std::uint64_t pixel_length_ = 0;
};

DicomCheck checked(Bytes& bytes) {
    DicomCheck out;
    Walk walk(bytes, out);
    if (!walk.run()) out.ok = false;
    return out;
}

}  // namespace

DicomCheck check_dicom_bytes(std::string_view bytes) {
    MemoryBytes in(bytes);
    return checked(in);
}

DicomCheck check_dicom_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        DicomCheck out;
        out.problem = "no regular file";
        return out;
    }
    const std::uint64_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (error || !in) {
        DicomCheck out;
        out.problem = "a file that cannot be opened";
        return out;
    }
    FileBytes bytes(in, size);
    return checked(bytes);
}

}  // namespace qv::sources
