#pragma once
// A point or direction of the CT's space in millimetres (x, y, z), as the modules' geometry passes it.
#include <array>

namespace qv {

using Vec3 = std::array<double, 3>;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace qv
