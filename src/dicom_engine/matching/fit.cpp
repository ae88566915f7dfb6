// Rigid fitting and its scores: the least-squares rotation of matched points, the trimmed
// closest-point iteration onto the CT teeth, and the scores a placement is ranked and judged by.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/numeric.h"
#include "dicom_engine/matching/matching.h"

namespace qv::matching {

// Turns point pairs into rigid poses and grades how well a placed scan sits on the CT teeth. Where
// the pairs are known, one least-squares solve gives the pose. Otherwise the two iterative fits
// place the points, look up their nearest surface in the distance map, solve for a small step and
// compose it onto the pose, for exactly the number of rounds asked. The scores place the points
// the same way and count distances, and the final check joins them with an error its caller
// supplies. Points take the rotation and translation of a pose, normals the rotation alone.
// Nothing is kept between calls.
Vec3 place(const Pose& pose, const Vec3& p) {
    const auto& r = pose.r;
    return {r[0][0] * p[0] + r[0][1] * p[1] + r[0][2] * p[2] + pose.t[0],
            r[1][0] * p[0] + r[1][1] * p[1] + r[1][2] * p[2] + pose.t[1],
            r[2][0] * p[0] + r[2][1] * p[1] + r[2][2] * p[2] + pose.t[2]};
}

// Row i of the result is row i of the input; the fits and scores rely on this to match placed
// points with their normals and distances by index.
Points place(const Pose& pose, std::span<const Vec3> pts) {
    Points out(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) out[i] = place(pose, pts[i]);
    return out;
}

namespace {

// Copied element by element because Mat3 is row-major while Eigen stores its matrices column-major
// by default; a raw memory copy would hand over the transpose, which is the inverse rotation.
Eigen::Matrix3d to_eigen(const Mat3& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) e(i, j) = m[i][j];
    return e;
}
Mat3 from_eigen(const Eigen::Matrix3d& e) {
    Mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = e(i, j);
    return m;
}

// Leaves out the translation, as a normal is a direction: adding pose.t would change both its
// length and where it points.
Vec3 rotate(const Mat3& r, const Vec3& p) {
    return {r[0][0] * p[0] + r[0][1] * p[1] + r[0][2] * p[2], r[1][0] * p[0] + r[1][1] * p[1] + r[1][2] * p[2],
            r[2][0] * p[0] + r[2][1] * p[1] + r[2][2] * p[2]};
}

double round2(double x) { return py_round(x, 2); }

}  // namespace

// Both sets are moved to their centroids, which takes the translation out of the problem; the
// rotation then follows from the singular vectors of the 3 x 3 covariance h. Row i of p must
// belong to row i of q.
Pose kabsch(std::span<const Vec3> p, std::span<const Vec3> q) {
    if (p.empty() || p.size() != q.size()) throw std::invalid_argument("kabsch needs matched, non-empty point sets");
    Eigen::Vector3d cp = Eigen::Vector3d::Zero(), cq = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i) {
        cp += Eigen::Vector3d(p[i][0], p[i][1], p[i][2]);
        cq += Eigen::Vector3d(q[i][0], q[i][1], q[i][2]);
    }
    cp /= static_cast<double>(p.size());
    cq /= static_cast<double>(q.size());
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i)
        h += (Eigen::Vector3d(p[i][0], p[i][1], p[i][2]) - cp) * (Eigen::Vector3d(q[i][0], q[i][1], q[i][2]) - cq).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();  // h = u diag(s) v^T, so vt^T = v
    // The plain product v u^T can come out as a reflection (determinant -1), for instance with
    // flat or noisy points. Eigen sorts singular values in decreasing order, so negating the third
    // direction gives a proper rotation at the least cost in fit.
    const double d = (v * u.transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d r = v * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * u.transpose();
    // Follows from the rotation: it carries the rotated centroid of p exactly onto the centroid of
    // q, so r must be final first.
    const Eigen::Vector3d t = cq - r * cp;
    return {from_eigen(r), {t[0], t[1], t[2]}};
}

Refined icp(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& start, int iters, double keep) {
    const std::size_t n = pts.size();
    // The number of points kept per round: 1500 points at keep 0.5 give 750, while 12 points give
    // 6, raised to 10. With 9 points k would exceed n and the selection would run past the end,
    // hence the check that follows.
    const std::size_t k = std::max<std::size_t>(10, static_cast<std::size_t>(std::floor(static_cast<double>(n) * keep)));
    if (iters > 0 && k > n) throw std::invalid_argument("the closest-point fit needs at least 10 points");
    // With iters 0 the start pose comes back unchanged with this error of 1000.0, which reads as a
    // very poor fit.
    Refined out{start, 1000.0};
    std::vector<std::size_t> order(n);
    Points sel_q(k), sel_near(k);
    for (int it = 0; it < iters; ++it) {
        const Points q = place(out.pose, pts);
        const Closest c = dm.closest(q);
        std::iota(order.begin(), order.end(), 0);
        // Only splits the order: the k nearest points come first, in no particular sequence,
        // without the cost of a full sort. Points farther off, such as gums that have no CT
        // counterpart, then have no pull on this round.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(),
                         [&](std::size_t a, std::size_t b) { return c.dist[a] < c.dist[b]; });
        double sq = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            sel_q[i] = q[order[i]];
            sel_near[i] = c.near[order[i]];
            sq += c.dist[order[i]] * c.dist[order[i]];
        }
        // The step is solved in volume mm, from the points as already placed to their surface
        // points, so it comes on top of the current pose and does not replace it.
        const Pose step = kabsch(sel_q, sel_near);
        const Eigen::Matrix3d dr = to_eigen(step.r), r = to_eigen(out.pose.r);
        const Eigen::Vector3d t(out.pose.t[0], out.pose.t[1], out.pose.t[2]);
        // Composes the step after the pose: dr (r p + t) + s = (dr r) p + (dr t + s). The old
        // translation has to be turned by dr too.
        const Eigen::Vector3d nt = dr * t + Eigen::Vector3d(step.t[0], step.t[1], step.t[2]);
        out.pose.r = from_eigen(dr * r);
        out.pose.t = {nt[0], nt[1], nt[2]};
        out.err = std::sqrt(sq / static_cast<double>(k));
    }
    return out;
}

Refined icp_fine(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& start, int iters, double keep,
                 const Points* normals) {
    const std::size_t n = pts.size();
    const std::size_t k = std::max<std::size_t>(10, static_cast<std::size_t>(std::floor(static_cast<double>(n) * keep)));
    if (iters > 0 && k > n) throw std::invalid_argument("the closest-point fit needs at least 10 points");
    Refined out{start, 1000.0};
    std::vector<std::size_t> order(n);
    for (int it = 0; it < iters; ++it) {
        const Points q = place(out.pose, pts);
        // The scan's faces pair only with CT surface that faces the same way: the top of a lower crown
        // never with the underside of an upper one a millimetre above it.
        Points facing;
        // The normals are in scan coordinates, so they are turned afresh with each round's pose;
        // there must be one per point, in the same order as pts.
        if (normals)
            for (const Vec3& nn : *normals) facing.push_back(rotate(out.pose.r, nn));
        const SubVoxel c = dm.fine(q, FIT_REACH_MM, normals ? &facing : nullptr);
        std::vector<double> a(n);
        // Distances are signed, negative inside a tooth. Ranking them unsigned keeps the deepest
        // points from passing as the nearest; the sign is still needed for the plane equations
        // below.
        for (std::size_t i = 0; i < n; ++i) a[i] = std::fabs(c.dist[i]);
        // The nearest `keep` of the points facing each way (by the main axis of the surface normal
        // they meet, and apart the points that met none): trimmed over all points at once, the
        // fit would drop whole faces that are off (the flat tops of crowns that slid along their
        // walls) and could never bring them back.
        std::vector<std::size_t> kept;
        {
            std::vector<std::vector<std::size_t>> bins(7);
            for (std::size_t i = 0; i < n; ++i) {
                // Bins 0 to 5 are the six axis directions, 6 holds the points without a hit. A
                // normal of (0.1, -0.9, 0.3) has main axis 1 and points down it, so it goes to bin
                // 2 * 1 + 1 = 3.
                int bin = 6;
                if (c.hit[i]) {
                    const Vec3& nn = c.normal[i];
                    const int axis = std::fabs(nn[0]) >= std::fabs(nn[1]) && std::fabs(nn[0]) >= std::fabs(nn[2]) ? 0
                                     : std::fabs(nn[1]) >= std::fabs(nn[2])                                       ? 1
                                                                                                                   : 2;
                    bin = 2 * axis + (nn[axis] < 0);
                }
                bins[bin].push_back(i);
            }
            for (auto& b : bins) {
                const std::size_t take = static_cast<std::size_t>(std::floor(static_cast<double>(b.size()) * keep));
                // An empty or very small bin rounds down to nothing (one point at keep 0.6), and
                // take - 1 below would wrap around, as take is unsigned.
                if (take == 0) continue;
                std::nth_element(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take - 1), b.end(),
                                 [&](std::size_t x, std::size_t y) { return a[x] < a[y]; });
                kept.insert(kept.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
            }
            // At least the k nearest overall, as the fit on the shrunk grid keeps.
            if (kept.size() < k) {
                std::iota(order.begin(), order.end(), 0);
                std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(),
                                 [&](std::size_t x, std::size_t y) { return a[x] < a[y]; });
                kept.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        const std::size_t m = kept.size();
        // Point to plane on the kept points that found the surface, about their centroid: each step
        // slides the scan along flat faces instead of pinning it to the nearest sample.
        double sq = 0.0;
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        std::size_t hits = 0;
        for (std::size_t i : kept) {
            // Points without a hit count here too, with the shrunk grid's distance, so the error
            // covers the whole kept set and not just the points that steer the step.
            sq += a[i] * a[i];
            if (c.hit[i]) {
                centre += Eigen::Vector3d(q[i][0], q[i][1], q[i][2]);
                ++hits;
            }
        }
        out.err = std::sqrt(sq / static_cast<double>(m));
        Eigen::Matrix3d dr = Eigen::Matrix3d::Identity();
        Eigen::Vector3d dt = Eigen::Vector3d::Zero();
        // A step has six unknowns, and each hit gives one equation. With fewer than 10 hits the
        // fit falls back to a point-to-point step on all the kept points, whose nearest points
        // exist even without a hit.
        if (hits >= 10) {
            centre /= static_cast<double>(hits);
            Eigen::Matrix<double, 6, 6> ata = Eigen::Matrix<double, 6, 6>::Zero();
            Eigen::Matrix<double, 6, 1> atb = Eigen::Matrix<double, 6, 1>::Zero();
            for (std::size_t j : kept) {
                if (!c.hit[j]) continue;
                const Eigen::Vector3d p = Eigen::Vector3d(q[j][0], q[j][1], q[j][2]) - centre;
                const Eigen::Vector3d nn(c.normal[j][0], c.normal[j][1], c.normal[j][2]);
                Eigen::Matrix<double, 6, 1> row;
                // One linearised equation per point: a small turn w and shift s move p by w x p +
                // s, which changes its distance along the normal by (p x n) . w + n . s. Unknowns
                // 0 to 2 are therefore the turn, 3 to 5 the shift.
                row << p.cross(nn), nn;
                ata += row * row.transpose();
                // Subtracted because the wanted change is minus the present distance: a point 0.2
                // mm outside should move by -0.2 along the outward normal.
                atb -= row * c.dist[j];
            }
            // When the hits all lie on one flat face, sliding along it changes no distance and the
            // matrix is singular. This small term, scaled to the matrix, keeps it solvable and
            // leaves such undetermined motion near zero.
            ata.diagonal().array() += 1e-9 * (ata.trace() + 1.0);
            const Eigen::Matrix<double, 6, 1> x = ata.ldlt().solve(atb);
            const Eigen::Vector3d w = x.head<3>();
            const double angle = w.norm();
            // The solved turn is only a first-order vector; its length is taken as the angle and
            // its direction as the axis, which gives a true rotation. A zero turn has no axis, so
            // dr stays the identity and no division by zero occurs.
            if (angle > 0) dr = Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
            // The turn was solved about the centroid, while poses turn about the origin: dr (q -
            // c) + c + s = dr q + (c + s - dr c).
            dt = centre + x.tail<3>() - dr * centre;
        } else {
            Points sel_q(m), sel_near(m);
            for (std::size_t i = 0; i < m; ++i) {
                sel_q[i] = q[kept[i]];
                sel_near[i] = c.near[kept[i]];
            }
            const Pose step = kabsch(sel_q, sel_near);
            dr = to_eigen(step.r);
            dt = Eigen::Vector3d(step.t[0], step.t[1], step.t[2]);
        }
        const Eigen::Matrix3d r = to_eigen(out.pose.r);
        const Eigen::Vector3d t(out.pose.t[0], out.pose.t[1], out.pose.t[2]);
        const Eigen::Vector3d nt = dr * t + dt;
        out.pose.r = from_eigen(dr * r);
        out.pose.t = {nt[0], nt[1], nt[2]};
    }
    return out;
}

double fit_score(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& pose, bool subvoxel) {
    if (pts.empty()) return 0.0;
    const Points q = place(pose, pts);
    return fit_score_of(subvoxel ? dm.fine_dist(q) : dm.closest_dist(q));
}

// A point under 1 mm counts in both shares and adds 1.5, one from 1 mm to under 2 mm adds 0.5, so
// the score runs from 0 to 1.5. Distances 0.2, 0.5, 1.5 and 3.0 give 2/4 + 0.5 * 3/4 = 0.875.
double fit_score_of(std::span<const double> d) {
    if (d.empty()) return 0.0;
    std::size_t one = 0, two = 0;
    for (double x : d) {
        one += x < 1.0;
        two += x < 2.0;
    }
    const double n = static_cast<double>(d.size());
    return static_cast<double>(one) / n + 0.5 * (static_cast<double>(two) / n);
}

std::optional<double> side_score(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals,
                                 const Pose& pose, bool subvoxel) {
    if (!normals) return std::nullopt;
    const Points q = place(pose, pts);
    // The distances and the inside test must use the same surface, so `subvoxel` selects the first
    // here and is passed on for the second.
    return side_score_placed(dm, q, subvoxel ? dm.fine_dist(q) : dm.closest_dist(q), normals, pose, subvoxel);
}

// Probes both sides of the scan surface where it lies close to the teeth: a well-placed scan has
// tooth just behind it and none just in front. q is already placed, but the normals are still in
// scan coordinates; q, d and normals run row by row together.
std::optional<double> side_score_placed(const DistanceMap& dm, std::span<const Vec3> q, std::span<const double> d,
                                        const Points* normals, const Pose& pose, bool subvoxel) {
    if (!normals) return std::nullopt;
    Points below, above;
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Written as a negated test so that a NaN distance is left out as well.
        if (!(d[i] < 1.0)) continue;
        const Vec3 n = rotate(pose.r, (*normals)[i]);
        below.push_back({q[i][0] - SIDE_MM * n[0], q[i][1] - SIDE_MM * n[1], q[i][2] - SIDE_MM * n[2]});
        above.push_back({q[i][0] + SIDE_MM * n[0], q[i][1] + SIDE_MM * n[1], q[i][2] + SIDE_MM * n[2]});
    }
    // Too few close points to judge gives 0.0, not none: none means there were no normals and lets
    // fit_check pass over the side test, whereas 0.0 makes it fail.
    if (below.size() < 20) return 0.0;
    std::vector<bool> a, b;
    if (subvoxel) {
        // Inside by the sign of the sub-voxel distance, not by the nearest voxel of the shrunk mask.
        const std::vector<double> da = dm.fine(below).dist, db = dm.fine(above).dist;
        for (std::size_t i = 0; i < da.size(); ++i) {
            a.push_back(da[i] < 0);
            b.push_back(db[i] < 0);
        }
    } else {
        a = dm.inside(below);
        b = dm.inside(above);
    }
    std::size_t good = 0;
    // Counts a point only when its inner probe is in a tooth and its outer one is not; 30 such
    // points among 40 close ones give 0.75. Both probes inside means the scan is sunk, both
    // outside that it floats or faces the wrong way.
    for (std::size_t i = 0; i < a.size(); ++i) good += a[i] && !b[i];
    return static_cast<double>(good) / static_cast<double>(a.size());
}

FitCheck fit_check(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals, const Pose& pose,
                   double e) {
    // At sub-voxel accuracy over every point of the sample. A scan may hold gums, so half of it may lie
    // off the teeth; but a pose that is off sinks some of the scan into the teeth, or leaves even its
    // nearer half a fraction of a mm from them: either fails.
    std::vector<double> d = dm.fine(place(pose, pts), GAP_REACH_MM).dist;
    std::size_t on = 0, sunk = 0;
    for (double& x : d) {
        // Has to come before the fabs on the next line, which overwrites the entry and loses the
        // sign that tells sunk points from those standing off.
        sunk += x < -GOOD_MM;
        x = std::fabs(x);
        on += x < 1.0;
    }
    const double cover = pts.empty() ? 0.0 : static_cast<double>(on) / static_cast<double>(pts.size());
    double near_err = 1000.0;
    if (!d.empty()) {
        // The size of the nearer half: 6000 points give 3000. At least 1, so that half - 1 stays a
        // valid position for a single point.
        const std::size_t half = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(GOOD_COVER * static_cast<double>(d.size()))));
        std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(half - 1), d.end());
        double sq = 0.0;
        for (std::size_t i = 0; i < half; ++i) sq += d[i] * d[i];
        near_err = std::sqrt(sq / static_cast<double>(half));
    }
    // Leaves `subvoxel` at its default, so this one test reads the shrunk grid, unlike the
    // distances above.
    const std::optional<double> side = side_score(dm, pts, normals, pose);
    FitCheck out;
    // No points count as fully sunk, so an empty sample fails this test as well as the cover test.
    const double sunk_part = pts.empty() ? 1.0 : static_cast<double>(sunk) / static_cast<double>(pts.size());
    // Judged on the unrounded values; rounding is for the report only. A cover of 0.496 is
    // reported as 0.5 and still fails.
    out.good = e < GOOD_MM && cover >= GOOD_COVER && (!side || *side >= GOOD_SIDE) && near_err < GOOD_NEAR_MM &&
               sunk_part <= GOOD_SUNK;
    out.cover = round2(cover);
    if (side) out.side = round2(*side);
    return out;
}

PairFit fit_points(std::span<const Vec3> scan_pts, std::span<const Vec3> ct_pts) {
    PairFit out;
    // Throws on empty or unequal sets, which is what makes the indexing of ct_pts and the division
    // by the count below valid.
    out.pose = kabsch(scan_pts, ct_pts);
    double sq = 0.0;
    for (std::size_t i = 0; i < scan_pts.size(); ++i) {
        const Vec3 p = place(out.pose, scan_pts[i]);
        for (int k = 0; k < 3; ++k) sq += (p[k] - ct_pts[i][k]) * (p[k] - ct_pts[i][k]);
    }
    // The mean is over pairs, not coordinates: the squares of x, y and z are summed for each pair
    // first.
    out.err = std::sqrt(sq / static_cast<double>(scan_pts.size()));
    return out;
}

// ---- Scan normals and crown direction -------------------------------------------------------

Points vertex_normals(const Points& v, const Faces& f) { return vertex_normals(v, f, nullptr); }

// Adds up the cross products of the faces around each vertex and scales the sum to unit length.
// Which way a normal points depends on the corner order of the faces.
Points vertex_normals(const Points& v, const Faces& f, const std::vector<std::uint8_t>* only) {
    // Each wanted vertex sums its faces in the same order whatever else is wanted, so a row comes out
    // the same bits either way.
    auto wanted = [&](std::int64_t i) { return !only || (*only)[static_cast<std::size_t>(i)]; };
    Points n(v.size(), Vec3{0, 0, 0});
    std::vector<Vec3> fn(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        // A skipped face keeps a zero normal in fn, which is never read, since the summing loop
        // takes only wanted corners.
        if (!wanted(f[i][0]) && !wanted(f[i][1]) && !wanted(f[i][2])) continue;
        const Vec3 &a = v[f[i][0]], &b = v[f[i][1]], &c = v[f[i][2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Left unscaled: its length is twice the triangle's area, so large faces weigh more in the
        // sum. Corners (0,0,0), (2,0,0), (0,2,0) give (0,0,4) for an area of 2.
        fn[i] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    }
    // Goes through all first corners, then all second, then all third. Floating-point sums depend
    // on their order, so swapping these loops could change the last bits of the normals.
    for (int corner = 0; corner < 3; ++corner)
        for (std::size_t i = 0; i < f.size(); ++i)
            if (wanted(f[i][corner]))
                for (int k = 0; k < 3; ++k) n[f[i][corner]][k] += fn[i][k];
    for (std::size_t r = 0; r < n.size(); ++r) {
        if (!wanted(static_cast<std::int64_t>(r))) continue;
        Vec3& x = n[r];
        double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        // A vertex that no face uses, or whose faces cancel out, has a zero sum; dividing by 1
        // keeps it a zero vector instead of NaN.
        if (len == 0.0) len = 1.0;
        for (double& c : x) c /= len;
    }
    return n;
}

}  // namespace qv::matching
