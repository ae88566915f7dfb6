// Canal sections, their canal cost, the cheapest path through them and the tracing of one canal.
#include "dicom_engine/nerve/nerve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <variant>

#include "core/numeric.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/volume/volume.h"

namespace qv::nerve {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Cells of margin a section grid needs on each side so that a ring around an edge cell can still
// be read: 2.5 mm over 0.5 mm gives 5.
int ring_pad() { return static_cast<int>(std::ceil(RING_MM[1] / GRID)); }

}  // namespace

// ---- Canal sections -------------------------------------------------------------------------------

Sections section_centres(const Arch& arch, std::size_t i0, int direction) {
    const std::size_t n = arch.x.size();
    // Everything below indexes sample i0 and the end sample, so an empty arch or an index past its
    // end is refused first.
    if (n == 0 || i0 >= n) throw std::invalid_argument("section_centres: no arch sample " + std::to_string(i0));
    Sections out;
    out.s.assign(n, 0.0);
    for (std::size_t i = 1; i < n; ++i)
        out.s[i] = out.s[i - 1] + std::hypot(arch.x[i] - arch.x[i - 1], arch.y[i] - arch.y[i - 1]);
    const std::size_t e = direction < 0 ? 0 : n - 1;
    // The range leaves out its end, so the end sample itself gets no section. When i0 already is
    // the end sample, the range is empty and the extension supplies all sections.
    const std::vector<double> positions = arange(out.s[i0], out.s[e], STEP * direction);
    out.cx = interp(positions, out.s, arch.x);
    out.cy = interp(positions, out.s, arch.y);
    out.nx = interp(positions, out.s, arch.nx);
    out.ny = interp(positions, out.s, arch.ny);
    out.arch_s = positions;
    // The tangent is the end normal turned a quarter turn, its sign flipped with the direction so
    // that it keeps leading away from the start.
    const double tx = arch.ny[e] * direction, ty = -arch.nx[e] * direction;
    const int extension = static_cast<int>(trunc_int(RAMUS_MM / STEP));
    // Counting starts at 1, so no section stands on the end sample. With the end at 10.4 mm and a
    // start at 0, sections lie at 0 to 10, then at 11.4, 12.4 and so on.
    for (int k = 1; k <= extension; ++k) {
        const double along = k * STEP;
        out.cx.push_back(arch.x[e] + tx * along);
        out.cy.push_back(arch.y[e] + ty * along);
        out.nx.push_back(arch.nx[e]);
        out.ny.push_back(arch.ny[e]);
        // Positions run on past the arch: below 0 toward the first sample, above the total length
        // toward the last. nerve_point_list relies on clamping for these.
        out.arch_s.push_back(out.s[e] + direction * along);
    }
    // Normals blended between two samples are shorter than 1.
    for (std::size_t k = 0; k < out.cx.size(); ++k) {
        // Offsets along a section are multiplied by its normal, so they are true millimetres only
        // while the normal has length 1.
        const double len = std::hypot(out.nx[k], out.ny[k]);
        out.nx[k] /= len;
        out.ny[k] /= len;
    }
    return out;
}

// ---- Canal cost -----------------------------------------------------------------------------------

Offsets ring_offsets(double r0, double r1) {
    const int n = static_cast<int>(std::ceil(r1 / GRID));
    Offsets out;
    for (int dz = -n; dz <= n; ++dz)
        for (int dt = -n; dt <= n; ++dt) {
            // GRID is 0.5 and whole roots are exact, so cells right on a limit are kept: 3 cells
            // give 1.5 mm and 5 cells give 2.5 mm, both inside the wall ring. The lumen disc of 1
            // mm holds 13 cells.
            const double r = std::sqrt(static_cast<double>(dz * dz + dt * dt)) * GRID;
            if (r0 <= r && r <= r1) out.push_back({dz, dt});
        }
    return out;
}

Array3<float> mean_over(const Array3<float>& img, const Offsets& offsets, int pad) {
    const std::size_t k = img.nz(), h = img.ny(), w = img.nx();
    const std::size_t p = static_cast<std::size_t>(pad);
    // The sizes are unsigned: without this check, h - 2 * p would wrap to a huge number for a
    // small image, and an empty list would divide by zero.
    if (offsets.empty() || h < 2 * p || w < 2 * p) throw std::invalid_argument("mean_over: no offsets or image too small");
    const std::size_t oh = h - 2 * p, ow = w - 2 * p;
    Array3<float> acc(k, oh, ow);
    // Each offset adds one shifted copy of the whole image, so the inner loop runs along
    // contiguous rows. Changing the loop order must keep the offsets in list order for each cell,
    // or the single-precision rounding changes.
    for (const auto& [dz, dt] : offsets) {
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t i = 0; i < oh; ++i) {
                const float* src = &img(a, static_cast<std::size_t>(pad + dz + static_cast<int>(i)),
                                        static_cast<std::size_t>(pad + dt));
                float* dst = &acc(a, i, 0);
                for (std::size_t j = 0; j < ow; ++j) dst[j] += src[j];
            }
    }
    const float count = static_cast<float>(offsets.size());
    float* d = acc.data();
    for (std::size_t i = 0; i < acc.size(); ++i) d[i] /= count;
    return acc;
}

double window_range(const Volume& v) {
    const double range = v.hi - v.lo;
    // The single-precision test matters because section_costs and ray_hit cast the result to float
    // before dividing; a tiny non-zero double could become 0 there.
    return range == 0.0 || static_cast<float>(range) == 0.0f ? 1.0 : range;
}

double bone_level(const Volume& v) {
    // The shrunk copy may hold one of several voxel types, while the threshold search takes
    // floats, so each value is converted whichever type is present.
    const Array3<float> small = std::visit(
        [](const auto& a) {
            Array3<float> out(a.nz(), a.ny(), a.nx());
            const auto* src = a.data();
            float* dst = out.data();
            for (std::size_t i = 0; i < a.size(); ++i) dst[i] = static_cast<float>(src[i]);
            return out;
        },
        v.small);
    if (small.empty()) throw std::runtime_error("the volume has no shrunk copy");
    // The threshold comes back as a raw grey value. With lo -1000, hi 3000 and a threshold of 600
    // the level is 1600 / 4000 = 0.4, directly comparable with the wall means of section_costs.
    return (auto_arch::bone_threshold(small) - v.lo) / window_range(v);
}

void sample_planes(const Volume& v, std::span<const double> cx, std::span<const double> cy,
                   std::span<const double> dx, std::span<const double> dy, std::span<const double> zs,
                   std::span<const double> ts, std::span<float> out) {
    const std::size_t K = cx.size(), H = zs.size(), W = ts.size();
    const auto [sx, sy, sz] = v.spacing;
    const std::size_t total = K * H * W;
    std::vector<double> px(total), py(total), pz(total);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t i = 0; i < H; ++i)
            for (std::size_t j = 0; j < W; ++j) {
                const std::size_t at = (k * H + i) * W + j;
                // Positions are built in mm and divided by the spacing per axis, because the
                // interpolation takes voxel indices. Heights do not depend on the plane, since the
                // planes are upright.
                px[at] = (cx[k] + dx[k] * ts[j]) / sx;
                py[at] = (cy[k] + dy[k] * ts[j]) / sy;
                pz[at] = zs[i] / sz;
            }
    volume::trilinear(v.array, px, py, pz, v.lo, out);
}

SectionCosts section_costs(const Volume& v, const Sections& sec, double z0, double thr) {
    const int pad = ring_pad();
    // The grid is widened by the ring margin, and the extra half cell makes the range include its
    // upper end: -12.5 to 12.5 mm gives 51 offsets. The heights likewise give 83, and mean_over
    // trims both to 41 and 73.
    const std::vector<double> ts = arange(-SIDE_MM - pad * GRID, SIDE_MM + pad * GRID + GRID / 2, GRID);
    const std::vector<double> zs = arange(z0 - DOWN_MM - pad * GRID, z0 + UP_MM + pad * GRID + GRID / 2, GRID);
    const std::size_t K = sec.size(), H = zs.size(), W = ts.size();

    const std::size_t total = K * H * W;
    Array3<float> image(K, H, W);
    sample_planes(v, sec.cx, sec.cy, sec.nx, sec.ny, zs, ts, std::span<float>(image.data(), total));
    const float lo = static_cast<float>(v.lo), range = static_cast<float>(window_range(v));
    for (std::size_t i = 0; i < total; ++i) image.data()[i] = (image.data()[i] - lo) / range;

    const Offsets offs = ring_offsets(RING_MM[0], RING_MM[1]);
    Offsets left, right;
    for (const auto& o : offs) {
        // Cells straight above and below the centre (dt = 0) belong to neither side wall; they
        // count only in the full ring.
        if (o[1] < 0) left.push_back(o);
        if (o[1] > 0) right.push_back(o);
    }
    const Array3<float> lumen = mean_over(image, ring_offsets(0.0, LUMEN_MM), pad);
    const Array3<float> ring = mean_over(image, offs, pad);
    Array3<float> weak = mean_over(image, left, pad);
    const Array3<float> other = mean_over(image, right, pad);
    // Taking the smaller side mean keeps one bright wall from hiding a missing wall on the other
    // side.
    for (std::size_t i = 0; i < weak.size(); ++i) weak.data()[i] = std::min(weak.data()[i], other.data()[i]);

    Array3<float> cost(weak.nz(), weak.ny(), weak.nx());
    // The floor of 0.001 keeps the division finite and positive when the bone level is zero or
    // negative.
    const float thr32 = static_cast<float>(thr), divisor = static_cast<float>(std::max(thr, 0.001));
    const float weight = static_cast<float>(OUT_OF_BONE);
    for (std::size_t i = 0; i < cost.size(); ++i) {
        const float l = lumen.data()[i];
        const float shortfall = std::max(0.0f, thr32 - weak.data()[i]);
        // A dark lumen inside a bright ring is cheap, and a side wall below bone level adds a
        // penalty. Lumen 0.2, ring 0.5, weaker wall 0.3 and level 0.4 give 0.2 - 0.3 = -0.1, plus
        // 3 * 0.1 / 0.4 = 0.75, so 0.65.
        cost.data()[i] = (l - (ring.data()[i] - l)) + weight * shortfall / divisor;
    }

    SectionCosts out;
    out.cost = std::move(cost);
    out.weak = std::move(weak);
    out.thr = thr;
    // The margin is cut from the axes too, so that index t or z of a cost cell finds its own
    // offset or height here.
    out.ts.assign(ts.begin() + pad, ts.end() - pad);
    out.zs.assign(zs.begin() + pad, zs.end() - pad);
    return out;
}

// ---- Cheapest path --------------------------------------------------------------------------------

std::vector<Cell> best_path(const Array3<float>& cost, const std::vector<std::uint8_t>& start_mask) {
    const int K = static_cast<int>(cost.nz()), H = static_cast<int>(cost.ny()), W = static_cast<int>(cost.nx());
    if (K == 0 || start_mask.size() != static_cast<std::size_t>(H) * static_cast<std::size_t>(W))
        throw std::invalid_argument("best_path: no sections or a start mask of another size");
    const std::size_t plane = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
    std::vector<double> total(plane), best(plane), next(plane);
    // Dynamic programming over the sections: total holds the cheapest cost of reaching each cell
    // of the current section. Infinity bars the cells outside the mask from starting a path.
    for (std::size_t c = 0; c < plane; ++c) total[c] = start_mask[c] ? static_cast<double>(cost.data()[c]) : INF;
    // Two signed bytes per cell and section: the move that reached the cell.
    std::vector<std::int8_t> back(static_cast<std::size_t>(K) * plane * 2, 0);

    for (int i = 1; i < K; ++i) {
        std::fill(best.begin(), best.end(), INF);
        std::int8_t* arg = &back[static_cast<std::size_t>(i) * plane * 2];
        for (int dz = -MAX_MOVE; dz <= MAX_MOVE; ++dz)
            for (int dt = -MAX_MOVE; dt <= MAX_MOVE; ++dt) {
                // The squared shift makes one large jump dearer than several small ones: a move of
                // (1, 2) costs 0.04 * 5 = 0.2.
                const double penalty = BEND_COST * (dz * dz + dt * dt);
                // The bounds keep the previous cell (z - dz, t - dt) inside the grid. A dz of 2
                // starts at row 2, and a dz of -2 stops two rows before the end.
                for (int z = std::max(dz, 0); z < H + std::min(dz, 0); ++z)
                    for (int t = std::max(dt, 0); t < W + std::min(dt, 0); ++t) {
                        const std::size_t c = static_cast<std::size_t>(z) * W + t;
                        const double prev = total[static_cast<std::size_t>(z - dz) * W + (t - dt)] + penalty;
                        // The strict comparison leaves ties with the move tried first. A cell that
                        // no path reaches stays at infinity with a stored move of (0, 0).
                        if (prev < best[c]) {
                            best[c] = prev;
                            arg[2 * c] = static_cast<std::int8_t>(dz);
                            arg[2 * c + 1] = static_cast<std::int8_t>(dt);
                        }
                    }
            }
        const float* layer = cost.slice(static_cast<std::size_t>(i));
        // The cell's own cost is added after the best move is chosen, as it is the same for every
        // move into that cell.
        for (std::size_t c = 0; c < plane; ++c) total[c] = best[c] + static_cast<double>(layer[c]);
    }

    // First smallest total in row-major order (NaN never wins a strict comparison, as +inf does not).
    std::size_t end = 0;
    for (std::size_t c = 1; c < plane; ++c)
        if (total[c] < total[end]) end = c;
    Cell cell{static_cast<int>(end / W), static_cast<int>(end % W)};
    std::vector<Cell> path(static_cast<std::size_t>(K));
    path[K - 1] = cell;
    // Walks back from the cheapest last cell, undoing the stored move of each section. Section 0
    // has no move, so the loop ends at 1.
    for (int i = K - 1; i >= 1; --i) {
        const std::size_t c = static_cast<std::size_t>(cell.z) * W + cell.t;
        const std::int8_t* arg = &back[(static_cast<std::size_t>(i) * plane + c) * 2];
        cell.z -= arg[0];
        cell.t -= arg[1];
        path[i - 1] = cell;
    }
    return path;
}

// ---- Tracing --------------------------------------------------------------------------------------

CanalTrace trace(const Volume& v, const Arch& arch, const Vec3& start, double thr) {
    const std::size_t n = arch.x.size();
    if (n == 0) throw std::invalid_argument("trace: no arch");
    std::size_t i0 = 0;
    double nearest = INF;
    // Only x and y count, because the arch has no height. Of equally near samples the first is
    // taken.
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::hypot(arch.x[i] - start[0], arch.y[i] - start[1]);
        if (d < nearest) {
            nearest = d;
            i0 = i;
        }
    }
    // The canal is followed toward the end of the arch on the start's own side. With 5 samples,
    // index 2 is below 2.5 and goes toward the first sample.
    const int direction = static_cast<double>(i0) < static_cast<double>(n) / 2.0 ? -1 : 1;
    const Sections sec = section_centres(arch, i0, direction);

    CanalTrace r;
    r.side = direction < 0 ? "right" : "left";
    r.costs = section_costs(v, sec, start[2], thr);
    const SectionCosts& c = r.costs;
    const std::size_t H = c.zs.size(), W = c.ts.size(), K = sec.size();

    // The start's signed offset across the first section, in the same millimetres as the grid
    // offsets, so the mask can compare the two.
    const double t0 = (start[0] - sec.cx[0]) * sec.nx[0] + (start[1] - sec.cy[0]) * sec.ny[0];
    std::vector<std::uint8_t> mask(H * W, 0);
    bool any = false;
    for (std::size_t z = 0; z < H; ++z)
        for (std::size_t t = 0; t < W; ++t) {
            const double dz = c.zs[z] - start[2], dt = c.ts[t] - t0;
            // Distance is measured within the section plane; how far the start lies along the arch
            // from it is not counted.
            if (std::sqrt(dz * dz + dt * dt) <= START_MM) {
                mask[z * W + t] = 1;
                any = true;
            }
        }
    // A start too far across the first section leaves no cell to begin from; a path searched from
    // nowhere would be an arbitrary row of cells, not a canal.
    if (!any) {
        r.started = false;
        r.sections = 0;
        return r;
    }
    r.path = best_path(c.cost, mask);

    std::size_t keep = K;
    // Cuts the tail from the far end until a section has both side walls at bone level. Weak
    // sections before that one stay, so a gap within the canal does not end it, and at least one
    // section is kept.
    while (keep > 1) {
        const Cell& p = r.path[keep - 1];
        if (!(static_cast<double>(c.weak(keep - 1, static_cast<std::size_t>(p.z), static_cast<std::size_t>(p.t))) < thr))
            break;
        --keep;
    }
    r.sections = keep;

    std::vector<std::array<double, 4>> all;
    all.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
        const Cell& p = r.path[k];
        const double t = c.ts[static_cast<std::size_t>(p.t)];
        all.push_back({sec.cx[k] + t * sec.nx[k], sec.cy[k] + t * sec.ny[k], c.zs[static_cast<std::size_t>(p.z)],
                       sec.arch_s[k]});
    }
    const std::size_t every = static_cast<std::size_t>(std::max<std::int64_t>(1, rint_index(POINT_EVERY / STEP)));
    for (std::size_t k = 0; k < all.size(); k += every) r.points.push_back(all[k]);
    // Adds the last kept section unless the stride already landed on it. With 20 sections the
    // points are 0, 9, 18 and 19; with 19 they are 0, 9 and 18. At least one section is kept, so
    // the subtraction cannot wrap.
    if ((all.size() - 1) % every != 0) r.points.push_back(all.back());
    return r;
}

double mean_arch_step(const Arch& arch) {
    if (arch.x.size() < 2) return 1.0;
    std::vector<double> d;
    for (std::size_t i = 1; i < arch.x.size(); ++i) d.push_back(std::hypot(arch.x[i] - arch.x[i - 1], arch.y[i] - arch.y[i - 1]));
    return mean(d);
}

std::vector<NervePoint> nerve_point_list(const std::vector<std::array<double, 4>>& points, const Arch& arch) {
    const double step = mean_arch_step(arch);
    const double last = static_cast<double>(arch.x.size()) - 1.0;
    std::vector<NervePoint> out;
    out.reserve(points.size());
    for (const auto& q : points) {
        // Dividing by the mean step treats the samples as evenly spaced: position 12.3 at a step
        // of 0.5 gives 24.6, so sample 25. A position of -3 on the extension is held to sample 0,
        // while s keeps -3.
        const double index = std::clamp(rint(q[3] / step), 0.0, last);
        out.push_back({{q[0], q[1], q[2]}, static_cast<std::int64_t>(index), q[3]});
    }
    return out;
}

Detection nerve_detect(const Volume& v, const Arch& arch, const Vec3& start) {
    const CanalTrace r = trace(v, arch, start, bone_level(v));
    // A start without any allowed cell has no points and ends here too. With a stride of 9, three
    // points take at least 11 kept sections: 0, 9 and 10.
    if (r.points.size() < 3) return {};
    return {true, r.side, nerve_point_list(r.points, arch)};
}

}  // namespace qv::nerve
