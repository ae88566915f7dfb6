// Times the AI job through the real server: POST /volume/ai/start, then GET /volume/ai/status until
// "done", on the jaw phantom with the pointwise band network, splitting the wall time into the
// network's runs and everything else, with the process's peak memory; then the canal and apply
// routes on that result beside the bare work they stand on or the tooth route. Then one tile of a 3-D U-Net
// of nnU-Net's widths (random weights, made by make_unet.py with /usr/bin/python3): seconds per tile
// on the CPU and our code's share beside the network.
// Usage: ai_bench [--800] [--unet-patch P] [--unet-only]   (P default 128; 0 skips the U-Net;
// --unet-only skips the phantom, for profiling the tile alone)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "dicom_engine/ai_models/ai_models.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/ai/models.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

using bench::since;

// Time spent inside the network's runs, summed over every session.
std::atomic<long long> run_ns{0};

class TimedSession : public ai_models::Session {
public:
    explicit TimedSession(std::shared_ptr<ai_models::Session> s) : inner_(std::move(s)) {}
    std::string first_input() const override { return inner_->first_input(); }
    std::vector<std::string> providers() const override { return inner_->providers(); }
    ai_models::Output run(const std::string& input, std::span<const float> block,
                          const std::array<std::int64_t, 5>& shape) override {
        const auto t = Clock::now();
        auto out = inner_->run(input, block, shape);
        run_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
        return out;
    }
private:
    std::shared_ptr<ai_models::Session> inner_;
};

class TimedRuntime : public ai_models::Runtime {
public:
    std::vector<std::string> available_providers() override { return ort_->available_providers(); }
    std::shared_ptr<ai_models::Session> open(const fs::path& model, const ai_models::SessionSettings& s) override {
        return std::make_shared<TimedSession>(ort_->open(model, s));
    }
private:
    std::unique_ptr<ai_models::Runtime> ort_ = ai_models::onnx_runtime();
};


struct Outcome {
    double wall = 0, network = 0, peak = 0, before = 0;
    int tiles = 0;
    std::string state;
};

// One job from start to done over HTTP.
Outcome run_job(test::Serving& server, std::shared_ptr<const sessions::Volume> volume) {
    sessions::session()->set_volume(volume);
    run_ns = 0;
    bench::reset_peak();
    Outcome o;
    o.before = static_cast<double>(platform::process_usage().resident_bytes);
    const auto t = Clock::now();
    server.client().Post("/volume/ai/start", "", "application/json");
    Json s;
    for (;;) {
        auto r = server.client().Get("/volume/ai/status");
        s = Json::parse(r->body);
        if (s["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    o.wall = since(t);
    o.network = static_cast<double>(run_ns.load()) / 1e9;
    o.peak = static_cast<double>(platform::process_usage().peak_resident_bytes);
    o.tiles = s.value("total", 0);
    o.state = s["state"].get<std::string>() + (s["error"].is_string() ? ": " + s["error"].get<std::string>() : "");
    sessions::session()->set_volume(nullptr);
    return o;
}

std::shared_ptr<const sessions::Volume> phantom_volume(std::size_t nx, std::size_t ny, std::size_t nz, const std::string& source) {
    phantom::Params params;
    params.voxel_mm = 0.2;
    params.nx = nx;
    params.ny = ny;
    params.nz = nz;
    const auto t = Clock::now();
    phantom::Phantom p = phantom::generate(params);
    std::printf("phantom %zu x %zu x %zu at 0.2 mm generated in %.1f s\n", nx, ny, nz, since(t));
    auto v = std::make_shared<sessions::Volume>();
    v->array = p.voxels;
    v->spacing = p.spacing;
    v->small = testing::rounded_block_means(p.voxels);
    v->small_spacing = {p.spacing[0] * 4, p.spacing[1] * 4, p.spacing[2] * 4};
    v->source = source;
    v->file = source + ".npy";
    return v;
}

// The routes that use a finished result, over HTTP, beside the bare work they stand on.
void finished_routes(test::Serving& server, std::shared_ptr<const sessions::Volume> volume) {
    sessions::session()->set_volume(volume);
    const auto labels = ai_seg::done_result();
    if (!labels) {
        std::printf("no finished result to apply\n");
        return;
    }
    auto post = [&](const char* path, const char* body) {
        const auto r = server.client().Post(path, body, "application/json");
        if (!r || r->status != 200) std::printf("%s answered %d\n", path, r ? r->status : 0);
    };
    const double nerve = bench::median_seconds(3, [&] { post("/volume/nerve_ai", ""); });
    const double canal = bench::median_seconds(3, [&] { ai_seg::canal_paths(*labels, std::nullopt); });
    std::printf("POST /volume/nerve_ai: %.3f s; the canal paths alone %.3f s (ratio %.2f)\n", nerve, canal, nerve / canal);
    const double bones = bench::median_seconds(3, [&] { post("/segment/ai/apply", R"({"parts": ["maxilla", "mandible"]})"); });
    // The floor: one pass over the labels per bone to make its mask.
    const double masks = bench::median_seconds(3, [&] {
        for (std::uint8_t c : {ai_seg::UPPER_BONE, ai_seg::MANDIBLE}) {
            Array3<std::uint8_t> m(labels->labels.nz(), labels->labels.ny(), labels->labels.nx());
            for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = labels->labels.data()[i] == c;
        }
    });
    std::printf("POST /segment/ai/apply (bones): %.3f s; the two class masks alone %.3f s (ratio %.2f)\n", bones, masks,
                bones / masks);
    // The whole apply, teeth included, beside the tooth route, which runs the same teeth
    // segmentation with the same finished result as its guide.
    const double all = bench::median_seconds(3, [&] { post("/segment/ai/apply", "{}"); });
    const double teeth = bench::median_seconds(3, [&] { post("/segment/all-teeth", "{}"); });
    std::printf("POST /segment/ai/apply (bones and teeth): %.3f s; POST /segment/all-teeth %.3f s (ratio %.2f)\n", all,
                teeth, all / teeth);
    sessions::session()->set_volume(nullptr);
}

void report(const char* what, const Outcome& o, double ct_bytes) {
    const double outside = o.wall - o.network;
    std::printf("%s: %s, %d tiles, wall %.2f s, network %.2f s, outside the network %.2f s (%.0f%% of the wall)\n", what,
                o.state.c_str(), o.tiles, o.wall, o.network, outside, 100 * outside / o.wall);
    std::printf("%s: peak resident %.2f GB (%.2f GB before the start; the CT itself %.2f GB; peak / CT %.1f)\n", what,
                o.peak / 1e9, o.before / 1e9, ct_bytes / 1e9, o.peak / ct_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false, phantom = true;
    int unet_patch = 128;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--800") big = true;
        else if (a == "--unet-only") phantom = false;
        else if (a == "--unet-patch" && i + 1 < argc) unet_patch = std::atoi(argv[++i]);
    }
    const fs::path root = fs::temp_directory_path() / ("qv-ai-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
    const fs::path models = root / "Quorvane" / "models";
    std::printf("cores: %u logical (machine shared with other work)\n", std::thread::hardware_concurrency());

    ai_models::install_runtime(std::make_unique<TimedRuntime>());
    http::App app("Quorvane", "0.1.10");
    app.include(ai_seg::router());
    app.include(segment::router());
    test::Serving server(app);
    server.client().set_read_timeout(600, 0);

    // (a) The pointwise band network at 0.4 mm over a 0.2 mm CT: bin shrink by 2, tiles of 128.
    Json meta = testing::band_metadata(0.4, 128);
    testing::install_model(models, ai_seg::MODEL, "pointwise.onnx", meta);
    if (phantom) {
        auto volume = phantom_volume(600, 600, 450, "bench-600");
        const double ct = 600.0 * 600 * 450 * 2;
        report("600x600x450 pointwise", run_job(server, volume), ct);
        finished_routes(server, volume);
    }
    if (big) {
        auto volume = phantom_volume(800, 800, 800, "bench-800");
        report("800^3 pointwise", run_job(server, volume), 800.0 * 800 * 800 * 2);
    }

    // (b) One tile of a network of nnU-Net's widths: a CT exactly one tile large at the model's voxel.
    if (unet_patch > 0) {
        const fs::path unet = root / "unet.onnx";
        const std::string command = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/bench/ai/make_unet.py " + unet.string();
        if (std::system(command.c_str()) != 0) {
            std::printf("the U-Net could not be made (needs /usr/bin/python3 with onnx)\n");
        } else {
            fs::create_directories(models);
            fs::copy_file(unet, models / (ai_seg::MODEL + ".onnx"), fs::copy_options::overwrite_existing);
            Json m = testing::band_metadata(1.0, unet_patch);
            m.erase("norm");
            std::ofstream(models / (ai_seg::MODEL + ".json")) << m.dump();
            ai_models::install_runtime(std::make_unique<TimedRuntime>());
            auto v = std::make_shared<sessions::Volume>();
            Array3<std::int16_t> ct(unet_patch, unet_patch, unet_patch);
            for (std::size_t i = 0; i < ct.size(); ++i) ct.data()[i] = static_cast<std::int16_t>((i * 2654435761u) % 3000);
            v->array = ct;
            v->spacing = {1.0, 1.0, 1.0};
            v->source = "bench-unet";
            // Twice: the first run also builds the session.
            for (int round = 0; round < 2; ++round) {
                v = std::make_shared<sessions::Volume>(*v);
                v->source = "bench-unet-" + std::to_string(round);
                const Outcome o = run_job(server, v);
                std::printf("U-Net %d^3 tile (%s): %.2f s per tile, network %.2f s, ours %.3f s (%.1f%% outside the network)\n",
                            unet_patch, round == 0 ? "first, session built" : "second", o.wall / std::max(1, o.tiles),
                            o.network, o.wall - o.network, 100 * (o.wall - o.network) / o.wall);
            }
        }
    }
    ai_seg::wait_for_jobs();
    fs::remove_all(root);
    return 0;
}
