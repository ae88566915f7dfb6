#pragma once
// Segmentation models: finding them on disk, one inference session per model kept for the life of
// the process (GPU through DirectML where the library offers it, else CPU), and the sliding-window
// inference that turns a CT into an AI label volume on the model's own grid.
//
// Frames: spacings are (x, y, z) mm; arrays are [z, y, x]; positions are volume mm (voxel index
// times spacing from the centre of CT voxel (0, 0, 0)).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/vec3.h"

namespace qv::ai_models {

namespace fs = std::filesystem;

// ---- Settings ---------------------------------------------------------------------------------
// Overlap of neighbouring tiles as a fraction of the tile size: the default, and the upper bound of
// a model's own value.
constexpr double OVERLAP = 0.25;
// The model folders in search order: "models" in the per-user data folder, then "models" in the
// program folder.
std::vector<fs::path> MODELS_DIRS();

inline const std::string GPU_PROVIDER = "DmlExecutionProvider";
inline const std::string CPU_PROVIDER = "CPUExecutionProvider";

// ---- The AI label volume ------------------------------------------------------------------------
// One class per voxel of the model grid: 0 background, 1 upper jaw bone, 2 mandible, 3 upper teeth,
// 4 lower teeth, 5 mandibular canal. A placed mask: point p lies in element rint((p - first) / spacing).
struct LabelVolume {
    Array3<std::uint8_t> labels;   // [z, y, x]
    Spacing spacing{};             // the model grid's voxel size (x, y, z) mm
    Vec3 first{};                  // volume mm of element [0, 0, 0]
};

// ---- Model metadata -----------------------------------------------------------------------------
// The keys of a model's .json file that the inference reads; absent keys stay empty.
struct Metadata {
    std::optional<std::array<double, 3>> spacing_mm;      // (x, y, z) mm
    std::optional<std::array<std::int64_t, 3>> patch;     // tile (z, y, x) voxels
    std::optional<std::array<double, 2>> clip;            // in the CT's own units
    std::optional<double> mean, std;
    std::optional<std::int64_t> n_classes;
    std::size_t labels_count = 0;                         // entries of "labels"
    std::optional<double> overlap;
    std::optional<std::array<std::int64_t, 3>> transpose;
};
// Parses the metadata text (one JSON object). Throws std::runtime_error on text that is no JSON
// object or on a key of the wrong form; keys outside the table are ignored.
Metadata parse_metadata(std::string_view text);

// ---- The inference library, as the model store uses it ----------------------------------------
enum class GraphOptimisation { library_default, all };

struct Provider {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
};

// A session's options; an empty optional leaves the library's own default.
struct SessionSettings {
    std::vector<Provider> providers;          // in order of preference
    GraphOptimisation optimisation = GraphOptimisation::all;
    std::optional<bool> memory_pattern;
    bool sequential = false;                  // false: the library's default execution mode
    std::optional<int> intra_op_threads;
    std::optional<bool> cpu_arena;
};

// The first output of one run, batch element 0: shape (channels, d0, d1, d2), values as float32.
struct Output {
    std::array<std::int64_t, 4> shape{};
    std::vector<float> values;
};

class Session {
public:
    virtual ~Session() = default;
    virtual std::string first_input() const = 0;
    // The providers the session was built with, in order.
    virtual std::vector<std::string> providers() const = 0;
    // Feeds `block` (float32, C order, shape [1, 1, d0, d1, d2]) to `input`, asks for every output
    // and answers batch element 0 of the first. A float16 input gets the block as float16; float32
    // and float16 outputs are both read. Throws std::runtime_error on any failure of the library.
    virtual Output run(const std::string& input, std::span<const float> block,
                       const std::array<std::int64_t, 5>& shape) = 0;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual std::vector<std::string> available_providers() = 0;
    // Builds a session from a model file; throws std::runtime_error when it cannot.
    virtual std::shared_ptr<Session> open(const fs::path& model, const SessionSettings& settings) = 0;
};

// A new ONNX Runtime interface (the library itself starts once, on first use).
std::unique_ptr<Runtime> onnx_runtime();
// The library in force: ONNX Runtime, initialised on first use, unless a test installed another.
Runtime& runtime();
// Installs a replacement (tests) and returns the one replaced; nullptr restores ONNX Runtime.
// Drops every cached session and switches the GPU back on.
std::unique_ptr<Runtime> install_runtime(std::unique_ptr<Runtime> replacement);

// ---- Model store ------------------------------------------------------------------------------
struct Model {
    std::shared_ptr<Session> session;
    std::shared_ptr<const Metadata> metadata;
};

// The model stem (folder / name, no extension) in the first folder holding both name + ".onnx"
// and name + ".json" as regular files; none when no folder does.
std::optional<fs::path> model_path(const std::string& name);
// Half the logical processors, rounded down, at least 1; an unknown count counts as 2.
int intra_op_threads(std::optional<unsigned> logical);
// The GPU providers (DirectML with its options, then the CPU), or none when the GPU is switched
// off, QV_AI_CPU is set to a non-empty value, or the library offers no DirectML.
std::optional<std::vector<Provider>> _gpu_providers(Runtime& ort);
// The options of a GPU session and of a CPU session.
SessionSettings gpu_settings(std::vector<Provider> providers);
SessionSettings cpu_settings();
// The cached session of a model, built on first use (the half-precision file for a GPU session
// when present). Throws ModelMissing when the model's files are not there; metadata and CPU
// session errors reach the caller.
Model _session(const std::string& name);
// Switches the GPU off for the rest of the process and drops every cached session.
void _gpu_off();
// True when a session of the name is cached and uses DirectML.
bool on_gpu(const std::string& name);
// Runs one block; after a failed run on a DirectML session the GPU goes off and the block is run
// once more on a fresh CPU session, which is then answered for the following blocks.
std::pair<std::shared_ptr<Session>, Output> _run(const std::string& name, std::shared_ptr<Session> sess,
                                                 const std::string& inp, std::span<const float> block,
                                                 const std::array<std::int64_t, 5>& shape);

// The not-found failure of a model whose files are missing.
struct ModelMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Sliding-window inference -------------------------------------------------------------------
// Called after each tile with (tiles done, tiles in all).
using Progress = std::function<void(int done, int total)>;
// A box of the CT in volume mm (low corner, high corner), each (x, y, z).
struct Box {
    Vec3 low{}, high{};
};

// Segments the CT (any sample type, [z, y, x], spacing (x, y, z) mm) with the named model.
// Errors reach the caller with their text; no partial answer.
LabelVolume segment(const std::string& name, const AnyArray3& array, const Spacing& spacing,
                    std::optional<Box> box_mm = std::nullopt, const Progress& progress = {});

// The weight window of a tile (z, y, x): largest value 1, nothing below 0.001.
Array3<float> _gaussian(const std::array<std::int64_t, 3>& patch);
// Tile starts along one axis: 0, stride, ... and size - patch last; [0] when the tile covers it.
std::vector<std::int64_t> _starts(std::int64_t size, std::int64_t patch, double overlap);

struct Timed {
    LabelVolume result;
    double seconds = 0.0;
    int tiles = 0;
};
Timed timed_segment(const std::string& name, const AnyArray3& array, const Spacing& spacing,
                    std::optional<Box> box_mm = std::nullopt);

// The bytes the inference holds at its peak for a CT of `shape` ([z, y, x]) and `spacing` with
// this metadata (the shrunk crop, the model grid, the score volume and the labels); none when the
// metadata lacks what the inference needs.
std::optional<std::uint64_t> working_bytes(const Metadata& meta, const std::array<std::size_t, 3>& shape,
                                           const Spacing& spacing);

}  // namespace qv::ai_models
