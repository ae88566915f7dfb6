#pragma once
// The server's connections between requests. One thread waits on every open connection at once and
// reads each request's head (and a small body) as it trickles in; only a request that has arrived
// goes to a worker. A connection that is slow to send its head, or idle between requests, then holds
// no worker, and every such wait has a time limit. Private to src/http.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
    // A body that a route waits for is kept beside its head up to this length. A longer one of a
    // stated length goes into a buffer of its own while it arrives within `fast_body_time` and the
    // bodies so kept stay within `fast_bodies` bytes in all; one slower, chunked or past that bound
    // goes to a temporary file.
    std::size_t body_in_memory = 256 * 1024;
    std::size_t fast_bodies = std::size_t{64} << 20;
    std::chrono::milliseconds fast_body_time{1000};
    // Answer bytes the server holds at once for clients slow to take them; past it a worker waits
    // for its client, each wait bounded by `io_time`.
    std::size_t held_answers = std::size_t{512} << 20;
};

// A request body that arrives in full before a worker reads it, kept apart from its head once it is
// larger than a worker's look at it needs: in memory while it comes fast (written to a file and read
// back, a 12 MB upload over loopback took longer than the route's own work), in a temporary file
// otherwise, so that a slow sender holds neither a worker nor memory.
class HeldBody {
public:
    // In memory, with room for `size` bytes that the caller has counted in `in_memory`; they leave the
    // count when the body goes, is taken or moves to a file (also when this throws).
    HeldBody(std::size_t size, std::atomic<std::size_t>& in_memory);
    // In a temporary file; throws std::runtime_error when none can be made.
    HeldBody();
    ~HeldBody();
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;
    bool in_memory() const { return counted_ != nullptr; }
    // Moves a body kept in memory into a temporary file; false when none can be made or written.
    bool to_file();
    bool append(std::string_view bytes);
    // Ends the writing; reading starts at the beginning.
    bool finish();
    // Reads on; 0 when all has been read, -1 on a failure.
    long long read(char* into, std::size_t size);
    // The whole body into `into`, before any of it was read: moved from memory, read from a file in
    // one piece. False when the file fails.
    bool take(std::string& into);
    bool all_read() const { return read_ == written_; }
    std::uint64_t size() const { return written_; }

private:
    std::string memory_;
    std::atomic<std::size_t>* counted_ = nullptr;  // the server's count that `memory_`'s room is in
    std::size_t room_ = 0;
    std::filesystem::path path_;
    std::fstream file_;
    std::uint64_t written_ = 0, read_ = 0;
    void open_file();
    void release();
};

// Where a chunked body ends: fed the bytes after the head piece by piece, it says how many of them
// belong to the body and when the body (its last chunk and trailer) is complete.
struct ChunkScan {
    enum class Step { size, extension, size_end, data, data_end, data_end_lf, trailer, trailer_lf, done } step = Step::size;
    std::uint64_t left = 0;     // bytes of the current chunk still to come
    std::uint64_t decoded = 0;  // the body's bytes so far, without the framing
    bool bad = false;           // the framing is broken: the library will say so when it reads it
    bool at_line_start = true;  // in the trailer: the line so far is empty
    std::size_t feed(std::string_view bytes);
    bool complete() const { return step == Step::done || bad; }
};

// One client connection: its socket and the bytes read from it that no request has taken yet.
struct Connection {
    sockets::Socket socket;
    std::string buffer;
    std::size_t offset = 0;  // where the unread bytes begin in `buffer`
    HeadVerdict verdict;     // of the request about to be served, once its head has arrived
    bool checked = false;    // `verdict` holds the current request's
    bool peer_closed = false;
    // body: the waiting thread takes in a body that a route asked for before it had arrived.
    // sending: the waiting thread sends the rest of an answer that the client is slow to take.
    enum class State { idle, head, body, sending, draining } state = State::idle;
    std::chrono::steady_clock::time_point since, deadline;

    // The body being taken in: the bytes of a stated length still to come, or the chunked framing.
    std::uint64_t body_left = 0;
    ChunkScan chunks;
    std::size_t body_cap = 0;      // the route's cap: a chunked body is taken in no further
    std::size_t head_size = 0;     // the head at the start of `buffer` while the body comes in
    bool body_here = false;        // the current request's whole body has arrived
    std::unique_ptr<HeldBody> held_body;  // the body, after the head in `buffer`, once it is large
    std::string after_body;        // bytes that came after a body kept in `held_body`
    bool waits_for_body = false;   // the worker left the request to wait for its body
    bool muted = false;            // the answer now written is dropped (its request waits for its body)

    // The answer's bytes that the client has not taken yet, then the rest of a file to send.
    std::string outgoing;
    std::size_t outgoing_at = 0;
    std::shared_ptr<std::istream> file;
    std::uint64_t file_left = 0;
    bool close_after_sending = false;
    std::atomic<std::size_t>* held_answers = nullptr;  // the server's count of answer bytes held
    std::size_t counted = 0;       // the bytes of `outgoing` this connection counts there

    ~Connection();
    std::string_view unread() const { return std::string_view(buffer).substr(offset); }
    void consume(std::size_t n);
    // Reads what has arrived without waiting; false when the connection failed.
    bool read_available();
    bool sending() const { return outgoing_at < outgoing.size() || file_left > 0; }
    // Whether the body of the request whose head was just read has all arrived.
    bool body_arrived() const;
    // The body kept in `held_body`, taken whole into `into` once its head has been read; the connection
    // then reads on after it. False when no such body is waiting or its file fails.
    bool take_held_body(std::string& into);
};

// httplib's view of one request on a connection, for the worker that serves it: the bytes already
// read first, then the socket, each wait bounded by `io_time`.
class ConnectionStream final : public httplib::Stream {
public:
    // Answer bytes the client does not take at once are held for the waiting thread to send, up to
    // `hold_limit` held by the whole server.
    ConnectionStream(Connection& connection, std::chrono::milliseconds io_time, std::size_t hold_limit)
        : c_(connection), io_time_(io_time), hold_limit_(hold_limit) {}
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
    std::size_t hold_limit_;
    bool hold(const char* ptr, std::size_t size);
    bool send_waiting(const char* ptr, std::size_t size);
};

class Connections {
public:
    // Serves one request whose head has arrived (the connection's verdict accepts it), on a worker;
    // returns whether the connection stays open for another request. A request whose route asked for
    // a body that has not all arrived sets `waits_for_body`: the waiting thread takes the body in and
    // hands the request to a worker again.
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
    std::atomic<std::size_t> held_answers_{0};           // answer bytes held for slow clients
    std::atomic<std::size_t> fast_bodies_{0};            // room of the bodies kept in memory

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
    // Starts taking in the body of a request its route waits for (on the worker that left it).
    void begin_body(Connection& c, std::chrono::steady_clock::time_point now);
    // Where a body that is too long to stay beside its head is kept (see ConnectionSettings).
    std::unique_ptr<HeldBody> hold_body(const Connection& c, std::chrono::steady_clock::time_point now);
    // Stores body bytes that arrived; false when the temporary file cannot take them.
    bool take_body(Connection& c, std::string_view bytes, std::chrono::steady_clock::time_point now);
    // Reads what arrived of a body; false when the connection is done with.
    bool receive_body(Connection& c, std::chrono::steady_clock::time_point now);
    // Sends what the client takes of a held answer; false when the connection failed.
    bool send_held(Connection& c, std::chrono::steady_clock::time_point now, std::size_t turns);
    void give_back(std::unique_ptr<Connection> c);
    // Queues the requests for the workers (emptying `dispatch`).
    void hand_out(std::vector<std::unique_ptr<Connection>>& dispatch);
};

}  // namespace qv::http::detail
