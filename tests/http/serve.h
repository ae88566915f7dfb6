#pragma once
// Runs a web application on a free loopback port in this process, for tests that talk to it with
// httplib's client: a whole application (Serving), or a few routers alone with JSON helpers
// (ServedRouters).
#include <httplib.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/json.h"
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

// The given routers alone, served by an application of their own.
class ServedRouters {
public:
    explicit ServedRouters(std::initializer_list<http::Router> routers)
        : app_(application_of(routers)), serving_(*app_) {}

    int port() const { return serving_.port(); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", serving_.port());
        c.set_read_timeout(60, 0);
        return c;
    }
    // POST of a JSON body; the answer's status and parsed body (null when not JSON).
    std::pair<int, Json> post(const std::string& path, const Json& body) const {
        return unpack(client().Post(path.c_str(), body.dump(), "application/json"));
    }
    std::pair<int, Json> get(const std::string& path) const { return unpack(client().Get(path.c_str())); }

private:
    static std::unique_ptr<http::App> application_of(std::initializer_list<http::Router> routers) {
        auto app = std::make_unique<http::App>("Quorvane", "0.1.10");
        for (const auto& r : routers) app->include(r);
        return app;
    }
    static std::pair<int, Json> unpack(const httplib::Result& answer) {
        if (!answer) throw std::runtime_error("no answer from the test server");
        Json parsed = Json::parse(answer->body, nullptr, false);
        return {answer->status, parsed.is_discarded() ? Json(nullptr) : parsed};
    }
    std::unique_ptr<http::App> app_;
    Serving serving_;
};

}  // namespace qv::test
