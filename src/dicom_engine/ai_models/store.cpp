// The model store: model files on disk, the process-wide session cache and the GPU switch.
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "dicom_engine/ai_models/ai_models.h"
#include "platform/platform.h"

namespace qv::ai_models {

namespace {

// The cache and the switch have no lock in the design; one guards them here so that two jobs
// building or dropping sessions at once never tear the map.
struct Store {
    // Guards sessions and runtime. It is not recursive, so a holder must not call runtime,
    // _gpu_off or on_gpu.
    std::mutex mutex;
    // Keyed by model name. The entries share ownership, so clearing the map does not end a session
    // that a caller still holds.
    std::map<std::string, Model> sessions;
    // Atomic because _gpu_providers reads it without taking the mutex.
    std::atomic<bool> gpu_failed{false};
    std::unique_ptr<Runtime> runtime;
};

Store& store() {
    static Store s;
    return s;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Appends instead of replacing an extension, so a model named lung.v2 becomes lung.v2.onnx and
// keeps its .v2.
fs::path with_suffix(const fs::path& stem, const std::string& suffix) {
    fs::path p = stem;
    p += suffix;
    return p;
}

}  // namespace

// Order matters: model_path takes the first match, so a model in the user's folder hides one of
// the same name beside the program.
std::vector<fs::path> MODELS_DIRS() {
    auto& os = platform::current();
    return {os.user_data_dir() / "models", os.program_dir() / "models"};
}

Runtime& runtime() {
    Store& s = store();
    std::lock_guard hold(s.mutex);
    if (!s.runtime) s.runtime = onnx_runtime();
    return *s.runtime;
}

// Sessions of the old runtime are dropped with it and the GPU gets a new chance. The caller
// receives the old runtime, or null if none was made yet.
std::unique_ptr<Runtime> install_runtime(std::unique_ptr<Runtime> replacement) {
    Store& s = store();
    std::lock_guard hold(s.mutex);
    s.sessions.clear();
    s.gpu_failed = false;
    return std::exchange(s.runtime, std::move(replacement));
}

std::optional<fs::path> model_path(const std::string& name) {
    for (const fs::path& folder : MODELS_DIRS()) {
        const fs::path stem = folder / platform::path_from_utf8(name);
        if (is_file(with_suffix(stem, ".onnx")) && is_file(with_suffix(stem, ".json"))) return stem;
    }
    return std::nullopt;
}

// Half the logical processors, at least one: 16 gives 8, 1 gives 1, and an unknown or zero count
// is taken as 2 and gives 1.
int intra_op_threads(std::optional<unsigned> logical) {
    const unsigned n = logical && *logical > 0 ? *logical : 2;
    return static_cast<int>(std::max(1u, n / 2));
}

std::optional<std::vector<Provider>> _gpu_providers(Runtime& ort) {
    if (store().gpu_failed) return std::nullopt;
    // Any non-empty value forces the CPU, even 0.
    if (auto forced = platform::current().env("QV_AI_CPU"); forced && !forced->empty()) return std::nullopt;
    const auto available = ort.available_providers();
    if (std::find(available.begin(), available.end(), GPU_PROVIDER) == available.end()) return std::nullopt;
    return std::vector<Provider>{
        {GPU_PROVIDER, {{"performance_preference", "high_performance"}, {"device_filter", "gpu"}}},
        {CPU_PROVIDER, {}},
    };
}

SessionSettings gpu_settings(std::vector<Provider> providers) {
    SessionSettings s;
    s.providers = std::move(providers);
    s.optimisation = GraphOptimisation::all;
    // The DirectML provider needs memory patterns off and sequential execution.
    s.memory_pattern = false;
    s.sequential = true;
    return s;
}

SessionSettings cpu_settings() {
    SessionSettings s;
    s.providers = {{CPU_PROVIDER, {}}};
    s.optimisation = GraphOptimisation::all;
    const unsigned logical = std::thread::hardware_concurrency();
    s.intra_op_threads = intra_op_threads(logical ? std::optional<unsigned>(logical) : std::nullopt);
    s.cpu_arena = false;
    return s;
}

Model _session(const std::string& name) {
    Store& s = store();
    Runtime& ort = runtime();
    {
        // The mutex is released after the lookup: opening a model is slow, and _gpu_off takes the
        // same mutex when the GPU attempt fails.
        std::lock_guard hold(s.mutex);
        if (auto it = s.sessions.find(name); it != s.sessions.end()) return it->second;
    }
    const auto base = model_path(name);
    if (!base) throw ModelMissing("AI model not installed: " + name);
    auto metadata = std::make_shared<const Metadata>(parse_metadata(read_file(with_suffix(*base, ".json"))));

    std::shared_ptr<Session> session;
    if (auto providers = _gpu_providers(ort)) {
        const fs::path half = with_suffix(*base, "_fp16.onnx");
        try {
            session = ort.open(is_file(half) ? half : with_suffix(*base, ".onnx"), gpu_settings(std::move(*providers)));
        } catch (const std::exception&) {
            // A GPU that cannot take the model is no error for the user: the CPU does the work.
            _gpu_off();
        }
    }
    // Reached without a usable GPU or after a failed GPU attempt. The CPU gets the plain .onnx
    // file, not the _fp16 one, and an error here goes to the caller.
    if (!session) session = ort.open(with_suffix(*base, ".onnx"), cpu_settings());

    Model model{std::move(session), std::move(metadata)};
    std::lock_guard hold(s.mutex);
    s.sessions[name] = model;
    return model;
}

void _gpu_off() {
    Store& s = store();
    std::lock_guard hold(s.mutex);
    s.gpu_failed = true;
    s.sessions.clear();
}

bool on_gpu(const std::string& name) {
    Store& s = store();
    std::lock_guard hold(s.mutex);
    auto it = s.sessions.find(name);
    if (it == s.sessions.end()) return false;
    const auto used = it->second.session->providers();
    return std::find(used.begin(), used.end(), GPU_PROVIDER) != used.end();
}

// Runs one block and, if a GPU session fails, repeats the same block once on the CPU. The session
// that did the work is returned so the caller can go on with it; a failure of the repeat is not
// caught.
std::pair<std::shared_ptr<Session>, Output> _run(const std::string& name, std::shared_ptr<Session> sess,
                                                 const std::string& inp, std::span<const float> block,
                                                 const std::array<std::int64_t, 5>& shape) {
    try {
        Output out = sess->run(inp, block, shape);
        return {std::move(sess), std::move(out)};
    } catch (const std::exception&) {
        if (!on_gpu(name)) throw;
    }
    _gpu_off();
    auto fresh = _session(name).session;
    Output out = fresh->run(inp, block, shape);
    return {std::move(fresh), std::move(out)};
}

}  // namespace qv::ai_models
