// What a clinician waits for when opening and viewing a CT, measured as the clinician meets it:
// the program started afresh and asked over HTTP to load the series (its first load, then a second
// one in the same process), beside ITK's plain series reader on the same files; then the three
// slice planes, vtkdata and render3d over HTTP beside a bare HTTP server answering a ready answer
// of the same size. The images' own parts (view, encoding, oblique plane) follow in-process.
// Prints each figure and its ratio to the reference.
//
//   volume_bench [--size NX NY NZ] [--dir FOLDER] [--keep] [--runs N] [--settle S] [--views-only]
//                [--program PATH]...
// The phantom series is written to FOLDER (a temporary folder by default) unless it is there.
// --views-only times the views over HTTP alone. Each --program names a build of the program to
// time in place of this one's; with several, their view rounds alternate, so that two builds meet
// the same machine load.
// --settle S (3 by default) waits S seconds before each fresh process's read, as a user picks the
// folder a few seconds after starting: by then the memory the last process gave back is no longer
// at hand, and the first touch of each page costs what it costs the user (0 times the load with
// that memory still at hand).
// With QV_BENCH_STEPS set, a child process also prints the steps of a first load in-process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>

// After ITK: the HTTP library's headers define names that ITK's linear algebra headers use.
#include <httplib.h>

#include "../common/measure.h"
#include "core/png.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/volume/volume.h"
#include "fixtures/phantom/phantom.h"
#include "platform/free_port.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qv;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// This program, run again for the steps that need a process of their own.
fs::path self_program;

// What this program prints when run again with `mode` on `folder`; its standard error is passed on.
std::string run_self(const char* mode, const fs::path& folder) {
    platform::ProcessSpec child;
    child.argv = {platform::utf8_text(self_program), mode, platform::utf8_text(folder)};
    const platform::ProcessResult result = platform::current().run(child, platform::NO_TIMEOUT);
    std::fputs(result.err.c_str(), stderr);
    return result.out;
}

// The numbers after `tag` on the first line of `text` that starts with it.
std::vector<double> numbers_after(const std::string& text, const std::string& tag) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(tag, 0) != 0) continue;
        std::istringstream values(line.substr(tag.size()));
        std::vector<double> out;
        for (double v; values >> v;) out.push_back(v);
        return out;
    }
    return {};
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
        auto h = sources::file_header(n.front());
        std::fprintf(stderr, "header %.1f\n", ms_since(s));
        s = Clock::now();
        auto room = sessions::room_problem(n.size() * 360000);
        std::fprintf(stderr, "room %.1f\n", ms_since(s));
        for (int pass = 0; pass < 2; ++pass) {
            s = Clock::now();
            const platform::ProcessUsage before = platform::process_usage();
            auto ct = volume::read_ct(n);
            const platform::ProcessUsage after = platform::process_usage();
            std::fprintf(stderr, "read_ct %.1f ms (user %.0f ms, system %.0f ms, minor faults %lld)\n", ms_since(s),
                         after.user_ms - before.user_ms, after.system_ms - before.system_ms,
                         after.minor_faults - before.minor_faults);
            fs::remove(ct.file);
        }
        s = Clock::now();
        s = Clock::now();
        auto key = sources::source_key(n);
        auto patient = sources::read_patient(n.front());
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
    std::printf("LOAD %.1f %.1f %.1f %.1f %.1f\n", first_ms, list_ms, read_ms, second_ms, bench::peak_resident_mb());
    sessions::close_current();
    return 0;
}


// Milliseconds of ITK's plain series reader on the listed files.
double bare_read_here(const std::vector<std::string>& names) {
    using Image = itk::Image<std::int16_t, 3>;
    auto reader = itk::ImageSeriesReader<Image>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(names);
    const auto t = Clock::now();
    reader->Update();
    return ms_since(t);
}

// The same timed in a process of its own, as the first load is.
int bare_only(const std::string& folder) {
    const auto names = sources::read_names(folder);
    warm(names);
    std::printf("BARE %.1f\n", bare_read_here(names));
    return 0;
}

double bare_read_fresh(const fs::path& folder) {
    const std::vector<double> ms = numbers_after(run_self("--bare-only", folder), "BARE ");
    return ms.empty() ? 0 : ms[0];
}

double median_of(std::vector<double> v) { return stats(std::move(v)).median; }

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The program to time, and the builds given to compare with it.
std::vector<std::string> programs = {QV_PROGRAM_PATH};

// The program itself on a free port, with its own data and temporary folders and no browser.
class Program {
public:
    explicit Program(const fs::path& root, const std::string& path = programs.front())
        : root_(root), port_(testing::free_port()) {
        for (const char* sub : {"data", "tmp", "home"}) fs::create_directories(root_ / sub);
        platform::ProcessSpec spec;
        spec.argv = {path};
        spec.capture_output = false;
        spec.env_extra = {{"LOCALAPPDATA", (root_ / "data").string()}, {"TMPDIR", (root_ / "tmp").string()},
                          {"HOME", (root_ / "home").string()},      {"QV_SETTINGS", (root_ / "settings.json").string()},
                          {"QV_PORT", std::to_string(port_)},       {"QV_FRONTEND", QV_FRONTEND_FIXTURE},
                          {"QV_NO_BROWSER", "1"}};
        child_ = platform::current().start(spec);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
        client_->set_keep_alive(true);
        client_->set_tcp_nodelay(true);  // as browsers send
        for (int i = 0; i < 1000; ++i) {
            if (auto r = client_->Get("/health"); r && r->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the program did not start");
    }
    ~Program() {
        child_->kill();
        child_->wait();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    httplib::Client& client() { return *client_; }
    // Milliseconds of one POST /volume/load, from the request's start to its whole answer.
    double load(const fs::path& folder) {
        const std::string body = Json{{"folder_path", folder.string()}}.dump();
        const auto t = Clock::now();
        auto r = client_->Post("/volume/load", body, "application/json");
        const double ms = ms_since(t);
        if (!r || r->status != 200) throw std::runtime_error("the load failed: " + (r ? r->body : std::string("no answer")));
        return ms;
    }

private:
    fs::path root_;
    int port_;
    std::unique_ptr<platform::Child> child_;
    std::unique_ptr<httplib::Client> client_;
};

// Times GET `path` answers on one kept-alive connection; the answer bodies go to `last`.
std::vector<double> time_gets(httplib::Client& client, const std::vector<std::string>& paths, std::string* last) {
    std::vector<double> times;
    for (const auto& path : paths) {
        const auto t = Clock::now();
        auto r = client.Get(path.c_str());
        times.push_back(ms_since(t));
        if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
        if (last) *last = r->body;
    }
    return times;
}

// A bare server of the HTTP library answering `body` at once: the floor any answer of that size
// over loopback stands on.
class Floor {
public:
    Floor() : port_(testing::free_port()) {
        server_.Get("/answer", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(body_, type_.c_str());
        });
        // As the program's own server answers: without waiting to fill a packet.
        server_.set_tcp_nodelay(true);
        thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_keep_alive(true);
        client_->set_tcp_nodelay(true);
    }
    ~Floor() {
        server_.stop();
        thread_.join();
    }
    // Sets the answer and times `requests` of it after one untimed.
    Stats time(std::string body, std::string type, int requests) {
        body_ = std::move(body);
        type_ = std::move(type);
        time_gets(*client_, {"/answer"}, nullptr);
        return stats(times(requests));
    }
    // Times `requests` more of the answer set last.
    std::vector<double> times(int requests) {
        return time_gets(*client_, std::vector<std::string>(requests, "/answer"), nullptr);
    }

private:
    int port_;
    httplib::Server server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
    std::string body_, type_;
};

fs::path program_root() {
    return fs::temp_directory_path() / ("qv-volume-bench-program-" + std::to_string(platform::current().current_pid()));
}

// The name a figure of program `p` is printed under when several are compared.
std::string program_label(std::size_t p) {
    return programs.size() == 1 ? std::string() : "  program " + std::to_string(p + 1) + ": " + programs[p] + "\n";
}

// Seconds each fresh process waits before its first read.
double settle_seconds = 3.0;
void settle() { std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds)); }

// The user's first wait: the first and second load of fresh programs, beside the bare read.
void loads_over_http(const fs::path& folder, int runs) {
    const std::size_t n = programs.size();
    std::vector<double> bare_fresh, bare_here;
    std::vector<std::vector<double>> first(n), second(n);
    const auto names = sources::read_names(folder);
    for (int run = 0; run < runs; ++run) {
        settle();
        bare_fresh.push_back(bare_read_fresh(folder));
        bare_here.push_back(bare_read_here(names));
        for (std::size_t p = 0; p < n; ++p) {
            Program program(program_root(), programs[p]);
            settle();
            first[p].push_back(program.load(folder));
            second[p].push_back(program.load(folder));
        }
    }
    const double bare = std::min(median_of(bare_fresh), median_of(bare_here));
    std::printf("load over HTTP (warm page cache), median of %d runs, each first load in a new process %.1f s after "
                "its start:\n", runs, settle_seconds);
    std::printf("  bare ITK series read, its own process %8.1f ms\n", median_of(bare_fresh));
    std::printf("  bare ITK series read, warm process    %8.1f ms   (reference: the faster of the two)\n",
                median_of(bare_here));
    for (std::size_t p = 0; p < n; ++p) {
        std::printf("%s", program_label(p).c_str());
        std::printf("  first load of a fresh program         %8.1f ms   ratio to bare read %.2f (target <= 0.75)\n",
                    median_of(first[p]), median_of(first[p]) / bare);
        std::printf("  second load, same program             %8.1f ms   ratio to bare read %.2f (target <= 0.75)\n",
                    median_of(second[p]), median_of(second[p]) / bare);
        for (int run = 0; run < runs; ++run)
            std::printf("    run %d: bare %.0f / %.0f ms, first %.0f ms, second %.0f ms\n", run + 1, bare_fresh[run],
                        bare_here[run], first[p][run], second[p][run]);
    }
}

// The views as the user scrolls them, over HTTP on one connection of a freshly loaded program, in
// `rounds` rounds of a fresh program each; the programs compared take turns within each round.
void views_over_http(const fs::path& folder, std::size_t nx, std::size_t ny, std::size_t nz, int rounds) {
    constexpr int REQUESTS = 200;
    const std::pair<const char*, std::size_t> planes[] = {{"axial", nz}, {"coronal", ny}, {"sagittal", nx}};
    const std::size_t n = programs.size();
    // [program][plane] request times, and the floor's for the same PNG.
    std::vector<std::vector<std::vector<double>>> times(n, std::vector<std::vector<double>>(3)),
        floors(n, std::vector<std::vector<double>>(3));
    std::vector<std::size_t> png_sizes(3);
    std::vector<std::vector<std::string>> others(n);
    Floor floor;
    std::mt19937 random(7);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t p = 0; p < n; ++p) {
            Program program(program_root(), programs[p]);
            program.load(folder);
            for (std::size_t k = 0; k < 3; ++k) {
                const auto [name, extent] = planes[k];
                std::vector<std::string> paths;
                for (int i = 0; i < REQUESTS; ++i)
                    paths.push_back("/volume/slice/" + std::string(name) + "/" + std::to_string(random() % extent));
                // The floor answers the middle slice's PNG, a typical size.
                std::string png;
                time_gets(program.client(), {"/volume/slice/" + std::string(name) + "/" + std::to_string(extent / 2)}, &png);
                png_sizes[k] = png.size();
                time_gets(program.client(), std::vector<std::string>(paths.begin(), paths.begin() + 20), nullptr);
                const auto got = time_gets(program.client(), paths, nullptr);
                times[p][k].insert(times[p][k].end(), got.begin(), got.end());
                floor.time(png, "image/png", 1);
                const auto bare = floor.times(REQUESTS);
                floors[p][k].insert(floors[p][k].end(), bare.begin(), bare.end());
            }
            if (round > 0) continue;
            char line[256];
            for (int step : {4, 2, 1}) {
                std::string bytes;
                const int requests = step == 1 ? 5 : 20;
                const std::vector<std::string> paths(requests, "/volume/vtkdata?step=" + std::to_string(step));
                const Stats s = stats(time_gets(program.client(), paths, &bytes));
                const Stats f = floor.time(bytes, "application/octet-stream", requests);
                std::snprintf(line, sizeof line,
                              "  vtkdata step %d   median %6.2f ms  p95 %6.2f ms   bare server, same %zu bytes: "
                              "median %6.2f ms, ratio %.1f\n",
                              step, s.median, s.p95, bytes.size(), f.median, s.median / f.median);
                others[p].push_back(line);
            }
            std::vector<std::string> paths;
            for (int i = 0; i < 20; ++i) paths.push_back("/volume/render3d?yaw=" + std::to_string(18 * i) + "&pitch=10");
            std::string png;
            const Stats s = stats(time_gets(program.client(), paths, &png));
            const Stats f = floor.time(png, "image/png", 20);
            std::snprintf(line, sizeof line,
                          "  render3d         median %6.2f ms  p95 %6.2f ms   bare server, same %zu-byte PNG: "
                          "median %5.2f ms, ratio %.1f\n",
                          s.median, s.p95, png.size(), f.median, s.median / f.median);
            others[p].push_back(line);
        }
    }
    std::printf("views over HTTP on one connection, %d requests each in each of %d fresh programs (p95 target < 4 ms):\n",
                REQUESTS, rounds);
    for (std::size_t p = 0; p < n; ++p) {
        std::printf("%s", program_label(p).c_str());
        for (std::size_t k = 0; k < 3; ++k) {
            const Stats s = stats(times[p][k]), f = stats(floors[p][k]);
            std::printf("  slice %-8s median %6.2f ms  p95 %6.2f ms   bare server, same %zu-byte PNG: p95 %5.2f ms, "
                        "ratio %.1f\n",
                        planes[k].first, s.median, s.p95, png_sizes[k], f.p95, s.p95 / f.p95);
        }
        for (const auto& line : others[p]) std::printf("%s", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    self_program = fs::absolute(argv[0]);
    std::size_t nx = 600, ny = 600, nz = 450;
    fs::path folder;
    bool keep = false, views_only = false, given_program = false;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--load-only" && i + 1 < argc) return load_only(argv[i + 1]);
        if (a == "--bare-only" && i + 1 < argc) return bare_only(argv[i + 1]);
        if (a == "--size" && i + 3 < argc) {
            nx = std::stoul(argv[++i]);
            ny = std::stoul(argv[++i]);
            nz = std::stoul(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--settle" && i + 1 < argc) {
            settle_seconds = std::max(0.0, std::stod(argv[++i]));
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--views-only") {
            views_only = true;
        } else if (a == "--program" && i + 1 < argc) {
            if (!given_program) programs.clear();
            given_program = true;
            programs.push_back(fs::absolute(argv[++i]).string());
        }
    }
    if (folder.empty()) {
        folder = fs::temp_directory_path() / ("qv-volume-bench-" + std::to_string(nx) + "x" + std::to_string(ny) + "x" +
                                              std::to_string(nz));
    }
    std::printf("volume benchmark: %zu x %zu x %zu voxels, %u cores, load average %s at the start\n", nx, ny, nz,
                std::thread::hardware_concurrency(), load_average().c_str());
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
    warm(sources::read_names(folder));
    if (!views_only) loads_over_http(folder, runs);
    views_over_http(folder, nx, ny, nz, runs);
    const auto finish = [&] {
        std::printf("load average at the end: %s\n", load_average().c_str());
        if (!keep && folder.string().find("qv-volume-bench-") != std::string::npos) fs::remove_all(folder);
        return 0;
    };
    if (views_only) return finish();

    // The in-process load's phases and peak memory, in a process of its own.
    double first_ms = 0, list_ms = 0, read_ms = 0, whole_ms = 0, rss_mb = 0;
    {
        const std::vector<double> v = numbers_after(run_self("--load-only", folder), "LOAD ");
        if (v.size() == 5) first_ms = v[0], list_ms = v[1], read_ms = v[2], whole_ms = v[3], rss_mb = v[4];
    }
    const double voxels = static_cast<double>(nx) * ny * nz;
    const double budget_mb = voxels * 4.4 / 1e6 + 100;
    std::printf("load in-process (a process of its own):\n");
    std::printf("  first load                    %8.1f ms\n", first_ms);
    std::printf("  phases: series listing        %8.1f ms\n", list_ms);
    std::printf("          read, orient, shrink, window, voxel file %8.1f ms\n", read_ms);
    std::printf("  later whole load              %8.1f ms\n", whole_ms);
    std::printf("  peak resident memory          %8.1f MB   budget %.1f MB, ratio %.2f (target <= 1.00)\n", rss_mb,
                budget_mb, rss_mb / budget_mb);

    // Views on a loaded volume.
    sessions::CaseScope scope("bench");
    volume::load_volume(folder.string());
    const auto v = sessions::require_volume();
    std::mt19937 random(7);
    const auto shape = shape_of(v->array);
    std::printf("in-process slices with PNG encoding (warm):\n");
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
        std::printf("  %-8s median %6.2f ms  p95 %6.2f ms (image alone: median %5.2f ms)\n", name, s.median, s.p95,
                    image.median);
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
        const double before = bench::peak_resident_mb();
        const auto t = Clock::now();
        auto bytes = volume::vtkdata(*v, step);
        const double took = ms_since(t);
        std::printf("vtkdata step %d: %8.1f ms, %zu bytes, peak memory grew %.1f MB\n", step, took, bytes.bytes.size(),
                    bench::peak_resident_mb() - before);
    }
    {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) {
            const auto t = Clock::now();
            auto png = encode_png_grey(volume::render3d(*v, 20.0 * i, 10, 45), -1);
            times.push_back(ms_since(t));
        }
        const Stats s = stats(times);
        std::printf("render3d in-process: median %6.2f ms  p95 %6.2f ms\n", s.median, s.p95);
    }
    sessions::close_current();
    return finish();
}
