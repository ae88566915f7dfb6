// The three checks at a planned site: the bone measurement under a crown, the implant wall check and
// the implant's distance to air.
#include "dicom_engine/bone/bone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "core/errors.h"
#include "core/numeric.h"

namespace qv::bone {

namespace {

constexpr const char* NO_OUTLINE = "No bone outline found under this crown centre.";
// Floor for the height of the zone's cone. With an apical margin of 0 the cone test in zone_gap
// would otherwise divide by zero.
constexpr double LEAST_CONE_HEIGHT = 1e-06;
// Must divide 360 evenly to keep the directions evenly spaced; 360 / 15 gives 24 of them.
constexpr double DEGREES_PER_ANGLE = 15.0;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// A division, not a product with the reciprocal, which can differ in the last bit.
Vec3 divided(const Vec3& a, double s) { return {a[0] / s, a[1] / s, a[2] / s}; }
// The order of the arguments sets the sign. For two perpendicular unit vectors the result already
// has unit length, which implant_sinus relies on for e1.
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double round1(double x) { return qv::py_round(x, 1); }

struct MeanSd {
    double mean = 0.0, sd = 0.0;
};

// Mean and population standard deviation of single-precision values, in single precision.
MeanSd mean_sd32(const std::vector<float>& v) {
    // With no usable sample the mean and deviation stay 0, so measure reports density 0 and the
    // class "Below D4" instead of dividing by zero.
    if (v.empty()) return {};
    const float n = static_cast<float>(v.size());
    const float total = sum_f32(v);
    const float mean = static_cast<float>(static_cast<double>(total) / static_cast<double>(v.size()));
    const float centre = total / n;
    std::vector<float> sq(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        const float d = v[k] - centre;
        sq[k] = d * d;
    }
    // Divides by n, not n - 1: for the values 1 and 3 the squared deviations are 1 and 1, so the
    // variance is 1 and the deviation 1.
    const float var = static_cast<float>(static_cast<double>(sum_f32(sq)) /
                                         static_cast<double>(v.size()));
    return {static_cast<double>(mean), static_cast<double>(std::sqrt(var))};
}

// Maximal runs of consecutive set columns of one mask row, as (first, last).
std::vector<std::pair<int, int>> bone_runs(const Mask& mask, std::size_t row) {
    // Set columns 3, 4, 5 and 9 give (3, 5) and (9, 9); a row without bone gives an empty list.
    // Runs come out in ascending column order, lingual to buccal.
    std::vector<std::pair<int, int>> runs;
    for (std::size_t c = 0; c < mask.cols; ++c) {
        if (!mask(row, c)) continue;
        const int col = static_cast<int>(c);
        if (!runs.empty() && runs.back().second == col - 1) runs.back().second = col;
        else runs.emplace_back(col, col);
    }
    return runs;
}

// An outline can be present and still have no set pixel, so measure asks this as well as whether
// there is an outline.
bool any_bone(const Mask& mask) {
    return std::any_of(mask.pixels.begin(), mask.pixels.end(), [](std::uint8_t v) { return v != 0; });
}

// The section through `center` spanned by e2 and e3, the threshold used on it (the one sent, else
// its cortical level) and the bone outline at that threshold.
struct OutlinedSection {
    Grid grid;
    Section image;
    // Unrounded: the outline and the metal test use this value, while the answers carry it rounded
    // to 0.1.
    double threshold;
    std::optional<Mask> outline;
};

// Shared by measure and implant_check, so both judge the same site on the same kind of section.
// The order matters: the image is sampled at the grid's points, the automatic threshold is read
// from the image, and the outline needs both.
OutlinedSection outlined_section(const sessions::Volume& volume, const Vec3& center, const Vec3& e2, const Vec3& e3,
                                 std::optional<double> thr_given) {
    OutlinedSection s{plane_grid(center, e2, e3), {}, 0.0, std::nullopt};
    s.image = section_image(volume, s.grid);
    s.threshold = thr_given ? *thr_given : cortical_threshold(s.image);
    s.outline = segment_bone(s.image, s.threshold, s.grid.bb);
    return s;
}

}  // namespace

// The limits are not symmetric: exactly 1250 is D2, while 850, 350 and 150 each belong to the
// denser class. A NaN fails each comparison and ends as "Below D4".
std::string misch_class(double value) {
    if (value > 1250.0) return "D1";
    if (value >= 850.0) return "D2";
    if (value >= 350.0) return "D3";
    if (value >= 150.0) return "D4";
    return "Below D4";
}

// Picks one column of the section as the axis, finds the first bone run down it, and derives
// height, widths, density and sinus floor from that run's two ends. The axes must be unit length
// and perpendicular for the results to be in mm, since they are used as given.
Measurement measure(const sessions::Volume& volume, const Vec3& center, const Vec3& e1, const Vec3& e2,
                    const Vec3& e3, std::optional<double> thr_given) {
    const OutlinedSection section = outlined_section(volume, center, e2, e3, thr_given);
    const Grid& grid = section.grid;
    const Section& img = section.image;
    const double thr = section.threshold;
    const std::optional<Mask>& outline = section.outline;

    Measurement m;
    // Set before the early return, so an answer without bone still tells which threshold was used.
    m.threshold = round1(thr);
    // An outline left empty by the air clearing (a sent threshold below the air level) has no
    // bone to measure either.
    if (!outline || !any_bone(*outline)) {
        m.warnings = {NO_OUTLINE};
        return m;
    }
    const Mask& bone = *outline;
    m.found = true;
    m.warnings = {NERVE_WARNING};
    // Depth grows along -e3, so a point at depth d is the centre plus d times this vector.
    const Vec3 apical = scaled(e3, -1.0);
    const std::size_t rows = bone.rows, cols = bone.cols;
    // With 151 columns this is 75, the column at offset 0.
    const std::size_t middle = cols / 2;

    auto column_has_bone = [&](std::size_t c) {
        for (std::size_t r = 0; r < rows; ++r)
            if (bone(r, c)) return true;
        return false;
    };
    std::size_t axis = middle;
    if (!column_has_bone(middle)) {
        // At least one column has bone here, because an empty outline has already returned. The
        // strict comparison below keeps the first column on a tie, so bone equally far on both
        // sides is taken on the lingual one.
        std::size_t best_distance = std::numeric_limits<std::size_t>::max();
        for (std::size_t c = 0; c < cols; ++c) {
            if (!column_has_bone(c)) continue;
            const std::size_t distance = c > middle ? c - middle : middle - c;
            if (distance < best_distance) {
                best_distance = distance;
                axis = c;
            }
        }
        char text[128];
        std::snprintf(text, sizeof text, "Crown axis misses the bone by %.1f mm: height was taken at the nearest bone.",
                      std::fabs(grid.bb[axis]));
        m.warnings.emplace_back(text);
    }

    // The value rows means no bone met yet. Only the first run from the top counts: bone in rows
    // 30 to 80 and 90 to 120 gives i0 = 30 and i1 = 80, and the gap ends the search.
    std::size_t i0 = rows, i1 = rows;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!bone(r, axis)) continue;
        if (i0 == rows) i0 = i1 = r;
        else if (r == i1 + 1) i1 = r;
        else break;
    }
    // Depth 0 on the chosen column, which differs from the centre when the axis was moved to the
    // nearest bone.
    const Vec3 base = add(center, scaled(e2, grid.bb[axis]));
    m.crest = add(base, scaled(apical, grid.dd[i0]));
    m.end = add(base, scaled(apical, grid.dd[i1]));
    // Measured between pixel centres: rows 30 to 80 are 50 steps of 0.2 mm, so 10 mm, and a run of
    // a single row has height 0.
    const double height = grid.dd[i1] - grid.dd[i0];
    m.height_mm = round1(height);
    m.crest_depth_mm = round1(grid.dd[i0]);

    if (grid.dd[i0] <= 0.0)
        m.warnings.emplace_back("Crown centre is at or below the crest: check the position, or a tooth may still be present.");
    // Pixels outside the scan are NaN and are skipped; any_value keeps a column with nothing but
    // NaN from being compared with the metal level.
    float highest = -std::numeric_limits<float>::infinity();
    bool any_value = false;
    for (std::size_t r = i0; r <= i1; ++r) {
        const float v = img(r, axis);
        if (std::isnan(v)) continue;
        highest = any_value ? std::max(highest, v) : v;
        any_value = true;
    }
    if (any_value && static_cast<double>(highest) > thr + METAL_ABOVE_SOFT)
        m.warnings.emplace_back("Metal or a restored tooth is on the crown axis: this site may not be edentulous.");
    if (i1 >= rows - 1) m.warnings.emplace_back("Height reached the 40 mm search limit.");

    for (double level : WIDTH_LEVELS) {
        // Compares with the unrounded height, so a level just below the end of the bone is left
        // out even if the rounded height would reach it.
        if (level > height) continue;
        // Turns a depth back into a row. With the crest at 1.0 mm and a level of 2.0, (1.0 + 2.0 +
        // 5.0) / 0.2 is row 40.
        const double index = qv::rint((grid.dd[i0] + level - grid.dd[0]) / STEP);
        if (!(index >= 0.0 && index < static_cast<double>(rows))) continue;
        const std::size_t r = static_cast<std::size_t>(index);
        const auto runs = bone_runs(bone, r);
        if (runs.empty()) continue;
        const int a = static_cast<int>(axis);
        std::size_t chosen = runs.size();
        for (std::size_t k = 0; k < runs.size(); ++k)
            if (runs[k].first <= a && a <= runs[k].second) chosen = k;
        if (chosen == runs.size()) {
            int best = std::numeric_limits<int>::max();
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const int distance = std::min(std::abs(runs[k].first - a), std::abs(runs[k].second - a));
                if (distance < best) {
                    best = distance;
                    chosen = k;
                }
            }
        }
        const auto [first, last] = runs[chosen];
        const Vec3 depth_point = add(center, scaled(apical, grid.dd[r]));
        Width wd;
        wd.level_mm = level;
        // Columns rise toward +e2, so the last column of a run is the buccal wall and the first
        // the lingual one. Columns 60 to 90 give 30 steps, or 6.0 mm.
        wd.width_mm = round1(grid.bb[static_cast<std::size_t>(last)] - grid.bb[static_cast<std::size_t>(first)]);
        wd.buccal = add(depth_point, scaled(e2, grid.bb[static_cast<std::size_t>(last)]));
        wd.lingual = add(depth_point, scaled(e2, grid.bb[static_cast<std::size_t>(first)]));
        m.widths.push_back(wd);
    }
    // Stays unset when no level was measured, as with bone less than 1.5 mm high.
    for (const Width& wd : m.widths)
        if (!m.min_width_mm || wd.width_mm < *m.min_width_mm) m.min_width_mm = wd.width_mm;

    // Density cylinder below the crest: every depth, radius and angle, the 24 points of radius 0
    // of a depth included.
    const double depth = std::min(height, DENSITY_DEPTH);
    // The range leaves out its end, so one more step is added to take in the full depth; the radii
    // below do the same.
    const std::vector<double> depths = qv::arange(0.0, depth + STEP, STEP);
    const std::vector<double> radii = qv::arange(0.0, DENSITY_RADIUS + STEP, STEP);
    // 360 itself is left out, as it would repeat the direction of 0.
    const std::vector<double> angles = qv::arange(0.0, 360.0, DEGREES_PER_ANGLE);
    std::vector<Vec3> points;
    points.reserve(depths.size() * radii.size() * angles.size());
    for (double z : depths) {
        for (double rho : radii) {
            for (double degrees : angles) {
                const double theta = degrees * (std::numbers::pi / 180.0);
                points.push_back(add(add(add(m.crest, scaled(apical, z)), scaled(e1, rho * std::cos(theta))),
                                     scaled(e2, rho * std::sin(theta))));
            }
        }
    }
    // Density is read from the volume's nearest voxels, not from the smoothed section image.
    std::vector<float> values = sample(volume, points);
    // Must come before the mean: one NaN from a point outside the scan would turn both results
    // into NaN.
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    const MeanSd density = mean_sd32(values);
    m.density_mean = qv::rint(density.mean);
    m.density_sd = qv::rint(density.sd);
    // Classed by the unrounded mean: 849.6 is reported as 850 but classed D3.
    m.misch_class = misch_class(density.mean);

    // Looked for only when the apical direction points up in the volume, as at an upper site.
    if (apical[2] > 0.0) m.sinus_floor = sinus_floor(img, grid, static_cast<int>(i0));
    return m;
}

// Walks the section rows along the implant's length and keeps the thinnest wall on each side of
// it. The platform is depth 0 and the implant axis is the middle column; unlike measure, it does
// not move to nearby bone.
WallCheck implant_check(const sessions::Volume& volume, const Vec3& platform, const Vec3& e2, const Vec3& e3,
                        double diameter, double length, std::optional<double> thr_given) {
    const OutlinedSection section = outlined_section(volume, platform, e2, e3, thr_given);
    const Grid& grid = section.grid;
    const std::optional<Mask>& outline = section.outline;
    WallCheck w;
    w.threshold = round1(section.threshold);
    if (!outline) return w;
    w.found = true;
    const double radius = diameter / 2.0;
    const int middle = static_cast<int>(grid.cols() / 2);
    int outside = 0;
    for (std::size_t r = 0; r < grid.rows(); ++r) {
        const double d = grid.dd[r];
        // Keeps the rows from platform to apex, both included; for a 10 mm implant these are
        // depths 0 to 10.
        if (!(d >= 0.0 && d <= length)) continue;
        bool inside = false;
        for (const auto& [first, last] : bone_runs(*outline, r)) {
            // Only the run that contains the implant axis counts; bone lying wholly to one side
            // does not hold the implant at this depth.
            if (first > middle || middle > last) continue;
            inside = true;
            // Bone from the axis to the wall, less the implant's radius: a wall at 5 mm and a
            // radius of 2 leave 3 mm. A negative value means the implant reaches past the outline.
            const double buccal = grid.bb[static_cast<std::size_t>(last)] - radius;
            // Lingual offsets are negative, hence the sign change: a wall at -4 mm and a radius of
            // 2 leave 2 mm.
            const double lingual = -grid.bb[static_cast<std::size_t>(first)] - radius;
            if (!w.buccal_min_mm || buccal < *w.buccal_min_mm) w.buccal_min_mm = buccal;
            if (!w.lingual_min_mm || lingual < *w.lingual_min_mm) w.lingual_min_mm = lingual;
        }
        if (!inside) ++outside;
    }
    // Rounded only after the loop, so the minimum is chosen among exact values.
    if (w.buccal_min_mm) w.buccal_min_mm = round1(*w.buccal_min_mm);
    if (w.lingual_min_mm) w.lingual_min_mm = round1(*w.lingual_min_mm);
    w.length_outside_bone_mm = round1(static_cast<double>(outside) * STEP);
    return w;
}

// Returns infinity for an empty list, so implant_sinus calls it only once enough air points are
// found.
double gap(std::span<const AirPoint> air, double radius, double length) {
    double best = std::numeric_limits<double>::infinity();
    for (const AirPoint& p : air) {
        const double side = p.rho - radius;
        const double beyond = p.u - length;
        const double side_out = std::max(side, 0.0);
        // Up to the apex depth only the distance to the side counts. Past it the distance is to
        // the flat end: with radius 2 and length 10, a point at rho 5 and u 14 is 3 out and 4
        // beyond, so 5 mm away.
        const double d = beyond <= 0.0 ? side : std::sqrt(beyond * beyond + side_out * side_out);
        best = std::min(best, d);
    }
    return best;
}

// Works in the half-plane of (rho, u), where the zone's boundary is two segments: the cylinder's
// side and the slope of the cone down to its tip.
double zone_gap(std::span<const AirPoint> air, double zone_radius, double length, double apical) {
    const double R = zone_radius, L = length, A = std::max(apical, LEAST_CONE_HEIGHT);
    // Distance of a (rho, u) point to the segment from a to b in the same half-plane.
    auto seg = [](const AirPoint& p, double a_rho, double a_u, double b_rho, double b_u) {
        const double d_rho = b_rho - a_rho, d_u = b_u - a_u;
        // Position of the point's projection along the segment, 0 at a and 1 at b; clamping it
        // makes points past an end measure to that end.
        double t = ((p.rho - a_rho) * d_rho + (p.u - a_u) * d_u) / (d_rho * d_rho + d_u * d_u);
        // A side of zero length (a zone without width or length) is its one point.
        if (std::isnan(t)) t = 0.0;
        t = std::clamp(t, 0.0, 1.0);
        const double e_rho = p.rho - a_rho - t * d_rho, e_u = p.u - a_u - t * d_u;
        return std::sqrt(e_rho * e_rho + e_u * e_u);
    };
    double best = std::numeric_limits<double>::infinity();
    for (const AirPoint& p : air) {
        const double dist = std::min(seg(p, R, 0.0, R, L), seg(p, R, L, 0.0, L + A));
        // The cone's radius shrinks linearly to 0 at L + A. With R = 4, L = 10 and A = 2, the
        // limit at u = 11 is 4 * (12 - 11) / 2 = 2.
        const bool inside = p.u <= L ? p.rho <= R : (p.u <= L + A && p.rho <= R * (L + A - p.u) / A);
        // Inside points count as negative, so the minimum is the deepest air point if some air
        // lies inside, else the nearest one outside.
        best = std::min(best, inside ? -dist : dist);
    }
    return best;
}

// Counts the points from the range formulas without building them, so the cost is known
// beforehand; it must stay in step with the ranges in implant_sinus. Diameter 6, length 15 and
// margins of 3 give a reach of 11, 45 points across and 43 layers, so 43 * 45 * 45 = 87075.
// Doubles avoid integer overflow for huge sizes.
double sinus_samples(double diameter, double length, double lateral, double apical) {
    const double reach = diameter / 2.0 + lateral + SINUS_SEARCH_MM;
    const double layers = std::max(0.0, std::ceil((length + apical + SINUS_SEARCH_MM + SINUS_BOX_END - SINUS_BEYOND_MM) /
                                                  SINUS_BOX_STEP));
    const double across = std::max(0.0, std::ceil((2 * reach + SINUS_BOX_END) / SINUS_BOX_STEP));
    return layers * across * across;
}

// Normalises the axes, takes the air level from the section through the platform, collects the
// points below it in a box around the implant, and measures these against the implant and its
// safety zone.
SinusDistance implant_sinus(const sessions::Volume& volume, const Vec3& platform, const Vec3& e2_given,
                            const Vec3& e3_given, double diameter, double length, double lateral, double apical) {
    const double n3 = std::sqrt(dot(e3_given, e3_given));
    // Written as a negated comparison so that a NaN length is refused too.
    if (!(n3 > 0.0) || !std::isfinite(n3)) throw Refused(RefusalKind::bad_input, "The implant axis e3 must have a length.");
    const Vec3 e3 = divided(e3_given, n3);
    // Removes the part of e2 that runs along e3, leaving it perpendicular; if nothing is left, the
    // two were parallel and the check below refuses.
    Vec3 e2 = add(e2_given, scaled(e3, -dot(e2_given, e3)));
    const double n2 = std::sqrt(dot(e2, e2));
    if (!(n2 > 0.0) || !std::isfinite(n2))
        throw Refused(RefusalKind::bad_input, "The buccal axis e2 must not be parallel to the implant axis e3.");
    e2 = divided(e2, n2);
    const Vec3 e1 = cross(e3, e2);

    const double air = single_level(air_level(section_image(volume, plane_grid(platform, e2, e3))));
    const double radius = diameter / 2.0;
    const double reach = radius + lateral + SINUS_SEARCH_MM;
    // Starts 2 mm past the platform, so air nearer to it is not counted. The extra half step keeps
    // the last value: an end of 23.25 still includes 23.0.
    const std::vector<double> us =
        qv::arange(SINUS_BEYOND_MM, length + apical + SINUS_SEARCH_MM + SINUS_BOX_END, SINUS_BOX_STEP);
    const std::vector<double> across = qv::arange(-reach, reach + SINUS_BOX_END, SINUS_BOX_STEP);

    // Sampled one axial layer at a time, so the memory of a request stays small.
    std::vector<Vec3> points;
    // layer[k] holds the (u, rho) of points[k], so both must be filled in the same order and
    // cleared together.
    std::vector<AirPoint> layer, air_points;
    points.reserve(across.size() * across.size());
    layer.reserve(points.capacity());
    for (double u : us) {
        points.clear();
        layer.clear();
        for (double x : across) {
            for (double y : across) {
                points.push_back(add(add(add(platform, scaled(e3, -u)), scaled(e1, x)), scaled(e2, y)));
                layer.push_back({u, std::sqrt(x * x + y * y)});
            }
        }
        const std::vector<float> values = sample(volume, points);
        for (std::size_t k = 0; k < values.size(); ++k)
            // Points outside the scan sample as NaN, which is never below the air level.
            if (static_cast<double>(values[k]) < air) air_points.push_back(layer[k]);
    }

    SinusDistance s;
    // Fewer than 12 air points count as no sinus found, and both distances stay 0; callers must
    // look at found first.
    if (air_points.size() < SINUS_MIN_POINTS) return s;
    s.found = true;
    s.gap = round1(gap(air_points, radius, length));
    // The lateral margin widens the cylinder, while the apical margin becomes the height of the
    // cone beyond the apex.
    s.zone_gap = round1(zone_gap(air_points, radius + lateral, length, apical));
    return s;
}

}  // namespace qv::bone
