// Large uploads through the loopback server as the guide save takes them (a serialised route): the
// time and rate of one 500 MB upload, and the memory the server holds above the sender's own buffer
// while three of them are sent at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "http/raw_connection.h"
#include "http/serve.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

bool upload(int port, const std::string& body) {
    test::RawConnection c(port);
    c.send("POST /guide/save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    auto a = c.answer(std::chrono::seconds(120));
    return a && a->status == 200;
}

}  // namespace

int main() {
    constexpr std::size_t BODY = std::size_t{500} << 20;
    http::App app("Quorvane", "0.1.10");
    http::Router r;
    r.post("/guide/save", [](http::Request& q) { return http::Response::json(Json{{"size", q.body.size()}}); },
           http::RouteOptions{http::Flow::serialised, std::size_t{2} << 30});
    app.include(r);
    test::Serving serving(app);
    const std::string body(BODY, 'g');  // one buffer, sent by every client

    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        if (!upload(serving.port(), body)) std::fprintf(stderr, "failed upload\n");
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("one 500 MB upload: median %.2f s, %.0f MB/s (of %zu)\n", seconds[1], 500 / seconds[1], seconds.size());

    // The peak is counted afresh from here.
    bench::reset_peak();
    const double base = bench::resident_mb();
    const auto t0 = Clock::now();
    std::vector<std::thread> uploads;
    for (int i = 0; i < 3; ++i) uploads.emplace_back([&] {
        if (!upload(serving.port(), body)) std::fprintf(stderr, "failed upload\n");
    });
    for (auto& t : uploads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = bench::peak_resident_mb();
    std::printf("three 500 MB uploads at once: %.2f s; resident before %.0f MB (the sender's buffer), peak %.0f MB, "
                "so the server held at most %.0f MB\n", wall, base, peak, peak - base);
}
