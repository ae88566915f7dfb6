// The tooth mask flooded from the crown seeds, each tooth trimmed to a tooth's shape.
#include "dicom_engine/teeth_seg/split.h"

#include <algorithm>

#include "core/numeric.h"
#include "imaging/itk.h"

namespace qv::teeth_seg {

namespace {

using imaging::Mask2;
using imaging::Mask3;

struct Box {
    std::array<std::size_t, 3> lo{}, hi{};  // z, y, x; hi exclusive
};

// The bounding box of every label's voxels (index 0 unused).
std::vector<std::optional<Box>> boxes_of(const Array3<std::int32_t>& lab, std::int32_t top) {
    // Indexed directly by label; a label without voxels stays empty and is skipped by split_teeth.
    std::vector<std::optional<Box>> boxes(std::size_t(top) + 1);
    for (std::size_t z = 0; z < lab.nz(); ++z)
        for (std::size_t y = 0; y < lab.ny(); ++y)
            for (std::size_t x = 0; x < lab.nx(); ++x) {
                const std::int32_t v = lab(z, y, x);
                if (v <= 0) continue;
                auto& b = boxes[std::size_t(v)];
                if (!b) b = Box{{z, y, x}, {z + 1, y + 1, x + 1}};
                b->lo = {std::min(b->lo[0], z), std::min(b->lo[1], y), std::min(b->lo[2], x)};
                b->hi = {std::max(b->hi[0], z + 1), std::max(b->hi[1], y + 1), std::max(b->hi[2], x + 1)};
            }
    return boxes;
}

}  // namespace

// Drops mask parts without a seed, floods the rest, then trims each tooth sideways, by length, to
// one piece and by volume. Voxels trimmed off become background and are not offered to a
// neighbour. Labels are not renumbered, so they still match the keys of `feet`, possibly with
// gaps.
Array3<std::int32_t> split_teeth(const Mask3& mask, const Array3<std::int32_t>& seed_im, const Feet& feet,
                                 const Spacing& vsp, const std::optional<std::vector<double>>& z_mm) {
    const std::size_t ny = mask.ny(), nx = mask.nx();
    Mask3 marker(mask.nz(), ny, nx);
    for (std::size_t i = 0; i < marker.size(); ++i) marker.data()[i] = seed_im.data()[i] > 0;
    // Spreads the seeds through the mask and so keeps the parts connected to one.
    // mask_watershed_by_piece needs this, because it floods each piece from its own markers.
    const Mask3 reduced = imaging::reconstruct_by_dilation(marker, mask);

    // Every piece of the reduced mask holds a seed, so the pieces may be flooded one by one.
    Array3<std::int32_t> lab = mask_watershed_by_piece(reduced, seed_im, 2);
    std::int32_t top = 0;
    for (std::size_t i = 0; i < lab.size(); ++i) {
        if (!reduced.data()[i]) lab.data()[i] = 0;
        top = std::max(top, lab.data()[i]);
    }

    // At least 1 voxel, so rounding on a coarse grid cannot remove the sideways allowance.
    const int r = int(std::max<std::int64_t>(1, rint_index(ROOT_SIDE_MM / vsp[0])));
    // Taken once, before trimming. Trimming just removes voxels, so a box can become too large but
    // cannot miss part of its tooth.
    const std::vector<std::optional<Box>> boxes = boxes_of(lab, top);
    for (const auto& [k, foot] : feet) {
        // A foot can have lost all its voxels or carry a label above the highest one found; either
        // would give no box to work in.
        if (k <= 0 || k > top || !boxes[std::size_t(k)]) continue;
        const Box& b = *boxes[std::size_t(k)];
        // The radius in z is 0 because the footprint is a single plane. The widened outline
        // applies to every slice, leaving room for a root that leans out from under its crown.
        const Mask2 allowed = imaging::dilate(foot.footprint, imaging::Kernel::ball({r, r, 0}));
        // The length cut needs both the slice heights and a known jaw, since the jaw tells which
        // way the root runs. Upper teeth are cut above the crown level and lower teeth below it.
        const bool cut = z_mm && foot.jaw;
        const bool upper = cut && *foot.jaw == Jaw::upper;
        for (std::size_t z = b.lo[0]; z < b.hi[0]; ++z) {
            const bool too_far = cut && (upper ? (*z_mm)[z] > foot.crown_level + TOOTH_LEN_MM
                                               : (*z_mm)[z] < foot.crown_level - TOOTH_LEN_MM);
            for (std::size_t y = b.lo[1]; y < b.hi[1]; ++y)
                for (std::size_t x = b.lo[2]; x < b.hi[2]; ++x) {
                    std::int32_t& v = lab(z, y, x);
                    // Neighbours share this box, so just the voxels of label k may be cleared.
                    if (v == k && (too_far || !allowed.pixels[y * nx + x])) v = 0;
                }
        }
        // One piece: the largest face-connected one, inside the tooth's box.
        const std::size_t bz = b.hi[0] - b.lo[0], by = b.hi[1] - b.lo[1], bx = b.hi[2] - b.lo[2];
        // Isolates this tooth, so that a neighbour touching it cannot join two of its fragments
        // into one piece.
        Mask3 own(bz, by, bx);
        for (std::size_t z = 0; z < bz; ++z)
            for (std::size_t y = 0; y < by; ++y)
                for (std::size_t x = 0; x < bx; ++x) own(z, y, x) = lab(z + b.lo[0], y + b.lo[1], x + b.lo[2]) == k;
        const imaging::Labels3 pieces = imaging::relabel_by_size(imaging::connected_components(own));
        // One piece needs no cleaning, and none means the trimming removed the whole tooth.
        if (pieces.count <= 1) continue;
        for (std::size_t z = 0; z < bz; ++z)
            for (std::size_t y = 0; y < by; ++y)
                for (std::size_t x = 0; x < bx; ++x)
                    if (own(z, y, x) && pieces.image(z, y, x) != 1) lab(z + b.lo[0], y + b.lo[1], x + b.lo[2]) = 0;
    }

    // Counted after the trimming, so a tooth is judged by what is left of it.
    std::vector<std::int64_t> count(std::size_t(top) + 1, 0);
    for (std::size_t i = 0; i < lab.size(); ++i)
        if (lab.data()[i] > 0) ++count[std::size_t(lab.data()[i])];
    // The volume limit as a voxel count: at 0.5 mm in each direction a voxel is 0.125 mm3, so the
    // count is 8 times the limit in mm3. A tooth exactly at the limit stays.
    const double n_min = MIN_TOOTH_MM3 / (vsp[0] * vsp[1] * vsp[2]);
    for (std::size_t i = 0; i < lab.size(); ++i) {
        std::int32_t& v = lab.data()[i];
        if (v > 0 && double(count[std::size_t(v)]) < n_min) v = 0;
    }
    return lab;
}

}  // namespace qv::teeth_seg
