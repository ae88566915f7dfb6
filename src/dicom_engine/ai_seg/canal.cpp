// The canal centre line (the far ends of a voxel mask and the path through its middle), the
// smoothing and resampling of a polyline, and the canal paths of both sides from the canal class.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>

#include "core/numeric.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/ai_seg/label_images.h"

namespace qv::ai_seg {

namespace {

// A box of the label grid, [lo, hi) per array axis (z, y, x).
struct Bounds {
    std::array<std::size_t, 3> lo{}, hi{};
    // One axis is enough for the test, because `bounds_of` widens all three axes together; a
    // default box, 0 to 0, is empty too.
    bool empty() const { return hi[0] <= lo[0]; }
};

// `lo` starts at the array's shape and `hi` at 0, so the first match sets both, and a mask without
// a match keeps hi <= lo, which `empty()` reports.
template <class Pred>
Bounds bounds_of(const Array3<std::uint8_t>& a, Pred in) {
    Bounds b;
    b.lo = {a.nz(), a.ny(), a.nx()};
    for (std::size_t z = 0; z < a.nz(); ++z)
        for (std::size_t y = 0; y < a.ny(); ++y)
            for (std::size_t x = 0; x < a.nx(); ++x)
                if (in(a(z, y, x))) {
                    b.lo = {std::min(b.lo[0], z), std::min(b.lo[1], y), std::min(b.lo[2], x)};
                    // `hi` is one past the last match: a single voxel at z = 4 gives lo 4 and hi
                    // 5.
                    b.hi = {std::max(b.hi[0], z + 1), std::max(b.hi[1], y + 1), std::max(b.hi[2], x + 1)};
                }
    return b;
}

// Widens the box by `margin` voxels per side and clamps it to the array, so a box at the edge
// grows less there.
Bounds grown(const Bounds& b, std::size_t margin, const std::array<std::size_t, 3>& shape) {
    Bounds g;
    for (int i = 0; i < 3; ++i) {
        // Compared before subtracting, since an unsigned difference would wrap below zero: lo 5
        // with margin 2 gives 3, lo 1 gives 0.
        g.lo[i] = b.lo[i] > margin ? b.lo[i] - margin : 0;
        g.hi[i] = std::min(shape[i], b.hi[i] + margin);
    }
    return g;
}

// Copies the box row by row along x, the contiguous axis. The box must lie inside `a` and not be
// empty; both callers return early on an empty one.
Array3<std::uint8_t> cut(const Array3<std::uint8_t>& a, const Bounds& b) {
    Array3<std::uint8_t> out(b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]);
    for (std::size_t z = 0; z < out.nz(); ++z)
        for (std::size_t y = 0; y < out.ny(); ++y)
            std::copy_n(&a(b.lo[0] + z, b.lo[1] + y, b.lo[2]), out.nx(), &out(z, y, 0));
    return out;
}

double distance(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

}  // namespace

// Two breadth-first sweeps find the far ends, then a cheapest-path search between them, in which
// deep voxels cost less, pulls the line to the middle. An empty mask gives no voxels and a single
// voxel gives itself. Only the piece holding the first voxel in raster order is followed, so
// callers pass one connected component.
std::vector<Voxel> _centre_line(const Array3<std::uint8_t>& full) {
    // The work stays in the mask's box: the distance map depends only on the mask's own boundary,
    // which a margin of two background voxels (or the array's edge) keeps as it is.
    const Bounds box = bounds_of(full, [](std::uint8_t v) { return v != 0; });
    if (box.empty()) return {};
    const Bounds b = grown(box, 2, full.shape());
    const Array3<std::uint8_t> mask = cut(full, b);

    std::vector<Voxel> vox;
    const std::size_t nz = mask.nz(), ny = mask.ny(), nx = mask.nx();
    // Maps a grid position to its index in `vox`, with -1 for background, so that the searches
    // below run on voxel numbers alone.
    std::vector<std::int32_t> number(mask.size(), -1);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x)
                if (mask(z, y, x)) {
                    number[(z * ny + y) * nx + x] = static_cast<std::int32_t>(vox.size());
                    vox.push_back({std::int64_t(z), std::int64_t(y), std::int64_t(x)});
                }
    // Adds the box's corner back, since the answer is in indices of the array passed in, not of
    // the cut.
    auto global = [&](const Voxel& v) {
        return Voxel{v[0] + std::int64_t(b.lo[0]), v[1] + std::int64_t(b.lo[1]), v[2] + std::int64_t(b.lo[2])};
    };
    if (vox.size() < 2) return {global(vox[0])};

    const Array3<float> dist = inside_distance(mask);
    std::vector<double> depth(vox.size());
    // The floor of 0.5 keeps the divisor of the step cost at 0.25 or more, so a voxel whose
    // distance is 0 stays passable instead of costing infinity.
    for (std::size_t i = 0; i < vox.size(); ++i)
        depth[i] = std::max(0.5, static_cast<double>(dist(vox[i][0], vox[i][1], vox[i][2])));

    // Neighbours in offset order: dz slowest, dx fastest, each -1, 0, +1.
    std::vector<std::array<std::int32_t, 26>> nbrs(vox.size());
    std::vector<std::uint8_t> counts(vox.size(), 0);
    // The number of axes each step moves along: 1 across a face, 2 across an edge, 3 across a
    // corner. It later picks the step's length.
    std::vector<std::array<std::uint8_t, 26>> offsets(vox.size());
    for (std::size_t i = 0; i < vox.size(); ++i) {
        int k = 0;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx, ++k) {
                    if (dz == 0 && dy == 0 && dx == 0) {
                        --k;
                        continue;
                    }
                    const std::int64_t z = vox[i][0] + dz, y = vox[i][1] + dy, x = vox[i][2] + dx;
                    // Needed where the box was clamped at the array's edge and mask voxels lie on
                    // the border. The indices are signed so that -1 can be seen here.
                    if (z < 0 || y < 0 || x < 0 || z >= std::int64_t(nz) || y >= std::int64_t(ny) || x >= std::int64_t(nx))
                        continue;
                    const std::int32_t n = number[(z * ny + y) * nx + x];
                    if (n < 0) continue;
                    nbrs[i][counts[i]] = n;
                    offsets[i][counts[i]] = static_cast<std::uint8_t>(std::abs(dz) + std::abs(dy) + std::abs(dx));
                    ++counts[i];
                }
    }

    // Gives the voxel the most steps away from `from`: a breadth-first queue hands voxels out in
    // order of step count, so the last one taken is a farthest one. Marking on entry keeps a voxel
    // from being queued twice.
    auto farthest = [&](std::int32_t from) {
        std::vector<std::uint8_t> mark(vox.size(), 0);
        std::deque<std::int32_t> queue{from};
        mark[from] = 1;
        std::int32_t last = from;
        while (!queue.empty()) {
            last = queue.front();
            queue.pop_front();
            for (int k = 0; k < counts[last]; ++k) {
                const std::int32_t n = nbrs[last][k];
                if (!mark[n]) {
                    mark[n] = 1;
                    queue.push_back(n);
                }
            }
        }
        return last;
    };
    // The first sweep may start anywhere in the piece and lands on one end; the second, from
    // there, finds the opposite end. In a straight row of voxels 0 to 4 this gives a = 4 and end =
    // 0.
    const std::int32_t a = farthest(0), end = farthest(a);

    const double step_length[4] = {0.0, 1.0, std::sqrt(2.0), std::sqrt(3.0)};
    std::vector<double> cost(vox.size(), std::numeric_limits<double>::infinity());
    std::vector<std::int32_t> prev(vox.size(), -1);
    using Entry = std::pair<double, std::int32_t>;
    // `std::greater` puts the cheapest entry on top; equal costs come out by lower voxel number,
    // which keeps the path repeatable.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    cost[a] = 0.0;
    queue.push({0.0, a});
    while (!queue.empty()) {
        const auto [c, i] = queue.top();
        queue.pop();
        // Step costs are positive, so the cost of `end` is final once it is taken from the queue.
        if (i == end) break;
        // A voxel is queued again whenever its cost drops; the older, dearer entries are passed
        // over here.
        if (c > cost[i]) continue;
        for (int k = 0; k < counts[i]; ++k) {
            const std::int32_t n = nbrs[i][k];
            // The cost is the step's length over the squared depth of the voxel entered: a face
            // step into depth 2 costs 0.25, into depth 0.5 it costs 4, so a detour through the
            // middle beats a short cut along the wall.
            const double nc = c + step_length[offsets[i][k]] / (depth[n] * depth[n]);
            if (nc < cost[n]) {
                cost[n] = nc;
                prev[n] = i;
                queue.push({nc, n});
            }
        }
    }

    std::vector<Voxel> path{global(vox[end])};
    std::int32_t at = end;
    // `prev` leads from `end` back to `a`, hence the reversal after the loop.
    while (at != a && prev[at] >= 0) {
        at = prev[at];
        path.push_back(global(vox[at]));
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Smooths, measures the arc length, then interpolates at multiples of `step` and at the end.
// `step` must be above 0, or the sampling loop never reaches the end.
std::vector<Vec3> _along(const std::vector<Vec3>& input, double step) {
    if (input.size() < 2) return input;
    std::vector<Vec3> p = input;
    const std::size_t n = p.size();
    // A five-point mean in which the end points stand in for missing neighbours. It draws the ends
    // inwards: x values starting 0, 1, 2 give a first value of (0 + 0 + 0 + 1 + 2) / 5 = 0.6.
    if (n > 5) {
        for (std::size_t k = 0; k < n; ++k)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int d = -2; d <= 2; ++d) {
                    const auto j = static_cast<std::int64_t>(k) + d;
                    sum += input[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, std::int64_t(n) - 1))][c];
                }
                p[k][c] = sum / 5;
            }
    }
    std::vector<double> s(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) s[k] = s[k - 1] + distance(p[k], p[k - 1]);
    const double L = s.back();
    // Points that all coincide have no length to sample and collapse to one; the negated test also
    // catches a NaN length.
    if (!(L > 0)) return {p.front()};
    std::vector<double> at;
    for (std::size_t i = 0;; ++i) {
        const double t = static_cast<double>(i) * step;
        if (!(t < L)) break;
        at.push_back(t);
    }
    // Drops a sample too close to the end, which is added next. With step 7.5, a length of 17
    // gives 0, 7.5, 17 (15 is only 2 short), while 20 gives 0, 7.5, 15, 20. The size test keeps
    // the start point on short lines.
    if (at.size() > 1 && L - at.back() < step / 2) at.pop_back();
    at.push_back(L);
    std::vector<Vec3> out(at.size());
    for (int c = 0; c < 3; ++c) {
        std::vector<double> column(n);
        for (std::size_t k = 0; k < n; ++k) column[k] = p[k][c];
        const auto values = interp(at, s, column);
        for (std::size_t i = 0; i < at.size(); ++i) out[i][c] = values[i];
    }
    return out;
}

namespace {

// Borrows the arch by pointer, so the samples must outlive the frame.
struct ArchFrame {
    const ArchSamples* arch = nullptr;
    std::vector<double> position;   // arch position of each sample
    double step = 1.0;              // mean step length
    std::size_t nearest(double x, double y) const {
        std::size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < arch->x.size(); ++k) {
            const double dx = x - arch->x[k], dy = y - arch->y[k];
            const double d = dx * dx + dy * dy;
            // The strict comparison gives a tie to the sample with the lower index.
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        return best;
    }
};

ArchFrame frame_of(const ArchSamples& arch) {
    ArchFrame f;
    f.arch = &arch;
    f.position.assign(arch.x.size(), 0.0);
    for (std::size_t k = 1; k < arch.x.size(); ++k)
        f.position[k] = f.position[k - 1] + std::hypot(arch.x[k] - arch.x[k - 1], arch.y[k] - arch.y[k - 1]);
    f.step = arch.x.size() > 1 ? f.position.back() / static_cast<double>(arch.x.size() - 1) : 1.0;
    return f;
}

// Needs an arch of at least two samples, since an end sample takes its direction from its
// neighbour.
std::vector<NervePoint> arch_points(const std::vector<Vec3>& points, const ArchFrame& f) {
    const auto& X = f.arch->x;
    const auto& Y = f.arch->y;
    const std::size_t n = X.size();
    std::vector<NervePoint> out;
    for (const Vec3& P : points) {
        const std::size_t k = f.nearest(P[0], P[1]);
        double s = f.position[k];
        if (k == 0 || k == n - 1) {
            // `j` is the neighbour on the inner side, so the vector from it to sample `k` points
            // out of the arch at either end.
            const std::size_t j = k == 0 ? 1 : n - 2;
            double tx = X[k] - X[j], ty = Y[k] - Y[j];
            // The floor avoids a division by zero when the last two samples coincide.
            const double length = std::max(std::hypot(tx, ty), 0.000001);
            tx /= length;
            ty /= length;
            // How far the point lies beyond the end sample along that direction; a point on the
            // inner side counts as 0 and keeps the sample's own position.
            const double e = std::max((P[0] - X[k]) * tx + (P[1] - Y[k]) * ty, 0.0);
            s = k == 0 ? s - e : s + e;
        }
        // The index is held within the samples while `s` is not: a point 4 mm before the start
        // keeps s = -4 but gets index 0.
        const auto i = std::clamp<std::int64_t>(rint_index(s / f.step), 0, static_cast<std::int64_t>(n) - 1);
        out.push_back({P, i, s});
    }
    return out;
}

}  // namespace

NervePoint arch_point(const Vec3& point, const ArchSamples& arch) {
    return arch_points({point}, frame_of(arch)).front();
}

// Joins the canal voxels by a closing, gives each joined voxel a side, and traces the largest
// piece of each side. A side whose line is too short is left out like one without voxels.
std::vector<std::pair<std::string, std::vector<NervePoint>>> canal_paths(const LabelVolume& volume,
                                                                        const std::optional<ArchSamples>& given) {
    // An arch read back from a damaged case may lack its second sample or a coordinate: it cannot
    // split the sides, so the canals are placed as without one.
    const bool usable = given && given->x.size() >= 2 && given->y.size() == given->x.size();
    // The conditional yields a temporary copy whose life this reference extends to the end of the
    // function; `frame` below keeps a pointer into it.
    const std::optional<ArchSamples>& arch = usable ? given : std::nullopt;
    const Array3<std::uint8_t>& labels = volume.labels;
    const Spacing& sp = volume.spacing;
    const Vec3& first = volume.first;
    const Bounds canal_box = bounds_of(labels, [](std::uint8_t v) { return v == CANAL; });
    if (canal_box.empty()) return {};

    // The joining radius in voxels of the finer in-plane spacing, at least 1: at 0.4 mm, 1.5 / 0.4
    // = 3.75 gives 4.
    const int r = static_cast<int>(std::max<std::int64_t>(1, rint_index(CANAL_JOIN_MM / std::min(sp[0], sp[1]))));
    // The closing reaches r voxels beyond the canal and looks r further: a margin of 2 r + 2 (or
    // the array's edge) gives the same joined mask as the whole grid would.
    const Bounds b = grown(canal_box, static_cast<std::size_t>(2 * r + 2), labels.shape());
    Array3<std::uint8_t> canal = cut(labels, b);
    // Reduces the box to 0 and 1, as the closing expects, and drops the other classes that fall
    // inside it.
    for (std::size_t i = 0; i < canal.size(); ++i) canal.data()[i] = canal.data()[i] == CANAL;
    Array3<std::uint8_t> joined = closing(canal, static_cast<unsigned>(r));
    for (std::size_t i = 0; i < joined.size(); ++i) joined.data()[i] = joined.data()[i] || canal.data()[i];

    std::optional<ArchFrame> frame;
    if (arch) frame = frame_of(*arch);
    double middle_mm = 0.0;
    // Without an arch the sides part at the middle of the mandible's x range, or of the grid when
    // there is no mandible. `hi` is exclusive, hence the -1: lo 40 and hi 201 give (40 + 200) / 2
    // = 120.
    if (!arch) {
        const Bounds m = bounds_of(labels, [](std::uint8_t v) { return v == MANDIBLE; });
        const double middle = m.empty() ? static_cast<double>(labels.nx()) / 2
                                        : (static_cast<double>(m.lo[2]) + static_cast<double>(m.hi[2] - 1)) / 2;
        middle_mm = first[0] + middle * sp[0];
    }
    auto position = [&](std::size_t z, std::size_t y, std::size_t x) {
        return Vec3{first[0] + double(b.lo[2] + x) * sp[0], first[1] + double(b.lo[1] + y) * sp[1],
                    first[2] + double(b.lo[0] + z) * sp[2]};
    };

    // Side of each joined voxel: 1 right, 2 left.
    Array3<std::uint8_t> side(joined.nz(), joined.ny(), joined.nx());
    for (std::size_t z = 0; z < joined.nz(); ++z)
        for (std::size_t y = 0; y < joined.ny(); ++y)
            for (std::size_t x = 0; x < joined.nx(); ++x) {
                if (!joined(z, y, x)) continue;
                const Vec3 p = position(z, y, x);
                bool right;
                // The first half of the arch's samples counts as right, so the arch must run from
                // right to left. Of five samples, 0 to 2 are right and 3 and 4 left.
                if (frame) right = 2 * frame->nearest(p[0], p[1]) < arch->x.size();
                else right = p[0] < middle_mm;
                side(z, y, x) = right ? 1 : 2;
            }

    std::vector<std::pair<std::string, std::vector<NervePoint>>> result;
    for (const auto& [name, value] : {std::pair<std::string, std::uint8_t>{"right", 1}, {"left", 2}}) {
        Array3<std::uint8_t> mask(side.nz(), side.ny(), side.nx());
        bool any = false;
        for (std::size_t i = 0; i < side.size(); ++i) {
            mask.data()[i] = side.data()[i] == value;
            any = any || mask.data()[i];
        }
        if (!any) continue;
        // `_centre_line` starts at the first voxel in raster order, so a stray speck left in the
        // mask could be traced in place of the canal.
        const auto line = _centre_line(largest_component(mask));
        if (line.size() < 2) continue;
        std::vector<Vec3> mm;
        for (const Voxel& v : line) mm.push_back(position(v[0], v[1], v[2]));
        std::vector<Vec3> points = _along(mm, NERVE_POINT_EVERY);
        double length = 0;
        for (std::size_t k = 1; k < points.size(); ++k) length += distance(points[k], points[k - 1]);
        // Measured on the smoothed, resampled points, the same ones that are answered.
        if (length < MIN_CANAL_MM) continue;
        // The search may end at either end of the canal; this fixes the order so that the path
        // starts at the lower y.
        if (points.front()[1] > points.back()[1]) std::reverse(points.begin(), points.end());
        std::vector<NervePoint> out;
        if (frame) {
            out = arch_points(points, *frame);
        } else {
            // With no arch to refer to, `s` is the distance along the canal from its first point
            // and the sample index stays 0.
            double s = 0;
            for (std::size_t k = 0; k < points.size(); ++k) {
                if (k > 0) s += distance(points[k], points[k - 1]);
                out.push_back({points[k], 0, s});
            }
        }
        result.emplace_back(name, std::move(out));
    }
    return result;
}

}  // namespace qv::ai_seg
