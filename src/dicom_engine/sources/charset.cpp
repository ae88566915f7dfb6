// Text decoding: DICOM character sets for header values, code page 720 for old ZIP entry names.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "dicom_engine/sources/charset.h"

#ifdef _WIN32
#include "platform/win32_api.h"
#else
#include <iconv.h>
#endif

namespace qv::sources {

namespace {

// Bytes 0x80..0xFF of code page 720; the unassigned 0x80, 0x81, 0x84, 0x86, 0x8D-0x90 map to the C1
// control of the same number.
constexpr char16_t CP720_HIGH[128] = {
    0x0080, 0x0081, 0x00E9, 0x00E2, 0x0084, 0x00E0, 0x0086, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x008D, 0x008E, 0x008F, 0x0090, 0x0651, 0x0652, 0x00F4, 0x00A4, 0x0640, 0x00FB, 0x00F9,
    0x0621, 0x0622, 0x0623, 0x0624, 0x00A3, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B,
    0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0636, 0x0637, 0x0638, 0x0639, 0x063A, 0x0641, 0x00B5, 0x0642, 0x0643, 0x0644, 0x0645, 0x0646,
    0x0647, 0x0648, 0x0649, 0x064A, 0x2261, 0x064B, 0x064C, 0x064D, 0x064E, 0x064F, 0x0650, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::vector<std::string> split_values(std::string_view value) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == '\\') {
            std::string part(value.substr(begin, i - begin));
            while (!part.empty() && (part.back() == ' ' || part.back() == '\0')) part.pop_back();
            while (!part.empty() && part.front() == ' ') part.erase(part.begin());
            out.push_back(part);
            begin = i + 1;
        }
    }
    return out;
}

// How one DICOM character set is converted: the iconv name (Linux) and the code page (Windows).
struct Converter {
    const char* name;
    unsigned code_page;
};
constexpr Converter ISO_2022_JP{"ISO-2022-JP-2", 20932};  // on Windows through EUC-JP, see below
constexpr Converter EUC_KR{"EUC-KR", 949};
constexpr Converter GB2312{"GB2312", 936};

// The converter for a DICOM defined term; none for UTF-8 or the default repertoire.
std::optional<Converter> converter_for(std::string_view specific_character_set) {
    const auto values = split_values(specific_character_set);
    bool japanese = false, korean = false, chinese = false;
    std::string first;
    for (const auto& v : values) {
        if (v == "ISO 2022 IR 87" || v == "ISO 2022 IR 159") japanese = true;
        if (v == "ISO 2022 IR 149") korean = true;
        if (v == "ISO 2022 IR 58") chinese = true;
        if (first.empty() && !v.empty()) first = v;
    }
    // Code extensions with escape sequences: the multi-byte sets decide the converter.
    if (japanese) return ISO_2022_JP;
    if (korean) return EUC_KR;
    if (chinese) return GB2312;
    struct Term {
        const char* dicom;
        Converter converter;
    };
    // Windows code page 874 is TIS-620 with a few more characters in its unused bytes.
    static const Term terms[] = {
        {"ISO_IR 100", {"ISO-8859-1", 28591}},  {"ISO 2022 IR 100", {"ISO-8859-1", 28591}},
        {"ISO_IR 101", {"ISO-8859-2", 28592}},  {"ISO 2022 IR 101", {"ISO-8859-2", 28592}},
        {"ISO_IR 109", {"ISO-8859-3", 28593}},  {"ISO 2022 IR 109", {"ISO-8859-3", 28593}},
        {"ISO_IR 110", {"ISO-8859-4", 28594}},  {"ISO 2022 IR 110", {"ISO-8859-4", 28594}},
        {"ISO_IR 144", {"ISO-8859-5", 28595}},  {"ISO 2022 IR 144", {"ISO-8859-5", 28595}},
        {"ISO_IR 127", {"ISO-8859-6", 28596}},  {"ISO 2022 IR 127", {"ISO-8859-6", 28596}},
        {"ISO_IR 126", {"ISO-8859-7", 28597}},  {"ISO 2022 IR 126", {"ISO-8859-7", 28597}},
        {"ISO_IR 138", {"ISO-8859-8", 28598}},  {"ISO 2022 IR 138", {"ISO-8859-8", 28598}},
        {"ISO_IR 148", {"ISO-8859-9", 28599}},  {"ISO 2022 IR 148", {"ISO-8859-9", 28599}},
        {"ISO_IR 203", {"ISO-8859-15", 28605}}, {"ISO 2022 IR 203", {"ISO-8859-15", 28605}},
        {"ISO_IR 166", {"TIS-620", 874}},       {"ISO 2022 IR 166", {"TIS-620", 874}},
        {"ISO_IR 13", {"SHIFT_JIS", 932}},      {"ISO 2022 IR 13", {"SHIFT_JIS", 932}},
        {"GB18030", {"GB18030", 54936}},        {"GBK", {"GBK", 936}},
    };
    for (const auto& term : terms)
        if (first == term.dicom) return term.converter;
    return std::nullopt;
}

#ifndef _WIN32
// Converts with iconv, putting U+FFFD for every byte that does not decode and going on after it.
bool convert(std::string_view bytes, const Converter& from, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", from.name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::vector<char> buffer(4 * input.size() + 16);
    while (in_left > 0) {
        char* o = buffer.data();
        std::size_t o_left = buffer.size();
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character, then the next byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    iconv(cd, nullptr, nullptr, &o, &o_left);   // the shift back to the initial state
    out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
    iconv_close(cd);
    return true;
}
#else
// ISO 2022 Japanese as EUC-JP: the code page that has JIS X 0208 and 0212 on every Windows, where the
// ISO 2022 code pages are missing from some systems. G0 switches between ASCII (or JIS X 0201
// Roman), JIS X 0208 and JIS X 0212 by escape sequences, and half-width katakana come by escape or as
// bytes of the upper half (ISO 2022 IR 13 in G1).
std::string iso_2022_jp_as_euc_jp(std::string_view bytes) {
    enum class Set { ascii, jis0208, jis0212, katakana } set = Set::ascii;
    struct Escape {
        std::string_view sequence;
        Set set;
    };
    static const Escape ESCAPES[] = {
        {"\x1b(B", Set::ascii},   {"\x1b(J", Set::ascii},    {"\x1b$B", Set::jis0208}, {"\x1b$@", Set::jis0208},
        {"\x1b$(D", Set::jis0212}, {"\x1b(I", Set::katakana}, {"\x1b)I", Set::ascii},
    };
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        bool escaped = false;
        for (const auto& escape : ESCAPES)
            if (bytes.substr(i, escape.sequence.size()) == escape.sequence) {
                // Designating katakana into G1 leaves G0 as it is.
                if (escape.sequence != "\x1b)I") set = escape.set;
                i += escape.sequence.size();
                escaped = true;
                break;
            }
        if (escaped) continue;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0xA1 && b <= 0xDF) {
            out += '\x8E';
            out += static_cast<char>(b);
            ++i;
        } else if (b < 0x21 || b > 0x7E || set == Set::ascii) {
            out += static_cast<char>(b);
            ++i;
        } else if (set == Set::katakana) {
            out += '\x8E';
            out += static_cast<char>(b | 0x80);
            ++i;
        } else {
            if (set == Set::jis0212) out += '\x8F';
            out += static_cast<char>(b | 0x80);
            if (i + 1 < bytes.size()) out += static_cast<char>(static_cast<unsigned char>(bytes[i + 1]) | 0x80);
            i += 2;
        }
    }
    return out;
}

// Converts through the system's code page; bytes that do not decode become U+FFFD, or the code
// page's own default character.
bool convert(std::string_view bytes, const Converter& from, std::string& out) {
    out.clear();
    if (bytes.empty()) return true;
    std::string euc;
    if (std::string_view(from.name) == ISO_2022_JP.name) {
        euc = iso_2022_jp_as_euc_jp(bytes);
        bytes = euc;
    }
    UINT code_page = from.code_page;
    // Systems without GB18030 (some Wine builds) still have GBK, its two-byte part.
    if (!IsValidCodePage(code_page) && code_page == 54936) code_page = 936;
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(wide[++i]) - 0xDC00);
        append_utf8(out, c);
    }
    return true;
}
#endif


// The escape sequences that designate Korean or simplified Chinese into G1, or ASCII into G0: the
// bytes after them are those of EUC-KR or GB2312, which know no escapes and would show them.
std::string without_designations(std::string_view bytes) {
    static const std::string_view DESIGNATIONS[] = {"\x1b$)C", "\x1b$)A", "\x1b(B"};
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool skipped = false;
        for (auto escape : DESIGNATIONS)
            if (bytes.substr(i, escape.size()) == escape) {
                i += escape.size();
                skipped = true;
                break;
            }
        if (!skipped) out.push_back(bytes[i++]);
    }
    return out;
}

}  // namespace

std::string decode_dicom_text(std::string_view bytes, std::string_view specific_character_set) {
    if (const auto converter = converter_for(specific_character_set)) {
        std::string out;
        const std::string_view name = converter->name;
        const bool designated = name == EUC_KR.name || name == GB2312.name;
        if (convert(designated ? std::string_view(without_designations(bytes)) : bytes, *converter, out)) return out;
    }
    return valid_utf8(bytes);
}

std::string decode_cp720(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{CP720_HIGH[b - 0x80]});
    }
    return out;
}

}  // namespace qv::sources
