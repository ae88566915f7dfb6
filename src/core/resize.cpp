// Convolution resampling in two separable passes (see resize.h for the rule it follows).
#include "core/resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

// An 8-bit pixel times a weight below 1.0 needs 8 + 22 = 30 bits, so a 32-bit sum keeps one bit
// for the sign and one for the overshoot that the negative bicubic weights cause.
constexpr int PRECISION_BITS = 32 - 8 - 2;

// The result is 1 at x = 0 and 0 at 1 and from 2 on. Between 1 and 2 it is negative, for example
// -0.0625 at 1.5, so a sum can leave the range of its input pixels.
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

double triangle(double x) {
    if (x < 0.0) x = -x;
    if (x < 1.0) return 1.0 - x;
    return 0.0;
}

struct Filter {
    double (*kernel)(double);
    // Distance from the centre beyond which the kernel is 0. It must match the kernel, since
    // coefficients() sizes and places its windows by it: too small a value would cut weights off.
    double support;
};

// Weights of every output sample along one axis: the first input index and the weights from it.
struct Coefficients {
    // The stride of `weights`: output i owns the slots from i * ksize, of which only the first
    // count[i] are used.
    std::size_t ksize = 0;
    std::vector<int> first, count;
    std::vector<double> weights;  // out_size * ksize
};

// Worked case, 4 samples to 2 with the triangle: scale 2, support 2, ksize 5. Output 0 has its
// centre at 1.0, so it reads inputs 0 to 2 with raw weights 0.75, 0.75 and 0.25, which divided by
// 1.75 give about 0.43, 0.43 and 0.14.
Coefficients coefficients(std::size_t in_size, std::size_t out_size, const Filter& filter) {
    Coefficients c;
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    const double filterscale = scale < 1.0 ? 1.0 : scale;
    const double support = filter.support * filterscale;
    // An upper bound for every window: it spans at most 2 * support inputs, rounded up, so writing
    // k[x] below stays within this output's slots.
    c.ksize = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    c.first.resize(out_size);
    c.count.resize(out_size);
    c.weights.assign(out_size * c.ksize, 0.0);
    for (std::size_t xx = 0; xx < out_size; ++xx) {
        const double center = (static_cast<double>(xx) + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        // Adding 0.5 before truncating picks the first input whose centre, at index + 0.5, lies
        // within the support. A negative result means that the window starts before the image and
        // is cut to 0.
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > static_cast<int>(in_size)) xmax = static_cast<int>(in_size);
        // From here on xmax is a number of inputs, no longer an end index.
        xmax -= xmin;
        double* k = &c.weights[xx * c.ksize];
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double w = filter.kernel((x + xmin - center + 0.5) * ss);
            k[x] = w;
            ww += w;
        }
        // A window cut off at the image's edge has lost part of its weights; dividing by their sum
        // keeps a flat area at its value up to the border.
        for (int x = 0; x < xmax; ++x)
            if (ww != 0.0) k[x] /= ww;
        c.first[xx] = xmin;
        c.count[xx] = xmax;
    }
    return c;
}

std::vector<std::int32_t> fixed_point(const Coefficients& c) {
    std::vector<std::int32_t> out(c.weights.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The cast truncates towards zero, so half a unit is added away from zero first: weights
        // round to nearest, halves away from zero.
        const double w = c.weights[i] * (1 << PRECISION_BITS);
        out[i] = static_cast<std::int32_t>(c.weights[i] < 0 ? -0.5 + w : 0.5 + w);
    }
    return out;
}

// The upper test is against 256.0 in fixed point, as anything from 255.0 up to it already shifts
// down to 255. Negative sums are caught before the shift.
inline std::uint8_t clip8(std::int32_t in) {
    if (in >= (1 << PRECISION_BITS << 8)) return 255;
    if (in <= 0) return 0;
    return static_cast<std::uint8_t>(in >> PRECISION_BITS);
}

// One pass along the columns (horizontal) or the rows (vertical).
Image2<std::uint8_t> pass(const Image2<std::uint8_t>& in, std::size_t out_size, const Filter& f, bool horizontal) {
    const Coefficients c = coefficients(horizontal ? in.cols : in.rows, out_size, f);
    const std::vector<std::int32_t> k = fixed_point(c);
    Image2<std::uint8_t> out(horizontal ? in.rows : out_size, horizontal ? out_size : in.cols);
    // The sums of one output row, kept between rows; the row loops below are written so that the
    // compiler turns them into vector instructions (a coronal view's pass was a third of its time).
    std::vector<std::int32_t> sums(horizontal ? 0 : in.cols);
    for (std::size_t o = 0; o < out_size; ++o) {
        const std::int32_t* kk = &k[o * c.ksize];
        const int first = c.first[o], count = c.count[o];
        if (horizontal) {
            for (std::size_t r = 0; r < in.rows; ++r) {
                const std::uint8_t* src = &in.pixels[r * in.cols + first];
                // Starting at one half turns the truncating shift in clip8 into rounding: a sum of
                // 10.5 becomes 11.0 and gives 11.
                std::int32_t ss = 1 << (PRECISION_BITS - 1);
                for (int x = 0; x < count; ++x) ss += src[x] * kk[x];
                out(r, o) = clip8(ss);
            }
        } else {
            // `__restrict` promises that the three buffers do not overlap, which holds because
            // `out`, `sums` and `in` each own their storage.
            std::uint8_t* __restrict dst = &out.pixels[o * out.cols];
            std::int32_t* __restrict ss = sums.data();
            const std::size_t n = in.cols;
            // The sums are reused, so every output row must start again from the rounding half.
            std::fill(sums.begin(), sums.end(), 1 << (PRECISION_BITS - 1));
            for (int y = 0; y < count; ++y) {
                const std::uint8_t* __restrict src = &in.pixels[(first + y) * n];
                const std::int32_t w = kk[y];
                for (std::size_t x = 0; x < n; ++x) ss[x] += static_cast<std::int32_t>(src[x]) * w;
            }
            for (std::size_t x = 0; x < n; ++x) dst[x] = clip8(ss[x]);
        }
    }
    return out;
}

// Same windows as the 8-bit pass, but nothing is clipped: bicubic overshoot stays in the result,
// and a NaN pixel spreads to every output whose window covers it.
Image2<float> pass(const Image2<float>& in, std::size_t out_size, const Filter& f, bool horizontal) {
    const Coefficients c = coefficients(horizontal ? in.cols : in.rows, out_size, f);
    Image2<float> out(horizontal ? in.rows : out_size, horizontal ? out_size : in.cols);
    for (std::size_t o = 0; o < out_size; ++o) {
        const double* kk = &c.weights[o * c.ksize];
        const int first = c.first[o], count = c.count[o];
        if (horizontal) {
            for (std::size_t r = 0; r < in.rows; ++r) {
                double ss = 0.0;
                for (int x = 0; x < count; ++x) ss += in.pixels[r * in.cols + first + x] * kk[x];
                out(r, o) = static_cast<float>(ss);
            }
        } else {
            for (std::size_t x = 0; x < in.cols; ++x) {
                double ss = 0.0;
                for (int y = 0; y < count; ++y) ss += in.pixels[(first + y) * in.cols + x] * kk[y];
                out(o, x) = static_cast<float>(ss);
            }
        }
    }
    return out;
}

template <class T>
Image2<T> resize(const Image2<T>& image, std::size_t rows, std::size_t cols, const Filter& f) {
    // Checked before any pass, because coefficients() divides by the output size and an empty
    // input would leave its windows without samples.
    if (rows == 0 || cols == 0 || image.rows == 0 || image.cols == 0)
        throw std::invalid_argument("resize: empty image or size");
    if (rows == image.rows && cols == image.cols) return image;
    if (cols == image.cols) return pass(image, rows, f, false);
    // `wide` has the new columns but still the old rows. With 8-bit pixels it is already rounded
    // and clipped, so swapping the two passes could change the result.
    Image2<T> wide = pass(image, cols, f, true);
    if (rows == image.rows) return wide;
    return pass(wide, rows, f, false);
}

const Filter BICUBIC{bicubic, 2.0};
const Filter BILINEAR{triangle, 1.0};

}  // namespace

Image2<float> resize_bicubic(const Image2<float>& image, std::size_t rows, std::size_t cols) {
    return resize(image, rows, cols, BICUBIC);
}
Image2<float> resize_bilinear(const Image2<float>& image, std::size_t rows, std::size_t cols) {
    return resize(image, rows, cols, BILINEAR);
}
Image2<std::uint8_t> resize_bicubic(const Image2<std::uint8_t>& image, std::size_t rows, std::size_t cols) {
    return resize(image, rows, cols, BICUBIC);
}
Image2<std::uint8_t> resize_bilinear(const Image2<std::uint8_t>& image, std::size_t rows, std::size_t cols) {
    return resize(image, rows, cols, BILINEAR);
}

}  // namespace qv
