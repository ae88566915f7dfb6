// Crown seeds from the axial footprints of the crown sets, and the marker watershed of a mask.
#include "dicom_engine/teeth_seg/seeds.h"

#include <algorithm>

#include "core/numeric.h"
#include "imaging/itk.h"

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
        CrownSet s{Mask3(a.nz(), a.ny(), a.nx()), r.jaw, (r.bottom + r.top) / 2};
        for (std::size_t z = 0; z < a.nz(); ++z) {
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
    const std::vector<CrownSet> sets = crown_sets ? *crown_sets : sets_of_rows(mask, a, thr_tooth, z_mm, rows);
    const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx(), plane = ny * nx;
    const double enamel = single_level(thr_enamel);
    Seeds out;
    out.image = Array3<std::int32_t>(nz, ny, nx);
    std::int32_t k = 0;
    for (const CrownSet& set : sets) {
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
        if (foot_px < 20) continue;

        const Image2<float> dist = imaging::signed_maurer_distance(
            foot, {.inside_is_positive = true, .squared_distance = false, .use_image_spacing = false});
        const double h = std::max(1.0, 0.8 / vsp[0]);
        Mask2 peaks = imaging::regional_maxima(imaging::h_maxima(dist, h), {.fully_connected = true});
        for (std::size_t i = 0; i < plane; ++i) peaks.pixels[i] = peaks.pixels[i] && foot.pixels[i];
        const imaging::Labels2 markers = imaging::connected_components(peaks, imaging::Connectivity::full);
        Image2<std::int32_t> regions = imaging::watershed_from_markers(
            imaging::invert_intensity(dist, 255.0), markers.image,
            {.mark_watershed_line = true, .fully_connected = false});
        for (std::size_t i = 0; i < plane; ++i)
            if (!foot.pixels[i]) regions.pixels[i] = 0;

        // Bright enamel per column, in the mask and the crown's slices.
        std::vector<std::int64_t> bright_column(plane, 0);
        for (std::size_t z = 0; z < nz; ++z) {
            if (!crown_slice[z]) continue;
            const float* g = a.slice(z);
            const std::uint8_t* m = mask.data() + z * plane;
            for (std::size_t i = 0; i < plane; ++i) bright_column[i] += m[i] && g[i] > enamel;
        }
        const std::int32_t cells = *std::max_element(regions.pixels.begin(), regions.pixels.end());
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
            if (area[u] == 0 || double(area[u]) * vsp[0] * vsp[1] < 4.0) continue;
            if (column[u] == 0) continue;
            if (double(bright[u]) < 0.08 * double(column[u])) continue;
            label[u] = ++k;
            Foot f{Mask2(ny, nx), set.jaw, set.level};
            for (std::size_t i = 0; i < plane; ++i) f.footprint.pixels[i] = regions.pixels[i] == v;
            out.feet.emplace(k, std::move(f));
        }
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

Array3<std::int32_t> mask_watershed(const Mask3& mask, const Array3<std::int32_t>& markers, int pad) {
    const std::array<std::size_t, 3> n = mask.shape();  // z, y, x
    Array3<std::int32_t> out(n[0], n[1], n[2]);
    std::array<std::size_t, 3> lo{n[0], n[1], n[2]}, hi{0, 0, 0};
    bool any = false;
    for (std::size_t z = 0; z < n[0]; ++z)
        for (std::size_t y = 0; y < n[1]; ++y) {
            const std::uint8_t* row = &mask(z, y, 0);
            for (std::size_t x = 0; x < n[2]; ++x)
                if (row[x]) {
                    any = true;
                    lo = {std::min(lo[0], z), std::min(lo[1], y), std::min(lo[2], x)};
                    hi = {std::max(hi[0], z), std::max(hi[1], y), std::max(hi[2], x)};
                }
        }
    if (!any) return out;
    const std::size_t p = std::size_t(std::max(pad, 0));
    for (int d = 0; d < 3; ++d) {
        lo[d] = lo[d] >= p ? lo[d] - p : 0;
        hi[d] = std::min(hi[d] + p + 1, n[d]);  // exclusive
    }
    const std::size_t bz = hi[0] - lo[0], by = hi[1] - lo[1], bx = hi[2] - lo[2];
    Mask3 box(bz, by, bx);
    Array3<std::int32_t> marks(bz, by, bx);
    bool marked = false;
    for (std::size_t z = 0; z < bz; ++z)
        for (std::size_t y = 0; y < by; ++y) {
            std::copy_n(&mask(z + lo[0], y + lo[1], lo[2]), bx, &box(z, y, 0));
            std::copy_n(&markers(z + lo[0], y + lo[1], lo[2]), bx, &marks(z, y, 0));
            for (std::size_t x = 0; x < bx; ++x) marked = marked || marks(z, y, x) > 0;
        }
    if (!marked) return out;
    for (std::size_t i = 0; i < marks.size(); ++i) marks.data()[i] = std::max(marks.data()[i], 0);
    const Array3<float> dist = imaging::signed_maurer_distance(
        box, {.inside_is_positive = true, .squared_distance = false, .use_image_spacing = false});
    const Array3<std::int32_t> labels = imaging::watershed_from_markers(
        imaging::invert_intensity(dist, 255.0), marks, {.mark_watershed_line = false, .fully_connected = true});
    for (std::size_t z = 0; z < bz; ++z)
        for (std::size_t y = 0; y < by; ++y) std::copy_n(&labels(z, y, 0), bx, &out(z + lo[0], y + lo[1], lo[2]));
    return out;
}

}  // namespace qv::teeth_seg
