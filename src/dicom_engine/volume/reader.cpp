// Reading a CT into its voxel file: the series' slices are decoded in parallel and each voxel is
// written once, already oriented, into the memory-mapped file; the shrunk copy and the display
// window's sample are gathered on the way, so the volume is never held twice in memory.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/errors.h"
#include "core/numeric.h"
#include "imaging/itk.h"
#include "imaging/orient.h"
#include "dicom_engine/sources/sources.h"
#include "imaging/parallel.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

namespace {

const char* const TOO_SMALL = "This CT is too small to view: every axis needs at least 4 voxels.";

// Fills input slice k (x fastest, nx * ny values) in the reader's element type T.
template <class T>
using SliceSource = std::function<void(std::size_t k, T* dst)>;

// The array types a shrunk copy of reader type T is kept in (the values are the same).
template <class T> struct SmallOf { using type = T; };
template <> struct SmallOf<std::uint8_t> { using type = std::int16_t; };
template <> struct SmallOf<std::int8_t> { using type = std::int16_t; };
template <> struct SmallOf<std::uint32_t> { using type = double; };
// The voxel file type when the values do not fit 16-bit signed integers.
template <class T> struct WideOf { using type = T; };
template <> struct WideOf<std::uint8_t> { using type = std::int16_t; };
template <> struct WideOf<std::int8_t> { using type = std::int16_t; };
template <> struct WideOf<std::uint32_t> { using type = double; };

struct Layout {
    Orientation o;
    std::array<std::size_t, 3> n{};      // input extents (x, y, slices)
    std::array<std::size_t, 3> out{};    // output extents (x, y, z)
    std::array<std::ptrdiff_t, 3> step{};  // output offset per input index step, per input axis
    std::ptrdiff_t base = 0;
    int slice_axis = 2;                  // output axis along which input slices lie

    Layout(const Orientation& orientation, std::array<std::size_t, 3> extents) : o(orientation), n(extents) {
        for (int r = 0; r < 3; ++r) out[r] = n[o.perm[r]];
        const std::array<std::ptrdiff_t, 3> stride{1, static_cast<std::ptrdiff_t>(out[0]),
                                                   static_cast<std::ptrdiff_t>(out[0] * out[1])};
        for (int r = 0; r < 3; ++r) {
            const int j = o.perm[r];
            step[j] = o.flip[r] ? -stride[r] : stride[r];
            if (o.flip[r]) base += static_cast<std::ptrdiff_t>(out[r] - 1) * stride[r];
            if (j == 2) slice_axis = r;
        }
    }
    // Input index along input axis perm[r] of output coordinate c on output axis r.
    std::size_t input_of(int r, std::size_t c) const { return o.flip[r] ? out[r] - 1 - c : c; }
};

// The display window's sample. Voxels of 8 or 16 bits are counted per value, which gives the same
// percentiles as the values kept one by one without holding millions of them (and sorting them) on
// the load's way; wider types keep the values.
template <class T>
class WindowSample {
public:
    static constexpr bool counted = std::is_integral_v<T> && sizeof(T) <= 2;
    WindowSample() {
        if constexpr (counted) counts_.assign(std::size_t{1} << (8 * sizeof(T)), 0);
    }
    void add(T v) {
        if constexpr (counted)
            ++counts_[static_cast<std::size_t>(static_cast<std::int64_t>(v) - std::numeric_limits<T>::min())];
        else
            values_.push_back(static_cast<double>(v));
    }
    void merge(const WindowSample& other) {
        if constexpr (counted)
            for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
        else
            values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }
    std::vector<double> percentiles(std::span<const double> qs) const {
        if constexpr (counted) return percentiles_of_counts(counts_, static_cast<double>(std::numeric_limits<T>::min()), qs);
        else return qv::percentiles(values_, qs);
    }

private:
    std::vector<std::uint64_t> counts_;
    std::vector<double> values_;
};

template <class T>
struct Pass {
    // Results of one decoding pass over every slice.
    WindowSample<T> sample;
    bool fits_int16 = true;
};

// Where the voxels go: through a descriptor of the voxel file where the platform has one, into
// pages of the file's cache that `prepare` has brought in beforehand. A fresh page costs far more
// than the copy into it (it is cleared first, and on a virtual machine the host may have to supply
// it); a write takes the file's lock for its whole length, so pages created inside writes are
// created one writer at a time, while `prepare` creates them from every decoding thread at once.
// Large pages make them a few hundred per volume instead of one per 4 KB.
template <class F>
class Sink {
public:
    explicit Sink(sessions::VoxelFile& file) : map_(file.data<F>()) {
        const auto shape = file.shape();
        const std::uint64_t bytes = static_cast<std::uint64_t>(shape[0]) * shape[1] * shape[2] * sizeof(F);
#ifndef _WIN32
        const std::uint64_t size = fs::file_size(file.path());
        if (size >= bytes) {
            fd_ = ::open(file.path().c_str(), O_WRONLY | O_CLOEXEC);
            offset_ = size - bytes;
        }
        const auto [begin, length] = pages(0, bytes / sizeof(F));
        ::madvise(begin, length, MADV_HUGEPAGE);
#else
        (void)bytes;
#endif
    }
    ~Sink() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    F* map() const { return map_; }
    // Whether writes go through the file's descriptor, and so queue on the file's lock.
    bool locked_writes() const { return fd_ >= 0; }
    // Brings the file's pages of voxels first .. first + n - 1 into memory ahead of their write. A
    // hint only: where the system cannot, the write creates them.
    void prepare([[maybe_unused]] std::size_t first, [[maybe_unused]] std::size_t n) const {
#if !defined(_WIN32) && defined(MADV_POPULATE_READ)
        if (fd_ < 0) return;
        const auto [begin, length] = pages(first, n);
        ::madvise(begin, length, MADV_POPULATE_READ);
#endif
    }
    // Writes n values as voxels first .. first + n - 1 (x fastest over the whole array).
    void write(std::size_t first, const F* values, std::size_t n) const {
#ifndef _WIN32
        if (fd_ >= 0) {
            const char* bytes = reinterpret_cast<const char*>(values);
            std::size_t left = n * sizeof(F);
            auto at = static_cast<off_t>(offset_ + first * sizeof(F));
            while (left > 0) {
                const ssize_t wrote = ::pwrite(fd_, bytes, left, at);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) throw std::system_error(errno, std::generic_category(), "cannot write the voxel file");
                bytes += wrote;
                at += wrote;
                left -= static_cast<std::size_t>(wrote);
            }
            return;
        }
#endif
        std::memcpy(map_ + first, values, n * sizeof(F));
    }

private:
#ifndef _WIN32
    // The whole pages of the map that hold voxels first .. first + n - 1.
    std::pair<void*, std::size_t> pages(std::size_t first, std::size_t n) const {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(map_ + first) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(map_ + first + n) + page - 1) & ~(page - 1);
        return {reinterpret_cast<void*>(begin), end - begin};
    }
#endif
    F* map_;
    int fd_ = -1;
    std::uint64_t offset_ = 0;
};

// Hands the decoded groups of one pass to the sink, one write at a time where writes take the
// file's lock. A worker that queues a group while no write is running writes what is queued until
// the queue is empty, so the others go on decoding instead of spinning in the kernel on that lock.
// The buffers come back once written; there are a few more than workers, so that a worker seldom
// waits for one. Copies into the map need no lock and are made by each worker at once.
template <class F>
class GroupWriter {
public:
    using Buffer = std::unique_ptr<F[]>;
    GroupWriter(const Sink<F>& sink, std::size_t values, std::size_t most) : sink_(sink), values_(values), most_(most) {}

    // A buffer of `values` elements to fill; null once another worker has failed and the pass ends.
    Buffer take() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (failed_) return nullptr;
            if (!free_.empty()) {
                Buffer buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
            if (made_ < most_) {
                ++made_;
                hold.unlock();
                return std::make_unique_for_overwrite<F[]>(values_);
            }
            returned_.wait(hold);
        }
    }
    // Queues n values of `buffer` as voxels first .., and writes the queue when nobody else is.
    void put(Buffer buffer, std::size_t first, std::size_t n) {
        if (!sink_.locked_writes()) {
            sink_.write(first, buffer.get(), n);
            std::lock_guard<std::mutex> hold(lock_);
            free_.push_back(std::move(buffer));
            returned_.notify_all();
            return;
        }
        std::unique_lock<std::mutex> hold(lock_);
        queue_.push_back({std::move(buffer), first, n});
        if (writing_) return;
        writing_ = true;
        while (!queue_.empty()) {
            Group group = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            try {
                sink_.write(group.first, group.values.get(), group.n);
            } catch (...) {
                hold.lock();
                writing_ = false;
                failed_ = true;
                returned_.notify_all();
                throw;
            }
            hold.lock();
            free_.push_back(std::move(group.values));
            returned_.notify_all();
        }
        writing_ = false;
    }
    // A worker has failed: the others stop at their next buffer instead of waiting for one.
    void fail() {
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        returned_.notify_all();
    }

private:
    struct Group {
        Buffer values;
        std::size_t first, n;
    };
    const Sink<F>& sink_;
    const std::size_t values_, most_;
    std::size_t made_ = 0;
    std::mutex lock_;
    std::condition_variable returned_;
    std::vector<Buffer> free_;
    std::deque<Group> queue_;
    bool writing_ = false, failed_ = false;
};


// Writes n values as the voxel file's type, `stride` values apart in `dst`; false when a value
// does not fit a 16-bit file.
template <class T, class F>
bool store_row(const T* src, F* dst, std::size_t n, std::ptrdiff_t stride = 1) {
    if constexpr (std::is_same_v<F, std::int16_t> && !std::is_same_v<T, std::int16_t>) {
        bool fits = true;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(src[i]);
            // NaN fails both tests and so does not fit.
            if (!(v >= -32768.0 && v <= 32767.0)) fits = false;
            else dst[static_cast<std::ptrdiff_t>(i) * stride] = static_cast<std::int16_t>(src[i]);
        }
        return fits;
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[static_cast<std::ptrdiff_t>(i) * stride] = static_cast<F>(src[i]);
        return true;
    }
}

// What the workers of one pass share: whether every value so far fit the voxel file, and the
// window's sample, to which each worker adds its own once it runs out of groups.
template <class T>
class PassResults {
public:
    void add(bool worker_fits, const WindowSample<T>& worker_sample) {
        if (!worker_fits) fits_ = false;
        std::lock_guard<std::mutex> hold(merge_);
        result_.sample.merge(worker_sample);
    }
    // After every worker has ended.
    Pass<T> take() {
        result_.fits_int16 = fits_;
        return std::move(result_);
    }

private:
    std::atomic<bool> fits_{true};
    std::mutex merge_;
    Pass<T> result_;
};

template <class T, class S>
void store_mean(S* out, double sum) {
    const double mean = sum * (1.0 / (SHRINK * SHRINK * SHRINK));
    if constexpr (std::numeric_limits<T>::is_integer)
        *out = static_cast<S>(imaging::round_half_up<T>(mean));
    else
        *out = static_cast<S>(static_cast<T>(mean));
}

// The block means of one whole group of SHRINK output slices (x fastest, `plane` values a slice),
// in the shrink filter's order: z offsets, then y, then x; into layer g of the shrunk copy.
template <class T, class S>
void shrink_group(const T* local, std::size_t plane, std::size_t ox, std::size_t oy, std::vector<double>& sums,
                  Array3<S>& small, std::size_t g) {
    for (std::size_t Y = 0; Y < oy / SHRINK; ++Y) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int dz = 0; dz < SHRINK; ++dz)
            for (int dy = 0; dy < SHRINK; ++dy) {
                const T* row = &local[dz * plane + (Y * SHRINK + dy) * ox];
                for (std::size_t X = 0; X < sums.size(); ++X) {
                    const T* block = row + X * SHRINK;
                    double acc = sums[X];
                    for (int dx = 0; dx < SHRINK; ++dx) acc += static_cast<double>(block[dx]);
                    sums[X] = acc;
                }
            }
        for (std::size_t X = 0; X < sums.size(); ++X) store_mean<T>(&small(g, Y, X), sums[X]);
    }
}

// The usual case: input slices stay slices of the output (perhaps reversed, their rows and
// columns perhaps swapped or reversed). Each group of four output slices is put in output order
// in a buffer of the file's type, shrunk and sampled from there and handed to the writer.
template <class T, class F, class S>
Pass<T> decode_pass_axial(const Layout& L, const SliceSource<T>& source, const Sink<F>& sink, Array3<S>* small,
                          bool gather) {
    const std::size_t nx = L.n[0], ny = L.n[1], plane = nx * ny;
    const std::size_t ox = L.out[0], oy = L.out[1], oz = L.out[2];
    const bool same_plane = L.o.perm[0] == 0 && L.o.perm[1] == 1 && !L.o.flip[0] && !L.o.flip[1];
    std::ptrdiff_t plane_base = 0;
    for (int r = 0; r < 2; ++r)
        if (L.o.flip[r]) plane_base += static_cast<std::ptrdiff_t>(L.out[r] - 1) * (r == 0 ? 1 : static_cast<std::ptrdiff_t>(ox));
    const std::size_t groups = (oz + SHRINK - 1) / SHRINK;
    std::atomic<std::size_t> next{0};
    PassResults<T> results;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(imaging::worker_count(), groups));
    GroupWriter<F> writer(sink, SHRINK * plane, threads + 2);
    // Voxels already of the file's type are decoded straight into the buffer that is written.
    constexpr bool convert = !std::is_same_v<T, F>;
    imaging::parallel_for(threads, 1, [&](std::size_t, std::size_t) {
        std::vector<T> decoded(convert ? SHRINK * plane : 0), scratch(same_plane ? 0 : plane);
        WindowSample<T> sample;
        std::vector<double> sums(ox / SHRINK);
        bool local_fits = true;
        try {
            for (std::size_t g; (g = next.fetch_add(1)) < groups;) {
                const std::size_t first = g * SHRINK, count = std::min<std::size_t>(SHRINK, oz - first);
                sink.prepare(first * plane, count * plane);
                auto stored = writer.take();
                if (!stored) return;
                T* local;
                if constexpr (convert) local = decoded.data();
                else local = stored.get();
                for (std::size_t t = 0; t < count; ++t) {
                    T* slice = &local[t * plane];
                    const std::size_t k = L.input_of(2, first + t);
                    if (same_plane) {
                        source(k, slice);
                    } else {
                        source(k, scratch.data());
                        for (std::size_t j = 0; j < ny; ++j)
                            for (std::size_t i = 0; i < nx; ++i)
                                slice[plane_base + static_cast<std::ptrdiff_t>(i) * L.step[0] +
                                      static_cast<std::ptrdiff_t>(j) * L.step[1]] = scratch[j * nx + i];
                    }
                    if constexpr (convert)
                        if (!store_row(slice, &stored[t * plane], plane)) local_fits = false;
                }
                if (gather) {
                    for (std::size_t y = 0; y < oy; y += SAMPLE_STEP)
                        for (std::size_t x = 0; x < ox; x += SAMPLE_STEP) sample.add(local[y * ox + x]);
                    if (count == static_cast<std::size_t>(SHRINK)) shrink_group(local, plane, ox, oy, sums, *small, g);
                }
                writer.put(std::move(stored), first * plane, count * plane);
            }
        } catch (...) {
            writer.fail();
            throw;
        }
        results.add(local_fits, sample);
    }, threads);
    return results.take();
}

// Any orientation: input slices may become rows or columns of the output.
template <class T, class F, class S>
Pass<T> decode_pass_any(const Layout& L, const SliceSource<T>& source, const Sink<F>& sink, Array3<S>* small,
                        bool gather) {
    F* const file = sink.map();
    const std::size_t nx = L.n[0], ny = L.n[1], plane = nx * ny;
    const int rk = L.slice_axis;
    const std::size_t extent = L.out[rk];
    const std::size_t groups = (extent + SHRINK - 1) / SHRINK;
    const std::size_t small_layers = extent / SHRINK;
    std::atomic<std::size_t> next{0};
    PassResults<T> results;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(imaging::worker_count(), groups));
    // The two output axes other than the slice axis.
    const int ra = rk == 0 ? 1 : 0, rb = rk == 2 ? 1 : 2;

    imaging::parallel_for(threads, 1, [&](std::size_t, std::size_t) {
        std::vector<T> local(SHRINK * plane);
        WindowSample<T> sample;
        bool local_fits = true;
        for (std::size_t g; (g = next.fetch_add(1)) < groups;) {
            const std::size_t first = g * SHRINK, count = std::min<std::size_t>(SHRINK, extent - first);
            for (std::size_t t = 0; t < count; ++t) {
                const std::size_t k = L.input_of(rk, first + t);
                T* slice = &local[t * plane];
                source(k, slice);
                F* dst = file + L.base + static_cast<std::ptrdiff_t>(k) * L.step[2];
                for (std::size_t j = 0; j < ny; ++j) {
                    const T* src = slice + j * nx;
                    F* row = dst + static_cast<std::ptrdiff_t>(j) * L.step[1];
                    if (!store_row(src, row, nx, L.step[0])) local_fits = false;
                }
            }
            if (!gather) continue;
            // Value of output voxel (c[0], c[1], c[2]) of this group.
            auto at = [&](const std::array<std::size_t, 3>& c) -> T {
                std::array<std::size_t, 3> in{};
                for (int r = 0; r < 3; ++r)
                    if (r != rk) in[L.o.perm[r]] = L.input_of(r, c[r]);
                return local[(c[rk] - first) * plane + in[1] * nx + in[0]];
            };
            // The display window samples every 4th voxel of every axis, starting at 0.
            {
                std::array<std::size_t, 3> c{};
                c[rk] = first;
                for (c[rb] = 0; c[rb] < L.out[rb]; c[rb] += static_cast<std::size_t>(SAMPLE_STEP))
                    for (c[ra] = 0; c[ra] < L.out[ra]; c[ra] += static_cast<std::size_t>(SAMPLE_STEP))
                        sample.add(at(c));
            }
            if (g >= small_layers) continue;
            // Block means in the shrink filter's order (z, then y, then x offsets), rounded half up
            // for integer pixel types.
            std::array<std::size_t, 3> B{};
            B[rk] = g;
            for (B[rb] = 0; B[rb] < L.out[rb] / SHRINK; ++B[rb])
                for (B[ra] = 0; B[ra] < L.out[ra] / SHRINK; ++B[ra]) {
                    double sum = 0.0;
                    std::array<std::size_t, 3> c{};
                    for (int dz = 0; dz < SHRINK; ++dz)
                        for (int dy = 0; dy < SHRINK; ++dy)
                            for (int dx = 0; dx < SHRINK; ++dx) {
                                c[0] = B[0] * SHRINK + dx;
                                c[1] = B[1] * SHRINK + dy;
                                c[2] = B[2] * SHRINK + dz;
                                sum += static_cast<double>(at(c));
                            }
                    store_mean<T>(&(*small)(B[2], B[1], B[0]), sum);
                }
        }
        results.add(local_fits, sample);
    }, threads);
    return results.take();
}

// One pass: decode every slice, write it into `file` as F, and (when `gather`) collect the window's
// sample and the shrunk copy.
template <class T, class F, class S>
Pass<T> decode_pass(const Layout& L, const SliceSource<T>& source, sessions::VoxelFile& file, Array3<S>* small,
                    bool gather) {
    const Sink<F> sink(file);
    if (L.slice_axis == 2) return decode_pass_axial<T, F, S>(L, source, sink, small, gather);
    return decode_pass_any<T, F, S>(L, source, sink, small, gather);
}

struct Geometry {
    std::array<std::size_t, 3> n{};
    Spacing spacing{};
    std::array<double, 9> direction{};
};

template <class T>
LoadedCt oriented(const Geometry& geo, const SliceSource<T>& source) {
    using S = typename SmallOf<T>::type;
    for (auto extent : geo.n)
        if (extent < static_cast<std::size_t>(SHRINK)) throw Refused(RefusalKind::bad_input, TOO_SMALL);
    // A negative spacing becomes a positive one along the opposite direction.
    Spacing spacing = geo.spacing;
    std::array<double, 9> direction = geo.direction;
    for (int j = 0; j < 3; ++j) {
        if (spacing[j] < 0) {
            for (int i = 0; i < 3; ++i) direction[i * 3 + j] = -direction[i * 3 + j];
            spacing[j] = -spacing[j];
        }
    }
    const Orientation o = direction_is_identity(direction) ? Orientation{} : orientation_to_lps(direction);
    const Layout L(o, geo.n);
    const std::array<std::size_t, 3> shape{L.out[2], L.out[1], L.out[0]};
    LoadedCt ct;
    for (int r = 0; r < 3; ++r) ct.spacing[r] = spacing[o.perm[r]];
    for (int r = 0; r < 3; ++r) ct.small_spacing[r] = ct.spacing[r] * SHRINK;
    Array3<S> small(L.out[2] / SHRINK, L.out[1] / SHRINK, L.out[0] / SHRINK);

    // Voxels that fit 16-bit signed integers are stored so; most CTs do, so the first pass writes
    // 16-bit and only a CT that turns out wider is decoded again into its own type.
    auto narrow = sessions::create_voxel_file(sessions::VoxelType::int16, shape);
    Pass<T> pass = decode_pass<T, std::int16_t, S>(L, source, narrow, &small, true);
    std::pair<AnyArray3, fs::path> stored;
    if (pass.fits_int16) {
        stored = narrow.finish();
    } else {
        { auto discard = std::move(narrow); }  // unmapped and deleted
        using W = typename WideOf<T>::type;
        auto wide = sessions::create_voxel_file(sessions::VoxelFile::type_of<W>(), shape);
        decode_pass<T, W, S>(L, source, wide, nullptr, false);
        stored = wide.finish();
    }
    ct.array = std::move(stored.first);
    ct.file = std::move(stored.second);
    const std::vector<double> qs{WINDOW_LOW, WINDOW_HIGH};
    const auto window = pass.sample.percentiles(qs);
    ct.lo = window[0];
    ct.hi = window[1];
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < small.size(); ++i) least = std::min(least, static_cast<double>(small.data()[i]));
    ct.small_min = least;
    ct.small = std::move(small);
    return ct;
}

// Calls f(T{}) with the element type a CT of `pixel` values is read as. 64-bit integers have no
// voxel file type that holds them and are not read.
template <class Fn>
LoadedCt with_ct_type(imaging::PixelType pixel, Fn&& f) {
    return imaging::with_pixel_type(pixel, [&](auto tag) -> LoadedCt {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T> && sizeof(T) == 8)
            throw std::runtime_error("unsupported pixel type " + imaging::pixel_type_name(pixel));
        else
            return f(tag);
    });
}

// Every slice read allocates buffers of a slice's size. The C library hands such blocks out as
// fresh memory maps until it has seen them freed, which in a process's first load costs a page
// fault per page on every core at once (and serialises them on the process's map lock); taking
// them from the heap from the start makes the first load as fast as the later ones.
void keep_slice_buffers_on_the_heap() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
        // Heaps grow in large steps: each step changes the process's map, which stalls the page
        // faults of every other core for that moment.
        mallopt(M_TOP_PAD, 16 << 20);
    });
#endif
}

LoadedCt read_series(const std::vector<std::string>& names) {
    keep_slice_buffers_on_the_heap();
    const imaging::DicomSeriesHeader header = imaging::read_dicom_series_header(names);
    if (header.components != 1) throw std::runtime_error("only grey-level CT series can be loaded");
    Geometry geo;
    geo.n = header.geometry.size;
    geo.spacing = header.geometry.spacing;
    geo.direction = header.geometry.direction;
    const std::size_t nx = geo.n[0], ny = geo.n[1];
    return with_ct_type(header.pixel, [&](auto tag) {
        using T = decltype(tag);
        SliceSource<T> source = [&](std::size_t k, T* dst) { imaging::read_dicom_slice(names[k], nx, ny, dst); };
        return oriented<T>(geo, source);
    });
}

LoadedCt read_file(const std::string& name) {
    const fs::path path = sources::text_path(name);
    const auto reader = sources::reader_for(path);
    if (!reader) throw std::runtime_error("cannot read " + name + " as an image");
    const imaging::ImageInformation info = imaging::read_image_header(path, *reader).information;
    if (info.components != 1) throw std::runtime_error("only grey-level CT images can be loaded");
    return with_ct_type(info.pixel, [&](auto tag) {
        using T = decltype(tag);
        imaging::Geometry grid;
        const Array3<T> image = imaging::read_image_as<T>(path, *reader, grid);
        Geometry geo;
        geo.n = grid.size;
        geo.spacing = grid.spacing;
        geo.direction = grid.direction;
        const std::size_t plane = geo.n[0] * geo.n[1];
        SliceSource<T> source = [&](std::size_t k, T* dst) {
            std::memcpy(dst, image.data() + k * plane, plane * sizeof(T));
        };
        return oriented<T>(geo, source);
    });
}

}  // namespace

bool Orientation::identity() const {
    return perm == std::array<int, 3>{0, 1, 2} && flip == std::array<bool, 3>{false, false, false};
}

bool direction_is_identity(const std::array<double, 9>& d) {
    for (int i = 0; i < 9; ++i) {
        const double eye = (i % 4 == 0) ? 1.0 : 0.0;
        if (!(std::abs(d[i] - eye) <= 0.001 + 0.00001 * std::abs(eye))) return false;
    }
    return true;
}

Orientation orientation_to_lps(const std::array<double, 9>& d) {
    const imaging::AxisOrder order = imaging::lps_order(d);
    Orientation o;
    o.perm = order.perm;
    o.flip = order.flip;
    return o;
}

LoadedCt read_ct(const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("read_ct needs at least one file name");
    if (names.size() == 1) return read_file(names[0]);
    return read_series(names);
}

}  // namespace qv::volume
