#pragma once
// Runs a web application on a free loopback port in this process, for tests that talk to it with
// httplib's client.
#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server.h"

namespace qv::test {

class Serving {
public:
    explicit Serving(http::App& app) : server_(app) {
        if (!server_.bind("127.0.0.1", 0)) throw std::runtime_error("no free loopback port");
        thread_ = std::thread([this] { server_.run(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
        client_->set_read_timeout(10, 0);
        for (int i = 0; i < 200; ++i) {
            if (client_->Get("/__ping__")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the test server did not start");
    }
    ~Serving() {
        server_.stop();
        thread_.join();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    int port() const { return server_.port(); }
    // A client with the server's own Host header (httplib sends "127.0.0.1:<port>").
    httplib::Client& client() { return *client_; }
    std::unique_ptr<httplib::Client> new_client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
        c->set_read_timeout(30, 0);
        return c;
    }

private:
    http::Server server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace qv::test
