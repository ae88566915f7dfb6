// The working grid and its grey levels.
#include "dicom_engine/teeth_seg/teeth_seg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numeric.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/matching/matching.h"
#include "imaging/itk.h"

namespace qv::teeth_seg {

namespace {

constexpr std::int64_t SLAB_BLOCKS = 16;  // output slices per slab

}  // namespace

// Example: 0.3 over a spacing of 0.1 gives 3, and over 0.7 gives 0, which becomes 1. The range
// test also turns NaN or infinity, as from a zero spacing, into 1 before the cast to int.
int shrink_factor(double vox, double sp) {
    const double q = rint(vox / sp);
    return q >= 1.0 && q < 1e6 ? static_cast<int>(q) : 1;
}

imaging::PlacedGrey crop_and_shrink(const AnyArray3& full, const Spacing& sp, const imaging::Point3& lo_mm,
                                    const imaging::Point3& hi_mm, double vox) {
    const auto shape = shape_of(full);
    const std::int64_t n[3] = {std::int64_t(shape[2]), std::int64_t(shape[1]), std::int64_t(shape[0])};
    if (n[0] == 0 || n[1] == 0 || n[2] == 0) throw std::invalid_argument("crop of an empty CT");
    std::int64_t lo[3], hi[3];
    std::array<int, 3> k{};
    for (int a = 0; a < 3; ++a) {
        // Clamping happens in double, before the casts, because casting NaN or an out-of-range
        // double to an integer is undefined. The start stays at most n - 1 and the end at least
        // one past it, so a box outside the CT still yields a voxel.
        const double l = std::floor(lo_mm[a] / sp[a]), h = std::ceil(hi_mm[a] / sp[a]);
        lo[a] = std::int64_t(std::clamp(std::isnan(l) ? 0.0 : l, 0.0, double(n[a] - 1)));
        hi[a] = std::int64_t(std::clamp(std::isnan(h) ? 0.0 : h, double(lo[a] + 1), double(n[a])));
        k[a] = shrink_factor(vox, sp[a]);
        // Whole blocks only; a box shorter than one block takes one block where the CT has room,
        // else the whole axis as its one block.
        if (hi[a] - lo[a] < k[a]) {
            // With k = 3 and n = 10, the range 9..10 becomes 7..10. With n = 2 it becomes 0..2 and
            // k drops to 2.
            hi[a] = std::min<std::int64_t>(lo[a] + k[a], n[a]);
            lo[a] = std::max<std::int64_t>(0, hi[a] - k[a]);
            k[a] = int(hi[a] - lo[a]);
        }
        hi[a] = lo[a] + (hi[a] - lo[a]) / k[a] * k[a];
    }
    const std::size_t oz = std::size_t((hi[2] - lo[2]) / k[2]), oy = std::size_t((hi[1] - lo[1]) / k[1]);
    const std::size_t ox = std::size_t((hi[0] - lo[0]) / k[0]);
    imaging::PlacedGrey out;
    out.array = Array3<float>(oz, oy, ox);
    for (int a = 0; a < 3; ++a) {
        out.spacing[a] = sp[a] * k[a];
        // The centre of a block lies (k - 1) / 2 voxels past its first voxel's centre: one voxel
        // for k = 3, half a voxel for k = 2.
        out.first[a] = double(lo[a]) * sp[a] + (k[a] - 1) / 2.0 * sp[a];
    }
    std::visit(
        [&](const auto& ct) {
            using T = typename std::decay_t<decltype(ct)>::value_type;
            // A multiple of the z factor, so no block straddles two slabs and the result equals
            // shrinking the box in one go.
            const std::int64_t step = SLAB_BLOCKS * k[2];
            for (std::int64_t z0 = lo[2]; z0 < hi[2]; z0 += step) {
                const std::int64_t z1 = std::min(z0 + step, hi[2]);
                Array3<T> slab(std::size_t(z1 - z0), std::size_t(hi[1] - lo[1]), std::size_t(hi[0] - lo[0]));
                for (std::int64_t z = z0; z < z1; ++z)
                    for (std::int64_t y = lo[1]; y < hi[1]; ++y)
                        std::copy_n(&ct(std::size_t(z), std::size_t(y), std::size_t(lo[0])), slab.nx(),
                                    &slab(std::size_t(z - z0), std::size_t(y - lo[1]), 0));
                const AnyArray3 shrunk = imaging::bin_shrink(AnyArray3(slab), k);
                const Array3<float> part = as_float(shrunk);
                std::copy_n(part.data(), part.size(), &out.array(std::size_t((z0 - lo[2]) / k[2]), 0, 0));
            }
        },
        full);
    return out;
}

// Enamel is the 95th percentile of the voxels strictly between bone and 0.999 of the maximum.
// Tooth is at most 80 % of the way from bone to enamel: bone 1000, enamel 2000 and tooth0 1900
// give 1800. With no voxel in that range, enamel falls back to tooth0.
Levels thresholds(double bone, double tooth0, const Array3<float>& a) {
    float amax = -INFINITY;
    const float* v = a.data();
    for (std::size_t i = 0, size = a.size(); i < size; ++i) amax = std::max(amax, v[i]);
    const double low = single_level(bone), high = single_level(0.999 * double(amax));
    std::vector<double> tissue;
    for (std::size_t i = 0, size = a.size(); i < size; ++i)
        if (v[i] > low && v[i] < high) tissue.push_back(v[i]);
    Levels l;
    l.bone = bone;
    l.enamel = tissue.empty() ? tooth0 : percentile(tissue, 95.0);
    l.tooth = std::min(tooth0, bone + 0.8 * (l.enamel - bone));
    return l;
}

Levels thresholds(const Array3<float>& small, const Array3<float>& a) {
    const double tooth0 = matching::teeth_threshold(small).thr;
    const double bone = auto_arch::bone_threshold(small);
    return thresholds(bone, tooth0, a);
}

}  // namespace qv::teeth_seg
