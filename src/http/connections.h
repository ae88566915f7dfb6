#pragma once
// The server's connections between requests. One thread waits on every open connection at once and
// reads each request's head (and a small body) as it trickles in; only a request that has arrived
// goes to a worker. A connection that is slow to send its head, or idle between requests, then holds
// no worker, and every such wait has a time limit. Private to src/http.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request_head.h"
#include "platform/sockets.h"

namespace qv::http::detail {

namespace sockets = platform::sockets;

struct ConnectionSettings {
    int workers = 40;
    // Open connections beyond this close the longest-waiting one that no worker serves.
    std::size_t max_connections = 512;
    // Between requests on a kept-alive connection.
    std::chrono::milliseconds idle_time{5000};
    // From a request's first byte until its head (and a small body) has arrived.
    std::chrono::milliseconds head_time{5000};
    // Each wait of a worker for a larger body to go on arriving, or for the client to take the answer.
    std::chrono::milliseconds io_time{5000};
    // Bodies up to this length arrive before the request goes to a worker.
    std::size_t small_body = 64 * 1024;
};

// One client connection: its socket and the bytes read from it that no request has taken yet.
struct Connection {
    sockets::Socket socket;
    std::string buffer;
    std::size_t offset = 0;  // where the unread bytes begin in `buffer`
    HeadVerdict verdict;     // of the request about to be served, once its head has arrived
    bool checked = false;    // `verdict` holds the current request's
    bool peer_closed = false;
    enum class State { idle, head, draining } state = State::idle;
    std::chrono::steady_clock::time_point since, deadline;

    std::string_view unread() const { return std::string_view(buffer).substr(offset); }
    void consume(std::size_t n);
    // Reads what has arrived without waiting; false when the connection failed.
    bool read_available();
};

// httplib's view of one request on a connection, for the worker that serves it: the bytes already
// read first, then the socket, each wait bounded by `io_time`.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, std::chrono::milliseconds io_time)
        : c_(connection), io_time_(io_time) {}
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return static_cast<socket_t>(c_.socket); }

private:
    Connection& c_;
    std::chrono::milliseconds io_time_;
};

class Connections {
public:
    // Serves one request whose head has arrived (the connection's verdict accepts it), on a worker;
    // returns whether the connection stays open for another request.
    using Serve = std::function<bool(Connection&)>;

    Connections(ConnectionSettings settings, std::size_t largest_body, Serve serve);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Takes over a connection the server accepted (from the accepting thread).
    void adopt(sockets::Socket socket);
    // Closes every connection and returns once the requests being served have been answered.
    void stop();

private:
    ConnectionSettings settings_;
    std::size_t largest_body_;
    Serve serve_;
    sockets::Socket wake_send_ = -1, wake_receive_ = -1;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> arriving_;  // handed to the waiting thread
    std::deque<std::unique_ptr<Connection>> ready_;      // requests waiting for a worker
    std::size_t serving_ = 0;                            // connections with a worker

    std::vector<std::unique_ptr<Connection>> held_;      // the waiting thread's own
    std::thread waiter_;
    std::vector<std::thread> workers_;

    void wake();
    void wait_loop();
    void work_loop();
    // After an answer on a kept-alive connection the next request of a burst (a scrolled stack of
    // slices) often follows within a fraction of a millisecond: the worker looks for it a short while
    // and keeps the connection when its head has arrived, instead of two wakes (the waiting thread's,
    // then a worker's) that cost an idle machine more than the look.
    bool next_request_arrived(Connection& c);
    // Moves a held connection on after its socket was read: returns false when it is done with (closed
    // or handed to a worker).
    bool advance(Connection& c, std::chrono::steady_clock::time_point now);
    void refuse(Connection& c, int status, const std::string& detail, std::chrono::steady_clock::time_point now);
    void begin_draining(Connection& c, std::chrono::steady_clock::time_point now);
    void give_back(std::unique_ptr<Connection> c);
    // Queues the requests for the workers (emptying `dispatch`).
    void hand_out(std::vector<std::unique_ptr<Connection>>& dispatch);
};

}  // namespace qv::http::detail
