// Placing a scan on the CT: the automatic search over a grid of placements and the top-view starts,
// the choice between the maps with and without metal, the refinement from point pairs, and the
// local refinement near implants. Every sample is drawn from a generator seeded with 0 in the call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <numeric>

#include "core/numeric.h"
#include "core/standing.h"
#include "core/text.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/matching/shape.h"
#include "imaging/parallel.h"

namespace qv::matching {

std::uint64_t Sampler::below(std::uint64_t bound) {
    // Rejection of the low remainder keeps every value equally likely.
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
        const std::uint64_t x = engine_();
        if (x >= threshold) return x % bound;
    }
}

std::vector<std::size_t> Sampler::choice(std::size_t n, std::size_t k) {
    k = std::min(k, n);
    std::vector<std::size_t> a(n);
    std::iota(a.begin(), a.end(), 0);
    for (std::size_t i = 0; i < k; ++i) std::swap(a[i], a[i + below(n - i)]);
    a.resize(k);
    return a;
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return out;
}
Mat3 transpose(const Mat3& a) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[j][i];
    return out;
}
Vec3 mul(const Mat3& a, const Vec3& v) {
    return {a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
            a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2]};
}
double det(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Points rows_at(const Points& v, const std::vector<std::size_t>& idx) {
    Points out(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) out[i] = v[idx[i]];
    return out;
}

// The z of the placed points `q` whose distance `d` to the teeth is under 1 mm.
std::vector<double> heights_on_teeth(std::span<const Vec3> q, std::span<const double> d) {
    std::vector<double> on;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (d[i] < 1.0) on.push_back(q[i][2]);
    return on;
}

// The z of the posed points within 1 mm of the teeth.
std::vector<double> heights_on_teeth(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& pose,
                                     bool subvoxel = false) {
    const Points q = place(pose, pts);
    return heights_on_teeth(q, subvoxel ? dm.fine_dist(q) : dm.closest_dist(q));
}

struct Judge {
    const DistanceMap& dm;
    std::optional<double> occ;
    double up;
    bool subvoxel = false;  // the fine stage's judge: the shrunk grid cannot tell its candidates apart
    double operator()(std::span<const Vec3> pts, const Points* normals, const Pose& pose) const {
        // Every score below looks at the same distances of the same placed points: measured once, as
        // the sub-voxel ones are the dearest part of the fine stage.
        const Points q = place(pose, pts);
        const std::vector<double> d = subvoxel ? dm.fine_dist(q) : dm.closest_dist(q);
        double s = fit_score_of(d);
        if (occ) {
            const std::vector<double> on = heights_on_teeth(q, d);
            if (!on.empty() && (median(on) - *occ) * up > OCC_MARGIN) s *= 0.2;
        }
        const std::optional<double> side = side_score_placed(dm, q, d, normals, pose, subvoxel);
        return side ? s * (0.25 + *side) : s;
    }
};

struct Start {
    double score;
    Pose pose;
};

// Candidates of each kind that the fine stage refines and judges at a time, and how many such rounds
// it takes at most while its winner fails the fit check.
constexpr std::size_t FINE_TRIES = 4;
constexpr std::size_t FINE_ROUNDS = 4;

}  // namespace

std::optional<Match> auto_match(const DistanceMap& dm, const Points& verts, std::optional<std::array<double, 2>> arch_xy,
                                std::optional<double> arch_z, bool upper, const std::optional<Faces>& faces,
                                SearchStats* stats) {
    if (dm.teeth_pts.empty() || verts.size() < 10) return std::nullopt;
    auto clock = Clock::now();
    // Stage 0: samples and the scan's axes.
    Sampler rng(0);
    const std::optional<Vec3> crown = crown_direction(verts, faces);
    Points normals;
    if (crown) normals = outward_normals(verts, *faces, *crown);
    const std::vector<std::size_t> ci = rng.choice(verts.size(), SAMPLE_COARSE);
    const std::vector<std::size_t> fi = rng.choice(verts.size(), SAMPLE_FINE);
    const Points coarse = rows_at(verts, ci), fine = rows_at(verts, fi);
    Points coarse_n, fine_n;
    if (crown) {
        coarse_n = rows_at(normals, ci);
        fine_n = rows_at(normals, fi);
    }
    const Axes axes = principal_axes(verts);
    const Vec3 c = axes.centre;
    Mat3 frame{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) frame[i][j] = axes.ascending[i][2 - j];  // largest variance first
    if (det(frame) < 0)
        for (int i = 0; i < 3; ++i) frame[i][2] = -frame[i][2];
    const double up = upper ? -1.0 : 1.0;
    std::vector<int> flips{1, -1};
    if (crown) {
        const double dot = (*crown)[0] * frame[0][2] + (*crown)[1] * frame[1][2] + (*crown)[2] * frame[2][2];
        flips = {dot * up < 0 ? -1 : 1};
    }

    // Stage 1: the grid of placements.
    std::vector<double> zs(dm.teeth_pts.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < dm.teeth_pts.size(); ++i) {
        zs[i] = dm.teeth_pts[i][2];
        mx += dm.teeth_pts[i][0];
        my += dm.teeth_pts[i][1];
    }
    std::vector<std::array<double, 2>> centres{{mx / static_cast<double>(zs.size()), my / static_cast<double>(zs.size())}};
    if (arch_xy) centres.push_back(*arch_xy);
    std::vector<double> z_range;
    if (arch_z) {
        z_range = upper ? arange(*arch_z + 15, *arch_z + 50, 2.5) : arange(*arch_z + 2, *arch_z + 32, 2.5);
    } else {
        const double qs[2] = {10.0, 90.0};
        const std::vector<double> p = percentiles(zs, qs);
        z_range = arange(p[0], p[1], 2.5);
        // Teeth of one height leave an empty range: search at that height.
        if (z_range.empty()) z_range = {p[0]};
    }
    const Points quick(coarse.begin(), coarse.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(600, coarse.size())));
    const Points quick_n = crown ? Points(coarse_n.begin(), coarse_n.begin() + static_cast<std::ptrdiff_t>(quick.size())) : Points{};
    const double shift_values[5] = {-10, -5, 0, 5, 10};
    std::vector<Pose> placements;
    for (int flip : flips) {
        Mat3 f = frame;
        for (int i = 0; i < 3; ++i) {
            f[i][1] *= flip;
            f[i][2] *= flip;
        }
        for (int k = 0; k < TRIES_TURN; ++k) {
            const Mat3 r0 = mul(rot_z(2 * std::numbers::pi * k / TRIES_TURN), transpose(f));
            const Vec3 rc = mul(r0, c);
            for (const auto& xy : centres)
                for (double a : shift_values)
                    for (double b : shift_values)
                        for (double z : z_range) placements.push_back({r0, {xy[0] + a - rc[0], xy[1] + b - rc[1], z - rc[2]}});
        }
    }
    std::vector<Start> starts(placements.size());
    imaging::parallel_for(placements.size(), 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const Points q = place(placements[i], quick);
            const std::vector<double> d = dm.closest_dist(q);
            double s0 = fit_score_of(d);
            if (crown && s0 > 0.1) s0 *= 0.25 + *side_score_placed(dm, q, d, &quick_n, placements[i], false);
            starts[i] = {s0, placements[i]};
        }
    });
    std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.score > b.score; });
    if (stats) {
        stats->grid_s += seconds_since(clock);
        stats->placements += placements.size();
    }

    // Stage 2: refinement on the coarse sample, the filters and the judge.
    clock = Clock::now();
    std::optional<double> occ = occlusal_z(dm, arch_z);
    // Rows too close for the shrunk grid to show a valley between them: split them at the widest gap
    // of the full-resolution teeth, or the judge could not tell the jaws apart.
    if (!occ && dm.surface) occ = dm.surface->row_split();
    const Judge judge{dm, occ, up};
    struct Try {
        Pose pose;
        bool from_top;
    };
    std::vector<Try> tries;
    for (std::size_t i = 0; i < starts.size() && i < static_cast<std::size_t>(TRIES_FIT); ++i) tries.push_back({starts[i].pose, false});
    if (crown) {
        for (const Pose& p : top_starts(dm, verts, *crown, upper, occ)) tries.push_back({p, true});
    }
    if (stats) stats->top_s += seconds_since(clock);
    clock = Clock::now();
    const double z_lo = *std::min_element(z_range.begin(), z_range.end()) - Z_MARGIN;
    const double z_hi = *std::max_element(z_range.begin(), z_range.end()) + Z_MARGIN;
    struct Outcome {
        bool kept = false;
        Pose pose;
        double score = 0;
    };
    std::vector<Outcome> outcomes(tries.size());
    imaging::parallel_for(tries.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const Refined ref = icp(dm, coarse, tries[i].pose, 25, KEEP_COARSE);
            const Pose& p = ref.pose;
            if (tries[i].from_top) {
                const std::vector<double> on = heights_on_teeth(dm, coarse, p);
                if (on.empty()) continue;
                const double m = median(on);
                if (!(m >= z_lo && m <= z_hi)) continue;
            }
            const Vec3 axis = crown ? *crown : Vec3{frame[0][2], frame[1][2], frame[2][2]};
            const double tilt = mul(p.r, axis)[2];
            if (crown ? tilt * up < TILT_COS : std::fabs(tilt) < TILT_COS) continue;
            outcomes[i] = {true, p, judge(coarse, crown ? &coarse_n : nullptr, p)};
        }
    });
    // Best of each kind, in the order the kinds were first stored; then the runners-up of each kind:
    // the shrunk grid's judge cannot always tell the true pose from one a few degrees or a row off,
    // the fine stage can.
    std::vector<std::pair<bool, Outcome>> best;
    for (std::size_t i = 0; i < tries.size(); ++i) {
        if (!outcomes[i].kept) continue;
        auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == tries[i].from_top; });
        if (it == best.end()) best.emplace_back(tries[i].from_top, outcomes[i]);
        else if (outcomes[i].score > it->second.score) it->second = outcomes[i];
    }
    // Rank of each candidate within its kind: the fine stage takes them FINE_TRIES ranks at a time
    // until its winner passes the fit check.
    std::vector<std::size_t> rank(best.size(), 0);
    {
        const std::size_t kinds = best.size();
        std::vector<std::vector<std::size_t>> others(kinds);
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            for (std::size_t i = 0; i < tries.size(); ++i)
                if (outcomes[i].kept && tries[i].from_top == best[kind].first) others[kind].push_back(i);
            std::stable_sort(others[kind].begin(), others[kind].end(),
                             [&](std::size_t a, std::size_t b) { return outcomes[a].score > outcomes[b].score; });
        }
        for (std::size_t j = 1; j < FINE_TRIES * FINE_ROUNDS; ++j)
            for (std::size_t kind = 0; kind < kinds; ++kind)
                if (j < others[kind].size()) {
                    best.emplace_back(best[kind].first, outcomes[others[kind][j]]);
                    rank.push_back(j);
                }
    }
    if (best.empty()) {
        if (stats) stats->icp_s += seconds_since(clock);
        return std::nullopt;
    }

    // Stage 3: the fine sample.
    const Judge fine_judge{dm, occ, up, true};
    std::vector<std::pair<Refined, double>> finals(best.size());
    Match out;
    std::size_t winner = 0, done = 0;
    for (std::size_t round = 0; round < FINE_ROUNDS && done < best.size(); ++round) {
        std::size_t upto = done;
        while (upto < best.size() && rank[upto] < (round + 1) * FINE_TRIES) ++upto;
        imaging::parallel_for(upto - done, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = done + b; i < done + e; ++i) {
                // On the sub-voxel surface: the shrunk grid's zero shell would leave the pose up to a
                // grid voxel off.
                const Points* n = crown ? &fine_n : nullptr;
                const Refined first = icp_fine(dm, fine, best[i].second.pose, 30, KEEP_FINE, n);
                const Refined second = icp_fine(dm, fine, first.pose, 20, 0.5, n);
                finals[i] = {second, fine_judge(fine, n, second.pose)};
            }
        });
        for (std::size_t i = done; i < upto; ++i)
            if (i == 0 || finals[i].second > finals[winner].second) winner = i;
        done = upto;
        out.pose = finals[winner].first.pose;
        out.e = finals[winner].first.err;
        out.check = fit_check(dm, fine, crown ? &fine_n : nullptr, out.pose, out.e);
        if (out.check.good) break;
    }
    if (stats) stats->icp_s += seconds_since(clock);
    return out;
}

std::optional<Match> best_auto_match(const sessions::Volume& volume, const Points& verts,
                                     const std::optional<Faces>& faces, bool upper, const LowerArch& arch,
                                     SearchStats* stats) {
    // The two searches share nothing but the scan and the arch: they run side by side and their
    // answers are compared in the order metal true, metal false.
    SearchStats own[2];
    auto run = [&](bool metal, SearchStats* st) {
        const auto dm = distance_map(volume, metal);
        return auto_match(*dm, verts, arch.xy, arch.z, upper, faces, st);
    };
    std::optional<Match> found[2];
    run_standing(2, [&](std::size_t i) { found[i] = run(i == 0, &own[i]); });
    const std::optional<Match>& first = found[0];
    const std::optional<Match>& other = found[1];
    if (stats)
        for (const SearchStats& s : own) {
            stats->grid_s += s.grid_s;
            stats->top_s += s.top_s;
            stats->icp_s += s.icp_s;
            stats->placements += s.placements;
        }
    std::vector<Match> tries;
    if (first) tries.push_back(*first);
    if (other) tries.push_back(*other);
    if (tries.empty()) return std::nullopt;
    const bool all_sides = std::all_of(tries.begin(), tries.end(), [](const Match& m) { return m.check.side.has_value(); });
    // A try that passes its fit check wins over one that does not: each is judged on its own map, and
    // where the metal-free map lost the brightest enamel its side score can still look the better.
    std::size_t w = 0;
    for (std::size_t i = 1; i < tries.size(); ++i) {
        if (tries[i].check.good != tries[w].check.good) {
            if (tries[i].check.good) w = i;
            continue;
        }
        if (all_sides ? *tries[i].check.side > *tries[w].check.side : tries[i].e < tries[w].e) w = i;
    }
    return tries[w];
}

Match match_by_points(const DistanceMap& dm, const Points& verts, std::span<const Vec3> scan_pts,
                      std::span<const Vec3> ct_pts, const std::optional<Faces>& faces) {
    const Pose start = kabsch(scan_pts, ct_pts);
    Sampler rng(0);
    const std::vector<std::size_t> idx = rng.choice(verts.size(), SAMPLE_FINE);
    const Points fine = rows_at(verts, idx);
    const std::optional<Vec3> crown = crown_direction(verts, faces);
    Points normals;
    if (crown) normals = outward_normals_at(verts, *faces, *crown, idx);
    // On the sub-voxel surface: from the pairs' pose the shrunk grid only drags the scan onto its
    // voxel centres.
    const Points* n = crown ? &normals : nullptr;
    const Refined first = icp_fine(dm, fine, start, 30, KEEP_FINE, n);
    const Refined second = icp_fine(dm, fine, first.pose, 20, 0.5, n);
    Match out;
    out.pose = second.pose;
    out.e = second.err;
    out.check = fit_check(dm, fine, crown ? &normals : nullptr, out.pose, out.e);
    return out;
}

std::variant<LocalFit, std::string> refine_local(const DistanceMap& dm, const Mesh& mesh, const Pose& pose,
                                                 std::span<const Vec3> centres, double radius) {
    const Points q = place(pose, mesh.verts);
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < q.size(); ++i) {
        for (const Vec3& c : centres) {
            const double d = std::sqrt((q[i][0] - c[0]) * (q[i][0] - c[0]) + (q[i][1] - c[1]) * (q[i][1] - c[1]) +
                                       (q[i][2] - c[2]) * (q[i][2] - c[2]));
            if (d < radius) {
                idx.push_back(i);
                break;
            }
        }
    }
    {
        // At sub-voxel accuracy: on the shrunk grid only the points on its surface voxels are within
        // the band, and a fit on them alone never moves. The fit takes the points within its reach of
        // the teeth, not only those within 1 mm: a pose off by more than that leaves whole faces (the
        // crowns' tops) out of the band, and without them the fit cannot bring them back.
        const Points near = rows_at(q, idx);
        const std::vector<double> d = dm.fine_dist(near);
        std::vector<std::size_t> reach;
        std::size_t on = 0;
        for (std::size_t i = 0; i < idx.size(); ++i) {
            on += d[i] < 1.0;
            if (d[i] < FIT_REACH_MM) reach.push_back(idx[i]);
        }
        if (on < 300)
            return std::string("Too little of the scan near the implants lies on the CT teeth: match the whole scan first.");
        idx = std::move(reach);
    }
    Sampler rng(0);
    const std::vector<std::size_t> drawn = rng.choice(idx.size(), SAMPLE_FINE);
    std::vector<std::size_t> picked(drawn.size());
    for (std::size_t i = 0; i < drawn.size(); ++i) picked[i] = idx[drawn[i]];
    const Points pts = rows_at(mesh.verts, picked);
    // The normals before the fit, which pairs each point only with surface facing its way.
    const std::optional<Vec3> crown = crown_direction(mesh.verts, mesh.faces);
    Points normals;
    if (crown) normals = outward_normals_at(mesh.verts, *mesh.faces, *crown, picked);
    const Refined first = icp_fine(dm, pts, pose, 30, 0.9, crown ? &normals : nullptr);
    const Refined second = icp_fine(dm, pts, first.pose, 20, 0.7, crown ? &normals : nullptr);
    double moved = 0.0;
    for (const Vec3& p : pts) {
        const Vec3 a = place(second.pose, p), b = place(pose, p);
        moved += std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    }
    moved /= static_cast<double>(pts.size());
    if (moved > LOCAL_MOVE_MM)
        return "The fit near the implants moved the scan " + format_fixed(moved, 1) +
               " mm: the whole match looks wrong, match it again or by points.";
    LocalFit out;
    out.match.pose = second.pose;
    out.match.e = second.err;
    out.match.check = fit_check(dm, pts, crown ? &normals : nullptr, second.pose, second.err);
    out.moved = moved;
    out.points = picked.size();
    return out;
}

}  // namespace qv::matching
