/*
 * Converts what a request carries into checked values and shapes what goes back. body_value turns
 * the raw body into a JSON value, and a RecordReader looks up fields in that value or among the
 * path and query values, giving the location of what it looked for. The parsers in detail turn
 * text into numbers and flags, with an empty optional for text they refuse. Failures gather in the
 * reader until finish throws them together, while a body that does not parse throws from
 * body_value itself. validation_response writes such a list as a 422 answer, and Router stores
 * routes with their full pattern, body cap and checks.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace qv::http {

// The name is looked up as given, with no case folding here, so callers pass it in lower case.
std::optional<std::string> Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Text coercions

namespace detail {

namespace {

// Only the first argument is folded, so `b` must already be in lower case or a letter in it can
// never match.
bool equals_ignore_case(const std::string& a, const char* b) {
    std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

}  // namespace

// Surrounding blanks are dropped, then a fraction of zeros, then one sign, and what is left must
// be digits that fit in 64 bits. So " -3.00 " gives -3, while "3.5", "1e3" and "+" give nothing.
std::optional<std::int64_t> parse_int_text(const std::string& text) {
    std::string s = strip_ascii(text);
    // "3.000" is a whole number written with decimal zeros.
    if (auto dot = s.find('.'); dot != std::string::npos) {
        // An empty fraction counts as zeros, so "5." reads as 5. A second dot is not a zero, which
        // refuses "1.0.0".
        bool zeros = true;
        for (std::size_t i = dot + 1; i < s.size(); ++i) zeros = zeros && s[i] == '0';
        if (!zeros) return std::nullopt;
        s.resize(dot);
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Nothing is left here for empty text, a lone sign, or text such as ".0" whose digits were all
    // behind the dot.
    if (i >= s.size()) return std::nullopt;
    // Plain digits: the framework's parser takes no underscores.
    std::string digits = s.substr(i);
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Digits alone can still fail: a number past the unsigned 64-bit range comes back as an error
    // from from_chars.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is accepted
        // after a minus sign and refused without one.
        if (magnitude > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        // The negation is done unsigned, where wrapping is defined. A magnitude of 5 becomes 2^64
        // - 5, which converts to -5, and the smallest int64 works too, though its magnitude has no
        // positive int64 to negate.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The words for infinity and NaN are matched before the character filter below, which would refuse
// their letters.
std::optional<double> parse_float_text(const std::string& text) {
    std::string s = strip_ascii(text);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    // The sign is taken off here because from_chars accepts no leading plus. It is put back on the
    // result at the end.
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    std::string rest = s.substr(i);
    if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignore_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Digits with an optional fraction and exponent, no underscores.
    std::string clean = rest;
    bool any_digit = false;
    for (char c : clean) {
        if (std::isdigit(static_cast<unsigned char>(c))) any_digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
    }
    if (!any_digit) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    // This test comes before the one for range because from_chars reports the end of the number
    // even when its value does not fit. Trailing text as in "1e999e" is therefore refused, and so
    // is text with no number at its start, such as "e5".
    if (end != clean.data() + clean.size()) return std::nullopt;
    // from_chars leaves `value` untouched when the number does not fit, so the text is parsed a
    // second time: "1e999" then gives infinity.
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives inf in Python; underflow gives 0.
        value = std::strtod(clean.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Blanks are not stripped here, unlike in the number parsers, so " true" is neither true nor
// false.
std::optional<bool> parse_bool_text(const std::string& s) {
    for (const char* t : {"1", "t", "y", "on", "yes", "true"})
        if (equals_ignore_case(s, t)) return true;
    for (const char* f : {"0", "f", "n", "no", "off", "false"})
        if (equals_ignore_case(s, f)) return false;
    return std::nullopt;
}

// Works on a copy, so one base location can serve for many fields.
Json append_loc(const Json& loc, const Json& key) {
    Json out = loc;
    out.push_back(key);
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Record reader

RecordReader::RecordReader(const Request& request, const Json* body, Source source)
    : request_(request), body_(body), source_(source) {
    // A body that is missing or not an object is recorded as a failure at once, located at the
    // body as a whole, and marks the reader unreadable. A missing body is reported with a null
    // input.
    if (source_ == Source::body) {
        object_ = body_;
        loc_ = Json::array({"body"});
        if (!body_ || !body_->is_object()) {
            fail("model_attributes_type", loc_, "Input should be a valid dictionary or object to extract fields from",
                 body_ ? *body_ : Json(nullptr));
            unreadable_ = true;
        }
    }
}

// Switching to the body starts again at its top level. An unusable body only sets the flag here
// and adds no failure, unlike in the constructor. For the other sources the old object and
// location stay behind, but lookup does not read them.
void RecordReader::from(Source source) {
    source_ = source;
    if (source_ == Source::body) {
        object_ = body_;
        loc_ = Json::array({"body"});
        unreadable_ = !body_ || !body_->is_object();
    } else {
        unreadable_ = false;
    }
}

void RecordReader::fail(std::string type, Json loc, std::string msg, Json input, Json ctx) {
    // The count goes up before the check for a full list, so failures that are not stored are
    // still counted.
    ++failures_;
    if (full()) return;
    errors_.push_back(ValidationError{std::move(type), std::move(loc), std::move(msg), std::move(input), std::move(ctx)});
}

// Called after the fields have been read, so that one answer can report several bad fields.
void RecordReader::finish() const {
    if (failed()) throw ValidationFailed(errors_);
}

// `loc` is set on every path, also when nothing is found, so the caller can report where the value
// was expected. `many` matters only for query values.
std::optional<Json> RecordReader::lookup(const char* name, bool many, Json& loc) const {
    if (source_ == Source::body) {
        loc = detail::append_loc(loc_, name);
        if (!object_ || !object_->is_object()) return std::nullopt;
        auto it = object_->find(name);
        if (it == object_->end()) return std::nullopt;
        return *it;
    }
    // Path values and query values: a name of the route's pattern is a path value, any other a query
    // value, as the framework decides from the route.
    if (auto it = request_.path_params.find(name); it != request_.path_params.end()) {
        loc = Json::array({"path", name});
        return Json(it->second);
    }
    loc = Json::array({"query", name});
    auto [first, last] = request_.query.equal_range(name);
    if (first == last) return std::nullopt;
    if (!many) return Json(first->second);
    // With `many` the result is an array even for a single value: a name given once as "a" yields
    // ["a"].
    Json all = Json::array();
    for (auto it = first; it != last; ++it) all.push_back(it->second);
    return all;
}

// ---------------------------------------------------------------------------------------------
// Bodies

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The framework reads the body as JSON when the content type is application/json or
// application/<anything>+json, or when there is no content type at all.
bool json_content_type(const std::optional<std::string>& header) {
    if (!header || header->empty()) return true;
    // Parameters are cut off first, so "application/json; charset=utf-8" is compared as
    // "application/json".
    std::string type = lower(header->substr(0, header->find(';')));
    auto b = type.find_first_not_of(" \t");
    auto e = type.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    type = type.substr(b, e - b + 1);
    auto slash = type.find('/');
    if (slash == std::string::npos) return false;
    std::string main = type.substr(0, slash), sub = type.substr(slash + 1);
    if (main != "application") return false;
    // The length test demands something before the suffix: "application/+json" is refused, since
    // "+json" alone is five characters.
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

}  // namespace

// An empty body gives no value, which differs from a body holding the JSON text null.
std::optional<Json> body_value(const Request& request) {
    if (request.body.empty()) return std::nullopt;
    // A body of another type becomes a JSON string, so a RecordReader over it reports that it is
    // not an object.
    if (!json_content_type(request.header("content-type"))) return Json(valid_utf8(request.body));
    // Bad encoding is refused before the parser runs and answers 400, whereas a syntax error below
    // becomes a validation failure.
    if (!is_valid_utf8(request.body)) throw HttpError(400, "There was an error parsing the body");
    auto parsed = parse_python_json(request.body);
    if (auto* error = std::get_if<JsonSyntaxError>(&parsed)) {
        // The location's second element is the parser's error position, where a field error would
        // have a name.
        throw ValidationFailed({ValidationError{"json_invalid", Json::array({"body", error->position}),
                                                "JSON decode error", Json::object(),
                                                Json{{"error", error->message}}}});
    }
    return std::get<Json>(std::move(parsed));
}

// ---------------------------------------------------------------------------------------------
// Answers

namespace {

Response with_body(std::string content_type, std::string body, int status = 200) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

}  // namespace

Response Response::json(const Json& value, int status) {
    return with_body("application/json", dump_compact(value), status);
}

Response Response::png(std::string bytes) { return with_body("image/png", std::move(bytes)); }

Response Response::bytes(std::string body, std::string content_type,
                         std::vector<std::pair<std::string, std::string>> headers) {
    Response r = with_body(std::move(content_type), std::move(body));
    r.headers = std::move(headers);
    return r;
}

Response Response::html(std::string body) { return with_body("text/html; charset=utf-8", std::move(body)); }

Response Response::text(std::string body, int status) {
    return with_body("text/plain; charset=utf-8", std::move(body), status);
}

// Only the path is stored. The file is not opened here, so a missing one goes unnoticed at this
// point.
Response Response::file_at(std::string path, std::string content_type) {
    Response r;
    r.content_type = std::move(content_type);
    r.file = std::move(path);
    return r;
}

Response error_response(int status, const std::string& detail) {
    return Response::json(Json{{"detail", valid_utf8(detail)}}, status);
}

int status_of(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::bad_input: return 400;
        case RefusalKind::not_found: return 404;
        case RefusalKind::conflict: return 409;
        case RefusalKind::too_large: return 413;
        case RefusalKind::unworkable: return 422;
        case RefusalKind::no_room: return 507;
        case RefusalKind::unavailable: return 503;
        case RefusalKind::failed: return 500;
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind without a status. A value that matches no case answers 500.
    return 500;
}

Response validation_response(const std::vector<ValidationError>& errors) {
    Json detail = Json::array();
    for (const auto& e : errors) {
        Json item{{"type", e.type}, {"loc", e.loc}, {"msg", e.msg}, {"input", e.input}};
        // The key is left out altogether when there is no context, rather than written as null.
        if (!e.ctx.is_null()) item["ctx"] = e.ctx;
        detail.push_back(std::move(item));
    }
    // Inputs may hold NaN from a Python-style body; the framework's encoder writes them as null.
    Response r;
    r.status = 422;
    r.content_type = "application/json";
    // Encoding can throw, for example on text that is not valid UTF-8. The second attempt puts
    // replacement characters in place of bad bytes, so the client still receives the list of
    // errors.
    try {
        r.body = dump_compact(Json{{"detail", detail}});
    } catch (const std::exception&) {
        r.body = Json{{"detail", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Routers

Router::Router(std::string prefix, std::vector<Check> checks)
    : prefix_(std::move(prefix)), checks_(std::move(checks)) {}

void Router::get(const std::string& pattern, Handler handler, RouteOptions options) {
    add("GET", pattern, std::move(handler), options);
}

void Router::post(const std::string& pattern, Handler handler, RouteOptions options) {
    add("POST", pattern, std::move(handler), options);
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options) {
    // A route that sets no cap gets the document cap, so a zero cannot be used to forbid a body.
    if (!options.max_body) options.max_body = DOCUMENT_BODY_CAP;
    // The route gets its own copy of the router's checks, with its `before_body` check placed
    // after them.
    std::vector<Check> checks = checks_;
    if (options.before_body) checks.push_back(options.before_body);
    // Prefix and pattern are joined as they stand, with no slash added: "/api" and "/items" make
    // "/api/items".
    routes_.push_back(Route{method, prefix_ + pattern, std::move(handler), options, std::move(checks)});
}

}  // namespace qv::http
