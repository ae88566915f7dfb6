#include "http/request_head.h"

#include <array>
#include <cctype>
#include <vector>

namespace qv::http::detail {

namespace {

constexpr const char* BAD_REQUEST = "Bad Request";

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == static_cast<unsigned char>(t)) return true;
    return false;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

HeadVerdict refuse(int status, std::string detail) {
    HeadVerdict v;
    v.status = status;
    v.detail = std::move(detail);
    return v;
}

// The methods the HTTP library routes; any other reaches the router as a POST and is answered there
// (404 or 405) by its own name.
bool routed_method(std::string_view m) {
    for (const char* known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (m == known) return true;
    return false;
}

// The methods whose body the library reads.
bool body_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

}  // namespace

std::optional<std::size_t> head_length(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

HeadVerdict check_head(std::string_view head, std::size_t largest_body) {
    if (head.size() > HEAD_BYTES_MAX) return refuse(431, "Request Header Fields Too Large");
    if (!head.ends_with("\r\n\r\n")) return refuse(400, BAD_REQUEST);
    // Lines end in CR LF only: a lone CR or LF is read differently by different parsers.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at + 2 < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string_view::npos) return refuse(400, BAD_REQUEST);
        lines.push_back(line);
        at = end + 2;
    }
    if (lines.empty()) return refuse(400, BAD_REQUEST);
    if (lines.size() - 1 > HEAD_LINES_MAX) return refuse(431, "Request Header Fields Too Large");
    for (auto line : lines)
        if (line.size() > HEADER_LINE_MAX) return refuse(431, "Request Header Fields Too Large");

    // Request line: method, target, version, one space apart.
    const std::string_view request_line = lines[0];
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return refuse(400, BAD_REQUEST);
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = request_line.substr(second_space + 1);
    if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refuse(400, BAD_REQUEST);
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return refuse(400, BAD_REQUEST);

    std::array<int, 3> seen{};  // host, origin, content-length
    std::optional<std::string_view> content_length, transfer_encoding;
    bool expects_continue = false;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        const std::size_t colon = line.find(':');
        // A name is a token right before its colon; a line that continues the previous one is
        // refused, as the standard allows.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refuse(400, BAD_REQUEST);
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return refuse(400, BAD_REQUEST);
        if (name == "host") ++seen[0];
        if (name == "origin") ++seen[1];
        if (name == "content-length") {
            ++seen[2];
            content_length = value;
        }
        if (name == "transfer-encoding") {
            if (transfer_encoding) return refuse(400, BAD_REQUEST);
            transfer_encoding = value;
        }
        if (name == "expect" && lower(value) == "100-continue") expects_continue = true;
    }
    // Two of one of these leave the request open to two readings (which host, which origin, where
    // the body ends).
    for (int count : seen)
        if (count > 1) return refuse(400, BAD_REQUEST);
    if (content_length && transfer_encoding) return refuse(400, BAD_REQUEST);
    if (transfer_encoding && lower(*transfer_encoding) != "chunked") return refuse(400, BAD_REQUEST);

    HeadVerdict verdict;
    verdict.expects_continue = expects_continue;
    if (content_length) {
        if (content_length->empty()) return refuse(400, BAD_REQUEST);
        std::size_t length = 0;
        bool too_long = false;
        for (char c : *content_length) {
            if (c < '0' || c > '9') return refuse(400, BAD_REQUEST);
            const std::size_t digit = static_cast<std::size_t>(c - '0');
            if (!too_long && length > (largest_body - digit) / 10) too_long = true;
            if (!too_long) length = length * 10 + digit;
        }
        if (too_long || length > largest_body) return refuse(413, "Request body too large.");
        verdict.body_length = length;
    } else if (transfer_encoding) {
        verdict.body_length = std::nullopt;
    }

    std::string_view routed = method;
    if (!routed_method(method)) {
        verdict.method = std::string(method);
        routed = "POST";
    }
    const bool has_body = transfer_encoding || (content_length && verdict.body_length != 0u);
    if (!body_method(routed) && has_body) verdict.close_after = true;

    verdict.head.reserve(head.size() + 24);
    verdict.head.append(routed);
    verdict.head.append(head.substr(first_space, head.size() - first_space - 2));
    // Without a length or a chunked coding a request has no body: said so, the library reads none
    // instead of waiting for the connection to end.
    if (body_method(routed) && !content_length && !transfer_encoding) verdict.head.append("Content-Length: 0\r\n");
    verdict.head.append("\r\n");
    return verdict;
}

}  // namespace qv::http::detail
