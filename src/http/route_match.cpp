// Route patterns and the matching of request paths against them.
#include <stdexcept>

#include "http/app_impl.h"

namespace qv::http {

CompiledRoute compile_route(Router::Route route) {
    CompiledRoute compiled;
    const std::string& p = route.pattern;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t open = p.find('{', i);
        if (open == std::string::npos) {
            compiled.pieces.push_back(RoutePiece{p.substr(i)});
            break;
        }
        std::size_t close = p.find('}', open);
        if (close == std::string::npos) throw std::invalid_argument("route pattern without a closing brace: " + p);
        if (open > i) compiled.pieces.push_back(RoutePiece{p.substr(i, open - i)});
        std::string name = p.substr(open + 1, close - open - 1);
        bool whole_path = false;
        if (auto colon = name.find(':'); colon != std::string::npos) {
            whole_path = name.substr(colon + 1) == "path";
            name.resize(colon);
        }
        compiled.names.push_back(name);
        compiled.pieces.push_back(RoutePiece{{}, true, whole_path});
        i = close + 1;
    }
    compiled.lead = p.substr(0, p.find('{'));
    compiled.literal = compiled.names.empty();
    compiled.route = std::move(route);
    return compiled;
}

namespace {

bool match_from(const std::vector<RoutePiece>& pieces, std::size_t k, const std::string& path, std::size_t at,
                std::vector<std::string>& values) {
    if (k == pieces.size()) return at == path.size();
    const RoutePiece& piece = pieces[k];
    if (!piece.parameter) {
        if (path.compare(at, piece.literal.size(), piece.literal) != 0) return false;
        return match_from(pieces, k + 1, path, at + piece.literal.size(), values);
    }
    std::size_t limit = path.find(piece.whole_path ? '\n' : '/', at);
    if (limit == std::string::npos) limit = path.size();
    const std::size_t shortest = piece.whole_path ? 0 : 1;
    if (limit - at < shortest) return false;
    for (std::size_t end = limit;; --end) {
        values.push_back(path.substr(at, end - at));
        if (match_from(pieces, k + 1, path, end, values)) return true;
        values.pop_back();
        if (end - at == shortest) return false;
    }
}

}  // namespace

bool match_route(const CompiledRoute& route, const std::string& path, std::vector<std::string>& values) {
    values.clear();
    return match_from(route.pieces, 0, path, 0, values);
}

}  // namespace qv::http
