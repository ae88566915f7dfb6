#include "dicom_engine/guide/grid.h"

#include <vector>

#include "dicom_engine/matching/maurer.h"

namespace qv::guide {

Array3<float> signed_distance_mm(const Array3<std::uint8_t>& solid, double h) {
    return matching::signed_maurer_mm(solid, {h, h, h});
}

namespace {

// Floods the piece of `seed` in `seen` (set voxels become 2), appending its voxels to `piece`.
void flood(Array3<std::uint8_t>& seen, std::size_t seed, std::vector<std::size_t>& piece) {
    const std::size_t nx = seen.nx(), ny = seen.ny(), nz = seen.nz(), plane = nx * ny;
    std::uint8_t* d = seen.data();
    piece.clear();
    piece.push_back(seed);
    d[seed] = 2;
    for (std::size_t q = 0; q < piece.size(); ++q) {
        const std::size_t at = piece[q], x = at % nx, y = (at / nx) % ny, z = at / plane;
        auto visit = [&](std::size_t n) {
            if (d[n] == 1) {
                d[n] = 2;
                piece.push_back(n);
            }
        };
        if (x > 0) visit(at - 1);
        if (x + 1 < nx) visit(at + 1);
        if (y > 0) visit(at - nx);
        if (y + 1 < ny) visit(at + nx);
        if (z > 0) visit(at - plane);
        if (z + 1 < nz) visit(at + plane);
    }
}

}  // namespace

Array3<std::uint8_t> largest_piece(const Array3<std::uint8_t>& mask) {
    Array3<std::uint8_t> seen(mask.nz(), mask.ny(), mask.nx());
    const std::uint8_t* m = mask.data();
    std::uint8_t* s = seen.data();
    for (std::size_t i = 0; i < mask.size(); ++i) s[i] = m[i] != 0;
    std::vector<std::size_t> piece, best;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (s[i] != 1) continue;
        flood(seen, i, piece);
        if (piece.size() > best.size()) std::swap(piece, best);
    }
    if (best.empty()) return {};
    Array3<std::uint8_t> out(mask.nz(), mask.ny(), mask.nx());
    for (std::size_t at : best) out.data()[at] = 1;
    return out;
}

}  // namespace qv::guide
