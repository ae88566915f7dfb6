#pragma once
// The scan's vertex centroid and principal axes (shared by the crown direction and the search).
#include "dicom_engine/matching/matching.h"

namespace qv::matching {

struct Axes {
    Vec3 centre{};
    Mat3 ascending{};  // columns: unit eigenvectors of the covariance (divisor N - 1), ascending eigenvalues
};
Vec3 mean_of(const Points& v);
Axes principal_axes(const Points& v);

}  // namespace qv::matching
