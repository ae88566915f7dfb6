// The HTTP layer against the real server on a loopback port: routing, answers, errors, the safe form,
// body caps and the serialised flow.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pthread.h>
#ifdef __linux__
#include <unistd.h>
#endif

#include "fixtures/files/temp_folder.h"
#include "http/app_impl.h"
#include "http/expect_answers.h"
#include "http/raw_connection.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::http {
namespace {

namespace fs = std::filesystem;
using test::Serving;

// A record read from a JSON body. A missing count reads as 1, the default given to field, and not
// as the member's initial 0; x has no default and must be sent.
struct Point {
    double x = 0;
    int count = 0;
    static void read(RecordReader& r, Point& self) {
        r.field("x", self.x);
        r.field("count", self.count, 1);
    }
};

// A record filled from two places: plane and index from the path pattern, level from the query.
// Level may be missing and then stays empty, which the route shows as null.
struct SliceParams {
    std::string plane;
    int index = 0;
    std::optional<double> level;
    static void read(RecordReader& r, SliceParams& self) {
        r.field("plane", self.plane);
        r.field("index", self.index);
        r.field("level", self.level, std::optional<double>{});
    }
};

// The result must hold an answer, since it is dereferenced unchecked. A body that is not JSON
// makes the parse throw, which fails the test.
Json body_of(const httplib::Result& result) { return Json::parse(result->body); }

// GoogleTest builds a new fixture for each test, so a mount or middleware added in one does not
// reach the next. Serving keeps a reference to app; as a local of the test body it is gone before
// the fixture's app is destroyed.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() : app("Quorvane", "0.1.10") {
        // The check belongs to the router and refuses by throwing. An absent header compares
        // unequal to "open" as well, so a request without the key gets 403 just like one with a
        // wrong key.
        Router checked("/guarded", {[](const Request& r) {
                           if (r.header("x-key") != std::optional<std::string>("open"))
                               throw HttpError(403, "Refused");
                       }});
        checked.get("/ping", [](Request&) { return Response::json(Json{{"pong", true}}); });
        app.include(checked);

        Router r;
        r.post<Point>("/point", [](Request&, const Point& p) {
            return Response::json(Json{{"x", p.x}, {"count", p.count}});
        });
        r.get<SliceParams>("/slice/{plane}/{index}", [](Request&, const SliceParams& p) {
            Json level = p.level ? Json(*p.level) : Json(nullptr);
            return Response::json(Json{{"plane", p.plane}, {"index", p.index}, {"level", level}});
        });
        // The order of these two routes matters: the pattern also fits /first/fixed, and the test
        // for the first registered route expects it to win over the literal path below.
        r.get("/first/{name}", [](Request& q) { return Response::json(Json{{"route", "first"}, {"name", q.path_params["name"]}}); });
        r.get("/first/fixed", [](Request&) { return Response::json(Json{{"route", "second"}}); });
        // An exception of no special kind, to be answered with a plain 500 that does not show its
        // message.
        r.get("/fail", [](Request&) -> Response { throw std::runtime_error("broken on purpose"); });
        // Carries the error code of a full disk, which the layer must turn into 507 with advice
        // for the user instead of the general 500.
        r.get("/full", [](Request&) -> Response {
            throw std::filesystem::filesystem_error("cannot write file", "/cases/c1.tmp",
                                                    std::make_error_code(std::errc::no_space_on_device));
        });
        r.get("/refuse", [](Request&) -> Response { throw HttpError(409, "Check for an update first."); });
        // Code off a request refuses by kind; the layer gives the status.
        r.get("/refused/{kind}", [](Request& q) -> Response {
            // Maps the last path part to a kind, so one route covers the whole table of statuses.
            // An unknown name would make at() throw and end as a 500, not as a refusal.
            const std::map<std::string, RefusalKind> kinds{{"bad_input", RefusalKind::bad_input},
                                                           {"not_found", RefusalKind::not_found},
                                                           {"conflict", RefusalKind::conflict},
                                                           {"too_large", RefusalKind::too_large},
                                                           {"unworkable", RefusalKind::unworkable},
                                                           {"no_room", RefusalKind::no_room},
                                                           {"unavailable", RefusalKind::unavailable},
                                                           {"failed", RefusalKind::failed}};
            return take(Refusable<Response>(Refusal{kinds.at(q.path_params["kind"]), "No model is installed."}));
        });
        // Serialised, with a body cap of 1000 bytes. X-Size reports how many bytes the handler
        // received.
        r.post("/raw", [](Request& q) { return Response::bytes(q.body, "application/octet-stream", {{"X-Size", std::to_string(q.body.size())}}); },
               RouteOptions{Flow::serialised, 1000});
        r.get("/png", [](Request&) { return Response::png(std::string("\x89PNG", 4)); });
        // Shows the path as the handler sees it, which lets the middleware test check that both
        // forms were rewritten.
        r.get("/case", [](Request& q) { return Response::json(Json{{"path", q.path}, {"raw", q.raw_path}}); });
        app.include(r);
    }
    App app;
};

TEST_F(ServerTest, RoutesAnswerJsonAndRecordsAreValidated) {
    Serving s(app);
    // The number is sent as text, count is missing and "other" is unknown to the record. The
    // answer must hold x as 2.5 and count as 1, with the unknown key ignored.
    auto ok = s.client().Post("/point", R"({"x": "2.5", "other": 1})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
    // Compared as text, so the order of the keys counts too: x comes before count, as the handler
    // wrote them.
    EXPECT_EQ(ok->body, R"({"x":2.5,"count":1})");

    auto slice = s.client().Get("/slice/axial/7?level=0.5");
    ASSERT_TRUE(slice);
    EXPECT_EQ(body_of(slice), (Json{{"plane", "axial"}, {"index", 7}, {"level", 0.5}}));

    // Path and query values arrive decoded; bytes that are no UTF-8 read as U+FFFD.
    auto decoded = s.client().Get("/slice/a%20b%FF/8?level=%2B1e1");
    ASSERT_TRUE(decoded);
    // %20 becomes a blank and the lone byte FF becomes U+FFFD, the three bytes EF BF BD. The plus
    // sign is sent as %2B because a bare one in a query commonly reads as a blank; "+1e1" is then
    // 10.
    EXPECT_EQ(body_of(decoded), (Json{{"plane", "a b\xEF\xBF\xBD"}, {"index", 8}, {"level", 10.0}}));
    auto bad = s.client().Get("/slice/axial/x?level=high");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422);
    // Both faults are reported in one answer, in the order the record reads its fields, and loc
    // names the source of the value before its name.
    EXPECT_EQ(body_of(bad)["detail"].size(), 2u);
    EXPECT_EQ(body_of(bad)["detail"][0]["loc"], Json({"path", "index"}));
    EXPECT_EQ(body_of(bad)["detail"][1]["loc"], Json({"query", "level"}));
}

TEST_F(ServerTest, FirstRegisteredRouteWinsAndParametersNeverCrossSlash) {
    Serving s(app);
    EXPECT_EQ(body_of(s.client().Get("/first/fixed"))["route"], "first");
    // The name parameter would have to take "a/b", so no route fits. The line below has an empty
    // index, which is no match either: it gives 404 and not the 422 of a bad value.
    EXPECT_EQ(s.client().Get("/first/a/b")->status, 404);
    EXPECT_EQ(s.client().Get("/slice/axial/")->status, 404);
}

TEST_F(ServerTest, FrameworkAnswersForUnknownPathsMethodsAndFailures) {
    Serving s(app);
    // A fatal failure inside a helper ends the helper alone; the macro also stops this test. In
    // the table, 404 means that no pattern fits the path, and 405 that one fits but under another
    // method, as with a POST to the slice route.
    ASSERT_NO_FATAL_FAILURE(test::expect_answers(s.client(), {
        {"GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
        {"POST", "/slice/axial/3", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/point", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/refuse", 409, R"({"detail":"Check for an update first."})"},
        {"GET", "/refused/bad_input", 400, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/not_found", 404, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/conflict", 409, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/too_large", 413, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/unworkable", 422, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/no_room", 507, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/unavailable", 503, R"({"detail":"No model is installed."})"},
        {"GET", "/refused/failed", 500, R"({"detail":"No model is installed."})"},
        {"GET", "/fail", 500, "Internal Server Error"},
        // Whatever write meets a full disk, the user is told what to do.
        {"GET", "/full", 507, R"({"detail":"Not enough free disk space to save this. Free some space, then try again."})"},
    }));
    // The server goes on serving after a failure.
    EXPECT_EQ(s.client().Get("/first/x")->status, 200);
    // Unlike the refusals, which are JSON with a detail, an unexpected exception is answered as
    // plain text.
    EXPECT_EQ(s.client().Get("/fail")->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, HeadIsAnsweredOnGetRoutesWithoutBody) {
    Serving s(app);
    // The route was registered for GET alone. HEAD must give the same status and content type,
    // with the body left out.
    auto head = s.client().Head("/first/x");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
}

TEST_F(ServerTest, AnswersDoNotWaitForTheClientsAcknowledgement) {
    // Slice requests follow one another on one connection while the user scrolls; a 40 ms stall
    // per answer (headers and body held back by Nagle's rule) would show as a sluggish viewer.
    Serving s(app);
    auto client = s.new_client();
    // Without keep-alive the requests would use new connections, and a stall between answers on
    // one connection might not show.
    client->set_keep_alive(true);
    constexpr int N = 40;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i) ASSERT_TRUE(client->Get("/slice/axial/1"));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Forty answers held back 40 ms each would take 1600 ms. The bound of 500 ms allows 12.5 ms
    // per answer, enough for a slow machine but far below the stall.
    EXPECT_LT(took.count(), 500) << N << " answers on one connection took " << took.count() << " ms";
}

TEST_F(ServerTest, RouterChecksRunBeforeEveryRouteOfTheRouter) {
    Serving s(app);
    auto refused = s.client().Get("/guarded/ping");
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"detail":"Refused"})");
    // The header is sent as X-Key while the check looks up x-key, so this also covers lookup
    // regardless of letter case.
    auto passed = s.client().Get("/guarded/ping", httplib::Headers{{"X-Key", "open"}});
    EXPECT_EQ(passed->status, 200);
}

TEST_F(ServerTest, ForeignHostOrOriginIsRefusedOwnOriginAccepted) {
    Serving s(app);
    std::string port = std::to_string(s.port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{{"Host", "evil.example:" + port}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://127.0.0.1:" + port}}, 200},
        {{{"Origin", "http://localhost:" + port}}, 200},
        {{{"Host", "localhost:" + port}}, 200},
        {{}, 200},
    };
    for (const auto& c : cases) {
        auto res = s.client().Get("/first/x", c.headers);
        ASSERT_TRUE(res);
        // A case holds one header at most, so the first one is enough to name it in a failure
        // message.
        std::string shown = c.headers.empty() ? "(own)" : c.headers.begin()->first + ": " + c.headers.begin()->second;
        EXPECT_EQ(res->status, c.status) << shown;
        if (c.status == 403) {
            EXPECT_TRUE(body_of(res).contains("detail")) << shown;
        }
    }
    // Refused before any route runs, also for posts.
    auto post = s.client().Post("/raw", httplib::Headers{{"Origin", "http://evil.example"}}, "x", "text/plain");
    EXPECT_EQ(post->status, 403);
}

// A page of another site can have the browser fetch slice images or start work by a GET; the browser
// marks such requests, and they are refused on every path, whatever the method.
TEST_F(ServerTest, RequestsTheBrowserMarksCrossSiteAreRefused) {
    // Declared before the server, so the folder object is still there until the server has
    // stopped.
    const qv::testing::TempFolder scratch("qv-cross-site");
    const fs::path& folder = scratch.path();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is mounted.
    std::ofstream(folder / "app.js") << "x";
    app.mount("/assets", folder);
    Serving s(app);
    struct Case {
        std::string method, path, site;
        int status;
    };
    // An unknown path marked cross-site expects 403 and not 404, and a mounted file is refused
    // like a route, so the mark must be judged whether or not a route fits. The values
    // same-origin, same-site and none pass.
    const Case cases[] = {
        {"GET", "/slice/axial/3", "cross-site", 403},
        {"GET", "/png", "cross-site", 403},
        {"POST", "/point", "cross-site", 403},
        {"GET", "/assets/app.js", "cross-site", 403},
        {"GET", "/nowhere", "cross-site", 403},
        {"GET", "/slice/axial/3", "same-origin", 200},
        {"GET", "/slice/axial/3", "same-site", 200},
        {"GET", "/slice/axial/3", "none", 200},
        {"GET", "/assets/app.js", "none", 200},
        {"POST", "/point", "same-origin", 200},
    };
    for (const auto& c : cases) {
        httplib::Headers headers{{"Sec-Fetch-Site", c.site}};
        // Anything but GET is sent as a POST. The body needs x alone, because count has a default.
        auto res = c.method == "GET" ? s.client().Get(c.path.c_str(), headers)
                                     : s.client().Post(c.path.c_str(), headers, R"({"x": 1})", "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " from " << c.site;
        if (c.status == 403) {
            EXPECT_EQ(res->body, R"({"detail":"Cross-site requests are forbidden"})") << c.path;
        }
    }
    // A router's own check keeps its own refusal.
    auto guarded = s.client().Get("/guarded/ping", httplib::Headers{{"Sec-Fetch-Site", "cross-site"}});
    // This request lacks the key and is also marked cross-site, so either check could give the
    // 403. The text tells which one answered: the router's.
    EXPECT_EQ(guarded->body, R"({"detail":"Refused"})");
}

TEST_F(ServerTest, RawBodiesAreCappedPerRoute) {
    Serving s(app);
    // The cap is inclusive: 1000 bytes reach the handler, and 1001 below get 413.
    auto fits = s.client().Post("/raw", std::string(1000, 'a'), "application/octet-stream");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    EXPECT_EQ(fits->get_header_value("X-Size"), "1000");
    auto fresh = s.new_client();
    auto too_long = fresh->Post("/raw", std::string(1001, 'a'), "application/octet-stream");
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 413);
}

// A route that reads a small record takes no more body than such a record can need; documents and
// raw bytes keep the large cap.
TEST_F(ServerTest, RecordBodiesAreCappedToWhatARecordNeeds) {
    Serving s(app);
    // The pad key is unknown to Point and ignored, so it can fill the body. The JSON around the
    // padding takes 19 bytes, which puts the whole body 81 bytes below the cap.
    auto fits = s.new_client()->Post("/point", R"({"x": 1, "pad": ")" + std::string(RECORD_BODY_CAP - 100, 'a') + R"("})",
                                     "application/json");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    // Refused from the stated length alone, before any of the body is sent.
    for (std::size_t length : {RECORD_BODY_CAP + 1, std::size_t{63} << 20}) {
        // Sends the head and no body at all. A server that waited for the stated bytes would give
        // no answer within the two seconds below, and the test would fail there.
        test::RawConnection c(s.port());
        c.send("POST /point HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
        auto answer = c.answer(std::chrono::seconds(2));
        ASSERT_TRUE(answer) << "no answer to a record body of " << length << " bytes";
        EXPECT_EQ(answer->status, 413) << length;
    }
}

// An allocation that fails inside a handler answers 507 and the server goes on.
TEST(ServerMemory, FailedAllocationsAnswerInsteadOfEndingTheProgram) {
    Router r;
    r.get("/thrown", [](Request&) -> Response { throw std::bad_alloc(); });
    r.get("/huge", [](Request&) {
        // Volatile keeps the compiler from reasoning about the size and dropping the allocation.
        // 2^62 bytes are more than a 64-bit system can map, so new throws std::bad_alloc before
        // the lines below run.
        volatile std::size_t bytes = std::size_t{1} << 62;
        std::unique_ptr<char[]> block(new char[bytes]);
        block[bytes - 1] = 1;
        return Response::json(Json{{"last", int(block[bytes - 1])}});
    });
    r.get("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
    App local("t", "1");
    local.include(r);
    Serving s(local);
    // The first path throws the exception by hand, the second has a real allocation fail; both
    // must read the same to the client.
    for (const char* path : {"/thrown", "/huge"}) {
        auto res = s.client().Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 507) << path;
        EXPECT_EQ(res->body, R"({"detail":"Not enough memory to answer this request."})") << path;
    }
    EXPECT_EQ(s.client().Get("/ok")->status, 200);
}

// This process's resident memory in bytes, where the system tells it.
std::optional<std::size_t> resident_bytes() {
#ifdef __linux__
    std::ifstream statm("/proc/self/statm");
    // The first two figures in statm are the total and the resident size, counted in pages;
    // multiplied by the page size, the second gives bytes.
    std::size_t pages = 0, resident = 0;
    if (statm >> pages >> resident) return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    // Reached on other systems, and on Linux when the figures cannot be read. The caller then
    // skips its test.
    return std::nullopt;
}

// Uploads to a serialised route (guide and mesh saves) are held in memory one at a time: three large
// ones sent at once were each read whole before their handler's turn, and so were held together.
TEST(ServerMemory, SerialisedUploadsAreHeldInMemoryOneAtATime) {
    if (!resident_bytes()) GTEST_SKIP() << "no resident-memory figure on this system";
    constexpr std::size_t BODY = std::size_t{100} << 20;
    std::mutex mutex;
    std::size_t peak = 0;
    Router r;
    // The body is complete in memory when the handler starts. The 400 ms pause gives the other
    // uploads time to arrive, so any that were read ahead of their turn would show in the figure
    // taken afterwards.
    r.post("/save", [&](Request& q) {
        // The other uploads have all arrived by the time this one is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::lock_guard lock(mutex);
        peak = std::max(peak, *resident_bytes());
        return Response::json(Json{{"size", q.body.size()}});
    }, RouteOptions{Flow::serialised, std::size_t{2} << 30});
    App local("t", "1");
    local.include(r);
    Serving s(local);
    const std::string body(BODY, 'm');  // one copy, sent by every client
    // Taken after the shared body was built, so the clients' own 100 MB are not counted as held by
    // the server.
    const std::size_t before = *resident_bytes();
    const std::string head = "POST /save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                             "\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n";
    std::vector<std::thread> uploads;
    for (int i = 0; i < 3; ++i)
        uploads.emplace_back([&] {
            test::RawConnection c(s.port());
            // Head and body go out separately; joining them would give each client thread its own
            // 100 MB copy and spoil the measurement.
            c.send(head);
            c.send(body);
            auto a = c.answer(std::chrono::seconds(60));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status, 200);
            EXPECT_EQ(a->body, Json({{"size", BODY}}).dump());
        });
    for (auto& t : uploads) t.join();
    // One upload at a time adds about 100 MB, three held together about 300. The limit of 200 lies
    // between them and leaves room for other allocations.
    const double held_mb = static_cast<double>(peak - before) / (1 << 20);
    EXPECT_LT(held_mb, 200.0) << "three uploads of 100 MB held " << held_mb << " MB at once";
}

TEST_F(ServerTest, SerialisedHandlersNeverOverlap) {
    std::atomic<int> inside{0}, most{0};
    Router r;
    r.post("/slow", [&](Request&) {
        // The increment returns the number of handlers now inside, this one included, so two that
        // overlap would record a 2 in most.
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --inside;
        return Response::json(Json{{"ok", true}});
    }, RouteOptions{Flow::serialised});
    r.get("/quick", [&](Request&) { return Response::json(Json{{"inside", inside.load()}}); });
    App local("t", "1");
    local.include(r);
    Serving s(local);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto slow = s.new_client()->Post("/slow", "x", "text/plain");
            EXPECT_TRUE(slow && slow->status == 200) << (slow ? std::to_string(slow->status) : httplib::to_string(slow.error()));
        });
    // Other routes keep answering while the serialised ones queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Six handlers of 30 ms need at least 180 ms one after another, so after the 40 ms pause about
    // 140 ms of queue remain. A quick route that had to wait behind them would miss the 100 ms
    // bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.new_client()->Get("/quick")->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The joins come before most is read, so the six handlers have finished and the counters they
    // refer to are still in scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST_F(ServerTest, LongHandlersDoNotStarveQuickRoutes) {
    // Open file dialogs and CT loads hold their worker for as long as they take.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waiting{0};
    Router r;
    r.post("/dialog", [&](Request&) {
        // Counted before the wait, so the test can tell when the handlers are really being held.
        ++waiting;
        std::unique_lock lock(m);
        // The predicate covers a wake-up without cause and a release that was set before this
        // handler began to wait.
        cv.wait(lock, [&] { return release; });
        return Response::json(Json{{"path", nullptr}});
    });
    r.get("/health", [](Request&) { return Response::json(Json{{"status", "healthy"}}); });
    App local("t", "1");
    local.include(r);
    Serving s(local);
    constexpr int HELD = 24;
    std::vector<std::thread> threads;
    for (int i = 0; i < HELD; ++i)
        threads.emplace_back([&] {
            auto held = s.new_client()->Post("/dialog", "{}", "application/json");
            EXPECT_TRUE(held && held->status == 200) << (held ? std::to_string(held->status) : httplib::to_string(held.error()));
        });
    // Waits up to 5 s, 500 steps of 10 ms, for the 24 dialogs to be inside their handlers; asking
    // for /health sooner would prove little.
    for (int i = 0; i < 500 && waiting < HELD; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An EXPECT and not an ASSERT: returning here would leave the handlers unreleased and destroy
    // threads that are still joinable, which ends the program.
    EXPECT_EQ(waiting.load(), HELD);
    auto client = s.new_client();
    // Replaces the 30 s of new_client, so a starved route is reported after 2 s.
    client->set_read_timeout(2, 0);
    auto health = client->Get("/health");
    EXPECT_TRUE(health && health->status == 200) << "no answer while " << HELD << " handlers are held";
    {
        // The flag changes under the mutex, so a handler cannot check it, miss the notification
        // and then sleep for good.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
}

TEST_F(ServerTest, MiddlewareRewritesThePathBeforeRouting) {
    // Added before the server starts, so the first request already passes through it.
    app.add_middleware([](Request& r, const App::Next& next) {
        if (r.path.starts_with("/x/")) {
            // Drops the two characters "/x" and keeps the slash after them: "/x/case" becomes
            // "/case". The raw path is set too, because handlers can read either one.
            r.path = r.path.substr(2);
            r.raw_path = r.path;
        }
        // Calling next runs the rest of the chain, routing included, so the path must be rewritten
        // before this line and the answer can be changed after it.
        Response answer = next(r);
        answer.headers.push_back({"X-Layer", "seen"});
        return answer;
    });
    Serving s(app);
    auto res = s.client().Get("/x/case");
    ASSERT_TRUE(res);
    EXPECT_EQ(body_of(res), (Json{{"path", "/case"}, {"raw", "/case"}}));
    EXPECT_EQ(res->get_header_value("X-Layer"), "seen");
    // The layer also sees the framework's own answers.
    EXPECT_EQ(s.client().Get("/x/nowhere")->get_header_value("X-Layer"), "seen");
}

TEST(RouteMatch, ParametersTakeTheLongestFitAndNeverCrossASlash) {
    struct Case {
        std::string pattern, path;
        // No value means no match, while an empty list means a match without parameters, as for
        // /health.
        std::optional<std::vector<std::string>> values;  // none: no match
    };
    // A plain parameter needs at least one character and stops at a slash, but takes a line feed.
    // The :path form crosses slashes and may be empty, but refuses a line feed. In /mask/a.b.png
    // the parameter takes "a.b", the longest part that still leaves ".png" to match.
    const Case cases[] = {
        {"/volume/slice/{plane}/{index}", "/volume/slice/axial/3", std::vector<std::string>{"axial", "3"}},
        {"/volume/slice/{plane}/{index}", "/volume/slice/axial/", std::nullopt},
        {"/volume/slice/{plane}/{index}", "/volume/slice/a/b/c", std::nullopt},
        {"/volume/slice/{plane}/{index}", "/volume/slice//3", std::nullopt},
        {"/ads/img/{name}", "/ads/img/a b\nc", std::vector<std::string>{"a b\nc"}},
        {"/mask/{sid}.png", "/mask/a.b.png", std::vector<std::string>{"a.b"}},
        {"/mask/{sid}.png", "/mask/.png", std::nullopt},
        {"/files/{rest:path}", "/files/a/b/c", std::vector<std::string>{"a/b/c"}},
        {"/files/{rest:path}", "/files/", std::vector<std::string>{""}},
        {"/files/{rest:path}", "/files/a\nb", std::nullopt},
        {"/health", "/health", std::vector<std::string>{}},
        {"/health", "/health/", std::nullopt},
        {"/health", "/healt", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compiling and matching are tested without a server, so the route needs no handler.
        CompiledRoute route = compile_route(Router::Route{"GET", c.pattern, nullptr, {}, {}});
        std::vector<std::string> values;
        bool fits = match_route(route, c.path, values);
        EXPECT_EQ(fits, c.values.has_value()) << c.pattern << " against " << c.path;
        if (fits && c.values) {
            EXPECT_EQ(values, *c.values) << c.pattern << " against " << c.path;
        }
    }
}

// Windows gives a worker thread 1 MB of stack; a path of the server's greatest length (8 KB) must
// be matched within far less.
TEST(RouteMatch, LongPathsNeedLittleStack) {
    struct Work {
        // 20 characters of fixed path and 8000 digits, so a single parameter has to take nearly
        // the whole length.
        std::string path = "/volume/slice/axial/" + std::string(8000, '7');
        bool fits = false;
        std::vector<std::string> values;
    } work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 128 KB leave about 16 bytes of stack per character of the path, so a matcher that recursed
    // once per character would run out. std::thread offers no way to set this size, hence the
    // pthread calls.
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                             [](void* w) -> void* {
                                 auto* work = static_cast<Work*>(w);
                                 // Compiled inside the thread, so building the route has to fit in
                                 // the small stack as well.
                                 CompiledRoute route =
                                     compile_route(Router::Route{"GET", "/volume/slice/{plane}/{index}", nullptr, {}, {}});
                                 work->fits = match_route(route, work->path, work->values);
                                 return nullptr;
                             },
                             &work),
              0);
    // The thread writes into work, a local of this test, so it must have ended before the results
    // are read or the test returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(work.fits);
    // Fatal, because the next line indexes the second value.
    ASSERT_EQ(work.values.size(), 2u);
    EXPECT_EQ(work.values[1], std::string(8000, '7'));
}

TEST_F(ServerTest, LongPathsAreRoutedAsAnyOther) {
    Serving s(app);
    // Long, yet below the 8 KB path limit, so the answers come from routing: the pattern returns
    // the name uncut, and the unknown path gets the ordinary 404.
    const std::string name(7000, 'n');
    auto routed = s.client().Get(("/first/" + name).c_str());
    ASSERT_TRUE(routed);
    EXPECT_EQ(body_of(routed), (Json{{"route", "first"}, {"name", name}}));
    auto unknown = s.client().Get(("/" + name).c_str());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"detail":"Not Found"})");
}

}  // namespace
}  // namespace qv::http
