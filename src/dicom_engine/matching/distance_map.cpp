// The distance field of the CT teeth on the shrunk grid, its point queries, its process-wide cache,
// and the occlusal plane and lower arch that the searches take their heights from.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "core/errors.h"
#include "core/numeric.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/matching/matching.h"
#include "imaging/itk.h"
#include "imaging/parallel.h"

namespace qv::matching {

namespace {

// The finite distance given to points that cannot be measured, so callers can compare and sum
// without meeting an infinity.
constexpr double OFF_GRID = 1000.0;

// np.gradient of a float32 array along one axis with sample distance h, in single precision; an axis
// of one sample has no neighbours and gets a zero derivative.
void gradient_axis(const Array3<float>& f, double h, int axis, std::vector<std::array<float, 3>>& g) {
    // Axes are numbered in array order, 0 for z, 1 for y and 2 for x, with x running fastest in
    // memory.
    const std::size_t n[3] = {f.nz(), f.ny(), f.nx()};
    const std::size_t stride[3] = {f.ny() * f.nx(), f.nx(), 1};
    const std::size_t len = n[axis], st = stride[axis];
    const float two_h = static_cast<float>(2.0 * h), one_h = static_cast<float>(h);
    const float* d = f.data();
    imaging::parallel_for(f.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // The position along the axis, taken from the flat index. With nx = 4 and ny = 3,
            // voxel 17 has the y position (17 / 4) % 3 = 1.
            const std::size_t k = (i / st) % len;
            float v;
            if (len < 2) v = 0.0f;
            else if (k == 0) v = (d[i + st] - d[i]) / one_h;
            else if (k == len - 1) v = (d[i] - d[i - st]) / one_h;
            else v = (d[i + st] - d[i - st]) / two_h;
            // Each voxel writes only its own component, so the parallel ranges never touch the
            // same value.
            g[i][axis] = v;
        }
    });
}

}  // namespace

TeethLevels teeth_threshold(const Array3<float>& a) {
    std::vector<double> v;
    // Every second voxel along each axis is sampled, about an eighth of the volume; an axis of 5
    // gives (5 + 1) / 2 = 3 samples.
    v.reserve(((a.nz() + 1) / 2) * ((a.ny() + 1) / 2) * ((a.nx() + 1) / 2));
    for (std::size_t z = 0; z < a.nz(); z += 2)
        for (std::size_t y = 0; y < a.ny(); y += 2)
            for (std::size_t x = 0; x < a.nx(); x += 2) v.push_back(a(z, y, x));
    if (v.empty()) return {};
    const double m = median(v);
    std::vector<double> tissue;
    // Drops what lies 500 or more below the median, so a large share of air does not pull the soft
    // tissue level down. With a median of 0, values at -1000 go and those at -400 stay.
    for (double x : v)
        if (x > m - 500) tissue.push_back(x);
    const double soft = median(tissue);
    std::vector<double> above;
    for (double x : v)
        if (x > soft) above.push_back(x);
    // A CT of one grey level has nothing brighter than its soft tissue: no level above it marks teeth.
    if (above.empty()) return {soft, soft, soft};
    // Both levels are taken among the values brighter than soft tissue, so they do not depend on
    // how much air the scan holds. Of 10,000 such values about 300 lie above the first level and
    // about 5 above the second.
    const double qs[2] = {97.0, 99.95};
    const std::vector<double> p = percentiles(above, qs);
    return {p[0], p[1], soft};
}

DistanceMap::DistanceMap(const Array3<float>& a, const Spacing& small_spacing, const Spacing& spacing, bool metal) {
    for (int k = 0; k < 3; ++k) {
        // `org` is the centre of the first shrunk voxel in the millimetres of the full grid. With
        // spacings of 1.0 and 0.25 the shrink is 4 and the origin 1.5 * 0.25 = 0.375, the middle
        // of voxels at 0, 0.25, 0.5 and 0.75.
        const double shrink = std::max(1.0, rint(small_spacing[k] / spacing[k]));
        sp[k] = small_spacing[k];
        org[k] = (shrink - 1.0) / 2.0 * spacing[k];
    }
    // The shape is in x, y, z order like `sp` and `org`, while the arrays are indexed z, y, x.
    shape = {a.nx(), a.ny(), a.nz()};
    levels = teeth_threshold(a);
    teeth = Array3<std::uint8_t>(a.nz(), a.ny(), a.nx());
    const float* in = a.data();
    std::uint8_t* mask = teeth.data();
    bool any = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double v = in[i];
        // Both comparisons are strict, so a volume of one grey level, where the levels are equal,
        // marks nothing. Without `metal`, voxels at or above the top level are left out.
        mask[i] = v > levels.thr && (metal || v < levels.top) ? 1 : 0;
        any = any || mask[i];
    }
    g.assign(a.size(), {0.0f, 0.0f, 0.0f});
    if (!any) {
        // No teeth: nothing to measure to, every point is as far as off the grid.
        d = Array3<float>(a.nz(), a.ny(), a.nx());
        std::fill(d.data(), d.data() + d.size(), static_cast<float>(OFF_GRID));
        return;
    }
    d = imaging::signed_maurer_mm(teeth, small_spacing);
    float* dd = d.data();
    // The sign is removed before the gradients are taken. The field then grows away from the tooth
    // surface on both sides, so closest() can step back against the gradient from inside as well
    // as outside.
    for (std::size_t i = 0; i < d.size(); ++i) dd[i] = std::fabs(dd[i]);
    // `sp` is in x, y, z order and the gradient axes are z, y, x, hence the reversed index.
    gradient_axis(d, sp[2], 0, g);
    gradient_axis(d, sp[1], 1, g);
    gradient_axis(d, sp[0], 2, g);
    for (std::size_t z = 0; z < a.nz(); ++z)
        for (std::size_t y = 0; y < a.ny(); ++y)
            for (std::size_t x = 0; x < a.nx(); ++x)
                if (teeth(z, y, x))
                    teeth_pts.push_back({org[0] + static_cast<double>(x) * sp[0], org[1] + static_cast<double>(y) * sp[1],
                                         org[2] + static_cast<double>(z) * sp[2]});
}

namespace {

// The nearest voxel of a point, or false off the grid (non-finite points included).
inline bool nearest_voxel(const DistanceMap& m, const Vec3& p, std::size_t& index) {
    std::int64_t i[3];
    for (int k = 0; k < 3; ++k) {
        const double f = (p[k] - m.org[k]) / m.sp[k];
        // The range is tested before the cast, because converting a NaN or a huge number to an
        // integer is undefined. Written as a negated condition, it also rejects NaN, which fails
        // every comparison.
        if (!(f > -1.0 && f < static_cast<double>(m.shape[k]) + 1.0)) return false;
        i[k] = static_cast<std::int64_t>(rint(f));
        // The exact test after rounding: a position of -0.4 rounds to voxel 0 and is accepted,
        // -0.7 rounds to -1 and is not.
        if (i[k] < 0 || i[k] >= static_cast<std::int64_t>(m.shape[k])) return false;
    }
    index = (static_cast<std::size_t>(i[2]) * m.shape[1] + static_cast<std::size_t>(i[1])) * m.shape[0] +
            static_cast<std::size_t>(i[0]);
    return true;
}

}  // namespace

std::vector<bool> DistanceMap::inside(std::span<const Vec3> q) const {
    // Points off the grid keep the false set here.
    std::vector<bool> out(q.size(), false);
    const std::uint8_t* mask = teeth.data();
    for (std::size_t i = 0; i < q.size(); ++i) {
        std::size_t at;
        if (nearest_voxel(*this, q[i], at)) out[i] = mask[at] != 0;
    }
    return out;
}

namespace {

// The trilinear interpolation of `d` at one point; 1000.0 without all eight voxel centres around it.
inline double interpolate(const DistanceMap& m, double px, double py, double pz) {
    const double p[3] = {px, py, pz};
    double w[3];
    std::size_t i0[3];
    for (int k = 0; k < 3; ++k) {
        const double f = (p[k] - m.org[k]) / m.sp[k];
        // A voxel is needed on both sides of the point. On an axis of 10, position 8.9 lies
        // between voxels 8 and 9, while 9.0 is already refused; an axis of one voxel never
        // qualifies.
        if (!(f >= 0.0 && f < static_cast<double>(m.shape[k]) - 1.0)) return OFF_GRID;
        const double fl = std::floor(f);
        i0[k] = static_cast<std::size_t>(fl);
        w[k] = f - fl;
    }
    const std::size_t nx = m.shape[0], nxy = m.shape[0] * m.shape[1];
    const float* dd = m.d.data() + i0[2] * nxy + i0[1] * nx + i0[0];
    double sum = 0.0;
    // The eight weights sum to 1. A point midway on all three axes gives each corner 0.5 * 0.5 *
    // 0.5 = 0.125.
    for (int dx = 0; dx < 2; ++dx) {
        const double wx = dx ? w[0] : 1.0 - w[0];
        for (int dy = 0; dy < 2; ++dy) {
            const double wy = dy ? w[1] : 1.0 - w[1];
            for (int dz = 0; dz < 2; ++dz) {
                const double wz = dz ? w[2] : 1.0 - w[2];
                sum += wx * wy * wz * static_cast<double>(dd[dz * nxy + dy * nx + dx]);
            }
        }
    }
    return sum;
}

}  // namespace

std::vector<double> DistanceMap::distance(std::span<const Vec3> q) const {
    std::vector<double> out(q.size(), OFF_GRID);
    imaging::parallel_for(q.size(), 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t n = b; n < e; ++n) out[n] = interpolate(*this, q[n][0], q[n][1], q[n][2]);
    });
    return out;
}

Closest DistanceMap::closest(std::span<const Vec3> q) const {
    Closest out;
    out.dist.assign(q.size(), OFF_GRID);
    // A point off the grid is returned as its own nearest point, with the distance of 1000.
    out.near.assign(q.begin(), q.end());
    const float* dd = d.data();
    for (std::size_t i = 0; i < q.size(); ++i) {
        std::size_t at;
        if (!nearest_voxel(*this, q[i], at)) continue;
        const double dist = dd[at];
        out.dist[i] = dist;
        // The gradient is stored as z, y, x and is turned round here to match the point.
        const double u[3] = {g[at][2], g[at][1], g[at][0]};
        double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        // Where the gradient vanishes, the divisor 1 avoids a division by zero and leaves the
        // point where it is.
        if (n == 0.0) n = 1.0;
        // Steps back along the unit gradient by the distance: from (5, 0, 0) with gradient (1, 0,
        // 0) and distance 2 to (3, 0, 0). Distance and direction are those of the nearest voxel,
        // not interpolated.
        for (int k = 0; k < 3; ++k) out.near[i][k] = q[i][k] - u[k] / n * dist;
    }
    return out;
}

std::vector<double> DistanceMap::closest_dist(std::span<const Vec3> q) const {
    // The same distances as closest(), without the points. Up to half a voxel outside the outer
    // voxel centres this can still give a measured value, where distance() gives 1000.
    std::vector<double> out(q.size(), OFF_GRID);
    const float* dd = d.data();
    for (std::size_t i = 0; i < q.size(); ++i) {
        std::size_t at;
        if (nearest_voxel(*this, q[i], at)) out[i] = dd[at];
    }
    return out;
}

// ---- The cache -------------------------------------------------------------------------------

namespace {
std::mutex maps_lock;
// Keyed by file and metal setting and guarded by `maps_lock`. The shared pointers keep a map alive
// for callers still using it after it is dropped here.
std::map<std::pair<std::string, bool>, std::shared_ptr<const DistanceMap>> maps;

void drop_other_files(const std::string& file) {
    std::erase_if(maps, [&](const auto& entry) { return entry.first.first != file; });
}
}  // namespace

std::shared_ptr<const DistanceMap> distance_map(const sessions::Volume& volume, bool metal) {
    const std::pair<std::string, bool> key{volume.file, metal};
    {
        std::lock_guard<std::mutex> hold(maps_lock);
        if (auto it = maps.find(key); it != maps.end()) return it->second;
        // Maps of other files are dropped before the build, so their memory can be freed before
        // the new map needs its own.
        drop_other_files(volume.file);
    }
    const Array3<float> small = as_float(volume.small);
    if (small.empty()) throw std::runtime_error("the loaded volume has no shrunk copy");
    // Built outside the lock: a build takes a while and other volumes' requests need not wait.
    auto map = std::make_shared<DistanceMap>(small, volume.small_spacing, volume.spacing, metal);
    // The surface is built from the finished map and attached before the map is shared; from then
    // on it is only handed out as const.
    map->surface = std::make_shared<const TeethSurface>(volume.array, volume.spacing, *map, metal);
    std::shared_ptr<const DistanceMap> built = std::move(map);
    std::lock_guard<std::mutex> hold(maps_lock);
    // Dropped once more, since a request for another volume may have stored its map during the
    // build.
    drop_other_files(volume.file);
    // If another request built the same map meanwhile, emplace keeps that one and this build is
    // discarded, so both callers share one map.
    auto [it, inserted] = maps.emplace(key, built);
    return it->second;
}

std::shared_ptr<const DistanceMap> distance_map(bool metal) {
    const auto volume = sessions::require_volume();
    return distance_map(*volume, metal);
}

namespace {

// The voxels that the interpolation at a point reads, asked of the memory ahead of their use: a
// request's points fall anywhere on the map, and read in their turn nearly every one would wait on
// the memory. A hint only, so the place may be rounded otherwise than the interpolation rounds it.
inline void prefetch_corners(const DistanceMap& m, const char* at, const double* inverse) {
    float v[3];
    // Copied rather than read through a float pointer, as the body's bytes need not be aligned for
    // floats.
    std::memcpy(v, at, 12);
    std::size_t i0[3];
    for (int k = 0; k < 3; ++k) {
        const double f = (v[k] - m.org[k]) * inverse[k];
        // Also keeps the cast and the address below within the map; a point outside needs no
        // voxels at all.
        if (!(f >= 0.0 && f < static_cast<double>(m.shape[k]) - 1.0)) return;
        i0[k] = static_cast<std::size_t>(f);
    }
    const std::size_t nx = m.shape[0], nxy = m.shape[0] * m.shape[1];
    const float* dd = m.d.data() + i0[2] * nxy + i0[1] * nx + i0[0];
    // Corners that differ only in x are neighbours in memory and usually share a cache line, so
    // four addresses serve for the eight corners.
    __builtin_prefetch(dd);
    __builtin_prefetch(dd + nx);
    __builtin_prefetch(dd + nxy);
    __builtin_prefetch(dd + nxy + nx);
}

}  // namespace

std::string distance_bytes(const DistanceMap& dm, std::string_view body) {
    // One pass from the body's floats to the answer bytes: a million points are 12 MB in and 1 MB out,
    // and the route waits on nothing else.
    const std::size_t n = body.size() / 12;
    std::string out(n, '\0');
    const double inverse[3] = {1.0 / dm.sp[0], 1.0 / dm.sp[1], 1.0 / dm.sp[2]};
    constexpr std::size_t AHEAD = 16;  // points: about the memory's wait over one point's work
    imaging::parallel_for(n, 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // The last 16 points of a range have nothing ahead to ask for; the test also keeps the
            // read within the body.
            if (i + AHEAD < e) prefetch_corners(dm, body.data() + 12 * (i + AHEAD), inverse);
            float v[3];
            std::memcpy(v, body.data() + 12 * i, 12);  // little-endian, as every platform we run on
            // One byte per point, in tenths of a millimetre: 1.26 mm becomes 13. From 25.5 mm on
            // the answer is 255, which is also what the 1000 of an unmeasured point becomes.
            const double tenths = std::clamp(rint(10.0 * interpolate(dm, v[0], v[1], v[2])), 0.0, 255.0);
            out[i] = static_cast<char>(static_cast<unsigned char>(tenths));
        }
    });
    return out;
}

// ---- Occlusal plane and lower arch ------------------------------------------------------------

std::optional<double> occlusal_z(const DistanceMap& dm, std::optional<double> arch_z) {
    const std::size_t nz = dm.teeth.nz(), per = dm.teeth.ny() * dm.teeth.nx();
    std::vector<double> raw(nz, 0.0), prof(nz, 0.0), z(nz);
    for (std::size_t k = 0; k < nz; ++k) {
        const std::uint8_t* s = dm.teeth.slice(k);
        std::size_t count = 0;
        for (std::size_t i = 0; i < per; ++i) count += s[i];
        raw[k] = static_cast<double>(count);
        z[k] = dm.org[2] + static_cast<double>(k) * dm.sp[2];
    }
    // A mean over three slices evens out single-slice jumps. A missing neighbour counts as 0 and
    // the divisor stays 3, so the end slices come out lower.
    for (std::size_t k = 0; k < nz; ++k)
        prof[k] = ((k > 0 ? raw[k - 1] : 0.0) + raw[k] + (k + 1 < nz ? raw[k + 1] : 0.0)) / 3.0;
    std::vector<std::size_t> idx;
    for (std::size_t k = 0; k < nz; ++k)
        if (!arch_z || (z[k] > *arch_z && z[k] < *arch_z + 60)) idx.push_back(k);
    // With fewer than 10 slices to look at, no plane is proposed.
    if (idx.size() < 10) return std::nullopt;
    std::vector<std::size_t> peaks;
    // The first and last slice of the window cannot be peaks, which also keeps i - 1 and i + 1
    // within the profile.
    for (std::size_t j = 1; j + 1 < idx.size(); ++j) {
        const std::size_t i = idx[j];
        if (prof[i] >= prof[i - 1] && prof[i] >= prof[i + 1] && prof[i] > 0) peaks.push_back(i);
    }
    // Highest first, so the pairs with the strongest peaks are tried first; equal peaks keep their
    // slice order.
    std::stable_sort(peaks.begin(), peaks.end(), [&](std::size_t a, std::size_t b) { return prof[a] > prof[b]; });
    for (std::size_t a : peaks) {
        for (std::size_t b : peaks) {
            // The second peak must be at least 5 mm away, which also rules out pairing a peak with
            // itself, and higher than 30% of the first.
            if (!(std::fabs(z[b] - z[a]) >= 5 && prof[b] > 0.3 * prof[a])) continue;
            const std::size_t lo = std::min(a, b), hi = std::max(a, b);
            const double m = std::min(prof[a], prof[b]);
            double floor = prof[lo];
            for (std::size_t k = lo; k <= hi; ++k) floor = std::min(floor, prof[k]);
            // The profile between the peaks must fall below 60% of the lower one: for peaks of
            // 1000 and 800, below 480. Otherwise the search ends without a plane, and no weaker
            // pair is tried.
            if (floor >= 0.6 * m) return std::nullopt;
            std::vector<double> low;
            // Takes the slices within the lowest tenth of the dip and returns the height of their
            // middle, steadier than a single minimum. With a floor of 100 and a lower peak of 800,
            // slices up to 170 count. The floor slice itself qualifies, so the mean has at least
            // one value.
            for (std::size_t k = lo; k <= hi; ++k)
                if (prof[k] <= floor + 0.1 * (m - floor)) low.push_back(static_cast<double>(k - lo));
            const auto at = static_cast<std::size_t>(rint(mean(low)));
            return z[lo + at];
        }
    }
    return std::nullopt;
}

LowerArch lower_arch(const sessions::Volume& volume) {
    const Array3<float> small = as_float(volume.small);
    if (small.empty()) return {};
    // The search runs on the shrunk copy but is given the slice count of the full volume. Its
    // points and slice are turned into millimetres below with the full volume's spacing, not the
    // shrunk one.
    const auto_arch::Proposal p = auto_arch::detect(small, volume.small_spacing, shape_of(volume.array)[0]);
    if (!p.found || p.points.empty()) return {};
    std::vector<double> xs, ys;
    for (const auto& q : p.points) {
        xs.push_back(q[0]);
        ys.push_back(q[1]);
    }
    LowerArch out;
    out.xy = std::array<double, 2>{mean(xs) * volume.spacing[0], mean(ys) * volume.spacing[1]};
    out.z = static_cast<double>(p.axial) * volume.spacing[2];
    return out;
}

LowerArch lower_arch() {
    const auto volume = sessions::current_volume();
    // Having no volume loaded is no error here; the caller gets an arch without values, as when
    // none is found.
    if (!volume) return {};
    return lower_arch(*volume);
}

}  // namespace qv::matching
