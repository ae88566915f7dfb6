#pragma once
// Texts as a Python program writes them: numbers in messages, the whitespace rules of str, and the
// one UTF-8 decoder every reader of outside text goes through.
#include <string>
#include <string_view>

namespace qv {

// "%.<decimals>f" % x as Python formats it: correct rounding of the binary value, ties to even
// ("%.1f" % 0.25 == "0.2", "%.1f" % 0.35 == "0.3"), "nan", "inf" and "-inf" for the non-finite.
std::string format_fixed(double x, int decimals);

// Python's repr(x) (also str(x) and f"{x}"): shortest round-trip digits, "1.0" for whole values,
// exponent form below 1e-4 and from 1e16 ("1e-05", "1.5e+16"), "nan", "inf", "-inf".
std::string float_repr(double x);
// float_repr appended to `out` (for writers of many numbers).
void append_float_repr(std::string& out, double x);

// str.strip(): removes leading and trailing Unicode whitespace from UTF-8 text (space, \t \n \v \f
// \r, \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string strip(std::string_view text);

// str.isspace() of one code point: the set strip() removes.
bool is_python_space(char32_t c);

// One step of UTF-8 decoding: the code point at `i`, advancing `i` past it. An ill-formed sequence
// gives U+FFFD with valid false and advances past its maximal well-formed prefix (one replacement per
// maximal subpart, as Python's "replace" error handler and the Unicode standard do). i < text.size().
struct Utf8Step {
    char32_t code_point;
    bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t& i);

// Appends the UTF-8 bytes of one code point (below U+110000).
void append_utf8(std::string& out, char32_t code_point);

// bytes.decode("utf-8", "replace"): each ill-formed part replaced by U+FFFD, never thrown.
std::string valid_utf8(std::string_view bytes);
// bytes.decode("utf-8", "ignore"): the same ill-formed parts dropped instead of replaced.
std::string drop_invalid_utf8(std::string_view bytes);
// Whether bytes.decode("utf-8") would succeed: no ill-formed part anywhere.
bool is_valid_utf8(std::string_view bytes);

// The code points of UTF-8 text, ill-formed parts read as U+FFFD; and UTF-8 text of code points.
std::u32string code_points(std::string_view utf8);
std::string utf8_of(std::u32string_view text);

// text[-count:] of UTF-8 text: its last `count` code points (the bytes kept as they are).
std::string last_characters(std::string_view text, std::size_t count);

// str.lower() of ASCII letters only (A-Z); every other byte, UTF-8 included, is kept.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F); -1 for any other character.
int hex_digit_value(char c);

// bytes.strip(): removes leading and trailing ASCII whitespace (space, \t \n \v \f \r) only.
std::string strip_ascii(std::string_view text);

}  // namespace qv
