// Start poses from the view from above: the scan's crown band and the CT teeth drawn as footprints
// on one grid, compared at every in-plane turn by a circular cross-correlation through the FFT.
// The transforms are Eigen's (kissfft underneath): header-only, a permissive licence.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/numeric.h"
#include "dicom_engine/matching/fft.h"
#include "dicom_engine/matching/matching.h"
#include "imaging/parallel.h"

namespace qv::matching {

Mat3 rot_z(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {{{c, -s, 0.0}, {s, c, 0.0}, {0.0, 0.0, 1.0}}};
}

Mat3 rot_a_to_b(const Vec3& a_in, const Vec3& b_in) {
    auto unit = [](const Vec3& v) {
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return Vec3{v[0] / n, v[1] / n, v[2] / n};
    };
    auto cross = [](const Vec3& a, const Vec3& b) {
        return Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const Vec3 a = unit(a_in), b = unit(b_in);
    const Vec3 v = cross(a, b);
    const double c = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    Mat3 out{};
    if (c < -0.999999) {
        Vec3 axis = cross(a, {1.0, 0.0, 0.0});
        if (std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) < 1e-06) axis = cross(a, {0.0, 1.0, 0.0});
        axis = unit(axis);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) out[i][j] = 2 * axis[i] * axis[j] - (i == j ? 1.0 : 0.0);
        return out;
    }
    const double k[3][3] = {{0, -v[2], v[1]}, {v[2], 0, -v[0]}, {-v[1], v[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += k[i][m] * k[m][j];
            out[i][j] = (i == j ? 1.0 : 0.0) + k[i][j] + kk / (1 + c);
        }
    return out;
}

std::vector<float> raster(std::span<const std::array<double, 2>> xy, std::array<double, 2> origin, std::size_t rows,
                          std::size_t cols) {
    std::vector<float> img(rows * cols, 0.0f);
    for (const auto& p : xy) {
        const double fc = std::floor((p[0] - origin[0]) / TOP_RES), fr = std::floor((p[1] - origin[1]) / TOP_RES);
        if (!(fc >= 0 && fr >= 0 && fc < static_cast<double>(cols) && fr < static_cast<double>(rows))) continue;
        img[static_cast<std::size_t>(fr) * cols + static_cast<std::size_t>(fc)] = 1.0f;
    }
    return img;
}

namespace {

// The spectrum of a footprint less its mean. Taking the mean off changes only the zero-frequency
// term, so the footprint is transformed as drawn (its empty rows skipped) and that term corrected.
std::vector<Complex> mean_free_spectrum(const std::vector<float>& img, Fft2& fft) {
    double sum = 0;
    for (float v : img) sum += v;
    std::vector<Complex> out(img.begin(), img.end());
    fft.forward(out);
    out[0] -= sum;
    return out;
}

struct Turn {
    double score;
    int theta;
    double dx, dy;  // mm
};

}  // namespace

std::vector<Pose> top_starts(const DistanceMap& dm, const Points& verts, const Vec3& crown, bool upper,
                             std::optional<double> occ) {
    // Only the crowns are seen from above in both the scan and the CT: the 9 mm of the scan nearest
    // its tips.
    std::vector<double> h(verts.size());
    double hmax = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < verts.size(); ++i) {
        h[i] = verts[i][0] * crown[0] + verts[i][1] * crown[1] + verts[i][2] * crown[2];
        hmax = std::max(hmax, h[i]);
    }
    Points band;
    for (std::size_t i = 0; i < verts.size(); ++i)
        if (h[i] > hmax - CROWN_MM) band.push_back(verts[i]);
    // The CT teeth of the scan's jaw alone, where an occlusal plane tells the rows apart, so that a
    // lower scan is not matched onto the upper row.
    const Points* ct = &dm.teeth_pts;
    Points side;
    if (occ) {
        for (const Vec3& p : dm.teeth_pts)
            if (upper ? p[2] > *occ - TOP_SIDE_MM : p[2] < *occ + TOP_SIDE_MM) side.push_back(p);
        if (side.size() > 200) ct = &side;
    }
    if (band.size() < 50 || ct->size() < 50) return {};
    // The crowns turned to point along z and centred, so that a turn about z and a shift in x and y
    // are all that is left to find.
    const Mat3 ra = rot_a_to_b(crown, {0.0, 0.0, upper ? -1.0 : 1.0});
    Points s(band.size());
    Vec3 c{0, 0, 0};
    for (std::size_t i = 0; i < band.size(); ++i) {
        const Vec3& p = band[i];
        for (int k = 0; k < 3; ++k) s[i][k] = ra[k][0] * p[0] + ra[k][1] * p[1] + ra[k][2] * p[2];
        for (int k = 0; k < 3; ++k) c[k] += s[i][k];
    }
    for (double& x : c) x /= static_cast<double>(s.size());
    std::vector<std::array<double, 2>> s_xy(s.size());
    double pad = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        s_xy[i] = {s[i][0] - c[0], s[i][1] - c[1]};
        pad = std::max({pad, std::fabs(s_xy[i][0]), std::fabs(s_xy[i][1])});
    }
    pad += 25.0;
    // One grid for both footprints, wide enough for the crowns at every turn and shift.
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    std::vector<std::array<double, 2>> ct_xy(ct->size());
    std::vector<double> ct_z(ct->size());
    for (std::size_t i = 0; i < ct->size(); ++i) {
        const Vec3& p = (*ct)[i];
        ct_xy[i] = {p[0], p[1]};
        ct_z[i] = p[2];
        lo_x = std::min(lo_x, p[0]), hi_x = std::max(hi_x, p[0]);
        lo_y = std::min(lo_y, p[1]), hi_y = std::max(hi_y, p[1]);
    }
    const std::array<double, 2> origin{lo_x - pad, lo_y - pad};
    const auto rows = static_cast<std::size_t>(std::ceil((hi_y + pad - origin[1]) / TOP_RES));
    const auto cols = static_cast<std::size_t>(std::ceil((hi_x + pad - origin[0]) / TOP_RES));
    const std::array<double, 2> centre{origin[0] + static_cast<double>(cols) * TOP_RES / 2,
                                       origin[1] + static_cast<double>(rows) * TOP_RES / 2};
    // The blur that lets nearby footprints overlap, applied as its transfer function (frequencies in
    // numpy's fftfreq order, the order the transforms hold them in).
    auto freq = [](std::size_t i, std::size_t n) {
        const auto half = static_cast<std::ptrdiff_t>((n - 1) / 2);
        const auto k = static_cast<std::ptrdiff_t>(i) <= half ? static_cast<double>(i)
                                                              : static_cast<double>(i) - static_cast<double>(n);
        return k / static_cast<double>(n);
    };
    const double sigma = std::numbers::pi * TOP_BLUR / TOP_RES;
    std::vector<double> g(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t q = 0; q < cols; ++q) {
            const double fx = freq(q, cols), fy = freq(r, rows);
            g[r * cols + q] = std::exp(-2.0 * sigma * sigma * (fx * fx + fy * fy));
        }
    // The CT footprint's blurred spectrum, the same for every turn.
    Fft2 ct_fft(rows, cols);
    std::vector<Complex> f_ct = mean_free_spectrum(raster(ct_xy, origin, rows, cols), ct_fft);
    for (std::size_t i = 0; i < f_ct.size(); ++i) f_ct[i] *= g[i];
    // Each turn's best shift is the peak of its correlation with the CT. The turns go two at a time:
    // both footprints are real, so one complex transform carries the
    // pair (one as the real part, one as the imaginary part) and is split by its symmetry, and the
    // two correlations, real as well, come back together from one inverse transform.
    const int turns = 360 / TOP_TURN;
    std::vector<Turn> cand(static_cast<std::size_t>(turns));
    const std::size_t pairs = static_cast<std::size_t>(turns + 1) / 2, n = rows * cols;
    std::vector<std::size_t> mirror(n);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t q = 0; q < cols; ++q) mirror[r * cols + q] = ((rows - r) % rows) * cols + (cols - q) % cols;
    imaging::parallel_for(pairs, 1, [&](std::size_t b, std::size_t e) {
        Fft2 fft(rows, cols);
        std::vector<std::array<double, 2>> moved(s_xy.size());
        std::vector<Complex> z(n), w(n);
        for (std::size_t pair = b; pair < e; ++pair) {
            const int first = static_cast<int>(2 * pair);
            const int count = std::min(2, turns - first);
            std::fill(z.begin(), z.end(), Complex(0.0));
            double sums[2] = {0.0, 0.0};
            for (int m = 0; m < count; ++m) {
                const double a = (first + m) * TOP_TURN * std::numbers::pi / 180.0, ca = std::cos(a), sa = std::sin(a);
                for (std::size_t i = 0; i < s_xy.size(); ++i)
                    moved[i] = {ca * s_xy[i][0] - sa * s_xy[i][1] + centre[0], sa * s_xy[i][0] + ca * s_xy[i][1] + centre[1]};
                const std::vector<float> img = raster(moved, origin, rows, cols);
                for (std::size_t i = 0; i < n; ++i) {
                    if (img[i] == 0.0f) continue;
                    z[i] += m == 0 ? Complex(img[i], 0.0) : Complex(0.0, img[i]);
                    sums[m] += img[i];
                }
            }
            fft.forward(z);
            z[0] -= Complex(sums[0], sums[1]);  // the footprints less their means
            for (std::size_t i = 0; i < n; ++i) {
                const Complex zi = z[i], zm = std::conj(z[mirror[i]]);
                const Complex fa = 0.5 * (zi + zm), fb = Complex(0.0, -0.5) * (zi - zm);
                w[i] = f_ct[i] * std::conj(fa * g[i]) + Complex(0.0, 1.0) * (f_ct[i] * std::conj(fb * g[i]));
            }
            fft.inverse(w);
            for (int m = 0; m < count; ++m) {
                auto value = [&](std::size_t i) { return m == 0 ? w[i].real() : w[i].imag(); };
                std::size_t best = 0;
                for (std::size_t i = 1; i < n; ++i)
                    if (value(i) > value(best)) best = i;
                auto dy = static_cast<std::ptrdiff_t>(best / cols), dx = static_cast<std::ptrdiff_t>(best % cols);
                if (dy > static_cast<std::ptrdiff_t>(rows / 2)) dy -= static_cast<std::ptrdiff_t>(rows);
                if (dx > static_cast<std::ptrdiff_t>(cols / 2)) dx -= static_cast<std::ptrdiff_t>(cols);
                cand[static_cast<std::size_t>(first + m)] = {value(best), (first + m) * TOP_TURN,
                                                             static_cast<double>(dx) * TOP_RES, static_cast<double>(dy) * TOP_RES};
            }
        }
    });
    // The best turns first, equal scores in turn order; a turn within 6 degrees of a kept one is the
    // same start again and is skipped.
    std::stable_sort(cand.begin(), cand.end(), [](const Turn& a, const Turn& b) { return a.score > b.score; });
    std::vector<Turn> kept;
    for (const Turn& t : cand) {
        bool apart = true;
        for (const Turn& k : kept) {
            const int d = std::abs(t.theta - k.theta);
            if (!(std::min(d, 360 - d) > 6)) apart = false;
        }
        if (apart) kept.push_back(t);
        if (kept.size() == static_cast<std::size_t>(TOP_KEEP)) break;
    }
    // The view from above gives no height: the scan's tips are set at the CT's tip level, and 2.5 mm
    // above and below it, for each kept turn.
    std::vector<double> s_z(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) s_z[i] = s[i][2];
    const double q = upper ? 5.0 : 95.0;
    const double ct_tip = percentile(ct_z, q), s_tip = percentile(s_z, q);
    std::vector<Pose> out;
    for (const Turn& t : kept) {
        const Mat3 r3 = rot_z(t.theta * std::numbers::pi / 180.0);
        const double tx = centre[0] + t.dx, ty = centre[1] + t.dy;
        Mat3 r{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[i][j] = r3[i][0] * ra[0][j] + r3[i][1] * ra[1][j] + r3[i][2] * ra[2][j];
        const Vec3 base{c[0], c[1], s_tip};
        Vec3 rb;
        for (int i = 0; i < 3; ++i) rb[i] = r3[i][0] * base[0] + r3[i][1] * base[1] + r3[i][2] * base[2];
        for (double dz : {0.0, -2.5, 2.5}) {
            Pose p;
            p.r = r;
            p.t = {tx - rb[0], ty - rb[1], ct_tip + dz - rb[2]};
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace qv::matching
