// The teeth surface at sub-voxel accuracy, taken from the full-resolution CT near the teeth of a map:
// the shrunk grid alone places a surface no better than its own voxel (0.8 to 1.6 mm), and the map's
// zero shell around it hides every error below that, so the last stage of every fit, the fit check
// and the implant gap measure against these points instead.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "dicom_engine/matching/matching.h"
#include "imaging/parallel.h"

namespace qv::matching {

namespace {

// Around the teeth box of the shrunk grid: room for the surface the shrunk mask rounded away.
constexpr double CROP_MARGIN_MM = 3.0;
// The largest closed pocket inside a tooth (mm^3): more than a molar's pulp chamber with its canals.
constexpr double POCKET_MM3 = 150.0;
// A crossing counts when its inner voxel is teeth and its outer voxel lies clearly below the teeth
// (below the mean of the soft-tissue and the teeth levels): the enamel-dentin border and noise inside
// a tooth never reach so low, and neither does bone beside the roots.
template <class T>
struct Voxels {
    const Array3<T>& a;
    double value(std::int64_t z, std::int64_t y, std::int64_t x) const {
        z = std::clamp<std::int64_t>(z, 0, static_cast<std::int64_t>(a.nz()) - 1);
        y = std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(a.ny()) - 1);
        x = std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(a.nx()) - 1);
        return static_cast<double>(a(static_cast<std::size_t>(z), static_cast<std::size_t>(y), static_cast<std::size_t>(x)));
    }
};

}  // namespace

using Crossing = TeethSurface::Crossing;

struct TeethSurface::Builder {
    template <class T>
    static void build(TeethSurface& s, const Array3<T>& a, const Spacing& spacing, const DistanceMap& dm, bool metal) {
        const Voxels<T> vox{a};
        const double thr = dm.levels.thr, top = dm.levels.top, low = (dm.levels.soft + dm.levels.thr) / 2.0;
        auto is_teeth = [&](double v) { return v > thr && (metal || v < top); };
        // The crop: the box of the shrunk grid's teeth voxels with a margin, in full-resolution indices.
        Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
        for (const Vec3& p : dm.teeth_pts)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        const std::size_t n[3] = {a.nx(), a.ny(), a.nz()};
        std::int64_t b0[3], b1[3];
        for (int k = 0; k < 3; ++k) {
            const double m = CROP_MARGIN_MM + dm.sp[k];
            b0[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((lo[k] - m) / spacing[k])), 0,
                                             static_cast<std::int64_t>(n[k]) - 1);
            b1[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil((hi[k] + m) / spacing[k])), 0,
                                             static_cast<std::int64_t>(n[k]) - 1);
        }
        const std::size_t slices = static_cast<std::size_t>(b1[2] - b0[2] + 1);
        const std::size_t cw = static_cast<std::size_t>(b1[0] - b0[0] + 1), ch = static_cast<std::size_t>(b1[1] - b0[1] + 1);
        // A voxel's place in the crop, or none beyond it.
        auto crop_index = [&](std::int64_t x, std::int64_t y, std::int64_t z) -> std::int64_t {
            if (x < b0[0] || x > b1[0] || y < b0[1] || y > b1[1] || z < b0[2] || z > b1[2]) return -1;
            return ((z - b0[2]) * static_cast<std::int64_t>(ch) + (y - b0[1])) * static_cast<std::int64_t>(cw) + (x - b0[0]);
        };
        std::vector<std::vector<Crossing>> per(slices);
        std::vector<std::vector<std::int64_t>> outer_of(slices);  // the crossing's low voxel in the crop
        std::vector<double> counts(slices, 0.0);
        imaging::parallel_for(slices, 1, [&](std::size_t sb, std::size_t se) {
            for (std::size_t si = sb; si < se; ++si) {
                const std::int64_t z = b0[2] + static_cast<std::int64_t>(si);
                std::vector<Crossing>& out = per[si];
                std::vector<std::int64_t>& outer = outer_of[si];
                std::size_t count = 0;
                for (std::int64_t y = b0[1]; y <= b1[1]; ++y)
                    for (std::int64_t x = b0[0]; x <= b1[0]; ++x) {
                        const double vi = vox.value(z, y, x);
                        if (!is_teeth(vi)) continue;
                        ++count;
                        const std::int64_t i[3] = {x, y, z};
                        // Each face of the teeth voxel whose neighbour is not teeth.
                        for (int axis = 0; axis < 3; ++axis)
                            for (int sign = -1; sign <= 1; sign += 2) {
                                std::int64_t d[3] = {0, 0, 0};
                                d[axis] = sign;
                                auto at = [&](int k) { return vox.value(z + k * d[2], y + k * d[1], x + k * d[0]); };
                                const double vo = at(1);
                                if (is_teeth(vo)) continue;
                                const double vi2 = at(-1), vo2 = at(2);
                                // Metal beside a tooth of the metal-free map, or the edge down to soft
                                // tissue within this voxel or, blurred, the next.
                                const bool high = !metal && vo >= top;
                                if (!high && !(vo < low) && !(vo2 < low && !is_teeth(vo2))) continue;
                                double f;
                                if (high) {
                                    const double level = (std::min(vi, vi2) + std::max(vo, vo2)) / 2.0;
                                    f = vo == vi ? 0.5 : std::clamp((level - vi) / (vo - vi), 0.0, 1.0);
                                } else {
                                    // The level halfway between the plateaus on either side: the edge's
                                    // middle, also when the scanner spread it over a few voxels.
                                    const double level = (std::max(vi, vi2) + std::min(vo, vo2)) / 2.0;
                                    if (vo <= level || vo2 >= vo)
                                        f = vi == vo ? 0.5 : std::clamp((vi - level) / (vi - vo), 0.0, 1.0);
                                    else
                                        f = 1.0 + std::clamp((vo - level) / (vo - vo2), 0.0, 1.0);
                                }
                                Vec3 p;
                                for (int k = 0; k < 3; ++k)
                                    p[k] = (static_cast<double>(i[k]) + f * static_cast<double>(d[k])) * spacing[k];
                                // The outward normal: against the rise of the teeth, from the CT's
                                // gradient at the teeth voxel and its neighbour.
                                const std::int64_t o[3] = {x + d[0], y + d[1], z + d[2]};
                                Vec3 g{0, 0, 0};
                                for (const std::int64_t* c : {i, o}) {
                                    g[0] += (vox.value(c[2], c[1], c[0] + 1) - vox.value(c[2], c[1], c[0] - 1)) / spacing[0];
                                    g[1] += (vox.value(c[2], c[1] + 1, c[0]) - vox.value(c[2], c[1] - 1, c[0])) / spacing[1];
                                    g[2] += (vox.value(c[2] + 1, c[1], c[0]) - vox.value(c[2] - 1, c[1], c[0])) / spacing[2];
                                }
                                if (high) g = {-g[0], -g[1], -g[2]};
                                const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
                                Vec3 nrm{static_cast<double>(d[0]), static_cast<double>(d[1]), static_cast<double>(d[2])};
                                if (len > 0 && -(g[0] * d[0] + g[1] * d[1] + g[2] * d[2]) > 0)
                                    nrm = {-g[0] / len, -g[1] / len, -g[2] / len};
                                const int beyond = high || vo < low ? 1 : 2;
                                outer.push_back(high ? -1 : crop_index(x + beyond * d[0], y + beyond * d[1], z + beyond * d[2]));
                                out.push_back({{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])},
                                               {static_cast<float>(nrm[0]), static_cast<float>(nrm[1]), static_cast<float>(nrm[2])}});
                            }
                    }
                counts[si] = static_cast<double>(count);
            }
        });
        // Drop the crossings into small closed pockets below the teeth level (the pulp chambers, once
        // the dentin around them counts as teeth): they are no surface a scan or an implant meets.
        // Each pocket is searched once, from its first crossing, up to the size no pulp reaches.
        const double voxel_mm3 = spacing[0] * spacing[1] * spacing[2];
        const std::size_t pocket_max = static_cast<std::size_t>(std::ceil(POCKET_MM3 / voxel_mm3));
        std::vector<std::uint8_t> state(cw * ch * slices, 0);  // 0 unknown, 1 open, 2 pocket, 3 in search
        std::vector<std::int64_t> queue;
        auto pocket = [&](std::int64_t seed) {
            if (seed < 0) return false;
            if (state[static_cast<std::size_t>(seed)] != 0) return state[static_cast<std::size_t>(seed)] == 2;
            queue.assign(1, seed);
            state[static_cast<std::size_t>(seed)] = 3;
            bool open = false;
            for (std::size_t head = 0; head < queue.size() && !open; ++head) {
                const std::int64_t at = queue[head];
                const std::int64_t x = b0[0] + at % static_cast<std::int64_t>(cw);
                const std::int64_t y = b0[1] + (at / static_cast<std::int64_t>(cw)) % static_cast<std::int64_t>(ch);
                const std::int64_t z = b0[2] + at / static_cast<std::int64_t>(cw * ch);
                const std::int64_t nb[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z}, {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
                for (const auto& q : nb) {
                    const std::int64_t j = crop_index(q[0], q[1], q[2]);
                    if (j < 0 || state[static_cast<std::size_t>(j)] == 1) {
                        open = true;
                        break;
                    }
                    if (state[static_cast<std::size_t>(j)] != 0 || !(vox.value(q[2], q[1], q[0]) < low)) continue;
                    state[static_cast<std::size_t>(j)] = 3;
                    queue.push_back(j);
                }
                if (queue.size() > pocket_max) open = true;
            }
            for (std::int64_t j : queue) state[static_cast<std::size_t>(j)] = open ? 1 : 2;
            return !open;
        };
        std::vector<Crossing> all;
        for (std::size_t si = 0; si < slices; ++si)
            for (std::size_t k = 0; k < per[si].size(); ++k)
                if (!pocket(outer_of[si][k])) all.push_back(per[si][k]);
        s.slice_z_.resize(slices);
        for (std::size_t si = 0; si < slices; ++si) s.slice_z_[si] = static_cast<double>(b0[2] + static_cast<std::int64_t>(si)) * spacing[2];
        s.slice_count_ = std::move(counts);
        s.index(std::move(all), std::max({spacing[0], spacing[1], spacing[2]}));
    }
};

TeethSurface::TeethSurface(const AnyArray3& ct, const Spacing& spacing, const DistanceMap& dm, bool metal) {
    if (dm.teeth_pts.empty()) return;
    std::visit([&](const auto& a) { Builder::build(*this, a, spacing, dm, metal); }, ct);
}

namespace {

// Cells that lie this close to a bound are visited all the same: a crossing sits in its cell up to
// the rounding of the division that placed it there.
constexpr double CELL_SLACK_MM = 1e-6;

}  // namespace

template <class Limit, class Visit>
void TeethSurface::ring(const std::int64_t* centre, std::int64_t k, const Vec3& q, Limit&& limit, Visit&& visit) const {
    // The squared distance from q to the cells of index i along `axis`, less the slack.
    auto gap = [&](int axis, std::int64_t i) {
        const double below = lo_[axis] + static_cast<double>(i) * cell_ - q[axis];
        const double above = q[axis] - (lo_[axis] + static_cast<double>(i + 1) * cell_);
        const double g = std::max({0.0, below - CELL_SLACK_MM, above - CELL_SLACK_MM});
        return g * g;
    };
    const std::int64_t n[3] = {static_cast<std::int64_t>(cells_[0]), static_cast<std::int64_t>(cells_[1]),
                               static_cast<std::int64_t>(cells_[2])};
    auto cell = [&](std::int64_t x, std::int64_t y, std::int64_t z, double gyz) {
        if (x < 0 || x >= n[0] || gyz + gap(0, x) > limit()) return;
        const std::size_t at = (static_cast<std::size_t>(z) * cells_[1] + static_cast<std::size_t>(y)) * cells_[0] +
                               static_cast<std::size_t>(x);
        for (std::uint32_t i = start_[at]; i < start_[at + 1]; ++i) visit(i);
    };
    for (std::int64_t z = std::max<std::int64_t>(0, centre[2] - k); z <= std::min(n[2] - 1, centre[2] + k); ++z) {
        const double gz = gap(2, z);
        if (gz > limit()) continue;
        for (std::int64_t y = std::max<std::int64_t>(0, centre[1] - k); y <= std::min(n[1] - 1, centre[1] + k); ++y) {
            const double gyz = gz + gap(1, y);
            if (gyz > limit()) continue;
            if (std::abs(z - centre[2]) == k || std::abs(y - centre[1]) == k) {
                for (std::int64_t x = std::max<std::int64_t>(0, centre[0] - k); x <= std::min(n[0] - 1, centre[0] + k); ++x)
                    cell(x, y, z, gyz);
            } else {
                cell(centre[0] - k, y, z, gyz);
                if (k > 0) cell(centre[0] + k, y, z, gyz);
            }
        }
    }
}

void TeethSurface::index(std::vector<Crossing>&& pts, double voxel) {
    voxel_ = voxel;
    cell_ = std::max(0.5, 1.5 * voxel);
    radius_ = std::max(0.45, 1.6 * voxel);
    if (pts.empty()) return;
    Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const Crossing& c : pts)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], static_cast<double>(c.p[k]));
            hi[k] = std::max(hi[k], static_cast<double>(c.p[k]));
        }
    lo_ = lo;
    for (int k = 0; k < 3; ++k) cells_[k] = static_cast<std::size_t>(std::floor((hi[k] - lo[k]) / cell_)) + 1;
    const std::size_t total = cells_[0] * cells_[1] * cells_[2];
    std::vector<std::uint32_t> cell_of(pts.size());
    start_.assign(total + 1, 0);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        std::size_t c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = std::min(cells_[k] - 1, static_cast<std::size_t>((static_cast<double>(pts[i].p[k]) - lo[k]) / cell_));
        cell_of[i] = static_cast<std::uint32_t>((c[2] * cells_[1] + c[1]) * cells_[0] + c[0]);
        ++start_[cell_of[i] + 1];
    }
    for (std::size_t c = 0; c < total; ++c) start_[c + 1] += start_[c];
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    pos_.resize(pts.size());
    nrm_.resize(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const std::uint32_t at = fill[cell_of[i]]++;
        pos_[at] = pts[i].p;
        nrm_[at] = pts[i].n;
    }
    patches_.reset(new Patch[pos_.size()]);
    patch_state_.reset(new std::atomic<std::uint8_t>[pos_.size()]());
}

TeethSurface::Patch TeethSurface::make_patch(std::uint32_t at) const {
    // The local plane about the crossing, from the crossings within the patch radius that face its way:
    // their mean place and mean normal. One crossing alone is off by up to half a voxel; the patch
    // averages that out.
    const Vec3 s0{pos_[at][0], pos_[at][1], pos_[at][2]};
    const Vec3 n0{nrm_[at][0], nrm_[at][1], nrm_[at][2]};
    std::int64_t c0[3];
    for (int k = 0; k < 3; ++k) c0[k] = static_cast<std::int64_t>(std::floor((s0[k] - lo_[k]) / cell_));
    const double r2 = radius_ * radius_;
    Vec3 m{0, 0, 0}, nm{0, 0, 0};
    double count = 0;
    const std::int64_t reach_cells = static_cast<std::int64_t>(std::ceil(radius_ / cell_));
    for (std::int64_t k = 0; k <= reach_cells; ++k)
        ring(c0, k, s0, [&] { return r2; }, [&](std::uint32_t i) {
            const double dx = pos_[i][0] - s0[0], dy = pos_[i][1] - s0[1], dz = pos_[i][2] - s0[2];
            if (dx * dx + dy * dy + dz * dz > r2) return;
            const double dot = nrm_[i][0] * n0[0] + nrm_[i][1] * n0[1] + nrm_[i][2] * n0[2];
            if (dot < 0.5) return;
            for (int j = 0; j < 3; ++j) {
                m[j] += pos_[i][j];
                nm[j] += nrm_[i][j];
            }
            count += 1;
        });
    const double len = std::sqrt(nm[0] * nm[0] + nm[1] * nm[1] + nm[2] * nm[2]);
    Patch out;
    for (int j = 0; j < 3; ++j) {
        out.pos[j] = m[j] / count;
        out.nrm[j] = nm[j] / len;
    }
    return out;
}

TeethSurface::Patch TeethSurface::patch(std::uint32_t at) const {
    std::atomic<std::uint8_t>& state = patch_state_[at];
    if (state.load(std::memory_order_acquire) == 2) return patches_[at];
    // Made here and kept by the one query that claims the place first; a query that meets it while
    // another keeps it makes its own, the same.
    const Patch made = make_patch(at);
    std::uint8_t none = 0;
    if (state.compare_exchange_strong(none, 1, std::memory_order_acquire)) {
        patches_[at] = made;
        state.store(2, std::memory_order_release);
    }
    return made;
}

std::optional<TeethSurface::Hit> TeethSurface::nearest(const Vec3& q, double reach, const Vec3* facing) const {
    if (pos_.empty() || !(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) return std::nullopt;
    std::int64_t c[3], n[3];
    for (int k = 0; k < 3; ++k) {
        n[k] = static_cast<std::int64_t>(cells_[k]);
        const double f = std::floor((q[k] - lo_[k]) / cell_);
        // Far outside the box no point is within reach.
        if (f < -reach / cell_ - 2 || f > static_cast<double>(n[k]) + reach / cell_ + 2) return std::nullopt;
        c[k] = static_cast<std::int64_t>(f);
    }
    // Each cell once per ring (the cells at Chebyshev distance k), nearest first, and of those only
    // the cells that can still hold a point nearer than the best found and within reach: a nearer point
    // lies in no other. The search ends once the rings searched hold every place that near.
    const double reach2 = reach * reach;
    double best = std::numeric_limits<double>::infinity();
    std::uint32_t at = 0;
    const auto limit = [&] { return std::min(best, reach2); };
    const std::int64_t rings = static_cast<std::int64_t>(std::ceil(reach / cell_)) + 1;
    for (std::int64_t k = 0; k <= rings; ++k) {
        ring(c, k, q, limit, [&](std::uint32_t i) {
            if (facing && nrm_[i][0] * (*facing)[0] + nrm_[i][1] * (*facing)[1] + nrm_[i][2] * (*facing)[2] < 0) return;
            const double dx = pos_[i][0] - q[0], dy = pos_[i][1] - q[1], dz = pos_[i][2] - q[2];
            const double d = dx * dx + dy * dy + dz * dz;
            if (d < best) {
                best = d;
                at = i;
            }
        });
        // How far q lies inside the block of rings searched (a side at the edge of the grid has no
        // cells beyond it); never less than the k cells that q's own cell is from the block's sides.
        double inside = std::numeric_limits<double>::infinity();
        for (int j = 0; j < 3; ++j) {
            if (c[j] - k > 0) inside = std::min(inside, q[j] - (lo_[j] + static_cast<double>(c[j] - k) * cell_));
            if (c[j] + k < n[j] - 1) inside = std::min(inside, lo_[j] + static_cast<double>(c[j] + k + 1) * cell_ - q[j]);
        }
        inside = std::max(inside - CELL_SLACK_MM, static_cast<double>(k) * cell_);
        if (inside * inside >= limit()) break;
    }
    if (!std::isfinite(best) || std::sqrt(best) > reach) return std::nullopt;
    const Patch p = patch(at);
    const Vec3& m = p.pos;
    Hit h;
    h.normal = p.nrm;
    const Vec3 v{q[0] - m[0], q[1] - m[1], q[2] - m[2]};
    const double sd = v[0] * h.normal[0] + v[1] * h.normal[1] + v[2] * h.normal[2];
    const Vec3 lateral{v[0] - sd * h.normal[0], v[1] - sd * h.normal[1], v[2] - sd * h.normal[2]};
    if (std::sqrt(lateral[0] * lateral[0] + lateral[1] * lateral[1] + lateral[2] * lateral[2]) <= radius_) {
        // Over the patch: the distance to its plane.
        h.signed_dist = sd;
        for (int j = 0; j < 3; ++j) h.near[j] = q[j] - sd * h.normal[j];
    } else {
        // Beside an edge or a corner: the nearest crossing itself.
        const double d = std::sqrt(best);
        h.signed_dist = sd < 0 ? -d : d;
        h.near = {pos_[at][0], pos_[at][1], pos_[at][2]};
    }
    return h;
}

std::optional<double> TeethSurface::row_split() const {
    // The widest run of nearly empty slices between the first and the last well-filled one: the gap
    // between the rows when the rows' crowns leave no valley that the shrunk grid can see.
    if (slice_count_.empty()) return std::nullopt;
    const double peak = *std::max_element(slice_count_.begin(), slice_count_.end());
    if (!(peak > 0)) return std::nullopt;
    const double full = 0.2 * peak, open = 0.05 * peak;
    std::size_t first = slice_count_.size(), last = 0;
    for (std::size_t k = 0; k < slice_count_.size(); ++k)
        if (slice_count_[k] >= full) {
            first = std::min(first, k);
            last = k;
        }
    if (first >= last) return std::nullopt;
    std::size_t best_len = 0, best_at = 0, run = 0;
    for (std::size_t k = first; k <= last; ++k) {
        run = slice_count_[k] <= open ? run + 1 : 0;
        if (run > best_len) {
            best_len = run;
            best_at = k + 1 - run;
        }
    }
    if (best_len == 0) return std::nullopt;
    return (slice_z_[best_at] + slice_z_[best_at + best_len - 1]) / 2.0;
}

// ---- Sub-voxel queries of a map ---------------------------------------------------------------

SubVoxel DistanceMap::fine(std::span<const Vec3> q, double reach, const Points* facing) const {
    SubVoxel out;
    out.dist.assign(q.size(), 0.0);
    out.near.assign(q.size(), Vec3{0, 0, 0});
    out.normal.assign(q.size(), Vec3{0, 0, 0});
    out.hit.assign(q.size(), 0);
    std::vector<std::size_t> missed_at;
    std::mutex missed_lock;
    // The points in the order of a curve through millimetre cubes (z-order), so that the points one
    // after another look into the same cells of the surface index: a fit's points lie all along the
    // arch, and in their own order nearly every look would miss the caches.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        std::uint64_t key = 0;
        for (int k = 0; k < 3; ++k) {
            const double c = std::isfinite(q[i][k]) ? std::clamp(std::floor(q[i][k]) + 1024.0, 0.0, 2047.0) : 2047.0;
            const auto u = static_cast<std::uint64_t>(c);
            for (int bit = 0; bit < 11; ++bit) key |= ((u >> bit) & 1u) << (3 * bit + k);
        }
        order[i] = {key, static_cast<std::uint32_t>(i)};
    }
    std::sort(order.begin(), order.end());
    imaging::parallel_for(q.size(), 128, [&](std::size_t b, std::size_t e) {
        std::vector<std::size_t> missed;
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t i = order[j].second;
            const Vec3* f = facing ? &(*facing)[i] : nullptr;
            const std::optional<TeethSurface::Hit> h = surface ? surface->nearest(q[i], reach, f) : std::nullopt;
            if (!h) {
                missed.push_back(i);
                continue;
            }
            out.dist[i] = h->signed_dist;
            out.near[i] = h->near;
            out.normal[i] = h->normal;
            out.hit[i] = 1;
        }
        std::lock_guard<std::mutex> hold(missed_lock);
        missed_at.insert(missed_at.end(), missed.begin(), missed.end());
    });
    // Beyond the reach of the surface points: the shrunk grid's answer, signed by its mask.
    if (!missed_at.empty()) {
        Points rest(missed_at.size());
        for (std::size_t k = 0; k < missed_at.size(); ++k) rest[k] = q[missed_at[k]];
        const Closest c = closest(rest);
        const std::vector<bool> ins = inside(rest);
        for (std::size_t k = 0; k < missed_at.size(); ++k) {
            out.dist[missed_at[k]] = ins[k] ? -c.dist[k] : c.dist[k];
            out.near[missed_at[k]] = c.near[k];
        }
    }
    return out;
}

std::vector<double> DistanceMap::fine_dist(std::span<const Vec3> q, double reach) const {
    std::vector<double> d = fine(q, reach).dist;
    for (double& x : d) x = std::fabs(x);
    return d;
}

}  // namespace qv::matching
