#include "http/connections.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/files.h"
#include "core/standing.h"
#include "core/text.h"
#include "http/http.h"
#include "platform/platform.h"

namespace qv::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection that is to close is still read (and what arrives dropped) after its last
// answer, so that a client still sending its body reads the answer instead of a reset.
constexpr std::chrono::milliseconds LINGER{1000};

// A file answer goes out in pieces of this size as the client takes it.
constexpr std::size_t FILE_PIECE = 256 * 1024;

// The answer of a request refused before any route saw it; the connection closes after it.
std::string refusal_text(int status, const std::string& detail) {
    const char* reason = status == 400   ? "Bad Request"
                         : status == 413 ? "Payload Too Large"
                         : status == 431 ? "Request Header Fields Too Large"
                         : status == 507 ? "Insufficient Storage"
                                         : "Error";
    const Response r = error_response(status, detail);
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\ncontent-type: " + r.content_type +
           "\r\ncontent-length: " + std::to_string(r.body.size()) + "\r\nconnection: close\r\n\r\n" + r.body;
}

bool wait_for(sockets::Socket s, bool write, std::chrono::milliseconds time) {
    std::vector<sockets::Wait> w{{s, !write, write}};
    return sockets::wait(w, static_cast<int>(time.count())) > 0;
}

// Adds `size` to a count that the server shares between its threads, unless that takes it past `limit`.
bool count_within(std::atomic<std::size_t>& count, std::size_t size, std::size_t limit) {
    std::size_t now = count.load();
    do {
        if (size > limit || now > limit - size) return false;
    } while (!count.compare_exchange_weak(now, now + size));
    return true;
}

void close_connection(std::unique_ptr<Connection>& c) {
    if (!c) return;
    sockets::close(c->socket);
    c.reset();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bodies that arrive before a worker reads them

HeldBody::HeldBody(std::size_t size, std::atomic<std::size_t>& in_memory) : counted_(&in_memory), room_(size) {
    // The whole room at once: growing by doubling would copy a large body several times over, and the
    // pages of the room the sender has not filled yet hold no memory.
    try {
        memory_.reserve(size);
    } catch (...) {
        release();
        throw;
    }
}

HeldBody::HeldBody() { open_file(); }

HeldBody::~HeldBody() {
    release();
    file_.close();
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

void HeldBody::open_file() {
    const std::filesystem::path folder = platform::current().temp_dir() / "Quorvane";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    path_ = folder / (uuid4_hex() + ".body");
    file_.open(path_, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_) throw std::runtime_error("no temporary file for a request body");
    // Where the system lets an open file lose its name (not Windows, which refuses), nothing is left
    // behind whatever ends the program; elsewhere the name goes when the body has been read.
    std::filesystem::remove(path_, ignored);
}

void HeldBody::release() {
    if (counted_) *counted_ -= room_;
    counted_ = nullptr;
}

bool HeldBody::to_file() {
    if (!in_memory()) return true;
    try {
        open_file();
    } catch (const std::exception&) {
        return false;
    }
    file_.write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
    std::string().swap(memory_);
    release();
    return static_cast<bool>(file_);
}

bool HeldBody::append(std::string_view bytes) {
    written_ += bytes.size();
    if (in_memory()) {
        memory_.append(bytes);
        return true;
    }
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file_);
}

bool HeldBody::finish() {
    if (in_memory()) return true;
    file_.flush();
    file_.seekg(0);
    return static_cast<bool>(file_);
}

long long HeldBody::read(char* into, std::size_t size) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, written_ - read_));
    if (wanted == 0) return 0;
    if (in_memory()) {
        std::copy_n(memory_.data() + read_, wanted, into);
        read_ += wanted;
        return static_cast<long long>(wanted);
    }
    file_.read(into, static_cast<std::streamsize>(wanted));
    const auto got = file_.gcount();
    if (got <= 0) return -1;
    read_ += static_cast<std::uint64_t>(got);
    return got;
}

bool HeldBody::take(std::string& into) {
    if (in_memory()) {
        into = std::move(memory_);
        memory_.clear();
        read_ = written_;
        release();
        return true;
    }
    into.resize(written_);
    std::size_t got = 0;
    while (got < into.size()) {
        const long long n = read(into.data() + got, into.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t ChunkScan::feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && !complete()) {
        const char c = bytes[i];
        switch (step) {
            case Step::size:
                if (hex_digit_value(c) >= 0) {
                    if (left > (std::numeric_limits<std::uint64_t>::max() >> 8)) bad = true;
                    left = left * 16 + static_cast<std::uint64_t>(hex_digit_value(c));
                } else if (c == '\r') {
                    step = Step::size_end;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    step = Step::extension;
                } else {
                    bad = true;
                }
                ++i;
                break;
            case Step::extension:
                if (c == '\r') step = Step::size_end;
                ++i;
                break;
            case Step::size_end:
                if (c != '\n') bad = true;
                step = left == 0 ? Step::trailer : Step::data;
                at_line_start = true;
                ++i;
                break;
            case Step::data: {
                const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size() - i));
                i += taken;
                left -= taken;
                decoded += taken;
                if (left == 0) step = Step::data_end;
                break;
            }
            case Step::data_end:
                if (c != '\r') bad = true;
                step = Step::data_end_lf;
                ++i;
                break;
            case Step::data_end_lf:
                if (c != '\n') bad = true;
                step = Step::size;
                ++i;
                break;
            case Step::trailer:
                if (c == '\r') step = Step::trailer_lf;
                else at_line_start = false;
                ++i;
                break;
            case Step::trailer_lf:
                if (c != '\n') bad = true;
                if (at_line_start) step = Step::done;
                else step = Step::trailer;
                at_line_start = true;
                ++i;
                break;
            case Step::done:
                break;
        }
    }
    return i;
}

Connection::~Connection() {
    if (held_answers) *held_answers -= counted;
}

bool Connection::body_arrived() const {
    if (body_here) return true;
    if (verdict.body_length) return unread().size() >= *verdict.body_length;
    ChunkScan scan;
    scan.feed(unread());
    return scan.complete();
}

bool Connection::take_held_body(std::string& into) {
    if (!held_body || !unread().empty() || !held_body->take(into)) return false;
    held_body.reset();
    buffer = std::move(after_body);
    after_body.clear();
    offset = 0;
    return true;
}

void Connection::consume(std::size_t n) {
    offset += n;
    if (offset >= buffer.size()) {
        buffer.clear();
        offset = 0;
    } else if (offset > 65536 && 2 * offset > buffer.size()) {
        buffer.erase(0, offset);
        offset = 0;
    }
}

bool Connection::read_available() {
    char chunk[65536];
    // Never more than a head and a small body ahead: the rest waits in the system's buffers.
    const std::size_t limit = HEAD_BYTES_MAX + (1u << 20);
    // A bounded number of reads per turn, so that one fast sender cannot keep the others waiting.
    for (int turn = 0; turn < 16 && (state == State::draining || unread().size() < limit); ++turn) {
        const long long n = sockets::receive(socket, chunk, sizeof chunk);
        if (n == sockets::WOULD_BLOCK) return true;
        if (n == sockets::FAILED) return false;
        if (n == 0) {
            peer_closed = true;
            return true;
        }
        if (state != State::draining) buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The worker's stream

bool ConnectionStream::is_readable() const {
    return !c_.unread().empty() || wait_for(c_.socket, false, io_time_);
}

// A write never waits here: one the client cannot take now is held or waits in write().
bool ConnectionStream::is_writable() const { return true; }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    while (c_.unread().empty()) {
        if (c_.held_body) {
            // A body held apart from its head, then what came after it.
            const long long n = c_.held_body->read(ptr, size);
            if (n < 0) return -1;
            // The body's end: the bytes after it are the next request's.
            if (c_.held_body->all_read()) {
                c_.held_body.reset();
                c_.buffer = std::move(c_.after_body);
                c_.after_body.clear();
                c_.offset = 0;
            }
            if (n > 0) return static_cast<ssize_t>(n);
            continue;
        }
        if (c_.peer_closed) return 0;
        char chunk[65536];
        const long long n = sockets::receive(c_.socket, chunk, sizeof chunk);
        if (n > 0) {
            c_.buffer.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            c_.peer_closed = true;
            return 0;
        } else if (n == sockets::FAILED || !wait_for(c_.socket, false, io_time_)) {
            return -1;
        }
    }
    const std::size_t taken = std::min(size, c_.unread().size());
    std::copy_n(c_.unread().data(), taken, ptr);
    c_.consume(taken);
    return static_cast<ssize_t>(taken);
}

bool ConnectionStream::hold(const char* ptr, std::size_t size) {
    if (!c_.held_answers || !count_within(*c_.held_answers, size, hold_limit_)) return false;
    c_.outgoing.append(ptr, size);
    c_.counted += size;
    return true;
}

bool ConnectionStream::send_waiting(const char* ptr, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const long long n = sockets::send(c_.socket, ptr + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n == sockets::FAILED || !wait_for(c_.socket, true, io_time_)) {
            return false;
        }
    }
    return true;
}

// What the client does not take at once is held for the waiting thread to send, so that a client that
// never reads its answer holds no worker; only past the server's bound does the worker wait for it.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (c_.muted) return static_cast<ssize_t>(size);
    if (c_.outgoing_at < c_.outgoing.size()) {
        if (hold(ptr, size)) return static_cast<ssize_t>(size);
        if (!send_waiting(c_.outgoing.data() + c_.outgoing_at, c_.outgoing.size() - c_.outgoing_at)) return -1;
        *c_.held_answers -= c_.counted;
        c_.counted = 0;
        c_.outgoing.clear();
        c_.outgoing_at = 0;
    }
    std::size_t sent = 0;
    while (sent < size) {
        const long long n = sockets::send(c_.socket, ptr + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n == sockets::FAILED) {
            return -1;
        } else if (hold(ptr + sent, size - sent)) {
            break;
        } else if (!wait_for(c_.socket, true, io_time_)) {
            return -1;
        }
    }
    return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockets::peer_address(c_.socket, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockets::local_address(c_.socket, ip, port);
}

// ---------------------------------------------------------------------------------------------
// Connections

Connections::Connections(ConnectionSettings settings, std::size_t largest_body, Serve serve)
    : settings_(settings), largest_body_(largest_body), serve_(std::move(serve)) {
    std::tie(wake_send_, wake_receive_) = sockets::wake_pair();
    if (wake_send_ == -1) throw std::runtime_error("the server cannot wait on its connections");
    waiter_ = std::thread([this] { wait_loop(); });
    for (int i = 0; i < settings_.workers; ++i) workers_.emplace_back([this] { work_loop(); });
}

Connections::~Connections() { stop(); }

void Connections::adopt(sockets::Socket socket) {
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    c->held_answers = &held_answers_;
    sockets::make_nonblocking(socket);
    c->since = Clock::now();
    c->deadline = c->since + settings_.idle_time;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            arriving_.push_back(std::move(c));
        }
    }
    if (c) close_connection(c);
    wake();
}

void Connections::wake() {
    const char byte = 1;
    sockets::send(wake_send_, &byte, 1);
}

void Connections::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !waiter_.joinable()) return;
        stopping_ = true;
    }
    wake();
    work_ready_.notify_all();
    if (waiter_.joinable()) waiter_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    for (auto& c : ready_) close_connection(c);
    ready_.clear();
    for (auto& c : arriving_) close_connection(c);
    arriving_.clear();
    if (wake_send_ != -1) {
        sockets::close(wake_send_);
        sockets::close(wake_receive_);
        wake_send_ = wake_receive_ = -1;
    }
}

void Connections::refuse(Connection& c, int status, const std::string& detail, Clock::time_point now) {
    // A few hundred bytes: the connection's send buffer takes them at once.
    const std::string text = refusal_text(status, detail);
    sockets::send(c.socket, text.data(), text.size());
    begin_draining(c, now);
}

void Connections::begin_draining(Connection& c, Clock::time_point now) {
    sockets::shutdown_sending(c.socket);
    c.state = Connection::State::draining;
    c.buffer.clear();
    c.offset = 0;
    c.since = now;
    c.deadline = now + LINGER;
}

void Connections::begin_body(Connection& c, Clock::time_point now) {
    // The head is read again when the body is here; what has arrived of the body follows it.
    const std::string arrived(c.unread());
    c.buffer = c.verdict.head;
    c.offset = 0;
    c.head_size = c.buffer.size();
    c.body_left = c.verdict.body_length.value_or(0);
    c.chunks = ChunkScan{};
    c.held_body.reset();
    c.after_body.clear();
    c.body_here = false;
    c.state = Connection::State::body;
    c.since = now;
    c.deadline = now + settings_.io_time;
    if (!take_body(c, arrived, now)) refuse(c, 507, DISK_FULL, now);
}

std::unique_ptr<HeldBody> Connections::hold_body(const Connection& c, Clock::time_point now) {
    const auto& stated = c.verdict.body_length;
    if (stated && now - c.since <= settings_.fast_body_time &&
        count_within(fast_bodies_, static_cast<std::size_t>(*stated), settings_.fast_bodies)) {
        try {
            return std::make_unique<HeldBody>(static_cast<std::size_t>(*stated), fast_bodies_);
        } catch (const std::bad_alloc&) {
            // No room in memory now: the file takes it.
        }
    }
    return std::make_unique<HeldBody>();
}

bool Connections::take_body(Connection& c, std::string_view bytes, Clock::time_point now) {
    std::size_t part;
    if (c.verdict.body_length) {
        part = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), c.body_left));
        c.body_left -= part;
    } else {
        part = c.chunks.feed(bytes);
    }
    const std::string_view body = bytes.substr(0, part);
    if (!c.held_body && c.buffer.size() - c.head_size + body.size() > settings_.body_in_memory) {
        try {
            c.held_body = hold_body(c, now);
        } catch (const std::exception&) {
            return false;
        }
        if (!c.held_body->append(std::string_view(c.buffer).substr(c.head_size))) return false;
        c.buffer.resize(c.head_size);
    }
    if (c.held_body) {
        // A sender too slow to be held in memory goes on into a file.
        if (c.held_body->in_memory() && now - c.since > settings_.fast_body_time && !c.held_body->to_file()) return false;
        if (!c.held_body->append(body)) return false;
    } else {
        c.buffer.append(body);
    }
    c.after_body.append(bytes.substr(part));
    // A chunked body past the route's cap is not taken further: the route refuses it from what came.
    const bool whole = c.verdict.body_length ? c.body_left == 0 : c.chunks.complete() || c.chunks.decoded > c.body_cap;
    if (!whole) return true;
    c.body_here = true;
    if (c.held_body) return c.held_body->finish();
    c.buffer += c.after_body;
    c.after_body.clear();
    return true;
}

bool Connections::receive_body(Connection& c, Clock::time_point now) {
    char chunk[65536];
    // A bounded number of reads per turn, so that one fast sender cannot keep the others waiting.
    for (int turn = 0; turn < 16 && !c.body_here; ++turn) {
        const long long n = sockets::receive(c.socket, chunk, sizeof chunk);
        if (n == sockets::WOULD_BLOCK) return true;
        // A body cut short leaves nothing to answer.
        if (n == sockets::FAILED || n == 0) return false;
        if (!take_body(c, std::string_view(chunk, static_cast<std::size_t>(n)), now)) {
            refuse(c, 507, DISK_FULL, now);
            return true;
        }
        c.deadline = now + settings_.io_time;
    }
    return true;
}

bool Connections::send_held(Connection& c, Clock::time_point now, std::size_t turns) {
    for (std::size_t turn = 0; turn < turns && c.sending(); ++turn) {
        if (c.outgoing_at == c.outgoing.size()) {
            *c.held_answers -= c.counted;
            c.counted = 0;
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(c.file_left, FILE_PIECE));
            c.outgoing.resize(piece);
            c.outgoing_at = 0;
            c.file->read(c.outgoing.data(), static_cast<std::streamsize>(piece));
            // A file that became shorter than its answer said: the answer cannot be finished.
            if (static_cast<std::size_t>(c.file->gcount()) != piece) return false;
            c.file_left -= piece;
            if (c.file_left == 0) c.file.reset();
        }
        const long long n = sockets::send(c.socket, c.outgoing.data() + c.outgoing_at, c.outgoing.size() - c.outgoing_at);
        if (n == sockets::WOULD_BLOCK) return true;
        if (n == sockets::FAILED) return false;
        c.outgoing_at += static_cast<std::size_t>(n);
        c.deadline = now + settings_.io_time;
    }
    if (!c.sending()) {
        *c.held_answers -= c.counted;
        c.counted = 0;
        c.outgoing.clear();
        c.outgoing_at = 0;
    }
    return true;
}

void Connections::give_back(std::unique_ptr<Connection> c) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        close_connection(c);
        return;
    }
    arriving_.push_back(std::move(c));
    lock.unlock();
    wake();
}

bool Connections::advance(Connection& c, Clock::time_point now) {
    using State = Connection::State;
    if (c.state == State::draining) return !c.peer_closed;
    // Blank lines before a request are passed over, as the standard allows.
    while (c.unread().starts_with("\r\n")) c.consume(2);
    if (c.unread().empty()) return !c.peer_closed;
    if (c.state == State::idle) {
        c.state = State::head;
        c.since = now;
        c.deadline = now + settings_.head_time;
    }
    if (!c.checked) {
        const auto length = head_length(c.unread());
        if (!length) {
            if (c.unread().size() > HEAD_BYTES_MAX) {
                refuse(c, 431, "Request Header Fields Too Large", now);
                return true;
            }
            return !c.peer_closed;
        }
        c.verdict = check_head(c.unread().substr(0, *length), largest_body_);
        if (c.verdict.status != 0) {
            refuse(c, c.verdict.status, c.verdict.detail, now);
            return true;
        }
        // The library reads the head as amended.
        c.buffer.replace(c.offset, *length, c.verdict.head);
        c.checked = true;
    }
    // A small body comes in here too, so that a client slow to send it holds no worker. A client that
    // waits for "100 Continue" first is answered by the worker.
    const auto& v = c.verdict;
    if (v.body_length && *v.body_length <= settings_.small_body && !v.expects_continue && !c.peer_closed &&
        c.unread().size() < v.head.size() + *v.body_length)
        return true;
    return false;
}

void Connections::hand_out(std::vector<std::unique_ptr<Connection>>& dispatch) {
    if (dispatch.empty()) return;
    std::lock_guard lock(mutex_);
    // One worker woken for each request: waking all of them for every request has the idle ones
    // queue on the lock and go back to sleep, which costs each answer milliseconds on a busy machine.
    for (auto& c : dispatch) {
        ready_.push_back(std::move(c));
        work_ready_.notify_one();
    }
    dispatch.clear();
}

void Connections::wait_loop() {
    std::vector<sockets::Wait> waits;
    for (;;) {
        std::vector<std::unique_ptr<Connection>> fresh;
        std::size_t elsewhere;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            fresh.swap(arriving_);
            elsewhere = serving_ + ready_.size();
        }
        auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> keep;
        keep.reserve(held_.size() + fresh.size());
        std::vector<std::unique_ptr<Connection>> dispatch;
        // Connections that came back from a worker may already hold the next request.
        auto place = [&](std::unique_ptr<Connection> c) {
            if (c->state == Connection::State::body && c->body_here) {
                c->state = Connection::State::head;
                dispatch.push_back(std::move(c));
            } else if (c->state == Connection::State::draining || c->state == Connection::State::body ||
                       c->state == Connection::State::sending) {
                keep.push_back(std::move(c));
            } else if (advance(*c, now)) {
                keep.push_back(std::move(c));
            } else if (c->checked) {
                dispatch.push_back(std::move(c));
            } else {
                close_connection(c);
            }
        };
        for (auto& c : held_) keep.push_back(std::move(c));
        held_.clear();
        for (auto& c : fresh) place(std::move(c));
        // Past the bound, the connections waiting longest make room for new ones.
        while (!keep.empty() && keep.size() + elsewhere + dispatch.size() > settings_.max_connections) {
            auto oldest = std::min_element(keep.begin(), keep.end(), [](const auto& a, const auto& b) {
                const bool ad = a->state == Connection::State::draining, bd = b->state == Connection::State::draining;
                return ad != bd ? ad : a->since < b->since;
            });
            close_connection(*oldest);
            keep.erase(oldest);
        }
        held_ = std::move(keep);
        hand_out(dispatch);

        waits.clear();
        waits.push_back({wake_receive_, true, false});
        auto nearest = now + std::chrono::seconds(1);
        for (const auto& c : held_) {
            const bool sending = c->state == Connection::State::sending;
            waits.push_back({c->socket, !sending, sending});
            nearest = std::min(nearest, c->deadline);
        }
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
        sockets::wait(waits, static_cast<int>(std::max<long long>(wait_ms, 0)));
        if (waits[0].ready) {
            char drained[256];
            while (sockets::receive(wake_receive_, drained, sizeof drained) > 0) {
            }
        }

        now = Clock::now();
        for (std::size_t i = 0; i < held_.size(); ++i) {
            auto& c = held_[i];
            if (waits[i + 1].ready && c->state == Connection::State::body) {
                if (!receive_body(*c, now)) {
                    close_connection(c);
                } else if (c->state == Connection::State::body && c->body_here) {
                    c->state = Connection::State::head;
                    dispatch.push_back(std::move(c));
                } else if (now >= c->deadline) {
                    close_connection(c);
                }
                continue;
            }
            if (waits[i + 1].ready && c->state == Connection::State::sending) {
                if (!send_held(*c, now, 16)) {
                    close_connection(c);
                    continue;
                }
                if (c->sending()) {
                    if (now >= c->deadline) close_connection(c);
                    continue;
                }
                // Sent: the connection waits for its next request, which may have come already.
                if (c->close_after_sending) {
                    begin_draining(*c, now);
                    continue;
                }
                c->state = Connection::State::idle;
                c->since = now;
                c->deadline = now + settings_.idle_time;
            }
            if (waits[i + 1].ready) {
                if (!c->read_available()) {
                    close_connection(c);
                    continue;
                }
                if (advance(*c, now)) {
                    if (now >= c->deadline) close_connection(c);
                    continue;
                }
                if (c->checked && c->state == Connection::State::head) {
                    dispatch.push_back(std::move(c));
                } else {
                    close_connection(c);
                }
            } else if (now >= c->deadline) {
                // Idle too long, too slow to send a request, or done lingering.
                close_connection(c);
            }
        }
        std::erase_if(held_, [](const auto& c) { return !c; });
        hand_out(dispatch);
    }
    for (auto& c : held_) close_connection(c);
    held_.clear();
}

bool Connections::next_request_arrived(Connection& c) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
    }
    bool failed = false;
    const bool arrived = look_awhile([&] {
        failed = !c.read_available();
        return failed || c.peer_closed || !c.unread().empty();
    });
    // The waiting thread closes a failed or closed connection and waits for the rest of a head.
    if (!arrived || failed) return false;
    return !advance(c, Clock::now()) && c.checked && c.state == Connection::State::head;
}

void Connections::work_loop() {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            c = std::move(ready_.front());
            ready_.pop_front();
            ++serving_;
        }
        for (bool keep = true; keep;) {
            try {
                keep = serve_(*c);
            } catch (...) {
                // Nothing may end a worker; the request's connection closes instead.
                keep = false;
            }
            const auto now = Clock::now();
            c->muted = false;
            if (c->waits_for_body) {
                // The waiting thread takes the body in; the request comes back when it is here.
                c->waits_for_body = false;
                begin_body(*c, now);
                break;
            }
            c->checked = false;
            c->body_here = false;
            if (c->held_body) {
                // A body left unread: what follows on the connection is no request's start.
                c->held_body.reset();
                keep = false;
            }
            if (c->sending() && !send_held(*c, now, std::numeric_limits<std::size_t>::max())) {
                keep = false;
                c->file.reset();
                c->file_left = 0;
                c->outgoing_at = c->outgoing.size();
            }
            if (c->sending()) {
                // The client is slow to take its answer: the waiting thread sends the rest.
                c->state = Connection::State::sending;
                c->close_after_sending = !keep;
                c->since = now;
                c->deadline = now + settings_.io_time;
                break;
            }
            if (keep) {
                c->state = Connection::State::idle;
                c->since = now;
                c->deadline = now + settings_.idle_time;
                keep = next_request_arrived(*c);
            } else {
                begin_draining(*c, now);
            }
        }
        {
            std::lock_guard lock(mutex_);
            --serving_;
        }
        give_back(std::move(c));
    }
}

}  // namespace qv::http::detail
