#pragma once
// The web application (routers, static mounts, application state) and the HTTP/1.1 server that
// runs it on loopback.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"

namespace qv::http {

class App {
public:
    App(std::string title, std::string version);
    ~App();

    // Routers are matched in the order they were included; the first full match wins.
    void include(const Router& router);
    // Serves the files under `folder` at `prefix` ("/assets").
    void mount(const std::string& prefix, const std::filesystem::path& folder);

    // Application-state values ("desktop_updates", "open_window").
    void set_state(const std::string& name, Json value);
    std::optional<Json> state(const std::string& name) const;

    const std::string& title() const;
    const std::string& version() const;

    struct Impl;
    Impl& impl();

private:
    std::unique_ptr<Impl> impl_;
};

class Server {
public:
    explicit Server(App& app);
    ~Server();
    // Binds the listening socket; false when the address is taken (a second start).
    bool bind(const std::string& host, int port);
    // Serves until stop(); returns when the server has ended.
    void run();
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
