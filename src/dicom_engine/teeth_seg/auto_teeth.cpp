// The automatic teeth pipeline: working grid, crown rows and tooth mask, jaw split, crown seeds,
// tooth split, records and FDI numbers, AI reshaping.
#include "dicom_engine/teeth_seg/teeth_seg.h"

#include <algorithm>
#include <chrono>

#include "dicom_engine/teeth_seg/crowns.h"
#include "dicom_engine/teeth_seg/jaws.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/split.h"

namespace qv::teeth_seg {

namespace {

// Adds the seconds since the last call to one field of the times, when times are wanted.
class Clock {
public:
    // Timing starts at construction, so the first lap covers all work since then.
    explicit Clock(TeethTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
    // The caller picks the field by member pointer. Seconds are added to what the field already
    // holds, so a TeethTimes reused over several runs accumulates. Without times only last_ moves.
    void lap(double TeethTimes::*field) {
        const auto now = std::chrono::steady_clock::now();
        if (times_) times_->*field += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    // May be null, and is not owned: it must outlive the clock.
    TeethTimes* times_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

// With no tooth points the result comes back at once, holding only the caller's occ. Otherwise
// each step works on the cropped grid, not on full.
TeethResult auto_teeth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                       std::span<const std::array<double, 3>> teeth_pts, std::optional<double> arch_z,
                       std::optional<double> occ, const std::optional<ArchCurve>& arch, const AiLabels* ai,
                       TeethTimes* times) {
    TeethResult out;
    out.occ = occ;
    if (teeth_pts.empty()) return out;
    Clock clock(times);
    imaging::Point3 lo = teeth_pts[0], hi = teeth_pts[0];
    for (const auto& p : teeth_pts)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    // In the units of the points, per axis: points spanning 10 to 40 on the third axis give a box
    // from 8 to 42, while the first two axes grow by 6 each way.
    const double margin[3] = {6.0, 6.0, 2.0};
    for (int a = 0; a < 3; ++a) {
        lo[a] -= margin[a];
        hi[a] += margin[a];
    }
    imaging::PlacedGrey grid = crop_and_shrink(full, sp, lo, hi);
    const Array3<float>& a = grid.array;
    const Spacing vsp = grid.spacing;
    const Point3 first = grid.first;
    const std::vector<double> z_mm = grid.slice_z();
    clock.lap(&TeethTimes::crop);

    const Levels levels = thresholds(small, a);
    clock.lap(&TeethTimes::levels);

    CrownRows rows = crown_rows(a, z_mm, levels.bone, levels.enamel, vsp);
    // A level found in the rows replaces the caller's.
    if (rows.occ) {
        occ = rows.occ;
    } else if (!rows.rows.empty() && !rows.rows[0].jaw) {
        // The first row has no jaw yet, so its middle decides. Without occ, an arch_z of 40 makes
        // a middle of 60 lower (below 65) and one of 70 upper; without arch_z too, it is upper.
        const CrownRow& r = rows.rows[0];
        const double mid = (r.bottom + r.top) / 2;
        Jaw jaw;
        if (occ)
            jaw = mid > *occ ? Jaw::upper : Jaw::lower;
        else
            jaw = arch_z && mid < *arch_z + 25.0 ? Jaw::lower : Jaw::upper;
        rows.rows = {{r.bottom, r.top, jaw}};
        // Cleared after its use above, so neither assign_jaw_side nor the result gets the caller's
        // level.
        occ = std::nullopt;
    }
    clock.lap(&TeethTimes::rows);

    const imaging::Mask3 mask = tooth_mask(a, vsp, levels.tooth, levels.bone, z_mm, rows.rows);
    clock.lap(&TeethTimes::mask);

    // Stays empty when SPLIT_BY_BONE is off, and seeds then runs without crown sets.
    std::optional<std::vector<CrownSet>> crown_sets;
    if (SPLIT_BY_BONE)
        crown_sets = split_jaws(a, mask, vsp, first, levels.bone, levels.tooth, levels.enamel, arch);
    clock.lap(&TeethTimes::jaws);

    const Seeds seeded = seeds(mask, a, levels.tooth, levels.enamel, vsp, z_mm, rows.rows, crown_sets);
    clock.lap(&TeethTimes::seeds);

    const Array3<std::int32_t> lab = split_teeth(mask, seeded.image, seeded.feet, vsp, z_mm);
    clock.lap(&TeethTimes::split);

    std::vector<ToothRecord> teeth = describe(lab, seeded.feet, first, vsp, z_mm);
    for (ToothRecord& t : teeth)
        if (!t.jaw) {
            // A list of one keeps the records that already have a jaw out of this call.
            std::vector<ToothRecord> one{t};
            assign_jaw_side(one, occ, arch_z);
            t = one[0];
        }
    number_teeth(teeth);
    Array3<std::uint8_t> fdi = to_fdi(lab, teeth);
    clock.lap(&TeethTimes::numbering);

    // Only the label image is reshaped; the records in teeth stay as numbered before.
    if (ai) fdi = refine_with_ai(std::move(fdi), *ai, vsp, first);
    clock.lap(&TeethTimes::ai);

    out.labels = std::move(fdi);
    out.spacing = vsp;
    out.first = first;
    out.teeth = std::move(teeth);
    out.occ = occ;
    out.image = grid.array;
    out.thresholds = levels;
    return out;
}

}  // namespace qv::teeth_seg
