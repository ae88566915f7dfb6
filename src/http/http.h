#pragma once
// The web framework the modules use: routers with request records, typed path and query values,
// answers of every kind, and one place where errors become answers. Only src/http includes httplib.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace qv::http {

class App;

// One validation error in the web framework's form: {"type", "loc", "msg", "input"}.
struct ValidationError {
    std::string type;   // "missing", "float_parsing", "int_parsing", "string_type", ...
    Json loc;           // ["body", "field"] or ["query", "name"] or ["path", "name"]
    std::string msg;    // "Field required", ...
    Json input;
    Json ctx = nullptr;  // extra facts of some errors ({"error": "Expecting value"}); null when none
};

// The most validation errors one request records: a body of a million bad list elements would
// otherwise make a million errors, each with its input, and an answer many times the body's size.
// Reading stops at the bound, so the answer holds the first errors in their order.
constexpr std::size_t MAX_VALIDATION_ERRORS = 100;

// Thrown by the reading of a record; answered 422 {"detail": [errors...]}.
struct ValidationFailed : std::exception {
    std::vector<ValidationError> errors;
    explicit ValidationFailed(std::vector<ValidationError> e) : errors(std::move(e)) {}
    const char* what() const noexcept override { return "validation failed"; }
};

struct Request {
    std::string method;
    std::string path;         // decoded, after the case prefix was stripped
    std::string raw_path;     // as the client sent it (before the prefix was stripped)
    std::map<std::string, std::string> path_params;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names lower-case
    std::string body;
    std::string remote_addr;
    const App* app = nullptr;  // the application that serves the request (its version and state)

    std::optional<std::string> header(const std::string& lower_name) const;
};

// Reads a request record's fields from a JSON body, the query or the path, with the framework's
// lax coercions (an int from 3 or 3.0 or "3", a float from 3 or "3.5", a bool from true or "true"),
// collecting every error before failing.
class RecordReader {
public:
    enum class Source { body, query, path };
    RecordReader(const Request& request, const Json* body, Source source);

    // Required field.
    template <class T> void field(const char* name, T& out);
    // Field with a default, taken when the field is absent (null is an error unless T is optional).
    // The default converts to the field's type: r.field("depth", self.depth, 1) or
    // r.field("threshold", self.threshold, std::nullopt).
    template <class T> void field(const char* name, T& out, std::type_identity_t<T> fallback);
    // Reads the next fields from another source (query after path, for instance).
    void from(Source source);
    // Throws ValidationFailed when any field failed.
    void finish() const;

    // Implemented for: bool, int, std::int64_t, double, std::string, Json (any value), JsonObject,
    // another record type (a nested object), std::optional<each of those> and std::vector<each of
    // those>, nested to any depth.
    template <class T> bool read_value(const Json& value, Json loc, T& out);

    // Records an error; the reading goes on so that every error is reported at once, up to
    // MAX_VALIDATION_ERRORS (later ones are counted, not kept).
    void fail(std::string type, Json loc, std::string msg, Json input, Json ctx = nullptr);
    bool failed() const { return failures_ > 0; }
    // Whether the error bound was reached: the reading of further values can stop.
    bool full() const { return errors_.size() >= MAX_VALIDATION_ERRORS; }

private:
    const Request& request_;
    const Json* body_;
    Source source_;
    std::vector<ValidationError> errors_;
    std::size_t failures_ = 0;      // every error met, also those past the bound
    const Json* object_ = nullptr;  // the object whose fields are read now (the body or a nested one)
    Json loc_ = Json::array();      // where that object sits: ["body"] or ["body", "implants", 0]
    bool unreadable_ = false;       // the body is no object: its one error is already recorded
    std::optional<Json> lookup(const char* name, bool many, Json& loc) const;
    template <class T> void read_field(const char* name, T& out, const T* fallback);
};

// A field that must be a JSON object ({} of any content).
struct JsonObject {
    Json value = Json::object();
};

// Answers.
struct Response {
    int status = 200;
    std::string content_type;                              // "application/json", "image/png", ...
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> file;                       // a file streamed as the body, when set

    static Response json(const Json& value, int status = 200);
    static Response png(std::string bytes);
    static Response bytes(std::string body, std::string content_type,
                          std::vector<std::pair<std::string, std::string>> headers = {});
    static Response html(std::string body);
    static Response text(std::string body, int status = 200);
    static Response file_at(std::string path, std::string content_type = {});
};

using Handler = std::function<Response(Request&)>;
// A check run before every route of a router (throws HttpError to refuse).
using Check = std::function<void(const Request&)>;

enum class Flow {
    worker,      // the worker pool (most handlers)
    serialised,  // handlers that read the raw body themselves: one at a time in the whole server
};

// Body caps protect memory only: each is far above what its routes are sent. A route that reads a
// JSON record needs little (its record's fields); routes that take documents or raw bytes say so.
constexpr std::size_t DOCUMENT_BODY_CAP = 64u << 20;
constexpr std::size_t RECORD_BODY_CAP = 4u << 20;

struct RouteOptions {
    Flow flow = Flow::worker;
    // Bytes; a longer body is refused with 413. Unset: RECORD_BODY_CAP for a route that reads a
    // JSON record, DOCUMENT_BODY_CAP for any other.
    std::optional<std::size_t> max_body = std::nullopt;
    // Run after the router's checks and before the body is read: a request refused on its path or
    // query alone never has its body taken in.
    Check before_body = nullptr;
};

class Router {
public:
    explicit Router(std::string prefix = {}, std::vector<Check> checks = {});

    // Patterns: "/volume/slice/{plane}/{index}"; a parameter never crosses "/".
    void get(const std::string& pattern, Handler handler, RouteOptions options = {});
    void post(const std::string& pattern, Handler handler, RouteOptions options = {});
    void add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options = {});

    // A route whose JSON body is read into Record before the handler runs (422 on mismatch,
    // also for a body whose content type is not JSON). Record has
    //   static void read(RecordReader& r, Record& self);
    template <class Record>
    void post(const std::string& pattern, std::function<Response(Request&, const Record&)> handler,
              RouteOptions options = {});
    // A GET route whose path and query values are read into Params before the handler runs.
    template <class Params>
    void get(const std::string& pattern, std::function<Response(Request&, const Params&)> handler,
             RouteOptions options = {});

    struct Route {
        std::string method, pattern;
        Handler handler;
        RouteOptions options;
        std::vector<Check> checks;
    };
    const std::vector<Route>& routes() const { return routes_; }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    std::vector<Check> checks_;
    std::vector<Route> routes_;
};

// Reads a JSON body into Record (throws ValidationFailed), for handlers that need it by hand. The body
// is taken as the web framework does: JSON when the content type is JSON or absent, else the raw text
// (which no record accepts); an empty body is a missing one. Invalid UTF-8 in a JSON body is
// HttpError 400 "There was an error parsing the body".
template <class Record>
Record read_body(const Request& request);
// Reads the path values and then the query values of a request into Params (throws ValidationFailed).
template <class Params>
Params read_params(const Request& request);

// The body as the web framework reads it for a record: none when empty, the parsed JSON, or the
// raw text when the content type is not JSON. Throws ValidationFailed on invalid JSON.
std::optional<Json> body_value(const Request& request);

// The answers the framework gives by itself.
Response error_response(int status, const std::string& detail);
// The status that answers a refusal of this kind: the one place where kinds meet status numbers.
int status_of(RefusalKind kind);
Response validation_response(const std::vector<ValidationError>& errors);

}  // namespace qv::http

#include "http/http_impl.h"
