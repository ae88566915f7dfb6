#pragma once
// The few socket calls the HTTP server's connection layer makes itself, on connected sockets that
// the server accepted: waiting on many at once, reading and writing without blocking, closing.
// sockets_posix.cpp and sockets_win32.cpp hold the two systems' forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform::sockets {

// A descriptor (POSIX) or a SOCKET (Windows).
using Socket = std::intptr_t;

// Makes reads and writes on the socket return at once when they cannot go on; false on failure.
bool make_nonblocking(Socket s);

// Reads what has arrived, at most `size` bytes: the count read, 0 at the end of the stream,
// WOULD_BLOCK when nothing has arrived yet, FAILED on an error (a reset connection).
constexpr long long WOULD_BLOCK = -1;
constexpr long long FAILED = -2;
long long receive(Socket s, char* into, std::size_t size);
// Writes what the connection takes now: the count written, WOULD_BLOCK or FAILED. Never raises a
// signal for a connection the peer closed.
long long send(Socket s, const char* from, std::size_t size);

struct Wait {
    Socket socket;
    bool read = false;   // wake when data (or the end of the stream) arrives
    bool write = false;  // wake when a write can go on
    bool ready = false;  // set by wait(): what was asked for, or an error or hang-up
};
// Waits until at least one of `waits` is ready or `timeout_ms` has passed (-1: no limit); returns how
// many are ready, 0 on time-out, negative on failure.
int wait(std::vector<Wait>& waits, int timeout_ms);

// The numeric address and port of the peer, and of this end; an empty address and 0 when unknown.
void peer_address(Socket s, std::string& ip, int& port);
void local_address(Socket s, std::string& ip, int& port);

// Ends the sending side (the peer reads the end of the stream) while reading goes on.
void shutdown_sending(Socket s);
void close(Socket s);

// A TCP socket bound to 127.0.0.1:`port` and listening. `share` turns address sharing on, and port
// sharing where the system has it, as many servers set them. -1 when it cannot bind or listen.
Socket listen_loopback(int port, bool share);

// Two connected sockets: a byte written to `first` wakes a wait() on `second`. Both invalid (-1)
// on failure.
std::pair<Socket, Socket> wake_pair();

}  // namespace qv::platform::sockets
