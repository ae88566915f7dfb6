// The model store with a stand-in inference library: where models are found, which sessions are
// built with which options and files, and how a GPU failure moves the work to the CPU for good.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "dicom_engine/ai_models/ai_models.h"
#include "fixtures/ai/models.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::ai_models {
namespace {

// One call to FakeRuntime::open, noted before the call can fail, so a refused GPU attempt counts
// as well.
struct Opened {
    fs::path file;
    SessionSettings settings;
};

// What the stand-in library was asked and how it behaves.
struct Script {
    // The tests share this script with the runtime and its sessions, so a change made after the
    // runtime is installed takes effect at the next call. The default is a machine with no GPU.
    std::vector<std::string> available{CPU_PROVIDER};
    bool gpu_open_fails = false;
    bool gpu_run_fails = false;
    bool cpu_run_fails = false;
    std::vector<Opened> opened;
    // Counts failed runs too, which is how the tests tell a repeated run from a single one.
    int runs = 0;
};

// Stands in for a loaded network: it echoes its input or throws as the script says. Its provider
// names come from the settings it was opened with, so the tests can see which kind of session the
// store chose.
class FakeSession : public Session {
public:
    FakeSession(std::shared_ptr<Script> s, SessionSettings settings) : script_(std::move(s)), settings_(std::move(settings)) {}
    std::string first_input() const override { return "ct"; }
    std::vector<std::string> providers() const override {
        std::vector<std::string> names;
        for (const auto& p : settings_.providers) names.push_back(p.name);
        return names;
    }
    Output run(const std::string&, std::span<const float> block, const std::array<std::int64_t, 5>& shape) override {
        ++script_->runs;
        // The first provider decides: a session that lists the GPU and then the CPU counts as a
        // GPU session. The settings must therefore name at least one provider.
        const bool gpu = providers().front() == GPU_PROVIDER;
        if (gpu ? script_->gpu_run_fails : script_->cpu_run_fails) throw std::runtime_error(gpu ? "gpu lost" : "cpu broke");
        Output out;
        // Five input sizes become four, with the second one dropped: {1, 1, 2, 2, 2} gives {1, 2,
        // 2, 2}. The values are the input unchanged, so a test can check that the right block was
        // run.
        out.shape = {1, shape[2], shape[3], shape[4]};
        out.values.assign(block.begin(), block.end());
        return out;
    }

private:
    std::shared_ptr<Script> script_;
    SessionSettings settings_;
};

// Never reads the model file; it only notes the path. Copies of one network under several names
// are therefore enough to test which file is picked.
class FakeRuntime : public Runtime {
public:
    explicit FakeRuntime(std::shared_ptr<Script> s) : script_(std::move(s)) {}
    std::vector<std::string> available_providers() override { return script_->available; }
    std::shared_ptr<Session> open(const fs::path& model, const SessionSettings& settings) override {
        script_->opened.push_back({model, settings});
        // A GPU failure is decided by the first provider only, so the CPU listed behind it does
        // not rescue the open. The store has to ask again with CPU settings.
        if (settings.providers.front().name == GPU_PROVIDER && script_->gpu_open_fails)
            throw std::runtime_error("no device");
        return std::make_shared<FakeSession>(script_, settings);
    }

private:
    std::shared_ptr<Script> script_;
};

class ModelStore : public ::testing::Test {
protected:
    ModelStore() {
        fake->data_dir = root / "data";
        fake->program = root / "program";
        install_runtime(std::make_unique<FakeRuntime>(script));
    }
    ~ModelStore() override {
        install_runtime(nullptr);
    }
    fs::path user_models() const { return root / "data" / "models"; }
    fs::path program_models() const { return root / "program" / "models"; }
    // Writes the network and its metadata under the same name, the pair the store looks for. The
    // 0.5 is the voxel size that the caching test reads back.
    void install(const fs::path& folder, const std::string& name = "dentalseg") {
        testing::install_model(folder, name, "pointwise.onnx", testing::band_metadata(0.5));
    }
    void with_gpu() { script->available = {GPU_PROVIDER, CPU_PROVIDER}; }

    // root is taken from scratch, so scratch has to be declared first.
    testing::TempFolder scratch{"qv-ai-store"};
    fs::path root = scratch.path();
    testing::FakePlatformScope fake;
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(ModelStore, FindsTheFirstFolderHoldingBothFiles) {
    EXPECT_FALSE(model_path("dentalseg"));
    install(program_models());
    EXPECT_EQ(*model_path("dentalseg"), program_models() / "dentalseg");
    // Both folders now hold the pair, and the user's folder wins over the program's.
    install(user_models());
    EXPECT_EQ(*model_path("dentalseg"), user_models() / "dentalseg");
    // A network without its metadata does not count: the search goes on to the program folder.
    fs::remove(user_models() / "dentalseg.json");
    EXPECT_EQ(*model_path("dentalseg"), program_models() / "dentalseg");
    // The user folder is left with only the network and the program folder with only the metadata.
    // Halves from two folders do not make a model.
    fs::remove(program_models() / "dentalseg.onnx");
    EXPECT_FALSE(model_path("dentalseg"));
}

TEST_F(ModelStore, IntraOpThreadsAreHalfTheLogicalProcessors) {
    struct Case {
        std::optional<unsigned> logical;
        int threads;
    };
    // Half, rounded down, but at least 1: 7 gives 3, while 1 would give 0 and is raised to 1. An
    // unknown processor count also gives 1.
    for (const Case& c : {Case{16u, 8}, Case{7u, 3}, Case{1u, 1}, Case{std::nullopt, 1}})
        EXPECT_EQ(intra_op_threads(c.logical), c.threads) << (c.logical ? *c.logical : 0) << " logical processors";
}

TEST_F(ModelStore, CpuAndGpuSessionsCarryTheirOwnOptions) {
    const auto cpu = cpu_settings();
    ASSERT_EQ(cpu.providers.size(), 1u);
    EXPECT_EQ(cpu.providers[0].name, CPU_PROVIDER);
    EXPECT_EQ(cpu.optimisation, GraphOptimisation::all);
    // Compared with an optional holding false: the arena must be switched off explicitly, not left
    // unset.
    EXPECT_EQ(cpu.cpu_arena, std::optional<bool>(false));
    EXPECT_TRUE(cpu.intra_op_threads);
    // As a condition, an optional only tells whether it holds a value, so this checks that the CPU
    // session leaves the memory pattern unset.
    EXPECT_FALSE(cpu.memory_pattern);
    EXPECT_FALSE(cpu.sequential);

    with_gpu();
    const auto providers = _gpu_providers(runtime());
    ASSERT_TRUE(providers);
    ASSERT_EQ(providers->size(), 2u);
    EXPECT_EQ((*providers)[0].name, GPU_PROVIDER);
    using Options = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ((*providers)[0].options, (Options{{"performance_preference", "high_performance"}, {"device_filter", "gpu"}}));
    // ONNX Runtime takes providers in order of preference, so the CPU comes second, for the parts
    // of a network the GPU provider does not take.
    EXPECT_EQ((*providers)[1].name, CPU_PROVIDER);
    const auto gpu = gpu_settings(*providers);
    // DirectML in ONNX Runtime supports neither memory patterns nor parallel execution, so a GPU
    // session has to turn the first off and run sequentially.
    EXPECT_EQ(gpu.memory_pattern, std::optional<bool>(false));
    EXPECT_TRUE(gpu.sequential);
    EXPECT_FALSE(gpu.intra_op_threads);
    EXPECT_FALSE(gpu.cpu_arena);
}

TEST_F(ModelStore, TheCpuSwitchAndTheProviderListDecideTheGpu) {
    struct Case {
        bool dml;
        std::optional<std::string> env;
        bool gpu;
    };
    // The variable is not read as yes or no: "no" turns the GPU off just as "1" does. In the last
    // case the library offers no GPU provider, so there is none to use even with the variable
    // unset.
    for (const Case& c : {Case{true, std::nullopt, true}, Case{true, "", true}, Case{true, "1", false},
                          Case{true, "no", false}, Case{false, std::nullopt, false}}) {
        script->available = c.dml ? std::vector<std::string>{GPU_PROVIDER, CPU_PROVIDER}
                                  : std::vector<std::string>{CPU_PROVIDER};
        // Clears what the case before may have set, so that an unset variable really is unset.
        fake->environment.erase("QV_AI_CPU");
        if (c.env) fake->environment["QV_AI_CPU"] = *c.env;
        EXPECT_EQ(_gpu_providers(runtime()).has_value(), c.gpu)
            << "DirectML " << c.dml << ", QV_AI_CPU " << (c.env ? "\"" + *c.env + "\"" : "unset");
    }
}

TEST_F(ModelStore, AGpuSessionPrefersTheHalfPrecisionFileAndIsCached) {
    install(user_models());
    fs::copy_file(user_models() / "dentalseg.onnx", user_models() / "dentalseg_fp16.onnx");
    with_gpu();
    const Model first = _session("dentalseg");
    ASSERT_EQ(script->opened.size(), 1u);
    EXPECT_EQ(script->opened[0].file, user_models() / "dentalseg_fp16.onnx");
    EXPECT_TRUE(on_gpu("dentalseg"));
    // The same session pointer and an unchanged count of opened files together show that the
    // second call was answered from the cache.
    EXPECT_EQ(_session("dentalseg").session, first.session);
    EXPECT_EQ(script->opened.size(), 1u) << "a cached session is built once";
    ASSERT_TRUE(first.metadata->spacing_mm);
    EXPECT_EQ((*first.metadata->spacing_mm)[0], 0.5);
}

TEST_F(ModelStore, AGpuThatCannotBuildTheSessionFallsBackToTheCpuForGood) {
    install(user_models());
    install(user_models(), "other");
    fs::copy_file(user_models() / "dentalseg.onnx", user_models() / "dentalseg_fp16.onnx");
    with_gpu();
    script->gpu_open_fails = true;
    const Model m = _session("dentalseg");
    // The refused GPU attempt comes first, then the CPU session that replaced it, all within one
    // call to _session.
    ASSERT_EQ(script->opened.size(), 2u);
    EXPECT_EQ(script->opened[1].file, user_models() / "dentalseg.onnx") << "a CPU session takes the full-precision file";
    EXPECT_EQ(script->opened[1].settings.providers.front().name, CPU_PROVIDER);
    EXPECT_FALSE(on_gpu("dentalseg"));
    // The next model goes straight to the CPU.
    _session("other");
    // Three and not four: the failure with the first model is remembered, so the GPU is not tried
    // again for this one.
    ASSERT_EQ(script->opened.size(), 3u);
    EXPECT_EQ(script->opened[2].settings.providers.front().name, CPU_PROVIDER);
}

TEST_F(ModelStore, AFailedGpuRunIsRepeatedOnceOnAFreshCpuSession) {
    install(user_models());
    install(user_models(), "other");
    with_gpu();
    script->gpu_run_fails = true;
    const Model m = _session("dentalseg");
    // A second GPU session is built before anything fails, to show below that one failed run
    // affects every cached model.
    _session("other");
    ASSERT_TRUE(on_gpu("dentalseg"));
    std::vector<float> block(8, 2.0f);
    // The block has 1 * 1 * 2 * 2 * 2 = 8 values, as the shape says. _run returns the session it
    // ended up with, and a caller has to go on with that one, since the session passed in may have
    // failed.
    auto [next, out] = _run("dentalseg", m.session, "ct", block, {1, 1, 2, 2, 2});
    // The failed GPU run and its repeat on the CPU.
    EXPECT_EQ(script->runs, 2);
    EXPECT_NE(next, m.session);
    EXPECT_EQ(next->providers(), std::vector<std::string>{CPU_PROVIDER});
    EXPECT_EQ(out.values, block);
    EXPECT_FALSE(on_gpu("dentalseg"));
    EXPECT_FALSE(on_gpu("other")) << "the other model's GPU session was dropped with the cache";
    // The script still lists the GPU provider, so this answer comes from the remembered failure.
    EXPECT_FALSE(_gpu_providers(runtime()));
}

TEST_F(ModelStore, AFailedCpuRunIsNotRepeated) {
    install(user_models());
    script->cpu_run_fails = true;
    const Model m = _session("dentalseg");
    std::vector<float> block(8, 1.0f);
    // The default script offers only the CPU, so there is nothing to fall back to and the error
    // reaches the caller after a single run.
    EXPECT_THROW(_run("dentalseg", m.session, "ct", block, {1, 1, 2, 2, 2}), std::runtime_error);
    EXPECT_EQ(script->runs, 1);
}

TEST_F(ModelStore, MissingFilesAndBadMetadataAreNotCached) {
    // Caught by hand because the text of the message is checked as well as its type.
    try {
        _session("dentalseg");
        FAIL() << "no model files";
    } catch (const ModelMissing& e) {
        EXPECT_STREQ(e.what(), "AI model not installed: dentalseg");
    }
    testing::install_model(user_models(), "dentalseg", "pointwise.onnx", {}, "{not json");
    EXPECT_THROW(_session("dentalseg"), std::runtime_error);
    // The metadata is read before the network is opened, so broken metadata never costs the
    // loading of a session.
    EXPECT_TRUE(script->opened.empty());
    // Installed while the program runs: found by the next call.
    install(user_models());
    EXPECT_NO_THROW(_session("dentalseg"));
}

TEST(Metadata, KeysAreReadWithTheirForms) {
    // A fractional tile size is cut to a whole number, 128.9 to 128, and of the labels only their
    // number is kept. A std of 0 is stored as given, and the unknown key "other" is ignored.
    const Metadata m = parse_metadata(
        R"({"spacing_mm": [0.4, 0.5, 0.6], "patch": [128.9, 96, 64], "n_classes": 6, "labels": {"a": 1, "b": 2},
            "overlap": 0.5, "transpose": [2, 1, 0], "norm": {"clip": [-1000, 3000], "mean": 300.5, "std": 0}, "other": 1})");
    EXPECT_EQ(*m.spacing_mm, (std::array<double, 3>{0.4, 0.5, 0.6}));
    EXPECT_EQ(*m.patch, (std::array<std::int64_t, 3>{128, 96, 64}));
    EXPECT_EQ(*m.n_classes, 6);
    EXPECT_EQ(m.labels_count, 2u);
    EXPECT_EQ(*m.transpose, (std::array<std::int64_t, 3>{2, 1, 0}));
    EXPECT_EQ(*m.clip, (std::array<double, 2>{-1000, 3000}));
    EXPECT_EQ(*m.std, 0.0);
    // Every key may be missing at this stage: parsing succeeds and leaves the fields unset, so
    // code that needs one has to check for it.
    const Metadata empty = parse_metadata("{}");
    EXPECT_FALSE(empty.spacing_mm);
    EXPECT_FALSE(empty.patch);
    EXPECT_EQ(empty.labels_count, 0u);
    // Refused here: a top level that is no object, two sizes instead of three, a zero voxel or
    // tile size, a transpose that names an axis twice, 300 classes, and a norm that is a list.
    for (const char* bad : {"[]", R"({"spacing_mm": [0.4, 0.5]})", R"({"spacing_mm": [0, 1, 1]})",
                            R"({"patch": [0, 8, 8]})", R"({"transpose": [0, 0, 1]})", R"({"n_classes": 300})",
                            R"({"norm": [1]})"})
        EXPECT_THROW(parse_metadata(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace qv::ai_models
