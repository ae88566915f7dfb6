// Sockets as the platform makes them, the same tests on Linux and on Windows: the port hold that
// keeps a second copy of the program off its port, and the connection calls of the HTTP server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/free_port.h"
#include "platform/platform.h"
#include "platform/sockets.h"

namespace qv::platform {
namespace {

using qv::testing::free_port;
using qv::testing::sharing_listener;

TEST(PortHold, HeldPortRefusesEveryOtherListenerAndIsFreedOnRelease) {
    auto os = make_native();
    const int port = free_port();
    ASSERT_GT(port, 0);
    auto hold = os->hold_port("127.0.0.1", port);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(os->hold_port("127.0.0.1", port), nullptr);
    const sockets::Socket sharing = sharing_listener(port);
    EXPECT_EQ(sharing, -1) << "a port-sharing server bound a held port";
    if (sharing >= 0) sockets::close(sharing);
    hold.reset();
    EXPECT_NE(os->hold_port("127.0.0.1", port), nullptr);
}

TEST(PortHold, PortOfAPortSharingServerCannotBeHeld) {
    auto os = make_native();
    const int port = free_port();
    const sockets::Socket server = sharing_listener(port);
    ASSERT_GE(server, 0);
    EXPECT_EQ(os->hold_port("127.0.0.1", port), nullptr);
    sockets::close(server);
    EXPECT_NE(os->hold_port("127.0.0.1", port), nullptr);
}

TEST(PortHold, OnlyNumericLoopbackNamesAndPortsInRange) {
    auto os = make_native();
    const int port = free_port();
    EXPECT_NE(os->hold_port("localhost", port), nullptr);
    EXPECT_EQ(os->hold_port("127.0.0.1", 70000), nullptr);
    EXPECT_EQ(os->hold_port("not an address", port), nullptr);
}

// The server's connection layer: bytes cross, a reader with nothing to read is told so at once, an
// ended stream reads as 0, and the wait wakes for what was asked.
TEST(ConnectedSockets, BytesCrossWithoutBlockingAndTheEndOfTheStreamReadsAsZero) {
    auto [first, second] = sockets::wake_pair();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(sockets::make_nonblocking(first));
    ASSERT_TRUE(sockets::make_nonblocking(second));
    char buffer[64];
    EXPECT_EQ(sockets::receive(second, buffer, sizeof buffer), sockets::WOULD_BLOCK);

    std::vector<sockets::Wait> waits = {{second, true, false, false}};
    EXPECT_EQ(sockets::wait(waits, 50), 0);
    EXPECT_FALSE(waits[0].ready);
    ASSERT_EQ(sockets::send(first, "ping", 4), 4);
    EXPECT_EQ(sockets::wait(waits, 5000), 1);
    EXPECT_TRUE(waits[0].ready);
    ASSERT_EQ(sockets::receive(second, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    std::vector<sockets::Wait> writable = {{first, false, true, false}};
    EXPECT_EQ(sockets::wait(writable, 5000), 1);

    sockets::shutdown_sending(first);
    EXPECT_EQ(sockets::wait(waits, 5000), 1);
    EXPECT_EQ(sockets::receive(second, buffer, sizeof buffer), 0);
    // Reading goes on at the end that stopped sending.
    ASSERT_EQ(sockets::send(second, "pong", 4), 4);
    std::vector<sockets::Wait> back = {{first, true, false, false}};
    EXPECT_EQ(sockets::wait(back, 5000), 1);
    EXPECT_EQ(sockets::receive(first, buffer, sizeof buffer), 4);

    sockets::close(first);
    sockets::close(second);
}

}  // namespace
}  // namespace qv::platform
