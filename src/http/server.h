#pragma once
// The web application (routers, static mounts, application state) and the HTTP/1.1 server that
// runs it on loopback.
#include <filesystem>
#include <functional>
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
    // A layer that sees every request before routing (it may rewrite the path) and calls `next` to
    // route it; the layer added first is the outermost.
    using Next = std::function<Response(Request&)>;
    using Middleware = std::function<Response(Request&, const Next& next)>;
    void add_middleware(Middleware middleware);
    // Serves the files under `folder` at `prefix` ("/assets"): GET and HEAD, with the content type of
    // the file's suffix, Last-Modified and ETag, 304 for a conditional request that still matches,
    // 404 {"detail": "Not Found"} for anything that is no file inside the folder. `headers` go with
    // every answer for a found file (also 304). Throws std::runtime_error naming the folder when it
    // does not exist.
    void mount(const std::string& prefix, const std::filesystem::path& folder,
               std::vector<std::pair<std::string, std::string>> headers = {});

    // Application-state values ("desktop_updates"). Written before the server starts, read after.
    void set_state(const std::string& name, Json value);
    std::optional<Json> state(const std::string& name) const;
    // Application-state operations ("open_window": opens a program window on a server path).
    using StateFunction = std::function<void(const std::string&)>;
    void set_state_function(const std::string& name, StateFunction function);
    StateFunction state_function(const std::string& name) const;  // empty when never set

    const std::string& title() const;
    const std::string& version() const;

    struct Impl;
    Impl& impl();

private:
    std::unique_ptr<Impl> impl_;
};

// Serves on a pool of 40 worker threads; handlers of Flow::serialised run one at a time. Every request
// must name this server in its Host ("127.0.0.1:<port>" or "localhost:<port>"), when it carries an
// Origin come from one of those two origins, and not be marked by the browser as sent from another
// site (Sec-Fetch-Site "cross-site"); others are refused with 403.
class Server {
public:
    Server();  // an application is attached with set_app() before run()
    explicit Server(App& app);
    ~Server();
    void set_app(App& app);
    // Binds the listening socket (port 0: any free port); false when the address is taken (a second
    // start). Nothing is served before run().
    bool bind(const std::string& host, int port);
    // Serves until stop(); returns when the server has ended.
    void run();
    // Asks the server to end; run() then returns. Safe from any thread, also before run().
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
