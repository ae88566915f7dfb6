// Request heads as the connection layer judges them before the HTTP library reads them.
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::http::detail {
namespace {

// The body limit in bytes given to check_head. It is inclusive: the cases below accept a stated
// length of 1000 and refuse 1001 with 413.
constexpr std::size_t LARGEST = 1000;

// Puts one valid Host line into the head, so a case that brings its own Host makes two. Lines
// passed in headers must end with their own CRLF; the CRLF appended last is then the blank line
// that ends the head.
std::string head_of(const std::string& request_line, const std::string& headers) {
    return request_line + "\r\nHost: 127.0.0.1:8765\r\n" + headers + "\r\n";
}

TEST(RequestHead, EndsAtTheFirstBlankLine) {
    EXPECT_EQ(head_length(""), std::nullopt);
    EXPECT_EQ(head_length("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
    // Two bare line feeds are no blank line, so the head counts as unfinished and has no length.
    EXPECT_EQ(head_length("GET / HTTP/1.1\r\nHost: x\n\n"), std::nullopt);
    EXPECT_EQ(head_length("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next"), std::size_t(27));
}

TEST(RequestHead, AmbiguousOrOversizedHeadsAreRefused) {
    struct Case {
        std::string name, head;
        int status;
    };
    // With the Host line that head_of adds, these hundred lines make 101, one more than the next
    // test sees accepted.
    const std::string many_lines = [] {
        std::string h;
        for (int i = 0; i < 100; ++i) h += "X-Line-" + std::to_string(i) + ": 1\r\n";
        return h;
    }();
    // A malformed or ambiguous head gives 400, a stated length above LARGEST 413, even one too
    // large for 64 bits, and too many lines, a line too long or a head too large 431. The long
    // line is 8 bytes of name, colon and blank plus 8185 letters, 8193 without its CRLF. The
    // control-byte case states its size of 10, because a string built from the bare literal would
    // stop at the zero byte.
    const Case cases[] = {
        {"two hosts", head_of("GET / HTTP/1.1", "Host: evil.example\r\n"), 400},
        {"two hosts in other letter case", head_of("GET / HTTP/1.1", "host: 127.0.0.1:8765\r\n"), 400},
        {"two origins", head_of("GET / HTTP/1.1", "Origin: http://127.0.0.1:8765\r\nOrigin: http://evil.example\r\n"), 400},
        {"two lengths, equal", head_of("POST / HTTP/1.1", "Content-Length: 3\r\nContent-Length: 3\r\n"), 400},
        {"length and chunked", head_of("POST / HTTP/1.1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"two transfer codings", head_of("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"coding other than chunked", head_of("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), 400},
        {"hexadecimal length", head_of("POST / HTTP/1.1", "Content-Length: 0x12\r\n"), 400},
        {"length with exponent", head_of("POST / HTTP/1.1", "Content-Length: 1e3\r\n"), 400},
        {"signed length", head_of("POST / HTTP/1.1", "Content-Length: +5\r\n"), 400},
        {"negative length", head_of("POST / HTTP/1.1", "Content-Length: -1\r\n"), 400},
        {"length with a blank inside", head_of("POST / HTTP/1.1", "Content-Length: 1 2\r\n"), 400},
        {"empty length", head_of("POST / HTTP/1.1", "Content-Length: \r\n"), 400},
        {"length past the largest body", head_of("POST / HTTP/1.1", "Content-Length: 1001\r\n"), 413},
        {"length past 64 bits", head_of("POST / HTTP/1.1", "Content-Length: 99999999999999999999999999\r\n"), 413},
        {"line without a colon", head_of("GET / HTTP/1.1", "Nonsense\r\n"), 400},
        {"blank before the colon", head_of("GET / HTTP/1.1", "Host : 127.0.0.1:8765\r\n"), 400},
        {"continued line", head_of("GET / HTTP/1.1", "X-A: 1\r\n  more\r\n"), 400},
        {"lone line feed", head_of("GET / HTTP/1.1", "X-A: 1\nX-B: 2\r\n"), 400},
        {"control byte in a value", head_of("GET / HTTP/1.1", std::string("X-A: a\0b\r\n", 10)), 400},
        {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
        {"blank in the method", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"101 header lines", head_of("GET / HTTP/1.1", many_lines), 431},
        {"header line of 8193 bytes", head_of("GET / HTTP/1.1", "X-Long: " + std::string(8185, 'a') + "\r\n"), 431},
        {"head of more than 64 KB", head_of("GET / HTTP/1.1", [] {
             std::string h;
             // Nine lines of 8007 bytes with their CRLF make 72063, past 65536, while eight would
             // still fit. A single line stays below the line limit and the count below the
             // line-count limit, so the total size alone causes the refusal.
             for (int i = 0; i < 9; ++i) h += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
             return h;
         }()), 431},
    };
    for (const auto& c : cases) {
        const HeadVerdict v = check_head(c.head, LARGEST);
        EXPECT_EQ(v.status, c.status) << c.name;
        EXPECT_FALSE(v.detail.empty()) << c.name;
    }
}

TEST(RequestHead, AcceptedHeadsAreHandedOnAsTheLibraryMustReadThem) {
    struct Case {
        std::string name, head;
        std::string handed_on;                 // the head given to the library
        std::optional<std::string> method;     // as sent, when replaced
        // Empty for a chunked body, whose size the head does not tell; 0 when there is no body.
        std::optional<std::size_t> body_length;
        // Expected for a GET or OPTIONS that brings a body, chunked or longer than 0 bytes. A GET
        // with Content-Length: 0 leaves it false.
        bool close_after = false;
        bool expects_continue = false;
    };
    const std::string host = "Host: 127.0.0.1:8765\r\n";
    // Methods are matched by letter case, so "get" is as unknown as PROPFIND: both go on as POST,
    // with the sent name kept in method. A POST, DELETE or replaced method that states no body
    // gets Content-Length: 0 as its last header line. Other header text passes unchanged: 0007
    // stays in the head while body_length is 7.
    const Case cases[] = {
        {"plain get", head_of("GET /health HTTP/1.1", ""), head_of("GET /health HTTP/1.1", ""), {}, 0},
        {"one of each", head_of("POST /x HTTP/1.1", "Origin: http://127.0.0.1:8765\r\nContent-Length: 12\r\n"),
         head_of("POST /x HTTP/1.1", "Origin: http://127.0.0.1:8765\r\nContent-Length: 12\r\n"), {}, 12},
        {"length with blanks around", head_of("POST /x HTTP/1.1", "Content-Length:  7 \r\n"),
         head_of("POST /x HTTP/1.1", "Content-Length:  7 \r\n"), {}, 7},
        {"length of the largest body", head_of("POST /x HTTP/1.1", "Content-Length: 1000\r\n"),
         head_of("POST /x HTTP/1.1", "Content-Length: 1000\r\n"), {}, 1000},
        {"leading zeros", head_of("POST /x HTTP/1.1", "Content-Length: 0007\r\n"),
         head_of("POST /x HTTP/1.1", "Content-Length: 0007\r\n"), {}, 7},
        {"post without a body says so", head_of("POST /cases/a/delete HTTP/1.1", ""),
         head_of("POST /cases/a/delete HTTP/1.1", "Content-Length: 0\r\n"), {}, 0},
        {"delete without a body", head_of("DELETE /x HTTP/1.1", ""), head_of("DELETE /x HTTP/1.1", "Content-Length: 0\r\n"), {}, 0},
        {"chunked", head_of("POST /x HTTP/1.1", "Transfer-Encoding: Chunked\r\n"),
         head_of("POST /x HTTP/1.1", "Transfer-Encoding: Chunked\r\n"), {}, std::nullopt},
        {"trace is routed as a post", head_of("TRACE /x HTTP/1.1", ""), head_of("POST /x HTTP/1.1", "Content-Length: 0\r\n"),
         "TRACE", 0},
        {"connect", head_of("CONNECT 127.0.0.1:443 HTTP/1.1", ""),
         head_of("POST 127.0.0.1:443 HTTP/1.1", "Content-Length: 0\r\n"), "CONNECT", 0},
        {"unknown method with a body", head_of("PROPFIND /x HTTP/1.1", "Content-Length: 3\r\n"),
         head_of("POST /x HTTP/1.1", "Content-Length: 3\r\n"), "PROPFIND", 3},
        {"method in small letters", head_of("get /x HTTP/1.1", ""), head_of("POST /x HTTP/1.1", "Content-Length: 0\r\n"), "get", 0},
        {"get with a body closes after", head_of("GET /x HTTP/1.1", "Content-Length: 5\r\n"),
         head_of("GET /x HTTP/1.1", "Content-Length: 5\r\n"), {}, 5, true},
        {"options with a chunked body closes after", head_of("OPTIONS /x HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         head_of("OPTIONS /x HTTP/1.1", "Transfer-Encoding: chunked\r\n"), {}, std::nullopt, true},
        {"get with an empty body stays", head_of("GET /x HTTP/1.1", "Content-Length: 0\r\n"),
         head_of("GET /x HTTP/1.1", "Content-Length: 0\r\n"), {}, 0},
        {"expect continue", head_of("POST /x HTTP/1.1", "Expect: 100-Continue\r\nContent-Length: 9\r\n"),
         head_of("POST /x HTTP/1.1", "Expect: 100-Continue\r\nContent-Length: 9\r\n"), {}, 9, false, true},
        {"http 1.0 without host", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", {}, 0},
    };
    for (const auto& c : cases) {
        const HeadVerdict v = check_head(c.head, LARGEST);
        // Status 0 stands for acceptance; after an unexpected refusal the detail tells why.
        EXPECT_EQ(v.status, 0) << c.name << ": " << v.detail;
        EXPECT_EQ(v.head, c.handed_on) << c.name;
        EXPECT_EQ(v.method, c.method) << c.name;
        EXPECT_EQ(v.body_length, c.body_length) << c.name;
        EXPECT_EQ(v.close_after, c.close_after) << c.name;
        EXPECT_EQ(v.expects_continue, c.expects_continue) << c.name;
    }
    // A hundred header lines are still a head.
    std::string hundred;
    // These 99 lines and the Host line from head_of reach the limit of 100 exactly.
    for (int i = 0; i < 99; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(check_head(head_of("GET / HTTP/1.1", hundred), LARGEST).status, 0);
}

}  // namespace
}  // namespace qv::http::detail
