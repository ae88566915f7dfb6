#pragma once
// The builder's grid mechanics: row loops over the cores, the signed distance of the solid and the
// largest face-connected piece. Grids are Array3 [w, v, u] (u fastest), with cubic voxels.
#include <cstddef>
#include <cstdint>

#include "core/array.h"
#include "imaging/parallel.h"

namespace qv::guide {

// row(r) for every r in [0, n), rows spread over the machine's cores.
template <class Row>
void parallel_rows(std::size_t n, Row&& row) {
    imaging::parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) row(r);
    });
}

// Signed Maurer distance in mm to the set voxels, negative inside, not squared, voxel edge h.
Array3<float> signed_distance_mm(const Array3<std::uint8_t>& solid, double h);

// The largest face-connected piece of the set voxels (equal sizes: the piece met first in the
// grid's order, u fastest); an empty array when no voxel is set.
Array3<std::uint8_t> largest_piece(const Array3<std::uint8_t>& mask);

}  // namespace qv::guide
