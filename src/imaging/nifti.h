#pragma once
// Compressed single-file NIfTI-1 images (.nii.gz) of our own: the header byte for byte as ITK writes
// it for the grid (identity direction), the voxels deflated on several cores; and the reading back
// of such a file, which takes nothing that differs from what the writer makes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "imaging/placed.h"

namespace qv::imaging {

// The file's bytes for an image: every file reader of NIfTI (ITK's, numpy with gzip) decodes them
// to exactly what ITK's writer, with compression on, gives for the same image; `description` (at
// most 79 bytes, none NUL) goes into the header's description field, which ITK leaves empty. Throws
// std::invalid_argument for an axis longer than the format holds (32767) or a longer description.
std::string nifti_gz(const Placed<std::uint8_t>& image, const std::string& description = "");
std::string nifti_gz(const Placed<std::int16_t>& image, const std::string& description = "");

// What a file states of itself: its size (x, y, z), spacing and first voxel as the header holds
// them (single precision), and its description.
struct NiftiGrid {
    std::array<std::size_t, 3> size{};
    Spacing spacing{};
    Point3 first{};
    std::string description;
};
// Whether a caller can use a file of that grid.
using AcceptGrid = std::function<bool(const NiftiGrid& grid)>;

// An 8-bit image that nifti_gz wrote, or none: the file must be one whole gzip stream with nothing
// after it, its header byte for byte the one nifti_gz writes for the grid and description it states
// (finite, positive spacing and a finite first voxel), `accept` must take that grid, and the voxels after the header
// must be exactly the grid's count. The grid is judged before any voxel is inflated, and inflating
// stops at the count, so a file claiming or holding more costs nothing. Throws only when the file
// is good and its voxels do not fit in memory.
std::optional<Placed<std::uint8_t>> read_nifti_gz(const std::filesystem::path& file, const AcceptGrid& accept);

}  // namespace qv::imaging
