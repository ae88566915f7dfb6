#pragma once
// The image-library steps of the AI labels: component labelling, closing and distance maps.
#include <cstdint>

#include "core/array.h"

namespace qv::ai_seg {

// The largest 26-connected component (ties as the library's relabelling orders them).
Array3<std::uint8_t> largest_component(const Array3<std::uint8_t>& mask);
// Binary closing with a ball of `radius` voxels (foreground 1, safe border).
Array3<std::uint8_t> closing(const Array3<std::uint8_t>& mask, unsigned radius);
// Signed Maurer distance in voxel units, inside positive, from the mask's boundary.
Array3<float> inside_distance(const Array3<std::uint8_t>& mask);

}  // namespace qv::ai_seg
