// The jaws told apart by their bones, and the crown band at each jaw's biting edge.
#include "dicom_engine/teeth_seg/jaws.h"

#include <algorithm>
#include <limits>

#include "core/numeric.h"
#include "imaging/masks.h"

namespace qv::teeth_seg {

namespace {

using imaging::Mask3;

// The axial pixels within 6 mm of the arch, densified to 20 points per segment.
imaging::Mask2 near_arch(const ArchCurve& arch, std::size_t ny, std::size_t nx, const Spacing& vsp,
                         const imaging::Point3& first) {
    // Distance is measured to sample points, not to the segments themselves. The 20 samples leave
    // 19 gaps, so a 19 mm segment is sampled every 1 mm; much longer segments would leave dents in
    // the 6 mm border.
    std::vector<std::array<double, 2>> dense;
    for (std::size_t i = 0; i + 1 < arch.pts.size(); ++i) {
        const auto& p = arch.pts[i];
        const auto& q = arch.pts[i + 1];
        const std::vector<double> xs = linspace(p[0], q[0], 20), ys = linspace(p[1], q[1], 20);
        for (std::size_t k = 0; k < 20; ++k) dense.push_back({xs[k], ys[k]});
    }
    imaging::Mask2 near(ny, nx);
    for (std::size_t y = 0; y < ny; ++y) {
        const double ym = first[1] + double(y) * vsp[1];
        for (std::size_t x = 0; x < nx; ++x) {
            const double xm = first[0] + double(x) * vsp[0];
            for (const auto& q : dense) {
                const double dx = xm - q[0], dy = ym - q[1];
                if (dx * dx + dy * dy <= 36.0) {
                    near(y, x) = 1;
                    break;
                }
            }
        }
    }
    return near;
}

}  // namespace

// Bone decides the jaw: the mandible is grown first, the maxilla from what remains, and both mark
// the tooth voxels they touch. A watershed spreads those marks over the mask before crown_bands
// cuts the biting edges. Each early nullopt means the bones could not be told apart.
std::optional<std::vector<CrownSet>> split_jaws(const Array3<float>& a, const Mask3& mask, const Spacing& vsp,
                                                const imaging::Point3& first, double thr_bone, double thr_tooth,
                                                double, const std::optional<ArchCurve>& arch) {
    if (!arch || arch->pts.size() < 3) return std::nullopt;
    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx(), plane = ny * nx;
    std::vector<double> z_mm(nz);
    for (std::size_t k = 0; k < nz; ++k) z_mm[k] = first[2] + double(k) * vsp[2];

    const double b = single_level(thr_bone), t = single_level(thr_tooth);
    Mask3 grow(nz, ny, nx);
    // Only levels strictly between bone and tooth may grow, so dense teeth block the path from one
    // jaw to the other. The erosion then breaks contacts about a voxel thin.
    for (std::size_t i = 0; i < grow.size(); ++i) grow.data()[i] = a.data()[i] > b && a.data()[i] < t;
    const Mask3 g = imaging::erode(grow, imaging::Kernel::ball(1));

    const imaging::Mask2 near = near_arch(*arch, ny, nx, vsp, first);
    Mask3 seed(nz, ny, nx);
    std::size_t seed_n = 0;
    for (std::size_t z = 0; z < nz; ++z) {
        // Seeds come from the slab within 3 mm of the arch's slice, the height at which the arch
        // curve applies.
        if (!(std::abs(z_mm[z] - arch->z) <= 3.0)) continue;
        for (std::size_t i = 0; i < plane; ++i) {
            const std::size_t j = z * plane + i;
            seed.data()[j] = g.data()[j] && near.pixels[i];
            seed_n += seed.data()[j];
        }
    }
    if (seed_n < 50) return std::nullopt;
    // Dilating by 2 after eroding by 1 takes the bone past its former surface into the
    // neighbouring teeth. That overlap is needed, because the marks below are set only where bone
    // and tooth mask coincide.
    const Mask3 mand = imaging::dilate(imaging::reconstruct_by_dilation(seed, g), imaging::Kernel::ball(2));

    std::size_t mand_n = 0, leak = 0;
    for (std::size_t z = 0; z < nz; ++z) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < plane; ++i) n += mand.data()[z * plane + i] != 0;
        mand_n += n;
        if (z_mm[z] > arch->z + 45.0) leak += n;
    }
    // More than a tenth of the mandible lying over 45 mm above the arch's slice means it grew into
    // the skull. Of 100000 voxels, 10001 up there reject the split.
    if (double(leak) > 0.1 * double(mand_n)) return std::nullopt;

    Mask3 rest(nz, ny, nx), top(nz, ny, nx);
    std::size_t top_n = 0;
    const double top_from = z_mm.empty() ? 0.0 : z_mm.back() - 8.0;
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t i = 0; i < plane; ++i) {
            const std::size_t j = z * plane + i;
            // Removing the dilated mandible first keeps the maxilla from growing through it.
            rest.data()[j] = g.data()[j] && !mand.data()[j];
            top.data()[j] = rest.data()[j] && z_mm[z] > top_from;
            top_n += top.data()[j];
        }
    Mask3 maxi(nz, ny, nx);
    // With 50 or fewer seed voxels maxi stays empty, and the upper mark then comes from the
    // fallback below.
    if (top_n > 50) maxi = imaging::dilate(imaging::reconstruct_by_dilation(top, rest), imaging::Kernel::ball(2));

    Array3<std::int32_t> marks(nz, ny, nx);
    bool upper_marked = false, any = false;
    for (std::size_t j = 0; j < marks.size(); ++j) {
        if (!mask.data()[j]) continue;
        any = true;
        // The mandible is tested first and wins where both dilated bones overlap.
        if (mand.data()[j]) {
            marks.data()[j] = 1;
        } else if (maxi.data()[j]) {
            marks.data()[j] = 2;
            upper_marked = true;
        }
    }
    // Without a maxilla mark, the topmost tooth voxels stand in for the upper jaw. The percentile
    // runs over voxels, not slices, so about the highest 5 % qualify, and marks of the lower jaw
    // are kept. any prevents a percentile of an empty list.
    if (!upper_marked && any) {
        std::vector<double> zs;
        for (std::size_t z = 0; z < nz; ++z)
            for (std::size_t i = 0; i < plane; ++i)
                if (mask.data()[z * plane + i]) zs.push_back(z_mm[z]);
        const double hi = percentile(zs, 95.0);
        for (std::size_t z = 0; z < nz; ++z) {
            if (!(z_mm[z] >= hi)) continue;
            for (std::size_t i = 0; i < plane; ++i) {
                std::int32_t& m = marks.data()[z * plane + i];
                if (mask.data()[z * plane + i] && m == 0) m = 2;
            }
        }
    }
    const Array3<std::int32_t> ws = mask_watershed(mask, marks, 2);
    Mask3 lower(nz, ny, nx), upper(nz, ny, nx);
    // Tooth voxels carrying neither mark after the flooding go to neither jaw.
    for (std::size_t j = 0; j < ws.size(); ++j) {
        if (!mask.data()[j]) continue;
        lower.data()[j] = ws.data()[j] == 1;
        upper.data()[j] = ws.data()[j] == 2;
    }
    return crown_bands(a, lower, upper, vsp, first, thr_tooth);
}

std::optional<std::vector<CrownSet>> crown_bands(const Array3<float>& a, const Mask3& lower, const Mask3& upper,
                                                 const Spacing& vsp, const imaging::Point3& first, double thr_tooth) {
    // A band of 6 mm is 15 slices at 0.4 mm spacing.
    const std::int64_t band = rint_index(CROWN_MM / vsp[2]);
    const std::size_t nz = a.nz(), plane = a.ny() * a.nx();
    const double t = single_level(thr_tooth);
    std::vector<CrownSet> sets;
    for (const bool is_lower : {true, false}) {
        const Mask3& m = is_lower ? lower : upper;
        // A jaw with fewer than 200 tooth voxels is skipped, leaving the other one to stand alone.
        if (imaging::count_set(m) < 200) continue;
        // Biting edge per column: the highest slice of a lower tooth, the lowest of an upper one.
        std::vector<std::int64_t> edge(plane, -1);
        // Slices are visited upward, so overwriting leaves the highest slice for a lower tooth,
        // while the edge[i] < 0 test keeps the first, lowest one for an upper tooth.
        for (std::size_t z = 0; z < nz; ++z)
            for (std::size_t i = 0; i < plane; ++i)
                if (m.data()[z * plane + i] && (is_lower || edge[i] < 0)) edge[i] = std::int64_t(z);
        CrownSet set{Mask3(a.nz(), a.ny(), a.nx()), is_lower ? Jaw::lower : Jaw::upper, 0.0};
        std::vector<double> zs;
        for (std::size_t z = 0; z < nz; ++z) {
            const double zm = first[2] + double(z) * vsp[2];
            for (std::size_t i = 0; i < plane; ++i) {
                const std::size_t j = z * plane + i;
                if (!m.data()[j]) continue;
                const std::int64_t k = std::int64_t(z);
                // The edge slice counts as part of the band. With an edge at slice 60 and a band
                // of 15, a lower tooth keeps 46 to 60 and an upper one 60 to 74. Depth is counted
                // from the edge, so gaps in the column use it up.
                const bool in_band = is_lower ? k > edge[i] - band : k < edge[i] + band;
                if (in_band && a.data()[j] > t) {
                    set.crown.data()[j] = 1;
                    zs.push_back(zm);
                }
            }
        }
        // At least 50 bright voxels are required, which also keeps the median from running on an
        // empty list.
        if (zs.size() < 50) continue;
        set.level = median(zs);
        sets.push_back(std::move(set));
    }
    if (sets.empty()) return std::nullopt;
    return sets;
}

}  // namespace qv::teeth_seg
