// The web application against the real server on a loopback port, with the stand-in front end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/updates/routes.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/app/served_app.h"
#include "http/expect_answers.h"
#include "http/serve.h"
#include "main/app.h"
#include "platform/fake_platform.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::stand_in_frontend;
using test::Serving;

// For answers that did arrive: a failed request leaves the result empty, and it must not be
// dereferenced then. A body that is not JSON throws, which fails the test.
Json body_of(const httplib::Result& r) { return Json::parse(r->body); }

// Gives each test its own fake platform and scratch folder, with temporary and program folders
// inside it. The usual order in a test is: change the environment or the front end, call
// build_app, add probe routes or state, then serve. build_app reads the environment, so a later
// change to QV_FRONTEND would not reach an application already built.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake->temp = scratch / "tmp";
        fake->program = scratch / "program";
        fake->environment["QV_FRONTEND"] = stand_in_frontend().string();
    }

    // A copy of the stand-in front end that a test may change, served through QV_FRONTEND.
    fs::path own_frontend() {
        // The copy must be named "frontend", because the program takes the parent of QV_FRONTEND
        // and looks for that name there. "ui/web" itself is never created: only its parent
        // matters.
        fs::path copy = scratch / "ui" / "frontend";
        fs::create_directories(copy.parent_path());
        fs::copy(stand_in_frontend(), copy, fs::copy_options::recursive);
        fake->environment["QV_FRONTEND"] = (scratch / "ui" / "web").string();
        return copy;
    }

    // Equals the stamp in a served page because these tests do not advance the fake clock between
    // the request and the comparison.
    std::string stamp() const { return std::to_string(fake->unix_seconds()); }

    testing::FakePlatformScope fake;
    qv::testing::TempFolder scratch_folder{"qv-app"};
    // Initialised from scratch_folder, so it has to stay declared after it.
    fs::path scratch = scratch_folder.path();
};

TEST_F(AppTest, HealthAnswersAlsoUnderACasePrefix) {
    auto app = build_app();
    Serving s(*app);
    // A rest that ends in one line feed is routed without it.
    for (const char* path : {"/health", "/c/abc/health", "/c/" "0123456789012345678901234567890123456789012345678901234567890123" "/health",
                             "/c/abc/health%0A"}) {
        // The long id has 64 characters, the greatest length accepted; 65 is refused in
        // UnknownPathsMethodsAndBadCaseIds.
        auto r = s.client().Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, R"({"status":"healthy"})") << path;
    }
}

TEST_F(AppTest, PagesCarryStampedLinksAndNoCache) {
    auto app = build_app();
    Serving s(*app);
    struct Case {
        const char* path;
        const char* title;
    };
    // The query and the case prefix must change neither the page chosen nor its links: under
    // "/c/abc" the links still begin with "/assets/" and "/vendor/", with no prefix added.
    for (const Case& c : {Case{"/", "Home - Quorvane"}, Case{"/viewer", "Viewer - Quorvane"},
                          Case{"/viewer?case=a&x=1", "Viewer - Quorvane"}, Case{"/c/abc/viewer", "Viewer - Quorvane"}}) {
        auto r = s.client().Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << c.path;
        EXPECT_NE(r->body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.path;
        EXPECT_NE(r->body.find("href=\"/assets/app.css?v=" + stamp() + "\""), std::string::npos) << c.path;
        EXPECT_NE(r->body.find("src=\"/vendor/lib.js?v=" + stamp() + "\""), std::string::npos) << c.path;
    }
}

// Calls stamp_links directly with the stamp "9", without a server. A link is stamped when src=" or
// href=" is directly followed by /assets/ or /vendor/, then at least one character that is neither
// "?" nor a double quote, then the closing quote.
TEST_F(AppTest, StampRewritesOnlyDoubleQuotedStaticLinks) {
    struct Case {
        std::string page, expected;
    };
    // The match is on text, not on HTML: it works inside "data-src", "xlink:href", "src=src=" and
    // script comments, and across a line feed. Single quotes, capitals, spaces around "=", a
    // relative path, a case prefix, an existing query, an empty file name or a missing closing
    // quote each leave the link as it was. A link skipped for its query must not swallow the next
    // one, and two links with nothing between them are both stamped.
    const Case cases[] = {
        {R"(<script src="/assets/js/app.js">)", R"(<script src="/assets/js/app.js?v=9">)"},
        {R"(<link href="/vendor/lib/x.css">)", R"(<link href="/vendor/lib/x.css?v=9">)"},
        {R"(<img data-src="/assets/a.png"><use xlink:href="/vendor/i.svg">)",
         R"(<img data-src="/assets/a.png?v=9"><use xlink:href="/vendor/i.svg?v=9">)"},
        {R"(// src="/assets/in-script.js")", R"(// src="/assets/in-script.js?v=9")"},
        {R"(<a src='/assets/a.js'>)", R"(<a src='/assets/a.js'>)"},
        {R"(<a src="assets/a.js">)", R"(<a src="assets/a.js">)"},
        {R"(<a src="/assets/a.js?x=1">)", R"(<a src="/assets/a.js?x=1">)"},
        {R"(<a SRC="/assets/a.js" HREF="/vendor/b.js">)", R"(<a SRC="/assets/a.js" HREF="/vendor/b.js">)"},
        {R"(<a src = "/assets/a.js">)", R"(<a src = "/assets/a.js">)"},
        {R"(<a src="/c/k/assets/a.js">)", R"(<a src="/c/k/assets/a.js">)"},
        {R"(<a src="/assetsx/a.js">)", R"(<a src="/assetsx/a.js">)"},
        {R"(<a href="/assets/">)", R"(<a href="/assets/">)"},
        {"src=\"/assets/a\nb.js\"", "src=\"/assets/a\nb.js?v=9\""},
        {R"(<a src="/assets/a?x" href="/vendor/b">)", R"(<a src="/assets/a?x" href="/vendor/b?v=9">)"},
        {R"(src=src="/assets/a" hrefhref="/vendor/b)", R"(src=src="/assets/a?v=9" hrefhref="/vendor/b)"},
        {R"(src="/assets/a"href="/assets/b")", R"(src="/assets/a?v=9"href="/assets/b?v=9")"},
        {R"(src="/vendor/)", R"(src="/vendor/)"},
        {"", ""},
        // A long link (an inlined bundle, say) is stamped like any other.
        {"src=\"/assets/" + std::string(200000, 'a') + "\"", "src=\"/assets/" + std::string(200000, 'a') + "?v=9\""},
    };
    // The page is cut to 80 characters in the message, since one row is over 200,000 long.
    for (const auto& c : cases) EXPECT_EQ(stamp_links(c.page, "9"), c.expected) << c.page.substr(0, 80);
}

TEST_F(AppTest, PagesAreReadAnewWithLineEndsNormalised) {
    fs::path ui = own_frontend();
    auto app = build_app();
    Serving s(*app);
    // Written after build_app, so a page held from the build would fail here. Both "\r\n" and a
    // lone "\r" become "\n": "x\ry" is served as "x\ny".
    write_atomic(ui / "viewer.html", "<title>A - Quorvane</title>\r\nx\ry\n");
    EXPECT_EQ(s.client().Get("/viewer")->body, "<title>A - Quorvane</title>\nx\ny\n");
    // The same server must show the second text, so a page kept from the first request would fail
    // too.
    write_atomic(ui / "viewer.html", "<title>B - Quorvane</title>");
    EXPECT_EQ(s.client().Get("/viewer")->body, "<title>B - Quorvane</title>");
}

TEST_F(AppTest, AMissingPageFailsThatRouteOnly) {
    fs::path ui = own_frontend();
    // Removed before the build, which still succeeds: pages are looked for on request. A missing
    // assets or vendor folder, in contrast, ends the build, as
    // MissingFrontEndFolderEndsTheBuildNamingIt checks.
    fs::remove(ui / "home.html");
    auto app = build_app();
    Serving s(*app);
    auto home = s.client().Get("/");
    EXPECT_EQ(home->status, 500);
    EXPECT_EQ(home->body, "Internal Server Error");
    EXPECT_EQ(s.client().Get("/viewer")->status, 200);
    EXPECT_EQ(s.client().Get("/assets/app.css")->status, 200);
    EXPECT_EQ(s.client().Get("/health")->status, 200);
}

TEST_F(AppTest, StaticFoldersWithValidatorsAnd304) {
    auto app = build_app();
    Serving s(*app);
    auto css = s.client().Get("/assets/app.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->body, read_file(stand_in_frontend() / "assets" / "app.css"));
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(css->get_header_value("Cache-Control"), "no-cache");
    std::string etag = css->get_header_value("ETag");
    std::string modified = css->get_header_value("Last-Modified");
    ASSERT_EQ(etag.size(), 34u);  // a quoted MD5 hex digest
    EXPECT_TRUE(modified.ends_with(" GMT"));

    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The tag matches with or without the weak mark "W/", and anywhere in a list. Either validator
    // is enough for a 304: in the last row the tag does not match, but the date does. The 1970
    // date is older than the file, so the full answer is sent.
    const Case cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "W/" + etag}}, 304},
        {{{"If-None-Match", "\"other\", " + etag}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 304},
    };
    for (const auto& c : cases) {
        auto r = s.client().Get("/assets/app.css", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
        // A 304 has no body but repeats the tag and the cache rule, so the browser's stored copy
        // keeps both.
        if (c.status == 304) {
            EXPECT_TRUE(r->body.empty());
            EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
            EXPECT_EQ(r->get_header_value("ETag"), etag);
        }
    }

    auto js = s.client().Get("/vendor/lib.js");
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // Unlike assets, vendor files carry no cache rule; the tag still lets a browser ask again and
    // get a 304.
    EXPECT_FALSE(js->has_header("Cache-Control"));
    EXPECT_FALSE(js->get_header_value("ETag").empty());
    EXPECT_EQ(s.client().Get("/vendor/lib.js", {{"If-None-Match", js->get_header_value("ETag")}})->status, 304);

    auto head = s.client().Head("/assets/app.css");
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // The static folders are reached through a case prefix as well, with the same bytes.
    EXPECT_EQ(s.client().Get("/c/abc/assets/app.css")->body, css->body);
}

TEST_F(AppTest, StaticFoldersRefuseWhatIsNoFileInside) {
    fs::path ui = own_frontend();
    // A real file beside the assets folder, so that a path climbing out of it would find something
    // to serve. With no file there, a 404 would prove nothing.
    std::ofstream(ui / "secret.txt") << "not served";
    fs::create_directories(ui / "assets" / "sub");
    auto app = build_app();
    Serving s(*app);
    // These are a missing file, folders, climbing paths both plain and percent-encoded, an
    // absolute path and names with a NUL. In "/assets//etc/passwd" the rest after "/assets/" is
    // "/etc/passwd", and joining an absolute path to a folder with std::filesystem drops the
    // folder. "app.css%00.png" would open app.css if its name were cut at the NUL. The answer is
    // the same 404 for each, so it does not tell whether the target exists.
    for (const char* path : {"/assets/missing.css", "/assets/", "/assets/sub", "/assets/../secret.txt",
                             "/assets/%2e%2e/secret.txt", "/assets//etc/passwd", "/vendor/../home.html", "/assets",
                             "/assets/app.css%00.png", "/assets/app.css%00/../../secret.txt"}) {
        auto r = s.client().Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, R"({"detail":"Not Found"})") << path;
    }
    // The path names a real file, so it is the method that is refused: 405, not 404.
    auto post = s.client().Post("/assets/app.css", "", "text/plain");
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->body, R"({"detail":"Method Not Allowed"})");
}

TEST_F(AppTest, FaviconIsTheFrontEndsIcon) {
    auto app = build_app();
    Serving s(*app);
    auto icon = s.client().Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    // The icon has its own content type and lies at the top of the front end, outside the two
    // static folders, yet it carries validators as their files do.
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/vnd.microsoft.icon");
    EXPECT_EQ(icon->body, read_file(stand_in_frontend() / "icon.ico"));
    EXPECT_FALSE(icon->get_header_value("ETag").empty());
    EXPECT_FALSE(icon->get_header_value("Last-Modified").empty());
}

TEST_F(AppTest, UnknownPathsMethodsAndBadCaseIds) {
    auto app = build_app();
    Serving s(*app);
    // A fatal failure inside a helper returns from the helper alone; this macro makes it end the
    // test as well. The rows separate a known path with the wrong method (405) from an unknown
    // path (404). A case id with a dot, one of 65 characters, or a prefix with nothing after it is
    // no case path, so the router looks for the whole path and finds none.
    ASSERT_NO_FATAL_FAILURE(test::expect_answers(s.client(), {
        {"GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
        {"POST", "/health", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/app/window", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/c/a.b/health", 404, R"({"detail":"Not Found"})"},
        {"GET", "/c/" + std::string(65, 'a') + "/health", 404, R"({"detail":"Not Found"})"},
        {"GET", "/c/abc", 404, R"({"detail":"Not Found"})"},
        {"GET", "/c/abc/nowhere", 404, R"({"detail":"Not Found"})"},
        // A line feed inside the decoded path: no case path, and still the router's own answer.
        {"GET", "/c/abc/health%0Ax", 404, R"({"detail":"Not Found"})"},
        {"GET", "/nowhere%0A", 404, R"({"detail":"Not Found"})"},
    }));
}

TEST_F(AppTest, EachCaseKeepsItsOwnSession) {
    auto app = build_app();
    // A probe of the current case's state, as a module route would read and write it.
    http::Router probe;
    // The handler names no case: session() and current_case() must find it from the request being
    // handled. The number comes as plain text in the body.
    probe.post("/probe/arch", [](http::Request& r) {
        auto arch = std::make_shared<sessions::Arch>();
        arch->x = {std::stod(r.body)};
        sessions::session()->set_arch(arch);
        return http::Response::json(Json{{"case", sessions::current_case()}});
    });
    probe.get("/probe/arch", [](http::Request&) {
        auto arch = sessions::session()->arch();
        return http::Response::json(Json{{"case", sessions::current_case()}, {"x", arch->x}});
    });
    // Added to the finished application before it is served, so the probe passes through the same
    // prefix handling as the built-in routes.
    app->include(probe);
    Serving s(*app);
    // Random ids, because sessions are reached through free functions and not through this
    // application: a fixed id could meet state left by another test in the same process.
    const std::string a = "A" + uuid4_hex().substr(0, 8), b = "B" + uuid4_hex().substr(0, 8);
    EXPECT_EQ(body_of(s.client().Post(("/c/" + a + "/probe/arch").c_str(), "1.5", "text/plain"))["case"], a);
    EXPECT_EQ(body_of(s.client().Post(("/c/" + b + "/probe/arch").c_str(), "2.5", "text/plain"))["case"], b);
    // Read after both writes, so a store shared by the two cases would give 2.5 here instead of
    // 1.5.
    EXPECT_EQ(body_of(s.client().Get(("/c/" + a + "/probe/arch").c_str())), (Json{{"case", a}, {"x", {1.5}}}));
    EXPECT_EQ(body_of(s.client().Get(("/c/" + b + "/probe/arch").c_str())), (Json{{"case", b}, {"x", {2.5}}}));
    // Case ids differ by letter case; no prefix is the default case.
    std::string lower = a;
    lower[0] = 'a';
    // The lower-case id has never been written to, so its session is new: an arch exists, with no
    // points.
    EXPECT_EQ(body_of(s.client().Get(("/c/" + lower + "/probe/arch").c_str()))["x"], Json::array());
    EXPECT_EQ(body_of(s.client().Get("/probe/arch"))["case"], "default");
    // The prefix "/c/default" and no prefix lead to the same case name.
    EXPECT_EQ(body_of(s.client().Get("/c/default/probe/arch"))["case"], "default");
}

TEST_F(AppTest, SimultaneousRequestsOfTwoCasesSeeOnlyTheirOwn) {
    auto app = build_app();
    http::Router probe;
    // Each handler writes, waits and then reads back. If the current case or the session were
    // shared between the server's threads, the request that wrote first would come back with the
    // other's number or case.
    probe.post("/probe/hold", [](http::Request& r) {
        double mine = std::stod(r.body);
        auto arch = std::make_shared<sessions::Arch>();
        arch->x = {mine};
        sessions::session()->set_arch(arch);
        // Both requests are inside their handlers at this moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return http::Response::json(Json{{"case", sessions::current_case()}, {"x", sessions::session()->arch()->x}});
    });
    app->include(probe);
    Serving s(*app);
    const std::string a = "sa" + uuid4_hex().substr(0, 8), b = "sb" + uuid4_hex().substr(0, 8);
    Json got_a, got_b;
    // Each thread uses a client of its own, so the two requests do not queue on one connection.
    // The results go to separate variables and are read after both joins.
    std::thread ta([&] { got_a = body_of(s.new_client()->Post(("/c/" + a + "/probe/hold").c_str(), "1", "text/plain")); });
    std::thread tb([&] { got_b = body_of(s.new_client()->Post(("/c/" + b + "/probe/hold").c_str(), "2", "text/plain")); });
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, (Json{{"case", a}, {"x", {1.0}}}));
    EXPECT_EQ(got_b, (Json{{"case", b}, {"x", {2.0}}}));
}

TEST_F(AppTest, PrefixIsMatchedOnTheDecodedPath) {
    auto app = build_app();
    http::Router probe;
    // Returns what a route sees once the prefix is gone: the decoded path, the raw path and the
    // path parameter.
    probe.get("/probe/{name}", [](http::Request& r) {
        return http::Response::json(Json{{"case", sessions::current_case()}, {"path", r.path},
                                         {"raw", r.raw_path}, {"name", r.path_params["name"]}});
    });
    app->include(probe);
    Serving s(*app);
    struct Case {
        const char* target;
        Json expected;
    };
    // In the first row the slash that ends the case id is written "%2F", so the prefix is found
    // only after decoding. With a prefix removed, the raw path is the decoded rest ("/probe/a b");
    // without one it stays as sent ("/probe/a%20b"). The query belongs to neither path.
    const Case cases[] = {
        {"/c/k7%2Fprobe/a%20b", {{"case", "k7"}, {"path", "/probe/a b"}, {"raw", "/probe/a b"}, {"name", "a b"}}},
        {"/c/k7/probe/x?y=1", {{"case", "k7"}, {"path", "/probe/x"}, {"raw", "/probe/x"}, {"name", "x"}}},
        {"/probe/a%20b", {{"case", "default"}, {"path", "/probe/a b"}, {"raw", "/probe/a%20b"}, {"name", "a b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(s.client().Get(c.target)), c.expected) << c.target;
}

TEST_F(AppTest, WindowRequestsOpenOnlyViewerPages) {
    auto app = build_app();
    // The opener runs on a server thread while the test waits, hence the lock. Both objects are
    // declared before the server so that they outlive it.
    std::mutex m;
    std::vector<std::string> opened;
    Serving s(*app);
    auto post = [&](const Json& body) { return body_of(s.client().Post("/app/window", body.dump(), "application/json")); };
    // Without an opener nothing opens.
    EXPECT_EQ(post(Json{{"path", "/viewer?case=a"}}), (Json{{"opened", false}}));

    // Set while the server is already running, and the next request must use it: the route looks
    // the opener up on each call.
    app->set_state_function("open_window", [&](const std::string& path) {
        std::lock_guard lock(m);
        opened.push_back(path);
    });
    struct Case {
        std::string path;
        bool opens;
    };
    // The path must begin with exactly "/viewer?". No query, a capital letter, a case prefix or an
    // empty path gives "opened": false in an ordinary answer, not an error status.
    const Case cases[] = {
        {"/viewer?case=a", true}, {"/viewer", false}, {"/Viewer?x", false}, {"/c/a/viewer?x", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(post(Json{{"path", c.path}}), (Json{{"opened", c.opens}})) << c.path;
    // One entry for five posts: the refused paths never reached the opener.
    EXPECT_EQ(opened, std::vector<std::string>{"/viewer?case=a"});
}

TEST_F(AppTest, BodiesThatDoNotFitTheRecordAre422) {
    auto app = build_app();
    Serving s(*app);
    struct Case {
        std::string body, type;
        std::string expected;
    };
    // The expected bodies are compared byte for byte, order of keys included. With "text/plain"
    // the body is not parsed, so the check sees one string and returns it as "input", even though
    // the text is valid JSON. An empty body is a missing body, with null as input. The broken JSON
    // has 9 characters, so the value is missed at offset 9, the number in "loc".
    const Case cases[] = {
        {R"({"path": 5})", "application/json",
         R"({"detail":[{"type":"string_type","loc":["body","path"],"msg":"Input should be a valid string","input":5}]})"},
        {R"({"other": 1})", "application/json",
         R"({"detail":[{"type":"missing","loc":["body","path"],"msg":"Field required","input":{"other":1}}]})"},
        {R"({"path": "/viewer?x"})", "text/plain",
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"path\": \"/viewer?x\"}"}]})"},
        {"", "application/json",
         R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"{\"path\": ", "application/json",
         R"({"detail":[{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})"},
    };
    for (const auto& c : cases) {
        auto r = s.client().Post("/app/window", c.body, c.type.c_str());
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 422) << c.body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.body;
        EXPECT_EQ(r->body, c.expected) << c.body;
    }
}

// The system ends a file name at a NUL byte, so "secret.txt\0.stl" passes every check for an STL and
// opens secret.txt. Each path that holds one is refused with its route's own sentence, and no file is
// read, written or kept.
TEST_F(AppTest, PathsHoldingANulAreRefusedBeforeAnyFileIsTouched) {
    // Set before the build, so anything a route might keep, a guide or a changed setting, lands in
    // the scratch folder, where the checks at the end look for it.
    fake->data_dir = scratch / "data";
    fake->environment["QV_SETTINGS"] = (scratch / "settings.json").string();
    auto app = build_app();
    Serving s(*app);
    const std::string secret = (scratch / "secret.txt").string(), victim = (scratch / "victim.txt").string();
    write_file(secret, "not for the browser");
    write_file(victim, "the user's notes");
    fs::create_directories(scratch / "ct");
    write_file(scratch / "ct" / "slice.dcm", "x");
    // Built by count, because a literal passed as a C string would end at the NUL and the paths
    // would lose it. In JSON bodies dump() writes it as an escape, in addresses it is "%00", so
    // the full name reaches the route.
    const std::string nul(1, '\0');
    // A complete binary STL with no triangles: an 80-byte header and a 4-byte count of zero. The
    // body is in order, so the refusal must come from the path.
    const std::string stl_body = std::string(80, 'h') + std::string(4, '\0');
    struct Case {
        std::string method, path;
        Json body;  // null: no body (a raw STL body for the two saves)
        int status;
        std::string detail;
    };
    // The part before each NUL names something real, or a place that could be written, and the
    // part after it supplies the ending the route wants. Cut at the NUL, "victim.txt\0.stl" would
    // overwrite the notes and "out\0.qvcase" would create "out". The guide rows are otherwise
    // complete, so that no other check answers first. The first row's sentence repeats the file
    // name with its NUL, while others name no path.
    const Case cases[] = {
        {"GET", "/scan/file?path=" + secret + "%00.stl", nullptr, 404, "Scan file not found: secret.txt" + nul + ".stl"},
        {"GET", "/scan/texture?path=" + secret + "%00.obj", nullptr, 404, "Scan file not found."},
        {"POST", "/files/save-stl?path=" + victim + "%00.stl", nullptr, 400, "Save it as an .stl file."},
        {"POST", "/guide/save?path=" + victim + "%00.stl", nullptr, 400, "Save the guide as an .stl file."},
        {"POST", "/cases/abc/guides", {{"path", secret + nul + ".stl"}}, 400, "The guide's STL was not found."},
        {"POST", "/case/inspect", {{"folder_path", (scratch / "ct").string() + nul + "x"}}, 400, "Folder not found."},
        {"POST", "/volume/load", {{"folder_path", (scratch / "ct").string() + nul + "x"}}, 400, "No DICOM series found."},
        {"POST", "/dicom/read", {{"folder_path", (scratch / "ct").string() + nul + "x"}}, 400,
         "The selected folder does not exist."},
        {"POST", "/project/export",
         {{"dest", (scratch / "out").string() + nul + ".qvcase"}, {"data", {{"ct", {{"path", (scratch / "ct").string()}}}}}},
         400, "Could not write the project: embedded null byte"},
        {"POST", "/project/export",
         {{"dest", (scratch / "out.qvcase").string()}, {"data", {{"ct", {{"path", (scratch / "ct").string() + nul + "x"}}}}}},
         400, "The CT of this case was not found, so it cannot be put in the project."},
        {"POST", "/project/import", {{"path", secret + nul + ".qvcase"}}, 400, "Project file not found."},
        {"POST", "/guide/build",
         {{"scan", secret + nul + ".stl"}, {"path", {0, 0, 1}},
          {"implants", {{{"tooth", "36"}, {"platform", {0, 0, 0}}, {"e3", {0, 0, 1}},
                         {"sleeve", {{"inner", 2.0}, {"outer", 4.0}, {"height", 5.0}, {"offset", 0.0}}}}}}},
         400,
         "Use an STL, PLY or OBJ file."},
        {"POST", "/settings/cases-dir", {{"path", (scratch / "store").string() + nul + "x"}}, 400,
         "Cannot save in this folder: embedded null byte"},
    };
    for (const auto& c : cases) {
        // Three kinds of request: a GET, a POST of the raw STL where the row has no JSON, and a
        // POST of the row's JSON.
        httplib::Result r = c.method == "GET" ? s.client().Get(c.path.c_str())
                            : c.body.is_null()
                                ? s.client().Post(c.path.c_str(), stl_body, "application/octet-stream")
                                : s.client().Post(c.path.c_str(), c.body.dump(), "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.dump();
        EXPECT_EQ(body_of(r), (Json{{"detail", c.detail}})) << c.path << " " << c.body.dump();
    }
    // A right status does not prove that nothing was touched, so the files themselves are checked,
    // under the names that would remain if the path were cut at the NUL.
    EXPECT_EQ(read_file(victim), "the user's notes");
    EXPECT_FALSE(fs::exists(scratch / "out")) << "a project was written under the name before the NUL";
    EXPECT_FALSE(fs::exists(scratch / "store")) << "a cases folder was made under the name before the NUL";
    EXPECT_FALSE(fs::exists(scratch / "data" / "saved_cases" / "abc.json")) << "a guide was kept";
}

TEST_F(AppTest, ForeignHostAndOriginRefusedOwnOriginAccepted) {
    auto app = build_app();
    Serving s(*app);
    const std::string port = std::to_string(s.port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The names are compared whole: "127.0.0.1.nip.io" begins with the loopback address and is
    // still refused. The port is part of an origin, so the same host one port higher is foreign. A
    // request without an Origin header passes, as the last row shows.
    const Case cases[] = {
        {{{"Host", "rebound.example:" + port}}, 403},
        {{{"Host", "127.0.0.1.nip.io:" + port}}, 403},
        {{{"Origin", "http://attacker.example"}}, 403},
        {{{"Origin", "http://127.0.0.1:" + std::to_string(s.port() + 1)}}, 403},
        {{{"Origin", "http://127.0.0.1:" + port}}, 200},
        {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
        {{}, 200},
    };
    for (const auto& c : cases) {
        // The refusal must hold under a case prefix too, not just for the plain path.
        for (const char* path : {"/health", "/c/abc/health"}) {
            auto r = s.client().Get(path, c.headers);
            ASSERT_TRUE(r);
            std::string shown = c.headers.empty() ? "(own page)" : c.headers.begin()->second;
            EXPECT_EQ(r->status, c.status) << path << " " << shown;
            if (c.status == 403) {
                EXPECT_TRUE(body_of(r)["detail"].is_string()) << shown;
            }
        }
    }
    // A cross-site form post is refused before it reaches the route.
    std::vector<std::string> opened;
    app->set_state_function("open_window", [&](const std::string& path) { opened.push_back(path); });
    // The path is one the opener would get, so the empty list shows the refusal came first. The
    // status shows it as well: had the request reached the route, its "text/plain" body would have
    // given 422, not 403.
    auto r = s.client().Post("/app/window", {{"Origin", "http://attacker.example"}}, R"({"path": "/viewer?x"})",
                             "text/plain");
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(opened.empty());
}

TEST_F(AppTest, MissingFrontEndFolderEndsTheBuildNamingIt) {
    fs::path ui = own_frontend();
    fs::remove_all(ui / "assets");
    try {
        build_app();
        // Reached when build_app does not throw. FAIL records the failure and returns from the
        // test without throwing, so the handler below does not catch it.
        FAIL() << "expected the build to fail without assets";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("assets"), std::string::npos) << e.what();
    }
    // Now both folders are gone, and the message must name this one.
    fs::remove_all(ui / "vendor");
    try {
        build_app();
        FAIL() << "expected the build to fail without vendor";
    } catch (const std::runtime_error& e) {
        // The vendor folder is mounted first, so it is the one named.
        EXPECT_NE(std::string(e.what()).find("vendor"), std::string::npos) << e.what();
    }
}

TEST_F(AppTest, FrontEndFolderComesFromTheParentOfQvFrontend) {
    // Without QV_FRONTEND (or with it empty) the program folder's "frontend" is served.
    for (const char* value : std::vector<const char*>{"", nullptr}) {
        // The null entry stands for a variable that is not set at all, the empty string for one
        // that is set to nothing; both must lead to the program folder.
        if (value) fake->environment["QV_FRONTEND"] = value;
        else fake->environment.erase("QV_FRONTEND");
        fs::create_directories(fake->program);
        // The second pass copies over the folder left by the first, which fails without
        // overwrite_existing.
        fs::copy(stand_in_frontend(), fake->program / "frontend",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        write_atomic(fake->program / "frontend" / "home.html", "<title>Installed - Quorvane</title>");
        auto app = build_app();
        Serving s(*app);
        EXPECT_EQ(s.client().Get("/")->body, "<title>Installed - Quorvane</title>");
    }
    // QV_FRONTEND naming another folder: "frontend" beside it, also when written with closing
    // separators.
    fs::path ui = own_frontend();
    write_atomic(ui / "home.html", "<title>Beside - Quorvane</title>");
    for (const char* tail : {"", "/", "//"}) {
        // std::filesystem gives "ui/web" as the parent of "ui/web/", which would lead to
        // "ui/web/frontend", a folder that does not exist. The closing separators therefore have
        // to go before the parent is taken.
        fake->environment["QV_FRONTEND"] = (scratch / "ui" / "web").string() + tail;
        auto app = build_app();
        Serving s(*app);
        EXPECT_EQ(s.client().Get("/")->body, "<title>Beside - Quorvane</title>") << "QV_FRONTEND ending in '" << tail << "'";
    }
}

TEST_F(AppTest, LeftoverVoxelFilesAreDeletedWhenTheAppIsBuilt) {
    fs::create_directories(fake->temp / "Quorvane");
    std::ofstream(fake->temp / "Quorvane" / "0123.npy") << "x";
    std::ofstream(fake->temp / "Quorvane" / "keep.txt") << "x";
    // Building alone does the deleting; nothing is served here. Only the ".npy" file goes, and
    // other files in the same folder stay.
    auto app = build_app();
    EXPECT_FALSE(fs::exists(fake->temp / "Quorvane" / "0123.npy"));
    EXPECT_TRUE(fs::exists(fake->temp / "Quorvane" / "keep.txt"));
}

TEST_F(AppTest, UpdateRoutesOnlyForTheProgramsOwnPages) {
    auto app = build_app();
    Serving s(*app);
    const std::string port = std::to_string(s.port());
    auto status = s.client().Get("/updates/status");
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"state":"idle"})");
    // The request has a correct Host and no Origin; the Sec-Fetch-Site header by itself is enough
    // for the refusal.
    auto cross = s.client().Get("/updates/status", {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(cross->status, 403);
    EXPECT_EQ(cross->body, R"({"detail":"Cross-site update requests are forbidden"})");
    // The own origin under the other host name passes the server's rule but not the stricter one.
    auto other = s.client().Get("/updates/status", {{"Origin", "http://localhost:" + port}});
    EXPECT_EQ(other->status, 403);
    EXPECT_EQ(other->body, R"({"detail":"Cross-origin update requests are forbidden"})");

    // Installing is refused without the desktop flag, and with it while nothing is downloaded.
    auto refused = s.client().Post("/updates/install", "", "application/json");
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(body_of(refused)["detail"], "Installation is available in the installed Windows application only.");
    // The flag is set on the running application. Both refusals are 409, so the sentence is what
    // shows that the first check was passed and the second one answered.
    app->set_state("desktop_updates", true);
    auto nothing = s.client().Post("/updates/install", "", "application/json");
    EXPECT_EQ(nothing->status, 409);
    EXPECT_EQ(body_of(nothing)["detail"], "Download and verify the update first.");
}

// Calls the check directly, since an HTTP client would add a Host header of its own and the row
// without headers could not be sent.
TEST(LocalRequest, HostOriginAndFetchSiteRules) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {{{"host", "localhost:8765"}}, std::nullopt},
        {{{"host", "127.0.0.1"}}, std::nullopt},
        {{{"host", "127.0.0.10:8765"}}, "Local requests only"},
        {{{"host", "LOCALHOST:8765"}}, "Local requests only"},
        {{{"host", "[::1]:8765"}}, "Local requests only"},
        {{}, "Local requests only"},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://localhost:8765"}}, "Cross-origin update requests are forbidden"},
        {{{"host", "127.0.0.1:8765"}, {"origin", "null"}}, "Cross-origin update requests are forbidden"},
        {{{"host", "127.0.0.1:8765"}, {"origin", ""}}, std::nullopt},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}}, std::nullopt},
        {{{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-origin"}}, std::nullopt},
        {{{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "none"}}, std::nullopt},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}},
         "Cross-site update requests are forbidden"},
    };
    for (const auto& c : cases) {
        http::Request r;
        for (const auto& h : c.headers) r.headers.emplace(h.first, h.second);
        std::string shown = c.headers.empty() ? "(no headers)" : c.headers.back().first + ": " + c.headers.back().second;
        try {
            updates::local_request(r);
            // Catches a request let through that should have been refused. The opposite mistake
            // shows in the handler, where a thrown sentence never equals an empty optional.
            EXPECT_FALSE(c.refusal) << shown;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, 403) << shown;
            EXPECT_EQ(std::optional<std::string>(e.detail), c.refusal) << shown;
        }
    }
}

}  // namespace
}  // namespace qv::app
