// Two paths a user waits on when moving a case: writing its project file and opening one. A case
// with the 600 x 600 x 450 phantom CT as DICOM and a 50 MB scan is exported and imported over HTTP,
// set against `zip -0 -r` and `unzip` of the same files in the same run, with the resident memory
// each of our steps added.
//
//   projects_bench [rounds, default 2]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/json.h"
#include "dicom_engine/projects/projects.h"
#include "fixtures/phantom/phantom.h"
#include "http/server.h"
#include "bench/common/measure.h"
#include "platform/platform.h"
#include "../common/phantom_ct.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::Clock;
using bench::resident_kib;
using bench::run_seconds;
using bench::since;
using namespace std::chrono_literals;

namespace {

// Adds up regular files at every depth; directories count as nothing, and a missing folder throws
// instead of giving 0.
std::uint64_t tree_bytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// Time of `work` and the resident memory it added at its peak (MB), sampled every 5 ms.
template <class Work>
std::pair<double, double> measured(Work work) {
    // The peak starts at this baseline, so the added memory is never negative, even if the process
    // shrinks during the work.
    const long before = resident_kib();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    // Only this thread writes the peak once it runs, so the separate load and store cannot lose an
    // update. A spike that falls between two samples goes unseen.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_kib());
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    work();
    // Taken before the sampler is stopped, so its last sleep of up to 5 ms is not counted.
    const double seconds = since(start);
    done = true;
    // The sampler holds references to locals of this function, so it must end before they do;
    // after the join the peak is final.
    sampler.join();
    return {seconds, (peak - before) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi and is raised to 1, so the minima below always
    // come from a real round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const fs::path work = bench::work_folder("projects");
    std::printf("projects bench, %u hardware threads, folder %s\n", std::thread::hardware_concurrency(), platform::utf8_text(work).c_str());

    const fs::path files = work / "files";
    {
        phantom::Params params = bench::clinic_size_phantom();
        params.noise = false;
        const auto start = Clock::now();
        // The voxels live only in this block, so they are released before any memory baseline is
        // taken.
        phantom::Phantom ct = phantom::generate(params);
        phantom::write(ct, files / "ct");
        std::printf("phantom written in %.1f s\n", since(start));
    }
    {
        // A binary STL of 1,048,575 triangles (50 MB) of random bytes: stored members do not look.
        std::mt19937_64 random(11);
        // A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle: 84 + 50 x
        // 1,048,575 = 52,428,834 bytes. The fixed seed repeats the same content in each run.
        std::string body(84 + 50ull * 1048575, '\0');
        for (auto& c : body) c = static_cast<char>(random());
        fs::create_directories(files / "scans");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its size is read.
        std::ofstream(files / "scans" / "upper.stl", std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const double megabytes = static_cast<double>(tree_bytes(files)) / 1e6;
    std::printf("case: %.0f MB (CT %.0f MB of DICOM, scan %.0f MB)\n", megabytes, tree_bytes(files / "ct") / 1e6,
                tree_bytes(files / "scans") / 1e6);
    // With sh -c, the argument after the script becomes $0, which keeps the folder path out of the
    // script text.
    run_seconds({"sh", "-c", "cat \"$0\"/ct/* \"$0\"/scans/* > /dev/null", files.string()});   // the page cache, for both

    http::App app("Quorvane", "0.1.10");
    app.include(projects::router());
    http::Server server(app);
    // Port 0 lets the system pick a free port, so the client can be built only after the bind.
    if (!server.bind("127.0.0.1", 0)) return 1;
    std::thread serving([&] { server.run(); });
    httplib::Client client("127.0.0.1", server.port());
    // Allows ten minutes per answer, since a whole case is written or read before the reply comes.
    client.set_read_timeout(600, 0);
    std::this_thread::sleep_for(200ms);

    Json data = {{"patient", {{"name", "PHANTOM JAW"}}},
                 {"ct", {{"path", (files / "ct").string()}}},
                 {"scans", Json::array({{{"path", (files / "scans" / "upper.stl").string()}}})}};
    double export_best = 1e9, import_best = 1e9, zip_best = 1e9, unzip_best = 1e9, export_mb = 0, import_mb = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path project = work / ("case" + std::to_string(round) + ".qvcase");
        // The server runs in this same process, so the samples cover the handler's memory as well
        // as the client's.
        auto [export_s, export_added] = measured([&] {
            auto answer = client.Post("/project/export", Json{{"dest", project.string()}, {"data", data}}.dump(), "application/json");
            if (!answer || answer->status != 200) std::fprintf(stderr, "export failed: %s\n", answer ? answer->body.c_str() : "no answer");
        });
        // Reads the project that the export of this round has just written, so the two steps
        // cannot be swapped.
        auto [import_s, import_added] = measured([&] {
            auto answer = client.Post("/project/import", Json{{"path", project.string()}}.dump(), "application/json");
            if (!answer || answer->status != 200) std::fprintf(stderr, "import failed: %s\n", answer ? answer->body.c_str() : "no answer");
        });
        const fs::path zipped = work / ("peer" + std::to_string(round) + ".zip");
        // Runs inside the case folder, so the relative names ct and scans resolve there.
        const double zip_s = run_seconds({"zip", "-q", "-0", "-r", zipped.string(), "ct", "scans"}, files);
        const double unzip_s = run_seconds({"unzip", "-q", zipped.string(), "-d", (work / ("unzipped" + std::to_string(round))).string()});
        export_best = std::min(export_best, export_s);
        import_best = std::min(import_best, import_s);
        zip_best = std::min(zip_best, zip_s);
        unzip_best = std::min(unzip_best, unzip_s);
        export_mb = std::max(export_mb, export_added);
        import_mb = std::max(import_mb, import_added);
        // Each round deletes its own outputs, so disk use does not grow with the number of rounds.
        fs::remove(project);
        fs::remove(zipped);
        fs::remove_all(work / ("unzipped" + std::to_string(round)));
        fs::remove_all(work / "cases" / "projects");
    }
    // The ratio is the peer's time over ours: 3 s for zip against 2 s for the export prints 1.50,
    // so above 1 means ours was faster.
    std::printf("export: %.2f s = %.0f MB/s; zip -0 -r: %.2f s = %.0f MB/s; ratio %.2f; resident memory added %.1f MB\n",
                export_best, megabytes / export_best, zip_best, megabytes / zip_best, zip_best / export_best, export_mb);
    std::printf("import: %.2f s = %.0f MB/s; unzip: %.2f s = %.0f MB/s; ratio %.2f; resident memory added %.1f MB\n",
                import_best, megabytes / import_best, unzip_best, megabytes / unzip_best, unzip_best / import_best, import_mb);
    // Must come before the join, which waits for run() to return.
    server.stop();
    serving.join();
    fs::remove_all(work);
    return 0;
}
