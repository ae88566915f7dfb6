#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = ready > 0 && polled[i].revents != 0;
    return ready;
}

namespace {

void address_of(Socket s, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    const int fd = static_cast<int>(s);
    if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
              : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

}  // namespace

void peer_address(Socket s, std::string& ip, int& port) { address_of(s, true, ip, port); }
void local_address(Socket s, std::string& ip, int& port) { address_of(s, false, ip, port); }

void shutdown_sending(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void close(Socket s) { ::close(static_cast<int>(s)); }

std::pair<Socket, Socket> wake_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {-1, -1};
    make_nonblocking(ends[0]);
    make_nonblocking(ends[1]);
    return {ends[0], ends[1]};
}

}  // namespace qv::platform::sockets
