#pragma once
// A loopback TCP port that was free a moment ago (POSIX sockets), for tests that start listeners
// or the program itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace qv::testing {

// A port below the system's range for outgoing connections, so that none of the many client
// sockets the other tests open can take it between this check and the listener's bind; the
// random start keeps parallel test processes apart.
inline int free_port() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port_in(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = port_in(pick);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<unsigned short>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// A listener like the HTTP server's: address and port sharing both on. -1 when it cannot listen.
inline int sharing_listener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qv::testing
