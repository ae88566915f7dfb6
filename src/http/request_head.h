#pragma once
// The head of a request (request line and header lines) as the connection layer reads it before the
// HTTP library sees it: complete or not, within its bounds, and unambiguous. Private to src/http.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http::detail {

// A head may be at most this long and hold at most this many header lines (431 beyond); a
// browser's heads are a few hundred bytes.
constexpr std::size_t HEAD_BYTES_MAX = 64 * 1024;
constexpr std::size_t HEAD_LINES_MAX = 100;
// The HTTP library refuses a longer header line.
constexpr std::size_t HEADER_LINE_MAX = 8192;

// The length of the head at the start of `bytes`, its closing blank line included; none while it has
// not all arrived.
std::optional<std::size_t> head_length(std::string_view bytes);

struct HeadVerdict {
    // A refusal: status and the {"detail"} text; 0 when the request goes on.
    int status = 0;
    std::string detail;
    // The head to hand on: as sent, or with the method replaced by one the library routes and an
    // empty body stated where the request states none.
    std::string head;
    // The method as the client sent it, when it was replaced.
    std::optional<std::string> method;
    // The stated body length (0 without one); none for a chunked body.
    std::optional<std::size_t> body_length = 0;
    // The request carries a body that the library would leave on the connection (a GET with a body):
    // the connection must close after the answer.
    bool close_after = false;
    // The client waits for "100 Continue" before it sends its body.
    bool expects_continue = false;
};

// Checks a complete head (from head_length) against the rules of an unambiguous request: one Host,
// Origin and Content-Length at most; Content-Length in plain decimal digits, and not together with
// Transfer-Encoding; only the chunked transfer coding. A body longer than `largest_body` is refused
// with 413 from its stated length alone.
HeadVerdict check_head(std::string_view head, std::size_t largest_body);

}  // namespace qv::http::detail
