// What the shape of a scan tells: the axis along which it is thinnest, the side of its open border,
// and outward normals; the principal axes the automatic search lays onto the CT.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dicom_engine/matching/matching.h"
#include "dicom_engine/matching/shape.h"

namespace qv::matching {

Vec3 mean_of(const Points& v) {
    Vec3 c{0, 0, 0};
    for (const Vec3& p : v)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    for (double& x : c) x /= static_cast<double>(v.size());
    return c;
}

Axes principal_axes(const Points& v) {
    const Vec3 c = mean_of(v);
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const Vec3& p : v) {
        const Eigen::Vector3d d(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
        cov += d * d.transpose();
    }
    cov /= static_cast<double>(v.size() > 1 ? v.size() - 1 : 1);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
    Axes out;
    out.centre = c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.ascending[i][j] = eig.eigenvectors()(i, j);
    return out;
}

std::optional<Vec3> crown_direction(const Points& v, const std::optional<Faces>& f) {
    if (!f || f->empty() || v.empty()) return std::nullopt;
    const Axes axes = principal_axes(v);
    const Vec3 axis{axes.ascending[0][0], axes.ascending[1][0], axes.ascending[2][0]};
    // The border: the vertices of edges that only one face holds. Each edge is listed under its lower
    // vertex; a vertex's few edges are then compared among themselves, which needs no sort of all edges.
    const std::size_t nv = v.size();
    std::vector<std::uint32_t> start(nv + 1, 0);
    for (const Face& face : *f)
        for (int k = 0; k < 3; ++k) ++start[static_cast<std::size_t>(std::min(face[k], face[(k + 1) % 3])) + 1];
    for (std::size_t i = 0; i < nv; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> upper(start[nv]);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (const Face& face : *f)
            for (int k = 0; k < 3; ++k) {
                const std::int64_t a = face[k], b = face[(k + 1) % 3];
                upper[fill[static_cast<std::size_t>(std::min(a, b))]++] = static_cast<std::uint32_t>(std::max(a, b));
            }
    }
    std::vector<std::uint8_t> on_border(nv, 0);
    for (std::size_t a = 0; a < nv; ++a) {
        const auto first = upper.begin() + start[a], last = upper.begin() + start[a + 1];
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i;
            while (j != last && *j == *i) ++j;
            if (j - i == 1) {
                on_border[a] = 1;
                on_border[*i] = 1;
            }
            i = j;
        }
    }
    Vec3 b{0, 0, 0};
    std::size_t count = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (on_border[i]) {
            ++count;
            for (int k = 0; k < 3; ++k) b[k] += v[i][k];
        }
    if (count < 50) return std::nullopt;
    for (double& x : b) x /= static_cast<double>(count);
    const double s = (axes.centre[0] - b[0]) * axis[0] + (axes.centre[1] - b[1]) * axis[1] + (axes.centre[2] - b[2]) * axis[2];
    if (std::fabs(s) < 1.0) return std::nullopt;
    return s > 0 ? axis : Vec3{-axis[0], -axis[1], -axis[2]};
}

namespace {

// The outward normals of the rows `rows` (every row without it), turned as a whole so that the
// crown tips' normals point along `crown`.
Points outward_normals_of(const Points& v, const Faces& f, const Vec3& crown, const std::vector<std::size_t>* rows) {
    const std::size_t count = v.size();
    const std::size_t k = std::min(count, std::max<std::size_t>(50, count / 50));
    std::vector<double> proj(count);
    for (std::size_t i = 0; i < count; ++i) proj[i] = v[i][0] * crown[0] + v[i][1] * crown[1] + v[i][2] * crown[2];
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    // The k largest projections: the crown tips and cusps.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - k), order.end(),
                     [&](std::size_t a, std::size_t b) { return proj[a] < proj[b]; });
    std::vector<std::uint8_t> wanted;
    if (rows) {
        wanted.assign(count, 0);
        for (std::size_t r : *rows) wanted[r] = 1;
        for (std::size_t i = count - k; i < count; ++i) wanted[order[i]] = 1;
    }
    Points n = vertex_normals(v, f, rows ? &wanted : nullptr);
    double sum = 0.0;
    for (std::size_t i = count - k; i < count; ++i) {
        const Vec3& x = n[order[i]];
        sum += x[0] * crown[0] + x[1] * crown[1] + x[2] * crown[2];
    }
    if (k > 0 && sum / static_cast<double>(k) < 0)
        for (Vec3& x : n)
            for (double& c : x) c = -c;
    if (!rows) return n;
    Points out(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) out[i] = n[(*rows)[i]];
    return out;
}

}  // namespace

Points outward_normals(const Points& v, const Faces& f, const Vec3& crown) {
    return outward_normals_of(v, f, crown, nullptr);
}

Points outward_normals_at(const Points& v, const Faces& f, const Vec3& crown, const std::vector<std::size_t>& rows) {
    return outward_normals_of(v, f, crown, &rows);
}

}  // namespace qv::matching
