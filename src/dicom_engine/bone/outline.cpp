// The bone outline of a site on its cross-section, and the sinus floor above an upper site.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/numeric.h"
#include "dicom_engine/bone/bone.h"

namespace qv::bone {

namespace {

// Pixels outside the scan: never bone and always air in the outline, never air for the sinus.
constexpr float OUTSIDE_LOW = -1000000000.0f;
constexpr float OUTSIDE_HIGH = 1000000000.0f;

// Rounds to whole pixels, so every limit given in millimetres holds only to about half a STEP.
int pixels_of(double mm) { return static_cast<int>(qv::rint_index(mm / STEP)); }

}  // namespace

// Joins the walls row by row: a gap between two neighbouring set pixels is filled when it is short
// enough and holds little air. Gaps are found in `part` and written to `out`, and both masks must
// have the same size.
Mask bridge_walls(const Mask& part, const Mask& is_air) {
    Mask out = part;
    const int limit = pixels_of(MAX_BRIDGE_MM);
    const int air_limit = pixels_of(MAX_AIR_IN_BRIDGE_MM);
    std::vector<std::size_t> set;
    for (std::size_t r = 0; r < part.rows; ++r) {
        set.clear();
        for (std::size_t c = 0; c < part.cols; ++c)
            if (part(r, c)) set.push_back(c);
        for (std::size_t k = 1; k < set.size(); ++k) {
            const std::size_t a = set[k - 1], b = set[k];
            // Columns are collected in ascending order, so the unsigned difference cannot wrap.
            // Columns 3 and 7 give a gap of 3, the pixels 4 to 6.
            const std::size_t gap = b - a - 1;
            if (gap == 0 || gap > static_cast<std::size_t>(limit)) continue;
            int air = 0;
            // Air is totalled over the whole gap, so scattered air pixels count as much as one
            // run.
            for (std::size_t c = a + 1; c < b; ++c) air += is_air(r, c) ? 1 : 0;
            if (air > air_limit) continue;
            for (std::size_t c = a + 1; c < b; ++c) out(r, c) = 1;
        }
    }
    return out;
}

// Thresholds and closes the section, keeps the tall parts near the axis, joins those beside the
// seed, then fills the inside and takes the air out again. `bb` needs one entry for each column of
// `img`. The result is empty when no part qualifies.
std::optional<Mask> segment_bone(const Section& img, double thr, std::span<const double> bb) {
    const std::size_t h = img.rows, w = img.cols;
    Section filled = img;
    // NaN fails both the bone and the air comparison; left in place, such a pixel could be filled
    // in and stay in the mask.
    for (float& v : filled.pixels)
        if (std::isnan(v)) v = OUTSIDE_LOW;

    const double level = single_level(thr);
    Mask cortex(h, w);
    for (std::size_t k = 0; k < filled.pixels.size(); ++k)
        cortex.pixels[k] = static_cast<double>(filled.pixels[k]) > level ? 1 : 0;
    const int steps = pixels_of(CLOSE_MM);
    // Growing before shrinking closes narrow cracks in the cortex. The opposite order would erase
    // thin walls instead.
    const Mask closed = erode(dilate(cortex, steps), steps);

    std::vector<Component> parts;
    for (Component& comp : components(closed)) {
        const bool near_axis = std::any_of(comp.cols.begin(), comp.cols.end(), [&](int c) {
            return std::fabs(bb[static_cast<std::size_t>(c)]) <= WALL_SEARCH_MM;
        });
        if (!near_axis) continue;
        const auto [lo, hi] = std::minmax_element(comp.rows.begin(), comp.rows.end());
        // The height is the distance between the outer rows, not their count: rows 10 to 30
        // measure 20 steps.
        if (static_cast<double>(*hi - *lo) * STEP >= MIN_BONE_HEIGHT) parts.push_back(std::move(comp));
    }
    // The seed is taken from order[0] below, so an empty list has to leave here.
    if (parts.empty()) return std::nullopt;

    // Read from `img` and not from `filled`, whose replaced pixels are finite and would drag the
    // median down. This call refuses a section with too few finite values.
    const double air = single_level(air_level(img));
    Mask is_air(h, w);
    for (std::size_t k = 0; k < filled.pixels.size(); ++k)
        is_air.pixels[k] = static_cast<double>(filled.pixels[k]) < air ? 1 : 0;

    // Closest to the crown axis first; among equally close parts the larger one.
    std::vector<double> key(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        double nearest = std::numeric_limits<double>::infinity();
        for (int c : parts[p].cols) nearest = std::min(nearest, std::fabs(bb[static_cast<std::size_t>(c)]));
        key[p] = nearest - static_cast<double>(parts[p].size());
    }
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });

    auto row_range = [](const Component& c) {
        const auto [lo, hi] = std::minmax_element(c.rows.begin(), c.rows.end());
        return std::pair<int, int>{*lo, *hi};
    };
    const Component& seed = parts[order[0]];
    // The seed's rows stay the yardstick for all other parts, so parts cannot chain on through one
    // another.
    const auto [low, high] = row_range(seed);
    Mask merged(h, w);
    auto paint = [&](const Component& c) {
        for (std::size_t k = 0; k < c.size(); ++k)
            merged(static_cast<std::size_t>(c.rows[k]), static_cast<std::size_t>(c.cols[k])) = 1;
    };
    paint(seed);
    for (std::size_t p = 1; p < order.size(); ++p) {
        const Component& part = parts[order[p]];
        const auto [lo, hi] = row_range(part);
        const int overlap = std::min(high, hi) - std::max(low, lo);
        // The shared rows must reach half the height of the shorter part. Against a seed on rows
        // 10 to 50, a part on 30 to 70 shares 20 of 40 and joins; one on 40 to 70 shares 10 of 30
        // and does not. Disjoint rows give a negative overlap.
        if (static_cast<double>(overlap) >= 0.5 * static_cast<double>(std::min(high - low, hi - lo))) paint(part);
    }

    // Bridging comes first: it can close an open ring of walls, whose inside then counts as a
    // hole.
    Mask mask = fill_holes(bridge_walls(merged, is_air));
    // Closing, bridging and filling can all cover air, so it is removed last.
    for (std::size_t k = 0; k < mask.pixels.size(); ++k)
        if (is_air.pixels[k]) mask.pixels[k] = 0;
    return mask;
}

// Lowest means the smallest z of the grid point in the volume, not the row in the section. The
// result is empty when no air region is large enough and near enough to the axis.
std::optional<Vec3> sinus_floor(const Section& img, const Grid& grid, int i0) {
    const std::size_t h = img.rows, w = img.cols;
    const double air = single_level(air_level(img));
    Mask is_air(h, w);
    for (std::size_t k = 0; k < img.pixels.size(); ++k) {
        const float v = std::isnan(img.pixels[k]) ? OUTSIDE_HIGH : img.pixels[k];
        is_air.pixels[k] = static_cast<double>(v) < air ? 1 : 0;
    }
    // Air on the crown's side of the crest is the mouth.
    const std::size_t cleared = std::min(h, static_cast<std::size_t>(std::max(i0 + 1, 0)));
    std::fill(is_air.pixels.begin(), is_air.pixels.begin() + static_cast<std::ptrdiff_t>(cleared * w), 0);

    std::optional<Vec3> best;
    for (const Component& comp : components(is_air)) {
        if (static_cast<double>(comp.size()) * STEP * STEP < SINUS_MIN_AREA) continue;
        const bool near_axis = std::any_of(comp.cols.begin(), comp.cols.end(), [&](int c) {
            return std::fabs(grid.bb[static_cast<std::size_t>(c)]) <= SINUS_AXIS_MM;
        });
        if (!near_axis) continue;
        std::size_t k = 0;
        for (std::size_t q = 1; q < comp.size(); ++q) {
            const double zq = grid.at(static_cast<std::size_t>(comp.rows[q]), static_cast<std::size_t>(comp.cols[q]))[2];
            const double zk = grid.at(static_cast<std::size_t>(comp.rows[k]), static_cast<std::size_t>(comp.cols[k]))[2];
            // The strict comparison keeps the first of equally low pixels, so the answer depends
            // on the order components() delivers.
            if (zq < zk) k = q;
        }
        const Vec3& p = grid.at(static_cast<std::size_t>(comp.rows[k]), static_cast<std::size_t>(comp.cols[k]));
        if (!best || p[2] < (*best)[2]) best = p;
    }
    return best;
}

}  // namespace qv::bone
