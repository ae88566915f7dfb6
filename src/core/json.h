#pragma once
// JSON with the key order of every answer kept as written (ordered_json throughout).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::ordered_json;

// Text for JSON: invalid UTF-8 sequences replaced by U+FFFD, never thrown.
std::string valid_utf8(std::string_view bytes);

// Compact text in Python's json.dumps style: ", " and ": " separators, no line break at the end.
// ensure_ascii: non-ASCII written as \uXXXX escapes (surrogate pairs above U+FFFF), else as itself.
std::string dump_python(const Json& value, bool ensure_ascii = false);

// Compact text for HTTP answers (the web framework's style: "," and ":" separators, raw UTF-8).
std::string dump_compact(const Json& value);

// Strict parse; returns false (value untouched) on invalid JSON or invalid UTF-8.
bool parse_strict(std::string_view text, Json& value);

}  // namespace qv
