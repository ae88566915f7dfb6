// The cross-section through a site: its grid, its nearest-voxel samples, its smoothing and the grey
// levels read off it (soft tissue, air, automatic bone threshold, the two-class split).
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "core/errors.h"
#include "core/numeric.h"
#include "dicom_engine/bone/bone.h"

namespace qv::bone {

namespace {

constexpr float NaN32 = std::numeric_limits<float>::quiet_NaN();
// The two limits are compared differently: 100 finite values are enough for soft_level, while
// cortical_threshold needs more than 100, so at least 101.
constexpr std::size_t MIN_FINITE = 100;
constexpr std::size_t MIN_THRESHOLD_VALUES = 100;

// NaN has to go before any median is taken, because it has no place in the ordering nth_element
// relies on.
std::vector<float> finite_values(const Section& img) {
    std::vector<float> vals;
    vals.reserve(img.pixels.size());
    for (float v : img.pixels)
        if (std::isfinite(v)) vals.push_back(v);
    return vals;
}

// Median of single-precision values, kept in single precision (the mean of the two middle values
// of an even count rounds once, as the array library's float32 mean does).
float median32(std::vector<float> v) {
    // The list is taken by value because it gets reordered, and it must not be empty. soft_level
    // ensures that with its minimum count.
    const std::size_t n = v.size();
    const std::size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const float upper = v[mid];
    if (n % 2 == 1) return upper;
    // After nth_element everything before `mid` is at most `upper`, so the lower middle value is
    // the largest of that front part and no full sort is needed. For 1, 3, 5, 9 the two are 3 and
    // 5, giving 4.
    const float lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0f;
}

// Splits the values into two classes: it counts them into bins, scores the cut after each bin by
// how far apart the class means lie, and returns the middle of the best cuts. `bins` must be
// positive.
template <class T>
double otsu2_of(std::span<const T> values, int bins) {
    double lo = 0.0, hi = 1.0;
    if (!values.empty()) {
        for (T v : values)
            if (!std::isfinite(v)) throw std::invalid_argument("otsu2 needs finite values");
        const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
        lo = static_cast<double>(*mn);
        hi = static_cast<double>(*mx);
    }
    // Equal values would give bins of zero width, so the range is widened to 1 around them.
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    // Edges as the histogram of the array library forms them: in double, then in the values' type.
    const std::size_t nb = static_cast<std::size_t>(bins);
    std::vector<T> edges(nb + 1);
    const double width = (hi - lo) / static_cast<double>(bins);
    for (std::size_t k = 0; k < nb; ++k) edges[k] = static_cast<T>(lo + static_cast<double>(k) * width);
    // The last edge is set from the maximum itself, so rounding in the steps cannot shift it.
    edges[nb] = static_cast<T>(hi);

    std::vector<double> counts(nb, 0.0);
    for (T v : values) {
        // upper_bound finds the first edge above the value, and one less is the bin that starts at
        // or below it. With edges 0, 1, 2 the value 1 lands in bin 1, while 2 gives index 2 and is
        // pulled back to bin 1.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin());
        k = k == 0 ? 0 : k - 1;
        if (k >= nb) k = nb - 1;  // the maximum belongs to the last bin
        counts[k] += 1.0;
    }
    std::vector<double> centres(nb);
    for (std::size_t k = 0; k < nb; ++k) centres[k] = static_cast<double>(static_cast<T>((edges[k] + edges[k + 1]) / T(2)));

    const double total = static_cast<double>(values.size());
    double m_total = 0.0;
    for (std::size_t k = 0; k < nb; ++k) m_total += counts[k] * centres[k];
    std::vector<double> score(nb, 0.0);
    double w_a = 0.0, m_a = 0.0, best = 0.0;
    for (std::size_t k = 0; k < nb; ++k) {
        w_a += counts[k];
        m_a += counts[k] * centres[k];
        const double w_b = total - w_a;
        const double m_b = m_total - m_a;
        // The total and its mean are fixed, so this sum peaks at the same cut as the variance
        // between the classes. A cut with an empty class keeps score 0, which avoids a division by
        // zero.
        if (w_a > 0.0 && w_b > 0.0) score[k] = m_a * m_a / w_a + m_b * m_b / w_b;
        best = std::max(best, score[k]);
    }
    // Empty bins between two groups give several cuts the same score up to rounding, hence the
    // tolerance. With unit bins from 0 to 4 filled only at both ends, the cuts after bins 0, 1 and
    // 2 tie, and the result is (1 + 3) / 2 = 2.
    const double near = 0.999999999 * best;
    std::size_t first = nb, last = 0;
    for (std::size_t k = 0; k < nb; ++k) {
        if (score[k] >= near) {
            if (first == nb) first = k;
            last = k;
        }
    }
    return static_cast<double>(static_cast<T>((edges[first + 1] + edges[last + 1]) / T(2)));
}

}  // namespace

// Rows run along depth and columns along e2. Depth is subtracted along e3, so with e3 = (0, 0, 1)
// and a centre at z = 10, depth 4 lies at z = 6; negative depths lie on the other side of the
// centre. Points are stored row by row, the layout section_image needs.
Grid plane_grid(const Vec3& center, const Vec3& e2, const Vec3& e3) {
    Grid g;
    g.bb = qv::arange(-PLANE_HALF_WIDTH, PLANE_HALF_WIDTH + STEP, STEP);
    g.dd = qv::arange(-PLANE_ABOVE, MAX_DEPTH + STEP, STEP);
    g.pts.resize(g.dd.size() * g.bb.size());
    for (std::size_t i = 0; i < g.dd.size(); ++i) {
        for (std::size_t j = 0; j < g.bb.size(); ++j) {
            Vec3& p = g.pts[i * g.bb.size() + j];
            for (int a = 0; a < 3; ++a) p[a] = center[a] - g.dd[i] * e3[a] + g.bb[j] * e2[a];
        }
    }
    return g;
}

// Takes the nearest voxel for each point, without blending neighbours. Points are x, y, z in
// millimetres while the array is indexed z, y, x. Points outside the volume keep the NaN set here.
std::vector<float> sample(const sessions::Volume& volume, std::span<const Vec3> points) {
    std::vector<float> out(points.size(), NaN32);
    const auto [sx, sy, sz] = volume.spacing;
    std::visit(
        [&](const auto& a) {
            const double nx = static_cast<double>(a.nx()), ny = static_cast<double>(a.ny()),
                         nz = static_cast<double>(a.nz());
            for (std::size_t k = 0; k < points.size(); ++k) {
                // Rounded in double and tested before any cast, so a far or non-finite point is
                // simply outside.
                const double ix = qv::rint(points[k][0] / sx);
                const double iy = qv::rint(points[k][1] / sy);
                const double iz = qv::rint(points[k][2] / sz);
                // The test applies to the rounded index, so a point up to half a voxel before the
                // first one still reads voxel 0. NaN fails every comparison and stays outside.
                if (ix >= 0.0 && ix < nx && iy >= 0.0 && iy < ny && iz >= 0.0 && iz < nz)
                    out[k] = static_cast<float>(a(static_cast<std::size_t>(iz), static_cast<std::size_t>(iy),
                                                  static_cast<std::size_t>(ix)));
            }
        },
        volume.array);
    return out;
}

Section section_image(const sessions::Volume& volume, const Grid& grid) {
    Section raw(grid.rows(), grid.cols());
    raw.pixels = sample(volume, grid.pts);
    // Smoothing spreads NaN to each pixel with an outside neighbour, so the usable section shrinks
    // by one pixel along the scan's edge.
    return smooth(raw);
}

// A 3 by 3 mean that repeats the border pixels, so the divisor is 9 everywhere. In a corner the
// corner pixel counts four times, its two side neighbours twice each and the diagonal one once.
Section smooth(const Section& img) {
    Section out(img.rows, img.cols, 0.0f);
    // An empty section must leave here, since clamp may not be given an upper limit below its
    // lower one.
    if (img.rows == 0 || img.cols == 0) return out;
    const long h = static_cast<long>(img.rows), w = static_cast<long>(img.cols);
    auto at = [&](long r, long c) {
        r = std::clamp(r, 0L, h - 1);
        c = std::clamp(c, 0L, w - 1);
        return img(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
    };
    for (long r = 0; r < h; ++r) {
        for (long c = 0; c < w; ++c) {
            // Summed in the order of the nine shifted windows, in single precision.
            float sum = 0.0f;
            for (long di = -1; di <= 1; ++di)
                for (long dj = -1; dj <= 1; ++dj) sum += at(r + di, c + dj);
            out(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) = sum / 9.0f;
        }
    }
    return out;
}

// Takes the median twice. The first is only a rough level; values more than AIR_BELOW_SOFT under
// it are dropped, so that air does not pull the second one down. A section with fewer than 100
// finite values is refused, and air_level and cortical_threshold pass that on.
double soft_level(const Section& img) {
    std::vector<float> vals = finite_values(img);
    if (vals.size() < MIN_FINITE) throw Refused(RefusalKind::bad_input, "Crown is outside the scan.");
    const double floor = single_level(static_cast<double>(median32(vals)) - AIR_BELOW_SOFT);
    std::erase_if(vals, [&](float v) { return !(static_cast<double>(v) >= floor); });
    return static_cast<double>(median32(std::move(vals)));
}

double air_level(const Section& img) { return soft_level(img) - AIR_BELOW_SOFT; }

// Splits only the values above soft tissue, so the cut falls among the harder tissues and not
// between soft tissue and air.
double cortical_threshold(const Section& img) {
    const std::vector<float> vals = finite_values(img);
    const double soft = soft_level(img);
    const double metal = single_level(soft + METAL_ABOVE_SOFT);
    std::vector<float> above, below_metal;
    for (float v : vals) {
        if (static_cast<double>(v) > soft) {
            above.push_back(v);
            if (static_cast<double>(v) <= metal) below_metal.push_back(v);
        }
    }
    // Metal is left out only while enough values remain without it. With 80 values up to the metal
    // level and 150 above soft tissue in all, the 150 are used; if those are too few as well, the
    // soft level itself is returned.
    const std::vector<float>& chosen = below_metal.size() > MIN_THRESHOLD_VALUES ? below_metal : above;
    if (chosen.size() > MIN_THRESHOLD_VALUES) return otsu2(chosen, 128);
    return soft;
}

// Edges and centres are formed in the type of the values, so the same numbers given as float and
// as double can yield slightly different levels.
double otsu2(std::span<const float> values, int bins) { return otsu2_of(values, bins); }
double otsu2(std::span<const double> values, int bins) { return otsu2_of(values, bins); }

}  // namespace qv::bone
