#pragma once
// Orientation of an image to LPS by the DICOM orientation rule: which patient axis each image axis
// runs along, and whether it runs backwards, read from the image's direction cosines.
#include <array>

namespace qv::imaging {

// Output axis r (patient x toward the left, y posterior, z superior) takes image axis perm[r],
// reversed when flip[r].
struct AxisOrder {
    std::array<int, 3> perm{0, 1, 2};
    std::array<bool, 3> flip{false, false, false};
};

// `direction` is row-major: direction[r * 3 + j] is patient component r of image axis j. The rule:
// the largest cosine (in magnitude) of all nine names its image axis's patient axis, with its sign
// the way the axis runs; that row and column are struck out, and the largest of the rest decides
// the next pair, and then the last. A cosine of exactly zero counts as running forwards. Of equal
// magnitudes, the one later in patient-axis-major order wins.
AxisOrder lps_order(const std::array<double, 9>& direction);

}  // namespace qv::imaging
