/*
 * Converts between UTF-8 bytes and code points, trims whitespace and writes doubles in Python's
 * notation. Bytes become code points only in decode_utf8, which moves the caller's index forward
 * by at least one byte on each call, so the loops built on it end even on ill-formed input.
 * append_utf8 does the reverse, and the replacing and dropping conversions join the two. The
 * functions share no state; the append functions extend the caller's string and the others return
 * new values.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>

namespace qv {

bool is_python_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Utf8Step decode_utf8(std::string_view s, std::size_t& i) {
    // The flag is what tells a replacement from a genuine U+FFFD in the text, which decodes to the
    // same code point with valid true.
    constexpr Utf8Step REPLACED{0xFFFD, false};
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return {b0, true};
    }
    int length;
    // Only the second byte's range depends on the first byte; later bytes may be anything from
    // 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
    char32_t cp;
    // 0xC0 and 0xC1 are left out since they could only begin overlong forms. Like stray
    // continuation bytes and 0xF5 upwards, they fall to the last branch and are replaced one byte
    // at a time.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++i;
        return REPLACED;
    }
    std::size_t k = i + 1;
    for (int n = 1; n < length; ++n, ++k) {
        if (k >= s.size()) {
            // The text ends inside a sequence: the bytes so far count as one ill-formed part, so
            // E2 82 at the end gives a single replacement.
            i = k;
            return REPLACED;
        }
        const unsigned char b = byte(k);
        const unsigned char min = n == 1 ? lo : 0x80, max = n == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not consumed, as it may start a sequence of its own: E2 41
            // gives U+FFFD and then "A".
            i = k;
            return REPLACED;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return {cp, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // A replaced part takes three bytes, so the output can outgrow the reserved size when single
    // bytes are ill-formed.
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, decode_utf8(bytes, i).code_point);
    return out;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        if (step.valid) append_utf8(out, step.code_point);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();)
        if (!decode_utf8(bytes, i).valid) return false;
    return true;
}

std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    // An upper bound, since each code point consumes at least one byte.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(decode_utf8(utf8, i).code_point);
    return out;
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::string last_characters(std::string_view text, std::size_t count) {
    // Counting the bytes that start a sequence needs no decoding and keeps ill-formed tails (a
    // tool's error output) byte for byte.
    std::size_t at = text.size(), seen = 0;
    // Walks back until `count` starting bytes are passed. A text with fewer comes back whole, and
    // a count of 0 gives an empty string.
    while (at > 0 && seen < count) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(at));
}

std::string ascii_lower(std::string_view text) {
    // Working byte by byte is enough, because every byte of a multi-byte sequence is 0x80 or above
    // and cannot match A to Z.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string format_fixed(double x, int decimals) {
    if (std::isnan(x)) return "nan";  // glibc would write "-nan" for a negative NaN; Python never does
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // printf takes a negative precision as none given and would write six decimals.
    if (decimals < 0) decimals = 0;
    // glibc's printf rounds the exact binary value with ties to even, as Python's formatting does.
    // The largest double has 309 digits before the point.
    std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
    const int n = std::snprintf(out.data(), out.size(), "%.*f", decimals, x);
    // snprintf's count leaves out the terminating NUL, so this cuts that and the unused padding.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void append_float_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x > 0 ? "inf" : "-inf";
        return;
    }
    // Shortest round-trip digits, laid out as Python's repr lays them out.
    char buffer[40];
    // The shortest form of a double has at most 17 significant digits, so both this buffer and
    // `digits` are large enough.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int k = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    ++p;  // past 'e'
    // from_chars accepts a minus sign but not a plus.
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);
    // The position of the decimal point within the digits: 125.0 arrives as 1.25e+02, so digits
    // "125", exponent 2 and decpt 3.
    const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
    // The bounds of plain notation: 0.0001 has decpt -3 and stays plain, 0.00001 has -4 and does
    // not; 1e15 has 16 and stays plain, 1e16 has 17.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            // For 0.0015 the digits are "15" and decpt is -2, so two zeros go between the point
            // and the digits.
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits, static_cast<std::size_t>(k));
        } else if (decpt >= k) {
            // For 1200.0 the digits are "12" and decpt is 4: two zeros fill up to the point. Zero
            // also comes here, with digit "0" and decpt 1, and gives "0.0".
            out.append(digits, static_cast<std::size_t>(k));
            out.append(static_cast<std::size_t>(decpt - k), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits + decpt, static_cast<std::size_t>(k - decpt));
        }
        return;
    }
    out += digits[0];
    if (k > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    const int shown = decpt - 1;
    out += shown < 0 ? '-' : '+';
    const int magnitude = shown < 0 ? -shown : shown;
    // Python shows at least two exponent digits, as in 1e-05.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

std::string float_repr(double x) {
    std::string out;
    append_float_repr(out, x);
    return out;
}

std::string strip(std::string_view text) {
    // An ill-formed part is never whitespace, so stripping stops there.
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t next = begin;
        const Utf8Step step = decode_utf8(text, next);
        if (!step.valid || !is_python_space(step.code_point)) break;
        begin = next;
    }
    while (end > begin) {
        // Step back to the first byte of the last code point (no whitespace is longer than 3 bytes).
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 3) --start;
        // Decoding stops at `end`, so whitespace already trimmed cannot take part in the sequence.
        std::size_t next = start;
        const Utf8Step step = decode_utf8(text.substr(0, end), next);
        // The code point must reach exactly to `end`. For a space followed by a stray 0x80 the
        // step back lands on the space, which ends one byte short, so nothing is trimmed.
        if (!step.valid || next != end || !is_python_space(step.code_point)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string strip_ascii(std::string_view text) {
    // Narrower than is_python_space: the bytes 0x1C to 0x1F are kept here although strip() removes
    // them.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t begin = 0, end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qv
