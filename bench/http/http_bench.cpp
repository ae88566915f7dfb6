// Requests per second and latency percentiles of small JSON answers through the loopback server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dicom_engine/sessions/sessions.h"
#include "http/serve.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double per_second, median_us, p95_us;
};

// Each client thread keeps one connection open and appends only to its own latencies[c]. The outer
// vector has its full size before the first thread starts, so the threads need no lock. Both
// counts must be at least 1, because the percentiles index into the merged list.
Figures measure(test::Serving& serving, const std::string& path, int clients, int requests_each) {
    std::vector<std::vector<double>> latencies(clients);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto client = serving.new_client();
            client->set_keep_alive(true);
            for (int i = 0; i < requests_each; ++i) {
                auto t0 = Clock::now();
                auto r = client->Get(path.c_str());
                if (!r || r->status != 200) std::fprintf(stderr, "failed request %s\n", path.c_str());
                // A failed request is timed as well, so a line on stderr means the figures include
                // failures.
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    for (auto& t : threads) t.join();
    // The wall time runs from before the first thread starts until the last one is joined, so
    // connecting counts towards the rate.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // With 3000 sorted samples the median is all[1500] and the 95th percentile all[2850].
    return {all.size() / seconds, all[all.size() / 2], all[all.size() * 95 / 100]};
}

}  // namespace

int main() {
    http::App app("Quorvane", "0.1.10");
    app.add_middleware([](http::Request& r, const http::App::Next& next) {
        auto split = sessions::split_case_prefix(r.path);
        // The scope must outlive next(r), because the slice handler reads current_case() inside
        // it. The path loses its case prefix before next runs, as the routes are registered
        // without one.
        sessions::CaseScope scope(split ? split->first : sessions::DEFAULT_CASE);
        if (split) r.path = r.raw_path = split->second;
        return next(r);
    });
    // 150 routes as the modules register them, half of them with parameters; the probed ones last.
    http::Router filler;
    for (int i = 0; i < 75; ++i) {
        filler.post("/module" + std::to_string(i) + "/action", [](http::Request&) { return http::Response::json(nullptr); });
        filler.get("/module" + std::to_string(i) + "/item/{id}", [](http::Request&) { return http::Response::json(nullptr); });
    }
    app.include(filler);
    http::Router own;
    own.get("/volume/slice/{plane}/{index}", [](http::Request& r) {
        return http::Response::json(Json{{"plane", r.path_params["plane"]}, {"case", sessions::current_case()}});
    });
    own.get("/health", [](http::Request&) { return http::Response::json(Json{{"status", "healthy"}}); });
    app.include(own);
    test::Serving serving(app);

    std::printf("threads available: %u\n", std::thread::hardware_concurrency());
    struct Probe {
        const char* path;
        int clients;
    };
    for (Probe p : {Probe{"/health", 1}, Probe{"/health", 6}, Probe{"/c/k7/volume/slice/axial/120", 1},
                    Probe{"/c/k7/volume/slice/axial/120", 6}}) {
        measure(serving, p.path, p.clients, 200);  // warm-up
        // Both client counts give 3000 samples: one client sends 3000 requests, six send 500 each.
        Figures f = measure(serving, p.path, p.clients, 3000 / p.clients);
        std::printf("%-32s clients %d: %8.0f requests/s, median %6.1f us, 95th %6.1f us\n", p.path, p.clients,
                    f.per_second, f.median_us, f.p95_us);
    }
}
