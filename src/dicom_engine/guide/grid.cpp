#include "dicom_engine/guide/grid.h"

#include <vector>

#include "imaging/itk.h"
#include "imaging/masks.h"

namespace qv::guide {

Array3<float> signed_distance_mm(const Array3<std::uint8_t>& solid, double h) {
    return imaging::signed_maurer_mm(solid, {h, h, h});
}

Array3<std::uint8_t> largest_piece(const Array3<std::uint8_t>& mask) {
    const imaging::Labels3 pieces = imaging::connected_components(mask, imaging::Connectivity::face);
    const std::vector<imaging::Extent> extents = imaging::extents(pieces);
    // Labels follow the grid's order of each piece's first voxel, so a strict comparison keeps the
    // first of equal pieces.
    std::int32_t best = 0;
    for (std::int32_t l = 1; l <= pieces.count; ++l)
        if (extents[static_cast<std::size_t>(l)].size > (best ? extents[static_cast<std::size_t>(best)].size : 0)) best = l;
    if (!best) return {};
    return imaging::label_mask(pieces, best);
}

}  // namespace qv::guide
