#pragma once
// A label volume with two bent canal tubes, one per side, each broken by a gap, over a mandible slab.
#include <cmath>
#include <numbers>

#include "dicom_engine/ai_seg/ai_seg.h"

namespace qv::ai_seg::tubes_fixture {

constexpr double VOXEL = 0.5;            // mm
constexpr double BEND_RADIUS = 20.0;     // mm, in the axial plane
constexpr double TUBE_RADIUS = 1.0;      // mm
constexpr double TUBE_Z = 5.0;           // mm
constexpr double MIRROR_X = 59.5 * VOXEL;  // the grid's middle in x: left is right mirrored here

// The right tube's centre line: the arc of BEND_RADIUS around (30, 5) mm from 100 to 180 degrees.
inline Vec3 centre_of(double degrees) {
    const double a = degrees * std::numbers::pi / 180;
    return {30 + BEND_RADIUS * std::cos(a), 5 + BEND_RADIUS * std::sin(a), TUBE_Z};
}

// Distance in mm from p to the right tube's centre arc (end caps included).
inline double to_arc(const Vec3& p) {
    double a = std::atan2(p[1] - 5, p[0] - 30) * 180 / std::numbers::pi;
    if (a < 0) a += 360;
    const double clamped = std::clamp(a, 100.0, 180.0);
    if (clamped == a) return std::hypot(std::hypot(p[0] - 30, p[1] - 5) - BEND_RADIUS, p[2] - TUBE_Z);
    const Vec3 end = centre_of(clamped);
    return std::hypot(p[0] - end[0], p[1] - end[1], p[2] - end[2]);
}

// Arc angle in degrees (100 to 180) of the point's place along the right tube.
inline double angle_of(const Vec3& p) {
    double a = std::atan2(p[1] - 5, p[0] - 30) * 180 / std::numbers::pi;
    return a < 0 ? a + 360 : a;
}

// Gaps: `right_gap_mm` of arc around 140 degrees on the right, `left_gap_mm` around 125 degrees on
// the left (so that its two pieces differ in length: about 8.7 and 17.9 mm of arc).
inline LabelVolume tubes(double right_gap_mm, double left_gap_mm, bool mandible = true) {
    LabelVolume v;
    v.labels = Array3<std::uint8_t>(20, 80, 120);
    v.spacing = {VOXEL, VOXEL, VOXEL};
    const double per_degree = BEND_RADIUS * std::numbers::pi / 180;
    for (std::size_t z = 0; z < 20; ++z)
        for (std::size_t y = 0; y < 80; ++y)
            for (std::size_t x = 0; x < 120; ++x) {
                const Vec3 p{x * VOXEL, y * VOXEL, z * VOXEL};
                if (mandible && z == 0) v.labels(z, y, x) = MANDIBLE;
                for (int side = 0; side < 2; ++side) {
                    const Vec3 q = side == 0 ? p : Vec3{2 * MIRROR_X - p[0], p[1], p[2]};
                    if (to_arc(q) > TUBE_RADIUS) continue;
                    const double gap = side == 0 ? right_gap_mm : left_gap_mm;
                    const double middle = side == 0 ? 140.0 : 125.0;
                    if (std::fabs(angle_of(q) - middle) * per_degree < gap / 2) continue;
                    v.labels(z, y, x) = CANAL;
                }
            }
    return v;
}

}  // namespace qv::ai_seg::tubes_fixture
