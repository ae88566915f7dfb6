#include "http/client.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace qv::http {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool scheme_char(char c, bool first) {
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
    return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The position of a scheme's ":" at the start of `text`, or npos.
std::size_t scheme_end(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::string_view::npos;
    for (std::size_t i = 0; i < colon; ++i)
        if (!scheme_char(text[i], i == 0)) return std::string_view::npos;
    return colon;
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// fnmatch without character classes: "*" any run, "?" one character; letter case ignored.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                                           std::tolower(static_cast<unsigned char>(text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A proxy address: "http://user:pw@host:port", "host:port" or "host".
std::optional<Proxy> parse_proxy(const std::string& text) {
    std::string address = text;
    if (scheme_end(address) == std::string::npos || address.find("://") == std::string::npos) address = "http://" + address;
    Url url = split_url(address);
    if (url.host.empty()) return std::nullopt;
    Proxy proxy;
    proxy.host = url.host;
    proxy.port = url.scheme == "https" ? 443 : 80;
    if (url.port_text && !url.port_text->empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(url.port_text->data(), url.port_text->data() + url.port_text->size(), port);
        if (ec != std::errc() || end != url.port_text->data() + url.port_text->size() || port <= 0 || port > 65535)
            return std::nullopt;
        proxy.port = port;
    }
    proxy.username = url.username.value_or("");
    proxy.password = url.password.value_or("");
    return proxy;
}

bool bypassed_by_environment(const Url& url, const std::string& no_proxy) {
    if (strip_ascii(no_proxy) == "*") return true;
    std::string host = lower(url.host);
    std::string host_port = url.port_text ? host + ":" + *url.port_text : host;
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        std::size_t comma = no_proxy.find(',', start);
        std::string name = strip_ascii(std::string_view(no_proxy).substr(start, comma - start));
        start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
        while (!name.empty() && name.front() == '.') name.erase(0, 1);
        if (name.empty()) continue;
        name = lower(name);
        if (host == name || host_port == name) return true;
        std::string suffix = "." + name;
        if (host.ends_with(suffix) || host_port.ends_with(suffix)) return true;
    }
    return false;
}

bool bypassed_by_settings(const Url& url, const std::string& bypass) {
    std::size_t start = 0;
    while (start <= bypass.size()) {
        std::size_t semicolon = bypass.find(';', start);
        std::string entry = strip_ascii(std::string_view(bypass).substr(start, semicolon - start));
        start = semicolon == std::string::npos ? bypass.size() + 1 : semicolon + 1;
        if (entry.empty()) continue;
        if (entry == "<local>") {
            if (url.host.find('.') == std::string::npos) return true;
            continue;
        }
        if (glob_match(entry, url.host)) return true;
    }
    return false;
}

// The Internet settings' proxy for a scheme: "host:port" for all, or "http=...;https=...".
std::optional<std::string> settings_proxy(const std::string& server, const std::string& scheme) {
    if (server.find('=') == std::string::npos && server.find(';') == std::string::npos) return server;
    std::size_t start = 0;
    while (start <= server.size()) {
        std::size_t semicolon = server.find(';', start);
        std::string entry = strip_ascii(std::string_view(server).substr(start, semicolon - start));
        start = semicolon == std::string::npos ? server.size() + 1 : semicolon + 1;
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        if (lower(entry.substr(0, equals)) == scheme) return entry.substr(equals + 1);
    }
    return std::nullopt;
}

struct Target {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string request;  // path and query
};

Target target_of(const std::string& text) {
    if (has_control(text)) throw FetchError("URL can't contain control characters or spaces");
    Url url = split_url(text);
    Target target;
    if (url.scheme == "https") target.secure = true;
    else if (url.scheme != "http") throw FetchError("unknown url type: " + text);
    if (url.host.empty()) throw FetchError("no host given: " + text);
    target.host = url.host;
    target.port = target.secure ? 443 : 80;
    if (url.port_text && !url.port_text->empty()) {
        int port = 0;
        const std::string& p = *url.port_text;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        if (ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535)
            throw FetchError("nonnumeric or out-of-range port: " + text);
        target.port = port;
    }
    target.request = url.path.empty() ? "/" : url.path;
    if (!url.query.empty()) target.request += "?" + url.query;
    return target;
}

X509_STORE* store_of(const std::vector<std::string>& der) {
    X509_STORE* store = X509_STORE_new();
    if (!store) throw FetchError("out of memory for the certificate store");
    for (const std::string& d : der) {
        const auto* p = reinterpret_cast<const unsigned char*>(d.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
        if (!cert) continue;
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    // The library's default places as well, as a system-store context has them.
    X509_STORE_set_default_paths(store);
    return store;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Url split_url(std::string_view input) {
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\r' && c != '\n') text += c;
    // Leading C0 controls and blanks are stripped, as urlsplit does.
    std::size_t lead = 0;
    while (lead < text.size() && static_cast<unsigned char>(text[lead]) <= 0x20) ++lead;
    std::string_view rest = std::string_view(text).substr(lead);
    Url url;
    if (std::size_t colon = scheme_end(rest); colon != std::string_view::npos) {
        url.scheme = lower(std::string(rest.substr(0, colon)));
        rest = rest.substr(colon + 1);
    }
    if (rest.starts_with("//")) {
        std::size_t end = rest.find_first_of("/?#", 2);
        url.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    url.path = std::string(rest);

    std::string_view hostport = url.netloc;
    if (std::size_t at = hostport.rfind('@'); at != std::string_view::npos) {
        std::string_view user = hostport.substr(0, at);
        hostport = hostport.substr(at + 1);
        if (std::size_t c = user.find(':'); c != std::string_view::npos) {
            url.username = std::string(user.substr(0, c));
            url.password = std::string(user.substr(c + 1));
        } else {
            url.username = std::string(user);
        }
    }
    if (hostport.starts_with('[')) {
        std::size_t close = hostport.find(']');
        url.host = std::string(hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        if (close != std::string_view::npos) {
            std::string_view after = hostport.substr(close + 1);
            if (after.starts_with(':')) url.port_text = std::string(after.substr(1));
        }
    } else {
        std::size_t c = hostport.find(':');
        url.host = std::string(hostport.substr(0, c));
        if (c != std::string_view::npos) url.port_text = std::string(hostport.substr(c + 1));
    }
    url.host = lower(url.host);
    return url;
}

std::string join_url(const std::string& base, const std::string& target) {
    if (target.empty()) return base;
    if (scheme_end(target) != std::string::npos) return target;
    Url b = split_url(base);
    std::string origin = b.scheme + "://" + b.netloc;
    if (target.starts_with("//")) return b.scheme + ":" + target;
    if (target.starts_with('/')) return origin + target;
    std::string path = b.path.empty() ? "/" : b.path;
    if (target.starts_with('?')) return origin + path + target;
    if (target.starts_with('#')) return origin + path + (b.query.empty() ? "" : "?" + b.query) + target;
    // Relative to the base's folder; "." and ".." segments resolved.
    std::string merged = path.substr(0, path.rfind('/') + 1) + target;
    std::string tail;
    if (std::size_t q = merged.find_first_of("?#"); q != std::string::npos) {
        tail = merged.substr(q);
        merged.erase(q);
    }
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= merged.size()) {
        std::size_t slash = merged.find('/', start);
        std::string segment = merged.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (segment == ".") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        start = last ? merged.size() + 1 : slash + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (out.empty()) out = "/";
    return origin + out + tail;
}

void check_bundle(const std::filesystem::path& bundle) {
    std::string pem = read_file(bundle);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) throw std::runtime_error("cannot read the certificate bundle");
    int count = 0;
    while (true) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert) break;
        X509_free(cert);
        ++count;
    }
    // What stopped the loop must be the end of the text, not a damaged certificate.
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (count == 0 || (error && ERR_GET_REASON(error) != PEM_R_NO_START_LINE))
        throw std::runtime_error("the certificate bundle " + platform::utf8_text(bundle) + " cannot be loaded");
}

std::optional<Proxy> proxy_for(const Url& url) {
    auto& os = platform::current();
    static const char* const names[] = {"http", "https", "ftp", "all", "no"};
    bool any = false;
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        // The lower-case name wins, as urllib reads it.
        if (auto v = os.env(name + "_proxy"); v && !v->empty()) return v;
        std::string upper = name + "_PROXY";
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (auto v = os.env(upper); v && !v->empty()) return v;
        return std::nullopt;
    };
    for (const char* name : names)
        if (value(name)) any = true;
    if (any) {
        if (auto no = value("no"); no && bypassed_by_environment(url, *no)) return std::nullopt;
        auto chosen = value(url.scheme);
        if (!chosen) return std::nullopt;
        return parse_proxy(*chosen);
    }
    auto settings = os.internet_proxy();
    if (!settings) return std::nullopt;
    if (bypassed_by_settings(url, settings->bypass)) return std::nullopt;
    auto chosen = settings_proxy(settings->server, url.scheme);
    if (!chosen) return std::nullopt;
    return parse_proxy(*chosen);
}

int get(const std::string& first, const GetOptions& options, const BodySink& sink) {
    std::string url = first;
    for (int hop = 0;; ++hop) {
        Target target = target_of(url);
        std::unique_ptr<httplib::ClientImpl> client;
        if (target.secure) {
            TlsRoots roots = options.tls ? options.tls() : TlsRoots{};
            auto ssl = std::make_unique<httplib::SSLClient>(target.host, target.port);
            if (roots.bundle) ssl->set_ca_cert_path(platform::utf8_text(*roots.bundle));
            else if (!roots.system.empty()) ssl->set_ca_cert_store(store_of(roots.system));
            ssl->enable_server_certificate_verification(true);
            client = std::move(ssl);
        } else {
            client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout - seconds);
        client->set_connection_timeout(seconds.count(), micros.count());
        client->set_read_timeout(seconds.count(), micros.count());
        client->set_write_timeout(seconds.count(), micros.count());
        // Redirects are followed here, where the scheme of each one can be checked first.
        client->set_follow_location(false);
        client->set_url_encode(false);
        client->set_decompress(false);
        client->set_keep_alive(false);
        Url url_parts = split_url(url);
        auto proxy = options.proxy ? options.proxy(url_parts) : proxy_for(url_parts);
        if (proxy) {
            client->set_proxy(proxy->host, proxy->port);
            if (!proxy->username.empty() || !proxy->password.empty())
                client->set_proxy_basic_auth(proxy->username, proxy->password);
        }

        int status = 0;
        std::string location;
        bool stopped = false;
        httplib::Headers headers{{"User-Agent", options.user_agent}};
        auto result = client->Get(
            target.request, headers,
            [&](const httplib::Response& response) {
                status = response.status;
                location = response.get_header_value("Location");
                // Only a successful answer's body is read.
                return status >= 200 && status <= 299;
            },
            [&](const char* data, std::size_t length) {
                if (sink(std::string_view(data, length))) return true;
                stopped = true;
                return false;
            });
        if (status >= 200 && status <= 299) {
            if (result || stopped) return status;
            throw FetchError("the transfer from " + target.host + " failed: " + httplib::to_string(result.error()));
        }
        if (status == 0) {
            std::string why = httplib::to_string(result.error());
            if (target.secure) {
                if (auto* ssl = dynamic_cast<httplib::SSLClient*>(client.get()); ssl && ssl->get_openssl_verify_result())
                    why += " (" + std::string(X509_verify_cert_error_string(ssl->get_openssl_verify_result())) + ")";
            }
            throw FetchError("no answer from " + target.host + ": " + why);
        }
        if (!is_redirect(status) || location.empty())
            throw FetchError("HTTP Error " + std::to_string(status));
        if (hop >= options.max_redirects) throw FetchError("too many redirects");
        std::string next = join_url(url, location);
        if (options.https_redirects_only && split_url(next).scheme != "https")
            throw FetchError("Insecure download redirect refused");
        url = next;
    }
}

}  // namespace qv::http
