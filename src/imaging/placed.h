#pragma once
// A placed array: an array [z, y, x] on a grid in volume mm, given by its voxel size and the position
// of its element [0, 0, 0]. Every mask, label volume and grey crop that leaves the CT's own grid is
// passed and stored this way; two placed arrays meet only through volume mm (no rotation, no other
// origin), so carrying a voxel from one grid to another is its centre and the point rule below.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.h"

namespace qv::imaging {

using Point3 = std::array<double, 3>;        // (x, y, z) in volume mm
using Index3 = std::array<std::int64_t, 3>;  // (x, y, z) voxel index, possibly outside the array

template <class T>
struct Placed {
    Array3<T> array;    // [z, y, x]
    Spacing spacing{};  // voxel size (x, y, z) in mm
    Point3 first{};     // volume mm of the centre of element [0, 0, 0]

    // Volume mm of the centre of element [k, j, i] (i along x).
    Point3 centre(std::size_t i, std::size_t j, std::size_t k) const {
        return {first[0] + static_cast<double>(i) * spacing[0], first[1] + static_cast<double>(j) * spacing[1],
                first[2] + static_cast<double>(k) * spacing[2]};
    }
    // The element a point falls into: (p - first) / spacing per axis, halves to even. Not clipped:
    // the caller tests it against the array as its own rule says.
    Index3 index_of(const Point3& p) const;
    // The z of every slice: first_z + k * spacing_z.
    std::vector<double> slice_z() const;
};

using PlacedMask = Placed<std::uint8_t>;
using PlacedLabels = Placed<std::int32_t>;
using PlacedGrey = Placed<float>;

// The mask cropped to the bounding box of its set voxels widened by `pad` voxels on each side and
// clipped to the array, with `first` moved to the crop's element [0, 0, 0]; none when nothing is set.
std::optional<PlacedMask> tight(const PlacedMask& mask, int pad = 2);

extern template struct Placed<std::uint8_t>;
extern template struct Placed<std::int32_t>;
extern template struct Placed<float>;

}  // namespace qv::imaging
