// Mental foramen candidates on the buccal face of the jaw, and the automatic tracing of both canals
// from them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "core/numeric.h"
#include "core/text.h"
#include "dicom_engine/nerve/nerve.h"

namespace qv::nerve {

namespace {

// Marks a score cell that can't be chosen: outside the body band, without a bone rim, or already
// taken by a candidate. The peak search ends once nothing finite is left.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Pads a rows x cols image by `pad` cells on every side, each new cell copying the nearest edge cell.
Array3<float> pad_edge(const std::vector<float>& img, std::size_t rows, std::size_t cols, std::size_t pad) {
    Array3<float> out(1, rows + 2 * pad, cols + 2 * pad);
    for (std::size_t r = 0; r < rows + 2 * pad; ++r) {
        // Clamping before subtracting the pad maps the margins onto the edge cells: with 5 rows
        // and a pad of 2, output rows 0 to 2 read row 0 and rows 6 to 8 read row 4.
        const std::size_t sr = std::clamp<std::size_t>(r, pad, rows + pad - 1) - pad;
        for (std::size_t c = 0; c < cols + 2 * pad; ++c) {
            const std::size_t sc = std::clamp<std::size_t>(c, pad, cols + pad - 1) - pad;
            out(0, r, c) = img[sr * cols + sc];
        }
    }
    return out;
}

}  // namespace

// Unrolls the outer face on one side of the arch into a P x Z image of bone strength, scores each
// cell by how much darker it is than the ring around it, and returns the peaks, strongest first,
// as points in the volume. Cell (k, j) is stored at k * Z + j throughout.
std::vector<Vec3> find_foramen(const Volume& v, const Arch& arch, int sign, double thr) {
    const std::size_t n = arch.x.size();
    if (n == 0) return {};
    // Running length along the arch, so that places can be given in mm from its midpoint.
    std::vector<double> s(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) s[i] = s[i - 1] + std::hypot(arch.x[i] - arch.x[i - 1], arch.y[i] - arch.y[i - 1]);
    const double L = s.back();

    std::vector<double> ss;
    for (double d : arange(FORAMEN_FROM_MM[0], FORAMEN_FROM_MM[1], GRID)) {
        // The sign picks the half of the arch: with L = 120 and d = 20, -1 gives 40 and 1 gives
        // 80. Places at or beyond either end are dropped.
        const double p = L / 2 + sign * d;
        if (0 < p && p < L) ss.push_back(p);
    }
    // An arch too short leaves no place to search: no candidates.
    if (ss.empty()) return {};
    const std::size_t P = ss.size();
    const std::vector<double> px = interp(ss, s, arch.x), py = interp(ss, s, arch.y);
    const std::vector<double> pnx = interp(ss, s, arch.nx), pny = interp(ss, s, arch.ny);
    const double mx = mean(arch.x), my = mean(arch.y);
    std::vector<double> bx(P), by(P);
    for (std::size_t k = 0; k < P; ++k) {
        // The normal is flipped where it points towards the arch's mean point, so that the rays
        // run outwards whichever way the arch's normals face.
        const double side = (px[k] - mx) * pnx[k] + (py[k] - my) * pny[k];
        const double outward = side > 0 ? 1.0 : side < 0 ? -1.0 : 0.0;
        bx[k] = outward * pnx[k];
        by[k] = outward * pny[k];
    }

    const std::vector<double> zs = arange(FORAMEN_Z_MM[0], FORAMEN_Z_MM[1], GRID);
    const std::vector<double> ts = arange(FORAMEN_RAY_MM[0], FORAMEN_RAY_MM[1], FORAMEN_RAY_STEP);
    const std::size_t Z = zs.size(), T = ts.size();
    std::vector<float> samples(P * Z * T);
    sample_planes(v, px, py, bx, by, zs, ts, samples);

    const float lo = static_cast<float>(v.lo), range = static_cast<float>(window_range(v));
    const float cap = static_cast<float>(2.0 * thr), thr32 = static_cast<float>(thr);
    std::vector<float> strength(P * Z);
    for (std::size_t c = 0; c < P * Z; ++c) {
        // The brightest sample along a ray stands for the bone there, on the window's scale that
        // thr uses. The cap keeps a few very bright cells from dominating the ring means.
        float best = (samples[c * T] - lo) / range;
        for (std::size_t i = 1; i < T; ++i) best = std::max(best, (samples[c * T + i] - lo) / range);
        strength[c] = std::min(best, cap);
    }

    // The widest ring's radius in cells, rounded up, so that rings centred on border cells still
    // fall inside the padded image.
    const std::size_t pad = static_cast<std::size_t>(std::ceil(FORAMEN_RIM_MM[1] / GRID));
    const Array3<float> padded = pad_edge(strength, P, Z, pad);
    const Array3<float> hole = mean_over(padded, ring_offsets(0.0, FORAMEN_HOLE_MM), static_cast<int>(pad));
    const Array3<float> rim = mean_over(padded, ring_offsets(FORAMEN_RIM_MM[0], FORAMEN_RIM_MM[1]), static_cast<int>(pad));
    std::vector<float> score(P * Z);
    // High where a dark spot sits in a bright ring. Without bone in the ring, a dark spot is no
    // opening and is ruled out.
    for (std::size_t c = 0; c < P * Z; ++c)
        score[c] = rim.data()[c] > thr32 ? rim.data()[c] - hole.data()[c] : NEG_INF;

    // Only the middle band of the jaw body's height at each place may hold the foramen.
    const std::int64_t gap_limit = static_cast<std::int64_t>(Z);
    for (std::size_t k = 0; k < P; ++k) {
        float* row = &score[k * Z];
        const float* bone_row = &strength[k * Z];
        std::int64_t lo_j = -1;
        for (std::size_t j = 0; j < Z; ++j)
            if (bone_row[j] > thr32) {
                lo_j = static_cast<std::int64_t>(j);
                break;
            }
        if (lo_j < 0) {
            std::fill(row, row + Z, NEG_INF);
            continue;
        }
        std::int64_t hi_j = lo_j, gap = 0;
        // Climbs from the lowest bone cell and bridges gaps shorter than the limit, so a dark
        // opening doesn't end the body early. The trailing gap is then taken back: bone ending at
        // cell 20 followed by 4 empty cells stops at 24 and returns to 20.
        while (hi_j + 1 < gap_limit && static_cast<double>(gap) * GRID < FORAMEN_BONE_GAP_MM) {
            ++hi_j;
            gap = bone_row[hi_j] > thr32 ? 0 : gap + 1;
        }
        hi_j -= gap;
        const double span = static_cast<double>(hi_j - lo_j);
        const std::int64_t first = lo_j + trunc_int(FORAMEN_BODY[0] * span);
        const std::int64_t last = lo_j + trunc_int(FORAMEN_BODY[1] * span);
        for (std::int64_t j = 0; j < gap_limit; ++j)
            if (j < first || j > last) row[j] = NEG_INF;
    }

    const std::int64_t sep = trunc_int(FORAMEN_APART_MM / GRID);
    std::vector<Vec3> out;
    // Takes the highest score, then blanks its surroundings so that the next candidate is a
    // different spot. Equal scores go to the lower index; a NaN outranks every number and so ends
    // the search.
    while (static_cast<int>(out.size()) < FORAMEN_CANDIDATES) {
        std::size_t best = 0;
        for (std::size_t c = 1; c < P * Z; ++c)
            if (score[c] > score[best] || (std::isnan(score[c]) && !std::isnan(score[best]))) best = c;
        const float top = score[best];
        if (!std::isfinite(top) || static_cast<double>(top) <= FORAMEN_ACCEPT * thr) break;
        const std::int64_t k = static_cast<std::int64_t>(best / Z), j = static_cast<std::int64_t>(best % Z);
        // The point is moved off the arch line along the outward direction, at the height of the
        // cell.
        out.push_back({px[k] + FORAMEN_OUTSIDE * bx[k], py[k] + FORAMEN_OUTSIDE * by[k], zs[j]});
        // The blanked square is cut off at the image's borders: with sep 10 and k 4, rows 0 to 14
        // go.
        for (std::int64_t a = std::max<std::int64_t>(k - sep, 0); a <= std::min<std::int64_t>(k + sep, P - 1); ++a)
            for (std::int64_t b = std::max<std::int64_t>(j - sep, 0); b <= std::min<std::int64_t>(j + sep, Z - 1); ++b)
                score[a * Z + b] = NEG_INF;
    }
    return out;
}

// Mean cost of the path over its first CANAL_CHECK_MM, so that traces of different lengths compare
// on the same stretch; lower is better. An empty path gives infinity, which loses to any finite
// cost.
double canal_quality(const CanalTrace& r) {
    const std::size_t n = std::min({r.path.size(), r.sections,
                                    static_cast<std::size_t>(trunc_int(CANAL_CHECK_MM / STEP))});
    if (n == 0) return std::numeric_limits<double>::infinity();
    std::vector<float> along(n);
    for (std::size_t k = 0; k < n; ++k)
        along[k] = r.costs.cost(k, static_cast<std::size_t>(r.path[k].z), static_cast<std::size_t>(r.path[k].t));
    return static_cast<double>(sum_f32(along) / static_cast<float>(n));
}

std::vector<SideCanal> nerve_auto(const Volume& v, const Arch& arch) {
    // One snapshot of the volume serves the whole request, so its bone level is the same for every
    // search and trace.
    const double thr = bone_level(v);
    std::vector<SideCanal> sides;
    // Each side is traced from all its candidates and the cheapest canal wins, since the
    // strongest-looking opening need not lead into the best canal.
    for (int sign : {-1, 1}) {
        std::optional<double> best_q;
        Vec3 best_start{};
        CanalTrace best;
        for (const Vec3& candidate : find_foramen(v, arch, sign, thr)) {
            CanalTrace r = trace(v, arch, candidate, thr);
            if (r.points.size() < 3) continue;
            const double q = canal_quality(r);
            if (DEBUG_FORAMEN) {
                std::string shown = "[";
                for (int a = 0; a < 3; ++a) shown += (a ? ", " : "") + float_repr(py_round(candidate[a], 1));
                shown += "]";
                // To the log: standard output may be a client's connection in a process started without it.
                std::fprintf(stderr, "  start %s canal cost %.3f\n", shown.c_str(), q);
            }
            // Strictly less, so that on equal cost the earlier candidate, the one with the higher
            // or equal foramen score, stays.
            if (!best_q || q < *best_q) {
                best_q = q;
                best_start = candidate;
                best = std::move(r);
            }
        }
        // A side without a usable trace is left out, so the result holds from none to two canals,
        // the -1 side first.
        if (!best_q) continue;
        sides.push_back({best.side, best_start, nerve_point_list(best.points, arch)});
    }
    return sides;
}

}  // namespace qv::nerve
