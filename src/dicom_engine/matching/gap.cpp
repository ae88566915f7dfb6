// The clearance between a planned implant and the CT teeth beside it, measured on the two sectors of
// the implant's surface that face along its e1 axis.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/numeric.h"
#include "dicom_engine/matching/matching.h"

namespace qv::matching {

std::optional<double> implant_teeth_gap(const DistanceMap& dm, const Vec3& platform, const Vec3& e1_in,
                                        const Vec3& e3_in, double diameter, double length) {
    auto unit = [](const Vec3& v) {
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return Vec3{v[0] / n, v[1] / n, v[2] / n};
    };
    const Vec3 e1 = unit(e1_in), e3 = unit(e3_in);
    // e3 x e1, not normalised again: of unit length only when the two axes are perpendicular.
    const Vec3 e2{e3[1] * e1[2] - e3[2] * e1[1], e3[2] * e1[0] - e3[0] * e1[2], e3[0] * e1[1] - e3[1] * e1[0]};
    const double rho = diameter / 2.0;
    Points pts;
    for (double u : arange(0.5, length, 0.75)) {
        for (int deg = -40; deg <= 40; deg += 10) {
            const double a = deg * (std::numbers::pi / 180.0);
            const double c = std::cos(a), s = std::sin(a);
            for (double side : {1.0, -1.0}) {
                Vec3 p;
                for (int k = 0; k < 3; ++k) p[k] = platform[k] - u * e3[k] + rho * side * (c * e1[k] + s * e2[k]);
                pts.push_back(p);
            }
        }
    }
    if (pts.empty()) return std::nullopt;
    // Signed at sub-voxel accuracy: the clearance a clinician takes as the safety margin.
    const std::vector<double> signed_dist = dm.fine(pts, GAP_REACH_MM).dist;
    const double gap = *std::min_element(signed_dist.begin(), signed_dist.end());
    if (!(gap < 50.0)) return std::nullopt;
    return gap;
}

}  // namespace qv::matching
