// The ray pick: the first sample along a viewing ray that reaches a display level.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/volume/volume.h"

namespace qv::nerve {

// Clips the ray to the volume box, samples the remaining stretch in one batch, then scans it from
// the near end, so the hit is the one closest to the origin.
std::optional<Vec3> ray_hit(const Volume& v, const Vec3& origin, const Vec3& direction, double level) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    // hypot keeps a tiny but valid direction from squaring to zero.
    double length = std::hypot(direction[0], direction[1], direction[2]);
    if (length == 0.0) length = 1.0;
    const Vec3 d{direction[0] / length, direction[1] / length, direction[2] / length};
    const auto shape = shape_of(v.array);  // [z, y, x]
    const Vec3 size{static_cast<double>(shape[2]) * v.spacing[0], static_cast<double>(shape[1]) * v.spacing[1],
                    static_cast<double>(shape[0]) * v.spacing[2]};
    double t_in = -INF, t_out = INF;
    for (int a = 0; a < 3; ++a) {
        double t1 = -INF, t2 = INF;
        // A ray parallel to an axis gets no limit from it, which also avoids dividing by zero.
        if (d[a] != 0.0) {
            t1 = (0.0 - origin[a]) / d[a];
            t2 = (size[a] - origin[a]) / d[a];
        }
        // The smaller value is the entry whichever way the ray points; the latest entry and the
        // earliest exit bound the stretch. From x = -10 along +x through a 50 mm box, it runs from
        // 10 to 60.
        t_in = std::max(t_in, std::min(t1, t2));
        t_out = std::min(t_out, std::max(t1, t2));
    }
    // An origin inside the box starts at itself; nothing behind it is sampled.
    t_in = std::max(0.0, t_in);
    // Written as a negation so that a NaN limit counts as a miss too.
    if (!(t_out > t_in)) return std::nullopt;

    const std::vector<double> ts = arange(t_in, t_out, RAY_STEP);
    std::vector<double> px(ts.size()), py(ts.size()), pz(ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
        px[i] = (origin[0] + ts[i] * d[0]) / v.spacing[0];
        py[i] = (origin[1] + ts[i] * d[1]) / v.spacing[1];
        pz[i] = (origin[2] + ts[i] * d[2]) / v.spacing[2];
    }
    const std::vector<float> values = volume::trilinear(v.array, px, py, pz, v.lo);
    const float lo = static_cast<float>(v.lo), range = static_cast<float>(window_range(v));
    // The level meets single-precision samples in single precision.
    const float reach = static_cast<float>(level);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const float w = (values[i] - lo) / range;
        // The point returned is the sample itself, not an interpolated crossing, so it can lie up
        // to about one RAY_STEP beyond the surface.
        if (w >= reach)
            return Vec3{origin[0] + ts[i] * d[0], origin[1] + ts[i] * d[1], origin[2] + ts[i] * d[2]};
    }
    return std::nullopt;
}

}  // namespace qv::nerve
