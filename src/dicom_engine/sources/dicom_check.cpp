// The bounded walk over a DICOM file's elements that runs before the DICOM library sees the file.
#include "dicom_engine/sources/dicom_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <zlib.h>

namespace qv::sources {

namespace {

constexpr std::uint64_t UNDEFINED = 0xFFFFFFFFu;
constexpr std::uint32_t PIXEL_DATA = 0x7FE00010u;
constexpr std::uint32_t ICON = 0x00880200u;
constexpr const char* DEFLATED = "1.2.840.10008.1.2.1.99";
// Bounds of a deflated data set: a slice deflates to a few hundred kilobytes, and inflating is
// stopped well before a stream built to inflate a thousandfold fills the memory.
constexpr std::uint64_t MAX_DEFLATED = 256u << 20;
constexpr std::size_t MAX_INFLATED = std::size_t{1} << 30;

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

// Every value representation DICOM defines. An explicit element naming any other pair of letters
// makes the DICOM library end the process when it is met in the meta group.
bool known_vr(const char vr[2]) {
    static constexpr std::array<const char*, 34> KNOWN = {
        "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
        "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    return std::any_of(KNOWN.begin(), KNOWN.end(), [&](const char* v) { return v[0] == vr[0] && v[1] == vr[1]; });
}

// The attributes the DICOM library and the image reader over it take in typed form, with the value
// representations they may be written in. The library asserts that a typed attribute's stated VR
// fits its dictionary's, so one written as another (a pixel spacing as a time, say) ends the process.
// UN always fits: its value is read as the dictionary says.
struct TypedAttribute {
    std::uint32_t tag;
    const char* vrs;   // allowed VRs, each two letters
};
constexpr std::array<TypedAttribute, 62> TYPED = {{
    {0x00020000u, "UL"}, {0x00020001u, "OB"}, {0x00020002u, "UI"}, {0x00020003u, "UI"}, {0x00020010u, "UI"},
    {0x00020012u, "UI"}, {0x00020013u, "SH"}, {0x00020016u, "AE"}, {0x00020100u, "UI"}, {0x00020102u, "OB"},
    {0x00080005u, "CS"}, {0x00080008u, "CS"}, {0x00080016u, "UI"}, {0x00080060u, "CS"}, {0x00180050u, "DS"},
    {0x00180088u, "DS"}, {0x00181164u, "DS"}, {0x00182010u, "DS"}, {0x00186011u, "SQ"}, {0x0018602Cu, "FD"},
    {0x0018602Eu, "FD"}, {0x0020000Du, "UI"}, {0x0020000Eu, "UI"}, {0x00200013u, "IS"}, {0x00200032u, "DS"},
    {0x00200037u, "DS"}, {0x00201041u, "DS"}, {0x00209113u, "SQ"}, {0x00209116u, "SQ"}, {0x00280002u, "US"},
    {0x00280004u, "CS"}, {0x00280006u, "US"}, {0x00280008u, "IS"}, {0x00280009u, "AT"}, {0x00280010u, "US"},
    {0x00280011u, "US"}, {0x00280030u, "DS"}, {0x00280034u, "IS"}, {0x00280100u, "US"}, {0x00280101u, "US"},
    {0x00280102u, "US"}, {0x00280103u, "US"}, {0x00280106u, "USSS"}, {0x00280107u, "USSS"}, {0x00281050u, "DS"},
    {0x00281051u, "DS"}, {0x00281052u, "DS"}, {0x00281053u, "DS"}, {0x00281054u, "LO"}, {0x00281101u, "USSS"},
    {0x00281102u, "USSS"}, {0x00281103u, "USSS"}, {0x00281201u, "OW"}, {0x00281202u, "OW"}, {0x00281203u, "OW"},
    {0x00283010u, "SQ"}, {0x00289110u, "SQ"}, {0x00289145u, "SQ"}, {0x00880200u, "SQ"}, {0x30020011u, "DS"},
    {0x52009229u, "SQ"}, {0x52009230u, "SQ"},
}};
// Overlay planes (groups 6000 to 601E, even) repeat one set of typed attributes.
constexpr std::array<TypedAttribute, 7> OVERLAY = {{
    {0x0010u, "US"}, {0x0011u, "US"}, {0x0040u, "CS"}, {0x0050u, "SS"}, {0x0100u, "US"}, {0x0102u, "US"},
    {0x3000u, "OBOW"},
}};

// A value without the zero bytes and spaces that pad it to an even length.
std::string& cut_padding(std::string& value) {
    while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
    return value;
}

bool listed(const char* vrs, const char vr[2]) {
    for (const char* v = vrs; v[0] && v[1]; v += 2)
        if (v[0] == vr[0] && v[1] == vr[1]) return true;
    return false;
}

// The VRs a typed attribute may be written in; nullptr for an attribute read as any VR.
const char* typed_vrs(std::uint32_t tag) {
    if (tag == PIXEL_DATA) return "OBOW";
    const std::uint16_t group = static_cast<std::uint16_t>(tag >> 16);
    if (group >= 0x6000 && group <= 0x601E && group % 2 == 0) {
        for (const auto& a : OVERLAY)
            if (a.tag == (tag & 0xFFFFu)) return a.vrs;
        return nullptr;
    }
    for (const auto& a : TYPED)
        if (a.tag == tag) return a.vrs;
    return nullptr;
}

// Whether an element stated with `vr` may be handed to the library as `tag`.
bool fits(std::uint32_t tag, const char vr[2]) {
    if (vr[0] == 'U' && vr[1] == 'N') return true;
    const char* vrs = typed_vrs(tag);
    return !vrs || listed(vrs, vr);
}

// A UID as DICOM writes them: numbers without leading zeros joined by single dots, at most 64
// characters, padded with one zero byte. The library asserts on a malformed SOP class.
bool well_formed_uid(std::string_view uid) {
    if (!uid.empty() && uid.back() == '\0') uid.remove_suffix(1);
    if (uid.empty() || uid.size() > 64) return false;
    std::size_t component = 0;   // digits in the current number
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const char c = uid[i];
        if (c == '.') {
            if (component == 0) return false;
            component = 0;
        } else if (c >= '0' && c <= '9') {
            if (component == 1 && uid[i - 1] == '0') return false;
            ++component;
        } else {
            return false;
        }
    }
    return component > 0;
}

struct Syntax {
    bool known = false;
    bool little = true;
    bool explicit_vr = true;
    bool encapsulated = false;
};

// The transfer syntaxes the DICOM library decodes (the deflated one apart, see Walk::deflated).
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
    Walk(Bytes& in, DicomCheck& out) : file_(in), out_(out) {}

    bool run() {
        char magic[4];
        if (file_.size() < 132 || !file_.read(128, magic, 4) || std::memcmp(magic, "DICM", 4) != 0) return raw();
        out_.dicom = true;
        std::uint64_t pos = 132;
        std::string uid;
        if (!meta(pos, uid)) return false;
        if (uid == DEFLATED) return deflated(pos);
        const Syntax syntax = syntax_of(uid);
        if (!syntax.known) return fail("a transfer syntax that is not read");
        little_ = syntax.little;
        encapsulated_syntax_ = syntax.encapsulated;
        rle_ = uid == "1.2.840.10008.1.2.5";
        jpeg_ = uid == "1.2.840.10008.1.2.4.50" || uid == "1.2.840.10008.1.2.4.51" || uid == "1.2.840.10008.1.2.4.57" ||
                uid == "1.2.840.10008.1.2.4.70";
        jpeg_ls_ = uid == "1.2.840.10008.1.2.4.80" || uid == "1.2.840.10008.1.2.4.81";
        jpeg_2000_ = uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91";
        if (!data_set(pos, in_.get().size(), false, 0, true, syntax.explicit_vr, false) || !kind_readable()) return false;
        return grid();
    }

private:
    // A data set written without preamble and meta group, as older systems export: the library takes
    // one whose first element is of group 0008 as little endian, explicit when a VR follows the tag.
    // Its guess is followed only where it cannot be taken for another: a VR DICOM defined from the
    // start, or no pair of capital letters at all. Without a SOP class such a file goes to the
    // library's ACR-NEMA reader, which asserts on every attribute it misses; with one it is read as
    // any DICOM image.
    bool raw() {
        unsigned char h[8];
        if (!file_.read(0, h, 8) || h[0] != 0x08 || h[1] != 0x00) return fail("no DICM after the preamble");
        const char vr[2] = {static_cast<char>(h[4]), static_cast<char>(h[5])};
        static constexpr const char* CLASSIC = "AEASATCSDADSDTFDFLISLOLTOBOFOWPNSHSLSQSSSTTMUIULUNUSUT";
        const bool explicit_vr = is_letter(h[4]) && is_letter(h[5]);
        if (explicit_vr && !listed(CLASSIC, vr)) return fail("a data set of a VR the library may not know");
        out_.dicom = true;
        std::uint64_t pos = 0;
        if (!data_set(pos, in_.get().size(), false, 0, true, explicit_vr, false)) return false;
        if (!sop_class_stated_) return fail("a bare data set without its SOP class");
        return grid();
    }

    // Deflated explicit little endian: the data set after the meta group is one raw deflate stream,
    // which the library inflates as it reads. It is inflated here too, within a bound, and its
    // elements walked as any explicit little endian data set's.
    bool deflated(std::uint64_t pos) {
        const std::uint64_t packed = file_.size() - pos;
        if (packed > MAX_DEFLATED) return fail("a deflated data set too large to check");
        std::string in(static_cast<std::size_t>(packed), '\0');
        if (!file_.read(pos, in.data(), in.size())) return fail("a deflated data set cut short");
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("a deflated data set that cannot be inflated");
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        int status = Z_OK;
        while (status == Z_OK) {
            if (inflated_.size() >= MAX_INFLATED) break;
            const std::size_t have = inflated_.size();
            inflated_.resize(std::min<std::size_t>(MAX_INFLATED, std::max<std::size_t>(have * 2, 64 * 1024)));
            z.next_out = reinterpret_cast<Bytef*>(inflated_.data() + have);
            z.avail_out = static_cast<uInt>(inflated_.size() - have);
            status = inflate(&z, Z_NO_FLUSH);
            inflated_.resize(inflated_.size() - z.avail_out);
            if (status == Z_BUF_ERROR && z.avail_in > 0) status = Z_OK;
        }
        inflateEnd(&z);
        if (status != Z_STREAM_END) return fail("a deflated data set that does not inflate whole");
        inflated_bytes_.emplace(inflated_);
        in_ = *inflated_bytes_;
        std::uint64_t at = 0;
        if (!data_set(at, in_.get().size(), false, 0, true, true, false) || !kind_readable()) return false;
        return grid();
    }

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
        const std::uint64_t end = in_.get().size();
        bool any = false;
        // The group length, when stated, is where the library expects the group to end.
        std::optional<std::uint64_t> stated_end;
        std::optional<std::uint16_t> previous;
        while (end - pos >= 8) {
            unsigned char h[12];
            if (!in_.get().read(pos, h, 8)) return fail("a cut meta group");
            if ((h[0] | (h[1] << 8)) != 0x0002) break;
            const std::uint16_t element = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
            if (previous && element <= *previous) return fail("meta group elements out of order");
            previous = element;
            const char vr[2] = {static_cast<char>(h[4]), static_cast<char>(h[5])};
            if (!is_letter(h[4]) || !is_letter(h[5])) return fail("a meta group element without its VR");
            if (!known_vr(vr)) return fail("a meta group element of an unknown VR");
            // The library reads the meta group as plain values: a sequence there ends the process.
            if (vr[0] == 'S' && vr[1] == 'Q') return fail("a sequence in the meta group");
            if (!fits(0x00020000u | element, vr)) return fail("a meta group element of the wrong VR");
            std::uint64_t length;
            if (long_form(vr)) {
                if (end - pos < 12 || !in_.get().read(pos + 8, h + 8, 4)) return fail("a cut meta group");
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
                if (!in_.get().read(pos, v, 4)) return fail("a cut meta group");
                stated_end = pos + 4 + (static_cast<std::uint64_t>(v[0]) | (v[1] << 8) | (v[2] << 16) |
                                        (static_cast<std::uint64_t>(v[3]) << 24));
            }
            if (element == 0x0002 && !sop_class(pos, length, &meta_sop_class_)) return false;
            if (element == 0x0010) {
                if (length > 128) return fail("a transfer syntax longer than a UID");
                uid.assign(static_cast<std::size_t>(length), '\0');
                if (!in_.get().read(pos, uid.data(), uid.size())) return fail("a cut meta group");
                cut_padding(uid);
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

    // The image attributes one data set states (the file's own, or an item's such as an icon).
    struct Attributes {
        std::uint64_t rows = 0, columns = 0, bits = 0, samples = 0;
        std::optional<std::uint64_t> bits_allocated, samples_stated, bits_stored, high_bit, planar, representation;
        bool rescaled = false;   // a rescale intercept or slope stated
        std::optional<std::string> photometric;
    };

    // Elements in [pos, end), then what they state checked against each other. In an item of
    // undefined length the walk ends after its delimiter.
    bool data_set(std::uint64_t& pos, std::uint64_t end, bool undefined_item, int depth, bool top, bool explicit_vr,
                  bool icon) {
        Attributes local;
        Attributes& stated = top ? top_ : local;
        // Only the file's own pixels can be compressed: an item's (an icon's) are always native.
        const bool native = !top || !encapsulated_syntax_;
        if (!elements(pos, end, undefined_item, depth, top, explicit_vr, stated) || !consistent(stated, native))
            return false;
        if (top && native && !raw_readable(stated)) return false;
        if (top && !overlays_readable(stated)) return false;
        // The library reads an icon's photometric interpretation without looking whether it is there.
        if (icon && (!stated.photometric || stated.photometric->empty()))
            return fail("an icon without its photometric interpretation");
        return true;
    }

    // The library asserts on these wherever it builds an image from them, the file's or an icon's:
    // grey, RGB or RGBA samples, stored bits within the allocated ones, the high bit below the
    // stored ones, and a photometric interpretation it knows. Palette colour (which no CT uses) is
    // refused: its lookup tables are read with assertions on every size. Native pixels must be in a
    // colour space they are stored in whole: the library's reader of native pixels copies a
    // subsampled (422, 420) or compression-only (ICT, RCT) one as if it were whole, past the end of
    // what it read.
    bool consistent(const Attributes& a, bool native) {
        if (a.samples_stated && *a.samples_stated != 1 && *a.samples_stated != 3 && *a.samples_stated != 4)
            return fail("pixel data with an unusual number of samples");
        if (a.bits_allocated && *a.bits_allocated != 1 && *a.bits_allocated != 8 && *a.bits_allocated != 16 &&
            *a.bits_allocated != 32 && *a.bits_allocated != 64)
            return fail("pixel data with an unusual number of bits");
        const std::uint64_t allocated = a.bits_allocated.value_or(0);
        if (a.bits_stored && (*a.bits_stored == 0 || (a.bits_allocated && *a.bits_stored > allocated)))
            return fail("more bits stored than allocated");
        if (a.high_bit && (a.bits_stored || a.bits_allocated) &&
            *a.high_bit >= (a.bits_stored ? *a.bits_stored : allocated))
            return fail("a high bit outside the stored bits");
        if (a.photometric) {
            static constexpr std::array<const char*, 9> KNOWN = {
                "MONOCHROME1", "MONOCHROME2", "RGB", "YBR_FULL", "YBR_FULL_422", "YBR_PARTIAL_422",
                "YBR_PARTIAL_420", "YBR_ICT", "YBR_RCT"};
            if (std::find(KNOWN.begin(), KNOWN.end(), *a.photometric) == KNOWN.end())
                return fail("a photometric interpretation that is not read");
            static constexpr std::array<const char*, 4> WHOLE = {"MONOCHROME1", "MONOCHROME2", "RGB", "YBR_FULL"};
            if (native && std::find(WHOLE.begin(), WHOLE.end(), *a.photometric) == WHOLE.end())
                return fail("uncompressed pixel data in a subsampled or compressed colour space");
            // The library asserts on colour pixels of one bit or of a planar configuration other
            // than interleaved (0) or by plane (1).
            const bool colour = !a.photometric->starts_with("MONOCHROME");
            if (colour && allocated == 1) return fail("colour pixels of one bit");
            if (colour && a.planar && *a.planar > 1) return fail("colour pixels of an unknown planar configuration");
        }
        return true;
    }

    // The library's reader of native pixels asserts on unused high bits in any but 16-bit samples
    // (8-bit samples of 12 stored bits, say), and on one-bit pixels that are signed or rescaled.
    bool raw_readable(const Attributes& a) {
        const std::uint64_t allocated = a.bits_allocated.value_or(0);
        if (allocated != 16 && a.bits_stored && *a.bits_stored != allocated)
            return fail("native pixels with unused high bits in samples other than 16-bit ones");
        if (allocated == 1 && (a.rescaled || a.representation.value_or(0) != 0))
            return fail("one-bit pixels that are signed or rescaled");
        return true;
    }

    // An overlay without its own data lies in the pixels' unused bits; the library takes it out of
    // them a byte of 8 overlay bits at a time, asserting that its rows times columns fill whole bytes.
    // An overlay in a file stating no bits of its pixels ends its ACR-NEMA reader (which also reads
    // files of a SOP class it does not know) on an assertion about them.
    bool overlays_readable(const Attributes& a) {
        for (const Overlay& o : overlays_) {
            if (o.rows && o.columns && !o.data && (*o.rows * *o.columns) % 8 != 0)
                return fail("an overlay in the pixel data that fills no whole number of bytes");
            if (o.stated && !a.bits_allocated) return fail("an overlay in a file that states no bits of its pixels");
        }
        return true;
    }

    bool elements(std::uint64_t& pos, std::uint64_t end, bool undefined_item, int depth, bool top, bool explicit_vr,
                  Attributes& stated) {
        std::optional<std::uint32_t> previous;
        while (true) {
            if (pos == end) return !undefined_item || fail("an item without its delimiter");
            if (end - pos < 8) return fail("an element cut short");
            unsigned char h[12];
            if (!in_.get().read(pos, h, 8)) return fail("an element cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            if (group == 0xFFFE) {
                if (element == 0xE00D && undefined_item) {
                    if (u32(h + 4) != 0) return fail("a delimiter with a length");
                    pos += 8;
                    return true;
                }
                return fail("an item tag where an element belongs");
            }
            char vr[2] = {0, 0};
            std::uint64_t length;
            if (explicit_vr) {
                vr[0] = static_cast<char>(h[4]);
                vr[1] = static_cast<char>(h[5]);
                // The library's fallbacks for an element without its VR read lengths other than
                // this walk does, and assert on what they then meet.
                if (!known_vr(vr)) return fail("an element of an unknown VR");
                if (long_form(vr)) {
                    if (end - pos < 12 || !in_.get().read(pos + 8, h + 8, 4)) return fail("an element cut short");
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
            // The library keeps the first of two elements of one tag, and sorts the rest: a data
            // set out of order would be read otherwise than this walk reads it.
            if (previous && tag <= *previous) return fail("elements out of order");
            previous = tag;
            if (vr[0] != 0 && !fits(tag, vr)) return fail("an image attribute of the wrong VR");
            if (!value_fits(tag, vr, length)) return false;
            const bool unknown = vr[0] == 0 || (vr[0] == 'U' && vr[1] == 'N');
            const bool sequence = vr[0] == 'S' && vr[1] == 'Q';
            if (tag == PIXEL_DATA && length == UNDEFINED) {
                if (!fragments(pos, end, top)) return false;
                if (top) {
                    if (!encapsulated_syntax_) return fail("compressed pixel data in a native transfer syntax");
                    out_.has_pixels = true;
                    out_.encapsulated = true;
                }
                continue;
            }
            if (length == UNDEFINED) {
                if (!sequence && !unknown) return fail("an undefined length outside a sequence");
                // Items where the library expects a value: it asserts on finding no value there.
                if (const char* vrs = typed_vrs(tag); vrs && !listed(vrs, "SQ"))
                    return fail("an image attribute holding items");
                // A UN element of undefined length holds its items in implicit VR.
                if (!items(pos, end, true, depth + 1, sequence ? explicit_vr : false, top && tag == ICON)) return false;
                continue;
            }
            if (length > end - pos) return fail("an element runs past the end of its file or item");
            if (sequence || (unknown && starts_with_item(pos, length))) {
                std::uint64_t inner = pos;
                if (!items(inner, pos + length, false, depth + 1, sequence ? explicit_vr : false, top && tag == ICON))
                    return false;
            }
            if (top && tag == PIXEL_DATA) {
                if (encapsulated_syntax_) return fail("native pixel data in a compressed transfer syntax");
                out_.has_pixels = true;
                pixel_length_ = length;
            } else if (!record(tag, pos, length, top, stated)) {
                return false;
            }
            pos += length;
        }
    }

    // Binary values are read as whole numbers of their kind: the library asserts on a length that
    // is not a multiple of the kind's size, and it has no text form for the 64-bit and long kinds it
    // turns every public element into. Without a stated VR the typed attributes' own VR counts.
    bool value_fits(std::uint32_t tag, const char vr[2], std::uint64_t length) {
        if (length == UNDEFINED) return true;
        char kind[2] = {vr[0], vr[1]};
        if (kind[0] == 0) {
            const char* vrs = typed_vrs(tag);
            if (!vrs || vrs[2] != 0) return true;   // untyped, or more than one VR allowed
            kind[0] = vrs[0];
            kind[1] = vrs[1];
        }
        static constexpr std::array<std::pair<const char*, int>, 14> SIZES = {{
            {"AT", 4}, {"FL", 4}, {"FD", 8}, {"OF", 4}, {"OD", 8}, {"OL", 4}, {"OV", 8},
            {"OW", 2}, {"SL", 4}, {"SS", 2}, {"SV", 8}, {"UL", 4}, {"US", 2}, {"UV", 8}}};
        for (const auto& [name, bytes] : SIZES)
            if (name[0] == kind[0] && name[1] == kind[1] && length % static_cast<std::uint64_t>(bytes) != 0)
                return fail("a binary value of a broken length");
        const bool public_element = (tag >> 16) % 2 == 0;
        if (public_element && vr[0] != 0 && (listed("ODOLOVSVUV", vr))) return fail("a public element of a VR that is not read");
        return true;
    }

    bool starts_with_item(std::uint64_t pos, std::uint64_t length) {
        if (length < 8) return false;
        unsigned char h[4];
        if (!in_.get().read(pos, h, 4)) return false;
        return u16(h) == 0xFFFE && u16(h + 2) == 0xE000;
    }

    // The items of a sequence in [pos, end).
    // The items of an icon sequence are icons; the library takes the first item without looking
    // whether there is one.
    bool items(std::uint64_t& pos, std::uint64_t end, bool undefined_length, int depth, bool explicit_vr, bool icon) {
        if (depth > MAX_SEQUENCE_DEPTH) return fail("sequences nested too deep");
        bool any = false;
        while (true) {
            if (pos == end) {
                if (undefined_length) return fail("a sequence without its delimiter");
                return !icon || any || fail("an icon sequence without an icon");
            }
            if (end - pos < 8) return fail("an item cut short");
            unsigned char h[8];
            if (!in_.get().read(pos, h, 8)) return fail("an item cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            const std::uint64_t length = u32(h + 4);
            if (group != 0xFFFE) return fail("a sequence holding something other than items");
            pos += 8;
            if (element == 0xE0DD) {
                if (length != 0) return fail("a delimiter with a length");
                if (icon && !any) return fail("an icon sequence without an icon");
                if (undefined_length) return true;
                return fail("a sequence delimiter in a sequence of known length");
            }
            if (element != 0xE000) return fail("a sequence holding something other than items");
            if (length == UNDEFINED) {
                any = true;
                if (!data_set(pos, end, true, depth, false, explicit_vr, icon)) return false;
                continue;
            }
            if (length > end - pos) return fail("an item runs past the end of its sequence");
            std::uint64_t inner = pos;
            any = true;
            if (!data_set(inner, pos + length, false, depth, false, explicit_vr, icon)) return false;
            pos += length;
        }
    }

    // Compressed pixel data: the offset table and the fragments, each an item of known length,
    // then the sequence delimiter.
    bool fragments(std::uint64_t& pos, std::uint64_t end, bool top) {
        std::uint64_t count = 0;
        while (true) {
            if (end - pos < 8) return fail("compressed pixel data cut short");
            unsigned char h[8];
            if (!in_.get().read(pos, h, 8)) return fail("compressed pixel data cut short");
            const std::uint16_t group = u16(h), element = u16(h + 2);
            const std::uint64_t length = u32(h + 4);
            pos += 8;
            if (group == 0xFFFE && element == 0xE0DD) {
                // The library reads a delimiter's stated length as a fragment's: 4 GB claimed by 8 bytes.
                if (length != 0) return fail("a delimiter with a length");
                if (count < 2) return fail("compressed pixel data without a fragment");
                return true;
            }
            if (group != 0xFFFE || element != 0xE000 || length == UNDEFINED)
                return fail("compressed pixel data holding something other than fragments");
            if (length > end - pos) return fail("a fragment runs past the end of the file");
            // The first item is the offset table.
            if (top && count > 0) fragments_.push_back({pos, length});
            pos += length;
            ++count;
        }
    }

    // The image attributes of a data set at any depth; the frame count and the series only from the
    // file's own data set.
    bool record(std::uint32_t tag, std::uint64_t pos, std::uint64_t length, bool top, Attributes& a) {
        const std::uint16_t group = static_cast<std::uint16_t>(tag >> 16);
        // The library takes every even group 60xx for an overlay, beyond the 6000-601E DICOM defines.
        if (top && (group & 0xFF00u) == 0x6000u && group % 2 == 0) return overlay(tag, pos, length);
        std::uint64_t* target = nullptr;
        std::optional<std::uint64_t>* optional_target = nullptr;
        switch (tag) {
            case 0x00280010u: target = &a.rows; break;
            case 0x00280011u: target = &a.columns; break;
            case 0x00280100u: optional_target = &a.bits_allocated; break;
            case 0x00280002u: optional_target = &a.samples_stated; break;
            case 0x00280101u: optional_target = &a.bits_stored; break;
            case 0x00280102u: optional_target = &a.high_bit; break;
            case 0x00280006u: optional_target = &a.planar; break;
            case 0x00280103u: optional_target = &a.representation; break;
            case 0x00281052u:
            case 0x00281053u: a.rescaled = true; return true;
            case 0x00280004u: return photometric(pos, length, a);
            case 0x00080016u:
                sop_class_stated_ = sop_class_stated_ || top;
                return sop_class(pos, length, top ? &sop_class_ : nullptr);
            case 0x00080010u: return recognition_code(pos, length);
            case 0x00280008u: return !top || number_of_frames(pos, length);
            case 0x0020000Eu: return !top || uid_text(pos, length, out_.series_uid, "a series UID longer than a UID");
            case 0x00080018u: return !top || uid_text(pos, length, out_.instance_uid, "an instance UID longer than a UID");
            default: return true;
        }
        if (length != 2) return fail("an image attribute of the wrong length");
        unsigned char v[2];
        if (!in_.get().read(pos, v, 2)) return fail("an element cut short");
        if (target) *target = u16(v);
        else *optional_target = u16(v);
        return true;
    }

    bool overlay(std::uint32_t tag, std::uint64_t pos, std::uint64_t length) {
        Overlay& o = overlays_[((tag >> 16) - 0x6000) / 2];
        const std::uint32_t element = tag & 0xFFFFu;
        o.stated = true;
        if (element == 0x3000) o.data = true;
        if (element != 0x0010 && element != 0x0011) return true;
        if (length != 2) return fail("an overlay attribute of the wrong length");
        unsigned char v[2];
        if (!in_.get().read(pos, v, 2)) return fail("an element cut short");
        (element == 0x0010 ? o.rows : o.columns) = u16(v);
        return true;
    }

    bool sop_class(std::uint64_t pos, std::uint64_t length, std::string* into = nullptr) {
        if (length > 128) return fail("a SOP class longer than a UID");
        std::string uid(static_cast<std::size_t>(length), '\0');
        if (!in_.get().read(pos, uid.data(), uid.size())) return fail("an element cut short");
        if (!well_formed_uid(uid)) return fail("a SOP class that is no UID");
        if (into) *into = std::move(cut_padding(uid));
        return true;
    }

    // The library takes a file's kind from its data set's SOP class, and from the meta group's when
    // the data set states none it knows; it asserts on a meta group's that names a standard storage
    // class holding no image (a report, a structure set, raw data). Such a file passes only when its
    // data set states the same class itself.
    bool kind_readable() {
        constexpr std::string_view STORAGE = "1.2.840.10008.5.1.4.1.1.";
        const std::string_view meta = meta_sop_class_;
        if (sop_class_ == meta_sop_class_ || !meta.starts_with(STORAGE)) return true;
        const std::string_view rest = meta.substr(STORAGE.size());
        const std::string_view family = rest.substr(0, rest.find('.'));
        // Radiographs, CT, ultrasound, MR, secondary capture, X-ray angiography, tomosynthesis,
        // nuclear medicine, visible light, PET, and the RT image (481.1) among the RT objects.
        static constexpr std::array<std::string_view, 12> IMAGES = {"1", "2", "3", "4", "6", "7", "12", "13", "20", "77", "128", "130"};
        if (std::find(IMAGES.begin(), IMAGES.end(), family) != IMAGES.end()) return true;
        if (rest == "481.1" || rest.starts_with("481.1.")) return true;
        return fail("a meta group naming a SOP class that holds no image, which the data set does not state");
    }

    // The retired ACR-NEMA recognition code, which the library asserts names ACR-NEMA.
    // The library's ACR-NEMA reader takes the code's whole value and asserts on any but these four
    // (the fuzzer found "ACRNEMA2.2" with its padding in a bare data set).
    bool recognition_code(std::uint64_t pos, std::uint64_t length) {
        if (length > 32) return fail("a recognition code of no ACR-NEMA file");
        std::string code(static_cast<std::size_t>(length), '\0');
        if (!in_.get().read(pos, code.data(), code.size())) return fail("an element cut short");
        if (code != "ACR-NEMA 1.0" && code != "ACR-NEMA 2.0" && code != "ACRNEMA_LIBIDO_1.0" && code != "ACRNEMA_LIBIDO_1.1")
            return fail("a recognition code of no ACR-NEMA file");
        return true;
    }

    bool photometric(std::uint64_t pos, std::uint64_t length, Attributes& a) {
        if (length > 16) return fail("a photometric interpretation longer than a code");
        std::string text(static_cast<std::size_t>(length), '\0');
        if (!in_.get().read(pos, text.data(), text.size())) return fail("an element cut short");
        cut_padding(text);
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        a.photometric = std::move(text);
        return true;
    }

    bool uid_text(std::uint64_t pos, std::uint64_t length, std::string& into, const char* too_long) {
        if (length > 128) return fail(too_long);
        std::string uid(static_cast<std::size_t>(length), '\0');
        if (!in_.get().read(pos, uid.data(), uid.size())) return fail("an element cut short");
        cut_padding(uid);
        into = std::move(uid);
        return true;
    }

    bool number_of_frames(std::uint64_t pos, std::uint64_t length) {
        if (length > 16) return fail("a frame count longer than a number");
        char text[16];
        if (!in_.get().read(pos, text, static_cast<std::size_t>(length))) return fail("an element cut short");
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
        const std::uint64_t bits = top_.bits_allocated.value_or(0);
        out_.rows = top_.rows;
        out_.columns = top_.columns;
        out_.bits_allocated = bits;
        out_.samples = top_.samples_stated.value_or(1);
        out_.frames = frames_ ? frames_ : 1;
        if (!out_.has_pixels) {
            out_.ok = true;
            return true;
        }
        if (top_.rows == 0 || top_.columns == 0) return fail("pixel data without rows and columns");
        if (bits == 0) return fail("pixel data with an unusual number of bits");
        // At most 65535^2 x 10^9 x 65535 x 8: kept in 128 bits.
        const unsigned __int128 samples_total =
            static_cast<unsigned __int128>(top_.rows) * top_.columns * out_.frames * out_.samples;
        const unsigned __int128 bytes = bits == 1 ? (samples_total + 7) / 8 : samples_total * (bits / 8);
        if (bytes > static_cast<unsigned __int128>(UINT64_MAX)) return fail("pixel data claims more bytes than exist");
        out_.decoded_bytes = static_cast<std::uint64_t>(bytes);
        // Bytes after the grid's (padding, trailing bytes of an exporter) are never read.
        if (!out_.encapsulated && pixel_length_ < out_.decoded_bytes) return fail("pixel data shorter than its grid");
        if (rle_ && !run_lengths()) return false;
        if ((jpeg_ || jpeg_ls_ || jpeg_2000_) && !jpeg_headers()) return false;
        out_.ok = true;
        return true;
    }

    // RLE frames decode as the grid says. The library's RLE decoder trusts the segment count and
    // offsets of each frame's header and asserts that every segment decodes to exactly its size,
    // so each frame is walked here as the decoder walks it, counting bytes, writing none.
    bool run_lengths() {
        const std::uint64_t bits = out_.bits_allocated;
        if (bits != 8 && bits != 16 && bits != 32) return fail("RLE pixel data of an unusual number of bits");
        if (out_.samples != 1 && out_.samples != 3) return fail("RLE pixel data of an unusual number of samples");
        if (fragments_.size() != out_.frames) return fail("RLE pixel data without one fragment a frame");
        const std::uint64_t segments = out_.samples * (bits / 8);
        const std::uint64_t segment_size = out_.rows * out_.columns;
        for (const auto& [start, length] : fragments_) {
            unsigned char header[64];
            if (length < 64 || !in_.get().read(start, header, 64)) return fail("an RLE frame without its header");
            auto le32 = [&](int i) {
                const unsigned char* p = header + 4 * i;
                return static_cast<std::uint64_t>(p[0]) | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
            };
            if (le32(0) != segments) return fail("an RLE frame of another number of segments than its pixels need");
            for (std::uint64_t i = 0; i < segments; ++i) {
                const std::uint64_t from = le32(static_cast<int>(i) + 1);
                const std::uint64_t to = i + 1 < segments ? le32(static_cast<int>(i) + 2) : length;
                if ((i == 0 && from != 64) || from >= to || to > length) return fail("an RLE frame whose segments overlap");
                if (!segment(start + from, start + length, segment_size)) return false;
            }
        }
        return true;
    }

    // The JPEG header of each frame up to its scan, as the JPEG decoder reads it. The library asserts
    // on every warning the decoder gives there (bytes between markers, a JFIF version it does not
    // know) and on component counts and precisions other than grey or three-colour 2 to 16 bits. The
    // frame's size must be the grid's: the JPEG-LS and JPEG 2000 decoders write a frame of the size
    // its own header states into a buffer of the grid's size. JPEG 2000 frames are bare codestreams.
    bool jpeg_headers() {
        if (fragments_.empty()) return fail("JPEG pixel data without a frame");
        // A frame's first fragment starts the frame; with one frame every fragment is part of it.
        const std::size_t frames = out_.frames == 1 ? 1 : fragments_.size();
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t start = fragments_[i].start, end = start + fragments_[i].length;
            if (!(jpeg_2000_ ? codestream_header(start, end) : jpeg_header(start, end))) return false;
        }
        // Each frame ends with its end marker (and at most the byte that pads a fragment to an even
        // length): the library's decoder, given a frame without one, never stops asking for more.
        for (std::size_t i = 0; i < fragments_.size(); ++i) {
            if (frames == 1 && i + 1 < fragments_.size()) continue;
            const auto& [start, length] = fragments_[i];
            unsigned char tail[3] = {};
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, 3));
            if (!in_.get().read(start + length - n, tail + 3 - n, n)) return fail("a JPEG frame cut short");
            const bool ends = (tail[1] == 0xFF && tail[2] == 0xD9) || (tail[0] == 0xFF && tail[1] == 0xD9 && tail[2] == 0);
            if (!ends) return fail("a JPEG frame without its end");
        }
        return true;
    }

    bool jpeg_header(std::uint64_t at, std::uint64_t end) {
        auto byte = [&](std::uint64_t where, unsigned char& b) { return where < end && in_.get().read(where, &b, 1); };
        unsigned char b0, b1;
        if (!byte(at, b0) || !byte(at + 1, b1) || b0 != 0xFF || b1 != 0xD8) return fail("a JPEG frame without its start");
        at += 2;
        bool frame_header = false;
        while (true) {
            unsigned char marker;
            if (!byte(at, b0) || b0 != 0xFF) return fail("bytes between JPEG markers");
            do {
                if (!byte(++at, marker)) return fail("a JPEG header cut short");
            } while (marker == 0xFF);
            ++at;
            if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7))
                return fail("a JPEG marker out of place");
            unsigned char l[2];
            if (!byte(at, l[0]) || !byte(at + 1, l[1])) return fail("a JPEG header cut short");
            const std::uint64_t length = (static_cast<std::uint64_t>(l[0]) << 8) | l[1];
            if (length < 2 || length > end - at) return fail("a JPEG segment past its frame");
            if (marker == 0xDA) return frame_header || fail("a JPEG scan before its frame header");
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                unsigned char sof[6];
                if (length < 8 || !in_.get().read(at + 2, sof, 6)) return fail("a JPEG frame header cut short");
                const unsigned precision = sof[0], components = sof[5];
                const bool lossless = marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF;
                const bool known = lossless ? precision >= 2 && precision <= 16 : precision == 8 || precision == 12;
                if (!known || (components != 1 && components != 3)) return fail("a JPEG frame of an unusual layout");
                if (!frame_fits(sof)) return false;
                frame_header = true;
            } else if (marker == 0xF7 && jpeg_ls_) {
                unsigned char sof[6];
                if (length < 8 || !in_.get().read(at + 2, sof, 6)) return fail("a JPEG frame header cut short");
                if (sof[0] < 2 || sof[0] > 16 || (sof[5] != 1 && sof[5] != 3)) return fail("a JPEG frame of an unusual layout");
                if (!frame_fits(sof)) return false;
                frame_header = true;
            } else if (marker == 0xE0 && length >= 7) {
                unsigned char app[5];
                if (!in_.get().read(at + 2, app, 5)) return fail("a JPEG header cut short");
                if (std::memcmp(app, "JFIF\0", 5) == 0) {
                    unsigned char major;
                    if (length < 8 || !byte(at + 7, major) || major != 1) return fail("a JFIF version that is not read");
                }
            } else if (marker == 0xEE && length >= 14) {
                unsigned char app[12];   // "Adobe", version, two flag words, the colour transform
                if (!in_.get().read(at + 2, app, 12)) return fail("a JPEG header cut short");
                if (std::memcmp(app, "Adobe", 5) == 0 && app[11] > 2) return fail("a colour transform that is not read");
            }
            at += length;
        }
    }

    // A frame header's rows, columns and components (after its precision byte) against the grid,
    // and its precision within the allocated bits.
    bool frame_fits(const unsigned char sof[6]) {
        const std::uint64_t rows = (static_cast<std::uint64_t>(sof[1]) << 8) | sof[2];
        const std::uint64_t columns = (static_cast<std::uint64_t>(sof[3]) << 8) | sof[4];
        if (rows != out_.rows || columns != out_.columns || sof[5] != out_.samples || sof[0] > out_.bits_allocated)
            return fail("a compressed frame of another size than its grid");
        return true;
    }

    // A JPEG 2000 codestream's image and tile size (SIZ) against the grid.
    bool codestream_header(std::uint64_t at, std::uint64_t end) {
        unsigned char siz[42];   // the start marker, then SIZ up to its component count
        if (end - at < 42 || !in_.get().read(at, siz, 42)) return fail("a JPEG 2000 frame cut short");
        auto u16be = [&](int i) { return (static_cast<std::uint64_t>(siz[i]) << 8) | siz[i + 1]; };
        auto u32be = [&](int i) { return (u16be(i) << 16) | u16be(i + 2); };
        if (u16be(0) != 0xFF4F || u16be(2) != 0xFF51) return fail("a JPEG 2000 frame that is no codestream");
        const std::uint64_t length = u16be(4), components = u16be(40);
        const std::uint64_t width = u32be(8), height = u32be(12), x0 = u32be(16), y0 = u32be(20);
        const std::uint64_t tile_width = u32be(24), tile_height = u32be(28);
        if (width <= x0 || height <= y0 || width - x0 != out_.columns || height - y0 != out_.rows || tile_width == 0 ||
            tile_height == 0 || components != out_.samples || length != 38 + 3 * components || 2 + length > end - at - 2)
            return fail("a compressed frame of another size than its grid");
        for (std::uint64_t c = 0; c < components; ++c) {
            unsigned char component[3];
            if (!in_.get().read(at + 4 + 38 + 3 * c, component, 3)) return fail("a JPEG 2000 frame cut short");
            if ((component[0] & 0x7F) + 1u > out_.bits_allocated || component[1] != 1 || component[2] != 1)
                return fail("a compressed frame of another size than its grid");
        }
        return true;
    }

    // One RLE segment from `at`, decoding to exactly `size` bytes without reading at or past `end`.
    bool segment(std::uint64_t at, std::uint64_t end, std::uint64_t size) {
        std::uint64_t produced = 0;
        while (produced < size) {
            unsigned char code;
            if (at >= end || !in_.get().read(at, &code, 1)) return fail("an RLE segment cut short");
            ++at;
            const int n = static_cast<signed char>(code);
            if (n >= 0) {
                if (static_cast<std::uint64_t>(n) + 1 > end - at) return fail("an RLE segment cut short");
                at += static_cast<std::uint64_t>(n) + 1;
                produced += static_cast<std::uint64_t>(n) + 1;
            } else if (n != -128) {
                if (at >= end) return fail("an RLE segment cut short");
                ++at;
                produced += static_cast<std::uint64_t>(1 - n);
            }
        }
        if (produced != size) return fail("an RLE segment longer than its pixels");
        return true;
    }

    Bytes& file_;
    // The bytes the data set is walked in: the file's, or a deflated data set's once inflated.
    std::reference_wrapper<Bytes> in_{file_};
    std::string inflated_;
    std::optional<MemoryBytes> inflated_bytes_;
    DicomCheck& out_;
    bool little_ = true;
    bool encapsulated_syntax_ = false;
    bool rle_ = false;
    bool jpeg_ = false;
    bool jpeg_ls_ = false;
    bool jpeg_2000_ = false;
    Attributes top_;
    std::uint64_t frames_ = 0;
    std::uint64_t pixel_length_ = 0;
    bool sop_class_stated_ = false;   // in the file's own data set
    std::string sop_class_, meta_sop_class_;   // the data set's own and the meta group's, padding cut
    struct Fragment {
        std::uint64_t start, length;
    };
    std::vector<Fragment> fragments_;   // of the file's compressed pixel data, the offset table left out
    struct Overlay {
        std::optional<std::uint64_t> rows, columns;
        bool stated = false;   // any element of its group
        bool data = false;     // its own Overlay Data element
    };
    std::array<Overlay, 128> overlays_;   // the even groups 6000 to 60FE of the file's own data set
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
