// A restart on the same port right after a clean exit: the connections the last run closed wait in
// TIME_WAIT, and the next start's port hold and listener must both be able to take the port.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "http/app_impl.h"
#include "http/server.h"
#include "platform/free_port.h"
#include "platform/platform.h"

namespace qv::http {
namespace {

// One run of a server on `port` that answers a few requests and closes each connection itself,
// which leaves the server's side of them in TIME_WAIT. False when the server could not bind.
bool serve_and_close(App& app, int port) {
    Server server(app);
    if (!server.bind("127.0.0.1", port)) return false;
    std::thread running([&] { server.run(); });
    for (int i = 0; i < 50; ++i) {
        httplib::Client client("127.0.0.1", port);
        auto answer = client.Get("/ping", {{"Connection", "close"}});
        if (answer && answer->status == 200) {
            if (i >= 5) break;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.stop();
    running.join();
    return true;
}

TEST(Restart, TheSamePortIsHeldAndBoundAgainRightAfterAnExit) {
    App app("Quorvane", "0.1.10");
    Router r;
    r.get("/ping", [](Request&) { return Response::json(Json{{"pong", true}}); });
    app.include(r);
    auto os = platform::make_native();
    const int port = qv::testing::free_port();
    ASSERT_GT(port, 0);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        {
            auto hold = os->hold_port("127.0.0.1", port);
            ASSERT_NE(hold, nullptr) << "the hold was refused while the last run's connections wait";
        }
        ASSERT_TRUE(serve_and_close(app, port)) << "the server could not bind after the hold";
    }
}

// While the server listens, nothing else may: neither the hold nor a listener that shares ports.
TEST(Restart, ARunningServerRefusesEveryOtherListener) {
    App app("Quorvane", "0.1.10");
    Server server(app);
    const int port = qv::testing::free_port();
    ASSERT_TRUE(server.bind("127.0.0.1", port));
    auto os = platform::make_native();
    EXPECT_EQ(os->hold_port("127.0.0.1", port), nullptr);
    const int other = qv::testing::sharing_listener(port);
    EXPECT_EQ(other, -1) << "a port-sharing listener bound the server's port";
    if (other >= 0) platform::sockets::close(other);
}

}  // namespace
}  // namespace qv::http
