/*
 * Turns Json values into text and strict JSON text into Json values. Each dump function first runs
 * check_finite over the whole value, then hands one recursive writer its separators and indent, so
 * a NaN throws before any text is built. Parsing runs the other way: the library's event parser
 * drives a DocumentBuilder, which keeps the open containers on a stack and fills objects through
 * ObjectBuilder. An integer too long for 64 bits passes between the two sides as a binary value
 * tagged BIG_INTEGER_SUBTYPE.
 */
#include "core/json.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

// One code point at `i` (U+FFFD for an ill-formed sequence), advancing past it.
char32_t next_code_point(std::string_view s, std::size_t& i) { return decode_utf8(s, i).code_point; }

void append_u_escape(std::string& out, unsigned value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// A string as Python's json module writes it: lower-case \u escapes, and with ensure_ascii every
// character outside ' '..'~' escaped (UTF-16 surrogate pairs above U+FFFF).
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // The loop has no step of its own: this call moves `i` on.
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        // Control characters without a short escape are escaped in both modes, since JSON forbids
        // them raw inside a string.
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (ensure_ascii && cp > 0x7E) {
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 | (v >> 10));
                append_u_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
}

// With indent >= 0 every array and object item goes on a line of its own, `indent` spaces deeper
// than its container (json.dumps with indent: empty containers stay "[]" and "{}").
void append_value(std::string& out, const Json& value, bool ensure_ascii, const char* item_sep,
                  const char* key_sep, int indent = -1, int depth = 0) {
    // Call only with indent >= 0: a negative one would become a huge unsigned count of spaces.
    const auto open_line = [&](int level) {
        out += '\n';
        out.append(std::size_t(indent) * std::size_t(level), ' ');
    };
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        // Values above 2^63 - 1 fit only the unsigned type; read as signed they would come out
        // negative.
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: append_float_repr(out, value.get<double>()); return;
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>(), ensure_ascii); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += item_sep;
                first = false;
                if (indent >= 0) open_line(depth + 1);
                append_value(out, item, ensure_ascii, item_sep, key_sep, indent, depth + 1);
            }
            // The closing bracket goes back to the container's own depth: [1,2] at indent 2 puts
            // "1," and "2" two spaces in and "]" under "[".
            if (indent >= 0 && !value.empty()) open_line(depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += item_sep;
                first = false;
                if (indent >= 0) open_line(depth + 1);
                append_string(out, key, ensure_ascii);
                out += key_sep;
                append_value(out, item, ensure_ascii, item_sep, key_sep, indent, depth + 1);
            }
            if (indent >= 0 && !value.empty()) open_line(depth);
            out += '}';
            return;
        }
        case Json::value_t::binary: {
            const auto& digits = value.get_binary();
            // The digits go out bare, without quotes, so a reader sees an ordinary JSON number.
            if (digits.has_subtype() && digits.subtype() == BIG_INTEGER_SUBTYPE) {
                out.append(digits.begin(), digits.end());
                return;
            }
            break;
        }
        case Json::value_t::discarded: break;
    }
    // `out` may already hold the text before this value, so a caller that catches this must
    // discard it.
    throw std::invalid_argument("a binary or discarded value has no JSON text");
}


// Builds the value of a strict parse from the parser's events, with every object filled through an
// ObjectBuilder. An explicit stack: nothing recurses per level of nesting.
class DocumentBuilder {
public:
    // Each event method answers true to go on; false makes sax_parse stop and report failure.
    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(std::int64_t value) { return add(value); }
    bool number_unsigned(std::uint64_t value) { return add(value); }
    // `text` is the number as written: 18446744073709551616 (2^64) has no point or exponent and
    // becomes a big_integer, while 1e20 stays a double.
    bool number_float(double value, const std::string& text) {
        // An integer beyond 64 bits comes here as a double; Python keeps it exact, so its digits are
        // kept as written.
        if (text.find_first_of(".eE") == std::string::npos) return add(big_integer(text));
        return add(value);
    }
    bool string(std::string& value) { return add(std::move(value)); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        // Checked before the push, so arrays and objects together never exceed MAX_JSON_DEPTH open
        // levels; the next opening bracket ends the parse.
        if (open_.size() >= MAX_JSON_DEPTH) return false;
        open_.push_back(Open{ObjectBuilder{}, Json(), {}, true});
        return true;
    }
    // The key waits in its own object's entry, so a nested container opened as its value cannot
    // overwrite it.
    bool key(std::string& key) {
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (open_.size() >= MAX_JSON_DEPTH) return false;
        open_.push_back(Open{{}, Json::array(), {}, false});
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json take() { return std::move(root_); }

private:
    // One open container: `is_object` tells whether `object` or `array` is being filled, and the
    // other stays unused.
    struct Open {
        ObjectBuilder object;
        Json array;
        std::string key;  // the key whose value comes next, in an object
        bool is_object;
    };
    std::vector<Open> open_;
    Json root_;

    bool add(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& top = open_.back(); top.is_object) {
            // A repeated key gets its old slot back, so {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            top.object.slot(std::move(top.key)) = std::move(value);
        } else {
            top.array.push_back(std::move(value));
        }
        return true;
    }
    // The finished container must leave the stack before add runs, because add stores into the top
    // entry, which then is the parent. With no parent left it becomes the root.
    bool close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        return add(done.is_object ? std::move(done.object).take() : std::move(done.array));
    }
};

}  // namespace

// The text is not checked here, and the writers copy it out as it stands, so it must already be a
// valid JSON integer.
Json big_integer(const std::string& digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

std::optional<std::string> big_integer_digits(const Json& value) {
    // get_binary throws for other types, so this test has to come first.
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

Json& ObjectBuilder::slot(std::string&& key) {
    // Below this many keys a scan is cheaper than keeping an index.
    constexpr std::size_t SCAN = 8;
    // Works on the object's underlying vector, because the ordered object's own insertion scans
    // for the key each time.
    Json::object_t::Container& items = *object_.get_ptr<Json::object_t*>();
    if (items.size() < SCAN) {
        for (auto& item : items)
            if (item.first == key) return item.second;
    } else {
        // Built once, on the first call that finds eight keys. It holds positions rather than
        // pointers, since the vector moves its items as it grows.
        if (index_.empty())
            for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(items[i].first, i);
        // The size before the append is the place the new item will take: with eight items held, a
        // new key is indexed at 8. The key is copied here because the append below moves it away.
        auto [at, fresh] = index_.try_emplace(key, items.size());
        if (!fresh) return items[at->second].second;
    }
    items.emplace_back(std::move(key), nullptr);
    return items.back().second;
}

// Recurses per level of nesting and stops at the first bad number. Big integers are binary values
// and pass.
void check_finite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>()))
                throw NonFiniteJson("Out of range float values are not JSON compliant");
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& item : value) check_finite(item);
            return;
        default: return;
    }
}

std::string dump_python(const Json& value, bool ensure_ascii) {
    check_finite(value);
    std::string out;
    append_value(out, value, ensure_ascii, ", ", ": ");
    return out;
}

std::string dump_python_indented(const Json& value, int indent, bool ensure_ascii) {
    check_finite(value);
    std::string out;
    // A negative indent counts as 0, which still breaks lines; passed on as it is, it would put
    // everything on one line.
    append_value(out, value, ensure_ascii, ",", ": ", indent < 0 ? 0 : indent);
    return out;
}

std::string dump_compact(const Json& value) {
    check_finite(value);
    std::string out;
    append_value(out, value, false, ",", ":");
    return out;
}

bool parse_strict(std::string_view text, Json& value) {
    // Python's json.loads refuses a leading byte-order mark; nlohmann would skip it.
    if (text.starts_with("\xEF\xBB\xBF")) return false;
    DocumentBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true))
        return false;
    // Assigned only after the whole text has parsed, so a failure leaves the caller's value as it
    // was.
    value = builder.take();
    return true;
}

bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    // Arrays and objects are true when they hold something. A big integer also lands here and is
    // true, as empty() answers false for binary values.
    return !value.empty();
}

}  // namespace qv
