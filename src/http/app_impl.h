#pragma once
// The application's route table as the server walks it. Private to src/http.
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "http/server.h"

namespace qv::http {

struct CompiledRoute {
    Router::Route route;
    std::regex regex;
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

// "/volume/slice/{plane}/{index}" as a regular expression over the decoded path; "{name:path}"
// also matches "/".
CompiledRoute compile_route(Router::Route route);

}  // namespace qv::http
