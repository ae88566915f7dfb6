// Text decoding: DICOM character sets for header values, code page 720 for old ZIP entry names.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "dicom_engine/sources/sources.h"

#ifndef _WIN32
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

// The converter name for a DICOM defined term; "" for UTF-8 or the default repertoire.
std::string converter_for(std::string_view specific_character_set) {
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
    if (japanese) return "ISO-2022-JP-2";
    if (korean) return "EUC-KR";
    if (chinese) return "GB2312";
    struct Term {
        const char* dicom;
        const char* converter;
    };
    static const Term terms[] = {
        {"ISO_IR 100", "ISO-8859-1"},  {"ISO 2022 IR 100", "ISO-8859-1"},
        {"ISO_IR 101", "ISO-8859-2"},  {"ISO 2022 IR 101", "ISO-8859-2"},
        {"ISO_IR 109", "ISO-8859-3"},  {"ISO 2022 IR 109", "ISO-8859-3"},
        {"ISO_IR 110", "ISO-8859-4"},  {"ISO 2022 IR 110", "ISO-8859-4"},
        {"ISO_IR 144", "ISO-8859-5"},  {"ISO 2022 IR 144", "ISO-8859-5"},
        {"ISO_IR 127", "ISO-8859-6"},  {"ISO 2022 IR 127", "ISO-8859-6"},
        {"ISO_IR 126", "ISO-8859-7"},  {"ISO 2022 IR 126", "ISO-8859-7"},
        {"ISO_IR 138", "ISO-8859-8"},  {"ISO 2022 IR 138", "ISO-8859-8"},
        {"ISO_IR 148", "ISO-8859-9"},  {"ISO 2022 IR 148", "ISO-8859-9"},
        {"ISO_IR 203", "ISO-8859-15"}, {"ISO 2022 IR 203", "ISO-8859-15"},
        {"ISO_IR 166", "TIS-620"},     {"ISO 2022 IR 166", "TIS-620"},
        {"ISO_IR 13", "SHIFT_JIS"},    {"ISO 2022 IR 13", "SHIFT_JIS"},
        {"GB18030", "GB18030"},        {"GBK", "GBK"},
    };
    for (const auto& term : terms)
        if (first == term.dicom) return term.converter;
    return "";
}

#ifndef _WIN32
// Converts with iconv, putting U+FFFD for every byte that does not decode and going on after it.
bool convert(std::string_view bytes, const std::string& from, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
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
bool convert(std::string_view, const std::string&, std::string&) { return false; }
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
    const std::string converter = converter_for(specific_character_set);
    if (!converter.empty()) {
        std::string out;
        const bool designated = converter == "EUC-KR" || converter == "GB2312";
        if (convert(designated ? std::string_view(without_designations(bytes)) : bytes, converter, out)) return out;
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
