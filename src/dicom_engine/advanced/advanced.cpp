// The arch curve and its reformats.
#include "dicom_engine/advanced/advanced.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "core/errors.h"
#include "core/numeric.h"
#include "core/resize.h"
#include "dicom_engine/volume/volume.h"
#include "imaging/parallel.h"

namespace qv::advanced {

namespace {

// Runs body(first, last) over [0, n) in contiguous chunks on up to 16 threads when the work is large
// enough to pay for them.
template <class Body>
void parallel_rows(std::size_t n, std::size_t work_per_row, const Body& body) {
    if (n * work_per_row < (1u << 16)) {
        body(0, n);
        return;
    }
    imaging::parallel_for(n, 1, body, std::min(imaging::worker_count(), 16u));
}

// In-slice element of the voxel nearest to (px, py) mm, each index rounded half to even and held to
// the volume: a position outside shows the nearest edge voxels.
std::size_t column_of(double px, double py, const Spacing& spacing, std::size_t ny, std::size_t nx) {
    auto index = [](double v, std::size_t n) -> std::size_t {
        const double r = rint(v);
        if (!(r > 0.0)) return 0;  // also NaN, which a finite arch never gives
        if (r >= static_cast<double>(n - 1)) return n - 1;
        return static_cast<std::size_t>(r);
    };
    return index(py / spacing[1], ny) * nx + index(px / spacing[0], nx);
}

// The voxel columns at the given in-slice elements, side by side: image(z, k) = a[z, element k].
Image2<float> gather(const AnyArray3& array, const std::vector<std::size_t>& columns) {
    return std::visit(
        [&](const auto& a) {
            const std::size_t nz = a.nz(), n = columns.size();
            Image2<float> out(nz, n);
            parallel_rows(nz, n, [&](std::size_t z0, std::size_t z1) {
                for (std::size_t z = z0; z < z1; ++z) {
                    const auto* slice = a.slice(z);
                    float* row = &out.pixels[z * n];
                    for (std::size_t k = 0; k < n; ++k) row[k] = static_cast<float>(slice[columns[k]]);
                }
            });
            return out;
        },
        array);
}

std::size_t clamp_sample(std::int64_t index, std::size_t n) {
    if (index < 0) return 0;
    return std::min(static_cast<std::size_t>(index), n - 1);
}

// The columns of a plane through arch sample i along the unit direction d: offsets -half_width,
// -half_width + sx, ... below +half_width.
Image2<float> plane_image(const Volume& v, const Arch& arch, std::int64_t index, double dx, double dy,
                          double half_width) {
    const std::size_t i = clamp_sample(index, arch.x.size());
    const auto [nz, ny, nx] = shape_of(v.array);
    (void)nz;
    const std::vector<double> offsets = arange(-half_width, half_width, v.spacing[0]);
    std::vector<std::size_t> columns(offsets.size());
    for (std::size_t k = 0; k < offsets.size(); ++k)
        columns[k] = column_of(arch.x[i] + offsets[k] * dx, arch.y[i] + offsets[k] * dy, v.spacing, ny, nx);
    return gather(v.array, columns);
}

}  // namespace

std::vector<Point2> spline(const std::vector<Point2>& pts, int per_seg) {
    const std::size_t n = pts.size();
    std::vector<Point2> padded;
    padded.reserve(n + 2);
    padded.push_back(pts.front());
    padded.insert(padded.end(), pts.begin(), pts.end());
    padded.push_back(pts.back());

    std::vector<Point2> dense;
    dense.reserve(static_cast<std::size_t>(per_seg) * (n - 1) + 1);
    for (std::size_t i = 1; i < n; ++i) {
        const Point2 &p0 = padded[i - 1], &p1 = padded[i], &p2 = padded[i + 1], &p3 = padded[i + 2];
        for (int k = 0; k < per_seg; ++k) {
            const double t = static_cast<double>(k) / per_seg, t2 = t * t, t3 = t2 * t;
            Point2 q;
            for (int c = 0; c < 2; ++c)
                q[c] = 0.5 * (2 * p1[c] + (-p0[c] + p2[c]) * t + (2 * p0[c] - 5 * p1[c] + 4 * p2[c] - p3[c]) * t2 +
                              (-p0[c] + 3 * p1[c] - 3 * p2[c] + p3[c]) * t3);
            dense.push_back(q);
        }
    }
    dense.push_back(pts.back());
    return dense;
}

std::variant<Arch, std::string> make_arch(const std::vector<Point2>& points_px, const Spacing& spacing,
                                          double& length_mm) {
    std::vector<Point2> mm(points_px.size());
    for (std::size_t i = 0; i < mm.size(); ++i) mm[i] = {points_px[i][0] * spacing[0], points_px[i][1] * spacing[1]};
    const std::vector<Point2> dense = spline(mm);

    std::vector<double> dist(dense.size()), dense_x(dense.size()), dense_y(dense.size());
    double run = 0.0;
    for (std::size_t i = 0; i < dense.size(); ++i) {
        if (i > 0) {
            const double dx = dense[i][0] - dense[i - 1][0], dy = dense[i][1] - dense[i - 1][1];
            run += std::sqrt(dx * dx + dy * dy);
        }
        dist[i] = run;
        dense_x[i] = dense[i][0];
        dense_y[i] = dense[i][1];
    }
    const double length = dist.back();
    length_mm = length;
    // Only memory bounds the curve: a longer one would hold the samples of no jaw.
    if (!(length / spacing[0] <= MAX_SAMPLES))
        return std::string("The curve would take more than 1000000 samples: draw it along the arch.");

    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(trunc_int(length / spacing[0]), 2));
    const std::vector<double> s = linspace(0.0, length, count);
    Arch arch;
    arch.x = interp(s, dist, dense_x);
    arch.y = interp(s, dist, dense_y);
    const std::vector<double> tx = gradient(arch.x), ty = gradient(arch.y);
    arch.nx.resize(count);
    arch.ny.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        double norm = std::sqrt(tx[k] * tx[k] + ty[k] * ty[k]);
        if (norm == 0.0) norm = 1.0;  // a vanishing tangent leaves the normal (0, 0)
        arch.nx[k] = -(ty[k] / norm);
        arch.ny[k] = tx[k] / norm;
    }
    return arch;
}

ArchInputs need_arch() {
    ArchInputs in;
    in.volume = sessions::require_volume();
    in.arch = sessions::require_arch();
    return in;
}

std::vector<double> layer_offsets(double thickness) {
    const auto layers = static_cast<std::size_t>(std::max<std::int64_t>(1, trunc_int(thickness / LAYER_MM)));
    return linspace(-thickness / 2, thickness / 2, layers);
}

Image2<float> panoramic_image(const Volume& v, const Arch& arch, double thickness) {
    const std::vector<double> offsets = layer_offsets(thickness);
    const auto [nz, ny, nx] = shape_of(v.array);
    const std::size_t n = arch.x.size(), layers = offsets.size();
    // Element of every (layer, sample), layer-major, so that each pixel adds its layers in offset order.
    std::vector<std::size_t> columns(layers * n);
    for (std::size_t l = 0; l < layers; ++l)
        for (std::size_t k = 0; k < n; ++k)
            columns[l * n + k] = column_of(arch.x[k] + offsets[l] * arch.nx[k], arch.y[k] + offsets[l] * arch.ny[k],
                                           v.spacing, ny, nx);
    const float divisor = static_cast<float>(layers);
    return std::visit(
        [&](const auto& a) {
            Image2<float> out(nz, n);
            parallel_rows(nz, n * layers, [&](std::size_t z0, std::size_t z1) {
                for (std::size_t z = z0; z < z1; ++z) {
                    const auto* slice = a.slice(z);
                    float* row = &out.pixels[z * n];
                    for (std::size_t l = 0; l < layers; ++l) {
                        const std::size_t* layer = &columns[l * n];
                        // A 32-bit sum: each layer is added in double and the total kept in single precision.
                        for (std::size_t k = 0; k < n; ++k)
                            row[k] = static_cast<float>(static_cast<double>(row[k]) +
                                                        static_cast<double>(slice[layer[k]]));
                    }
                    for (std::size_t k = 0; k < n; ++k) row[k] /= divisor;
                }
            });
            return out;
        },
        v.array);
}

Image2<float> tangential_image(const Volume& v, const Arch& arch, std::int64_t index, double angle_deg,
                               double half_width) {
    const std::size_t i = clamp_sample(index, arch.x.size());
    // The tangent is the normal turned back by 90 degrees.
    const double tx = arch.ny[i], ty = -arch.nx[i];
    // Degrees times (pi / 180), as the usual radians conversion rounds it: a whole turn more can
    // flip the sign of a cosine that should be 0 and move a half-voxel look-up.
    const double theta = angle_deg * (std::numbers::pi / 180.0);
    const double c = std::cos(theta), s = std::sin(theta);
    const double dx = c * tx + s * arch.nx[i], dy = c * ty + s * arch.ny[i];
    return plane_image(v, arch, index, dx, dy, half_width);
}

Image2<float> cross_image(const Volume& v, const Arch& arch, std::int64_t index, double half_width) {
    const std::size_t i = clamp_sample(index, arch.x.size());
    return plane_image(v, arch, index, arch.nx[i], arch.ny[i], half_width);
}

Image2<std::uint8_t> reformat_view(const Image2<float>& image, const Volume& v) {
    const volume::GreyMap grey(v.lo, v.hi);
    Image2<std::uint8_t> view(image.rows, image.cols);
    for (std::size_t r = 0; r < image.rows; ++r) {
        const float* src = &image.pixels[(image.rows - 1 - r) * image.cols];
        std::uint8_t* dst = &view.pixels[r * image.cols];
        for (std::size_t c = 0; c < image.cols; ++c) dst[c] = grey(src[c]);
    }
    const double sx = v.spacing[0], sz = v.spacing[2];
    if (std::fabs(sz - sx) > 1e-6)
        // Keys' bicubic (a = -0.5), the resizer the coronal and sagittal views use.
        return resize_bicubic(view, volume::stretched_height(image.rows, v.spacing), image.cols);
    return view;
}

}  // namespace qv::advanced
