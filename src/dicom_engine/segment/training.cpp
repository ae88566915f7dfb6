// Training samples: the CT around the tooth segments and their FDI numbers on one grid.
#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"

namespace qv::segment {

namespace {

// Grid positions c = first + i * step (i = 0 .. n - 1) whose nearest mask index lies in 0 .. size - 1,
// as a range [lo, hi) of i; a margin of one step each way is tested exactly by the caller.
std::pair<std::size_t, std::size_t> span(double first, double step, std::size_t n, double mask_first,
                                         double mask_step, std::size_t size) {
    // The mask reaches half a voxel beyond its outer centres. With mask_first 10, mask_step 0.5
    // and size 4 that is 9.75 to 11.75; on a grid from 9 in steps of 0.25 these are positions 3
    // and 11, widened to [2, 13).
    const double lo_mm = mask_first - 0.5 * mask_step, hi_mm = mask_first + (double(size) - 0.5) * mask_step;
    const double lo = std::floor((lo_mm - first) / step) - 1, hi = std::ceil((hi_mm - first) / step) + 2;
    // Clamped while still double, because converting a negative value to an unsigned type is
    // undefined. A mask wholly off the grid ends with both limits equal, an empty range.
    const double clipped_lo = std::clamp(lo, 0.0, double(n)), clipped_hi = std::clamp(hi, 0.0, double(n));
    return {std::size_t(clipped_lo), std::size_t(clipped_hi)};
}

}  // namespace

// Takes the box around all masks, crops the CT to it, converts the greys, then writes each tooth's
// number onto the crop's grid in record order.
TrainingSample training_sample(const std::vector<Record>& teeth, const AnyArray3& full, const Spacing& sp) {
    Point3 lo{}, hi{};
    for (std::size_t t = 0; t < teeth.size(); ++t) {
        const Record& r = teeth[t];
        const std::array<std::size_t, 3> n{r.mask->nx(), r.mask->ny(), r.mask->nz()};
        for (int a = 0; a < 3; ++a) {
            // One full step past the last voxel centre: 10 voxels of 0.3 mm from 5 end at 8. The
            // first record seeds the box, so the zeros in lo and hi never count as a corner.
            const double end = r.first[a] + double(n[a]) * r.spacing[a];
            lo[a] = t == 0 ? r.first[a] : std::min(lo[a], r.first[a]);
            hi[a] = t == 0 ? end : std::max(hi[a], end);
        }
    }
    const imaging::PlacedGrey crop = teeth_seg::crop_and_shrink(full, sp, lo, hi);
    TrainingSample sample;
    // Labels are placed by the crop's own spacing and origin, not by sp and lo, so they line up
    // with the image voxel for voxel.
    sample.spacing = crop.spacing;
    sample.first = crop.first;
    const std::size_t nz = crop.array.nz(), ny = crop.array.ny(), nx = crop.array.nx();
    sample.image = Array3<std::int16_t>(nz, ny, nx);
    const float* grey = crop.array.data();
    std::int16_t* image = sample.image.data();
    for (std::size_t i = 0; i < crop.array.size(); ++i) {
        const double v = grey[i];
        // NaN is tested first since clamp lets it through and its conversion to an integer is
        // undefined. 40000 becomes 32767 and -100.7 becomes -100.
        image[i] = std::isnan(v) ? 0 : std::int16_t(std::trunc(std::clamp(v, -32768.0, 32767.0)));
    }

    sample.labels = Array3<std::uint8_t>(nz, ny, nx);
    for (const Record& r : teeth) {
        const int fdi = r.fdi.value_or(0);
        sample.teeth.push_back(fdi);
        const Mask3& m = *r.mask;
        // Limits the loops below to the part of the crop near this mask, instead of walking the
        // whole crop for each tooth.
        const auto [x0, x1] = span(crop.first[0], crop.spacing[0], nx, r.first[0], r.spacing[0], m.nx());
        const auto [y0, y1] = span(crop.first[1], crop.spacing[1], ny, r.first[1], r.spacing[1], m.ny());
        const auto [z0, z1] = span(crop.first[2], crop.spacing[2], nz, r.first[2], r.spacing[2], m.nz());
        // The mask index of each crop index along one axis, or -1 outside the mask.
        const auto indices = [](std::size_t i0, std::size_t i1, double first, double step, double mask_first,
                                double mask_step, std::size_t size) {
            std::vector<std::int64_t> out;
            for (std::size_t i = i0; i < i1; ++i) {
                // The nearest mask voxel to the crop voxel's centre. With the crop from 9 in steps
                // of 0.25 and the mask from 10 in steps of 0.5, i = 6 lies at 10.5 and reads index
                // 1; i = 2 lies at 9.5, gives -1 and is outside.
                const std::int64_t j = rint_index((first + double(i) * step - mask_first) / mask_step);
                out.push_back(j >= 0 && j < std::int64_t(size) ? j : -1);
            }
            return out;
        };
        // One table per axis, worked out once per tooth. Entry 0 belongs to the range's start, so
        // lookups subtract x0, y0 or z0.
        const auto jx = indices(x0, x1, crop.first[0], crop.spacing[0], r.first[0], r.spacing[0], m.nx());
        const auto jy = indices(y0, y1, crop.first[1], crop.spacing[1], r.first[1], r.spacing[1], m.ny());
        const auto jz = indices(z0, z1, crop.first[2], crop.spacing[2], r.first[2], r.spacing[2], m.nz());
        for (std::size_t z = z0; z < z1; ++z) {
            if (jz[z - z0] < 0) continue;
            for (std::size_t y = y0; y < y1; ++y) {
                if (jy[y - y0] < 0) continue;
                for (std::size_t x = x0; x < x1; ++x) {
                    if (jx[x - x0] < 0) continue;
                    // Only set mask voxels write, so the clear border of a later tooth does not
                    // wipe an earlier one.
                    if (m(std::size_t(jz[z - z0]), std::size_t(jy[y - y0]), std::size_t(jx[x - x0])))
                        sample.labels(z, y, x) = static_cast<std::uint8_t>(fdi);
                }
            }
        }
    }
    // Sorted only after the labels are written, as the loop appends the numbers in store order.
    std::sort(sample.teeth.begin(), sample.teeth.end());
    return sample;
}

}  // namespace qv::segment
