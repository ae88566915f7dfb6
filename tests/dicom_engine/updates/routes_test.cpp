// The update routes against a local TLS service: the guard, the check, the installer download with
// its verification, queueing and cancelling, and the hand-off at exit to a stand-in PowerShell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/files.h"
#include "dicom_engine/updates/routes.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "http/server.h"
#include "http/tls_server.h"
#include "platform/platform.h"
#include "signing.h"

namespace qv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::certificates;
using testing::release_body;
using testing::SigningKey;

// Size written into the signed release and the length of the served bytes. The progress test
// depends on it: 34 and 69 percent are what its first two pieces make of 3000000.
constexpr std::int64_t INSTALLER_SIZE = 3000000;

// Builds the same bytes on every call, so a test can make its own copy and alter it. Byte i is the
// low eight bits of (i * 7919) >> 3: byte 0 is 0, byte 1 is 989 & 255 = 221, byte 2 is 1979 & 255
// = 187.
std::string installer_bytes() {
    std::string bytes(INSTALLER_SIZE, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// The maker's service on loopback, what it answers set by each test, and the program's update
// routes on another loopback port, talking to it.
class UpdateRoutes : public ::testing::Test {
protected:
    // Registers the handlers, starts the TLS service and then fills in the settings that point the
    // update routes at it. The routes themselves are not built here: a test may first change the
    // settings, and then has to call routes() before call().
    void SetUp() override {
        installer = installer_bytes();
        sha = sha256_hex(installer);
        service_.http().Get("/api/updates/latest", [this](const httplib::Request&, httplib::Response& r) {
            // The wait gives up the mutex while a check is held, so the test can still change the
            // flags. The request is counted after the wait, hence a held request does not show in
            // latest_requests until it is released.
            std::unique_lock lock(m);
            if (hold_latest) released.wait(lock, [this] { return !hold_latest; });
            ++latest_requests;
            r.set_content(envelope, "application/json");
        });
        service_.http().Get("/setup.exe", [this](const httplib::Request&, httplib::Response& r) {
            // The signed size and digest come from installer, so setting installer_served makes
            // the bytes sent differ from the bytes promised.
            std::string body = installer_served ? *installer_served : installer;
            if (!paced) {
                r.set_content(body, "application/octet-stream");
                return;
            }
            // One piece at a time, each only once the test has seen the progress of the last.
            r.set_chunked_content_provider("application/octet-stream",
                                           [this, body](std::size_t offset, httplib::DataSink& sink) {
                                               std::unique_lock lock(m);
                                               // The offset is the number of bytes already sent.
                                               // With no piece allowed the call at offset 0 waits;
                                               // with one allowed it passes, and the next call, at
                                               // offset PIECE, waits because PIECE > PIECE is
                                               // false. The stopping flag gets a waiting call out
                                               // at teardown.
                                               released.wait(lock, [&] { return pieces_allowed * PIECE > offset || stopping; });
                                               // Reached at the end of the body too, so the allowed
                                               // pieces must cover more than the whole body before
                                               // the transfer can finish.
                                               if (offset >= body.size() || stopping) {
                                                   sink.done();
                                                   return true;
                                               }
                                               std::size_t n = std::min<std::size_t>(PIECE, body.size() - offset);
                                               // Sending may block on the client, and the test
                                               // needs the mutex to allow the next piece.
                                               lock.unlock();
                                               return sink.write(body.data() + offset, n);
                                           });
        });
        service_.http().Get("/to-http", [](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", "http://localhost:9/setup.exe");
        });
        service_.start();

        service.url = service_.url("");
        // The routes are given the public half of the key offer() signs with, so its documents
        // verify and those of another SigningKey do not.
        service.public_key = key.public_key();
        // Only a path at this point: the folders are not created, which leaves that to the
        // download and lets a test check it.
        service.root = scratch / "data" / "updates";
        // The service's own certificate serves as the trusted bundle, so no system store is
        // involved in these tests.
        service.bundle = certificates().localhost.cert;
        service.timeout = 2s;
    }
    // Frees the handlers that may still be waiting before the servers go; a held check or a paced
    // download would otherwise keep its thread in the wait. The program's server is stopped before
    // the app it serves is destroyed.
    void TearDown() override {
        {
            std::lock_guard lock(m);
            stopping = true;
            hold_latest = false;
        }
        released.notify_all();
        serving.reset();
        app.reset();
    }

    // The program's routes, built on the service as the test has set it.
    qv::test::Serving& routes(std::optional<bool> desktop = true) {
        // The old server goes first because it was built on the app that the next line replaces.
        serving.reset();
        app = std::make_unique<http::App>("Quorvane", "0.1.10");
        // The updater belongs to the fixture and outlives each app, so calling routes() again
        // keeps the state. The install test uses this to go from ready under one desktop flag to
        // ready under another.
        app->include(router(service, updater));
        // An empty option leaves the flag unset, which is a different case from setting it to
        // false.
        if (desktop) app->set_state("desktop_updates", *desktop);
        serving = std::make_unique<qv::test::Serving>(*app);
        return *serving;
    }
    // Sends one request through a client of its own, which lets a second thread call at the same
    // time. Anything but GET is sent as a POST with an empty body. A missing answer and an answer
    // that is not JSON both throw, while an error status is returned for the test to judge.
    std::pair<int, Json> call(const std::string& method, const std::string& path) {
        auto client = serving->new_client();
        auto answer = method == "GET" ? client->Get(path.c_str()) : client->Post(path.c_str(), "", "application/json");
        if (!answer) throw std::runtime_error("no answer from the routes");
        return {answer->status, Json::parse(answer->body)};
    }
    Json status() { return call("GET", "/updates/status").second; }
    Json check() { return call("POST", "/updates/check").second; }
    // Waits until the download has ended; the final record.
    Json settled() {
        // Polls for at least five seconds before giving up. Any state other than downloading ends
        // the wait, including error, so the caller has to check which one it got.
        for (int i = 0; i < 1000; ++i) {
            Json s = status();
            if (s["state"] != "downloading") return s;
            std::this_thread::sleep_for(5ms);
        }
        throw std::runtime_error("the download did not end");
    }
    // Signs the body as it is given and puts the document in the envelope. Fields must therefore
    // be changed before this call, or the signature would not cover them.
    void offer(const Json& body) { set_envelope(Json{{"release", key.document(body)}}.dump()); }
    void set_envelope(std::string text) {
        std::lock_guard lock(m);
        envelope = std::move(text);
    }
    // Replaces the stock digest and size with those of the real installer, without which the
    // downloaded bytes could not pass verification. The address is taken from the running service.
    Json release_of_installer(const std::string& version = "0.1.11") {
        Json body = release_body(version, service_.url("/setup.exe"));
        body["sha256"] = sha;
        body["size"] = INSTALLER_SIZE;
        return body;
    }
    // available -> downloading -> ready with the installer.
    void download_ready() {
        offer(release_of_installer());
        ASSERT_EQ(check()["state"], "available");
        ASSERT_EQ(call("POST", "/updates/download").first, 200);
        ASSERT_EQ(settled()["state"], "ready");
    }

    qv::testing::TempFolder scratch{"qv-updates"};
    SigningKey key;
    Service service;
    // Shared with the routes through router(), so tests can read queued directly or put state back
    // to a fresh Record between cases.
    Updater updater;
    std::string installer, sha;
    std::optional<std::string> installer_served;
    // Read by the handler without the lock, so it has to be set before the download starts.
    bool paced = false;

    // Guards the fields below that handlers and tests both use while requests are running;
    // released is notified after a change to one a handler may wait for.
    std::mutex m;
    std::condition_variable released;
    std::string envelope = "{}";
    bool hold_latest = false;
    bool stopping = false;
    std::size_t pieces_allowed = 0;
    int latest_requests = 0;

    // Declared after the mutex, the condition and the strings its handlers use. Members are
    // destroyed in reverse order, so the service goes before what its threads may still touch.
    testing::TlsServer service_{certificates().localhost};
    std::unique_ptr<http::App> app;
    std::unique_ptr<qv::test::Serving> serving;
};

// Compared word for word. Every kind of failed check gives this one text, whether the cause was
// the connection, the certificate, the signature or the contents.
const char* const CHECK_FAILED = "Could not securely check for updates. Check your connection and try again.";
const char* const DOWNLOAD_FAILED = "Download or integrity check failed. Please check for updates and retry.";

TEST(LocalRequest, HostOriginAndFetchSiteInThisOrder) {
    struct Case {
        std::map<std::string, std::string> headers;
        // Empty when the request is to be admitted, otherwise the exact detail of the 403.
        std::optional<std::string> refusal;
    };
    const std::string local = "Local requests only", cross_origin = "Cross-origin update requests are forbidden",
                      cross_site = "Cross-site update requests are forbidden";
    const Case cases[] = {
        {{{"host", "localhost:8765"}}, {}},
        {{{"host", "127.0.0.1"}}, {}},
        {{{"host", "127.0.0.10:8765"}}, local},
        {{{"host", "LOCALHOST:8765"}}, local},
        {{{"host", "[::1]:8765"}}, local},
        {{}, local},
        {{{"host", "evil.example"}, {"origin", "http://evil.example"}}, local},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://localhost:8765"}}, cross_origin},
        {{{"host", "127.0.0.1:8765"}, {"origin", "null"}}, cross_origin},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}}, {}},
        {{{"host", "127.0.0.1:8765"}, {"origin", ""}}, {}},
        {{{"host", "127.0.0.1:8765"}, {"origin", "https://127.0.0.1:8765"}}, cross_origin},
        {{{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-origin"}}, {}},
        {{{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-site"}}, {}},
        {{{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "none"}}, {}},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}}, cross_site},
        {{{"host", "127.0.0.1:8765"}, {"origin", "http://localhost:8765"}, {"sec-fetch-site", "cross-site"}}, cross_origin},
    };
    for (const auto& c : cases) {
        http::Request request;
        for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
        try {
            // Returns normally when it admits the request and throws when it refuses, so reaching
            // the next line is itself the admission being tested.
            local_request(request);
            EXPECT_FALSE(c.refusal) << "admitted " << Json(c.headers).dump();
        } catch (const HttpError& e) {
            // Must come before the comparison below, which dereferences the refusal.
            ASSERT_TRUE(c.refusal) << "refused " << Json(c.headers).dump() << ": " << e.detail;
            EXPECT_EQ(e.status, 403);
            EXPECT_EQ(e.detail, *c.refusal) << Json(c.headers).dump();
        }
    }
}

TEST_F(UpdateRoutes, EveryRouteRefusesForeignCallersAndLeavesTheStateAlone) {
    // A newer release is on offer so that a check slipping past the guard would show, as the state
    // available and as a counted request.
    offer(release_of_installer());
    auto& s = routes();
    const std::string port = std::to_string(s.port());
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"GET", "/updates/status"}, {"POST", "/updates/check"}, {"POST", "/updates/download"},
        {"POST", "/updates/install"}, {"POST", "/updates/cancel"}};
    // One header per entry, so each refusal has a single cause. The first entry uses the right
    // port and differs in the host name alone.
    const std::vector<httplib::Headers> foreign = {
        {{"Origin", "http://localhost:" + port}},
        {{"Origin", "http://evil.example"}},
        {{"Host", "evil.example:" + port}},
        {{"Sec-Fetch-Site", "cross-site"}},
    };
    for (const auto& [method, path] : calls)
        for (const auto& headers : foreign) {
            auto client = s.new_client();
            auto answer = method == "GET" ? client->Get(path.c_str(), headers)
                                          : client->Post(path.c_str(), headers, "", "application/json");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 403) << method << " " << path << " " << headers.begin()->first;
        }
    EXPECT_EQ(status(), Json({{"state", "idle"}}));
    // The refusal has to come before the route does any work: none of the refused checks reached
    // the service.
    EXPECT_EQ(latest_requests, 0);
}

TEST_F(UpdateRoutes, CheckComparesVersionsNumberByNumber) {
    routes();
    EXPECT_EQ(status(), Json({{"state", "idle"}}));
    struct Case {
        std::string envelope;
        Json expected;
    };
    Json no_notes = release_body("0.1.11");
    no_notes.erase("notes");
    Json empty_installer = release_body("0.1.11");
    empty_installer["size"] = 0;
    // The running version is 0.1.10. Compared as text, 0.1.9 would count as newer; compared by
    // number, 9 is less than 10 and the program is current. A missing, null, zero or otherwise
    // empty release means there is nothing to offer, whereas 5 is a value of the wrong kind and
    // ends in the error state.
    const Case cases[] = {
        {Json{{"release", key.document(release_body("0.1.11"))}}.dump(),
         {{"state", "available"}, {"version", "0.1.11"}, {"notes", "Faster loading."}}},
        {Json{{"release", key.document(no_notes)}}.dump(), {{"state", "available"}, {"version", "0.1.11"}, {"notes", ""}}},
        {Json{{"release", key.document(release_body("0.1.10"))}}.dump(), {{"state", "current"}, {"version", "0.1.10"}}},
        {Json{{"release", key.document(release_body("0.1.9"))}}.dump(), {{"state", "current"}, {"version", "0.1.10"}}},
        {Json{{"release", key.document(release_body("0.0.99"))}}.dump(), {{"state", "current"}, {"version", "0.1.10"}}},
        {"{}", {{"state", "current"}, {"version", "0.1.10"}}},
        {R"({"release": ""})", {{"state", "current"}, {"version", "0.1.10"}}},
        {R"({"release": null, "other": 1})", {{"state", "current"}, {"version", "0.1.10"}}},
        {R"({"release": 0})", {{"state", "current"}, {"version", "0.1.10"}}},
        {R"({"release": []})", {{"state", "current"}, {"version", "0.1.10"}}},
        // A document signed with another key, a release that is no text, an envelope that is no object.
        {Json{{"release", SigningKey().document(release_body("0.1.11"))}}.dump(), {{"state", "error"}, {"error", CHECK_FAILED}}},
        {R"({"release": 5})", {{"state", "error"}, {"error", CHECK_FAILED}}},
        // Signed by the right key but naming a plain-HTTP address or an empty installer.
        {Json{{"release", key.document(release_body("0.1.11", "http://dl.example/setup.exe"))}}.dump(),
         {{"state", "error"}, {"error", CHECK_FAILED}}},
        {Json{{"release", key.document(empty_installer)}}.dump(),
         {{"state", "error"}, {"error", CHECK_FAILED}}},
        {R"([1])", {{"state", "error"}, {"error", CHECK_FAILED}}},
        {"not json", {{"state", "error"}, {"error", CHECK_FAILED}}},
    };
    // All cases run on one updater, so they also show that a check starts over from available,
    // current and error, with no notes or error text carried into the next record.
    for (const auto& c : cases) {
        set_envelope(c.envelope);
        EXPECT_EQ(check(), c.expected) << c.envelope.substr(0, 60);
        EXPECT_EQ(status(), c.expected);
        // Only a newer release may be downloaded; the state stays as the check left it.
        if (c.expected["state"] != "available") {
            EXPECT_EQ(call("POST", "/updates/download"),
                      std::make_pair(409, Json({{"detail", "Check for an update first."}})))
                << c.envelope.substr(0, 60);
            EXPECT_EQ(status(), c.expected);
        }
    }
}

TEST_F(UpdateRoutes, EnvelopeCapIsEnforcedWhileReceiving) {
    routes();
    const std::string document = Json{{"release", ""}}.dump();
    std::string at_cap = document;
    // The document is 14 characters long, so MAX_ENVELOPE - 14 spaces after the opening brace
    // bring it exactly to the cap. Spaces there are valid JSON, which leaves the length as the
    // only thing that differs between the two checks.
    at_cap.insert(1, MAX_ENVELOPE - document.size(), ' ');
    ASSERT_EQ(at_cap.size(), MAX_ENVELOPE);
    set_envelope(at_cap);
    EXPECT_EQ(check()["state"], "current");
    // One byte over the cap and still valid JSON, so the error comes from the size alone. The cap
    // itself is still accepted.
    set_envelope(at_cap.insert(1, " "));
    EXPECT_EQ(check(), Json({{"state", "error"}, {"error", CHECK_FAILED}}));
    // The next check starts afresh: the error key goes.
    set_envelope("{}");
    EXPECT_EQ(check(), Json({{"state", "current"}, {"version", "0.1.10"}}));
}

TEST_F(UpdateRoutes, UntrustedOrUnreachableServiceEndsInTheErrorState) {
    offer(release_body("0.1.11"));
    const auto& certs = certificates();
    testing::TlsServer other_host(certs.other);
    other_host.start();
    testing::TlsServer slow(certs.localhost);
    slow.http().Get("/api/updates/latest", [](const httplib::Request&, httplib::Response& r) {
        // Three times the 200 ms the time-out case allows, and well below the 2 s set for the
        // other cases.
        std::this_thread::sleep_for(600ms);
        r.set_content("{}", "application/json");
    });
    slow.start();
    testing::TlsServer redirecting(certs.localhost);
    redirecting.http().Get("/api/updates/latest", [](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        r.set_header("Location", "http://localhost:9/api/updates/latest");
    });
    redirecting.start();
    fs::path garbage = service.root.parent_path() / "garbage.pem";
    // The data folder does not exist yet, and without it the stream below would fail to open and
    // leave no file behind.
    fs::create_directories(garbage.parent_path());
    std::ofstream(garbage) << "no certificates here";

    struct Case {
        const char* what;
        std::function<void(Service&)> change;
    };
    const Case cases[] = {
        {"a certificate from a foreign root", [&](Service& s) { s.bundle = certs.foreign.cert; }},
        {"a certificate for another host", [&](Service& s) {
             s.url = other_host.url("");
             // This host's own certificate is trusted here, so the name in it is the only reason
             // left to refuse.
             s.bundle = certs.other.cert;
         }},
        {"a redirect to http", [&](Service& s) { s.url = redirecting.url(""); }},
        {"a time-out", [&](Service& s) {
             s.url = slow.url("");
             s.timeout = 200ms;
         }},
        {"a bundle that cannot be loaded", [&](Service& s) { s.bundle = garbage; }},
        {"an empty service address", [&](Service& s) { s.url = ""; }},
        {"nothing listening", [&](Service& s) { s.url = "https://localhost:9"; }},
    };
    // Each case starts from this copy and changes what it needs, so no change leaks into the next
    // case. The routes are built again after the change.
    const Service good = service;
    for (const auto& c : cases) {
        service = good;
        c.change(service);
        routes();
        EXPECT_EQ(check(), Json({{"state", "error"}, {"error", CHECK_FAILED}})) << c.what;
    }
    // The same service with its own certificate trusted offers the release.
    service = good;
    routes();
    // The control for the loop above: with nothing changed the release is offered, so each error
    // came from its case's change and not from the fixture.
    EXPECT_EQ(check()["state"], "available");
}

TEST_F(UpdateRoutes, ASecondCheckWhileTheFirstWaitsAnswersAtOnce) {
    offer(release_body("0.1.11"));
    routes();
    {
        std::lock_guard lock(m);
        hold_latest = true;
    }
    std::thread first([&] { check(); });
    // The second check must not be sent before the first has taken the state, or it could become
    // the one that waits. The hold also has to end within the 2 s time-out of the service,
    // otherwise the first check would fail.
    for (int i = 0; i < 500 && status()["state"] != "checking"; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(check(), Json({{"state", "checking"}}));
    {
        std::lock_guard lock(m);
        hold_latest = false;
    }
    released.notify_all();
    first.join();
    // The second check was answered from the state without a request of its own. The count is read
    // after the join, when the held request has been answered.
    EXPECT_EQ(latest_requests, 1);
    EXPECT_EQ(status()["state"], "available");
}

TEST_F(UpdateRoutes, DownloadReportsProgressPerPieceAndEndsReady) {
    // With pieces_allowed still 0 no byte of the installer is sent, so the answer to the download
    // request can be compared with a progress of exactly 0.
    paced = true;
    offer(release_of_installer());
    routes();
    ASSERT_EQ(check()["state"], "available");
    // Answers while the transfer is still held back, which shows that the download runs apart from
    // the request that started it.
    auto [code, started] = call("POST", "/updates/download");
    ASSERT_EQ(code, 200);
    EXPECT_EQ(started, Json({{"state", "downloading"}, {"version", "0.1.11"}, {"notes", "Faster loading."}, {"progress", 0}}));
    // A second request while it runs starts nothing.
    auto second = call("POST", "/updates/download");
    EXPECT_EQ(second.first, 409);
    EXPECT_EQ(second.second, Json({{"detail", "Check for an update first."}}));
    // Cancel does not touch a running download.
    EXPECT_EQ(call("POST", "/updates/cancel").second["state"], "downloading");

    // Percentages are rounded down. One piece is 34 percent and two are 69, not 68, so a piece
    // holds between 1035000 and 1049999 of the 3000000 bytes, and three pieces cover the whole
    // installer.
    for (int expected : {34, 69}) {
        {
            std::lock_guard lock(m);
            ++pieces_allowed;
        }
        released.notify_all();
        Json s;
        for (int i = 0; i < 1000; ++i) {
            s = status();
            if (s["progress"] == expected) break;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(s["progress"], expected);
        EXPECT_EQ(s["state"], "downloading");
    }
    {
        std::lock_guard lock(m);
        // Three pieces reach past the end of the body, so the last short piece is sent and the
        // closing call of the provider passes its wait as well.
        pieces_allowed = 3;
    }
    released.notify_all();
    EXPECT_EQ(settled(), Json({{"state", "ready"}, {"version", "0.1.11"}, {"notes", "Faster loading."}, {"progress", 100}}));
    EXPECT_EQ(read_file(service.root / "Quorvane-Setup-0.1.11.exe"), installer);
    // The partial file must be gone once the verified installer stands under its final name.
    EXPECT_FALSE(fs::exists(service.root / "Quorvane-Setup-0.1.11.part"));
    // While ready, a check changes nothing.
    EXPECT_EQ(check()["state"], "ready");
}

TEST_F(UpdateRoutes, AFailedDownloadLeavesNoFileThatCouldPassAsReady) {
    struct Case {
        const char* what;
        std::optional<std::string> served;  // none: the right bytes
        std::string url_path = "/setup.exe";
        std::string sha256 = {};            // empty: the right digest
    };
    const std::string bytes = installer_bytes();
    std::string altered = bytes;
    // Flips the lowest bit of one byte. The length stays right, so only the digest can catch it.
    altered[1234567] = static_cast<char>(altered[1234567] ^ 1);
    // The first two cases break the signed size, the next two the digest, and the last two never
    // deliver the installer. All of them carry a valid signature, so the check succeeds and the
    // failure falls in the download.
    const Case cases[] = {
        {"one byte more than signed", bytes + "x"},
        {"one byte less than signed", bytes.substr(0, bytes.size() - 1)},
        {"a changed byte", altered},
        {"a wrong digest", {}, "/setup.exe", std::string(64, 'b')},
        {"a redirect to http", {}, "/to-http"},
        {"a missing file", {}, "/nothing-here"},
    };
    for (const auto& c : cases) {
        // The updater outlives routes(), so its record and release are cleared by hand. This is
        // done after settled() has seen the previous download end.
        updater.state = Record{};
        updater.release.reset();
        installer_served = c.served;
        Json body = release_of_installer();
        body["url"] = service_.url(c.url_path);
        if (!c.sha256.empty()) body["sha256"] = c.sha256;
        offer(body);
        routes();
        ASSERT_EQ(check()["state"], "available") << c.what;
        ASSERT_EQ(call("POST", "/updates/download").first, 200);
        Json s = settled();
        EXPECT_EQ(s["state"], "error") << c.what;
        EXPECT_EQ(s["error"], DOWNLOAD_FAILED) << c.what;
        EXPECT_EQ(s["version"], "0.1.11");
        EXPECT_EQ(s["notes"], "Faster loading.");
        // Only its presence is tested, since how far a download gets before failing depends on the
        // case.
        EXPECT_TRUE(s.contains("progress"));
        EXPECT_FALSE(fs::exists(service.root / "Quorvane-Setup-0.1.11.exe")) << c.what;
        EXPECT_FALSE(fs::exists(service.root / "Quorvane-Setup-0.1.11.part")) << c.what;
        // After a failed download a new download needs a new check; so does install.
        EXPECT_EQ(call("POST", "/updates/download").first, 409);
        EXPECT_EQ(call("POST", "/updates/install").second,
                  Json({{"detail", "Download and verify the update first."}}));
    }
}

TEST_F(UpdateRoutes, AVerifiedDownloadReplacesAnEarlierFileAndMakesItsFolders) {
    ASSERT_FALSE(fs::exists(service.root.parent_path()));
    fs::create_directories(service.root);
    std::ofstream(service.root / "Quorvane-Setup-0.1.11.exe") << "an older copy";
    // A leftover partial file must not be continued: appending to it would give bytes that differ
    // from the installer compared below.
    std::ofstream(service.root / "Quorvane-Setup-0.1.11.part") << "left by an abandoned download";
    routes();
    download_ready();
    EXPECT_EQ(read_file(service.root / "Quorvane-Setup-0.1.11.exe"), installer);
    fs::remove_all(service.root.parent_path());
    // In the state ready a check changes nothing, so without this reset the second
    // download_ready() would not find the release available.
    updater.state = Record{};
    // The data folder was removed while the program ran, so the download has to create both levels
    // itself and not rely on an earlier start.
    download_ready();
    EXPECT_TRUE(fs::exists(service.root / "Quorvane-Setup-0.1.11.exe"));
}

TEST_F(UpdateRoutes, AfterASuccessfulAndAFailedCheckTheDownloadIsRefused) {
    offer(release_of_installer());
    routes();
    ASSERT_EQ(check()["state"], "available");
    set_envelope("not json");
    ASSERT_EQ(check()["state"], "error");
    // The failed check also takes back the release found by the check before it, although that one
    // was properly signed.
    auto refused = call("POST", "/updates/download");
    EXPECT_EQ(refused.first, 409);
    EXPECT_EQ(refused.second, Json({{"detail", "Check for an update first."}}));
}

TEST_F(UpdateRoutes, InstallQueuesOnlyAVerifiedInstallerOfTheDesktopProgram) {
    const Json refused_dev = {{"detail", "Installation is available in the installed Windows application only."}};
    const Json not_ready = {{"detail", "Download and verify the update first."}};
    // Not ready in these states.
    routes();
    // The three refusals cover idle, current and available in turn: a known release is not enough
    // until its installer has been downloaded and verified.
    EXPECT_EQ(call("POST", "/updates/install"), std::make_pair(409, not_ready));
    set_envelope("{}");
    check();
    EXPECT_EQ(call("POST", "/updates/install"), std::make_pair(409, not_ready));
    offer(release_of_installer());
    check();
    EXPECT_EQ(call("POST", "/updates/install"), std::make_pair(409, not_ready));
    download_ready();

    // A development run refuses, even when ready.
    for (std::optional<bool> flag : {std::optional<bool>(false), std::optional<bool>()}) {
        routes(flag);
        EXPECT_EQ(call("POST", "/updates/install"), std::make_pair(409, refused_dev));
        EXPECT_EQ(status()["state"], "ready");
    }
    routes(true);
    auto [code, queued] = call("POST", "/updates/install");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(queued, Json({{"state", "queued"}, {"version", "0.1.11"}, {"notes", "Faster loading."}, {"progress", 100}}));
    EXPECT_TRUE(updater.queued);
    // A queued installer no longer counts as ready, so a repeated request is refused. A check in
    // this state leaves the queue alone.
    EXPECT_EQ(call("POST", "/updates/install"), std::make_pair(409, not_ready));
    EXPECT_EQ(check()["state"], "queued");
    EXPECT_EQ(call("POST", "/updates/cancel").second["state"], "ready");
    EXPECT_FALSE(updater.queued);
    // Cancelling with nothing queued is harmless, and the installer can be queued again without a
    // new download.
    EXPECT_EQ(call("POST", "/updates/cancel").second["state"], "ready");
    EXPECT_EQ(call("POST", "/updates/install").second["state"], "queued");
    call("POST", "/updates/cancel");

    // An installer altered after its download is not queued.
    std::ofstream(service.root / "Quorvane-Setup-0.1.11.exe", std::ios::app) << "x";
    EXPECT_EQ(call("POST", "/updates/install"),
              std::make_pair(409, Json({{"detail", "Installer verification failed. Please download again."}})));
    EXPECT_EQ(status()["state"], "ready");
    EXPECT_FALSE(updater.queued);
    fs::remove(service.root / "Quorvane-Setup-0.1.11.exe");
    // A file that has vanished is answered as a refusal too, not as a server error.
    EXPECT_EQ(call("POST", "/updates/install").first, 409);
}

// A stand-in powershell.exe on PATH that writes down its arguments and the hand-off's values.
class StandInPowerShell {
public:
    explicit StandInPowerShell(const fs::path& folder) : folder_(folder), record_(folder / "record.txt") {
        fs::create_directories(folder_);
        fs::path script = folder_ / "powershell.exe";
        // Each argument is followed by a line of two dashes, which keeps an argument with spaces
        // apart from two arguments. The output goes to a temporary name and is then renamed, so
        // record() cannot read a half-written file.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "{ for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done\n"
                                 "  echo \"PID=$QV_UPDATE_PID\"; echo \"EXE=$QV_UPDATE_EXE\"; echo \"DIR=$QV_UPDATE_DIR\"\n"
                                 "} > \"" + record_.string() + ".tmp\"\n"
                                 "mv \"" + record_.string() + ".tmp\" \"" + record_.string() + "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        // The old value is kept behind the new folder because the script itself needs mv from it,
        // and the destructor puts it back for the tests that follow in this process.
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
    }
    ~StandInPowerShell() { ::setenv("PATH", old_path_.c_str(), 1); }
    // What the stand-in wrote, once it has run; empty when it did not run within the wait.
    std::string record(std::chrono::milliseconds wait = 3s) const {
        for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
            if (fs::exists(record_)) return read_file(record_);
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

private:
    fs::path folder_, record_;
    std::string old_path_;
};

TEST_F(UpdateRoutes, AtExitTheQueuedInstallerIsHandedToPowerShell) {
    StandInPowerShell powershell(service.root.parent_path().parent_path() / "bin");
    routes();
    // Nothing queued: nothing started.
    install_after_exit(service, updater);
    EXPECT_EQ(powershell.record(300ms), "");

    download_ready();
    ASSERT_EQ(call("POST", "/updates/install").second["state"], "queued");
    // The server is stopped first, as it would be at exit; the queued state lives in the updater
    // and survives this.
    serving.reset();
    install_after_exit(service, updater);
    // The script waits for the program's process to end before starting the installer. The process
    // id and both paths travel in environment variables, so the text is the same for every path,
    // and the folder is put in double quotes because it may contain spaces.
    const std::string script =
        "Wait-Process -Id $env:QV_UPDATE_PID -ErrorAction SilentlyContinue; Start-Process -FilePath "
        "$env:QV_UPDATE_EXE -ArgumentList @(\"/NOCLOSEAPPLICATIONS\", ('/DIR=\"' + $env:QV_UPDATE_DIR + '\"'))";
    const std::string expected = "-NoProfile\n--\n-NonInteractive\n--\n-Command\n--\n" + script + "\n--\n" +
                                 "PID=" + std::to_string(::getpid()) + "\n" +
                                 "EXE=" + fs::absolute(service.root / "Quorvane-Setup-0.1.11.exe").string() + "\n" +
                                 "DIR=" + platform::current().program_dir().string() + "\n";
    EXPECT_EQ(powershell.record(), expected);
}

TEST_F(UpdateRoutes, AtExitAnInstallerAlteredAfterQueueingIsNotStarted) {
    StandInPowerShell powershell(service.root.parent_path().parent_path() / "bin");
    routes();
    download_ready();
    ASSERT_EQ(call("POST", "/updates/install").second["state"], "queued");
    serving.reset();
    std::ofstream(service.root / "Quorvane-Setup-0.1.11.exe", std::ios::app) << "x";
    // Queueing verified the file, yet it is verified once more at the hand-off, since it may
    // change in between.
    EXPECT_THROW(install_after_exit(service, updater), Refused);
    fs::remove(service.root / "Quorvane-Setup-0.1.11.exe");
    // The first throw left the installer queued; had it been taken off the queue, this call would
    // return quietly as it does with nothing queued.
    EXPECT_THROW(install_after_exit(service, updater), fs::filesystem_error);
    // One wait covers both attempts, as either would have written the same record.
    EXPECT_EQ(powershell.record(300ms), "");
}

}  // namespace
}  // namespace qv::updates
