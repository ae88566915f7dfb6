// Crown seeds from the axial footprints of the crown sets, and the marker watershed of a mask.
#include "dicom_engine/teeth_seg/seeds.h"

#include <algorithm>

#include "core/numeric.h"
#include "imaging/itk.h"
#include "imaging/parallel.h"

namespace qv::teeth_seg {

namespace {

using imaging::Mask2;
using imaging::Mask3;

// One crown set per crown row: the bright mask voxels of the row's slices, its middle as the level.
std::vector<CrownSet> sets_of_rows(const Mask3& mask, const Array3<float>& a, double thr_tooth,
                                   const std::vector<double>& z_mm, const std::vector<CrownRow>& rows) {
    const std::size_t plane = a.ny() * a.nx();
    const double t = single_level(thr_tooth);
    std::vector<CrownSet> sets;
    for (const CrownRow& r : rows) {
        // The level is the row's middle: a row from 10 to 22 mm gets level 16.
        CrownSet s{Mask3(a.nz(), a.ny(), a.nx()), r.jaw, (r.bottom + r.top) / 2};
        for (std::size_t z = 0; z < a.nz(); ++z) {
            // Both ends are inclusive, and a slice lying in two overlapping rows contributes to
            // both sets. Written as a negation, the test also skips a NaN height.
            if (!(r.bottom <= z_mm[z] && z_mm[z] <= r.top)) continue;
            const float* g = a.slice(z);
            const std::uint8_t* m = mask.data() + z * plane;
            std::uint8_t* c = s.crown.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i) c[i] = m[i] && g[i] > t;
        }
        sets.push_back(std::move(s));
    }
    return sets;
}

}  // namespace

Seeds seeds(const Mask3& mask, const Array3<float>& a, double thr_tooth, double thr_enamel, const Spacing& vsp,
            const std::vector<double>& z_mm, const std::vector<CrownRow>& rows,
            const std::optional<std::vector<CrownSet>>& crown_sets) {
    // Given sets replace the rows altogether; `rows` and `thr_tooth` then play no part. Even an
    // empty list of sets counts as given and yields no seeds.
    const std::vector<CrownSet> sets = crown_sets ? *crown_sets : sets_of_rows(mask, a, thr_tooth, z_mm, rows);
    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx(), plane = ny * nx;
    const double enamel = single_level(thr_enamel);
    Seeds out;
    out.image = Array3<std::int32_t>(nz, ny, nx);
    // Runs on across all sets, so labels stay consecutive and unique between jaws. A dropped cell
    // uses up no number.
    std::int32_t k = 0;
    for (const CrownSet& set : sets) {
        // The crown is projected along z: a pixel belongs to the footprint if any slice has a
        // crown voxel there. The column counts remember how many, for the enamel ratio below.
        Mask2 foot(ny, nx);
        std::vector<std::uint8_t> crown_slice(nz, 0);
        std::vector<std::int64_t> crown_column(plane, 0);
        for (std::size_t z = 0; z < nz; ++z) {
            const std::uint8_t* c = set.crown.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i)
                if (c[i]) {
                    foot.pixels[i] = 1;
                    crown_slice[z] = 1;
                    ++crown_column[i];
                }
        }
        std::int64_t foot_px = 0;
        for (std::uint8_t f : foot.pixels) foot_px += f;
        // A limit in pixels, not mm2. It also guarantees a non-empty plane for the max_element
        // call below.
        if (foot_px < 20) continue;

        // Distance to the footprint's edge in pixels, positive inside: each crown forms a hill,
        // and the narrow contact between two neighbours forms a saddle.
        const Image2<float> dist = imaging::signed_maurer_distance(
            foot, {.inside_is_positive = true, .squared_distance = false, .use_image_spacing = false});
        // The height, in pixels, by which a hill must rise above its saddle to count as a separate
        // crown: 2 at 0.4 mm spacing, and 1 at 1 mm, where 0.8 is raised to the minimum. A smaller
        // height would split one crown at every small bump.
        const double h = std::max(1.0, 0.8 / vsp[0]);
        Mask2 peaks = imaging::regional_maxima(imaging::h_maxima(dist, h), {.fully_connected = true});
        // Maxima outside the footprint must not become markers, or they would compete with the
        // crowns for its pixels.
        for (std::size_t i = 0; i < plane; ++i) peaks.pixels[i] = peaks.pixels[i] && foot.pixels[i];
        const imaging::Labels2 markers = imaging::connected_components(peaks, imaging::Connectivity::full);
        // Inverting turns the hills into basins for the flood. The watershed line stays 0 between
        // neighbouring cells, so crown voxels beneath it get no seed and adjacent seeds start
        // apart.
        Image2<std::int32_t> regions = imaging::watershed_from_markers(
            imaging::invert_intensity(dist, 255.0), markers.image,
            {.mark_watershed_line = true, .fully_connected = false});
        // The flood also fills the background around the crowns; only footprint pixels may count
        // toward a cell's area.
        for (std::size_t i = 0; i < plane; ++i)
            if (!foot.pixels[i]) regions.pixels[i] = 0;

        // Bright enamel per column, in the mask and the crown's slices.
        std::vector<std::int64_t> bright_column(plane, 0);
        // Counts every mask voxel above the enamel level in these slices, whether or not it
        // belongs to the crown, so a cell's bright count can exceed its crown voxel count.
        for (std::size_t z = 0; z < nz; ++z) {
            if (!crown_slice[z]) continue;
            const float* g = a.slice(z);
            const std::uint8_t* m = mask.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i) bright_column[i] += m[i] && g[i] > enamel;
        }
        const std::int32_t cells = *std::max_element(regions.pixels.begin(), regions.pixels.end());
        // Indexed by cell number, with slot 0 standing for no cell. If the flood gave no cell, the
        // vectors hold just that slot and the loop over cells does not run.
        std::vector<std::int64_t> area(std::size_t(cells) + 1, 0), column(area.size(), 0), bright(area.size(), 0);
        for (std::size_t i = 0; i < plane; ++i) {
            const std::int32_t v = regions.pixels[i];
            if (v <= 0) continue;
            ++area[std::size_t(v)];
            column[std::size_t(v)] += crown_column[i];
            bright[std::size_t(v)] += bright_column[i];
        }
        std::vector<std::int32_t> label(area.size(), 0);
        for (std::int32_t v = 1; v <= cells; ++v) {
            const std::size_t u = std::size_t(v);
            // Area in mm2: at 0.4 mm spacing 24 pixels make 3.84 and are dropped, while 25 make
            // 4.0 and stay.
            if (area[u] == 0 || double(area[u]) * vsp[0] * vsp[1] < 4.0) continue;
            if (column[u] == 0) continue;
            // Enamel must reach 8 percent of the cell's crown voxels: with 500 of them, 39 bright
            // voxels drop the cell and 40 keep it.
            if (double(bright[u]) < 0.08 * double(column[u])) continue;
            // The same number keys the foot and marks the seed voxels, and split_teeth relies on
            // that match. Dropped cells keep label 0.
            label[u] = ++k;
            Foot f{Mask2(ny, nx), set.jaw, set.level};
            for (std::size_t i = 0; i < plane; ++i) f.footprint.pixels[i] = regions.pixels[i] == v;
            out.feet.emplace(k, std::move(f));
        }
        // Carries the kept cells back from the plane to the crown voxels. Where two sets share a
        // voxel, the later set's label replaces the earlier one.
        for (std::size_t z = 0; z < nz; ++z) {
            if (!crown_slice[z]) continue;
            const std::uint8_t* c = set.crown.data() + z * plane;
            std::int32_t* s = out.image.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i) {
                const std::int32_t v = regions.pixels[i];
                if (c[i] && v > 0 && label[std::size_t(v)]) s[i] = label[std::size_t(v)];
            }
        }
    }
    return out;
}

namespace {

struct Boxed {
    std::array<std::size_t, 3> lo{}, hi{};  // z, y, x of the mask's box widened by pad; hi exclusive
    Mask3 mask;
    Array3<std::int32_t> markers;
    bool marked = false;
};

// The mask's bounding box widened by `pad` and clamped to the array, with the mask and markers in it
// (negative markers as none); none for an empty mask.
std::optional<Boxed> boxed(const Mask3& mask, const Array3<std::int32_t>& markers, int pad) {
    const std::array<std::size_t, 3> n = mask.shape();  // z, y, x
    Boxed b;
    // Starting `lo` past the last index lets the first mask voxel set it. Until the widening
    // below, `hi` holds the last index inside, not one past it.
    b.lo = {n[0], n[1], n[2]};
    bool any = false;
    for (std::size_t z = 0; z < n[0]; ++z)
        for (std::size_t y = 0; y < n[1]; ++y) {
            const std::uint8_t* row = &mask(z, y, 0);
            for (std::size_t x = 0; x < n[2]; ++x)
                if (row[x]) {
                    any = true;
                    b.lo = {std::min(b.lo[0], z), std::min(b.lo[1], y), std::min(b.lo[2], x)};
                    b.hi = {std::max(b.hi[0], z), std::max(b.hi[1], y), std::max(b.hi[2], x)};
                }
        }
    // Must come before the widening, since an empty mask leaves `lo` at the array's size and `hi`
    // at 0.
    if (!any) return std::nullopt;
    // A negative pad counts as 0.
    const std::size_t p = std::size_t(std::max(pad, 0));
    for (int d = 0; d < 3; ++d) {
        // The comparison comes first because the indices are unsigned and would wrap below 0. On
        // the high side, a last index of 7 with pad 2 becomes the exclusive end 10, or 9 in an
        // array of 9.
        b.lo[d] = b.lo[d] >= p ? b.lo[d] - p : 0;
        b.hi[d] = std::min(b.hi[d] + p + 1, n[d]);
    }
    const std::size_t bz = b.hi[0] - b.lo[0], by = b.hi[1] - b.lo[1], bx = b.hi[2] - b.lo[2];
    b.mask = Mask3(bz, by, bx);
    b.markers = Array3<std::int32_t>(bz, by, bx);
    for (std::size_t z = 0; z < bz; ++z)
        for (std::size_t y = 0; y < by; ++y) {
            std::copy_n(&mask(z + b.lo[0], y + b.lo[1], b.lo[2]), bx, &b.mask(z, y, 0));
            std::int32_t* m = &b.markers(z, y, 0);
            std::copy_n(&markers(z + b.lo[0], y + b.lo[1], b.lo[2]), bx, m);
            for (std::size_t x = 0; x < bx; ++x) {
                m[x] = std::max(m[x], 0);
                // A marker in the margin, even on background, is enough to set this; markers
                // outside the box are lost.
                b.marked = b.marked || m[x] > 0;
            }
        }
    return b;
}

// The relief the floods rise through: 255 minus the distance to the mask's boundary, in voxels.
Array3<float> relief_of(const Mask3& box) {
    // The distance is positive inside, so a voxel 4 deep lies at 251 and one 3 outside at 258.
    // Floods therefore fill the thick middles first, meet at narrow necks, and reach background
    // after the mask.
    return imaging::invert_intensity(
        imaging::signed_maurer_distance(box, {.inside_is_positive = true, .squared_distance = false, .use_image_spacing = false}),
        255.0);
}

// Without a watershed line, touching labels meet directly and no mask voxel is spent on a border.
constexpr imaging::WatershedOptions FLOOD{.mark_watershed_line = false, .fully_connected = true};

}  // namespace

Array3<std::int32_t> mask_watershed(const Mask3& mask, const Array3<std::int32_t>& markers, int pad) {
    const std::array<std::size_t, 3> n = mask.shape();
    Array3<std::int32_t> out(n[0], n[1], n[2]);
    const std::optional<Boxed> b = boxed(mask, markers, pad);
    // Without a marker there is nothing to grow, so the result is all 0 and the distance map is
    // not computed.
    if (!b || !b->marked) return out;
    const Array3<std::int32_t> labels = imaging::watershed_from_markers(relief_of(b->mask), b->markers, FLOOD);
    const std::size_t bz = labels.nz(), by = labels.ny(), bx = labels.nx();
    for (std::size_t z = 0; z < bz; ++z)
        for (std::size_t y = 0; y < by; ++y) std::copy_n(&labels(z, y, 0), bx, &out(z + b->lo[0], y + b->lo[1], b->lo[2]));
    return out;
}

Array3<std::int32_t> mask_watershed_by_piece(const Mask3& mask, const Array3<std::int32_t>& markers, int pad) {
    const std::array<std::size_t, 3> n = mask.shape();
    Array3<std::int32_t> out(n[0], n[1], n[2]);
    const std::optional<Boxed> b = boxed(mask, markers, pad);
    if (!b || !b->marked) return out;
    // Computed once on the whole box, before it is cut up, so each piece floods through the same
    // heights as in mask_watershed.
    const Array3<float> relief = relief_of(b->mask);
    // The connectivity must match the flood's. With face neighbours alone, parts touching at a
    // corner would become separate pieces, and a label could no longer pass between them.
    const imaging::Labels3 pieces = imaging::connected_components(b->mask, imaging::Connectivity::full);
    const std::vector<imaging::Extent> extents = imaging::extents(pieces);
    const std::array<std::size_t, 3> box = b->mask.shape();
    const std::size_t p = std::size_t(std::max(pad, 0));
    // Tasks count from 0 and pieces from 1, hence k + 1. Each task writes just the voxels of its
    // own piece, so the shared `out` needs no lock.
    imaging::parallel_for(std::size_t(pieces.count), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::int32_t piece = std::int32_t(k + 1);
            const imaging::Extent& e = extents[k + 1];
            std::array<std::size_t, 3> lo{}, hi{};  // z, y, x
            for (int d = 0; d < 3; ++d) {
                // The upper extent is an inclusive index, so the + 1 below makes it exclusive.
                // Index 2 - d turns (x, y, z) into (z, y, x).
                const std::size_t l = e.lo[2 - d], h = e.hi[2 - d];  // extents run (x, y, z)
                lo[d] = l >= p ? l - p : 0;
                hi[d] = std::min(h + p + 1, box[d]);
            }
            const std::size_t cz = hi[0] - lo[0], cy = hi[1] - lo[1], cx = hi[2] - lo[2];
            Array3<float> r(cz, cy, cx);
            Array3<std::int32_t> m(cz, cy, cx);
            for (std::size_t z = 0; z < cz; ++z)
                for (std::size_t y = 0; y < cy; ++y)
                    for (std::size_t x = 0; x < cx; ++x) {
                        r(z, y, x) = relief(z + lo[0], y + lo[1], x + lo[2]);
                        const bool own = pieces.image(z + lo[0], y + lo[1], x + lo[2]) == piece;
                        // Neighbouring pieces can reach into this crop; their markers are blanked
                        // so that their labels cannot flood it. Markers lying on background are
                        // dropped as well, unlike in mask_watershed.
                        m(z, y, x) = own ? b->markers(z + lo[0], y + lo[1], x + lo[2]) : 0;
                    }
            const Array3<std::int32_t> labels = imaging::watershed_from_markers(r, m, FLOOD);
            // Two offsets lead back to the full array: crop to box, then box to array. With a crop
            // starting at 4 and a box at 10, crop index 1 lands at 15.
            for (std::size_t z = 0; z < cz; ++z)
                for (std::size_t y = 0; y < cy; ++y)
                    for (std::size_t x = 0; x < cx; ++x)
                        if (pieces.image(z + lo[0], y + lo[1], x + lo[2]) == piece)
                            out(z + lo[0] + b->lo[0], y + lo[1] + b->lo[1], x + lo[2] + b->lo[2]) = labels(z, y, x);
        }
    });
    return out;
}

}  // namespace qv::teeth_seg
