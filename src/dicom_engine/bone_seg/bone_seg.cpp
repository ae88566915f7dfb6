// The jaw-bone masks and the operations they share.
#include "dicom_engine/bone_seg/bone_seg.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "imaging/masks.h"
#include "imaging/parallel.h"

namespace qv::bone_seg {

namespace {

using imaging::Connectivity;
using imaging::Kernel;

// The level depends on both the small volume and the bone grid, so it is worked out once per grid
// and then handed on as a number to the helpers below.
double enamel_of(const Array3<float>& small, const Array3<float>& a) { return teeth_seg::thresholds(small, a).enamel; }

// Clears every voxel of m whose grey value is at or above the enamel level.
void below_enamel(Mask3& m, const Array3<float>& a, double enamel) {
    // The level goes through single_level like the ones in without_teeth and custom, so a voxel is
    // judged against the same cut in each step.
    const double e = single_level(enamel);
    std::uint8_t* p = m.data();
    const float* v = a.data();
    for (std::size_t i = 0, n = m.size(); i < n; ++i) p[i] = p[i] && v[i] < e;
}

// Both bounds are strict: a voxel equal to the grey level or to the enamel level is left out. With
// levels 300 and 1500, values 301 and 1499 pass while 300 and 1500 do not. If the enamel level is
// not above the grey level the result is empty.
Mask3 without_teeth(const Array3<float>& a, double grey, double enamel, const Spacing& vsp, const Point3& first,
                    const Carving& teeth) {
    Mask3 above(a.nz(), a.ny(), a.nx());
    const double g = single_level(grey), e = single_level(enamel);
    const float* v = a.data();
    std::uint8_t* p = above.data();
    for (std::size_t i = 0, n = a.size(); i < n; ++i) p[i] = v[i] > g && v[i] < e;
    return _paint(above, vsp, first, teeth);
}

// The removals come after _solid because its closing and hole filling set voxels the input mask
// had clear, enamel and tooth voxels among them. The flat index is shared between the arrays, so
// m, a and keep_out must have the same dimensions.
Mask3 solid_bone(const Mask3& m, const Array3<float>& a, double enamel, const Spacing& vsp, const Point3& first,
                 const Carving& teeth, const Mask3* keep_out) {
    Mask3 out = _solid(m, vsp);
    below_enamel(out, a, enamel);
    if (keep_out) {
        std::uint8_t* p = out.data();
        const std::uint8_t* k = keep_out->data();
        for (std::size_t i = 0, n = out.size(); i < n; ++i) p[i] = p[i] && !k[i];
    }
    return _paint(out, vsp, first, teeth);
}

// The holes of one slice (background that cannot reach the slice's border through face neighbours)
// smaller than `limit` pixels, filled in place. The buffers are the caller's, reused slice to slice.
struct SliceWork {
    // While holes are being measured the value 3 is used as well: a hole pixel that has already
    // been queued.
    std::vector<std::uint8_t> state;  // 0 foreground, 1 background reached from the border, 2 hole
    // One stack serves both floods in turn. The component list keeps the pixel indices of the
    // current hole, because its size is known only when its flood has ended.
    std::vector<std::size_t> stack, component;
};

void fill_small_holes(std::uint8_t* s, std::size_t rows, std::size_t cols, std::int64_t limit, SliceWork& w) {
    const std::size_t n = rows * cols;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any = any || s[i];
    // A slice with nothing set has no holes to fill. The return also covers a slice of zero
    // pixels, for which rows - 1 and cols - 1 below would wrap around.
    if (!any) return;
    w.state.assign(n, 2);
    for (std::size_t i = 0; i < n; ++i)
        if (s[i]) w.state[i] = 0;
    w.stack.clear();
    // A pixel is marked before it is pushed, so it enters the stack at most once. Corner pixels
    // are offered twice by the border loops and the second offer does nothing.
    auto seed = [&](std::size_t i) {
        if (w.state[i] == 2) {
            w.state[i] = 1;
            w.stack.push_back(i);
        }
    };
    for (std::size_t c = 0; c < cols; ++c) {
        seed(c);
        seed((rows - 1) * cols + c);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        seed(r * cols);
        seed(r * cols + cols - 1);
    }
    while (!w.stack.empty()) {
        const std::size_t i = w.stack.back();
        w.stack.pop_back();
        // Row and column are recovered from the flat index so that the tests below can stop at the
        // edges. Without the column tests, i + 1 at the end of a row would step into the next row.
        const std::size_t r = i / cols, c = i % cols;
        if (r > 0) seed(i - cols);
        if (r + 1 < rows) seed(i + cols);
        if (c > 0) seed(i - 1);
        if (c + 1 < cols) seed(i + 1);
    }
    // Each hole, as one face-connected piece: filled when it is small.
    for (std::size_t start = 0; start < n; ++start) {
        if (w.state[start] != 2) continue;
        w.component.clear();
        w.stack.assign(1, start);
        w.state[start] = 3;
        while (!w.stack.empty()) {
            const std::size_t i = w.stack.back();
            w.stack.pop_back();
            w.component.push_back(i);
            const std::size_t r = i / cols, c = i % cols;
            const auto visit = [&](std::size_t j) {
                if (w.state[j] == 2) {
                    w.state[j] = 3;
                    w.stack.push_back(j);
                }
            };
            if (r > 0) visit(i - cols);
            if (r + 1 < rows) visit(i + cols);
            if (c > 0) visit(i - 1);
            if (c + 1 < cols) visit(i + 1);
        }
        // The size is compared only after the whole hole has been collected, and strictly: with a
        // limit of 1000 a hole of 999 pixels is filled and one of 1000 stays. A limit of 1
        // therefore fills nothing.
        if (static_cast<std::int64_t>(w.component.size()) < limit)
            for (std::size_t i : w.component) s[i] = 1;
    }
}

// Runs fill_small_holes on every slice across `axis` (0: [y, x] at each z, 1: [z, x] at each y,
// 2: [z, y] at each x), in parallel.
void fill_across(Mask3& m, int axis, std::int64_t limit) {
    const std::size_t nz = m.nz(), ny = m.ny(), nx = m.nx();
    const std::size_t count = axis == 0 ? nz : axis == 1 ? ny : nx;
    // Rows run along y for axis 0 and along z otherwise; columns run along y for axis 2 and along
    // x otherwise. The copies below rely on this layout.
    const std::size_t rows = axis == 0 ? ny : nz, cols = axis == 2 ? ny : nx;
    imaging::parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
        // Each range of slices has its own buffers, so parallel ranges share no scratch memory.
        // Slices across one axis do not overlap, so their writes to m touch different voxels.
        SliceWork w;
        std::vector<std::uint8_t> slice(rows * cols);
        for (std::size_t s = b; s < e; ++s) {
            if (axis == 0) {
                // A slice at constant z is contiguous in memory and can be filled in place. The
                // other two directions are copied out to a flat slice and back.
                fill_small_holes(&m(s, 0, 0), rows, cols, limit, w);
                continue;
            }
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) slice[r * cols + c] = axis == 1 ? m(r, s, c) : m(r, c, s);
            fill_small_holes(slice.data(), rows, cols, limit, w);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) (axis == 1 ? m(r, s, c) : m(r, c, s)) = slice[r * cols + c];
        }
    });
}

std::vector<double> slice_z(const imaging::PlacedGrey& g) { return g.slice_z(); }

}  // namespace

imaging::PlacedGrey _grid(const AnyArray3& full, const Spacing& sp) {
    // The shape is in [z, y, x] order while spacing and extent are (x, y, z), hence the crossed
    // indices. A volume of 400 slices of 512 by 512 at 0.3 mm gives an extent of 153.6, 153.6 and
    // 120 mm.
    const auto shape = shape_of(full);
    const Point3 extent{double(shape[2]) * sp[0], double(shape[1]) * sp[1], double(shape[0]) * sp[2]};
    return teeth_seg::crop_and_shrink(full, sp, {0, 0, 0}, extent, VOX_BONE);
}

// The two grids meet only in volume mm, so a segment may have any spacing and origin. With a first
// centre of 0.25 and a spacing of 0.5, a segment voxel centred at 10.2 gives 9.95 / 0.5 = 19.9 and
// clears index 20.
Mask3& _paint(Mask3& mask, const Spacing& vsp, const Point3& first, const Carving& segs) {
    const double n[3] = {double(mask.nx()), double(mask.ny()), double(mask.nz())};
    for (const PlacedMask& seg : segs) {
        const Mask3& m = seg.array;
        for (std::size_t z = 0; z < m.nz(); ++z)
            for (std::size_t y = 0; y < m.ny(); ++y)
                for (std::size_t x = 0; x < m.nx(); ++x) {
                    if (!m(z, y, x)) continue;
                    const std::size_t idx[3] = {x, y, z};
                    double k[3];
                    bool inside = true;
                    for (int a = 0; a < 3 && inside; ++a) {
                        const double centre = double(idx[a]) * seg.spacing[a] + seg.first[a];
                        k[a] = rint((centre - first[a]) / vsp[a]);
                        // The range is tested while the index is still a double, since converting
                        // a negative value to an unsigned type is undefined. Segment voxels that
                        // fall outside the grid are skipped.
                        inside = k[a] >= 0 && k[a] < n[a];
                    }
                    if (inside) mask(std::size_t(k[2]), std::size_t(k[1]), std::size_t(k[0])) = 0;
                }
    }
    return mask;
}

Mask3 _without_teeth(const Array3<float>& a, const Array3<float>& small, double grey, const Spacing& vsp,
                     const Point3& first, const Carving& teeth) {
    return without_teeth(a, grey, enamel_of(small, a), vsp, first, teeth);
}

Mask3 _solid(const Mask3& m, const Spacing& vsp) {
    // Nothing outside the set voxels' box widened by the closing's reach can change, and a hole lies
    // inside that box, so the work is done on the box alone (with the same result as on the whole grid).
    Mask3 out(m.nz(), m.ny(), m.nx());
    // The margin is one voxel more than the closing radius, 3 in all. Unit spacing and a zero
    // origin are passed so that the crop's position can be read back as whole voxel offsets.
    const std::optional<imaging::PlacedMask> crop = imaging::tight({m, {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}}, CLOSE_VOX + 1);
    if (!crop) return out;
    // On a unit grid starting at 0 the crop's first centre is its offset in voxels.
    const std::size_t lo[3] = {static_cast<std::size_t>(crop->first[0]), static_cast<std::size_t>(crop->first[1]),
                               static_cast<std::size_t>(crop->first[2])};
    Mask3 box = imaging::close(crop->array, Kernel::ball(CLOSE_VOX));
    // Pixel areas in the order of the axes used by fill_across: x by y across z, x by z across y,
    // and y by z across x.
    const double areas[3] = {vsp[0] * vsp[1], vsp[0] * vsp[2], vsp[1] * vsp[2]};
    for (int axis = 0; axis < 3; ++axis) {
        // The limit in mm2 becomes a pixel count per direction. At 0.5 mm a pixel is 0.25 mm2, so
        // the limit is 1000 pixels. Each pass works on the result of the one before, so changing
        // the axis order can change the mask.
        const std::int64_t limit = std::max<std::int64_t>(1, trunc_int(MAX_HOLE_MM2 / areas[axis]));
        fill_across(box, axis, limit);
    }
    for (std::size_t z = 0; z < box.nz(); ++z)
        for (std::size_t y = 0; y < box.ny(); ++y)
            std::copy_n(&box(z, y, 0), box.nx(), &out(z + lo[2], y + lo[1], lo[0]));
    return out;
}

Mask3 _solid_bone(const Mask3& m, const Array3<float>& a, const Array3<float>& small, const Spacing& vsp,
                  const Point3& first, const Carving& teeth, const Mask3* keep_out) {
    return solid_bone(m, a, enamel_of(small, a), vsp, first, teeth, keep_out);
}

Mask3 _largest(const Mask3& mask, std::int64_t min_vox) {
    const imaging::Labels3 labels = imaging::connected_components(mask, Connectivity::face);
    // Entry 0 counts the background. The search below starts at label 1, so a large background can
    // never win.
    std::vector<std::int64_t> sizes(std::size_t(labels.count) + 1, 0);
    const std::int32_t* l = labels.image.data();
    for (std::size_t i = 0, n = labels.image.size(); i < n; ++i) ++sizes[std::size_t(l[i])];
    // The largest label, the first of equal sizes, as the relabelling by size orders them.
    std::int32_t best = 0;
    for (std::int32_t k = 1; k <= labels.count; ++k)
        if (best == 0 || sizes[std::size_t(k)] > sizes[std::size_t(best)]) best = k;
    Mask3 out(mask.nz(), mask.ny(), mask.nx());
    // A mask with nothing set leaves best at 0 and gives back a clear mask of the same size, as
    // does a largest part below min_vox.
    if (best == 0 || sizes[std::size_t(best)] < std::max<std::int64_t>(min_vox, 1)) return out;
    std::uint8_t* o = out.data();
    for (std::size_t i = 0, n = out.size(); i < n; ++i) o[i] = l[i] == best;
    return out;
}

namespace {

// The lower jaw on a bone grid whose enamel level is known: what `maxilla` shares with `mandible`
// (the same grid and levels, so computing them once changes nothing in the result).
BoneMask mandible_on(const imaging::PlacedGrey& g, double enamel, double grey, const ArchCurve* arch,
                     const Carving& teeth) {
    const Array3<float>& a = g.array;
    Mask3 bone = without_teeth(a, grey, enamel, g.spacing, g.first, teeth);
    const std::vector<double> z_mm = slice_z(g);
    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx(), plane = ny * nx;
    // The search is cut only at the top. What lies below the arch is left in, and the growth from
    // the seed decides whether it belongs to the jaw.
    for (std::size_t z = 0; z < nz; ++z)
        if (!(z_mm[z] < arch->z + MAX_UP_MM)) std::fill_n(&bone(z, 0, 0), plane, std::uint8_t{0});

    // Eroding by one voxel removes thin contacts, so the growth below does not cross them into
    // neighbouring bone. The dilation after the growth gives the lost layer back.
    const Mask3 eroded = imaging::erode(bone, Kernel::ball(1));

    // The columns within reach of the dense arch, in the axial plane.
    std::vector<std::array<double, 2>> dense;
    // The arch is sampled densely because the reach is measured to points, not to line segments.
    // An arch of a single point has no segment, so there are no samples, no seeds, and the answer
    // is NO_MANDIBLE.
    for (std::size_t i = 0; i + 1 < arch->pts.size(); ++i) {
        const auto xs = linspace(arch->pts[i][0], arch->pts[i + 1][0], ARCH_POINTS_PER_SEGMENT);
        const auto ys = linspace(arch->pts[i][1], arch->pts[i + 1][1], ARCH_POINTS_PER_SEGMENT);
        for (int k = 0; k < ARCH_POINTS_PER_SEGMENT; ++k) dense.push_back({xs[std::size_t(k)], ys[std::size_t(k)]});
    }
    // Nearness depends on x and y alone, so it is worked out once per column and reused for every
    // slice. The reach is compared squared: 36 mm2 means 6 mm.
    std::vector<std::uint8_t> near(plane, 0);
    imaging::parallel_for(ny, 8, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) {
            const double ymm = g.first[1] + double(y) * g.spacing[1];
            for (std::size_t x = 0; x < nx; ++x) {
                const double xmm = g.first[0] + double(x) * g.spacing[0];
                for (const auto& q : dense) {
                    const double dx = xmm - q[0], dy = ymm - q[1];
                    if (dx * dx + dy * dy <= ARCH_REACH_MM2) {
                        near[y * nx + x] = 1;
                        break;
                    }
                }
            }
        }
    });
    Mask3 seed(nz, ny, nx);
    std::int64_t seeds = 0;
    for (std::size_t z = 0; z < nz; ++z) {
        // With the arch at z = 40 the seed slices are those with centres from 37 to 43 mm, both
        // ends included.
        if (!(std::fabs(z_mm[z] - arch->z) <= SEED_BAND_MM)) continue;
        const std::uint8_t* e = &eroded(z, 0, 0);
        std::uint8_t* s = &seed(z, 0, 0);
        for (std::size_t i = 0; i < plane; ++i) {
            // The seed is taken from the eroded mask, so it lies inside the mask it grows in. Its
            // values are 0 or 1, which lets the sum count voxels.
            s[i] = e[i] && near[i];
            seeds += s[i];
        }
    }
    if (seeds < MIN_SEED_VOXELS) return NO_MANDIBLE;

    // Growth through face neighbours recovers the eroded pieces that hold a seed voxel and drops
    // the rest, however large they are.
    const Mask3 grown = imaging::reconstruct_by_dilation(seed, eroded, Connectivity::face);
    Mask3 m = imaging::dilate(grown, Kernel::ball(1));
    {
        std::uint8_t* p = m.data();
        const std::uint8_t* b = bone.data();
        // The dilation may reach past the candidate bone, so the result is cut back to it before
        // it is made solid.
        for (std::size_t i = 0, n = m.size(); i < n; ++i) p[i] = p[i] && b[i];
    }
    return PlacedMask{solid_bone(m, a, enamel, g.spacing, g.first, teeth, nullptr), g.spacing, g.first};
}

}  // namespace

BoneMask mandible(const AnyArray3& full, const Spacing& sp, const Array3<float>& small, double grey,
                  const std::optional<ArchCurve>& arch, const Carving& teeth) {
    // This test has to come first: mandible_on uses the arch pointer without checking it.
    if (!arch || arch->pts.empty()) return NO_ARCH;
    const imaging::PlacedGrey g = _grid(full, sp);
    return mandible_on(g, enamel_of(small, g.array), grey, &*arch, teeth);
}

// Candidate bone is cut to a window above the arch, the lower jaw is taken out, and the largest
// remaining part is made solid. The mask named out collects what was excluded and goes to
// solid_bone as keep_out, so closing and filling cannot bring it back.
BoneMask maxilla(const AnyArray3& full, const Spacing& sp, const Array3<float>& small, double grey,
                 const std::optional<ArchCurve>& arch, const Carving& teeth, const BoneMask* mand) {
    if (!arch || arch->pts.empty()) return NO_ARCH;
    const imaging::PlacedGrey g = _grid(full, sp);
    const Array3<float>& a = g.array;
    const double enamel = enamel_of(small, a);
    Mask3 bone = without_teeth(a, grey, enamel, g.spacing, g.first, teeth);
    const std::vector<double> z_mm = slice_z(g);
    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx(), plane = ny * nx;

    double x_lo = arch->pts[0][0], x_hi = x_lo, y_lo = arch->pts[0][1], y_hi = y_lo;
    for (const auto& p : arch->pts) {
        x_lo = std::min(x_lo, p[0]), x_hi = std::max(x_hi, p[0]);
        y_lo = std::min(y_lo, p[1]), y_hi = std::max(y_hi, p[1]);
    }
    std::vector<std::uint8_t> box(plane, 0);
    for (std::size_t y = 0; y < ny; ++y) {
        const double ymm = g.first[1] + double(y) * g.spacing[1];
        for (std::size_t x = 0; x < nx; ++x) {
            const double xmm = g.first[0] + double(x) * g.spacing[0];
            // The margin is 18 mm on three sides but half that, 9 mm, towards high y. Arch points
            // from y = 50 to 90 give a window from 32 to 99 mm, ends excluded.
            box[y * nx + x] = xmm > x_lo - ARCH_MARGIN_MM && xmm < x_hi + ARCH_MARGIN_MM &&
                              ymm > y_lo - ARCH_MARGIN_MM && ymm < y_hi + ARCH_MARGIN_MM / 2;
        }
    }
    // With the arch at z = 40 the band runs from 52 to 115 mm, ends excluded.
    std::vector<std::uint8_t> band(nz, 0);
    for (std::size_t z = 0; z < nz; ++z)
        band[z] = z_mm[z] > arch->z + MAXILLA_FROM_MM && z_mm[z] < arch->z + MAX_UP_MM;
    Mask3 out(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z) {
        std::uint8_t* b = &bone(z, 0, 0);
        std::uint8_t* o = &out(z, 0, 0);
        for (std::size_t i = 0; i < plane; ++i) {
            const bool window = band[z] && box[i];
            b[i] = b[i] && window;
            o[i] = !window;
        }
    }

    // Declared outside the branch because mand may point to it until the end of the function.
    BoneMask own;
    if (!mand) {
        own = mandible_on(g, enamel, grey, &*arch, teeth);
        mand = &own;
    }
    // When mand holds a sentence instead of a mask, nothing is taken out and the window alone
    // limits the search.
    if (const auto* lower_jaw = std::get_if<PlacedMask>(mand)) {
        const Mask3 dilated = imaging::dilate(lower_jaw->array, Kernel::ball(1));
        // Starting from a full mask and letting _paint clear it places the lower jaw by its mm
        // position, so a mask on a different grid can be passed in. The voxels cleared here are
        // the widened lower jaw.
        Mask3 kept(nz, ny, nx);
        std::fill_n(kept.data(), kept.size(), std::uint8_t{1});
        _paint(kept, g.spacing, g.first, {PlacedMask{dilated, lower_jaw->spacing, lower_jaw->first}});
        std::uint8_t* b = bone.data();
        std::uint8_t* o = out.data();
        const std::uint8_t* k = kept.data();
        for (std::size_t i = 0, n = kept.size(); i < n; ++i) {
            const bool lower = !k[i];
            b[i] = b[i] && !lower;
            o[i] = o[i] || lower;
        }
    }
    // The count covers all remaining pieces together, before the largest is chosen.
    if (imaging::count_set(bone) < MIN_MAXILLA_VOXELS) return NO_MAXILLA;
    const Mask3 shaped = solid_bone(_largest(bone), a, enamel, g.spacing, g.first, teeth, &out);
    // Taking enamel, teeth and the excluded region out again can split the part, so the largest
    // piece is chosen a second time.
    return PlacedMask{_largest(shaped), g.spacing, g.first};
}

// Needs no arch and applies no enamel limit and no tooth carving: the grey level and the part size
// alone decide.
BoneMask custom(const AnyArray3& full, const Spacing& sp, double grey) {
    const imaging::PlacedGrey g = _grid(full, sp);
    const Array3<float>& a = g.array;
    Mask3 m(a.nz(), a.ny(), a.nx());
    const double level = single_level(grey);
    for (std::size_t i = 0, n = a.size(); i < n; ++i) m.data()[i] = a.data()[i] > level;
    // The volume becomes a voxel count: at 0.5 mm a voxel is 0.125 mm3, so 200 mm3 is 1600 voxels.
    const std::int64_t min_size = trunc_int(MIN_PART_MM3 / (g.spacing[0] * g.spacing[1] * g.spacing[2]));
    const imaging::Labels3 parts = imaging::relabel_by_size(imaging::connected_components(m, Connectivity::face), min_size);
    bool any = false;
    const std::int32_t* l = parts.image.data();
    for (std::size_t i = 0, n = m.size(); i < n; ++i) {
        m.data()[i] = l[i] > 0;
        any = any || l[i] > 0;
    }
    if (!any) return NOTHING_ABOVE;
    // The grey level is not applied again after _solid, so the mask can include filled voxels at
    // or below it.
    return PlacedMask{_solid(m, g.spacing), g.spacing, g.first};
}

}  // namespace qv::bone_seg
