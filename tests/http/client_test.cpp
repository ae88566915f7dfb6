// Outgoing requests: address splitting and joining, the proxy choice, and GET against a local TLS
// server with trusted, foreign and wrong-host certificates, redirects, failures and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "http/client.h"
#include "http/tls_server.h"
#include "platform/fake_platform.h"

namespace qv::http {
namespace {

using testing::certificates;
using testing::PlainServer;
using testing::TlsServer;
using namespace std::chrono_literals;

TEST(SplitUrl, PartsAsUrlsplitGivesThem) {
    struct Case {
        std::string text, scheme, host;
        std::optional<std::string> port, username, password;
        std::string path, query;
    };
    const Case cases[] = {
        {"https://example.com/a/b?x=1#frag", "https", "example.com", {}, {}, {}, "/a/b", "x=1"},
        {"HTTPS://Example.COM:8443", "https", "example.com", "8443", {}, {}, "", ""},
        {"https://user:pw@host/p", "https", "host", {}, "user", "pw", "/p", ""},
        {"https://@host/p", "https", "host", {}, "", {}, "/p", ""},
        {"https://[::1]:9/x", "https", "::1", "9", {}, {}, "/x", ""},
        {"https:///path", "https", "", {}, {}, {}, "/path", ""},
        {"/api/updates/latest", "", "", {}, {}, {}, "/api/updates/latest", ""},
        {" https://h\n/a\tb", "https", "h", {}, {}, {}, "/ab", ""},
    };
    for (const auto& c : cases) {
        Url u = split_url(c.text);
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port_text, c.port) << c.text;
        EXPECT_EQ(u.username, c.username) << c.text;
        EXPECT_EQ(u.password, c.password) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query, c.query) << c.text;
    }
}

TEST(JoinUrl, LocationFormsResolvedAsUrljoin) {
    const std::string base = "https://h:1/a/b/c?q=1";
    // A relative target replaces what follows the last slash of the base path: "d" turns /a/b/c
    // into /a/b/d, and "../d" also removes b, giving /a/d. A bare query keeps the path and
    // replaces q=1, and "//" keeps only the scheme. An empty target returns the base with its
    // query.
    const std::pair<std::string, std::string> cases[] = {
        {"http://other/x", "http://other/x"},
        {"//cdn.example/f", "https://cdn.example/f"},
        {"/root", "https://h:1/root"},
        {"d", "https://h:1/a/b/d"},
        {"../d?z=2", "https://h:1/a/d?z=2"},
        {"./", "https://h:1/a/b/"},
        {"?z=2", "https://h:1/a/b/c?z=2"},
        {"", base},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(join_url(base, target), expected) << target;
}

TEST(ProxyFor, EnvironmentFirstThenInternetSettings) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<platform::Platform::InternetProxy> settings;
        std::string url;
        std::optional<std::string> host;  // none: a direct connection
        // Compared only when a proxy is expected; the direct cases leave it at 0.
        int port = 0;
    };
    const Case cases[] = {
        {{}, {}, "https://s.example/x", {}},
        {{{"https_proxy", "http://p.local:3128"}}, {}, "https://s.example/x", "p.local", 3128},
        {{{"HTTPS_PROXY", "p2:8080"}}, {}, "https://s.example/x", "p2", 8080},
        // The lower-case name wins over the upper-case one.
        {{{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, {}, "https://s.example/x", "low", 1},
        // Only an http proxy in the environment: https goes direct, the settings are not asked.
        {{{"http_proxy", "p:1"}}, platform::Platform::InternetProxy{"set:9", ""}, "https://s.example/x", {}},
        {{{"https_proxy", "p:1"}, {"no_proxy", "example.org, .s.example"}}, {}, "https://a.s.example/x", {}},
        {{{"https_proxy", "p:1"}, {"no_proxy", "*"}}, {}, "https://s.example/x", {}},
        {{}, platform::Platform::InternetProxy{"set:9", ""}, "https://s.example/x", "set", 9},
        {{}, platform::Platform::InternetProxy{"http=a:1;https=b:2", ""}, "https://s.example/x", "b", 2},
        {{}, platform::Platform::InternetProxy{"http=a:1", ""}, "https://s.example/x", {}},
        {{}, platform::Platform::InternetProxy{"set:9", "*.s.example;<local>"}, "https://w.s.example/", {}},
        {{}, platform::Platform::InternetProxy{"set:9", "<local>"}, "https://intranet/", {}},
        {{}, platform::Platform::InternetProxy{"set:9", "<local>"}, "https://s.example/", "set", 9},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so variables and settings of one case do not leak into the
        // next.
        testing::FakePlatformScope fake;
        fake->environment = c.env;
        fake->proxy_settings = c.settings;
        auto proxy = proxy_for(split_url(c.url));
        // Stops the test on a mismatch, so that c.host is known to hold a value where it is
        // dereferenced below.
        ASSERT_EQ(proxy.has_value(), c.host.has_value()) << c.url;
        if (proxy) {
            EXPECT_EQ(proxy->host, *c.host) << c.url;
            EXPECT_EQ(proxy->port, c.port) << c.url;
        }
    }
}

TEST(CheckBundle, RefusesWhatCannotBeLoaded) {
    const auto& certs = certificates();
    EXPECT_NO_THROW(check_bundle(certs.localhost.cert));
    EXPECT_THROW(check_bundle(certs.folder / "missing.pem"), std::exception);
    auto garbage = certs.folder / "garbage.pem";
    // The PEM markers are well formed and only the content between them is bad, so finding the
    // markers is not enough to accept a bundle. The temporary stream closes at the end of the
    // statement, which puts the text on disk before the check reads it.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    EXPECT_THROW(check_bundle(garbage), std::exception);
    auto empty = certs.folder / "empty.pem";
    // Writing nothing still creates the file, so this case is a bundle without certificates, not a
    // missing one.
    std::ofstream(empty) << "";
    EXPECT_THROW(check_bundle(empty), std::exception);
}

// The body of a GET, or the failure's text prefixed "failed: ".
std::string fetch_text(const std::string& url, GetOptions options) {
    std::string body;
    try {
        get(url, options, [&](std::string_view piece) {
            body.append(piece);
            return true;
        });
    } catch (const FetchError& e) {
        // Whatever part of the body had arrived is dropped. Only FetchError is turned into text;
        // another exception type leaves this helper and fails the test.
        return std::string("failed: ") + e.what();
    }
    return body;
}

// Base options for the tests below: trust comes from the given bundle, and a stalled server costs
// two seconds at most per wait.
GetOptions trusting(const std::filesystem::path& bundle) {
    GetOptions options;
    options.user_agent = "Quorvane";
    options.timeout = 2s;
    options.https_redirects_only = true;
    // The path is captured by value because the callback runs after this function has returned.
    options.tls = [bundle] { return TlsRoots{bundle, {}}; };
    // Answers "no proxy" for every address, so the proxy settings of the machine running the tests
    // cannot divert requests meant for the local server.
    options.proxy = [](const Url&) { return std::optional<Proxy>(); };
    return options;
}

TEST(Get, TrustsTheBundleAloneAndChecksTheHostName) {
    const auto& certs = certificates();
    struct Case {
        const testing::Certificate* served;
        bool accepted;
    };
    // The foreign certificate is served while the bundle holds only the localhost one, so it fails
    // on trust. The third case is set up below to fail on the host name instead.
    const Case cases[] = {{&certs.localhost, true}, {&certs.foreign, false}, {&certs.other, false}};
    for (const auto& c : cases) {
        TlsServer server(*c.served);
        std::string agent;
        server.http().Get("/hello", [&](const httplib::Request& request, httplib::Response& response) {
            agent = request.get_header_value("User-Agent");
            response.set_content("hello", "text/plain");
        });
        server.start();
        // The bundle holds the localhost certificate only.
        GetOptions options = trusting(certs.localhost.cert);
        // Here the served certificate is itself in the bundle. Trust is therefore given, and the
        // refusal has to come from the host name; with the localhost bundle the case would fail
        // for the wrong reason.
        if (c.served == &certs.other) options.tls = [&] { return TlsRoots{certs.other.cert, {}}; };
        std::string got = fetch_text(server.url("/hello"), options);
        if (c.accepted) {
            EXPECT_EQ(got, "hello");
            EXPECT_EQ(agent, "Quorvane");
        } else {
            EXPECT_TRUE(got.starts_with("failed: ")) << c.served->cert << ": " << got;
        }
    }
}

TEST(Get, SystemStoreServesOnlyWithoutABundle) {
    const auto& certs = certificates();
    TlsServer server(certs.localhost);
    server.http().Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    server.start();
    // The TLS library's default store, pointed at the localhost certificate.
    ::setenv("SSL_CERT_FILE", certs.localhost.cert.c_str(), 1);
    GetOptions system = trusting(certs.localhost.cert);
    // Roots without a bundle select the default store, which the variable set above makes accept
    // this server.
    system.tls = [] { return TlsRoots{}; };
    EXPECT_EQ(fetch_text(server.url("/"), system), "ok");
    GetOptions bundle = trusting(certs.foreign.cert);
    // The variable is still set, so the default store would accept the server. The failure shows
    // that a bundle replaces the store and is not added to it.
    EXPECT_TRUE(fetch_text(server.url("/"), bundle).starts_with("failed: "));
    ::unsetenv("SSL_CERT_FILE");
}

TEST(Get, RedirectsStatusesAndTimeOuts) {
    const auto& certs = certificates();
    TlsServer server(certs.localhost);
    PlainServer plain;
    plain.http().Get("/plain", [](const httplib::Request&, httplib::Response& r) { r.set_content("plain", "text/plain"); });
    plain.start();
    // Each handler captures status by value, since it runs after the loop variable is gone. The
    // Location is a bare path, so following it also needs the join with the request's address.
    for (int status : {301, 302, 303, 307, 308})
        server.http().Get("/r" + std::to_string(status), [status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_header("Location", "/final");
        });
    server.http().Get("/final", [](const httplib::Request&, httplib::Response& r) { r.set_content("final", "text/plain"); });
    server.http().Get("/to-http", [&](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        r.set_header("Location", plain.url("/plain"));
    });
    server.http().Get("/loop", [](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        r.set_header("Location", "/loop");
    });
    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    server.http().Get("/slow", [](const httplib::Request&, httplib::Response& r) {
        // Longer than the 200 ms of the impatient client but well under the usual two seconds, so
        // only the shortened time-out can make this request fail.
        std::this_thread::sleep_for(700ms);
        r.set_content("late", "text/plain");
    });
    server.start();
    GetOptions options = trusting(certs.localhost.cert);
    for (int status : {301, 302, 303, 307, 308})
        EXPECT_EQ(fetch_text(server.url("/r" + std::to_string(status)), options), "final") << status;
    // The exact text matters here: a plain "failed: " would also fit a connection error and would
    // not show that the https rule stopped the redirect.
    EXPECT_EQ(fetch_text(server.url("/to-http"), options), "failed: Insecure download redirect refused");
    EXPECT_EQ(fetch_text(server.url("/loop"), options), "failed: too many redirects");
    EXPECT_EQ(fetch_text(server.url("/missing"), options), "failed: HTTP Error 404");
    GetOptions impatient = options;
    impatient.timeout = 200ms;
    EXPECT_TRUE(fetch_text(server.url("/slow"), impatient).starts_with("failed: ")) << "a read past the time-out";
    // Without the https rule a redirect to plain HTTP is followed.
    GetOptions any = options;
    any.https_redirects_only = false;
    EXPECT_EQ(fetch_text(server.url("/to-http"), any), "plain");
    // Bad addresses fail before anything is sent.
    for (const char* bad : {"/api/updates/latest", "ftp://h/x", "https:///x", "https://h:99999/", "https://h/a b"})
        EXPECT_TRUE(fetch_text(bad, options).starts_with("failed: ")) << bad;
}

TEST(Get, SinkEndsTheTransferWithoutFailing) {
    const auto& certs = certificates();
    TlsServer server(certs.localhost);
    server.http().Get("/big", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
    });
    server.start();
    std::size_t received = 0;
    // Called directly, not through fetch_text, because the returned status is checked and a
    // FetchError has to fail the test.
    int status = get(server.url("/big"), trusting(certs.localhost.cert), [&](std::string_view piece) {
        received += piece.size();
        // False asks for the end of the transfer. It comes with the piece that brings the count to
        // 1000 or more, which may be the very first one.
        return received < 1000;
    });
    EXPECT_EQ(status, 200);
    // The count can pass 1000 by the size of the last piece, so the limit is loose: 1 MiB of the 4
    // MiB served still tells a stopped transfer from a complete one.
    EXPECT_LT(received, std::size_t{1} << 20) << "the transfer goes on after the sink stopped it";
}

}  // namespace
}  // namespace qv::http
