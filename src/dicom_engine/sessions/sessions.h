#pragma once
// Per-case state in process memory: one session per case id, the current case of the running
// request, the memory and disk room check, and the voxel files that hold loaded CTs.
#include <any>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/array.h"

namespace qv::sessions {

namespace fs = std::filesystem;

inline const std::string DEFAULT_CASE = "default";

// The loaded volume of a case. Immutable once published: a reload or a close swaps the case's
// pointer, and readers that still hold the old snapshot keep a valid memory map.
struct Volume {
    AnyArray3 array;              // [z, y, x], read-only memory map of `file`
    Spacing spacing{};            // (sx, sy, sz) mm
    double lo = 0.0, hi = 1.0;    // display window
    AnyArray3 small;              // the CT shrunk 4 times per axis by block mean, the CT's own type
    Spacing small_spacing{};      // spacing of `small` (4 x spacing)
    double small_min = 0.0;
    std::string file;             // path of the voxel file
    std::string source;           // SHA-1 hex of the series' sorted file names
    // SHA-1 hex of the series' sorted file names with each file's size and modification time: tells
    // two series apart that were exported under the same names (empty for volumes not from files).
    std::string content;
    // SHA-1 hex of the files' Series and SOP Instance UIDs in series order: tells apart series copied
    // over the same names, sizes and times (empty for volumes not from DICOM files).
    std::string identity;
};

// The arch of a case, in volume mm on the axial plane; empty when no arch was drawn.
struct Arch {
    std::vector<double> x, y, nx, ny;
    bool empty() const { return x.empty(); }
};

// One case session. Parts are swapped whole under the session's mutex and read as snapshots.
class CaseSession {
public:
    std::shared_ptr<const Volume> volume() const;           // null when no volume is loaded
    void set_volume(std::shared_ptr<const Volume> v);
    // Sets `v` and hands back the volume it replaced, in one step under the session's lock.
    std::shared_ptr<const Volume> exchange_volume(std::shared_ptr<const Volume> v);
    std::shared_ptr<const Arch> arch() const;               // never null; empty when none
    void set_arch(std::shared_ptr<const Arch> a);
    // The "guide" part: any record the guide module keeps; created on first use.
    std::shared_ptr<const std::any> guide() const;          // null until set
    void set_guide(std::shared_ptr<const std::any> g);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Volume> volume_;
    std::shared_ptr<const Arch> arch_ = std::make_shared<Arch>();
    std::shared_ptr<const std::any> guide_;
};

// The case of the running request ("default" outside any request and in threads a handler starts).
const std::string& current_case();
// Sets the current case for this thread until the guard ends (used by the case middleware).
class CaseScope {
public:
    explicit CaseScope(std::string id);
    ~CaseScope();
    CaseScope(const CaseScope&) = delete;
    CaseScope& operator=(const CaseScope&) = delete;
private:
    std::string previous_;
};

// Valid case id: 1 to 64 characters from A-Z, a-z, 0-9, "_", "-".
bool valid_case_id(const std::string& id);
// Splits "/c/<id>/rest" into (id, "/rest"); none when the path is no case path.
std::optional<std::pair<std::string, std::string>> split_case_prefix(const std::string& path);

// The live session of `id` (or of the current case when empty), created blank on first use.
std::shared_ptr<CaseSession> session(const std::string& id = {});

// Shortcuts on the current case.
std::shared_ptr<const Volume> current_volume();             // null when none
// The sentence of a route that needs the volume when the case has none.
inline const std::string NO_VOLUME = "Load a volume first.";
// The current volume, or Refused (bad input) NO_VOLUME when none.
std::shared_ptr<const Volume> require_volume();
// The sentence of a route that needs the arch curve when the case has none.
inline const std::string NO_ARCH = "Draw the arch first.";
// The current case's arch curve, or Refused (bad input) NO_ARCH when it has none.
std::shared_ptr<const Arch> require_arch();

// The folder of the voxel files: "Quorvane" in the system temporary folder.
fs::path temp_dir();
// Deletes the *.npy files directly in temp_dir() (start-up).
void clean_leftovers();

// None when memory and disk can take a CT of `voxels` voxels, else a sentence for the user.
std::optional<std::string> room_problem(std::uint64_t voxels);
// The memory half of the same check, for grids that live in memory alone and touch no disk.
std::optional<std::string> memory_problem(std::uint64_t voxels);
std::optional<std::uint64_t> available_ram();

// Writes the array into a new voxel file (.npy, int16 when the values fit) and returns the
// read-only memory map with the file's path. An array without elements is refused
// (std::invalid_argument); file-system failures throw std::filesystem::filesystem_error.
std::pair<AnyArray3, fs::path> store_array(const AnyArray3& array);

// Element types of a voxel file, in the order of AnyArray3's alternatives.
enum class VoxelType { int16, uint16, int32, float32, float64 };

// A voxel file being written: a new "<32 hex digits>.npy" in temp_dir() (numpy's format 1.0,
// C order), mapped writable so that a loader places the voxels straight into it, once.
// finish() flushes it and hands back the read-only memory map and the path; a file that is
// dropped unfinished is unmapped and deleted.
class VoxelFile {
public:
    VoxelFile(VoxelFile&&) noexcept;
    VoxelFile& operator=(VoxelFile&&) noexcept;
    ~VoxelFile();

    VoxelType type() const;
    std::array<std::size_t, 3> shape() const;   // [z, y, x]
    const fs::path& path() const;
    // The writable elements, [z, y, x] with x fastest; T must be the file's element type.
    template <class T> T* data() { return static_cast<T*>(raw_data(type_of<T>())); }
    // Flushes the file, closes the writable map and maps the file again read-only.
    std::pair<AnyArray3, fs::path> finish();

    template <class T> static constexpr VoxelType type_of();

    struct Impl;
private:
    friend VoxelFile create_voxel_file(VoxelType, std::array<std::size_t, 3>);
    explicit VoxelFile(std::unique_ptr<Impl> impl);
    void* raw_data(VoxelType asked);
    std::unique_ptr<Impl> impl_;
};

template <class T> constexpr VoxelType VoxelFile::type_of() {
    if constexpr (std::is_same_v<T, std::int16_t>) return VoxelType::int16;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return VoxelType::uint16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return VoxelType::int32;
    else if constexpr (std::is_same_v<T, float>) return VoxelType::float32;
    else { static_assert(std::is_same_v<T, double>); return VoxelType::float64; }
}

// Creates temp_dir() when missing and a new voxel file of `shape` (no dimension zero) in it.
// Throws std::filesystem::filesystem_error (or std::invalid_argument for an empty shape).
VoxelFile create_voxel_file(VoxelType type, std::array<std::size_t, 3> shape);
// Maps an existing voxel file read-only; throws std::runtime_error when it is no voxel file
// this program writes.
AnyArray3 map_voxel_file(const fs::path& path);

// Empties the current case's volume and arch and deletes its voxel file.
void release_current();
// Publishes `v` as the current case's volume and deletes the voxel file of exactly the volume it
// replaces (none when the case was empty): two loads of one case that overlap leave one file.
void publish_volume(std::shared_ptr<const Volume> v);
// Releases the current case and removes its session.
void close_current();

namespace detail {
// Whether `id` has a session now (it is never created by asking), for the tests that check a step
// leaves the case state alone.
bool has_session(const std::string& id);
}  // namespace detail

}  // namespace qv::sessions
