/*
 * Turns the portable calls into BSD socket calls, narrowing the Socket integer back to a
 * descriptor each time. receive() and send() translate errno into WOULD_BLOCK or FAILED, and
 * wait() tells the caller which sockets are worth trying again. No state is kept between calls;
 * the caller owns a returned descriptor until it passes it to close().
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_address.h"
#include "platform/sockets.h"

namespace qv::platform::sockets {

bool make_nonblocking(Socket s) {
    const int fd = static_cast<int>(s);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long long receive(Socket s, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s), into, size, 0);
        if (n >= 0) return n;
        // A signal that arrives before any byte has moved says nothing about the connection, so
        // the read is tried again.
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

long long send(Socket s, const char* from, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(s), from, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

int wait(std::vector<Wait>& waits, int timeout_ms) {
    std::vector<pollfd> polled(waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
        polled[i].fd = static_cast<int>(waits[i].socket);
        polled[i].events = static_cast<short>((waits[i].read ? POLLIN : 0) | (waits[i].write ? POLLOUT : 0));
    }
    int ready;
    do {
        ready = ::poll(polled.data(), polled.size(), timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // poll() reports errors and hang-ups without being asked, so a socket with neither read nor
    // write set can still come out ready.
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = ready > 0 && polled[i].revents != 0;
    return ready;
}

void peer_address(Socket s, std::string& ip, int& port) { detail::address_of<socklen_t>(static_cast<int>(s), true, ip, port); }
void local_address(Socket s, std::string& ip, int& port) { detail::address_of<socklen_t>(static_cast<int>(s), false, ip, port); }

void shutdown_sending(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void close(Socket s) { ::close(static_cast<int>(s)); }

Socket listen_loopback(int port, bool share) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (share) {
        // Both options must be set before bind(), which is where the system checks for a conflict.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    }
    if (!detail::bind_loopback_and_listen(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::pair<Socket, Socket> wake_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {-1, -1};
    // With both ends non-blocking, a reader can empty its end until WOULD_BLOCK, and a writer
    // cannot hang on a full buffer.
    make_nonblocking(ends[0]);
    make_nonblocking(ends[1]);
    return {ends[0], ends[1]};
}

}  // namespace qv::platform::sockets
