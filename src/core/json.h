#pragma once
// JSON with the key order of every answer kept as written (ordered_json throughout).
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace qv {

using Json = nlohmann::ordered_json;

// A NaN or an infinity in a value being written: JSON has no text for it (Python's json.dumps
// refuses it too). Nothing catches it on purpose, so a route that meets it answers 500.
struct NonFiniteJson : std::domain_error {
    using std::domain_error::domain_error;
};

// Compact text in Python's json.dumps style: ", " and ": " separators, no line break at the end.
// ensure_ascii: non-ASCII written as \uXXXX escapes (surrogate pairs above U+FFFF), else as itself.
// Floats are written as Python's repr writes them (1.0, 0.1, 1e-05, 1e+16); invalid UTF-8 in a text
// is written as U+FFFD. Throws NonFiniteJson for NaN or an infinity.
std::string dump_python(const Json& value, bool ensure_ascii = false);

// Python's json.dumps(value, indent=indent): "," at line ends, ": " after keys, each item on a line of
// its own indented by `indent` spaces per level, no line break at the end; ensure_ascii as above.
std::string dump_python_indented(const Json& value, int indent, bool ensure_ascii = true);

// Compact text for HTTP answers (the web framework's style: "," and ":" separators, raw UTF-8),
// floats and texts as in dump_python. Throws NonFiniteJson for NaN or an infinity.
std::string dump_compact(const Json& value);

// Deepest nesting of arrays and objects a parse accepts: what the writers and checks, which recurse
// per level, can take on any thread's stack. Request bodies have the same bound.
constexpr std::size_t MAX_JSON_DEPTH = 1000;
// An integer written with more digits than 64 bits hold is kept as its text: a binary value of this
// subtype holding the digits (with a leading "-"), written back by dump_python and dump_compact as
// written. Nothing else reads it as a number.
constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x51;
// The value of such an integer, from its digits.
Json big_integer(const std::string& digits);
// The digits of such an integer; none for any other value.
std::optional<std::string> big_integer_digits(const Json& value);

// Strict parse; returns false (value untouched) on invalid JSON, invalid UTF-8, a leading
// byte-order mark or nesting deeper than MAX_JSON_DEPTH.
bool parse_strict(std::string_view text, Json& value);

// Fills one JSON object key by key in linear time overall. The ordered object finds a key by a scan,
// so a parser that inserted through it would take n² steps for n keys (a 3.7 MB body of 320,000 keys
// held a worker for minutes). A repeated key keeps its first place and takes the last value, as
// Python's dict does.
class ObjectBuilder {
public:
    // The value of `key`: a new null at the end, or the value already held for a repeated key. The
    // reference is valid until the next call.
    Json& slot(std::string&& key);
    Json take() && { return std::move(object_); }

private:
    Json object_ = Json::object();
    std::unordered_map<std::string, std::size_t> index_;  // key -> place, once the object is no longer small
};

// Python's json.loads, with its error message and character position on failure (NaN and Infinity
// are accepted as Python does).
struct JsonSyntaxError {
    std::string message;   // "Expecting value", "Extra data", ...
    std::size_t position;  // characters (code points) from the start of the text
};
std::variant<Json, JsonSyntaxError> parse_python_json(std::string_view text);

// Python's truth of a parsed value: false for null, false, 0, 0.0 and an empty text, array or object.
bool truthy(const Json& value);

// Throws NonFiniteJson when any number inside `value` is NaN or infinite.
void check_finite(const Json& value);

}  // namespace qv
