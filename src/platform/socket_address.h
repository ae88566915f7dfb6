#pragma once
// Private to the platform layer: the numeric text of a socket's address, shared by the two systems'
// socket files, which include their own socket headers before this one (both offer the BSD names).
#include <string>

namespace qv::platform::sockets::detail {

// `Native` is the system's socket type, `Length` its address length type.
template <class Length, class Native>
void address_of(Native fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    Length length = sizeof address;
    ip.clear();
    port = 0;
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

// Binds `fd` to 127.0.0.1:port and listens; false when either fails.
template <class Native>
bool bind_loopback_and_listen(Native fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0;
}

}  // namespace qv::platform::sockets::detail
