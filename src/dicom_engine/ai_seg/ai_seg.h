#pragma once
// The AI segmentation as a background job per CT series: the job table with its status and start,
// the label cache on disk, the clean-up of fresh labels, the AI labels turned into segments, and
// the mandibular canal traced from the canal class.
//
// Frames: spacings (x, y, z) mm; label arrays [z, y, x] on the model's grid; positions volume mm.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/vec3.h"
#include "dicom_engine/ai_models/ai_models.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::http {
class Router;
}

namespace qv::ai_seg {

namespace fs = std::filesystem;
using ai_models::LabelVolume;

// ---- Settings ---------------------------------------------------------------------------------
inline const std::string MODEL = "dentalseg";
inline const std::string CREDIT =
    "AI segmentation by DentalSegmentator, a published nnU-Net model for dental CBCT.";
constexpr std::uint8_t UPPER_BONE = 1;
constexpr std::uint8_t MANDIBLE = 2;
constexpr std::uint8_t UPPER_TEETH = 3;
constexpr std::uint8_t LOWER_TEETH = 4;
constexpr std::uint8_t CANAL = 5;
constexpr double MIN_ISLAND_MM3 = 60.0;     // smallest piece of a class that island removal keeps
constexpr double CANAL_JOIN_MM = 1.5;       // radius of the closing that joins canal pieces
constexpr double MIN_CANAL_MM = 10.0;       // shortest canal path answered
constexpr double NERVE_POINT_EVERY = 7.5;   // mm between answered canal points
// "ai_cache" in the per-user data folder.
fs::path CACHE_DIR();

// The routes: GET /volume/ai/status, POST /volume/ai/start, POST /segment/ai/apply, POST /volume/nerve_ai.
http::Router router();

// ---- Label cache ------------------------------------------------------------------------------
// The cache key of a volume: its `source` (else its `file`), joined with its content digest and its
// series identity when the volume has them, so that another series exported under the same file
// names, or copied over them with the same sizes and times, is another key.
std::string key_of(const sessions::Volume& volume);
// The key of the current case's volume; none when no volume is loaded.
std::optional<std::string> _key();
// The identity of the installed model MODEL: the SHA-1 hex of its two files' sizes and modification
// times; "" when it is not installed.
std::string model_stamp();
// CACHE_DIR / (first 20 hex digits of the SHA-1 of the key) + ".nii.gz".
fs::path _cache_file(const std::string& key);
// Writes the labels as a compressed NIfTI image (spacing and origin from the label volume, `model`,
// the stamp of the model that made them, as its description; the installed model's when not given) through
// a checked, synced write to a ".part" name beside the cache file, renamed over the file; ".part"
// files that no write of this process holds (left by a killed one) are removed first. A cache folder
// that cannot be made is no error (nothing is written); a failed write removes its temporary and
// throws std::runtime_error.
void _save(const std::string& key, const LabelVolume& labels);
void _save(const std::string& key, const LabelVolume& labels, const std::string& model);
// The cached label volume of the key, or none when there is no file of exactly the form `_save`
// writes (whole, its header ours, exactly its grid's voxels) or its grid does not fit `volume` (when
// given): first voxel at 0 and as many samples per axis as the CT's extent holds at the cached
// voxel size, or it was made by another model than `model` (when not ""; without a model installed,
// the result of whichever model made it still serves). The first lookup of a process in a cache
// folder removes the ".part" files left there.
std::optional<LabelVolume> _load(const std::string& key, const sessions::Volume* volume = nullptr,
                                 const std::string& model = "");
// A copy of `labels` with every 26-connected piece of a class smaller than min_mm3 (in whole
// voxels) set to background, except for the classes in `keep`.
Array3<std::uint8_t> remove_islands(const Array3<std::uint8_t>& labels, const Spacing& spacing,
                                    double min_mm3 = MIN_ISLAND_MM3, const std::vector<int>& keep = {CANAL});

// ---- Job table ----------------------------------------------------------------------------------
// The table holds one record per series key and model stamp. One job record, shared by the table and its thread. Every field is read and written whole under
// the record's own mutex; the thread writes them one at a time in the order of its steps.
struct JobView {
    std::string state;                            // "running", "done" or "error"
    int done = 0, total = 0;
    std::optional<std::string> error;
    std::shared_ptr<const LabelVolume> result;
    std::optional<long long> seconds;
};
class Job {
public:
    static std::shared_ptr<Job> started();
    static std::shared_ptr<Job> from_cache(LabelVolume labels);
    JobView view() const;
    void progress(int done, int total);
    void finish(std::shared_ptr<const LabelVolume> result, long long seconds);
    void fail(std::string message);
private:
    mutable std::mutex mutex_;
    JobView v_;
};

// True when the model store finds the files of MODEL.
bool installed();
// The record of the current volume's key, or one made from its cache file (and stored), or none.
std::shared_ptr<Job> _job();
// Starts the current volume's job unless one runs or is done, and gives the record that now stands
// for the volume. Refused: bad input without a volume, not found without the model files, no room
// when memory is short for the inference.
std::shared_ptr<Job> start();
// The finished label volume of the current volume; Refused (conflict) "Run the AI segmentation first."
// when there is none.
std::shared_ptr<const LabelVolume> _result();
// The same or none, never an error; none without a volume.
std::shared_ptr<const LabelVolume> done_result();
// The job thread's work, written into `job`; `model` is the stamp of the model it runs.
void _run(const std::shared_ptr<Job>& job, const std::string& key, const std::string& model, const AnyArray3& full,
          const Spacing& spacing);
// A job's seconds: the wall time rounded half to even.
long long whole_seconds(double seconds);
// Waits until no job thread of this process is running (tests and an orderly exit).
void wait_for_jobs();

// ---- Canal centre line -------------------------------------------------------------------------
using Voxel = std::array<std::int64_t, 3>;   // [z, y, x]
// The path through the middle of the mask from one far end to the other.
std::vector<Voxel> _centre_line(const Array3<std::uint8_t>& mask);
// The polyline smoothed (more than 5 points) and resampled every `step` mm, first to last point.
std::vector<Vec3> _along(const std::vector<Vec3>& points, double step);

// ---- Canal paths ------------------------------------------------------------------------------
struct ArchSamples {
    std::vector<double> x, y;   // volume mm, at least two samples
};
struct NervePoint {
    Vec3 p{};
    long long i = 0;
    double s = 0.0;
};
// The nerve point of a canal point with an arch: the arch position of its nearest sample (x and y
// only), continued past the end samples along the arch's end direction, and that position over the
// mean arch step as the sample index.
NervePoint arch_point(const Vec3& point, const ArchSamples& arch);
// The canal of each side ("right" before "left"), absent sides left out. An arch of fewer than two
// samples, or with fewer y than x, is taken as none.
std::vector<std::pair<std::string, std::vector<NervePoint>>> canal_paths(const LabelVolume& labels,
                                                                        const std::optional<ArchSamples>& arch);

}  // namespace qv::ai_seg
