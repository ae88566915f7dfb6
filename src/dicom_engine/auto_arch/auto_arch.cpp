// The automatic lower-arch proposal. Its mask work runs on small 2-D images through the shared mask
// operations: face connectivity, components numbered in raster order of their first pixel, holes
// filled where the background cannot reach the border through shared edges.
#include "dicom_engine/auto_arch/auto_arch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>

#include "core/errors.h"
#include "core/numeric.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::auto_arch {

namespace {

// The bone level as the 32-bit values meet it: a 32-bit array compared with a plain float compares in
// single precision, so a value equal to the level's single-precision rounding is not above it.
float bone_level(double thr) { return static_cast<float>(thr); }

// `slice` must hold rows * cols values in row order. Only values strictly above the level count as
// bone.
Mask bone_of(const float* slice, std::size_t rows, std::size_t cols, double thr) {
    Mask m(rows, cols);
    const float level = bone_level(thr);
    for (std::size_t i = 0; i < rows * cols; ++i) m.pixels[i] = slice[i] > level ? 1 : 0;
    return m;
}


}  // namespace

// Picks the largest component that is wide and deep enough yet fills little of its bounding box,
// as a curved band does. A larger but compact piece fails the fill test and does not hide a
// smaller arch.
std::optional<Mask> arch_part(const Mask& mask, double vox) {
    if (mask.rows == 0 || mask.cols == 0) return std::nullopt;
    const Labels labels = label_components(mask);
    const std::vector<imaging::Extent> shapes = imaging::extents(labels);
    std::int32_t best = 0;
    std::int64_t best_size = 0;
    // Label 0 is the background, so components start at 1 and 0 can stand for "nothing found" in
    // `best`.
    for (std::int32_t l = 1; l <= labels.count; ++l) {
        const imaging::Extent& s = shapes[static_cast<std::size_t>(l)];
        // The extents are inclusive, hence the +1: 10 to 109 is 100 pixels, which is 80 mm at 0.8
        // mm per pixel.
        const double w = static_cast<double>(s.hi[0] - s.lo[0] + 1), h = static_cast<double>(s.hi[1] - s.lo[1] + 1);
        if (s.size > best_size && w * vox >= MIN_WIDTH_MM && h * vox >= MIN_DEPTH_MM &&
            static_cast<double>(s.size) / (w * h) < MAX_FILL) {
            best = l;
            best_size = s.size;
        }
    }
    if (!best) return std::nullopt;
    return imaging::label_mask(labels, best);
}

// Sends one ray per degree from a centre at the part's last row and takes the middle of the first
// stretch of bone on each. The points come out in ray order, which `even_points` relies on.
std::vector<Point2> mid_line(const Mask& part) {
    const std::size_t rows = part.rows, cols = part.cols;
    std::vector<double> columns;
    double cy = 0.0;
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < cols; ++x)
            if (part(y, x)) {
                columns.push_back(static_cast<double>(x));
                // Rows are scanned in rising order, so `cy` ends as the last row that holds a part
                // pixel, while `cx` becomes the mean column of all part pixels.
                cy = static_cast<double>(y);
            }
    std::vector<Point2> points;
    if (columns.empty()) return points;
    const double cx = mean(columns);
    // The rays advance by half pixels, so twice the longer side reaches about that side's length:
    // 240 steps cover 119.5 pixels on a 100 by 120 mask.
    const std::size_t radii = 2 * std::max(rows, cols);

    std::vector<std::uint8_t> hit(radii);
    // Rows grow downwards, so the angles from 180 to 360 sweep from the low columns through the
    // low rows to the high columns.
    for (int degrees = 180; degrees <= 360; ++degrees) {
        const double theta = degrees * (std::numbers::pi / 180.0);
        const double c = std::cos(theta), s = std::sin(theta);
        for (std::size_t i = 0; i < radii; ++i) {
            const double r = 0.5 * static_cast<double>(i);
            const double col = rint(cx + r * c), row = rint(cy + r * s);
            // The range is tested on the doubles before the casts, because a negative value cannot
            // be converted to an unsigned index.
            hit[i] = col >= 0 && col < static_cast<double>(cols) && row >= 0 && row < static_cast<double>(rows) &&
                     part(static_cast<std::size_t>(row), static_cast<std::size_t>(col));
        }
        std::size_t first = 0;
        while (first < radii && !hit[first]) ++first;
        // A ray that misses the part adds no point, so the line can hold fewer than 181; `detect`
        // checks that enough remain.
        if (first == radii) continue;
        // Only the first unbroken run counts; anything farther out on the same ray is ignored.
        std::size_t last = first;
        while (last + 1 < radii && hit[last + 1]) ++last;
        // The mean of the run's inner and outer radius: steps 60 to 80 are radii 30 and 40, so the
        // point lies at 35 pixels.
        const double mid = (0.5 * static_cast<double>(first) + 0.5 * static_cast<double>(last)) / 2;
        points.push_back({cx + mid * c, cy + mid * s});
    }
    return points;
}

// Smooths the line with an 11-point mean and gives `n` points at equal arc-length spacing. The
// line must not be empty, since its first and last points are read at once.
std::vector<Point2> even_points(const std::vector<Point2>& line, int n) {
    const std::size_t k = line.size();
    constexpr std::size_t PAD = 5, WINDOW = 2 * PAD + 1;
    std::vector<Point2> padded;
    padded.reserve(k + 2 * PAD);
    padded.insert(padded.end(), PAD, line.front());
    padded.insert(padded.end(), line.begin(), line.end());
    padded.insert(padded.end(), PAD, line.back());

    std::vector<double> sx(k), sy(k);
    for (std::size_t i = 0; i < k; ++i) {
        double ax = 0.0, ay = 0.0;
        // The padding shifts the line by 5, so a window starting at `i` is centred on point `i`
        // and stays in range at both ends.
        for (std::size_t j = i; j < i + WINDOW; ++j) {
            ax += padded[j][0];
            ay += padded[j][1];
        }
        sx[i] = ax / static_cast<double>(WINDOW);
        sy[i] = ay / static_cast<double>(WINDOW);
    }
    // The mean pulls the ends inwards, so the original end points are put back; this must come
    // before the arc length is measured.
    sx.front() = line.front()[0];
    sy.front() = line.front()[1];
    sx.back() = line.back()[0];
    sy.back() = line.back()[1];

    std::vector<double> arc(k, 0.0);
    for (std::size_t i = 1; i < k; ++i) arc[i] = arc[i - 1] + std::hypot(sx[i] - sx[i - 1], sy[i] - sy[i - 1]);
    const std::vector<double> at = linspace(0.0, arc.back(), static_cast<std::size_t>(n));
    const std::vector<double> px = interp(at, arc, sx), py = interp(at, arc, sy);
    std::vector<Point2> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {px[i], py[i]};
    return out;
}

// Gives the first unbroken run of slices that show an arch, both ends included. With arches in
// slices 12 to 30 and again in 40, the answer is 12 and 30.
std::optional<std::pair<std::size_t, std::size_t>> jaw_body(const Array3<float>& a, double thr, double vox) {
    std::optional<std::size_t> lo;
    for (std::size_t z = 0; z < a.nz(); ++z) {
        const bool arch = arch_part(bone_of(a.slice(z), a.ny(), a.nx(), thr), vox).has_value();
        if (arch && !lo) lo = z;
        if (!arch && lo) return std::pair{*lo, z - 1};
    }
    // The run reached the last slice, so no slice without an arch closed it inside the loop.
    if (lo) return std::pair{*lo, a.nz() - 1};
    return std::nullopt;
}

// Finds the jaw's slices, merges a slab around one level of them into a single mask, and draws the
// line through its arch. A step that finds nothing ends in an empty proposal, not an error.
Proposal detect(const Array3<float>& a, const Spacing& small_spacing, std::size_t full_slices) {
    Proposal none;
    if (a.empty()) return none;
    const double vox = small_spacing[0];
    const double thr = bone_threshold(a);
    const auto run = jaw_body(a, thr, vox);
    if (!run) return none;

    const auto [lo, hi] = *run;
    const std::int64_t level =
        rint_index(static_cast<double>(lo) + LEVEL * (static_cast<double>(hi) - static_cast<double>(lo)));
    const auto top = static_cast<std::int64_t>(a.nz()) - 1;
    // A slab thicker than the volume is the whole volume (and keeps a degenerate spacing finite).
    const double half_slices = SLAB_MM / small_spacing[2];
    // Compared as doubles before rounding, so that an infinite or NaN quotient takes the
    // whole-volume branch; `level` plus or minus `half` is then clamped to the slices.
    const std::int64_t half = half_slices < static_cast<double>(a.nz()) ? rint_index(half_slices) : top + 1;
    const std::int64_t z0 = std::max<std::int64_t>(level - half, 0), z1 = std::min(level + half, top);

    const std::size_t rows = a.ny(), cols = a.nx();
    // A pixel is set when any slice of the slab has bone there, so gaps in single slices close up.
    Mask slab(rows, cols);
    const float bone = bone_level(thr);
    for (std::int64_t z = z0; z <= z1; ++z) {
        const float* s = a.slice(static_cast<std::size_t>(z));
        for (std::size_t i = 0; i < rows * cols; ++i)
            if (s[i] > bone) slab.pixels[i] = 1;
    }
    // Holes are filled first because `mid_line` stops at the first gap on a ray, and a hollow
    // inside the bone would pull the middle inwards.
    const auto part = arch_part(fill_holes(slab), vox);
    if (!part) return none;
    const std::vector<Point2> line = mid_line(*part);
    if (line.size() < static_cast<std::size_t>(N_POINTS)) return none;

    // A shrunk coordinate maps to the centre of its block on the full grid.
    auto to_full = [](double v) { return v * SHRINK + (SHRINK - 1) / 2.0; };
    Proposal found;
    found.found = true;
    // The centre of a block may lie beyond the end of the full grid, so the slice is capped at the
    // last one.
    found.axial = std::min<std::int64_t>(rint_index(to_full(static_cast<double>(level))),
                                         static_cast<std::int64_t>(full_slices) - 1);
    for (const Point2& p : even_points(line, N_POINTS)) found.points.push_back({to_full(p[0]), to_full(p[1])});
    return found;
}

// Works on the shrunk volume and takes only the slice count from the full one. No volume is an
// error here, whereas a volume without a detectable arch gives an empty proposal.
Proposal auto_arch() {
    const auto v = sessions::require_volume();
    const Array3<float> a = as_float(v->small);
    if (a.empty()) throw Refused(RefusalKind::bad_input, sessions::NO_VOLUME);
    return detect(a, v->small_spacing, shape_of(v->array)[0]);
}

}  // namespace qv::auto_arch
