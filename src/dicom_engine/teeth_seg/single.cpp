// Single-tooth segmentation from a click, and the click-seeded fallback.
#include "dicom_engine/teeth_seg/teeth_seg.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "dicom_engine/teeth_seg/crowns.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/split.h"

namespace qv::teeth_seg {

namespace {

using imaging::Mask2;
using imaging::Mask3;

// The tens digit of an FDI number is its quadrant: 1 and 2 are upper permanent teeth, 5 and 6
// upper milk teeth. So 26 is upper and 36 is not.
bool upper_quadrant(int fdi) {
    const int q = int(floor_int(double(fdi) / 10.0));
    return q == 1 || q == 2 || q == 5 || q == 6;
}
// Not the plain opposite of upper_quadrant: a number whose tens digit is 0 or 9 is in neither.
bool lower_quadrant(int fdi) {
    const int q = int(floor_int(double(fdi) / 10.0));
    return q == 3 || q == 4 || q == 7 || q == 8;
}

}  // namespace

std::optional<imaging::PlacedMask> one_tooth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                                             int fdi, const Point3& p) {
    const bool upper = upper_quadrant(fdi);
    // With z toward superior, an upper root points up and a lower one down. A click at z = 50
    // gives a box from 42 to 77 for an upper tooth and from 23 to 58 for a lower one.
    const Point3 lo{p[0] - ONE_TOOTH_SIDE_MM, p[1] - ONE_TOOTH_SIDE_MM, upper ? p[2] - 8.0 : p[2] - ONE_TOOTH_DEPTH_MM};
    const Point3 hi{p[0] + ONE_TOOTH_SIDE_MM, p[1] + ONE_TOOTH_SIDE_MM, upper ? p[2] + ONE_TOOTH_DEPTH_MM : p[2] + 8.0};
    const imaging::PlacedGrey grid = crop_and_shrink(full, sp, lo, hi);
    const Array3<float>& a = grid.array;
    const Spacing& vsp = grid.spacing;
    const std::vector<double> z_mm = grid.slice_z();
    const Levels levels = thresholds(small, a);
    const Jaw jaw = upper ? Jaw::upper : Jaw::lower;
    // This row, 6 mm either side of the click, shapes the tooth mask. The seeds come from the
    // narrower crown set below, since seeds() ignores rows when sets are given.
    const std::vector<CrownRow> rows{{p[2] - 6.0, p[2] + 6.0, jaw}};
    const Mask3 mask = tooth_mask(a, vsp, levels.tooth, levels.bone, z_mm, rows);

    // In (x, y, z) order to match the click point, so `v` is read in reverse when indexing `lab`.
    const std::size_t n[3] = {a.nx(), a.ny(), a.nz()};
    std::int64_t v[3];
    for (int d = 0; d < 3; ++d) {
        const double c = (p[d] - grid.first[d]) / vsp[d];
        // The inner clamp bounds the value before it is rounded to an integer, and the outer one
        // keeps it on the grid. A non-finite coordinate falls to index 0.
        v[d] = std::isfinite(c) ? std::clamp<std::int64_t>(rint_index(std::clamp(c, -1e15, 1e15)), 0, std::int64_t(n[d]) - 1) : 0;
    }

    const std::size_t plane = a.ny() * a.nx();
    const double t = single_level(levels.tooth);
    CrownSet crown{Mask3(a.nz(), a.ny(), a.nx()), jaw, p[2]};
    for (std::size_t z = 0; z < a.nz(); ++z) {
        // Crown voxels are taken within 4 mm of the click's height, across the whole width of the
        // box. Neighbouring crowns thus get seeds of their own, and the flood can stop at them
        // instead of running into them.
        if (!(std::abs(z_mm[z] - p[2]) <= 4.0)) continue;
        for (std::size_t i = 0; i < plane; ++i) {
            const std::size_t j = z * plane + i;
            crown.crown.data()[j] = mask.data()[j] && a.data()[j] > t;
        }
    }
    std::vector<CrownSet> sets;
    sets.push_back(std::move(crown));
    const Seeds seeded = seeds(mask, a, levels.tooth, levels.enamel, vsp, z_mm, rows, sets);
    const Array3<std::int32_t> lab = split_teeth(mask, seeded.image, seeded.feet, vsp, z_mm);

    std::int32_t k = lab(std::size_t(v[2]), std::size_t(v[1]), std::size_t(v[0]));
    // The click landed on a voxel that no tooth owns, so the nearest labelled voxel is sought.
    // Distances run from the click's voxel, and a tie keeps the first one scanned.
    if (k == 0) {
        double best = std::numeric_limits<double>::infinity();
        std::int32_t nearest = 0;
        for (std::size_t z = 0; z < a.nz(); ++z)
            for (std::size_t y = 0; y < a.ny(); ++y)
                for (std::size_t x = 0; x < a.nx(); ++x) {
                    const std::int32_t l = lab(z, y, x);
                    if (!l) continue;
                    const double dx = (double(x) - double(v[0])) * vsp[0], dy = (double(y) - double(v[1])) * vsp[1],
                                 dz = (double(z) - double(v[2])) * vsp[2];
                    const double d2 = dx * dx + dy * dy + dz * dz;
                    if (d2 < best) best = d2, nearest = l;
                }
        // A squared distance, so 9.0 means 3 mm. With no label on the grid `best` stays infinite
        // and `k` stays 0.
        if (best <= 9.0) k = nearest;
    }
    if (k != 0) {
        imaging::PlacedMask out{Mask3(a.nz(), a.ny(), a.nx()), vsp, grid.first};
        for (std::size_t i = 0; i < lab.size(); ++i) out.array.data()[i] = lab.data()[i] == k;
        return out;
    }

    // Nothing near the click, so the tooth is seeded from the click itself. clicked_teeth crops
    // its own box, so the mask takes its spacing and first point from that result, not from
    // `grid`.
    const TeethResult r = clicked_teeth(full, sp, small, {{fdi, p}});
    imaging::PlacedMask m{Mask3(r.labels.nz(), r.labels.ny(), r.labels.nx()), r.spacing, r.first};
    bool any = false;
    for (std::size_t i = 0; i < r.labels.size(); ++i) {
        m.array.data()[i] = r.labels.data()[i] == fdi;
        any = any || m.array.data()[i];
    }
    if (!any) return std::nullopt;
    return m;
}

TeethResult clicked_teeth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                          const std::vector<Click>& clicks) {
    TeethResult out;
    // Guards the reads of clicks[0] just below; without clicks the result is empty.
    if (clicks.empty()) return out;
    Point3 lo = clicks[0].p, hi = clicks[0].p;
    for (const Click& c : clicks)
        for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], c.p[d]), hi[d] = std::max(hi[d], c.p[d]);
    // The margins surround the box of all clicks together. Along z they are 26 mm both ways, since
    // clicks of both jaws may share the box: clicks at 40 and 60 give 14 to 86.
    const double margin[3] = {12.0, 12.0, 26.0};
    for (int d = 0; d < 3; ++d) lo[d] -= margin[d], hi[d] += margin[d];
    imaging::PlacedGrey grid = crop_and_shrink(full, sp, lo, hi);
    const Array3<float>& a = grid.array;
    const Spacing& vsp = grid.spacing;
    const Point3& first = grid.first;
    const std::vector<double> z_mm = grid.slice_z();
    const Levels levels = thresholds(small, a);

    std::vector<CrownRow> rows;
    // One row for each jaw that has clicks: upper clicks at 40 and 44 give a row from 34 to 50.
    // Without a click the limits stay at plus and minus infinity, the test fails and no row is
    // added.
    for (const bool upper : {true, false}) {
        double zl = std::numeric_limits<double>::infinity(), zh = -zl;
        for (const Click& c : clicks)
            if (upper ? upper_quadrant(c.fdi) : lower_quadrant(c.fdi)) zl = std::min(zl, c.p[2]), zh = std::max(zh, c.p[2]);
        if (zl <= zh) rows.push_back({zl - 6.0, zh + 6.0, upper ? Jaw::upper : Jaw::lower});
    }
    Mask3 mask = tooth_mask(a, vsp, levels.tooth, levels.bone, z_mm, rows);

    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx();
    const double t = single_level(levels.tooth);
    Array3<std::int32_t> seed(nz, ny, nx);
    Feet feet;
    // Seed label k is click k, counted from 1 because 0 means no seed.
    for (std::size_t k = 1; k <= clicks.size(); ++k) {
        const Click& click = clicks[k - 1];
        double c[3];
        for (int d = 0; d < 3; ++d) c[d] = (click.p[d] - first[d]) / vsp[d];
        // Only voxels within 2.5 mm can be in a ball: walk that box.
        std::size_t b_lo[3], b_hi[3];
        const std::size_t n[3] = {nx, ny, nz};
        for (int d = 0; d < 3; ++d) {
            // The extra voxel covers rounding. At 0.5 mm spacing and centre 20 the radius is 6,
            // giving indices 14 up to, not including, 27. Clamping happens in double, since
            // converting a negative value to std::size_t is undefined.
            const double r = 2.5 / vsp[d] + 1.0;
            b_lo[d] = std::size_t(std::clamp(std::floor(c[d] - r), 0.0, double(n[d])));
            b_hi[d] = std::size_t(std::clamp(std::ceil(c[d] + r) + 1.0, 0.0, double(n[d])));
        }
        const auto d2 = [&](std::size_t x, std::size_t y, std::size_t z) {
            const double dx = (double(x) - c[0]) * vsp[0], dy = (double(y) - c[1]) * vsp[1], dz = (double(z) - c[2]) * vsp[2];
            return dx * dx + dy * dy + dz * dz;
        };
        std::vector<std::size_t> blob;
        for (std::size_t z = b_lo[2]; z < b_hi[2]; ++z)
            for (std::size_t y = b_lo[1]; y < b_hi[1]; ++y)
                for (std::size_t x = b_lo[0]; x < b_hi[0]; ++x)
                    if (d2(x, y, z) <= 6.25 && mask(z, y, x) && a(z, y, x) > t) blob.push_back((z * ny + y) * nx + x);
        // Fewer than 5 bright mask voxels are too few to start from, as on a dark filling or a
        // click beside the crown. A ball of 1.2 mm (1.44 squared) replaces them whatever the
        // brightness, and it is added to the mask because split_teeth grows seeds within the mask
        // alone.
        if (blob.size() < 5) {
            blob.clear();
            for (std::size_t z = b_lo[2]; z < b_hi[2]; ++z)
                for (std::size_t y = b_lo[1]; y < b_hi[1]; ++y)
                    for (std::size_t x = b_lo[0]; x < b_hi[0]; ++x)
                        if (d2(x, y, z) <= 1.44) blob.push_back((z * ny + y) * nx + x);
            for (std::size_t i : blob) mask.data()[i] = 1;
        }
        // Where the balls of two close clicks overlap, the earlier click keeps the voxels.
        for (std::size_t i : blob)
            if (seed.data()[i] == 0) seed.data()[i] = std::int32_t(k);
        Mask2 foot(ny, nx);
        // No crown cell was measured here, so a disc around the click stands in for the footprint
        // that limits the tooth sideways in split_teeth.
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                const double dx = (double(x) - c[0]) * vsp[0], dy = (double(y) - c[1]) * vsp[1];
                foot(y, x) = dx * dx + dy * dy <= CLICK_FOOT_MM * CLICK_FOOT_MM;
            }
        feet.emplace(std::int32_t(k), Foot{std::move(foot), upper_quadrant(click.fdi) ? Jaw::upper : Jaw::lower, click.p[2]});
    }
    // No slice heights are passed, which turns off split_teeth's length cut.
    const Array3<std::int32_t> lab = split_teeth(mask, seed, feet, vsp);
    std::vector<ToothRecord> teeth = describe(lab, feet, first, vsp, z_mm);
    // A record's label is its click's number, so the FDI number is looked up at label - 1. This
    // comes before to_fdi so that it receives numbered records.
    for (ToothRecord& r : teeth) r.fdi = clicks[std::size_t(r.label) - 1].fdi;
    out.labels = to_fdi(lab, teeth);
    out.spacing = vsp;
    out.first = first;
    out.teeth = std::move(teeth);
    out.image = grid.array;
    out.thresholds = levels;
    return out;
}

}  // namespace qv::teeth_seg
