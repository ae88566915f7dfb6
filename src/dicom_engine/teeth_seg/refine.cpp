// The teeth reshaped by the AI's tooth classes.
#include <algorithm>
#include <map>

#include "core/numeric.h"
#include "dicom_engine/teeth_seg/records.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/itk.h"

namespace qv::teeth_seg {

namespace {

constexpr std::uint8_t AI_UPPER_TEETH = 3, AI_LOWER_TEETH = 4;

// One AI class as a mask of the working grid: the class as 0/1 floats, resampled linearly (0 outside
// the AI volume), inside where the value is above one half.
Mask3 ai_class(const AiLabels& ai, std::uint8_t value, std::array<std::size_t, 3> shape, const Spacing& vsp,
               const Point3& first) {
    // The classes become 0/1 floats before resampling because interpolating raw class numbers
    // would invent classes: halfway between 2 and 4 reads 3. The copy keeps the AI volume's own
    // spacing and first point, so the resampler can place it in mm.
    imaging::PlacedGrey cls{Array3<float>(ai.array.nz(), ai.array.ny(), ai.array.nx()), ai.spacing, ai.first};
    const std::uint8_t* in = ai.array.data();
    float* out = cls.array.data();
    for (std::size_t i = 0; i < ai.array.size(); ++i) out[i] = in[i] == value ? 1.0f : 0.0f;
    // `shape` is (z, y, x) while the resampler takes its size as (x, y, z), hence the reversed
    // order.
    const Array3<float> on_grid = imaging::resample_linear(cls, {shape[2], shape[1], shape[0]}, vsp, first, 0.0);
    Mask3 mask(shape[0], shape[1], shape[2]);
    const float* v = on_grid.data();
    std::uint8_t* m = mask.data();
    // The comparison is strict, so a voxel exactly halfway between class and background stays out.
    for (std::size_t i = 0; i < mask.size(); ++i) m[i] = v[i] > 0.5f;
    return mask;
}

struct Box {
    std::size_t lo[3], hi[3];  // (z, y, x), hi exclusive
    std::size_t size(int a) const { return hi[a] - lo[a]; }
};

// The voxels of `source` inside the box as a new array.
template <class T>
Array3<T> cut(const Array3<T>& source, const Box& b) {
    Array3<T> out(b.size(0), b.size(1), b.size(2));
    // Voxels along x lie next to each other in memory, so each row is one block copy. The box must
    // be non-empty and inside `source`.
    for (std::size_t z = 0; z < b.size(0); ++z)
        for (std::size_t y = 0; y < b.size(1); ++y)
            std::copy_n(&source(b.lo[0] + z, b.lo[1] + y, b.lo[2]), b.size(2), &out(z, y, 0));
    return out;
}

// Floods the AI's tooth voxels from the numbered teeth, then rebuilds each tooth in its own box
// from its basin, its jaw's mask and a limited reach around its old voxels. Results go into a
// separate `out`, so every tooth is measured against the original `fdi`, not against neighbours
// already reshaped.
template <class T>
Array3<T> refine(Array3<T> fdi, const AiLabels& ai, const Spacing& vsp, const Point3& first) {
    const auto shape = fdi.shape();
    const auto [upper, lower] = ai_jaw_masks(ai, shape, vsp, first);
    Mask3 ai_teeth(shape[0], shape[1], shape[2]);
    bool any = false;
    for (std::size_t i = 0; i < ai_teeth.size(); ++i) {
        ai_teeth.data()[i] = upper.data()[i] | lower.data()[i];
        any = any || ai_teeth.data()[i];
    }
    // With no AI tooth voxel on this grid there is nothing to reshape by, and the input goes back
    // unchanged.
    if (!any) return fdi;

    Array3<std::int32_t> markers(shape[0], shape[1], shape[2]);
    // A tooth marks the flood just where it overlaps the AI's teeth. One lying wholly outside them
    // has no marker, so its count below is 0.
    for (std::size_t i = 0; i < markers.size(); ++i)
        markers.data()[i] = ai_teeth.data()[i] ? std::int32_t(fdi.data()[i]) : 0;
    Array3<std::int32_t> basins = mask_watershed(ai_teeth, markers, 2);
    // mask_watershed labels background inside its box too; those labels are cleared here.
    for (std::size_t i = 0; i < basins.size(); ++i)
        if (!ai_teeth.data()[i]) basins.data()[i] = 0;

    Array3<T> out(shape[0], shape[1], shape[2]);
    // Reach in whole voxels, at least 1 so that a coarse grid still lets a tooth grow. The x
    // spacing serves for y as well. A reach of 1.2 mm at 0.4 mm spacing is 3 voxels.
    const std::int64_t rs = std::max<std::int64_t>(1, rint_index(AI_REACH_MM[0] / vsp[0]));
    const std::int64_t rz = std::max<std::int64_t>(1, rint_index(AI_REACH_MM[1] / vsp[2]));
    const double min_voxels = MIN_TOOTH_MM3 / (vsp[0] * vsp[1] * vsp[2]);

    // Every tooth's bounding box, in one pass, in ascending order of number.
    std::map<T, Box> boxes;
    for (std::size_t z = 0; z < shape[0]; ++z)
        for (std::size_t y = 0; y < shape[1]; ++y)
            for (std::size_t x = 0; x < shape[2]; ++x) {
                const T f = fdi(z, y, x);
                if (f == 0) continue;
                const auto [it, fresh] = boxes.try_emplace(f, Box{{z, y, x}, {z + 1, y + 1, x + 1}});
                if (fresh) continue;
                Box& b = it->second;
                const std::size_t at[3] = {z, y, x};
                for (int a = 0; a < 3; ++a) {
                    b.lo[a] = std::min(b.lo[a], at[a]);
                    b.hi[a] = std::max(b.hi[a], at[a] + 1);
                }
            }

    // The pair is copied, so growing `b` leaves the map alone. Basins of different teeth are
    // disjoint, but a tooth that keeps its old voxels may overlap another's basin; there the
    // higher number, written later, stands.
    for (auto [f, b] : boxes) {
        const std::int64_t grow[3] = {rz, rs, rs};
        for (int a = 0; a < 3; ++a) {
            // Signed arithmetic matters: a low edge of 2 less a reach of 5 gives -3, clamped to 0,
            // where std::size_t would wrap to a huge index.
            b.lo[a] = std::size_t(std::max<std::int64_t>(0, std::int64_t(b.lo[a]) - grow[a]));
            b.hi[a] = std::size_t(std::min<std::int64_t>(std::int64_t(shape[a]), std::int64_t(b.hi[a]) + grow[a]));
        }
        const Array3<T> box_fdi = cut(fdi, b);
        Mask3 was(b.size(0), b.size(1), b.size(2));
        for (std::size_t i = 0; i < was.size(); ++i) was.data()[i] = box_fdi.data()[i] == f;
        // The flood ran over both jaws together, so a basin can leak across touching upper and
        // lower teeth. The mask of the tooth's own jaw cuts that leak off.
        const Mask3 jaw = cut(jaw_of(int(f)) == Jaw::upper ? upper : lower, b);
        const Mask3 near = imaging::dilate(was, imaging::Kernel::ball({int(rs), int(rs), int(rz)}));
        const Array3<std::int32_t> box_basins = cut(basins, b);
        Mask3 part(b.size(0), b.size(1), b.size(2));
        std::int64_t count = 0;
        for (std::size_t i = 0; i < part.size(); ++i) {
            part.data()[i] = box_basins.data()[i] == std::int32_t(f) && jaw.data()[i] && near.data()[i];
            count += part.data()[i];
        }
        const auto write = [&](const Mask3& where) {
            for (std::size_t z = 0; z < b.size(0); ++z)
                for (std::size_t y = 0; y < b.size(1); ++y)
                    for (std::size_t x = 0; x < b.size(2); ++x)
                        if (where(z, y, x)) out(b.lo[0] + z, b.lo[1] + y, b.lo[2] + x) = f;
        };
        if (double(count) < min_voxels) {
            write(was);  // too little AI support: the tooth keeps its own voxels
            continue;
        }
        // The limits above can break a basin into fragments. Pieces are renumbered by size, so
        // label 1 is the largest and the rest are dropped.
        const imaging::Labels3 pieces = imaging::relabel_by_size(imaging::connected_components(part));
        write(imaging::label_mask(pieces, 1));
    }
    return out;
}

}  // namespace

std::pair<Mask3, Mask3> ai_jaw_masks(const AiLabels& ai, std::array<std::size_t, 3> shape, const Spacing& vsp,
                                     const Point3& first) {
    Mask3 upper = ai_class(ai, AI_UPPER_TEETH, shape, vsp, first);
    const Mask3 lower = ai_class(ai, AI_LOWER_TEETH, shape, vsp, first);
    // Keeps the two masks disjoint: a voxel set in both goes to the lower jaw. Linear weights sum
    // to at most 1, so both classes passing one half could come from rounding alone.
    for (std::size_t i = 0; i < upper.size(); ++i) upper.data()[i] &= std::uint8_t(!lower.data()[i]);
    return {std::move(upper), lower};
}

Array3<std::uint8_t> refine_with_ai(Array3<std::uint8_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first) {
    return refine(std::move(fdi), ai, vsp, first);
}

Array3<std::int32_t> refine_with_ai(Array3<std::int32_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first) {
    return refine(std::move(fdi), ai, vsp, first);
}

}  // namespace qv::teeth_seg
