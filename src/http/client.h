#pragma once
// Outgoing requests to the maker's service: a GET whose body is handed over piece by piece as it
// arrives, with the trusted roots chosen anew for every request, redirects followed by hand (so that
// a rule can refuse one before it is followed) and the proxy of the user's settings.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

// An address split the way urllib.parse.urlsplit splits it (tabs and line breaks removed, the
// scheme and the host name in lower case).
struct Url {
    std::string scheme;     // "https"; empty when the text names none
    std::string netloc;     // "user:pw@host:443"
    std::string path;       // "/a/b", possibly empty
    std::string query;      // without its "?"
    std::optional<std::string> username, password;
    std::string host;       // without brackets: "::1" for "[::1]"
    std::optional<std::string> port_text;  // the text after the host's ":", when there is one
};
Url split_url(std::string_view text);
// urljoin(base, target) for the forms a Location header takes.
std::string join_url(const std::string& base, const std::string& target);

// The roots one request trusts.
struct TlsRoots {
    // A PEM bundle trusted alone. When none, the system's store: the TLS library's default places
    // together with `system`.
    std::optional<std::filesystem::path> bundle;
    std::vector<std::string> system;  // DER certificates of the system stores (Windows)
};
// The bundle's certificates checked before any request uses them: throws std::runtime_error when
// the file cannot be read or holds no certificate, or one that does not parse.
void check_bundle(const std::filesystem::path& bundle);

struct Proxy {
    std::string host;
    int port = 0;
    std::string username, password;
};
// The proxy for a request to `url` as urllib.request.getproxies() finds it: the proxy environment
// values when any is set (https_proxy for https, http_proxy for http, no_proxy honoured), else the
// Internet settings' proxy of the platform. None for a direct connection.
std::optional<Proxy> proxy_for(const Url& url);

struct GetOptions {
    std::string user_agent;
    std::chrono::milliseconds timeout{30000};  // for connecting and for each read, not the whole transfer
    int max_redirects = 10;
    // Redirects to any other scheme fail with "Insecure download redirect refused".
    bool https_redirects_only = false;
    // Called for every request sent (each hop of a redirect chain); may throw.
    std::function<TlsRoots()> tls;
    // Where the request goes through; proxy_for when empty.
    std::function<std::optional<Proxy>(const Url&)> proxy;
};

// Any failure of a request: bad address, connection, TLS, certificate, time-out, refused or too
// many redirects, a final status outside 200 to 299.
struct FetchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Receives the body of the final answer in pieces as they arrive; returning false ends the
// transfer there, which is no failure.
using BodySink = std::function<bool(std::string_view piece)>;

// GET `url` (http or https) with the header User-Agent and no other of its own. 301, 302, 303, 307
// and 308 are followed as GET again, at most max_redirects times. Returns the final status once the
// body has been handed to `sink` (or the sink stopped it). Throws FetchError.
int get(const std::string& url, const GetOptions& options, const BodySink& sink);

}  // namespace qv::http
