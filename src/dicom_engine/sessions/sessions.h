#pragma once
// Per-case state in process memory: one session per case id, the current case of the running
// request, the memory and disk room check, and the voxel files that hold loaded CTs.
#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// The current volume, or HttpError 400 "Load a volume first." when none.
std::shared_ptr<const Volume> require_volume();

// The folder of the voxel files: "Quorvane" in the system temporary folder.
fs::path temp_dir();
// Deletes the *.npy files directly in temp_dir() (start-up).
void clean_leftovers();

// None when memory and disk can take a CT of `voxels` voxels, else a sentence for the user.
std::optional<std::string> room_problem(std::uint64_t voxels);
std::optional<std::uint64_t> available_ram();

// Writes the array into a new voxel file (.npy, int16 when the values fit) and returns the
// read-only memory map with the file's path.
std::pair<AnyArray3, fs::path> store_array(const AnyArray3& array);

// Empties the current case's volume and arch and deletes its voxel file.
void release_current();
// Releases the current case and removes its session.
void close_current();

}  // namespace qv::sessions
