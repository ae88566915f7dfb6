#pragma once
// The two image-library steps that bring a CT to a model's grid.
#include <array>
#include <cstddef>

#include "core/array.h"

namespace qv::ai_models {

// Voxel index bounds of a CT crop, (x, y, z), `hi` exclusive.
struct Crop {
    std::array<std::size_t, 3> lo{}, hi{};
};

// The crop shrunk by whole bins of k (x, y, z) voxels, each output voxel the mean of its bin as the
// image library's bin shrink takes it in the CT's own sample type, read a slab of 8 k_z slices at a
// time; bins that do not fit at the high end of an axis are dropped. Throws std::runtime_error when
// not one whole bin fits.
Array3<float> shrink_crop(const AnyArray3& ct, const Crop& crop, const std::array<std::size_t, 3>& k);

// Linear resampling (identity transform) of `image`, whose element [0, 0, 0] lies at `origin` mm
// with voxel size `spacing`, onto the grid of `size` (x, y, z) samples from 0 mm at `target` mm;
// grid points outside the image get `outside`.
Array3<float> resample_linear(const Array3<float>& image, const Spacing& spacing, const std::array<double, 3>& origin,
                              const std::array<std::size_t, 3>& size, const Spacing& target, float outside);

}  // namespace qv::ai_models
