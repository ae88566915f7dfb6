#pragma once
// A loopback TCP port that was free a moment ago, for tests that start listeners or the program
// itself.
#include <random>

#include "platform/sockets.h"

namespace qv::testing {

// A port below the system's range for outgoing connections, so that none of the many client
// sockets the other tests open can take it between this check and the listener's bind; the
// random start keeps parallel test processes apart.
inline int free_port() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port_in(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = port_in(pick);
        const platform::sockets::Socket s = platform::sockets::listen_loopback(port, false);
        if (s < 0) continue;
        platform::sockets::close(s);
        return port;
    }
    return 0;
}

// A listener like the HTTP server's: address and port sharing both on. -1 when it cannot listen;
// closed with platform::sockets::close.
inline int sharing_listener(int port) { return static_cast<int>(platform::sockets::listen_loopback(port, true)); }

}  // namespace qv::testing
