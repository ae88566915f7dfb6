// The AI job table, its thread, the label cache on disk and the island removal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/numeric.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/ai_seg/label_images.h"
#include "imaging/nifti.h"
#include "imaging/parallel.h"
#include "platform/platform.h"

namespace qv::ai_seg {

namespace {

// The job table and its lock (plain, never taken twice by one holder).
std::mutex _lock;
std::map<std::string, std::shared_ptr<Job>> _jobs;

// Running job threads, so that tests and an orderly exit can wait for them.
std::mutex threads_mutex;
std::condition_variable threads_idle;
int threads_running = 0;

}  // namespace

fs::path CACHE_DIR() { return platform::current().user_data_dir() / "ai_cache"; }

// ---- Label cache ------------------------------------------------------------------------------

std::string key_of(const sessions::Volume& volume) {
    std::string key = !volume.source.empty() ? volume.source : volume.file;
    if (!volume.content.empty()) key += ":" + volume.content;
    if (!volume.identity.empty()) key += ":" + volume.identity;
    return key;
}

std::optional<std::string> _key() {
    const auto volume = sessions::current_volume();
    if (!volume) return std::nullopt;
    return key_of(*volume);
}

std::string model_stamp() {
    const auto base = ai_models::model_path(MODEL);
    if (!base) return "";
    std::string fed;
    for (const char* extension : {".onnx", ".json"}) {
        fs::path file = *base;
        file += extension;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        const long long bytes = ec ? -1 : static_cast<long long>(size);
        const auto time = fs::last_write_time(file, ec);
        const long long ticks = ec ? -1 : static_cast<long long>(time.time_since_epoch().count());
        fed += std::string(extension) + ' ' + std::to_string(bytes) + ' ' + std::to_string(ticks) + '\n';
    }
    return sha1_hex(fed);
}

namespace {

// A job stands for a series and the model that runs on it, so that a newly installed model starts
// afresh instead of finding the old model's record.
std::string job_key(const std::string& key, const std::string& model) { return key + "\n" + model; }

}  // namespace

fs::path _cache_file(const std::string& key) { return CACHE_DIR() / (sha1_hex(key).substr(0, 20) + ".nii.gz"); }

namespace {

// Temporaries of cache files that this process is writing now; any other ".part" file in the cache
// folder was left by a write that was killed, and goes when the folder is next used.
std::mutex parts_mutex;
std::set<fs::path> parts_in_flight;
std::set<fs::path> folders_swept;

bool is_part(const fs::path& file) { return file.filename().string().find(".part") != std::string::npos; }

void sweep_parts(const fs::path& folder) {
    std::lock_guard hold(parts_mutex);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        std::error_code ignored;
        if (is_part(file) && !parts_in_flight.count(file) && it->is_regular_file(ignored)) fs::remove(file, ignored);
    }
    folders_swept.insert(folder);
}

// Whether a cached grid can be the model grid of this CT: it starts at the CT's first voxel and
// has as many samples per axis as the CT's extent holds at the cached voxel size. The spacing was
// stored in single precision, so an exact half may round either way.
bool fits(const std::array<std::size_t, 3>& m, const Spacing& spacing, const imaging::Point3& first, const sessions::Volume& volume) {
    const auto shape = shape_of(volume.array);
    const std::size_t n[3] = {shape[2], shape[1], shape[0]};
    for (int i = 0; i < 3; ++i) {
        if (!(spacing[i] > 0) || !std::isfinite(spacing[i])) return false;
        if (std::fabs(first[i]) > 1e-3) return false;
        const double extent = static_cast<double>(n[i]) * volume.spacing[i] / spacing[i];
        const double expected = std::max(1.0, extent);
        if (std::fabs(static_cast<double>(m[i]) - expected) > 0.5 + 1e-4) return false;
    }
    return true;
}

}  // namespace

void _save(const std::string& key, const LabelVolume& labels) { _save(key, labels, model_stamp()); }

void _save(const std::string& key, const LabelVolume& labels, const std::string& model) {
    std::error_code ec;
    fs::create_directories(CACHE_DIR(), ec);
    // A folder that cannot be made leaves the result in memory only.
    if (ec) return;
    const fs::path target = _cache_file(key);
    const fs::path temporary = target.parent_path() / (target.filename().string() + "." + uuid4_hex().substr(0, 8) + ".part");
    {
        std::lock_guard hold(parts_mutex);
        parts_in_flight.insert(temporary);
    }
    struct Landed {
        const fs::path& temporary;
        ~Landed() {
            std::lock_guard hold(parts_mutex);
            parts_in_flight.erase(temporary);
        }
    } landed{temporary};
    sweep_parts(target.parent_path());
    const std::string bytes = imaging::nifti_gz(imaging::Placed<std::uint8_t>{labels.labels, labels.spacing, labels.first}, model);
    try {
        // Every write, the flush and the close are checked and the data is on the disk before the
        // rename: a full disk leaves the old file (or none), never a cut one under the cache name.
        write_atomic(target, bytes, temporary);
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(std::string("The AI result could not be written: ") + e.what());
    }
}

std::optional<LabelVolume> _load(const std::string& key, const sessions::Volume* volume, const std::string& model) {
    const fs::path file = _cache_file(key);
    bool swept = false;
    {
        std::lock_guard hold(parts_mutex);
        swept = folders_swept.count(file.parent_path()) != 0;
    }
    if (!swept) sweep_parts(file.parent_path());
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto image = imaging::read_nifti_gz(file, [&](const imaging::NiftiGrid& grid) {
        if (!model.empty() && grid.description != model) return false;
        return !volume || fits(grid.size, grid.spacing, grid.first, *volume);
    });
    if (!image) return std::nullopt;
    return LabelVolume{std::move(image->array), image->spacing, image->first};
}

namespace {

constexpr std::uint32_t OUTSIDE = std::numeric_limits<std::uint32_t>::max();

// The root of voxel i's region. Regions are linked toward their smallest voxel index, so a root is
// the first voxel of its region in raster order. Links are halved on the way; the accesses are
// relaxed atomics because the resolving pass shortens links that other threads read meanwhile,
// and any link read, old or new, still leads to the same root.
std::uint32_t root_of(std::uint32_t* parent, std::uint32_t i) {
    for (;;) {
        const std::uint32_t p = std::atomic_ref(parent[i]).load(std::memory_order_relaxed);
        if (p == i) return i;
        const std::uint32_t g = std::atomic_ref(parent[p]).load(std::memory_order_relaxed);
        if (g == p) return p;
        std::atomic_ref(parent[i]).store(g, std::memory_order_relaxed);
        i = g;
    }
}

void join(std::uint32_t* parent, std::uint32_t a, std::uint32_t b) {
    a = root_of(parent, a);
    b = root_of(parent, b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent[a] = b;
}

}  // namespace

Array3<std::uint8_t> remove_islands(const Array3<std::uint8_t>& labels, const Spacing& spacing, double min_mm3,
                                    const std::vector<int>& keep) {
    const double voxel = spacing[0] * spacing[1] * spacing[2];
    const double smallest = std::ceil(min_mm3 / voxel);
    const std::uint64_t n_min = smallest > 0 ? static_cast<std::uint64_t>(std::min(smallest, 1e18)) : 0;
    const std::size_t nz = labels.nz(), ny = labels.ny(), nx = labels.nx(), plane = ny * nx, n = labels.size();
    if (n >= OUTSIDE) throw std::runtime_error("The AI label volume is too large for island removal.");
    Array3<std::uint8_t> out(nz, ny, nx);
    std::copy(labels.data(), labels.data() + n, out.data());
    std::array<bool, 256> judged{};
    for (int v = 1; v < 256; ++v) judged[v] = std::find(keep.begin(), keep.end(), v) == keep.end();
    if (n_min <= 1) return out;

    // The 26-connected regions of one value, every judged class at once: each voxel is joined to
    // its 13 neighbours that come before it in raster order. Slabs of z are joined in parallel
    // (each touches only its own voxels), then across the slabs' first planes.
    const std::uint8_t* in = labels.data();
    std::vector<std::uint32_t> parent(n);
    std::uint32_t* P = parent.data();
    const auto join_voxel = [&](std::size_t z, std::size_t y, std::size_t x, bool below) {
        const std::size_t i = z * plane + y * nx + x;
        const std::uint8_t v = in[i];
        for (std::ptrdiff_t dz = below ? -1 : 0; dz <= 0; ++dz)
            for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
                if (dz == 0 && dy > 0) break;
                const std::ptrdiff_t yy = std::ptrdiff_t(y) + dy;
                if (yy < 0 || yy >= std::ptrdiff_t(ny)) continue;
                for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
                    if (dz == 0 && dy == 0 && dx >= 0) break;
                    const std::ptrdiff_t xx = std::ptrdiff_t(x) + dx;
                    if (xx < 0 || xx >= std::ptrdiff_t(nx)) continue;
                    const std::size_t j = (z + dz) * plane + std::size_t(yy) * nx + std::size_t(xx);
                    if (in[j] == v) join(P, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
                }
            }
    };
    const std::size_t slabs = std::max<std::size_t>(1, std::min<std::size_t>(imaging::worker_count(), nz / 4));
    const std::size_t per = (nz + slabs - 1) / slabs;
    imaging::parallel_for(slabs, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t slab = b; slab < e; ++slab) {
            const std::size_t z0 = slab * per, z1 = std::min(nz, z0 + per);
            for (std::size_t z = z0; z < z1; ++z)
                for (std::size_t y = 0; y < ny; ++y)
                    for (std::size_t x = 0; x < nx; ++x) {
                        const std::size_t i = z * plane + y * nx + x;
                        P[i] = judged[in[i]] ? static_cast<std::uint32_t>(i) : OUTSIDE;
                        if (P[i] != OUTSIDE) join_voxel(z, y, x, z > z0);
                    }
        }
    });
    for (std::size_t z = per; z < nz; z += per)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x)
                if (P[z * plane + y * nx + x] != OUTSIDE) {
                    // Only the plane below is new here: the slab's own neighbours are joined already.
                    const std::size_t i = z * plane + y * nx + x;
                    for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
                        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
                            const std::ptrdiff_t yy = std::ptrdiff_t(y) + dy, xx = std::ptrdiff_t(x) + dx;
                            if (yy < 0 || yy >= std::ptrdiff_t(ny) || xx < 0 || xx >= std::ptrdiff_t(nx)) continue;
                            const std::size_t j = (z - 1) * plane + std::size_t(yy) * nx + std::size_t(xx);
                            if (in[j] == in[i]) join(P, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
                        }
                }

    // Every voxel straight to its root, then the region sizes at the roots (a run of one region
    // along a row is counted once, so that large regions do not make the threads queue on one
    // counter), then every voxel of a region under the limit to background.
    const std::size_t grain = 1 << 18;
    imaging::parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            if (judged[in[i]]) std::atomic_ref(P[i]).store(root_of(P, static_cast<std::uint32_t>(i)), std::memory_order_relaxed);
    });
    std::vector<std::uint32_t> size(n, 0);
    imaging::parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
        std::uint32_t run_root = OUTSIDE, run = 0;
        for (std::size_t i = b; i <= e; ++i) {
            const std::uint32_t r = i < e ? P[i] : OUTSIDE;
            if (r == run_root) {
                ++run;
                continue;
            }
            if (run_root != OUTSIDE) std::atomic_ref(size[run_root]).fetch_add(run, std::memory_order_relaxed);
            run_root = r;
            run = 1;
        }
    });
    std::uint8_t* o = out.data();
    imaging::parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            if (P[i] != OUTSIDE && size[P[i]] < n_min) o[i] = 0;
    });
    return out;
}

// ---- Job records --------------------------------------------------------------------------------

std::shared_ptr<Job> Job::started() {
    auto job = std::make_shared<Job>();
    job->v_.state = "running";
    return job;
}

std::shared_ptr<Job> Job::from_cache(LabelVolume labels) {
    auto job = std::make_shared<Job>();
    job->v_.state = "done";
    job->v_.done = 1;
    job->v_.total = 1;
    job->v_.result = std::make_shared<const LabelVolume>(std::move(labels));
    job->v_.seconds = 0;
    return job;
}

JobView Job::view() const {
    std::lock_guard hold(mutex_);
    return v_;
}

void Job::progress(int done, int total) {
    std::lock_guard hold(mutex_);
    v_.done = done;
    v_.total = total;
}

void Job::finish(std::shared_ptr<const LabelVolume> result, long long seconds) {
    std::lock_guard hold(mutex_);
    v_.result = std::move(result);
    v_.seconds = seconds;
    v_.state = "done";
}

void Job::fail(std::string message) {
    std::lock_guard hold(mutex_);
    v_.state = "error";
    v_.error = std::move(message);
}

// ---- Job table ----------------------------------------------------------------------------------

bool installed() { return ai_models::model_path(MODEL).has_value(); }

std::shared_ptr<Job> _job() {
    const auto volume = sessions::current_volume();
    if (!volume) return nullptr;
    const std::string key = key_of(*volume), model = model_stamp();
    std::lock_guard hold(_lock);
    if (auto it = _jobs.find(job_key(key, model)); it != _jobs.end()) return it->second;
    auto cached = _load(key, volume.get(), model);
    if (!cached) return nullptr;
    auto job = Job::from_cache(std::move(*cached));
    _jobs[job_key(key, model)] = job;
    return job;
}

long long whole_seconds(double seconds) { return static_cast<long long>(rint(seconds)); }

void _run(const std::shared_ptr<Job>& job, const std::string& key, const std::string& model, const AnyArray3& full,
          const Spacing& spacing) {
    try {
        const auto start = std::chrono::steady_clock::now();
        LabelVolume labels =
            ai_models::segment(MODEL, full, spacing, std::nullopt, [&](int k, int n) { job->progress(k, n); });
        labels.labels = remove_islands(labels.labels, labels.spacing);
        auto result = std::make_shared<const LabelVolume>(std::move(labels));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        job->finish(result, whole_seconds(elapsed));
        try {
            _save(key, *result, model);
        } catch (const std::exception& e) {
            // Minutes of inference stay usable in memory; only a later program run has to redo them.
            std::printf("AI segmentation: the result could not be cached (%s)\n", e.what());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        job->fail(e.what());
    } catch (...) {
        job->fail("");
    }
}

namespace {

void launch(std::shared_ptr<Job> job, std::string key, std::string model, AnyArray3 full, Spacing spacing) {
    {
        std::lock_guard hold(threads_mutex);
        ++threads_running;
    }
    auto body = [job, key = std::move(key), model = std::move(model), full = std::move(full), spacing] {
        _run(job, key, model, full, spacing);
        std::lock_guard hold(threads_mutex);
        --threads_running;
        threads_idle.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard hold(threads_mutex);
            --threads_running;
        }
        job->fail(std::string("The AI job could not be started: ") + e.what());
    }
}

}  // namespace

void wait_for_jobs() {
    std::unique_lock hold(threads_mutex);
    threads_idle.wait(hold, [] { return threads_running == 0; });
}

std::shared_ptr<Job> start() {
    const auto volume = sessions::current_volume();
    if (!volume) throw Refused(RefusalKind::bad_input, sessions::NO_VOLUME);
    const auto base = ai_models::model_path(MODEL);
    if (!base) throw Refused(RefusalKind::not_found, "The AI model is not installed.");
    if (auto job = _job()) {
        const std::string state = job->view().state;
        if (state == "running" || state == "done") return job;
    }
    // The inference's own buffers must fit beside everything else; a metadata file that cannot be
    // read is left for the job to report.
    try {
        fs::path meta_file = *base;
        meta_file += ".json";
        const auto meta = ai_models::parse_metadata(read_file(meta_file));
        if (auto bytes = ai_models::working_bytes(meta, shape_of(volume->array), volume->spacing))
            // The room check counts four bytes a voxel (and a tenth more).
            if (auto problem = sessions::memory_problem(*bytes / 4)) throw Refused(RefusalKind::no_room, *problem);
    } catch (const Refused&) {
        throw;
    } catch (const std::exception&) {
    }
    const std::string key = key_of(*volume), model = model_stamp();
    auto job = Job::started();
    {
        std::lock_guard hold(_lock);
        for (auto it = _jobs.begin(); it != _jobs.end();) {
            if (it->first != job_key(key, model) && it->second->view().state != "running") it = _jobs.erase(it);
            else ++it;
        }
        _jobs[job_key(key, model)] = job;
    }
    launch(job, key, model, volume->array, volume->spacing);
    return job;
}

std::shared_ptr<const LabelVolume> _result() {
    auto job = _job();
    if (job) {
        JobView v = job->view();
        if (v.state == "done") return v.result;
    }
    throw Refused(RefusalKind::conflict, "Run the AI segmentation first.");
}

std::shared_ptr<const LabelVolume> done_result() {
    if (!sessions::current_volume()) return nullptr;
    auto job = _job();
    if (!job) return nullptr;
    JobView v = job->view();
    return v.state == "done" ? v.result : nullptr;
}

}  // namespace qv::ai_seg
