// What a clinician waits for when opening and viewing a CT: the load against ITK's plain series
// reader on the same files, the three slice planes, an 800 x 800 oblique plane, the byte volume
// and the 3-D picture. Prints each figure and its ratio to the reference.
//
//   volume_bench [--size NX NY NZ] [--dir FOLDER] [--keep]
// The phantom series is written to FOLDER (a temporary folder by default) unless it is there.
// With QV_BENCH_STEPS set, the load's child process also prints the steps of its first load.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>

#include "core/png.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/volume/volume.h"
#include "fixtures/phantom/phantom.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qv;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void warm(const std::vector<std::string>& names) {
    std::vector<char> buffer(1 << 20);
    for (const auto& n : names) {
        std::ifstream in(n, std::ios::binary);
        while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        }
    }
}

struct Stats {
    double median, p95;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))]};
}

// Runs in a fresh process so that its peak memory is the load's alone.
int load_only(const std::string& folder) {
    sessions::CaseScope scope("bench");
    warm(sources::read_names(folder));
    auto t = Clock::now();
    if (std::getenv("QV_BENCH_STEPS")) {
        auto s = Clock::now();
        auto n = sources::read_names(folder);
        std::fprintf(stderr, "names %.1f\n", ms_since(s));
        s = Clock::now();
        auto h = sources::_header(n.front());
        std::fprintf(stderr, "header %.1f\n", ms_since(s));
        s = Clock::now();
        auto room = sessions::room_problem(n.size() * 360000);
        std::fprintf(stderr, "room %.1f\n", ms_since(s));
        for (int pass = 0; pass < 2; ++pass) {
            s = Clock::now();
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            auto ct = volume::read_ct(n);
            getrusage(RUSAGE_SELF, &after);
            auto cpu = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
            std::fprintf(stderr, "read_ct %.1f ms (user %.0f ms, system %.0f ms, minor faults %ld)\n", ms_since(s),
                         cpu(after.ru_utime) - cpu(before.ru_utime), cpu(after.ru_stime) - cpu(before.ru_stime),
                         after.ru_minflt - before.ru_minflt);
            fs::remove(ct.file);
        }
        s = Clock::now();
        s = Clock::now();
        auto key = sources::source_key(n);
        auto patient = sources::_read_patient(n.front());
        std::fprintf(stderr, "key+patient %.1f\n", ms_since(s));
    }
    t = Clock::now();
    volume::load_volume(folder);
    const double first_ms = ms_since(t);
    sessions::close_current();
    t = Clock::now();
    const auto listed = sources::read_names(folder);
    const double list_ms = ms_since(t);
    t = Clock::now();
    volume::LoadedCt ct = volume::read_ct(listed);
    const double read_ms = ms_since(t);
    const fs::path first_file = ct.file;
    ct = {};
    fs::remove(first_file);
    t = Clock::now();
    volume::load_volume(folder);
    const double second_ms = ms_since(t);
    std::printf("LOAD %.1f %.1f %.1f %.1f %.1f\n", first_ms, list_ms, read_ms, second_ms, peak_rss_mb());
    sessions::close_current();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t nx = 600, ny = 600, nz = 450;
    fs::path folder;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--load-only" && i + 1 < argc) return load_only(argv[i + 1]);
        if (a == "--size" && i + 3 < argc) {
            nx = std::stoul(argv[++i]);
            ny = std::stoul(argv[++i]);
            nz = std::stoul(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        }
    }
    if (folder.empty()) {
        folder = fs::temp_directory_path() / ("qv-volume-bench-" + std::to_string(nx) + "x" + std::to_string(ny) + "x" +
                                              std::to_string(nz));
    }
    std::printf("volume benchmark: %zu x %zu x %zu voxels, %u cores\n", nx, ny, nz, std::thread::hardware_concurrency());
    if (!fs::exists(folder) || fs::is_empty(folder)) {
        const auto t = Clock::now();
        phantom::Params params;
        params.nx = nx;
        params.ny = ny;
        params.nz = nz;
        params.voxel_mm = 0.2;
        const auto ph = phantom::generate(params);
        phantom::write_dicom_series(ph.voxels, ph.spacing, folder);
        std::printf("  phantom series written in %.0f ms to %s\n", ms_since(t), folder.c_str());
    }
    const auto names = sources::read_names(folder);
    warm(names);

    // The bare read: ITK's series reader, one slice after another.
    double bare_ms = 0;
    {
        using Image = itk::Image<std::int16_t, 3>;
        auto reader = itk::ImageSeriesReader<Image>::New();
        reader->SetImageIO(itk::GDCMImageIO::New());
        reader->SetFileNames(names);
        const auto t = Clock::now();
        reader->Update();
        bare_ms = ms_since(t);
    }

    // The load, in a process of its own for its peak memory.
    double first_ms = 0, list_ms = 0, read_ms = 0, whole_ms = 0, rss_mb = 0;
    {
        std::string self = fs::read_symlink("/proc/self/exe").string();
        FILE* child = popen(("'" + self + "' --load-only '" + folder.string() + "'").c_str(), "r");
        char line[256];
        while (child && std::fgets(line, sizeof line, child))
            if (std::strncmp(line, "LOAD ", 5) == 0)
                std::sscanf(line + 5, "%lf %lf %lf %lf %lf", &first_ms, &list_ms, &read_ms, &whole_ms, &rss_mb);
        if (child) pclose(child);
    }
    const double voxels = static_cast<double>(nx) * ny * nz;
    const double budget_mb = voxels * 4.4 / 1e6 + 100;
    std::printf("load (warm page cache):\n");
    std::printf("  bare ITK series read          %8.1f ms\n", bare_ms);
    std::printf("  first load of a fresh process %8.1f ms   ratio to bare read %.2f\n", first_ms, first_ms / bare_ms);
    std::printf("  phases: series listing        %8.1f ms\n", list_ms);
    std::printf("          read, orient, shrink, window, voxel file %8.1f ms\n", read_ms);
    std::printf("  whole load                    %8.1f ms   ratio to bare read %.2f (target <= 0.75)\n", whole_ms,
                whole_ms / bare_ms);
    std::printf("  peak resident memory          %8.1f MB   budget %.1f MB, ratio %.2f (target <= 1.00)\n", rss_mb,
                budget_mb, rss_mb / budget_mb);

    // Views on a loaded volume.
    sessions::CaseScope scope("bench");
    volume::load_volume(folder.string());
    const auto v = sessions::require_volume();
    std::mt19937 random(7);
    const auto shape = shape_of(v->array);
    std::printf("slices with PNG encoding (warm), reference 12 to 19 ms:\n");
    const std::pair<volume::Plane, const char*> planes[] = {
        {volume::Plane::axial, "axial"}, {volume::Plane::coronal, "coronal"}, {volume::Plane::sagittal, "sagittal"}};
    for (auto [plane, name] : planes) {
        const std::size_t extent = plane == volume::Plane::axial ? shape[0] : plane == volume::Plane::coronal ? shape[1] : shape[2];
        std::vector<double> times, image_times;
        for (int i = 0; i < 60; ++i) {
            const auto t = Clock::now();
            auto image = volume::slice_image(*v, plane, random() % extent);
            image_times.push_back(ms_since(t));
            auto png = encode_png_grey(image, volume::VIEW_PNG_LEVEL);
            times.push_back(ms_since(t));
        }
        const Stats s = stats(times), image = stats(image_times);
        std::printf("  %-8s median %6.2f ms  p95 %6.2f ms (image alone: median %5.2f ms)   p95 ratio to 8 ms target %.2f, "
                    "to 12 ms reference %.2f\n",
                    name, s.median, s.p95, image.median, s.p95 / 8.0, s.p95 / 12.0);
    }
    {
        const auto image = volume::slice_image(*v, volume::Plane::axial, shape[0] / 2);
        std::vector<double> times;
        for (int i = 0; i < 30; ++i) {
            const auto t = Clock::now();
            auto png = encode_png_grey(image, volume::VIEW_PNG_LEVEL);
            times.push_back(ms_since(t));
        }
        std::printf("  PNG level 1 of one axial slice: %.2f ms (median)\n", stats(times).median);
    }
    {
        std::vector<double> times;
        for (int i = 0; i < 30; ++i) {
            volume::ObliquePlane p{nx * 0.1, ny * 0.1, nz * 0.1, 0.8, 0.6, 0.0, 0.0, 0.28, 0.96, 0.15, 0.15, 800, 800};
            const auto t = Clock::now();
            auto png = encode_png_grey(volume::oblique_image(*v, p), volume::VIEW_PNG_LEVEL);
            times.push_back(ms_since(t));
        }
        const Stats s = stats(times);
        std::printf("oblique 800 x 800: median %6.2f ms  p95 %6.2f ms   ratio to 30 ms target %.2f\n", s.median, s.p95,
                    s.p95 / 30.0);
    }
    for (int step : {4, 1, 2}) {
        const double before = peak_rss_mb();
        const auto t = Clock::now();
        auto bytes = volume::vtkdata(*v, step);
        const double took = ms_since(t);
        std::printf("vtkdata step %d: %8.1f ms, %zu bytes, peak memory grew %.1f MB\n", step, took, bytes.bytes.size(),
                    peak_rss_mb() - before);
    }
    {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) {
            const auto t = Clock::now();
            auto png = encode_png_grey(volume::render3d(*v, 20.0 * i, 10, 45), -1);
            times.push_back(ms_since(t));
        }
        const Stats s = stats(times);
        std::printf("render3d: median %6.2f ms  p95 %6.2f ms\n", s.median, s.p95);
    }
    sessions::close_current();
    if (!keep && folder.string().find("qv-volume-bench-") != std::string::npos) fs::remove_all(folder);
    return 0;
}
