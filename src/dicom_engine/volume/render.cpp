// The 3-D picture: first hit along +y through the turned shrunk copy, shaded from the depth map.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/resize.h"
#include "dicom_engine/volume/volume.h"
#include "imaging/itk.h"

namespace qv::volume {

namespace {

// The array library's gradient with unit steps along one axis of a [rows, cols] map: central
// differences inside, one-sided at the ends; an axis of one element has no slope.
std::vector<float> gradient(const std::vector<float>& d, std::size_t rows, std::size_t cols, bool along_rows) {
    std::vector<float> g(d.size(), 0.0f);
    const std::size_t n = along_rows ? rows : cols;
    if (n < 2) return g;
    const std::size_t step = along_rows ? cols : 1;
    const std::size_t lines = along_rows ? cols : rows, line_step = along_rows ? 1 : cols;
    for (std::size_t l = 0; l < lines; ++l) {
        const float* f = &d[l * line_step];
        float* out = &g[l * line_step];
        for (std::size_t i = 1; i + 1 < n; ++i) out[i * step] = (f[(i + 1) * step] - f[(i - 1) * step]) / 2.0f;
        out[0] = f[step] - f[0];
        out[(n - 1) * step] = f[(n - 1) * step] - f[(n - 2) * step];
    }
    return g;
}

}  // namespace

Image2<std::uint8_t> render3d(const Volume& v, double yaw, double pitch, double thr) {
    const auto shape = shape_of(v.small);
    const std::size_t H = shape[0], D = shape[1], W = shape[2];
    if (H == 0 || D == 0 || W == 0) return Image2<std::uint8_t>(std::max<std::size_t>(3 * H, 1), std::max<std::size_t>(3 * W, 1));
    // Whole turns are taken off first (exactly, by fmod): degrees past about 5.7e307 times pi are
    // infinite, and the resampler then meets NaN coordinates.
    const auto radians = [](double degrees) { return std::fmod(degrees, 360.0) * std::numbers::pi / 180.0; };
    // The shrunk copy turned about its centre, `small_min` where the turned point leaves the image.
    const Array3<float> turned =
        imaging::resample_turned(v.small, v.small_spacing, {radians(pitch), 0.0, radians(yaw)}, v.small_min);
    const float* V = turned.data();

    const float level = static_cast<float>(v.lo + (v.hi - v.lo) * (thr / 100.0));
    // Maps are [z, x].
    std::vector<float> depth(H * W, 0.0f);
    std::vector<char> has(H * W, 0);
    for (std::size_t z = 0; z < H; ++z)
        for (std::size_t y = 0; y < D; ++y) {
            const float* row = &V[(z * D + y) * W];
            for (std::size_t x = 0; x < W; ++x)
                if (!has[z * W + x] && row[x] > level) {
                    has[z * W + x] = 1;
                    depth[z * W + x] = static_cast<float>(y);
                }
        }
    const std::vector<float> dz = gradient(depth, H, W, true), dx = gradient(depth, H, W, false);
    const float depth_count = static_cast<float>(D);
    Image2<std::uint8_t> picture(H, W);
    for (std::size_t z = 0; z < H; ++z)
        for (std::size_t x = 0; x < W; ++x) {
            const std::size_t i = z * W + x;
            float shade = 0.0f;
            if (has[i]) {
                const float nz = 1.0f / std::sqrt(dx[i] * dx[i] + dz[i] * dz[i] + 1.0f);
                const float nx = -dx[i] * nz, ny = -dz[i] * nz;
                float light = 0.4f * nx + 0.4f * ny + 0.8f * nz;
                light = std::clamp(light, 0.0f, 1.0f);
                const float fade = 1.0f - 0.5f * depth[i] / depth_count;
                shade = std::clamp((0.2f + 0.8f * light) * fade, 0.0f, 1.0f);
            }
            // Superior at the top.
            picture(H - 1 - z, x) = static_cast<std::uint8_t>(shade * 255.0f);
        }
    return resize_bilinear(picture, 3 * H, 3 * W);
}

}  // namespace qv::volume
