// Crown rows from the enamel profile of the slices, and the tooth mask.
#include "dicom_engine/teeth_seg/crowns.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/numeric.h"
#include "imaging/parallel.h"

namespace qv::teeth_seg {

namespace {

using imaging::Mask3;

// The moving mean over w slices, slice i averaging i - w/2 .. i + (w - 1)/2, missing slices 0; one
// value per slice even when the crop is shorter than the window.
std::vector<double> moving_mean(const std::vector<double>& counts, std::size_t w) {
    // When the crop has at least w slices, convolving with w equal weights gives the mean
    // directly; a shorter crop takes the explicit loop below, so the result keeps the length of
    // counts.
    const std::vector<double> weights(w, 1.0 / static_cast<double>(w));
    if (counts.size() >= w) return convolve_same(counts, weights);
    // An even window reaches one slice further down than up: w = 4 gives back 2 and ahead 1, so
    // slice 10 averages slices 8 to 11.
    const std::int64_t n = std::int64_t(counts.size()), back = std::int64_t(w / 2), ahead = std::int64_t((w - 1) / 2);
    std::vector<double> out(counts.size(), 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = std::max<std::int64_t>(0, i - back); j <= std::min(n - 1, i + ahead); ++j)
            out[std::size_t(i)] += counts[std::size_t(j)] * weights[0];
    return out;
}

// The slab around peak slice i over keep slices whose profile stays above 20 % of the peak's.
std::pair<double, double> extent(std::size_t i, const std::vector<bool>& keep, const std::vector<double>& prof,
                                 const std::vector<double>& z_mm) {
    // i must index a slice of prof. Each walk stops at the first slice that is not kept or is too
    // dim, so a second bump beyond a gap stays out. A peak of 500 gives a floor of 100, and a
    // slice of exactly 100 ends the slab.
    std::size_t lo = i, hi = i;
    const double floor = 0.2 * prof[i];
    while (lo > 0 && keep[lo - 1] && prof[lo - 1] > floor) --lo;
    while (hi + 1 < prof.size() && keep[hi + 1] && prof[hi + 1] > floor) ++hi;
    return {z_mm[lo], z_mm[hi]};
}

// The keep slice of largest profile value, the first on ties.
std::size_t peak_of(const std::vector<bool>& keep, const std::vector<double>& prof) {
    // prof.size() stands for "no kept slice seen yet", and it is also the result when keep is
    // false everywhere, so callers must keep at least one slice before indexing with it.
    std::size_t best = prof.size();
    for (std::size_t i = 0; i < prof.size(); ++i)
        if (keep[i] && (best == prof.size() || prof[i] > prof[best])) best = i;
    return best;
}

}  // namespace

// Each slice is reduced to a voxel count, the counts are smoothed, and the tallest pair of peaks
// with a deep valley between them sets the bite. extent then widens each side's highest peak into
// a row, and without such a pair the highest peak overall gives the only row.
CrownRows crown_rows(const Array3<float>& a, const std::vector<double>& z_mm, double thr_bone, double thr_enamel,
                     const Spacing& vsp) {
    const std::size_t nz = a.nz(), plane = a.ny() * a.nx();
    const float* v = a.data();
    float amax = -INFINITY;
    for (std::size_t i = 0; i < a.size(); ++i) amax = std::max(amax, v[i]);
    // The enamel band is open at both ends. With bone at 1000 and enamel at 2000 it runs from 2000
    // to 2000 + 1.5 * 1000 = 3500.
    const double lo = single_level(thr_enamel), hi = single_level(thr_enamel + 1.5 * (thr_enamel - thr_bone));
    const double top = single_level(0.999 * double(amax));
    // The guard needs more than 0.05 % of the voxels near the maximum, which is over 5000 in a
    // crop of 10 million, so a few bright voxels do not trigger it. An empty crop divides 0 by 0,
    // and the NaN compares as false.
    std::size_t saturated = 0;
    for (std::size_t i = 0; i < a.size(); ++i) saturated += v[i] >= top;
    // Material at the crop's maximum (metal) would make a crown of its own.
    const bool guard = double(saturated) / double(a.size()) > 0.0005;
    std::vector<double> counts(nz, 0.0);
    for (std::size_t z = 0; z < nz; ++z) {
        std::size_t n = 0;
        const float* s = a.slice(z);
        for (std::size_t i = 0; i < plane; ++i) n += s[i] > lo && s[i] < hi && !(guard && s[i] >= top);
        counts[z] = double(n);
    }
    CrownRows out;
    if (nz == 0) return out;
    // The 2 mm window becomes whole slices: 0.4 mm spacing gives 5. Slices of 5 mm would round to
    // 0, hence the minimum of 1.
    const std::size_t w = std::size_t(std::max<std::int64_t>(1, rint_index(2.0 / vsp[2])));
    const std::vector<double> prof = moving_mean(counts, w);
    const double p_max = *std::max_element(prof.begin(), prof.end());
    if (!(p_max > 0)) return out;

    // The first and last slice cannot be peaks because both neighbours are compared. A flat top
    // adds each of its inner slices, and bumps of at most 15 % of the maximum are ignored.
    std::vector<std::size_t> peaks;
    for (std::size_t i = 1; i + 1 < nz; ++i)
        if (prof[i] >= prof[i - 1] && prof[i] >= prof[i + 1] && prof[i] > 0.15 * p_max) peaks.push_back(i);
    // Tallest first, so the search below meets the strongest pairs before weaker ones; equal
    // heights keep the lower slice first.
    std::stable_sort(peaks.begin(), peaks.end(), [&](std::size_t x, std::size_t y) { return prof[x] > prof[y]; });

    for (std::size_t i : peaks) {
        for (std::size_t j : peaks) {
            // Peaks closer than 6 mm count as one crown layer. The test also rules out pairing a
            // peak with itself.
            if (!(std::abs(z_mm[j] - z_mm[i]) >= 6.0)) continue;
            const std::size_t l = std::min(i, j), h = std::max(i, j);
            const double m = std::min(prof[i], prof[j]);
            const double seg_min = *std::min_element(prof.begin() + std::ptrdiff_t(l), prof.begin() + std::ptrdiff_t(h) + 1);
            // The valley must fall below half of the lower peak. Peaks of 400 and 300 with a
            // minimum of 100 pass, since 100 < 150, and bottom becomes 100 + 0.1 * 200 = 120.
            if (!(seg_min < 0.5 * m)) continue;
            const double bottom = seg_min + 0.1 * (m - seg_min);
            std::vector<double> low;
            for (std::size_t k = l; k <= h; ++k)
                if (prof[k] <= bottom) low.push_back(double(k - l));
            // The bite is the mean position of the valley's low slices rather than its single
            // minimum. With l = 40 and slices 50, 51 and 52 low, the offsets average 11 and the
            // bite is z_mm[51]. Both peaks lie above bottom, so the bite falls strictly between
            // them.
            out.occ = z_mm[l + std::size_t(rint_index(mean(low)))];
            break;
        }
        if (out.occ) break;
    }

    if (out.occ) {
        for (const Jaw jaw : {Jaw::upper, Jaw::lower}) {
            const bool upper = jaw == Jaw::upper;
            std::vector<bool> keep(nz);
            // The bite slice belongs to neither jaw, so extent cannot carry a row across it. A
            // peak lies on each side of the bite, so both keep sets hold a slice for peak_of.
            for (std::size_t k = 0; k < nz; ++k) keep[k] = upper ? z_mm[k] > *out.occ : z_mm[k] < *out.occ;
            const auto [b, t] = extent(peak_of(keep, prof), keep, prof, z_mm);
            out.rows.push_back({b, t, jaw});
        }
    } else {
        const std::vector<bool> keep(nz, true);
        const auto [b, t] = extent(peak_of(keep, prof), keep, prof, z_mm);
        out.rows.push_back({b, t, std::nullopt});
    }
    return out;
}

Mask3 tooth_mask(const Array3<float>& a, const Spacing&, double thr_tooth, double thr_bone,
                 const std::vector<double>& z_mm, const std::vector<CrownRow>& rows) {
    const std::size_t nz = a.nz(), plane = a.ny() * a.nx();
    // With bone at 1000 and tooth at 1800 the low level is 1400. The high voxels are the seeds and
    // the low ones the region they may grow into.
    const double t_high = single_level(thr_tooth), t_low = single_level(thr_bone + 0.5 * (thr_tooth - thr_bone));
    Mask3 high(a.nz(), a.ny(), a.nx()), low(a.nz(), a.ny(), a.nx());
    imaging::parallel_for(nz, 4, [&](std::size_t z0, std::size_t z1) {
        for (std::size_t z = z0; z < z1; ++z) {
            bool keep = rows.empty();
            // Skipped slices stay 0 in both masks, so growth cannot pass through them. Without
            // rows the whole grid is used.
            for (const CrownRow& r : rows) keep = keep || (r.bottom - ROOT_MM < z_mm[z] && z_mm[z] < r.top + ROOT_MM);
            if (!keep) continue;
            const float* s = a.slice(z);
            std::uint8_t* h = high.data() + z * plane;
            std::uint8_t* l = low.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i) {
                h[i] = s[i] > t_high;
                l[i] = s[i] > t_low;
            }
        }
    });
    // Growing from high inside low keeps the dimmer parts of a tooth but drops dense bone that
    // touches no tooth-bright voxel. The opening that follows cuts thin bridges.
    const Mask3 grown = imaging::reconstruct_by_dilation(high, low);
    const Mask3 opened = imaging::open(grown, imaging::Kernel::ball(1));
    // The high voxels left after the opening, written over `high`, which is not read again.
    Mask3& marker = high;
    imaging::parallel_for(nz, 4, [&](std::size_t z0, std::size_t z1) {
        std::uint8_t* m = marker.data();
        const std::uint8_t* o = opened.data();
        for (std::size_t i = z0 * plane; i < z1 * plane; ++i) m[i] = m[i] && o[i];
    });
    // The opening may have cut off pieces that were held only by a bridge. Growing again from the
    // surviving bright voxels leaves those pieces out, and holes are filled last so that they are
    // judged on the final shape.
    return imaging::fill_holes(imaging::reconstruct_by_dilation(marker, opened));
}

}  // namespace qv::teeth_seg
