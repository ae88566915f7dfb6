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

Vec3 place(const Pose& pose, const Vec3& p) {
    const auto& r = pose.r;
    return {r[0][0] * p[0] + r[0][1] * p[1] + r[0][2] * p[2] + pose.t[0],
            r[1][0] * p[0] + r[1][1] * p[1] + r[1][2] * p[2] + pose.t[1],
            r[2][0] * p[0] + r[2][1] * p[1] + r[2][2] * p[2] + pose.t[2]};
}

Points place(const Pose& pose, std::span<const Vec3> pts) {
    Points out(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) out[i] = place(pose, pts[i]);
    return out;
}

namespace {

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

Vec3 rotate(const Mat3& r, const Vec3& p) {
    return {r[0][0] * p[0] + r[0][1] * p[1] + r[0][2] * p[2], r[1][0] * p[0] + r[1][1] * p[1] + r[1][2] * p[2],
            r[2][0] * p[0] + r[2][1] * p[1] + r[2][2] * p[2]};
}

double round2(double x) { return py_round(x, 2); }

}  // namespace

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
    const double d = (v * u.transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d r = v * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * u.transpose();
    const Eigen::Vector3d t = cq - r * cp;
    return {from_eigen(r), {t[0], t[1], t[2]}};
}

Refined icp(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& start, int iters, double keep) {
    const std::size_t n = pts.size();
    const std::size_t k = std::max<std::size_t>(10, static_cast<std::size_t>(std::floor(static_cast<double>(n) * keep)));
    if (iters > 0 && k > n) throw std::invalid_argument("the closest-point fit needs at least 10 points");
    Refined out{start, 1000.0};
    std::vector<std::size_t> order(n);
    Points sel_q(k), sel_near(k);
    for (int it = 0; it < iters; ++it) {
        const Points q = place(out.pose, pts);
        const Closest c = dm.closest(q);
        std::iota(order.begin(), order.end(), 0);
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(),
                         [&](std::size_t a, std::size_t b) { return c.dist[a] < c.dist[b]; });
        double sq = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            sel_q[i] = q[order[i]];
            sel_near[i] = c.near[order[i]];
            sq += c.dist[order[i]] * c.dist[order[i]];
        }
        const Pose step = kabsch(sel_q, sel_near);
        const Eigen::Matrix3d dr = to_eigen(step.r), r = to_eigen(out.pose.r);
        const Eigen::Vector3d t(out.pose.t[0], out.pose.t[1], out.pose.t[2]);
        const Eigen::Vector3d nt = dr * t + Eigen::Vector3d(step.t[0], step.t[1], step.t[2]);
        out.pose.r = from_eigen(dr * r);
        out.pose.t = {nt[0], nt[1], nt[2]};
        out.err = std::sqrt(sq / static_cast<double>(k));
    }
    return out;
}

double fit_score(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& pose) {
    if (pts.empty()) return 0.0;
    const std::vector<double> d = dm.closest_dist(place(pose, pts));
    std::size_t one = 0, two = 0;
    for (double x : d) {
        one += x < 1.0;
        two += x < 2.0;
    }
    const double n = static_cast<double>(pts.size());
    return static_cast<double>(one) / n + 0.5 * (static_cast<double>(two) / n);
}

std::optional<double> side_score(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals,
                                 const Pose& pose) {
    if (!normals) return std::nullopt;
    const Points q = place(pose, pts);
    const std::vector<double> d = dm.closest_dist(q);
    Points below, above;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!(d[i] < 1.0)) continue;
        const Vec3 n = rotate(pose.r, (*normals)[i]);
        below.push_back({q[i][0] - SIDE_MM * n[0], q[i][1] - SIDE_MM * n[1], q[i][2] - SIDE_MM * n[2]});
        above.push_back({q[i][0] + SIDE_MM * n[0], q[i][1] + SIDE_MM * n[1], q[i][2] + SIDE_MM * n[2]});
    }
    if (below.size() < 20) return 0.0;
    const std::vector<bool> a = dm.inside(below), b = dm.inside(above);
    std::size_t good = 0;
    for (std::size_t i = 0; i < a.size(); ++i) good += a[i] && !b[i];
    return static_cast<double>(good) / static_cast<double>(a.size());
}

FitCheck fit_check(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals, const Pose& pose,
                   double e) {
    const std::vector<double> d = dm.closest_dist(place(pose, pts));
    std::size_t on = 0;
    for (double x : d) on += x < 1.0;
    const double cover = pts.empty() ? 0.0 : static_cast<double>(on) / static_cast<double>(pts.size());
    const std::optional<double> side = side_score(dm, pts, normals, pose);
    FitCheck out;
    out.good = e < GOOD_MM && cover >= GOOD_COVER && (!side || *side >= GOOD_SIDE);
    out.cover = round2(cover);
    if (side) out.side = round2(*side);
    return out;
}

PairFit fit_points(std::span<const Vec3> scan_pts, std::span<const Vec3> ct_pts) {
    PairFit out;
    out.pose = kabsch(scan_pts, ct_pts);
    double sq = 0.0;
    for (std::size_t i = 0; i < scan_pts.size(); ++i) {
        const Vec3 p = place(out.pose, scan_pts[i]);
        for (int k = 0; k < 3; ++k) sq += (p[k] - ct_pts[i][k]) * (p[k] - ct_pts[i][k]);
    }
    out.err = std::sqrt(sq / static_cast<double>(scan_pts.size()));
    return out;
}

// ---- Scan normals and crown direction -------------------------------------------------------

Points vertex_normals(const Points& v, const Faces& f) {
    Points n(v.size(), Vec3{0, 0, 0});
    std::vector<Vec3> fn(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        const Vec3 &a = v[f[i][0]], &b = v[f[i][1]], &c = v[f[i][2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        fn[i] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    }
    for (int corner = 0; corner < 3; ++corner)
        for (std::size_t i = 0; i < f.size(); ++i)
            for (int k = 0; k < 3; ++k) n[f[i][corner]][k] += fn[i][k];
    for (Vec3& x : n) {
        double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        if (len == 0.0) len = 1.0;
        for (double& c : x) c /= len;
    }
    return n;
}

}  // namespace qv::matching
