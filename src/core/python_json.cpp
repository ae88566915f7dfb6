/*
 * Parses JSON text by recursive descent into a Json value, or reports the first syntax error with
 * its message and character position. Each parsing method takes an index by reference, starts at
 * the first byte of its value and leaves the index just past it, so callers continue from there.
 * Errors are thrown as byte offsets from any depth and turned into a result at the single entry
 * point, which converts the offset to characters.
 */
#include "core/json.h"

#include "core/text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

// Python's JSON reader, for its error messages and positions.

namespace qv {

namespace {

// The message is a string literal, so the pointer stays valid while the exception unwinds.
struct SyntaxFailure {
    const char* message;
    std::size_t byte;
};

// Holds a view of the text, which must outlive the parser. One object serves one parse: a failure
// leaves depth_ as it was at the throw.
class PythonJson {
public:
    explicit PythonJson(std::string_view text) : s_(text) {}

    // Exactly one value may stand between optional whitespace. Empty text fails in parse_value
    // with "Expecting value" at 0.
    Json document() {
        std::size_t i = skip(0);
        Json value = parse_value(i);
        i = skip(i);
        if (i != s_.size()) throw SyntaxFailure{"Extra data", i};
        return value;
    }

private:
    std::string_view s_;
    // Open arrays and objects, counted together. The 1001st level is refused at its bracket, which
    // bounds the recursion and so the stack.
    int depth_ = 0;

    std::size_t skip(std::size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
        return i;
    }
    // A word cut off by the end of the text compares unequal, but substr throws when i is beyond
    // the size, so callers must keep i within it.
    bool at(std::size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

    // Literals match by prefix: "nullx" gives null and leaves the x for the caller to reject. NaN
    // and the infinities are accepted although standard JSON has none.
    Json parse_value(std::size_t& i) {
        if (i >= s_.size()) throw SyntaxFailure{"Expecting value", i};
        char c = s_[i];
        if (c == '"') return parse_string(i);
        if (c == '{') return parse_object(i);
        if (c == '[') return parse_array(i);
        if (c == 'n' && at(i, "null")) {
            i += 4;
            return nullptr;
        }
        if (c == 't' && at(i, "true")) {
            i += 4;
            return true;
        }
        if (c == 'f' && at(i, "false")) {
            i += 5;
            return false;
        }
        if (c == 'N' && at(i, "NaN")) {
            i += 3;
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (c == 'I' && at(i, "Infinity")) {
            i += 8;
            return std::numeric_limits<double>::infinity();
        }
        // Tested before numbers, because parse_number would reject the minus sign without a digit
        // after it.
        if (c == '-' && at(i, "-Infinity")) {
            i += 9;
            return -std::numeric_limits<double>::infinity();
        }
        return parse_number(i);
    }

    // Takes the longest prefix that forms a number and leaves the rest to the caller. "01" yields
    // 0 and "1." yields 1, so as whole documents both fail with "Extra data" at 1.
    Json parse_number(std::size_t& i) {
        std::size_t start = i, k = i;
        if (k < s_.size() && s_[k] == '-') ++k;
        auto digit = [&](std::size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
        if (!digit(k)) throw SyntaxFailure{"Expecting value", start};
        if (s_[k] == '0') {
            ++k;
        } else {
            while (digit(k)) ++k;
        }
        bool is_float = false;
        if (k < s_.size() && s_[k] == '.' && digit(k + 1)) {
            is_float = true;
            k += 1;
            while (digit(k)) ++k;
        }
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            std::size_t e = k + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            // An exponent without digits is not consumed: "1e+" reads as the integer 1, with k
            // still at the e.
            if (digit(e)) {
                is_float = true;
                k = e;
                while (digit(k)) ++k;
            }
        }
        std::string text(s_.substr(start, k - start));
        i = k;
        // The narrowest fitting type is tried first: 9223372036854775808 is too big for the signed
        // type but fits the unsigned one. A negative number below the signed range fails both,
        // since the unsigned conversion takes no minus sign.
        if (!is_float) {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec == std::errc() && end == text.data() + text.size()) return v;
            std::uint64_t u = 0;
            auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u);
            if (ec2 == std::errc() && end2 == text.data() + text.size()) return u;
            // Python's integers have no bound: the digits are kept as written.
            return big_integer(text);
        }
        return std::strtod(text.c_str(), nullptr);
    }

    // Reads exactly four hex digits, most significant first, or gives nothing if the text ends
    // early or a character is not a hex digit.
    std::optional<std::uint32_t> hex4(std::size_t p) const {
        if (p + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = p; k < p + 4; ++k) {
            const int digit = hex_digit_value(s_[k]);
            if (digit < 0) return std::nullopt;
            v = (v << 4) | static_cast<std::uint32_t>(digit);
        }
        return v;
    }

    // Starts on the opening quote and ends past the closing one. An unterminated string is
    // reported at its opening quote, a bad character or escape near where it occurs. Bytes outside
    // escapes are copied unchanged.
    Json parse_string(std::size_t& i) {
        std::size_t begin = i;
        std::size_t k = i + 1;
        std::string out;
        for (;;) {
            if (k >= s_.size()) throw SyntaxFailure{"Unterminated string starting at", begin};
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
            // characters.
            auto c = static_cast<unsigned char>(s_[k]);
            if (c == '"') break;
            if (c < 0x20) throw SyntaxFailure{"Invalid control character at", k};
            if (c != '\\') {
                out += static_cast<char>(c);
                ++k;
                continue;
            }
            if (k + 1 >= s_.size()) throw SyntaxFailure{"Unterminated string starting at", begin};
            char e = s_[k + 1];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4(k + 2);
                    if (!cp) throw SyntaxFailure{"Invalid \\uXXXX escape", k + 1};
                    std::size_t next = k + 6;
                    std::uint32_t code = *cp;
                    if (code >= 0xD800 && code <= 0xDBFF && at(next, "\\u")) {
                        auto low = hex4(next + 2);
                        if (!low) throw SyntaxFailure{"Invalid \\uXXXX escape", next + 1};
                        if (*low >= 0xDC00 && *low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                            next += 6;
                        }
                    }
                    // A lone surrogate has no UTF-8 form; it becomes the replacement character.
                    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                    append_utf8(out, static_cast<char32_t>(code));
                    // The whole escape is already passed, so the two-byte step after the switch
                    // must be skipped.
                    k = next;
                    continue;
                }
                default: throw SyntaxFailure{"Invalid \\escape", k};
            }
            k += 2;
        }
        i = k + 1;
        return out;
    }

    Json parse_object(std::size_t& i) {
        if (++depth_ > 1000) throw SyntaxFailure{"Expecting value", i};
        ObjectBuilder object;
        std::size_t k = skip(i + 1);
        if (k < s_.size() && s_[k] == '}') {
            i = k + 1;
            --depth_;
            return std::move(object).take();
        }
        for (;;) {
            if (k >= s_.size() || s_[k] != '"') throw SyntaxFailure{"Expecting property name enclosed in double quotes", k};
            std::string key = parse_string(k).get<std::string>();
            k = skip(k);
            if (k >= s_.size() || s_[k] != ':') throw SyntaxFailure{"Expecting ':' delimiter", k};
            k = skip(k + 1);
            object.slot(std::move(key)) = parse_value(k);
            k = skip(k);
            if (k < s_.size() && s_[k] == '}') {
                i = k + 1;
                --depth_;
                return std::move(object).take();
            }
            if (k >= s_.size() || s_[k] != ',') throw SyntaxFailure{"Expecting ',' delimiter", k};
            // A key must follow the comma, so {"a":1,} fails at 7, the closing brace.
            k = skip(k + 1);
        }
    }

    Json parse_array(std::size_t& i) {
        if (++depth_ > 1000) throw SyntaxFailure{"Expecting value", i};
        Json array = Json::array();
        std::size_t k = skip(i + 1);
        if (k < s_.size() && s_[k] == ']') {
            i = k + 1;
            --depth_;
            return array;
        }
        for (;;) {
            // After a comma a value is required, so [1,] fails here with "Expecting value" at 3.
            array.push_back(parse_value(k));
            k = skip(k);
            if (k < s_.size() && s_[k] == ']') {
                i = k + 1;
                --depth_;
                return array;
            }
            if (k >= s_.size() || s_[k] != ',') throw SyntaxFailure{"Expecting ',' delimiter", k};
            k = skip(k + 1);
        }
    }
};

// Counts the bytes that are not UTF-8 continuation bytes, as Python's positions count code points.
// In "é" x, quotes included, the x is at byte 5 but character 4.
std::size_t characters_before(std::string_view text, std::size_t byte) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Only syntax failures become a result; other exceptions, such as running out of memory, pass
// through to the caller.
std::variant<Json, JsonSyntaxError> parse_python_json(std::string_view text) {
    try {
        return PythonJson(text).document();
    } catch (const SyntaxFailure& failure) {
        return JsonSyntaxError{failure.message, characters_before(text, failure.byte)};
    }
}

}  // namespace qv
