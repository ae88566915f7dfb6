#pragma once
// The array library's numeric rules that results depend on, one function per rule.
// Each matches numpy's behaviour exactly (tested against values computed with numpy).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// The index that argmin/argmax give for an empty input.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// np.rint: round half to even, as a double (NaN and infinities pass through).
double rint(double x);
// np.rint then cast to a signed index; the caller guarantees a finite value.
std::int64_t rint_index(double x);
// Python's int(x): truncation toward zero; the caller guarantees a finite value.
std::int64_t trunc_int(double x);
// math.floor(x) as a signed integer; the caller guarantees a finite value.
std::int64_t floor_int(double x);
// Python's round(x, ndigits): correct rounding of the binary value (round(0.35, 1) == 0.3),
// ties to even on the decimal value that the double really holds.
double py_round(double x, int ndigits);
// np.round(x, decimals): rint(x * 10^decimals) / 10^decimals (x / 10^-d, rint, times 10^-d when
// decimals < 0), so unlike py_round it rounds the scaled product: np.round(2.675, 2) == 2.68.
double np_round(double x, int decimals);

// A level as single-precision values meet it in a comparison: rounded to single precision when it
// fits there, as the array library compares a float32 array with a scalar (a level beyond the
// single-precision range is compared as it is).
double single_level(double level);

// np.percentile(values, q) with the default linear method (q in 0..100), numpy's two-branch lerp.
// The input is copied; an empty input gives NaN.
double percentile(std::span<const double> values, double q);
// Several percentiles of one sample, copying it once (selection, not a full sort).
std::vector<double> percentiles(std::span<const double> values, std::span<const double> qs);
// The same for a sample of whole numbers given by their counts: counts[i] values equal first + i
// (a loader's display window counts 16-bit voxels instead of keeping them). An empty sample gives NaN.
std::vector<double> percentiles_of_counts(std::span<const std::uint64_t> counts, double first,
                                         std::span<const double> qs);
double median(std::span<const double> values);  // np.median
double sum(std::span<const double> values);     // np.sum (pairwise summation as numpy)
// np.sum of a float32 array: the same pairwise order, every step in single precision.
float sum_f32(std::span<const float> values);
double mean(std::span<const double> values);    // np.mean (pairwise summation as numpy)
double std_pop(std::span<const double> values); // np.std with ddof 0

// np.histogram(values, bins): counts and bins + 1 edges; the last bin is closed; equal min and max
// are widened by 0.5 each way; an empty input uses the range (0, 1).
struct Histogram {
    std::vector<std::int64_t> counts;
    std::vector<double> edges;
};
Histogram histogram(std::span<const double> values, int bins);
// np.histogram with an explicit range (lo, hi).
Histogram histogram(std::span<const double> values, int bins, double lo, double hi);

// np.interp(x, xp, fp): xp increasing; values outside held at the ends.
double interp(double x, std::span<const double> xp, std::span<const double> fp);
std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp);

// np.gradient(f) with unit step: central differences inside, one-sided first differences at the ends.
// A single value gives an error in numpy; here the caller must pass at least two.
std::vector<double> gradient(std::span<const double> f);
// np.gradient(f, h) with a uniform step h.
std::vector<double> gradient(std::span<const double> f, double h);

// np.linspace(a, b, n) (endpoint included).
std::vector<double> linspace(double a, double b, std::size_t n);
// np.arange(a, b, s): ceil((b - a) / s) values a + i * s (none when that is not positive).
std::size_t arange_count(double a, double b, double s);
std::vector<double> arange(double a, double b, double s);

// np.convolve(a, v, 'same').
std::vector<double> convolve_same(std::span<const double> a, std::span<const double> v);

// np.argmin / np.argmax: first index of the extreme; NaN wins as in numpy. Empty input: npos.
std::size_t argmin(std::span<const double> values);
std::size_t argmax(std::span<const double> values);

}  // namespace qv
