#include "http/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "http/app_impl.h"
#include "http/connections.h"
#include "http/static_files.h"

namespace qv::http {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Application

App::App(std::string title, std::string version) : impl_(std::make_unique<Impl>()) {
    impl_->title = std::move(title);
    impl_->version = std::move(version);
}

App::~App() = default;

App::Impl& App::impl() { return *impl_; }
const std::string& App::title() const { return impl_->title; }
const std::string& App::version() const { return impl_->version; }

void App::include(const Router& router) {
    for (const auto& route : router.routes()) impl_->table.emplace_back(compile_route(route));
}

void App::mount(const std::string& prefix, const fs::path& folder,
                std::vector<std::pair<std::string, std::string>> headers) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw std::runtime_error("Directory '" + folder.string() + "' does not exist");
    impl_->table.emplace_back(Mount{prefix, fs::absolute(folder), std::move(headers)});
}

void App::add_middleware(Middleware middleware) {
    impl_->layers.push_back(std::move(middleware));
}

void App::set_state(const std::string& name, Json value) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->state[name] = std::move(value);
}

std::optional<Json> App::state(const std::string& name) const {
    std::lock_guard lock(impl_->state_mutex);
    auto it = impl_->state.find(name);
    if (it == impl_->state.end()) return std::nullopt;
    return it->second;
}

void App::set_state_function(const std::string& name, StateFunction function) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->functions[name] = std::move(function);
}

App::StateFunction App::state_function(const std::string& name) const {
    std::lock_guard lock(impl_->state_mutex);
    auto it = impl_->functions.find(name);
    if (it == impl_->functions.end()) return {};
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

constexpr int WORKERS = 40;

// The decoded path of the request that this worker thread is reading, put aside before the library
// routes it (see Server::Server).
thread_local std::optional<std::string> routed_path;
// The method of that request as the client sent it, when the library could not route it by that name
// (TRACE, CONNECT, any other): the router answers it as for OPTIONS or PATCH.
thread_local std::optional<std::string> sent_method;
// Set while answering when the connection must close after the answer (a body left unread on it).
thread_local bool close_after_answer = false;
// The connection whose request this worker thread answers.
thread_local detail::Connection* serving = nullptr;

// Thrown through the handlers when a route asks for a body that has not all arrived: the request
// is answered later, once the waiting thread has taken the body in, instead of holding a worker
// while a slow client sends it. No handler's catch may take it.
struct BodyPending {};
// Bodies of requests that no route takes are read and dropped up to this size.
constexpr std::size_t UNROUTED_BODY = 1u << 20;

void print_failure(const Request& request, const char* what) {
    std::fprintf(stderr, "Exception in %s %s: %s\n", request.method.c_str(), request.raw_path.c_str(), what);
    std::fflush(stderr);
}

// Whether the body's stated length (when it states one) is within `cap`.
bool read_body_fits(const Request& request, std::size_t cap) {
    if (auto length = request.header("content-length")) {
        try {
            return std::stoull(*length) <= cap;
        } catch (const std::exception&) {
        }
    }
    return true;
}

Response internal_error() { return Response::text("Internal Server Error", 500); }

// A failure that escaped its handler: a full disk has a sentence the user can act on, whatever
// write met it; anything else is the program's own fault, logged.
Response failure_response(const Request& request, const std::exception& e) {
    print_failure(request, e.what());
    if (auto* system = dynamic_cast<const std::system_error*>(&e); system && disk_full(system->code()))
        return error_response(507, DISK_FULL);
    return internal_error();
}

// An allocation that failed inside a handler is the request's failure, never the program's: every
// open case would be lost with it.
Response out_of_memory(const Request& request) {
    print_failure(request, "out of memory");
    return error_response(507, "Not enough memory to answer this request.");
}

Response serve_file(const Request& request, const Mount& mount, const std::string& rest) {
    if (request.method != "GET" && request.method != "HEAD") return error_response(405, "Method Not Allowed");
    // The system cuts a name at a NUL byte, so "app.css%00.png" would be served as app.css.
    if (holds_nul(rest)) return error_response(404, "Not Found");
    // Each piece of the rest is appended on its own, so that no piece can make the path absolute; the
    // resolved file must still lie inside the folder.
    fs::path joined = mount.folder;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        std::string piece = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty() && piece != ".") joined /= fs::path(piece).relative_path();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(mount.folder, ec);
    if (ec) return error_response(404, "Not Found");
    fs::path full = fs::weakly_canonical(joined, ec);
    if (ec) return error_response(404, "Not Found");
    auto [end_folder, end_full] = std::mismatch(folder.begin(), folder.end(), full.begin(), full.end());
    if (end_folder != folder.end()) return error_response(404, "Not Found");
    auto facts = detail::file_facts(full);
    if (!facts) return error_response(404, "Not Found");
    Response r;
    if (detail::not_modified(request, *facts)) {
        r.status = 304;
        r.headers.push_back({"etag", facts->etag});
    } else {
        r = Response::file_at(full.string(), detail::content_type_for(full));
    }
    for (const auto& h : mount.headers) r.headers.push_back(h);
    return r;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Any page the user opens can make the browser send a GET here (an image, a script) and learn from
// the answer; the browser says when a request comes from another site, and such a request is refused
// on every path. A router's own checks run first, so that their refusals keep their wording.
void refuse_cross_site(const Request& request) {
    if (request.header("sec-fetch-site") == std::optional<std::string>("cross-site"))
        throw HttpError(403, "Cross-site requests are forbidden");
}

}  // namespace

// The library accepts connections and reads requests; the connection layer (connections.h) keeps
// the connections between requests and hands each arrived request to this server to answer.
class LoopbackServer : public httplib::Server {
public:
    // The library listens with a backlog of 5: a browser opening its six connections at once, or a
    // burst of slice requests, can overflow it and a connection then stalls for seconds. The
    // listening socket is taken from the library to listen again with a longer queue.
    void lengthen_queue() {
        socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, 128);
    }
    bool answer(httplib::Stream& stream, bool close, bool& closed) {
        return process_request(stream, close, closed, nullptr);
    }
    std::function<void(socket_t)> adopt;

private:
    bool process_and_close_socket(socket_t sock) override {
        adopt(sock);
        return true;
    }
};

// The accepting thread hands each connection over at once: it is the connection layer, not a pool
// of the library's, that waits on it.
class HandOver : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

struct Server::Impl {
    LoopbackServer server;
    App* app = nullptr;
    int port = 0;
    std::string host;
    std::atomic<bool> stop_asked{false};
    std::atomic<bool> running{false};
    std::mutex serial;  // the one lock of Flow::serialised handlers
    std::size_t max_body = UNROUTED_BODY;
    detail::ConnectionSettings settings;
    std::unique_ptr<detail::Connections> connections;  // while running

    void handle(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader);
    Response route(Request& request, const std::function<bool(std::size_t)>& read_body);
    bool serve(detail::Connection& connection);
    bool host_allowed(const std::string& host_header) const;
    bool origin_allowed(const std::string& origin) const;
};

bool Server::Impl::host_allowed(const std::string& value) const {
    std::string p = std::to_string(port);
    if (value == "127.0.0.1:" + p || value == "localhost:" + p) return true;
    // Browsers leave out the default port.
    return port == 80 && (value == "127.0.0.1" || value == "localhost");
}

bool Server::Impl::origin_allowed(const std::string& origin) const {
    std::string p = std::to_string(port);
    if (origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p) return true;
    return port == 80 && (origin == "http://127.0.0.1" || origin == "http://localhost");
}

bool Server::Impl::serve(detail::Connection& connection) {
    detail::ConnectionStream stream(connection, settings.io_time, settings.held_answers);
    serving = &connection;
    sent_method = connection.verdict.method;
    close_after_answer = false;
    const bool close = connection.verdict.close_after || stop_asked;
    bool closed = false;
    bool answered = false;
    try {
        answered = server.answer(stream, close, closed);
    } catch (...) {
        // The library's own failures close the connection; they never end the worker.
    }
    sent_method.reset();
    serving = nullptr;
    if (connection.waits_for_body) return true;
    return answered && !closed && !close && !close_after_answer;
}

Response Server::Impl::route(Request& request, const std::function<bool(std::size_t)>& read_body) {
    // A body not all here yet is waited for without a worker (BodyPending), then read at once.
    auto await_body = [&](std::size_t cap) {
        // A body the library leaves unread (a GET's) is not waited for: the connection closes after.
        if (!serving || serving->verdict.close_after || serving->body_arrived() || !read_body_fits(request, cap)) return;
        serving->waits_for_body = true;
        serving->body_cap = cap;
        serving->muted = true;
        throw BodyPending{};
    };
    auto& table = app->impl().table;
    const CompiledRoute* partial = nullptr;
    std::vector<std::string> values;
    for (const auto& entry : table) {
        if (const auto* mount = std::get_if<Mount>(&entry)) {
            const std::string lead = mount->prefix + "/";
            if (request.path.starts_with(lead)) {
                refuse_cross_site(request);
                await_body(UNROUTED_BODY);
                if (!read_body(UNROUTED_BODY)) return error_response(413, "Request body too large.");
                return serve_file(request, *mount, request.path.substr(lead.size()));
            }
            continue;
        }
        const auto& compiled = std::get<CompiledRoute>(entry);
        // Most routes are plain texts; the expression runs only where the leading text fits.
        if (compiled.literal ? request.path != compiled.lead
                             : !request.path.starts_with(compiled.lead) || !match_route(compiled, request.path, values))
            continue;
        const auto& route = compiled.route;
        bool method_fits = route.method == request.method || (route.method == "GET" && request.method == "HEAD");
        if (!method_fits) {
            if (!partial) partial = &compiled;
            continue;
        }
        for (std::size_t k = 0; k < compiled.names.size(); ++k)  // none for a literal route
            request.path_params[compiled.names[k]] = values[k];
        for (const auto& check : route.checks) check(request);
        refuse_cross_site(request);
        const std::size_t cap = *route.options.max_body;
        await_body(cap);
        // One serialised handler at a time: the others wait with their bodies held by the connection
        // layer, in memory only within its bound.
        std::unique_lock lock(serial, std::defer_lock);
        if (route.options.flow == Flow::serialised) lock.lock();
        if (!read_body(cap)) return error_response(413, "Request body too large.");
        return route.handler(request);
    }
    await_body(UNROUTED_BODY);
    read_body(UNROUTED_BODY);
    refuse_cross_site(request);
    if (partial) {
        Response r = error_response(405, "Method Not Allowed");
        r.headers.push_back({"allow", partial->route.method == "GET" ? "GET, HEAD" : partial->route.method});
        return r;
    }
    return error_response(404, "Not Found");
}

void Server::Impl::handle(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader) {
    // Answers are whole: the framework never answered byte ranges of its JSON or files.
    const_cast<httplib::Request&>(in).ranges.clear();

    Request request;
    request.method = sent_method ? *sent_method : in.method;
    // Percent-escapes may decode to bytes that are no UTF-8; they read as U+FFFD, as the framework
    // decoded them, so that no text taken from a path breaks a JSON answer.
    request.path = valid_utf8(routed_path ? *routed_path : in.path);
    routed_path.reset();
    request.raw_path = in.target.substr(0, in.target.find('?'));
    for (const auto& [name, value] : in.headers) request.headers.emplace(lower(name), value);
    for (const auto& [name, value] : in.params) request.query.emplace(valid_utf8(name), valid_utf8(value));
    request.remote_addr = in.remote_addr;
    request.app = app;
    request.body = in.body;

    bool body_read = reader == nullptr;
    bool body_too_large = false;
    auto read_body = [&](std::size_t cap) {
        if (body_read) return !body_too_large && request.body.size() <= cap;
        body_read = true;
        if (auto length = request.header("content-length")) {
            try {
                if (std::stoull(*length) > cap) {
                    body_too_large = true;
                    return false;
                }
            } catch (const std::exception&) {
            }
        }
        std::string body;
        // A body of a stated length that arrived whole apart from its head is taken in one piece (moved
        // from memory or read from its file): the library's reader takes it 4 KB at a time, which costs
        // a body of megabytes milliseconds. An encoded body is left to the library, which decodes it.
        if (serving && serving->verdict.body_length && !request.header("content-encoding") && serving->take_held_body(body)) {
            request.body = std::move(body);
            return true;
        }
        // The stated length at once: growing by doubling would hold up to twice a large body.
        if (auto length = request.header("content-length")) {
            try {
                body.reserve(std::min<std::size_t>(std::stoull(*length), cap));
            } catch (const std::exception&) {
            }
        }
        bool ok = (*reader)([&](const char* data, std::size_t size) {
            if (body.size() + size > cap) {
                body_too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (!ok || body_too_large) return false;
        request.body = std::move(body);
        return true;
    };

    Response response;
    try {
        std::optional<std::string> failure;
        auto host = request.header("host");
        auto origin = request.header("origin");
        if (!host || !host_allowed(*host)) {
            response = error_response(403, "Local requests only");
        } else if (origin && !origin->empty() && !origin_allowed(*origin)) {
            response = error_response(403, "Cross-origin requests are forbidden");
        } else {
            const auto& layers = app->impl().layers;
            // The innermost step routes and turns the handler's errors into answers, so that every
            // layer sees an answer and unwinds in order.
            App::Next next = [&](Request& r) -> Response {
                try {
                    try {
                        return route(r, read_body);
                    } catch (const HttpError& e) {
                        return error_response(e.status, e.detail);
                    } catch (const Refused& e) {
                        return error_response(status_of(e.refusal.kind), e.refusal.sentence);
                    } catch (const ValidationFailed& e) {
                        return validation_response(e.errors);
                    }
                } catch (const std::bad_alloc&) {
                    return out_of_memory(r);
                } catch (const std::exception& e) {
                    return failure_response(r, e);
                } catch (const BodyPending&) {
                    throw;
                } catch (...) {
                    print_failure(r, "unknown exception");
                    return internal_error();
                }
            };
            for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
                App::Middleware layer = *it;
                App::Next inner = next;
                next = [layer, inner](Request& r) { return layer(r, inner); };
            }
            response = next(request);
        }
    } catch (const BodyPending&) {
        // The answer the library writes now is dropped (the connection is muted).
        return;
    } catch (const HttpError& e) {
        response = error_response(e.status, e.detail);
    } catch (const std::bad_alloc&) {
        response = out_of_memory(request);
    } catch (const std::exception& e) {
        response = failure_response(request, e);
    }
    // A body nobody asked for is still taken off the connection, so that the next request on it
    // starts where it should; one still arriving is not waited for, the connection closes instead.
    if (!body_read) {
        if (!serving || serving->body_arrived()) read_body(UNROUTED_BODY);
        else body_read = body_too_large = true;
    }

    // The file of a file answer is opened now; a missing one is a failure of the request.
    if (response.file) {
        auto facts = detail::file_facts(*response.file);
        auto stream = std::make_shared<std::ifstream>(*response.file, std::ios::binary);
        if (!facts || !*stream) {
            print_failure(request, ("File at path " + *response.file + " does not exist.").c_str());
            response = internal_error();
        } else {
            out.status = response.status;
            std::string type = response.content_type.empty() ? detail::content_type_for(*response.file)
                                                             : response.content_type;
            bool has_etag = false, has_modified = false;
            for (const auto& [name, value] : response.headers) {
                out.set_header(name.c_str(), value);
                has_etag = has_etag || lower(name) == "etag";
                has_modified = has_modified || lower(name) == "last-modified";
            }
            if (!has_modified) out.set_header("last-modified", facts->last_modified);
            if (!has_etag) out.set_header("etag", facts->etag);
            // The library writes the head alone; the connection layer sends the file after it, as fast
            // as the client takes it, so that a client that never reads holds no worker.
            out.set_header("Content-Type", type);
            out.set_header("Content-Length", std::to_string(facts->size));
            if (request.method != "HEAD" && facts->size > 0) {
                serving->file = stream;
                serving->file_left = facts->size;
            }
            if (body_too_large) {
                out.set_header("connection", "close");
                close_after_answer = true;
            }
            return;
        }
    }
    out.status = response.status;
    for (const auto& [name, value] : response.headers) out.set_header(name.c_str(), value);
    if (!response.body.empty() || !response.content_type.empty()) {
        // What the library's set_content does, with the body moved instead of copied: an answer of
        // megabytes would be copied once more for nothing.
        const auto types = out.headers.equal_range("Content-Type");
        out.headers.erase(types.first, types.second);
        out.body = std::move(response.body);
        out.set_header("Content-Type", response.content_type.empty() ? "application/octet-stream" : response.content_type);
    }
    if (body_too_large) {
        out.set_header("connection", "close");
        close_after_answer = true;
    }
}

Server::Server() : impl_(std::make_unique<Impl>()) {
    auto& s = impl_->server;
    s.new_task_queue = [] { return new HandOver; };
    s.adopt = [this](socket_t sock) {
        if (impl_->connections) impl_->connections->adopt(static_cast<platform::sockets::Socket>(sock));
        else platform::sockets::close(static_cast<platform::sockets::Socket>(sock));
    };
    impl_->settings.workers = WORKERS;
    // Headers and body leave in separate writes; with Nagle's rule the body would wait for the
    // client's delayed acknowledgement, about 40 ms on every answer.
    s.set_tcp_nodelay(true);
    httplib::Server::Handler plain = [this](const httplib::Request& in, httplib::Response& out) {
        impl_->handle(in, out, nullptr);
    };
    httplib::Server::HandlerWithContentReader with_body = [this](const httplib::Request& in, httplib::Response& out,
                                                                 const httplib::ContentReader& reader) {
        impl_->handle(in, out, &reader);
    };
    // The library matches the path against its handlers' regular expressions, which recurse once
    // per character: a long path (up to the library's 8 KB) would overflow a worker's stack, which
    // is 1 MB on Windows. The path is put aside and the library routes "/" alone; every request
    // then reaches the router, which answers it.
    s.set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
        auto& request = const_cast<httplib::Request&>(in);
        routed_path = std::move(request.path);
        request.path = "/";
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const std::string any = "/";
    s.Get(any, plain);
    s.Options(any, plain);
    s.Post(any, with_body);
    s.Put(any, with_body);
    s.Patch(any, with_body);
    s.Delete(any, with_body);
    s.Post(any, plain);
    s.Put(any, plain);
    s.Patch(any, plain);
    s.Delete(any, plain);
    s.set_exception_handler([](const httplib::Request& in, httplib::Response& out, std::exception_ptr) {
        std::fprintf(stderr, "Exception in %s %s\n", in.method.c_str(), in.target.c_str());
        out.status = 500;
        out.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });
}

Server::Server(App& app) : Server() { set_app(app); }

Server::~Server() {
    stop();
}

void Server::set_app(App& app) {
    impl_->app = &app;
    std::size_t largest = UNROUTED_BODY;
    for (const auto& entry : app.impl().table)
        if (const auto* route = std::get_if<CompiledRoute>(&entry))
            largest = std::max(largest, *route->route.options.max_body);
    impl_->max_body = largest;
    impl_->server.set_payload_max_length(largest);
}

bool Server::bind(const std::string& host, int port) {
    impl_->host = host;
    // Address reuse only, as the launcher's port hold binds: with port sharing on, the sockets a
    // run leaves in TIME_WAIT refuse the next start's hold for a minute, and another program could
    // listen on the same port beside the server.
    impl_->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    if (port == 0) {
        int got = impl_->server.bind_to_any_port(host);
        if (got <= 0) return false;
        impl_->port = got;
        impl_->server.lengthen_queue();
        return true;
    }
    if (!impl_->server.bind_to_port(host, port)) return false;
    impl_->port = port;
    impl_->server.lengthen_queue();
    return true;
}

void Server::run() {
    if (!impl_->app) throw std::logic_error("Server::run without an application");
    // Marked as running before the stop request is looked at, so that a stop() in between waits
    // for the listening to begin instead of finding nothing to stop.
    impl_->running = true;
    if (impl_->stop_asked) {
        impl_->running = false;
        return;
    }
    impl_->connections = std::make_unique<detail::Connections>(
        impl_->settings, impl_->max_body, [this](detail::Connection& c) { return impl_->serve(c); });
    impl_->server.listen_after_bind();
    // The answers being given are finished; the connections between requests close.
    impl_->connections->stop();
    impl_->connections.reset();
    impl_->running = false;
}

void Server::stop() {
    impl_->stop_asked = true;
    // A run() that has begun but not yet started listening is waited for, so that the request is
    // never lost between the two.
    for (int i = 0; i < 200 && impl_->running && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    impl_->server.stop();
}

int Server::port() const { return impl_->port; }

}  // namespace qv::http
