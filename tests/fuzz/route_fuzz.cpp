// Any path against the route patterns the program serves and the shapes the matcher supports: a
// match never takes long, and its parameter texts, put back into the pattern, give the path again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/app_impl.h"

namespace {

// Compiled on the first call and kept in a function-local static, so later inputs pay only for
// matching. The patterns mix plain literals, one-segment parameters, two parameters in one
// segment, and {rest:path} with and without a tail.
const std::vector<qv::http::CompiledRoute>& routes() {
    static const std::vector<qv::http::CompiledRoute> compiled = [] {
        std::vector<qv::http::CompiledRoute> out;
        for (const char* pattern :
             {"/health", "/cases/{case_id}", "/cases/{case_id}/delete", "/volume/slice/{plane}/{index}",
              "/volume/cross/{index}", "/ads/img/{name}", "/segment/mask/{sid}", "/files/{rest:path}",
              "/files/{rest:path}/tail", "/pair/{a}-{b}", "/{first}/{second:path}"}) {
            qv::http::Router::Route route;
            route.method = "GET";
            route.pattern = pattern;
            out.push_back(qv::http::compile_route(route));
        }
        return out;
    }();
    return compiled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    // One vector serves all the routes, so a match must leave only its own values in it; leftovers
    // from an earlier route would fail the count below.
    std::vector<std::string> values;
    for (const auto& route : routes()) {
        if (!qv::http::match_route(route, path, values)) continue;
        if (values.size() != route.names.size()) __builtin_trap();
        std::string rebuilt;
        // Advances on parameter pieces only, since literals have no entry in values.
        std::size_t k = 0;
        for (const auto& piece : route.pieces) {
            if (!piece.parameter) {
                rebuilt += piece.literal;
                continue;
            }
            const std::string& value = values[k++];
            // A whole_path value may hold slashes or be empty but must not hold a newline; the
            // others need at least one character and no slash. So /pair/-y must not match
            // /pair/{a}-{b}, as the first value would be empty.
            const bool crosses = value.find(piece.whole_path ? '\n' : '/') != std::string::npos;
            if (crosses || (!piece.whole_path && value.empty())) __builtin_trap();
            rebuilt += value;
        }
        if (rebuilt != path) __builtin_trap();
    }
    return 0;
}
