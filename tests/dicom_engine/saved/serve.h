#pragma once
// A real server on a free loopback port with the given routers, for route tests.
#include <httplib.h>

#include <initializer_list>
#include <thread>

#include "core/json.h"
#include "http/server.h"

namespace qv::testing {

class ServedRouters {
public:
    explicit ServedRouters(std::initializer_list<http::Router> routers) : app_("Quorvane", "0.1.10") {
        for (const auto& r : routers) app_.include(r);
        server_ = std::make_unique<http::Server>(app_);
        if (!server_->bind("127.0.0.1", 0)) throw std::runtime_error("no free loopback port");
        thread_ = std::thread([this] { server_->run(); });
    }
    ~ServedRouters() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(60, 0);
        return c;
    }
    // POST of a JSON body; the answer's status and parsed body (null when not JSON).
    std::pair<int, Json> post(const std::string& path, const Json& body) const {
        auto answer = client().Post(path.c_str(), body.dump(), "application/json");
        return unpack(answer);
    }
    std::pair<int, Json> get(const std::string& path) const { return unpack(client().Get(path.c_str())); }

private:
    static std::pair<int, Json> unpack(const httplib::Result& answer) {
        if (!answer) throw std::runtime_error("no answer from the test server");
        Json parsed = Json::parse(answer->body, nullptr, false);
        return {answer->status, parsed.is_discarded() ? Json(nullptr) : parsed};
    }
    http::App app_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

}  // namespace qv::testing
