// The density probe: mean and spread of the CT numbers in a small ball.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/numeric.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

// Averages the voxels whose centres lie in a ball around a point given in millimetres, working in
// voxel units so that uneven spacing turns the ball into an ellipsoid. A box clipped to the scan
// limits the search, and its values stand in when no centre is inside. The result is the rounded
// mean, the rounded deviation and the number of voxels used.
Density density(const Volume& v, const std::array<double, 3>& point, double radius) {
    for (double c : point)
        if (!std::isfinite(c)) throw Refused(RefusalKind::bad_input, "The point is outside the scan.");
    if (!std::isfinite(radius)) throw Refused(RefusalKind::bad_input, "The radius must be a finite number.");
    const auto shape = shape_of(v.array);
    // The array is indexed z, y, x; the extents are reversed here to match the point's x, y, z.
    const std::array<std::int64_t, 3> n{static_cast<std::int64_t>(shape[2]), static_cast<std::int64_t>(shape[1]),
                                        static_cast<std::int64_t>(shape[0])};
    std::array<double, 3> c{}, r{};
    std::array<std::int64_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        c[a] = point[a] / v.spacing[a];
        // At least half a voxel, so a zero or negative radius still selects something and the
        // divisions below stay defined.
        r[a] = std::max(radius / v.spacing[a], 0.5);
        // The end is exclusive: centre 10 with radius 2 gives 8 to 13, so voxels 8 to 12.
        const double start = std::floor(c[a] - r[a]), end = std::ceil(c[a] + r[a]) + 1;
        // Far outside the box is empty anyway; clamping first keeps the integer conversion defined.
        lo[a] = static_cast<std::int64_t>(std::clamp(start, 0.0, static_cast<double>(n[a])));
        hi[a] = static_cast<std::int64_t>(std::clamp(end, -1.0, static_cast<double>(n[a])));
        if (hi[a] <= lo[a]) throw Refused(RefusalKind::bad_input, "The point is outside the scan.");
    }
    std::vector<float> box, inside;
    std::visit(
        [&](const auto& arr) {
            for (std::int64_t k = lo[2]; k < hi[2]; ++k)
                for (std::int64_t j = lo[1]; j < hi[1]; ++j)
                    for (std::int64_t i = lo[0]; i < hi[0]; ++i) {
                        const float value = static_cast<float>(arr(k, j, i));
                        box.push_back(value);
                        const double dx = (i - c[0]) / r[0], dy = (j - c[1]) / r[1], dz = (k - c[2]) / r[2];
                        if (dx * dx + dy * dy + dz * dz <= 1.0) inside.push_back(value);
                    }
        },
        v.array);
    // At centre (10.5, 10.5, 10.5) with half-voxel radii, all 8 neighbours score 3, above 1, so
    // the box is used. It holds at least one voxel, which keeps the count above zero.
    const std::vector<float>& values = inside.empty() ? box : inside;
    const auto count = static_cast<double>(values.size());
    const float mean = static_cast<float>(static_cast<double>(sum_f32(values)) / count);
    std::vector<float> squares(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float d = values[i] - mean;
        squares[i] = d * d;
    }
    // Divided by the count, not count - 1, so a single voxel gives 0.
    const float variance = static_cast<float>(static_cast<double>(sum_f32(squares)) / count);
    const float sd = std::sqrt(variance);
    return {static_cast<std::int64_t>(rint(mean)), static_cast<std::int64_t>(rint(sd)),
            static_cast<std::int64_t>(values.size())};
}

}  // namespace qv::volume
