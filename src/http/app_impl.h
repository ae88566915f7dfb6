#pragma once
// The application's route table as the server walks it. Private to src/http.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "http/server.h"

namespace qv::http {

// One piece of a route pattern: literal text, or a parameter ("{name}": one or more characters
// other than "/"; "{name:path}": any characters but a line feed, "/" included).
struct RoutePiece {
    std::string literal;
    bool parameter = false;
    bool whole_path = false;
};

struct CompiledRoute {
    Router::Route route;
    std::vector<RoutePiece> pieces;
    std::vector<std::string> names;  // the pattern's parameters, in order
    std::string lead;                // the pattern's text before its first parameter
    bool literal = false;            // no parameters: the path must equal `lead`
};

struct Mount {
    std::string prefix;              // "/assets"
    std::filesystem::path folder;    // as given, made absolute
    std::vector<std::pair<std::string, std::string>> headers;
};

struct App::Impl {
    std::string title, version;
    // Routes and mounts in the order they were added; the first full match wins.
    std::vector<std::variant<CompiledRoute, Mount>> table;
    std::vector<Middleware> layers;  // outermost first
    std::map<std::string, Json> state;
    std::map<std::string, StateFunction> functions;
    mutable std::mutex state_mutex;
};

// "/volume/slice/{plane}/{index}" as pieces matched against the decoded path; "{name:path}"
// also matches "/".
CompiledRoute compile_route(Router::Route route);
// Whether the whole path fits the route; `values` are then the parameters' texts, in order. Each
// parameter takes the longest text that lets the rest fit, as a greedy regular expression would.
// A plain scan: the standard library's regular expressions recurse once per character and would
// overflow a worker's stack on a long path.
bool match_route(const CompiledRoute& route, const std::string& path, std::vector<std::string>& values);

}  // namespace qv::http
