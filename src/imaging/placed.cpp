/*
 * Converts between volume mm and voxel indices, and crops a mask to its set voxels. The crop scans
 * the array for inclusive bounds, then widens them into a half-open block. Rows of that block are
 * copied whole, and the origin moves with it so kept voxels stay in place.
 */
#include "imaging/placed.h"

#include <algorithm>

#include "core/numeric.h"

namespace qv::imaging {

template <class T>
Index3 Placed<T>::index_of(const Point3& p) const {
    Index3 out{};
    for (int a = 0; a < 3; ++a) out[a] = rint_index((p[a] - first[a]) / spacing[a]);
    return out;
}

template <class T>
std::vector<double> Placed<T>::slice_z() const {
    std::vector<double> z(array.nz());
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = first[2] + static_cast<double>(k) * spacing[2];
    return z;
}

// The member templates are defined only here, so another element type that calls them needs a line
// here and its extern twin in the header.
template struct Placed<std::uint8_t>;
template struct Placed<std::int32_t>;
template struct Placed<float>;

std::optional<PlacedMask> tight(const PlacedMask& mask, int pad) {
    const Array3<std::uint8_t>& m = mask.array;
    std::array<std::size_t, 3> lo{m.nx(), m.ny(), m.nz()}, hi{0, 0, 0};  // (x, y, z), inclusive
    bool any = false;
    for (std::size_t z = 0; z < m.nz(); ++z)
        for (std::size_t y = 0; y < m.ny(); ++y) {
            const std::uint8_t* row = &m(z, y, 0);
            for (std::size_t x = 0; x < m.nx(); ++x) {
                if (!row[x]) continue;
                any = true;
                lo = {std::min(lo[0], x), std::min(lo[1], y), std::min(lo[2], z)};
                hi = {std::max(hi[0], x), std::max(hi[1], y), std::max(hi[2], z)};
            }
        }
    if (!any) return std::nullopt;
    const std::array<std::size_t, 3> extent{m.nx(), m.ny(), m.nz()};
    const std::size_t p = static_cast<std::size_t>(std::max(pad, 0));
    std::array<std::size_t, 3> start{}, stop{};
    for (int a = 0; a < 3; ++a) {
        // Compared before subtracting because size_t would wrap below 0: with lo 1 and p 2 the
        // start is 0. The stop is exclusive, so hi 8, p 2 and extent 10 give 10.
        start[a] = lo[a] >= p ? lo[a] - p : 0;
        stop[a] = std::min(hi[a] + p + 1, extent[a]);
    }
    PlacedMask out;
    out.array = Array3<std::uint8_t>(stop[2] - start[2], stop[1] - start[1], stop[0] - start[0]);
    for (std::size_t z = 0; z < out.array.nz(); ++z)
        for (std::size_t y = 0; y < out.array.ny(); ++y)
            std::copy_n(&m(z + start[2], y + start[1], start[0]), out.array.nx(), &out.array(z, y, 0));
    out.spacing = mask.spacing;
    for (int a = 0; a < 3; ++a) out.first[a] = mask.first[a] + static_cast<double>(start[a]) * mask.spacing[a];
    return out;
}

}  // namespace qv::imaging
