// Two paths a user waits on when opening a CT: the search of a folder tree (2,000 files holding 5
// series) and the unpacking of a large ZIP while its progress is polled. Each is set against the
// same work done by `find` and `unzip` on the same data in the same run; the unpack also reports
// the resident memory it added, for two archive sizes, to show that it stays flat.
//
//   sources_bench [archive megabytes, default 1024] [tree files, default 2000]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "dicom_engine/sources/sources.h"
#include "fixtures/phantom/phantom.h"
#include "bench/common/measure.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::Clock;
using bench::resident_kib;
using bench::run_seconds;
using bench::since;
using namespace std::chrono_literals;

namespace {

void build_tree(const fs::path& root, int files) {
    const int per_series = files / 5;
    Array3<std::int16_t> voxels(static_cast<std::size_t>(per_series), 64, 64);
    for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<std::int16_t>(i % 3000 - 1000);
    for (int s = 0; s < 5; ++s) {
        // Series at different depths, beside folders the walk must pass through or skip.
        fs::path folder = root / ("patient" + std::to_string(s % 2)) / ("study" + std::to_string(s)) / "DICOM" /
                          ("S" + std::to_string(s));
        phantom::SeriesTags tags;
        tags.series_number = s + 1;
        phantom::write_dicom_series(voxels, {0.3, 0.3, 0.3}, folder, tags);
        fs::create_directories(root / ("patient" + std::to_string(s % 2)) / "cache" / "thumbs");
    }
}

// Files of CT-like 16-bit noise over a smooth ramp: deflate shrinks them to about half.
void build_payload(const fs::path& folder, std::uint64_t megabytes) {
    fs::create_directories(folder);
    const std::uint64_t file_bytes = 16ull << 20;
    const std::uint64_t count = std::max<std::uint64_t>(1, (megabytes << 20) / file_bytes);
    std::vector<std::int16_t> block(file_bytes / 2);
    std::mt19937 random(7);
    for (std::uint64_t f = 0; f < count; ++f) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::int16_t>((i / 512) % 2000 + (random() & 0x3F));
        char name[32];
        std::snprintf(name, sizeof name, "IM%05llu.dcm", static_cast<unsigned long long>(f));
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(file_bytes));
    }
}

struct UnpackFigures {
    double seconds = 0, unzip_seconds = 0, megabytes = 0;
    long added_kib = 0;
    int polls = 0, distinct_done = 0;
};

UnpackFigures unpack_figures(const fs::path& work, std::uint64_t megabytes) {
    UnpackFigures f;
    const fs::path payload = work / ("payload" + std::to_string(megabytes));
    build_payload(payload / "ct", megabytes);
    const fs::path archive = work / ("scan" + std::to_string(megabytes) + ".zip");
    run_seconds({"zip", "-q", "-r", "-1", archive.string(), "ct"}, payload);
    fs::remove_all(payload);

    const long before = resident_kib();
    long peak = before;
    const auto start = Clock::now();
    auto running = std::async(std::launch::async, [&] { return sources::unpack(archive); });
    std::int64_t last_done = -1;
    while (running.wait_for(50ms) != std::future_status::ready) {
        const auto view = sources::progress.read();
        ++f.polls;
        if (view.done != last_done) {
            ++f.distinct_done;
            last_done = view.done;
        }
        peak = std::max(peak, resident_kib());
    }
    const fs::path folder = running.get();
    f.seconds = since(start);
    f.added_kib = peak - before;
    f.megabytes = static_cast<double>(sources::progress.read().total) / 1e6;
    fs::remove_all(folder);

    const fs::path out = work / "unzip-out";
    f.unzip_seconds = run_seconds({"unzip", "-q", "-o", archive.string(), "-d", out.string()});
    fs::remove_all(out);
    fs::remove(archive);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const fs::path work = bench::work_folder("sources");
    std::printf("sources bench, %u hardware threads, folder %s\n", std::thread::hardware_concurrency(), platform::utf8_text(work).c_str());

    const fs::path tree = work / "tree";
    build_tree(tree, files);
    double best = 1e9;
    std::size_t found = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        found = sources::find_volumes(tree).size();
        best = std::min(best, since(start));
    }
    const double find_seconds = run_seconds({"find", tree.string(), "-type", "f"});
    std::printf("discovery: %d files, %zu volumes in %.3f s = %.0f files/s (find alone: %.3f s = %.0f files/s)\n",
                files, found, best, files / best, find_seconds, files / find_seconds);

    for (std::uint64_t size : {megabytes / 4, megabytes}) {
        if (size == 0) continue;
        const UnpackFigures f = unpack_figures(work, size);
        std::printf("unpack: %.0f MB in %.2f s = %.0f MB/s (unzip: %.2f s = %.0f MB/s); %d polls saw %d values of done; "
                    "resident memory added %.1f MB\n",
                    f.megabytes, f.seconds, f.megabytes / f.seconds, f.unzip_seconds, f.megabytes / f.unzip_seconds,
                    f.polls, f.distinct_done, f.added_kib / 1024.0);
    }
    fs::remove_all(work);
    return 0;
}
