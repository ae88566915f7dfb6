#pragma once
// A local HTTPS server for tests of outgoing requests, with certificates made when the fixture is
// first used (openssl req -x509, self-signed, each its own root):
//   localhost  names localhost: trusted when it is in the bundle
//   other      names other.example: a valid certificate for another host
//   foreign    names localhost too, but is a different root than the bundle holds
//
//   qv::testing::TlsServer server(qv::testing::certificates().localhost);
//   server.http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
//   server.start();
//   std::string url = server.url("/x");   // https://localhost:<port>/x
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "fixtures/files/temp_folder.h"

namespace qv::testing {

struct Certificate {
    std::filesystem::path cert, key;
};

struct Certificates {
    std::filesystem::path folder;
    Certificate localhost, other, foreign;
};

inline Certificate make_certificate(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& host) {
    Certificate c{folder / (name + ".pem"), folder / (name + ".key")};
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj /CN=" +
                          host + " -addext subjectAltName=DNS:" + host + " -keyout '" + c.key.string() +
                          "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate for " + host);
    return c;
}

// Made once per test process.
inline const Certificates& certificates() {
    static const Certificates made = [] {
        // Kept until the process ends, as the certificates are.
        static const TempFolder folder("qv-tls");
        Certificates c;
        c.folder = folder.path();
        c.localhost = make_certificate(c.folder, "localhost", "localhost");
        c.other = make_certificate(c.folder, "other", "other.example");
        c.foreign = make_certificate(c.folder, "foreign", "localhost");
        return c;
    }();
    return made;
}

class TlsServer {
public:
    explicit TlsServer(const Certificate& certificate)
        : server_(std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str())) {
        if (!server_->is_valid()) throw std::runtime_error("the test TLS server could not load its certificate");
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no free loopback port");
    }
    ~TlsServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    httplib::Server& http() { return *server_; }
    void start() {
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A plain HTTP server on loopback, for redirects that leave https.
class PlainServer {
public:
    PlainServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no free loopback port");
    }
    ~PlainServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& http() { return server_; }
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace qv::testing
