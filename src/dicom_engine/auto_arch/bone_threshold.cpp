#include "dicom_engine/auto_arch/auto_arch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/numeric.h"
#include "dicom_engine/bone/bone.h"

namespace qv::auto_arch {

namespace {

constexpr double AIR_MARGIN = 400.0;           // above the 1st percentile: no longer air
constexpr std::size_t MIN_TISSUE_SAMPLES = 100;
constexpr std::size_t MIN_CANDIDATES = 100;
constexpr int HISTOGRAM_BINS = 200;
constexpr int SMOOTH_HALF = 2;                 // five-bin moving sum

}  // namespace

double bone_threshold(const Array3<float>& a) {
    // Every index below assumes at least one sample; an empty array has no level to give.
    if (a.empty()) throw std::invalid_argument("bone_threshold needs a non-empty array");
    std::vector<float> samples;
    samples.reserve(((a.nz() + 1) / 2) * ((a.ny() + 1) / 2) * ((a.nx() + 1) / 2));
    for (std::size_t z = 0; z < a.nz(); z += 2)
        for (std::size_t y = 0; y < a.ny(); y += 2)
            for (std::size_t x = 0; x < a.nx(); x += 2) samples.push_back(a(z, y, x));

    // The 1st percentile: the two neighbours of the ascending order, interpolated from the nearer
    // one in double precision with their difference taken in single precision, as the array library
    // does for float32 values.
    std::vector<float> sorted = samples;
    const double position = 0.01 * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(below), sorted.end());
    const float lower32 = sorted[below];
    float upper32 = lower32;
    if (below + 1 < sorted.size())
        upper32 = *std::min_element(sorted.begin() + static_cast<std::ptrdiff_t>(below) + 1, sorted.end());
    const double lower = lower32, upper = upper32;
    const double t = position - static_cast<double>(below);
    const double diff = static_cast<double>(upper32 - lower32);
    const double air = t >= 0.5 ? upper - diff * (1.0 - t) : lower + diff * t;

    std::vector<double> tissue;
    const double tissue_floor = single_level(air + AIR_MARGIN);
    for (float v : samples)
        if (static_cast<double>(v) > tissue_floor) tissue.push_back(v);
    if (tissue.size() < MIN_TISSUE_SAMPLES) tissue.assign(samples.begin(), samples.end());

    // Histogram with the edges of the float32 values' own precision.
    const auto [mn, mx] = std::minmax_element(tissue.begin(), tissue.end());
    double lo = *mn, hi = *mx;
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    const std::size_t nb = HISTOGRAM_BINS;
    std::vector<float> edges(nb + 1);
    const double width = (hi - lo) / static_cast<double>(nb);
    for (std::size_t k = 0; k < nb; ++k) edges[k] = static_cast<float>(lo + static_cast<double>(k) * width);
    edges[nb] = static_cast<float>(hi);
    std::vector<std::int64_t> counts(nb, 0);
    for (double v : tissue) {
        std::size_t k = static_cast<std::size_t>(
            std::upper_bound(edges.begin(), edges.end(), static_cast<float>(v)) - edges.begin());
        k = k == 0 ? 0 : k - 1;
        if (k >= nb) k = nb - 1;
        ++counts[k];
    }
    // Five-bin sums with zeros beyond the ends; dividing them all by 5 keeps their order, so the
    // peak is the first largest sum.
    std::size_t peak_bin = 0;
    std::int64_t peak_sum = -1;
    for (std::size_t k = 0; k < nb; ++k) {
        std::int64_t sum = 0;
        for (int d = -SMOOTH_HALF; d <= SMOOTH_HALF; ++d) {
            const long j = static_cast<long>(k) + d;
            if (j >= 0 && j < static_cast<long>(nb)) sum += counts[static_cast<std::size_t>(j)];
        }
        if (sum > peak_sum) {
            peak_sum = sum;
            peak_bin = k;
        }
    }
    const double peak = static_cast<double>((edges[peak_bin] + edges[peak_bin + 1]) / 2.0f);

    std::vector<float> candidates;
    const double metal = single_level(peak + METAL_ABOVE_SOFT);
    for (float v : samples) {
        const double d = v;
        if (d > peak && d < metal) candidates.push_back(v);
    }
    if (candidates.size() > MIN_CANDIDATES) return bone::otsu2(candidates);
    return peak;
}

}  // namespace qv::auto_arch
