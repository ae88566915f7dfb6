// Installer download and verification, and the card list, timed as the front end meets them, each
// beside a floor measured in the same run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>


#include "../common/measure.h"
#include "core/files.h"
#include "dicom_engine/ads/routes.h"
#include "dicom_engine/updates/routes.h"
#include "dicom_engine/updates/signing.h"
#include "http/serve.h"
#include "http/server.h"
#include "http/tls_server.h"
#include "platform/platform.h"

using namespace qv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {


// Opens a new connection for each call, so a timed call includes connecting. Any method other than
// GET goes out as a POST with an empty body. It throws only when no answer arrives: an error
// status is not checked, and its body is parsed as JSON like any other.
Json call(test::Serving& s, const char* method, const char* path) {
    auto c = s.new_client();
    c->set_read_timeout(600, 0);
    auto r = std::string(method) == "GET" ? c->Get(path) : c->Post(path, "", "application/json");
    if (!r) throw std::runtime_error(std::string("no answer to ") + path);
    return Json::parse(r->body);
}

}  // namespace

int main() {
    const std::size_t SIZE = std::size_t{256} << 20;
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("qv-updates-bench-" + std::to_string(platform::current().current_pid()));
    fs::create_directories(folder);
    // Filled below with one byte per 4096-byte block, the block's index modulo 256: block 300 gets
    // 44, so the pattern repeats every 1 MiB.
    std::string installer(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; i += 4096) installer[i] = static_cast<char>(i >> 12);

    testing::TlsServer service(testing::certificates().localhost);
    testing::SigningKey key;
    Json body = testing::release_body("0.1.11", service.url("/setup.exe"));
    // Hash and size must describe the buffer served below, and be set before key.document takes
    // the body.
    body["sha256"] = sha256_hex(installer);
    body["size"] = SIZE;
    const std::string envelope = Json{{"release", key.document(body)}}.dump();
    service.http().Get("/api/updates/latest", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(envelope, "application/json");
    });
    service.http().Get("/setup.exe", [&](const httplib::Request&, httplib::Response& r) {
        // The library calls the provider again with a larger offset until the whole size is sent.
        // At most 1 MiB goes out per call, so 256 MiB takes at least 256 calls.
        r.set_content_provider(installer.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   return sink.write(installer.data() + offset, std::min<std::size_t>(length, 1 << 20));
                               });
    });
    service.start();

    updates::Service settings;
    settings.url = service.url("");
    settings.public_key = key.public_key();
    settings.root = folder / "updates";
    settings.bundle = testing::certificates().localhost.cert;
    updates::Updater updater;
    ads::Store store;
    store.dir = folder / "ads";
    store.service = settings;
    // Changes the store's copy alone; the updater's settings keep the local TLS server's address.
    store.service.url = "https://localhost:9";  // no list service: the stored cards stay
    fs::create_directories(store.dir);
    Json cards = Json::array();
    for (int i = 0; i < 20; ++i) {
        char name[32];
        // The index is padded to 16 hexadecimal digits, so card 10 is ad-000000000000000a.png: 23
        // characters and the terminator, within the 32 of the buffer.
        std::snprintf(name, sizeof name, "ad-%016x.png", i);
        // The temporary stream closes at the end of the statement, so the picture is complete on
        // disk before the list is handed over.
        std::ofstream(store.dir / name) << std::string(200000, 'p');
        cards.push_back(Json{{"id", i}, {"image", name}, {"link", "https://maker.example/" + std::to_string(i)}, {"seconds", 8}});
    }
    // Stored as a list the service sent: every picture is on disk already, so nothing is fetched.
    ads::received(store, cards);

    http::App app("Quorvane", "0.1.10");
    app.set_state("desktop_updates", true);
    app.include(updates::router(settings, updater));
    app.include(ads::router(store));
    test::Serving serving(app);

    std::printf("threads available: %u; installer %zu MiB\n", std::thread::hardware_concurrency(), SIZE >> 20);

    // Floor: the least the route must do, without it: one TLS transfer straight into a file, then
    // the file's SHA-256.
    auto t0 = Clock::now();
    {
        // The inner block closes the stream, which flushes its last bytes before the file is
        // hashed.
        std::ofstream out(folder / "floor.bin", std::ios::binary);
        updates::fetch(settings, service.url("/setup.exe"), [&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return true;
        });
    }
    sha256_file_hex(folder / "floor.bin");
    double bare = bench::since(t0);
    fs::remove(folder / "floor.bin");

    // Left out of the timing, which starts at the download request.
    call(serving, "POST", "/updates/check");
    t0 = Clock::now();
    call(serving, "POST", "/updates/download");
    while (call(serving, "GET", "/updates/status")["state"] == "downloading") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The state is polled with a 5 ms pause, so the end may be seen about that much late, plus one
    // request.
    double download = bench::since(t0);
    std::printf("download to ready                   %7.3f s   transfer to file + hash %7.3f s   ratio %5.2f\n", download, bare,
                download / bare);

    // Floor: hashing the file alone, no server in between.
    const fs::path exe = updates::installer(settings.root, updates::verify_manifest(key.document(body), key.public_key()));
    // Hashed before the install request, so that request meets a file that has just been read
    // once.
    t0 = Clock::now();
    sha256_file_hex(exe);
    double hash = bench::since(t0);
    t0 = Clock::now();
    Json queued = call(serving, "POST", "/updates/install");
    double install = bench::since(t0);
    std::printf("install (re-verify, %s)        %7.3f s   sha256 of the file %7.3f s   ratio %5.2f\n",
                queued["state"].get<std::string>().c_str(), install, hash, install / hash);

    // One kept-alive connection, with 50 untimed requests first, leaves connection setup out of
    // the figure. Seconds for 1000 requests times 1e3 give microseconds for one: 0.25 s in total
    // is 250 us each.
    auto per_request = [&](const char* path) {
        auto c = serving.new_client();
        c->set_keep_alive(true);
        for (int i = 0; i < 50; ++i) c->Get(path);
        auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) c->Get(path);
        return bench::since(start) * 1e3;  // microseconds per request
    };
    // The status route goes through the same server and client loop, so the ratio shows what the
    // card list costs beyond a plain request.
    double list = per_request("/ads/list"), floor = per_request("/updates/status");
    std::printf("GET /ads/list (20 cards)           %7.1f us   GET /updates/status %7.1f us   ratio %5.2f\n", list, floor,
                list / floor);
    fs::remove_all(folder);
}
