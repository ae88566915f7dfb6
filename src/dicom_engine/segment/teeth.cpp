// Tooth segments from the automatic teeth segmentation, and the FDI numbers the routes accept.
#include <algorithm>

#include "core/numeric.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/segment/segment.h"

namespace qv::segment {

// The quadrant is floored and the position is what remains, so zero and negative input fails
// without a separate test: 48 gives 4 and 8 and passes, 40 gives position 0, 19 gives position 9,
// and -5 gives quadrant -1.
bool valid_fdi(std::int64_t fdi) {
    const std::int64_t q = floor_int(double(fdi) / 10.0), n = fdi - 10 * q;
    return q >= 1 && q <= 8 && n >= 1 && n <= 8;
}

// Expects a number that valid_fdi accepts: the quadrant indexes a table of nine entries unchecked.
// 11 gives 11, 12, 21; 48 gives 48, 47, as nothing lies beyond position 8.
std::vector<int> neighbours(int fdi) {
    const int q = fdi / 10, n = fdi % 10;
    std::vector<int> out{fdi};
    if (n < 8) out.push_back(q * 10 + n + 1);
    if (n > 1) {
        out.push_back(q * 10 + n - 1);
    } else {
        // Across the midline of the same jaw; deciduous quadrants pair as the permanent ones do.
        static constexpr int across[9] = {0, 2, 1, 4, 3, 6, 5, 8, 7};
        out.push_back(across[q] * 10 + 1);
    }
    return out;
}

// Detection and cutting run without the store lock. It is taken only at the end, where a CT
// changed meanwhile is refused before anything is stored.
std::vector<int> store_all_teeth(const Ct& ct, const std::vector<int>& only, const teeth_seg::AiLabels* ai,
                                 teeth_seg::TeethTimes* times) {
    const auto dm = matching::distance_map(*ct.volume, true);
    const std::optional<double> arch_z = matching::lower_arch(*ct.volume).z;
    const std::optional<double> occ = matching::occlusal_z(*dm, arch_z);
    const teeth_seg::TeethResult r =
        teeth_seg::auto_teeth(ct.full, ct.spacing, ct.small, dm->teeth_pts, arch_z, occ, arch_curve(ct), ai, times);

    // Each number's voxels cut out at once with the 2-voxel margin the store keeps, so that no
    // grid-sized mask per tooth is ever held.
    const Array3<std::uint8_t>& lab = r.labels;
    // Boxes indexed by label value, corners in z, y, x order and both inclusive. They hold nothing
    // meaningful until `present` is set for that value, so the first voxel must seed both corners.
    std::array<std::size_t, 3> lo[256], hi[256];
    bool present[256] = {};
    for (std::size_t z = 0; z < lab.nz(); ++z)
        for (std::size_t y = 0; y < lab.ny(); ++y)
            for (std::size_t x = 0; x < lab.nx(); ++x) {
                const std::uint8_t v = lab(z, y, x);
                if (!v) continue;
                if (!present[v]) {
                    present[v] = true;
                    lo[v] = hi[v] = {z, y, x};
                }
                lo[v] = {std::min(lo[v][0], z), std::min(lo[v][1], y), std::min(lo[v][2], x)};
                hi[v] = {std::max(hi[v][0], z), std::max(hi[v][1], y), std::max(hi[v][2], x)};
            }
    std::vector<int> wanted;
    std::vector<PlacedMask> masks;
    const std::array<std::size_t, 3> shape = lab.shape();
    // Walking the values upward is what makes the answer ascending. A number in `only` that was
    // not labelled is passed over.
    for (int v = 1; v < 256; ++v) {
        if (!present[v] || (!only.empty() && std::find(only.begin(), only.end(), v) == only.end())) continue;
        std::array<std::size_t, 3> a{}, b{};
        for (int d = 0; d < 3; ++d) {
            // The indices are unsigned, so the margin is tested before subtracting. With lo 1, hi
            // 10 and 12 voxels on the axis, the cut runs from 0 to min(13, 12) = 12, end
            // exclusive.
            a[d] = lo[v][d] >= 2 ? lo[v][d] - 2 : 0;
            b[d] = std::min(hi[v][d] + 3, shape[d]);
        }
        // Box corners are z, y, x but points are x, y, z, hence the reversed index: a[2] = 4 at
        // 0.3 mm moves x by 1.2 mm.
        PlacedMask m{Mask3(b[0] - a[0], b[1] - a[1], b[2] - a[2]), r.spacing,
                     {r.first[0] + double(a[2]) * r.spacing[0], r.first[1] + double(a[1]) * r.spacing[1],
                      r.first[2] + double(a[0]) * r.spacing[2]}};
        // Boxes of adjacent teeth may overlap; comparing with v leaves the neighbour's voxels
        // clear.
        for (std::size_t z = a[0]; z < b[0]; ++z)
            for (std::size_t y = a[1]; y < b[1]; ++y)
                for (std::size_t x = a[2]; x < b[2]; ++x) m.array(z - a[0], y - a[1], x - a[2]) = lab(z, y, x) == v;
        wanted.push_back(v);
        masks.push_back(std::move(m));
    }
    return with_store(ct.volume.get(), [&](Store& s) {
        std::vector<int> found;
        for (std::size_t k = 0; k < wanted.size(); ++k)
            if (add(s, "tooth", masks[k], wanted[k])) found.push_back(wanted[k]);
        return found;
    });
}

}  // namespace qv::segment
