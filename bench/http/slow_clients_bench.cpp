// How the loopback server answers while many connections are slow or idle: the latency of /health
// and of a slice-sized answer on a new connection, beside the same server with no slow connections
// (the floor), and the most slow connections under which every answer came within 100 ms; then
// /health while 200 uploads of 1 MB come in at 10 bytes a second and 50 clients never read a large
// answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_connection.h"
#include "http/serve.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median_ms, p95_ms, worst_ms;
};

Figures measure(test::Serving& serving, const char* path, int requests) {
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) {
        auto t0 = Clock::now();
        auto r = serving.new_client()->Get(path);
        if (!r || r->status != 200) std::fprintf(stderr, "failed request %s\n", path);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

// A third idle, a third with a head left unfinished, a third sending a head a byte at a time.
struct SlowCrowd {
    std::vector<std::unique_ptr<test::RawConnection>> idle, partial, trickling;
    SlowCrowd(int port, int count) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (int i = 0; i < count; ++i) {
            auto c = std::make_unique<test::RawConnection>(port);
            if (i % 3 == 1) c->send("GET /health HTTP/1.1\r\n" + host);
            if (i % 3 == 2) c->send("POST /volume/load HTTP/1.1\r\n" + host);
            (i % 3 == 0 ? idle : i % 3 == 1 ? partial : trickling).push_back(std::move(c));
        }
    }
    void trickle() {
        for (auto& c : trickling) c->send("X");
    }
};

// Uploads that trickle in and answers nobody reads.
struct SlowTransfers {
    std::vector<std::unique_ptr<test::RawConnection>> senders, readers;
    SlowTransfers(int port, int uploads, int unread) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (int i = 0; i < uploads; ++i) {
            senders.push_back(std::make_unique<test::RawConnection>(port));
            senders.back()->send("POST /guide/save HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n");
        }
        for (int i = 0; i < unread; ++i) {
            readers.push_back(std::make_unique<test::RawConnection>(port));
            readers.back()->send(std::string("GET ") + (i % 2 ? "/scan/file" : "/volume/vtkdata") + " HTTP/1.1\r\n" + host + "\r\n");
        }
    }
    void trickle() {
        for (auto& c : senders) c->send("0123456789");
    }
};

}  // namespace

int main() {
    http::App app("Quorvane", "0.1.10");
    http::Router r;
    r.get("/health", [](http::Request&) { return http::Response::json(Json{{"status", "healthy"}}); });
    // A 600 x 600 slice as a PNG is about this size.
    const std::string slice(180'000, 's');
    r.get("/volume/slice/{plane}/{index}", [&](http::Request&) { return http::Response::png(slice); });
    // A down-sampled volume and a scan file, as the viewer fetches them.
    const std::string volume(std::size_t{8} << 20, 'v');
    r.get("/volume/vtkdata", [&](http::Request&) { return http::Response::bytes(volume, "application/octet-stream"); });
    const auto scan = std::filesystem::temp_directory_path() / "qv-slow-clients-scan.stl";
    {
        std::ofstream out(scan, std::ios::binary);
        const std::string block(1 << 20, 's');
        for (int i = 0; i < 32; ++i) out << block;
    }
    r.get("/scan/file", [&](http::Request&) { return http::Response::file_at(scan.string(), "application/octet-stream"); });
    r.post("/guide/save", [](http::Request& q) { return http::Response::json(Json{{"size", q.body.size()}}); },
           http::RouteOptions{http::Flow::serialised, std::size_t{2} << 30});
    app.include(r);
    test::Serving serving(app);

    std::printf("threads available: %u\n", std::thread::hardware_concurrency());
    std::printf("%-26s %-8s %10s %10s %10s %12s\n", "path", "slow", "median ms", "95th ms", "worst ms", "median/floor");
    int most_within = 0;
    for (const char* path : {"/health", "/volume/slice/axial/120"}) {
        measure(serving, path, 20);  // warm-up
        const Figures floor = measure(serving, path, 100);
        std::printf("%-26s %-8d %10.2f %10.2f %10.2f %12.2f\n", path, 0, floor.median_ms, floor.p95_ms, floor.worst_ms, 1.0);
        for (int count : {100, 200, 400, 500}) {
            SlowCrowd crowd(serving.port(), count);
            std::vector<double> worst;
            Figures f{};
            for (int round = 0; round < 4; ++round) {
                crowd.trickle();
                f = measure(serving, path, 25);
                worst.push_back(f.worst_ms);
            }
            const double worst_all = *std::max_element(worst.begin(), worst.end());
            std::printf("%-26s %-8d %10.2f %10.2f %10.2f %12.2f\n", path, count, f.median_ms, f.p95_ms, worst_all,
                        f.median_ms / floor.median_ms);
            if (worst_all < 100 && std::string(path) == "/health") most_within = std::max(most_within, count);
        }
    }
    std::printf("most slow connections with every /health answer within 100 ms: %d\n", most_within);

    {
        SlowTransfers transfers(serving.port(), 200, 50);
        std::vector<double> all;
        for (int round = 0; round < 5; ++round) {
            transfers.trickle();
            const auto start = Clock::now();
            for (int i = 0; i < 20; ++i) {
                auto t0 = Clock::now();
                auto r = serving.new_client()->Get("/health");
                if (!r || r->status != 200) std::fprintf(stderr, "failed request /health\n");
                all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            // One trickle a second: 10 bytes/s per upload.
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
        }
        std::sort(all.begin(), all.end());
        std::printf("/health with 200 uploads at 10 bytes/s and 50 unread large answers: median %.2f ms, 95th %.2f ms, worst %.2f ms (%zu requests)\n",
                    all[all.size() / 2], all[all.size() * 95 / 100], all.back(), all.size());
    }
    std::filesystem::remove(scan);
}
