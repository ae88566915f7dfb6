// The server's connections against hostile and careless clients on a loopback port: slow and idle
// connections, pipelined requests, ambiguous heads, bodies without a length.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files/temp_folder.h"
#include "http/raw_connection.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawConnection;
using test::Serving;

std::uint64_t sum_of(const std::string& bytes) {
    std::uint64_t sum = 0;
    for (unsigned char c : bytes) sum = sum * 31 + c;
    return sum;
}

std::unique_ptr<App> make_app() {
    auto app = std::make_unique<App>("t", "1");
    Router r;
    r.get("/health", [](Request&) { return Response::json(Json{{"status", "healthy"}}); });
    r.get("/slice/{index}", [](Request& q) { return Response::png(std::string(2000, 'p') + q.path_params["index"]); });
    r.get("/echo/{name}", [](Request& q) { return Response::json(Json{{"name", q.path_params["name"]}, {"method", q.method}}); });
    r.post("/raw", [](Request& q) { return Response::json(Json{{"size", q.body.size()}, {"body", q.body}}); },
           RouteOptions{Flow::worker, 1000});
    // Large bodies: their length and a sum of their bytes, to tell a whole body from a cut or mixed one.
    r.post("/sum", [](Request& q) { return Response::json(Json{{"size", q.body.size()}, {"sum", sum_of(q.body)}}); },
           RouteOptions{Flow::worker, std::size_t{8} << 20});
    r.get("/large", [](Request&) { return Response::bytes(std::string(std::size_t{16} << 20, 'l'), "application/octet-stream"); });
    r.post("/slow", [](Request&) {
        std::this_thread::sleep_for(100ms);
        return Response::json(Json{{"slow", true}});
    });
    app->include(r);
    return app;
}

std::string host_line(const Serving& s) { return "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n"; }

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Forty slow connections used to hold all forty workers: /health waited for as long as they lasted.
TEST(Connections, SlowAndIdleConnectionsLeaveTheServerAnswering) {
    auto app = make_app();
    Serving s(*app);
    constexpr int IDLE = 70, PARTIAL = 70, TRICKLING = 60;
    std::vector<std::unique_ptr<RawConnection>> idle, partial, trickling;
    for (int i = 0; i < IDLE; ++i) idle.push_back(std::make_unique<RawConnection>(s.port()));
    for (int i = 0; i < PARTIAL; ++i) {
        partial.push_back(std::make_unique<RawConnection>(s.port()));
        partial.back()->send("GET /health HTTP/1.1\r\n" + host_line(s));
    }
    for (int i = 0; i < TRICKLING; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(s.port()));
        trickling.back()->send("POST /raw HTTP/1.1\r\n");
    }
    for (const auto* group : {&idle, &partial, &trickling})
        for (const auto& c : *group) ASSERT_TRUE(c->connected());

    // While they are open (and the trickling ones send a byte now and then), a new client is
    // answered at once, on a fresh connection and on a kept one.
    auto kept = s.new_client();
    kept->set_keep_alive(true);
    for (int round = 0; round < 5; ++round) {
        for (const auto& c : trickling) c->send("X");
        for (const char* path : {"/health", "/slice/3"}) {
            auto start = Clock::now();
            auto fresh = s.new_client()->Get(path);
            const double fresh_ms = milliseconds_since(start);
            start = Clock::now();
            auto again = kept->Get(path);
            const double kept_ms = milliseconds_since(start);
            ASSERT_TRUE(fresh && again) << path;
            EXPECT_EQ(fresh->status, 200) << path;
            EXPECT_LT(fresh_ms, 100) << path << " on a new connection, " << IDLE + PARTIAL + TRICKLING << " slow ones open";
            EXPECT_LT(kept_ms, 100) << path << " on a kept connection";
        }
        std::this_thread::sleep_for(200ms);
    }
}

// Every wait for a client is bounded: an idle connection, one that never finishes its head and one
// that sends its head a byte at a time are all closed within seconds.
TEST(Connections, WaitsForAClientAreBounded) {
    auto app = make_app();
    Serving s(*app);
    RawConnection idle(s.port()), partial(s.port()), trickling(s.port()), kept(s.port());
    partial.send("GET /health HTTP/1.1\r\n");
    kept.send("GET /health HTTP/1.1\r\n" + host_line(s) + "\r\n");
    ASSERT_TRUE(kept.answer());
    const auto start = Clock::now();
    bool trickle_closed = false;
    const std::string endless = "X-Slow: " + std::string(1000, 'a');
    for (std::size_t i = 0; i < endless.size() && milliseconds_since(start) < 8000; ++i) {
        if (!trickling.send(endless.substr(i, 1))) {
            trickle_closed = true;
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(trickle_closed || trickling.closed(100ms)) << "a head sent a byte at a time stays open";
    EXPECT_TRUE(idle.closed(1s)) << "an idle connection stays open";
    EXPECT_TRUE(partial.closed(1s)) << "an unfinished head stays open";
    EXPECT_TRUE(kept.closed(1s)) << "a kept-alive connection stays open while idle";
    EXPECT_LT(milliseconds_since(start), 8000);
}

// Requests sent back to back on one connection are answered in their order, none dropped.
TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
    auto app = make_app();
    Serving s(*app);
    RawConnection c(s.port());
    const std::string h = host_line(s);
    c.send("GET /echo/one HTTP/1.1\r\n" + h + "\r\n" + "POST /slow HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n" +
           "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello" + "GET /echo/four HTTP/1.1\r\n" + h + "\r\n" +
           "POST /raw HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
           "GET /echo/six HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n");
    const std::vector<std::string> expected = {
        R"({"name":"one","method":"GET"})",  R"({"slow":true})", R"({"size":5,"body":"hello"})",
        R"({"name":"four","method":"GET"})", R"({"size":5,"body":"abcde"})", R"({"name":"six","method":"GET"})",
    };
    for (const auto& body : expected) {
        auto a = c.answer();
        ASSERT_TRUE(a) << "no answer where " << body << " was due";
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, body);
    }
    EXPECT_TRUE(c.closed(2s));
}

// Heads that two readers could read two ways, or that are too large, are refused before any route
// runs, and the connection closes after the refusal.
TEST(Connections, AmbiguousAndOversizedHeadsAreRefusedOnTheWire) {
    auto app = make_app();
    Serving s(*app);
    const std::string h = host_line(s);
    std::string huge_head = "GET /health HTTP/1.1\r\n" + h;
    while (huge_head.size() < 70 * 1024) huge_head += "X-Filler: " + std::string(60, 'f') + "\r\n";
    struct Case {
        std::string name, request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"two hosts", "GET /health HTTP/1.1\r\nHost: evil.example\r\n" + h + "\r\n", 400, R"({"detail":"Bad Request"})"},
        {"two origins", "GET /health HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\nOrigin: http://127.0.0.1\r\n\r\n", 400,
         R"({"detail":"Bad Request"})"},
        {"two lengths", "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 5\r\n\r\nhello", 400,
         R"({"detail":"Bad Request"})"},
        {"length and chunked", "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, R"({"detail":"Bad Request"})"},
        {"hexadecimal length", "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 0x12\r\n\r\n", 400, R"({"detail":"Bad Request"})"},
        {"length with exponent", "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 1e3\r\n\r\n", 400, R"({"detail":"Bad Request"})"},
        {"overflowing length", "POST /raw HTTP/1.1\r\n" + h + "Content-Length: 184467440737095516160\r\n\r\n", 413,
         R"({"detail":"Request body too large."})"},
        {"huge head", huge_head, 431, R"({"detail":"Request Header Fields Too Large"})"},
    };
    for (const auto& c : cases) {
        RawConnection raw(s.port());
        raw.send(c.request);
        const auto start = Clock::now();
        auto a = raw.answer(2s);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, c.status) << c.name;
        EXPECT_EQ(a->body, c.body) << c.name;
        EXPECT_LT(milliseconds_since(start), 1000) << c.name << " answered late";
        EXPECT_TRUE(raw.closed(2s)) << c.name << ": the connection stays open";
    }
    // The server goes on.
    EXPECT_EQ(s.client().Get("/health")->status, 200);
}

// A method the routes do not take is answered as for any such method: 405 on a known path (404 on
// an unknown one), by its own name, and the connection serves the next request.
TEST(Connections, OtherMethodsAreAnsweredLikeAnyMethodARouteDoesNotTake) {
    auto app = make_app();
    Serving s(*app);
    const std::string h = host_line(s);
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"TRACE /health HTTP/1.1\r\n" + h + "\r\n", 405, R"({"detail":"Method Not Allowed"})"},
        {"CONNECT /health HTTP/1.1\r\n" + h + "\r\n", 405, R"({"detail":"Method Not Allowed"})"},
        {"PROPFIND /health HTTP/1.1\r\n" + h + "Content-Length: 4\r\n\r\nbody", 405, R"({"detail":"Method Not Allowed"})"},
        {"get /health HTTP/1.1\r\n" + h + "\r\n", 405, R"({"detail":"Method Not Allowed"})"},
        {"TRACE /nowhere HTTP/1.1\r\n" + h + "\r\n", 404, R"({"detail":"Not Found"})"},
        {"OPTIONS /health HTTP/1.1\r\n" + h + "\r\n", 405, R"({"detail":"Method Not Allowed"})"},
    };
    RawConnection raw(s.port());
    for (const auto& c : cases) {
        raw.send(c.request);
        auto a = raw.answer();
        ASSERT_TRUE(a) << c.request;
        EXPECT_EQ(a->status, c.status) << c.request;
        EXPECT_EQ(a->body, c.body) << c.request;
        if (c.status == 405) {
            EXPECT_EQ(a->header("allow"), std::optional<std::string>("GET, HEAD")) << c.request;
        }
    }
    raw.send("GET /echo/after HTTP/1.1\r\n" + h + "\r\n");
    auto after = raw.answer();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"name":"after","method":"GET"})");
}

// A POST without a length and without chunks has no body: answered at once, not after a wait for
// the connection to end.
TEST(Connections, PostsWithoutALengthHaveAnEmptyBody) {
    auto app = make_app();
    Serving s(*app);
    RawConnection raw(s.port());
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        raw.send("POST /raw HTTP/1.1\r\n" + host_line(s) + "\r\n");
        auto a = raw.answer(2s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, R"({"size":0,"body":""})");
        EXPECT_LT(milliseconds_since(start), 500);
    }
}

// After an answer the worker looks a short while for the next request on its connection: however
// that request's bytes arrive (at once, a head cut in two, a body after its head, after the look has
// ended, a refused head), each is answered as on a fresh connection, and a client that leaves is let go.
TEST(Connections, TheNextRequestOnAKeptConnectionIsAnsweredHoweverItArrives) {
    auto app = make_app();
    Serving s(*app);
    const std::string h = host_line(s);
    struct Case {
        std::string name;
        std::vector<std::string> pieces;  // sent with a pause between
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"whole", {"GET /echo/two HTTP/1.1\r\n" + h + "\r\n"}, 200, R"({"name":"two","method":"GET"})"},
        {"head cut in two", {"GET /echo/cut HTTP/1.1\r\n", h + "\r\n"}, 200, R"({"name":"cut","method":"GET"})"},
        {"body after its head", {"POST /raw HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", "hello"}, 200,
         R"({"size":5,"body":"hello"})"},
        {"after the look", {"", "GET /echo/late HTTP/1.1\r\n" + h + "\r\n"}, 200, R"({"name":"late","method":"GET"})"},
        {"refused head", {"POST /raw HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 5\r\n\r\nhello"}, 400,
         R"({"detail":"Bad Request"})"},
    };
    for (const auto& c : cases) {
        RawConnection raw(s.port());
        ASSERT_TRUE(raw.send("GET /slice/1 HTTP/1.1\r\n" + h + "\r\n"));
        ASSERT_TRUE(raw.answer()) << c.name;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(20ms);
            if (!c.pieces[i].empty()) raw.send(c.pieces[i]);
        }
        auto a = raw.answer(2s);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, c.status) << c.name;
        EXPECT_EQ(a->body, c.body) << c.name;
    }
    // A client that closes at once after its answer leaves the server answering the others.
    for (int i = 0; i < 50; ++i) {
        RawConnection raw(s.port());
        raw.send("GET /slice/2 HTTP/1.1\r\n" + h + "\r\n");
    }
    EXPECT_EQ(s.client().Get("/health")->status, 200);
}

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return bytes;
}

// Two hundred clients that send a large body at a few bytes a second, and fifty that never read a
// large answer, used to hold every worker: /health waited for as long as they lasted. The bodies
// now come in without a worker and the answers go out without one.
TEST(Connections, SlowBodiesAndUnreadAnswersHoldNoWorker) {
    const qv::testing::TempFolder folder("qv-slow");
    const auto file = folder / "scan.stl";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < 32; ++i) out << block;
    }
    auto app = make_app();
    Router files;
    files.get("/file", [&](Request&) { return Response::file_at(file.string(), "application/octet-stream"); });
    app->include(files);
    Serving s(*app);
    const std::string h = host_line(s);
    std::vector<std::unique_ptr<RawConnection>> senders, readers;
    for (int i = 0; i < 200; ++i) {
        senders.push_back(std::make_unique<RawConnection>(s.port()));
        senders.back()->send("POST /sum HTTP/1.1\r\n" + h + "Content-Length: 1000000\r\n\r\nbody");
    }
    for (int i = 0; i < 50; ++i) {
        readers.push_back(std::make_unique<RawConnection>(s.port()));
        readers.back()->send(std::string("GET ") + (i % 5 == 0 ? "/large" : "/file") + " HTTP/1.1\r\n" + h + "\r\n");
    }
    std::this_thread::sleep_for(300ms);
    const std::string body = patterned(3 << 20);
    for (int round = 0; round < 5; ++round) {
        for (const auto& c : senders) c->send("0123456789");
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            auto health = s.new_client()->Get("/health");
            const double ms = milliseconds_since(start);
            ASSERT_TRUE(health);
            EXPECT_EQ(health->status, 200);
            EXPECT_LT(ms, 100) << "/health with 200 slow bodies and 50 unread answers open";
        }
        // A client that sends its body at full speed is answered as always.
        auto whole = s.new_client()->Post("/sum", body, "application/octet-stream");
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->body, Json({{"size", body.size()}, {"sum", sum_of(body)}}).dump());
        std::this_thread::sleep_for(200ms);
    }
    senders.clear();
    readers.clear();
}

// A body that a route waits for arrives however it is sent (at once, in pieces, chunked, past the
// size kept in memory), reaches the route whole, and the request pipelined after it is answered next.
TEST(Connections, BodiesThatArriveSlowlyReachTheRouteWhole) {
    auto app = make_app();
    Serving s(*app);
    const std::string h = host_line(s);
    struct Case {
        std::string name;
        std::size_t size;
        bool chunked;
        int pieces;  // sent with a pause between
        std::chrono::milliseconds pause = 30ms;
    };
    const Case cases[] = {
        {"small, at once", 100, false, 1},
        {"small, in pieces", 30'000, false, 3},
        {"kept beside its head, in pieces", 200'000, false, 4},
        {"all that is kept beside its head", 256 * 1024, false, 2},
        {"one byte more than is kept beside its head", 256 * 1024 + 1, false, 2},
        {"held apart in memory, in pieces", 3'000'000, false, 6},
        {"slow enough for a file", 3'000'000, false, 3, 600ms},
        {"chunked, in pieces", 700'000, true, 5},
        {"chunked, at once", 40, true, 1},
    };
    for (const auto& c : cases) {
        const std::string body = patterned(c.size);
        std::string wire;
        if (c.chunked) {
            for (std::size_t at = 0; at < body.size(); at += 10'000) {
                const std::string piece = body.substr(at, 10'000);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                wire += size + piece + "\r\n";
            }
            wire += "0\r\n\r\n";
        } else {
            wire = body;
        }
        const std::string head = "POST /sum HTTP/1.1\r\n" + h +
                                 (c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(c.size) + "\r\n") +
                                 "\r\n";
        const std::string next = "GET /echo/next HTTP/1.1\r\n" + h + "\r\n";
        RawConnection raw(s.port());
        raw.send(head);
        const std::size_t step = wire.size() / static_cast<std::size_t>(c.pieces) + 1;
        for (std::size_t at = 0; at < wire.size(); at += step) {
            std::this_thread::sleep_for(c.pause);
            raw.send(wire.substr(at, step) + (at + step >= wire.size() ? next : ""));
        }
        auto a = raw.answer();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 200) << c.name;
        EXPECT_EQ(a->body, Json({{"size", body.size()}, {"sum", sum_of(body)}}).dump()) << c.name;
        auto after = raw.answer();
        ASSERT_TRUE(after) << c.name << ": the request after the body";
        EXPECT_EQ(after->body, R"({"name":"next","method":"GET"})") << c.name;
    }
}

// The request bodies that this process holds in temporary files now, where the system lists a
// process's open files.
std::optional<int> body_files() {
#ifdef __linux__
    int count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        count += std::filesystem::read_symlink(fd.path(), ec).string().find(".body") != std::string::npos;
    return count;
#else
    return std::nullopt;
#endif
}

// The body files once their count has held still for a while: the waiting thread takes the bytes
// sent in its own time.
int body_files_steady() {
    int now = *body_files();
    for (int same = 0, i = 0; same < 10 && i < 150; ++i) {
        std::this_thread::sleep_for(20ms);
        const int next = *body_files();
        same = next == now ? same + 1 : 0;
        now = next;
    }
    return now;
}

std::string sum_head(const Serving& s, std::size_t length) {
    return "POST /sum HTTP/1.1\r\n" + host_line(s) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A large body that arrives fast is held in memory, not in a temporary file; one whose sender slows
// down goes on into a file with what had come, and reaches the route whole either way.
TEST(Connections, LargeBodiesAreHeldInMemoryOnlyWhileTheyArriveFast) {
    if (!body_files()) GTEST_SKIP() << "no list of open files on this system";
    auto app = make_app();
    Serving s(*app);
    const std::string body = patterned(6'000'001);
    RawConnection raw(s.port());
    raw.send(sum_head(s, body.size()) + body.substr(0, 3'000'000));
    EXPECT_EQ(body_files_steady(), 0) << "half of a body that arrives fast";
    std::this_thread::sleep_for(1000ms);
    raw.send(body.substr(3'000'000, 1'000'000));
    EXPECT_EQ(body_files_steady(), 1) << "the body after its sender paused";
    raw.send(body.substr(4'000'000) + "GET /echo/next HTTP/1.1\r\n" + host_line(s) + "\r\n");
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, Json({{"size", body.size()}, {"sum", sum_of(body)}}).dump());
    auto after = raw.answer();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"name":"next","method":"GET"})");
    EXPECT_EQ(body_files_steady(), 0);
}

// The bodies held in memory at once stay within the server's bound of 64 MB (eight of the route's
// largest, 8 MB): the ninth goes to a file. Bodies whose senders gave up half way have left room for
// them, and every body reaches the route whole.
TEST(Connections, BodiesHeldInMemoryStayWithinTheirBound) {
    if (!body_files()) GTEST_SKIP() << "no list of open files on this system";
    auto app = make_app();
    Serving s(*app);
    const std::string body = patterned(std::size_t{8} << 20);
    const std::string head = sum_head(s, body.size()), half = body.substr(0, body.size() / 2);
    for (int i = 0; i < 10; ++i) {
        RawConnection gone(s.port());
        gone.send(head + half);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(body_files_steady(), 0);
    EXPECT_EQ(s.client().Get("/health")->status, 200);
    std::vector<std::unique_ptr<RawConnection>> senders;
    for (int i = 0; i < 9; ++i) {
        senders.push_back(std::make_unique<RawConnection>(s.port()));
        senders.back()->send(head + half);
    }
    EXPECT_EQ(body_files_steady(), 1) << "nine bodies of 8 MB half sent, eight held in memory";
    for (const auto& c : senders) c->send(std::string_view(body).substr(half.size()));
    for (const auto& c : senders) {
        auto a = c->answer(10s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, Json({{"size", body.size()}, {"sum", sum_of(body)}}).dump());
    }
}

// An answer the client takes slowly still arrives whole and in order, then the connection serves on.
TEST(Connections, AnswersTakenSlowlyArriveWhole) {
    auto app = make_app();
    Serving s(*app);
    const std::string h = host_line(s);
    RawConnection raw(s.port());
    raw.send("GET /large HTTP/1.1\r\n" + h + "\r\n" + "GET /echo/after HTTP/1.1\r\n" + h + "\r\n");
    std::this_thread::sleep_for(500ms);
    auto a = raw.answer(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(std::size_t{16} << 20, 'l'));
    auto after = raw.answer();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"name":"after","method":"GET"})");
}

// A body over the route's cap is refused, and the client that is still sending it reads the refusal
// instead of a reset connection.
TEST(Connections, ARefusedBodyLeavesItsRefusalReadable) {
    auto app = make_app();
    Serving s(*app);
    for (std::size_t size : {std::size_t{2000}, std::size_t{3} << 20}) {
        auto res = s.new_client()->Post("/raw", std::string(size, 'b'), "application/octet-stream");
        ASSERT_TRUE(res) << size << " bytes: " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 413) << size;
    }
}

}  // namespace
}  // namespace qv::http
