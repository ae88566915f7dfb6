#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace qv {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation for a contiguous reduction (8-way unrolled leaves of up to 128
// values), in the element type, so that sums and means agree with numpy to the last bit.
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
    if (n < 8) {
        T res = 0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// numpy's two-branch lerp: measured from the nearer end so that t == 1 gives b exactly.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

// The k-th smallest value of `v` (reordering it), found in linear time: a volume's display window
// takes percentiles of millions of voxels, where a full sort would dominate the load.
double select(std::vector<double>& v, std::size_t k) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// After select(v, k): the (k + 1)-th smallest is the least value behind position k.
double next_after_selected(const std::vector<double>& v, std::size_t k) {
    return *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k) + 1, v.end());
}

bool has_nan(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double x) { return std::isnan(x); });
}

// np.percentile of a NaN-free sample of n values, given its k-th smallest value (`kth`) and the one
// after a k-th just asked for (`next`).
template <class Kth, class Next>
double percentile_by_rank(std::size_t n, double q, Kth&& kth, Next&& next) {
    if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
    const double virtual_index = static_cast<double>(n - 1) * (q / 100.0);
    if (virtual_index >= static_cast<double>(n - 1)) {
        // numpy measures gamma from index -1 here; both ends are the largest value, so it is exact.
        const double last = kth(n - 1);
        return lerp(last, last, virtual_index + 1.0);
    }
    if (virtual_index < 0.0) return kth(0);
    const double previous = std::floor(virtual_index);
    const auto lo = static_cast<std::size_t>(previous);
    const double a = kth(lo);
    const double b = next(lo);
    return lerp(a, b, virtual_index - previous);
}

// np.percentile on a NaN-free, non-empty copy that may be reordered.
double percentile_of(std::vector<double>& v, double q) {
    return percentile_by_rank(
        v.size(), q, [&](std::size_t k) { return select(v, k); },
        [&](std::size_t k) { return next_after_selected(v, k); });
}

}  // namespace

double rint(double x) {
    // nearbyint honours the rounding mode, which is round-to-nearest-even unless someone changed it.
    return std::nearbyint(x);
}

std::int64_t rint_index(double x) { return static_cast<std::int64_t>(rint(x)); }

std::int64_t trunc_int(double x) { return static_cast<std::int64_t>(std::trunc(x)); }

std::int64_t floor_int(double x) { return static_cast<std::int64_t>(std::floor(x)); }

double py_round(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    // Beyond this many digits every double is already exact (Python returns x unchanged).
    if (ndigits > 330) return x;
    char buffer[512];
    if (ndigits >= 0) {
        // glibc's printf rounds the exact binary value, ties to even: what Python's dtoa does.
        std::snprintf(buffer, sizeof buffer, "%.*f", ndigits, x);
        return std::strtod(buffer, nullptr);
    }
    // Rounding to tens, hundreds...: count the significant digits that remain.
    if (ndigits < -308) return std::copysign(0.0, x);
    std::snprintf(buffer, sizeof buffer, "%.17e", x);
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    const int digits = exponent + ndigits;  // index of the last kept digit below the leading one
    if (digits >= 0) {
        std::snprintf(buffer, sizeof buffer, "%.*e", digits, x);
        return std::strtod(buffer, nullptr);
    }
    // |x| < 10^-ndigits: the result is 0 or one unit of 10^-ndigits (ties to the even 0).
    std::snprintf(buffer, sizeof buffer, "1e%d", -ndigits);
    const double unit = std::strtod(buffer, nullptr);
    std::snprintf(buffer, sizeof buffer, "5e%d", -ndigits - 1);
    const double half = std::strtod(buffer, nullptr);
    if (digits == -1 && std::fabs(x) > half) return std::copysign(unit, x);
    return std::copysign(0.0, x);
}

double np_round(double x, int decimals) {
    const int n = decimals >= 0 ? decimals : -decimals;
    // numpy's power of ten: exact to 1e22, then repeated multiplication by 10.
    double factor = 1.0;
    for (int i = 0; i < n; ++i) factor *= 10.0;
    if (decimals >= 0) return rint(x * factor) / factor;
    return rint(x / factor) * factor;
}

double percentile(std::span<const double> values, double q) {
    if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
    if (values.empty() || has_nan(values)) return NaN;
    std::vector<double> v(values.begin(), values.end());
    return percentile_of(v, q);
}

std::vector<double> percentiles(std::span<const double> values, std::span<const double> qs) {
    for (double q : qs)
        if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
    if (values.empty() || has_nan(values)) return std::vector<double>(qs.size(), NaN);
    std::vector<double> v(values.begin(), values.end());
    std::vector<double> out;
    out.reserve(qs.size());
    for (double q : qs) out.push_back(percentile_of(v, q));
    return out;
}

std::vector<double> percentiles_of_counts(std::span<const std::uint64_t> counts, double first,
                                         std::span<const double> qs) {
    for (double q : qs)
        if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    if (n == 0) return std::vector<double>(qs.size(), NaN);
    // The value of rank k: the first bin whose running count passes k.
    auto kth = [&](std::size_t k) {
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > k) return first + static_cast<double>(i);
        }
        return first + static_cast<double>(counts.size() - 1);
    };
    std::vector<double> out;
    out.reserve(qs.size());
    for (double q : qs) out.push_back(percentile_by_rank(static_cast<std::size_t>(n), q, kth, [&](std::size_t k) { return kth(k + 1); }));
    return out;
}

double median(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n == 0 || has_nan(values)) return NaN;
    std::vector<double> v(values.begin(), values.end());
    // numpy takes the mean of the two middle values, not the lerp of percentile(50).
    if (n % 2 == 1) return select(v, n / 2);
    const double a = select(v, n / 2 - 1);
    return (a + next_after_selected(v, n / 2 - 1)) / 2.0;
}

double sum(std::span<const double> values) { return pairwise_sum(values.data(), values.size()); }

float sum_f32(std::span<const float> values) { return pairwise_sum(values.data(), values.size()); }

double mean(std::span<const double> values) {
    if (values.empty()) return NaN;
    return pairwise_sum(values.data(), values.size()) / static_cast<double>(values.size());
}

double std_pop(std::span<const double> values) {
    if (values.empty()) return NaN;
    const double m = mean(values);
    std::vector<double> squares(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double d = values[i] - m;
        squares[i] = d * d;
    }
    return std::sqrt(pairwise_sum(squares.data(), squares.size()) / static_cast<double>(values.size()));
}

Histogram histogram(std::span<const double> values, int bins) {
    double lo = 0.0, hi = 1.0;
    if (!values.empty()) {
        lo = hi = values[0];
        for (double v : values) {
            if (std::isnan(v)) {
                lo = hi = v;
                break;
            }
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (!std::isfinite(lo) || !std::isfinite(hi))
        throw std::invalid_argument("autodetected range is not finite");
    return histogram(values, bins, lo, hi);
}

Histogram histogram(std::span<const double> values, int bins, double lo, double hi) {
    if (bins < 1) throw std::invalid_argument("`bins` must be positive");
    if (lo > hi) throw std::invalid_argument("max must be larger than min in range parameter.");
    if (!std::isfinite(lo) || !std::isfinite(hi)) throw std::invalid_argument("supplied range is not finite");
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    Histogram h;
    h.edges = linspace(lo, hi, static_cast<std::size_t>(bins) + 1);
    h.counts.assign(static_cast<std::size_t>(bins), 0);
    const double norm = bins / (hi - lo);
    const auto last = static_cast<std::int64_t>(bins) - 1;
    for (double v : values) {
        if (!(v >= lo && v <= hi)) continue;
        auto index = static_cast<std::int64_t>((v - lo) * norm);
        if (index == bins) --index;
        // The scaled index can be one off within an ulp of an edge; the edges decide.
        if (v < h.edges[static_cast<std::size_t>(index)]) --index;
        if (index != last && v >= h.edges[static_cast<std::size_t>(index) + 1]) ++index;
        ++h.counts[static_cast<std::size_t>(index)];
    }
    return h;
}

double interp(double x, std::span<const double> xp, std::span<const double> fp) {
    const std::size_t n = xp.size();
    if (n == 0 || fp.size() != n) throw std::invalid_argument("interp needs xp and fp of one non-zero length");
    if (std::isnan(x)) return x;
    if (n == 1) return fp[0];
    if (x < xp[0]) return fp[0];
    if (x > xp[n - 1] || x == xp[n - 1]) return fp[n - 1];
    // The last j with xp[j] <= x.
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
    if (j >= n - 1) return fp[n - 1];
    if (xp[j] == x) return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double r = slope * (x - xp[j]) + fp[j];
    if (std::isnan(r)) {
        r = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
    }
    return r;
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp) {
    std::vector<double> out;
    out.reserve(x.size());
    for (double v : x) out.push_back(interp(v, xp, fp));
    return out;
}

std::vector<double> gradient(std::span<const double> f) { return gradient(f, 1.0); }

std::vector<double> gradient(std::span<const double> f, double h) {
    const std::size_t n = f.size();
    if (n < 2)
        throw std::invalid_argument(
            "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are required.");
    std::vector<double> out(n);
    const double twice = 2.0 * h;
    for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (f[i + 1] - f[i - 1]) / twice;
    out[0] = (f[1] - f[0]) / h;
    out[n - 1] = (f[n - 1] - f[n - 2]) / h;
    return out;
}

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> out(n);
    if (n == 0) return out;
    const double div = static_cast<double>(n - 1);
    const double delta = b - a;
    if (n == 1) {
        out[0] = 0.0 * delta + a;  // as numpy: a NaN or infinite span makes the one value NaN
        return out;
    }
    const double step = delta / div;
    for (std::size_t i = 0; i < n; ++i) {
        const double k = static_cast<double>(i);
        // numpy falls back to scaling by delta when the step underflows to zero.
        out[i] = (step == 0.0 ? (k / div) * delta : k * step) + a;
    }
    out[n - 1] = b;
    return out;
}

std::size_t arange_count(double a, double b, double s) {
    if (s == 0.0 || std::isnan(a) || std::isnan(b) || std::isnan(s))
        throw std::invalid_argument("arange needs a finite, non-zero step");
    const double delta = b - a;
    const double length = delta / s;
    if (length == 0.0 && delta != 0.0) return std::signbit(length) ? 0 : 1;
    const double count = std::ceil(length);
    if (!(count > 0.0)) return 0;
    if (!std::isfinite(count)) throw std::invalid_argument("arange: maximum allowed size exceeded");
    return static_cast<std::size_t>(count);
}

std::vector<double> arange(double a, double b, double s) {
    const std::size_t n = arange_count(a, b, s);
    std::vector<double> out(n);
    if (n == 0) return out;
    out[0] = a;
    if (n == 1) return out;
    out[1] = a + s;
    // numpy fills from the first two values: start + i * (second - start).
    const double delta = out[1] - out[0];
    for (std::size_t i = 2; i < n; ++i) out[i] = a + static_cast<double>(i) * delta;
    return out;
}

std::vector<double> convolve_same(std::span<const double> a, std::span<const double> v) {
    if (a.empty() || v.empty()) throw std::invalid_argument("convolve: empty input");
    if (v.size() > a.size()) std::swap(a, v);
    const std::size_t n1 = a.size(), n = v.size();
    const std::size_t offset = (n - 1) / 2;  // start of 'same' inside the full convolution
    std::vector<double> out(n1);
    for (std::size_t i = 0; i < n1; ++i) {
        const std::size_t k = i + offset;  // index in the full convolution: sum a[m] v[k - m]
        const std::size_t m_lo = k >= n - 1 ? k - (n - 1) : 0;
        const std::size_t m_hi = std::min(k, n1 - 1);
        double sum = 0.0;
        for (std::size_t m = m_lo; m <= m_hi; ++m) sum += a[m] * v[k - m];
        out[i] = sum;
    }
    return out;
}

namespace {

template <class Beats>
std::size_t arg_extreme(std::span<const double> values, Beats beats) {
    if (values.empty()) return npos;
    std::size_t best = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) return i;
        if (beats(values[i], values[best])) best = i;
    }
    return best;
}

}  // namespace

std::size_t argmin(std::span<const double> values) { return arg_extreme(values, std::less<>{}); }

std::size_t argmax(std::span<const double> values) { return arg_extreme(values, std::greater<>{}); }

double single_level(double level) {
    if (!(std::fabs(level) <= static_cast<double>(std::numeric_limits<float>::max()))) return level;
    return static_cast<double>(static_cast<float>(level));
}

}  // namespace qv
