// The AI job through the real server: status and start answers, the job's progress and end, the
// cache found again, failures, and the canal route over a finished result.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "canal_fixture.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/segment/segment.h"
#include "fixtures/ai/models.h"
#include "http/serve.h"
#include "http/server.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::ai_seg {
namespace {

using test::Serving;

// The loaded CT `ct` with voxel size `spacing` (mm), read from `source` and kept in `file`.
std::shared_ptr<sessions::Volume> ct_volume(const Array3<std::int16_t>& ct, Spacing spacing, const std::string& source,
                                            const std::string& file = "") {
    auto v = std::make_shared<sessions::Volume>();
    v->array = ct;
    v->spacing = spacing;
    v->source = source;
    v->file = file;
    return v;
}

// A band CT of 40 x 36 x 30 voxels (x, y, z) at 0.5 mm: HU bands 5 voxels wide along x.
std::shared_ptr<const sessions::Volume> band_volume(const std::string& source, const std::string& file) {
    // The index is a band number: x is the last axis and so runs fastest, which makes i % 40 the x
    // position and (i % 40) / 5 a value from 0 to 7. For i = 52 the voxel lies at x = 12, band 2,
    // 100 HU; the cache test expects label 5 there.
    constexpr std::int16_t hu[] = {-1000, 40, 100, 400, 500, 1500, 1700, 2600};
    // Dimensions go in the order z, y, x, the reverse of the order in which the size is usually
    // spoken.
    Array3<std::int16_t> ct(30, 36, 40);
    for (std::size_t i = 0; i < ct.size(); ++i) ct.data()[i] = hu[(i % 40) / 5];
    return ct_volume(ct, {0.5, 0.5, 0.5}, source, file);
}

// A stand-in network that holds every run until the test lets it go, to see a job while it runs.
struct Gate {
    // The mutex guards both counters. A run may go on while runs is below allowed, so the two
    // numbers only grow and are never reset within a test.
    std::mutex m;
    std::condition_variable cv;
    int allowed = 0, runs = 0;
    // Permits add up: allow(3) followed by allow(100) lets 103 runs through in total. notify_all
    // wakes every waiting run, and each checks the counters again for itself.
    void allow(int n) {
        std::lock_guard l(m);
        allowed += n;
        cv.notify_all();
    }
};
class GatedSession : public ai_models::Session {
public:
    explicit GatedSession(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
    std::string first_input() const override { return "ct"; }
    std::vector<std::string> providers() const override { return {ai_models::CPU_PROVIDER}; }
    ai_models::Output run(const std::string&, std::span<const float> block, const std::array<std::int64_t, 5>& shape) override {
        std::unique_lock l(gate_->m);
        // Waiting releases the mutex, so allow() can take it from the test's thread. The condition
        // is tested before the first sleep, so a permit given before the run arrives is not lost.
        gate_->cv.wait(l, [&] { return gate_->runs < gate_->allowed; });
        ++gate_->runs;
        ai_models::Output out;
        // The answer has four axes, the class axis first and then the block's last three, unlike
        // the five axes of the input. Six classes match what the installed metadata names; another
        // count would end the job with an error.
        out.shape = {6, shape[2], shape[3], shape[4]};
        out.values.assign(6 * block.size(), 0.0f);   // every class ties: background
        return out;
    }
private:
    std::shared_ptr<Gate> gate_;
};
class GatedRuntime : public ai_models::Runtime {
public:
    explicit GatedRuntime(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
    std::vector<std::string> available_providers() override { return {ai_models::CPU_PROVIDER}; }
    std::shared_ptr<ai_models::Session> open(const fs::path&, const ai_models::SessionSettings&) override {
        // Path and settings are ignored, and each session opened shares the one gate, so its run
        // count covers the whole job however many sessions are opened.
        return std::make_shared<GatedSession>(gate_);
    }
private:
    std::shared_ptr<Gate> gate_;
};

// Each test gets a temporary data folder, a fake platform pointing at it and a running server. The
// session and the runtime are global to the process, so they are put back by hand on the way out.
class AiRoutes : public ::testing::Test {
protected:
    AiRoutes() : app("Quorvane", "0.1.10") {
        fake->data_dir = root;
        fake->program = root / "program";
        // Drops any runtime installed by hand, so a test starts without the gated one unless it
        // installs it itself.
        ai_models::install_runtime(nullptr);
        app.include(router());
        server = std::make_unique<Serving>(app);
    }
    ~AiRoutes() override {
        // Jobs end first, while the server, the session's volume and the temporary folder still
        // exist. The members are destroyed only after this body, so a job still running then could
        // read or write in a folder being removed.
        wait_for_jobs();
        server.reset();
        sessions::session()->set_volume(nullptr);
        sessions::session()->set_arch(std::make_shared<sessions::Arch>());
        ai_models::install_runtime(nullptr);
    }
    // Every network is installed under the same MODEL name, so a second call in one test takes the
    // place of the first model.
    void install(const std::string& network = "pointwise.onnx") {
        testing::install_model(root / "models", MODEL, network, testing::band_metadata(0.5, 16));
    }
    // The job table lives as long as the process: each test's series get names of their own.
    void load(const std::string& series) {
        // The source becomes the test's name, a hyphen and the series. A test that passes the
        // series to another process must therefore read it back from the current volume, not use
        // the short name.
        const std::string source = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + series;
        sessions::session()->set_volume(band_volume(source, (root / (source + ".npy")).string()));
    }
    std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = method == "GET" ? server->client().Get(path) : server->client().Post(path, body, "application/json");
        // No HTTP answer at all becomes status 0 with a null body, so the expectation fails with
        // readable values instead of dereferencing an empty result.
        if (!r) return {0, Json()};
        return {r->status, Json::parse(r->body)};
    }
    Json status() { return call("GET", "/volume/ai/status").second; }
    std::string probe(const std::string& series) const;
    // Names are collected in the order the answer holds them. The expected lists are not
    // alphabetical, so comparing with them checks the order of the fields as well as their
    // presence.
    std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    }

    // Declaration order matters: root is read from scratch, and the server works on app.
    // Destruction runs backwards, so the server goes before the app and the temporary folder goes
    // last.
    testing::TempFolder scratch{"qv-ai-routes"};
    fs::path root = scratch.path();
    testing::FakePlatformScope fake;
    http::App app;
    std::unique_ptr<Serving> server;
};

// What a second process, started on the same data folder, finds for the series.
std::string AiRoutes::probe(const std::string& series) const {
    // The single quotes keep a folder path with blanks together as one argument; neither the path
    // nor the series may contain a single quote itself.
    const std::string command = std::string(QV_AI_CACHE_PROBE) + " '" + root.string() + "' '" + series + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // This text equals none of the expected answers, so a failed launch shows up by name in the
    // comparison.
    if (!pipe) return "no process";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    // Only the final newline is cut, so callers can compare with plain text such as "done 1/1 0".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A status with these keys alone means that no job is known, so tests compare with this list to
// show that nothing was started or found.
const std::vector<std::string> IDLE_KEYS{"state", "installed", "credit"};
const std::vector<std::string> JOB_KEYS{"state", "done", "total", "error", "seconds", "installed", "credit"};

TEST_F(AiRoutes, WithoutAVolumeTheStatusIsIdleAndAStartIsRefused) {
    const Json s = status();
    EXPECT_EQ(keys(s), IDLE_KEYS);
    EXPECT_EQ(s["state"], "idle");
    EXPECT_EQ(s["installed"], false);
    EXPECT_EQ(s["credit"], CREDIT);
    // Neither a volume nor a model is there, and the missing volume is what gets reported. Once a
    // volume is loaded, the same call below answers 404 for the model.
    EXPECT_EQ(call("POST", "/volume/ai/start"), std::make_pair(400, Json{{"detail", "Load a volume first."}}));
    EXPECT_EQ(call("POST", "/volume/nerve_ai"), std::make_pair(409, Json{{"detail", "Run the AI segmentation first."}}));
    EXPECT_EQ(done_result(), nullptr);
    load("series-a");
    EXPECT_EQ(keys(status()), IDLE_KEYS) << "a volume without a job or a cache file is idle too";
    EXPECT_EQ(call("POST", "/volume/ai/start"), std::make_pair(404, Json{{"detail", "The AI model is not installed."}}));
}

TEST_F(AiRoutes, AJobRunsToDoneIsCachedAndIsFoundAgain) {
    install();
    load("series-a");
    auto [code, started] = call("POST", "/volume/ai/start");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(keys(started), JOB_KEYS);
    // The job runs on its own thread and may finish before the answer is written, so both states
    // are right here. The gated test further down is the one that pins the running state.
    EXPECT_TRUE(started["state"] == "running" || started["state"] == "done") << started.dump();
    wait_for_jobs();
    const Json done = status();
    EXPECT_EQ(done["state"], "done") << done.dump();
    // One step per tile the network ran. A result taken from the cache would count 1 of 1, which
    // is how later checks tell the two apart.
    EXPECT_EQ(done["done"], 27);
    EXPECT_EQ(done["total"], 27);
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_TRUE(done["seconds"].is_number_integer());
    EXPECT_EQ(done["installed"], true);
    // A start of a finished job changes nothing.
    EXPECT_EQ(call("POST", "/volume/ai/start").second, done);

    // The key is derived from the current volume, so it has to be taken while series-a is loaded.
    const auto key = *_key();
    const fs::path file = _cache_file(key);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(file.filename().string().size(), 27u);
    const auto cached = _load(key);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->labels.shape(), (std::array<std::size_t, 3>{30, 36, 40}));
    // x = 12 falls in the third band, 12 / 5 = 2, whose value is 100 HU.
    EXPECT_EQ(cached->labels(0, 0, 12), 5) << "the canal band";
    ASSERT_NE(done_result(), nullptr);
    // A new process finds the result in the cache as a finished job of one step and no seconds.
    const std::string series = sessions::current_volume()->source;
    EXPECT_EQ(probe(series), "done 1/1 0");
    EXPECT_EQ(probe(series + "-other"), "none");

    // Another volume's start drops this finished record; the cache brings it back as done 1 of 1.
    load("series-b");
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    load("series-a");
    const Json again = status();
    EXPECT_EQ(again["state"], "done");
    EXPECT_EQ(again["done"], 1);
    EXPECT_EQ(again["total"], 1);
    EXPECT_EQ(again["seconds"], 0);
    // Without the model files: not installed, no start, but the cached result still serves.
    fs::remove_all(root / "models");
    EXPECT_EQ(status()["installed"], false);
    EXPECT_EQ(status()["state"], "done");
    // The same start answered with the finished job while the model was installed; without the
    // files it is refused although a result exists.
    EXPECT_EQ(call("POST", "/volume/ai/start").first, 404);
    EXPECT_NE(done_result(), nullptr);
}

TEST_F(AiRoutes, ANewlyInstalledModelRunsAfresh) {
    install();
    load("series-a");
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    ASSERT_EQ(status()["state"], "done");
    // The model's files are installed again: the old model's result is neither the job nor a cache hit.
    const fs::path metadata = root / "models" / (MODEL + ".json");
    // Only the modification time changes, the contents stay the same, so this shows that the time
    // is part of what identifies a model. Adding to the file's own time makes the change certain
    // even where clocks are coarse.
    fs::last_write_time(metadata, fs::last_write_time(metadata) + std::chrono::hours(1));
    EXPECT_EQ(keys(status()), IDLE_KEYS);
    EXPECT_EQ(done_result(), nullptr);
    EXPECT_EQ(probe(sessions::current_volume()->source), "none") << "a fresh process sees the new model too";
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    const Json again = status();
    EXPECT_EQ(again["state"], "done");
    EXPECT_EQ(again["done"], 27) << "the network ran again";
}

TEST_F(AiRoutes, AFreshProcessRemovesWhatAKilledWriteLeft) {
    // No model is installed here: a key and a cache file name can be had from the volume alone.
    load("series-a");
    fs::create_directories(root / "ai_cache");
    const fs::path left = root / "ai_cache" / (_cache_file(*_key()).filename().string() + ".0badf00d.part");
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the other process starts.
    std::ofstream(left) << "cut short";
    EXPECT_EQ(probe(sessions::current_volume()->source), "none");
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(AiRoutes, ARunningJobReportsEachTileAndIsStartedOnce) {
    install();
    auto gate = std::make_shared<Gate>();
    // The gate has to be in place before the start, since the job opens its session from the
    // runtime installed at that time.
    ai_models::install_runtime(std::make_unique<GatedRuntime>(gate));
    load("series-a");
    const Json first = call("POST", "/volume/ai/start").second;
    // With no permits given, the first tile cannot finish, so running is the only possible state
    // and the answers up to allow(3) do not depend on timing.
    EXPECT_EQ(first["state"], "running");
    EXPECT_EQ(first["seconds"], nullptr);
    EXPECT_EQ(first["error"], nullptr);
    EXPECT_EQ(call("POST", "/volume/ai/start").second["state"], "running");
    EXPECT_EQ(call("POST", "/volume/nerve_ai").first, 409) << "no result while the job runs";
    EXPECT_EQ(done_result(), nullptr);
    // Three tiles finish and the fourth blocks inside run(), so the count stops at 3 and stays
    // there for the loop below to see.
    gate->allow(3);
    Json s;
    // At most 500 pauses of 10 ms, about five seconds besides the calls themselves. On a timeout
    // the last status is kept and the expectations after the loop report it.
    for (int i = 0; i < 500; ++i) {
        s = status();
        if (s["done"] == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s["done"], 3);
    EXPECT_EQ(s["total"], 27);
    EXPECT_EQ(s["state"], "running");
    // This must come before wait_for_jobs(), which would otherwise wait for a job that is itself
    // waiting for a permit. 103 permits are more than the 27 tiles need.
    gate->allow(100);
    wait_for_jobs();
    EXPECT_EQ(status()["state"], "done");
    // Read without the mutex, which is fine once the job has ended. A second job from the repeated
    // start would have pushed the count above 27.
    EXPECT_EQ(gate->runs, 27) << "one job thread ran every tile once";
}

TEST_F(AiRoutes, AFailedJobReportsItsMessageAndAStartRunsItAgain) {
    install("four_channels.onnx");
    load("series-a");
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    const Json failed = status();
    EXPECT_EQ(failed["state"], "error");
    EXPECT_EQ(failed["error"], "The model answers 4 classes, but its metadata names 6.");
    EXPECT_EQ(failed["seconds"], nullptr);
    EXPECT_EQ(call("POST", "/volume/nerve_ai").first, 409);
    // The network with the right number of classes replaces the failing one while the same series
    // stays loaded, so the next start has to get past the recorded error.
    install();
    ai_models::install_runtime(nullptr);
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    EXPECT_EQ(status()["state"], "done");
}

TEST_F(AiRoutes, AStartIsRefusedWhenMemoryIsShort) {
    install();
    load("series-a");
    // Lowered only after the model and the volume are in place, so that memory is the one thing
    // left to refuse the start.
    fake->ram = 1000;
    const auto [code, body] = call("POST", "/volume/ai/start");
    EXPECT_EQ(code, 507);
    EXPECT_NE(body["detail"].get<std::string>().find("Not enough free memory"), std::string::npos) << body.dump();
    // A refusal leaves no record behind, unlike a job that started and failed, whose status stays
    // "error".
    EXPECT_EQ(keys(status()), IDLE_KEYS) << "nothing was started";
}

TEST_F(AiRoutes, AJobStaysDoneWhenOnlyItsCacheCopyFails) {
    install();
    load("series-a");
    // The cache folder exists but its file name is taken by a folder: the rename cannot replace it.
    fs::create_directories(_cache_file(*_key()) / "blocker");
    call("POST", "/volume/ai/start");
    wait_for_jobs();
    const Json s = status();
    EXPECT_EQ(s["state"], "done") << s.dump();
    // Nothing could be written to the cache, so this result can only come from the job's own
    // record in memory.
    EXPECT_NE(done_result(), nullptr);
}

TEST_F(AiRoutes, TheCanalRouteTracesACachedResult) {
    // A CT of the label grid's own size, whose cached labels hold the two canal tubes.
    auto ct = ct_volume(Array3<std::int16_t>(20, 80, 120),
                        {tubes_fixture::VOXEL, tubes_fixture::VOXEL, tubes_fixture::VOXEL}, "canal-series");
    sessions::session()->set_volume(ct);
    EXPECT_EQ(call("POST", "/volume/nerve_ai").first, 409);
    // Saving under the current volume's key stands in for a finished job, so neither a model nor a
    // run is needed. The volume has to be set first because the key comes from it.
    _save(*_key(), tubes_fixture::tubes(1.0, 4.0));
    const auto [code, body] = call("POST", "/volume/nerve_ai");
    ASSERT_EQ(code, 200) << body.dump();
    ASSERT_EQ(keys(body["sides"]), (std::vector<std::string>{"right", "left"}));
    for (const char* side : {"right", "left"}) {
        const Json& points = body["sides"][side]["points"];
        EXPECT_EQ(keys(body["sides"][side]), std::vector<std::string>{"points"});
        // Points 1 and 2 are compared below, so at least three are required before they are
        // indexed.
        ASSERT_GE(points.size(), 3u) << side;
        EXPECT_EQ(keys(points[0]), (std::vector<std::string>{"p", "i", "s"}));
        const Json& a = points[1]["p"];
        const Json& b = points[2]["p"];
        // This is the straight distance between two neighbours, which on a curved canal is
        // slightly less than the distance along it; the tolerance leaves room for that.
        const double gap = std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>(),
                                      a[2].get<double>() - b[2].get<double>());
        EXPECT_NEAR(gap, NERVE_POINT_EVERY, 0.3) << side << " points are about 7.5 mm apart";
    }

    // Labels without the canal class answer no side at all.
    ct = std::make_shared<sessions::Volume>(*ct);
    // A new source gives the copy a key of its own, so the tubes saved above are not found for it.
    // The first volume is copied, not changed, because the session still holds it.
    ct->source = "canal-free-series";
    sessions::session()->set_volume(ct);
    LabelVolume none = tubes_fixture::tubes(1.0, 4.0);
    std::replace(none.labels.data(), none.labels.data() + none.labels.size(), CANAL, std::uint8_t{0});
    _save(*_key(), none);
    // A result without canals is still a result: the answer is 200 with an empty object, while 409
    // is kept for having no result at all.
    EXPECT_EQ(call("POST", "/volume/nerve_ai"), std::make_pair(200, Json{{"sides", Json::object()}}));
}

// A CT of 20 x 24 x 28 voxels at 0.25 mm whose cached AI labels (10 x 12 x 14 at 0.5 mm) hold the
// upper bone in the box z 1..2, y 2..4, x 3..6 and, when asked, the mandible in z 6..8, y 5..9, x 2..11.
void load_with_labels(const std::string& series, bool mandible = true) {
    const std::string source = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-") + series;
    // Both grids span the same space: 20 slices of 0.25 mm and 10 slices of 0.5 mm are each 5 mm,
    // and likewise for y and x.
    sessions::session()->set_volume(ct_volume(Array3<std::int16_t>(20, 24, 28), {0.25, 0.25, 0.25}, source, source + ".npy"));
    LabelVolume ai{Array3<std::uint8_t>(10, 12, 14), {0.5, 0.5, 0.5}, {0, 0, 0}};
    for (std::size_t z = 1; z <= 2; ++z)
        for (std::size_t y = 2; y <= 4; ++y)
            for (std::size_t x = 3; x <= 6; ++x) ai.labels(z, y, x) = UPPER_BONE;
    // The flag sits in the loop's condition, so with false the loop body never runs and the class
    // has no voxel. With true it marks 3 x 5 x 10 = 150 voxels.
    for (std::size_t z = 6; mandible && z <= 8; ++z)
        for (std::size_t y = 5; y <= 9; ++y)
            for (std::size_t x = 2; x <= 11; ++x) ai.labels(z, y, x) = MANDIBLE;
    // One canal voxel in the far corner: it belongs to no bone, so it must not enlarge a segment's
    // box or voxel count.
    ai.labels(9, 11, 13) = CANAL;
    _save(*_key(), ai);
}

std::vector<segment::Record> stored() {
    // The records are copied out of the store, so a list taken earlier keeps its values when a
    // later call changes the store.
    return segment::with_store([](segment::Store& s) { return s.segs; });
}

TEST_F(AiRoutes, ApplyingMakesTheBoneSegmentsOnTheAiGrid) {
    EXPECT_EQ(call("POST", "/segment/ai/apply", "{}"), std::make_pair(409, Json{{"detail", "Run the AI segmentation first."}}))
        << "no volume";
    load("series-a");
    // The missing result is reported before the parts are looked at.
    EXPECT_EQ(call("POST", "/segment/ai/apply", R"({"parts": []})").first, 409) << "no result, even for nothing";
    EXPECT_TRUE(stored().empty());

    load_with_labels("series-b");
    const auto [code, body] = call("POST", "/segment/ai/apply", "{}");
    ASSERT_EQ(code, 200) << body.dump();
    EXPECT_EQ(keys(body), (std::vector<std::string>{"segments", "can_undo", "made", "found", "id"}));
    EXPECT_EQ(body["made"], Json::array({"maxilla", "mandible"}));
    EXPECT_EQ(body["found"], Json::array()) << "no teeth classes: no tooth segmentation";
    EXPECT_EQ(body["can_undo"], false);
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    const segment::Record& maxilla = records[0];
    const segment::Record& mandible = records[1];
    EXPECT_EQ(body["id"], mandible.id);
    EXPECT_EQ(maxilla.kind, "maxilla");
    EXPECT_EQ(mandible.kind, "mandible");
    // The AI grid's voxels, cropped with a margin of two, not resampled to the CT's 0.25 mm.
    EXPECT_EQ(mandible.spacing, (Spacing{0.5, 0.5, 0.5}));
    // Given as x, y, z in mm. The box z 6..8, y 5..9, x 2..11 grows by two voxels to z 4..10, y
    // 3..11, x 0..13, and z is cut at the last slice, 9. The first voxel (0, 3, 4) times 0.5 mm is
    // (0, 1.5, 2), and the mask keeps 6 x 9 x 14 voxels.
    EXPECT_EQ(mandible.first, (imaging::Point3{0.0, 1.5, 2.0}));
    EXPECT_EQ(mandible.mask->shape(), (std::array<std::size_t, 3>{6, 9, 14}));
    EXPECT_EQ(mandible.voxels, 3 * 5 * 10);
    // Here the margin is cut at the low end: z would start at 1 - 2 = -1 and becomes 0, y starts
    // at 0, and x at 1, which is 0.5 mm.
    EXPECT_EQ(maxilla.first, (imaging::Point3{0.5, 0.0, 0.0}));
    EXPECT_EQ(maxilla.voxels, 2 * 3 * 4);
    // 150 voxels of 0.125 mm3 make 18.75 mm3. The tolerance accepts a value rounded to one decimal
    // either way, 18.7 or 18.8.
    EXPECT_NEAR(body["segments"][1]["mm3"].get<double>(), 150 * 0.125, 0.051);

    // Again: the same segments, replaced in place.
    const Json again = call("POST", "/segment/ai/apply", "{}").second;
    EXPECT_EQ(again["id"], body["id"]);
    EXPECT_EQ(again["segments"][0]["id"], body["segments"][0]["id"]);
    // The ids stay but the version changes even though the labels are the same, so a holder of the
    // old version can tell that the segment was written again.
    EXPECT_NE(again["segments"][1]["version"], body["segments"][1]["version"]);
    EXPECT_EQ(stored().size(), 2u);
}

// Labels of one CT never go into the store of a CT loaded while they were turned into segments.
TEST_F(AiRoutes, ApplyingIsRefusedWhenAnotherCtIsLoadedMeanwhile) {
    load_with_labels("series-a");
    const std::shared_ptr<const sessions::Volume> second =
        ct_volume(Array3<std::int16_t>(36, 32, 44), {0.4, 0.4, 0.5}, "second-series", "second.npy");
    std::string painted;
    // The hook runs during the apply request, after it has taken the first CT. It loads the second
    // one and paints on it, so the request finds the session changed when it comes to store its
    // segments.
    segment::set_ct_taken_hook([&] {
        sessions::session()->set_volume(second);
        painted = segment::with_store(second.get(), [&](segment::Store& s) {
            // No segment is named, so the stroke creates one, which the store lists with the kind
            // "drawn".
            segment::brush(s, second.get(), segment::BrushStroke{std::nullopt, {{6, 5, 7}}, 1.5, false});
            return s.segs.at(0).version;
        });
    });
    const auto answer = call("POST", "/segment/ai/apply", "{}");
    // The hook holds references to this test's local variables, so it is removed before any check
    // and before they go out of scope.
    segment::set_ct_taken_hook(nullptr);
    EXPECT_EQ(answer, std::make_pair(409, Json{{"detail", "The CT was changed while this was computed: run it again."}}));
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "drawn");
    // The same version as right after the stroke shows that the refused request did not touch the
    // new CT's segment.
    EXPECT_EQ(records[0].version, painted);
    EXPECT_TRUE(segment::with_store([](segment::Store& s) { return !s.undo.empty(); })) << "the stroke can be undone";
}

TEST_F(AiRoutes, ApplyingMakesOnlyTheKnownPartsAskedFor) {
    load_with_labels("series-a");
    struct Case {
        const char* body;
        Json made;
    };
    // The cases share one store and run in this order. The labels hold no teeth, names match by
    // exact case, and unknown names are passed over without an error. A part named twice is made
    // once, so a single mandible is left at the end.
    for (const Case& c : {Case{R"({"parts": []})", Json::array()},
                          Case{R"({"parts": ["teeth"]})", Json::array()},
                          Case{R"({"parts": ["Maxilla", "canal", "bone"]})", Json::array()},
                          Case{R"({"parts": ["mandible", "mandible"]})", Json::array({"mandible"})}}) {
        const auto [code, body] = call("POST", "/segment/ai/apply", c.body);
        ASSERT_EQ(code, 200) << c.body << body.dump();
        EXPECT_EQ(body["made"], c.made) << c.body;
        EXPECT_EQ(body["found"], Json::array()) << c.body;
        EXPECT_EQ(body.contains("id"), !c.made.empty()) << c.body;
    }
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "mandible");
    // Unknown names within a list are accepted, but a plain string in place of the list is
    // refused.
    EXPECT_EQ(call("POST", "/segment/ai/apply", R"({"parts": "maxilla"})").first, 422);
}

TEST_F(AiRoutes, AnEmptyAiClassLeavesTheSegmentOfItsKindAlone) {
    load_with_labels("series-a", false);
    // A mandible the bone route made earlier.
    imaging::PlacedMask earlier{Array3<std::uint8_t>(1, 1, 1), {1, 1, 1}, {7, 7, 7}};
    earlier.array(0, 0, 0) = 1;
    // Stored before the request, so it takes the first place in the store and has an id and a
    // version to compare afterwards.
    const auto old = segment::add("mandible", earlier);
    ASSERT_TRUE(old);
    const std::string version = stored()[0].version;
    const auto [code, body] = call("POST", "/segment/ai/apply", R"({"parts": ["maxilla", "mandible"]})");
    ASSERT_EQ(code, 200) << body.dump();
    EXPECT_EQ(body["made"], Json::array({"maxilla"}));
    // The answer lists the maxilla first although the store, read below, holds the older mandible
    // first, so positions in the two lists must not be mixed.
    EXPECT_EQ(body["id"], body["segments"][0]["id"]) << "the maxilla is the last bone made";
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, *old);
    EXPECT_EQ(records[0].version, version);
    EXPECT_EQ(records[0].first, (imaging::Point3{7, 7, 7}));
}

TEST_F(AiRoutes, TheCanalRoutePlacesThePointsAlongTheCasesArch) {
    sessions::session()->set_volume(ct_volume(Array3<std::int16_t>(20, 80, 120),
                                              {tubes_fixture::VOXEL, tubes_fixture::VOXEL, tubes_fixture::VOXEL},
                                              "canal-arch-series"));
    _save(*_key(), tubes_fixture::tubes(1.0, 4.0));
    // A straight arch across the grid, 10 samples from x 0 (the right end) to x 59.4 mm.
    auto arch = std::make_shared<sessions::Arch>();
    // The samples lie 6.6 mm apart on a line of constant y, so the arc position of sample k is
    // simply 6.6 * k.
    for (int k = 0; k < 10; ++k) {
        arch->x.push_back(6.6 * k);
        arch->y.push_back(30.0);
    }
    sessions::session()->set_arch(arch);
    const Json sides = call("POST", "/volume/nerve_ai").second["sides"];
    ASSERT_EQ(keys(sides), (std::vector<std::string>{"right", "left"})) << sides.dump();
    for (const char* side : {"right", "left"})
        for (const Json& point : sides[side]["points"]) {
            // The tubes stay inside the arch's ends, so each point sits at its nearest sample.
            const double x = point["p"][0].get<double>();
            // For x = 20 mm, 20 / 6.6 is about 3.03, so the point belongs to sample 3 and its arc
            // position is 19.8 mm.
            const long long nearest = std::lround(x / 6.6);
            EXPECT_EQ(point["i"], nearest) << side << point.dump();
            EXPECT_NEAR(point["s"].get<double>(), 6.6 * nearest, 1e-9) << side << point.dump();
            // Comparing two truth values checks both directions: points on the right side have
            // samples 0 to 4, and those on the left have 5 to 9.
            EXPECT_EQ(point["i"].get<int>() < 5, std::string(side) == "right") << point.dump();
        }

    // An arch with a single sample places the points as without an arch.
    arch = std::make_shared<sessions::Arch>();
    // One sample has no length or direction to measure along, so index 0 is the only one a point
    // can get.
    arch->x = {10.0};
    arch->y = {30.0};
    sessions::session()->set_arch(arch);
    const Json lone = call("POST", "/volume/nerve_ai").second["sides"];
    ASSERT_EQ(keys(lone), (std::vector<std::string>{"right", "left"})) << lone.dump();
    for (const char* side : {"right", "left"}) {
        EXPECT_EQ(lone[side]["points"][0]["s"], 0.0) << side;
        for (const Json& point : lone[side]["points"]) EXPECT_EQ(point["i"], 0) << side;
    }
}

// Rounding halves away from zero would turn 2.5 into 3, so the first line tells the two rules
// apart; 3.5 gives 4 under both.
TEST(Seconds, HalvesGoToTheEvenSecond) {
    EXPECT_EQ(whole_seconds(2.5), 2);
    EXPECT_EQ(whole_seconds(3.5), 4);
    EXPECT_EQ(whole_seconds(0.49), 0);
}

}  // namespace
}  // namespace qv::ai_seg
