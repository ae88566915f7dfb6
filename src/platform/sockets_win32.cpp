/*
 * Maps the portable calls onto Winsock, which reports errors through WSAGetLastError() and not
 * errno. listen_loopback() and wake_pair() start Winsock themselves, so either can be the first
 * socket call of the process; the rest take a socket that exists already, which implies a started
 * Winsock. The caller owns a returned socket until it passes it to close().
 */
#include "platform/win32_api.h"

#include <climits>

#include "platform/socket_address.h"
#include "platform/sockets.h"

namespace qv::platform::sockets {

namespace {

// Socket is signed and SOCKET unsigned, of the same width, so -1 and INVALID_SOCKET convert into
// each other.
SOCKET native(Socket s) { return static_cast<SOCKET>(s); }

// Winsock takes lengths as int. A larger request is cut to INT_MAX, and the caller sees it as an
// ordinary short count.
int chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

bool make_nonblocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(native(s), FIONBIO, &on) == 0;
}

long long receive(Socket s, char* into, std::size_t size) {
    const int n = ::recv(native(s), into, chunk(size), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

long long send(Socket s, const char* from, std::size_t size) {
    const int n = ::send(native(s), from, chunk(size), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

int wait(std::vector<Wait>& waits, int timeout_ms) {
    std::vector<WSAPOLLFD> polled(waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
        polled[i].fd = native(waits[i].socket);
        polled[i].events = static_cast<short>((waits[i].read ? POLLRDNORM : 0) | (waits[i].write ? POLLWRNORM : 0));
        polled[i].revents = 0;
    }
    const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = ready > 0 && polled[i].revents != 0;
    return ready;
}

void peer_address(Socket s, std::string& ip, int& port) { detail::address_of<int>(native(s), true, ip, port); }
void local_address(Socket s, std::string& ip, int& port) { detail::address_of<int>(native(s), false, ip, port); }

void shutdown_sending(Socket s) { ::shutdown(native(s), SD_SEND); }

void close(Socket s) { ::closesocket(native(s)); }

Socket listen_loopback(int port, bool share) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return -1;
    // Sockets are inheritable when made; a child holding a copy would keep the port taken after
    // this process closed its own.
    SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
    if (share) {
        BOOL yes = TRUE;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    if (!detail::bind_loopback_and_listen(fd, port)) {
        ::closesocket(fd);
        return -1;
    }
    return static_cast<Socket>(fd);
}

std::pair<Socket, Socket> wake_pair() {
    // Windows has no socketpair: two ends of a loopback connection serve instead.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {-1, -1};
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return {-1, -1};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET first = INVALID_SOCKET, second = INVALID_SOCKET;
    // The port is still 0 from the zeroing, so bind() picks a free one; getsockname() writes it
    // back into address for connect() to use.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ::listen(listener, 1) == 0) {
        first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The system completes the connection from the listen queue, so connect() returns before
        // accept() is called and one thread can do both.
        if (first != INVALID_SOCKET && ::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            second = ::accept(listener, nullptr, nullptr);
    }
    ::closesocket(listener);
    // second is valid only when every step above worked, so this one test covers all failures;
    // first may still be open then.
    if (second == INVALID_SOCKET) {
        if (first != INVALID_SOCKET) ::closesocket(first);
        return {-1, -1};
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(first), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reinterpret_cast<HANDLE>(second), HANDLE_FLAG_INHERIT, 0);
    // Done only now, because a non-blocking connect() would have returned before the connection
    // stood.
    make_nonblocking(static_cast<Socket>(first));
    make_nonblocking(static_cast<Socket>(second));
    return {static_cast<Socket>(first), static_cast<Socket>(second)};
}

}  // namespace qv::platform::sockets
