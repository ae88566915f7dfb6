#pragma once
// The image-library steps of the AI labels: component labelling, closing, distance maps and the
// compressed NIfTI file.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/array.h"
#include "dicom_engine/ai_models/ai_models.h"

namespace qv::ai_seg {

// Keeps the 26-connected components of the non-zero voxels of `mask` that have at least
// `min_voxels` voxels (1 where kept, 0 elsewhere).
Array3<std::uint8_t> components_at_least(const Array3<std::uint8_t>& mask, std::uint64_t min_voxels);
// The largest 26-connected component (ties as the library's relabelling orders them).
Array3<std::uint8_t> largest_component(const Array3<std::uint8_t>& mask);
// Binary closing with a ball of `radius` voxels (foreground 1, safe border).
Array3<std::uint8_t> closing(const Array3<std::uint8_t>& mask, unsigned radius);
// Signed Maurer distance in voxel units, inside positive, from the mask's boundary.
Array3<float> inside_distance(const Array3<std::uint8_t>& mask);

// Compressed NIfTI of an 8-bit label array with the given spacing and origin.
void write_labels(const std::filesystem::path& file, const ai_models::LabelVolume& labels);
// Reads a label image as 8-bit values; none when the library cannot read it.
std::optional<ai_models::LabelVolume> read_labels(const std::filesystem::path& file);

}  // namespace qv::ai_seg
