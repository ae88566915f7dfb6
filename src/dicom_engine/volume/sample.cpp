// The trilinear sampler of the CT.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "imaging/parallel.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

namespace {

// The array library multiplies a 16-bit or single-precision voxel by a single-precision weight in
// single precision, and a 32-bit integer or double voxel in double precision; the sum is rounded
// to single precision after every addition either way.
template <class T>
constexpr bool single_product = std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                                std::is_same_v<T, float>;

// Adds one weighted corner to the running sum. Every 16-bit integer is exact in single precision,
// so the first branch loses nothing in the cast; a 32-bit integer above 2^24 could, which is why
// it takes the other branch.
template <class T>
inline void accumulate(float& out, T value, float weight) {
    if constexpr (single_product<T>) {
        out = out + static_cast<float>(value) * weight;
    } else {
        // The outer cast rounds after each corner. Keeping the sum in double until the end could
        // change the last bits of the result.
        out = static_cast<float>(static_cast<double>(out) + static_cast<double>(value) * static_cast<double>(weight));
    }
}

// Holds 0 <= lower <= upper <= n - 1, with `fraction` in [0, 1] as the weight of `upper`.
struct Axis {
    std::int64_t lower, upper;
    float fraction;
};

// Lower and upper corner and fraction of one coordinate that is known to be inside [0, n - 1].
template <class C>
inline Axis axis_of(C c, std::int64_t n) {
    // With n = 5, c = 2.25 gives corners 2 and 3 and fraction 0.25, while c = 4 gives 4 and 4 with
    // fraction 0. Casting a NaN or a huge value to an integer is undefined, so sample() must
    // reject those first.
    std::int64_t c0 = static_cast<std::int64_t>(std::floor(c));
    c0 = std::clamp<std::int64_t>(c0, 0, n - 1);
    std::int64_t c1 = std::min<std::int64_t>(c0 + 1, n - 1);
    double f = std::clamp(static_cast<double>(c) - static_cast<double>(c0), 0.0, 1.0);
    return {c0, c1, static_cast<float>(f)};
}

// Coordinates are voxel indices given as x, y, z, though the array is laid out z, y, x. There is
// no half-voxel margin: x = -0.2 returns `fill`, not the edge voxel.
template <class T, class C>
inline float sample(const Array3<T>& a, C x, C y, C z, float fill) {
    // Signed, so that an empty axis has -1 as its last index; an unsigned size would wrap round to
    // a huge bound.
    const auto nz = static_cast<std::int64_t>(a.nz()), ny = static_cast<std::int64_t>(a.ny()),
               nx = static_cast<std::int64_t>(a.nx());
    // Written so that a NaN fails every comparison and lands outside.
    bool inside = x >= 0 && x <= static_cast<C>(nx - 1) && y >= 0 && y <= static_cast<C>(ny - 1) && z >= 0 &&
                  z <= static_cast<C>(nz - 1);
    if (!inside || nz == 0 || ny == 0 || nx == 0) return fill;
    const Axis ax = axis_of(x, nx), ay = axis_of(y, ny), az = axis_of(z, nz);
    const std::int64_t zs[2] = {az.lower, az.upper}, ys[2] = {ay.lower, ay.upper}, xs[2] = {ax.lower, ax.upper};
    // Index 0 is the lower corner and each pair is complementary: fraction 0.25 gives {0.75,
    // 0.25}. At fractions x 0.25, y 0.5, z 0 the first corner weighs 1 * 0.5 * 0.75 = 0.375.
    const float wz[2] = {1.0f - az.fraction, az.fraction}, wy[2] = {1.0f - ay.fraction, ay.fraction},
                wx[2] = {1.0f - ax.fraction, ax.fraction};
    const T* data = a.data();
    float out = 0.0f;
    // The corners are added in a fixed order, z outermost and x innermost. Single-precision
    // addition depends on order, so swapping the loops can change the last bit.
    for (int iz = 0; iz < 2; ++iz)
        for (int iy = 0; iy < 2; ++iy) {
            const T* row = data + (zs[iz] * ny + ys[iy]) * nx;
            const float wzy = wz[iz] * wy[iy];
            accumulate(out, row[xs[0]], wzy * wx[0]);
            accumulate(out, row[xs[1]], wzy * wx[1]);
        }
    return out;
}

template <class C>
void batch(const AnyArray3& a, std::span<const C> x, std::span<const C> y, std::span<const C> z, double fill,
           std::span<float> out) {
    const std::size_t n = x.size();
    // Checked before any work starts, since the loop below indexes all four spans with one counter
    // and no further test.
    if (y.size() != n || z.size() != n || out.size() != n)
        throw std::invalid_argument("trilinear: coordinate arrays of different lengths");
    const float f = static_cast<float>(fill);
    // The voxel type is resolved once for the whole batch, outside the loop over points.
    std::visit(
        [&](const auto& arr) {
            // Each range writes only its own elements of `out` and only reads the voxels, so
            // ranges need no lock between them.
            imaging::parallel_for(n, 1u << 16, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) out[i] = sample(arr, x[i], y[i], z[i], f);
            });
        },
        a);
}

}  // namespace

// Uses the same sample() as the batches, so one point gives the same value as it would in a batch
// of doubles.
float trilinear(const AnyArray3& a, double x, double y, double z, double fill) {
    return std::visit([&](const auto& arr) { return sample(arr, x, y, z, static_cast<float>(fill)); }, a);
}

// Single-precision coordinates stay so through the bounds test and the floor; only the fraction is
// worked out in double.
void trilinear(const AnyArray3& a, std::span<const float> x, std::span<const float> y, std::span<const float> z,
               double fill, std::span<float> out) {
    batch(a, x, y, z, fill, out);
}

void trilinear(const AnyArray3& a, std::span<const double> x, std::span<const double> y,
               std::span<const double> z, double fill, std::span<float> out) {
    batch(a, x, y, z, fill, out);
}

std::vector<float> trilinear(const AnyArray3& a, std::span<const double> x, std::span<const double> y,
                             std::span<const double> z, double fill) {
    // Sized from `x` alone; a different length in `y` or `z` still throws in batch().
    std::vector<float> out(x.size());
    batch(a, x, y, z, fill, std::span<float>(out));
    return out;
}

}  // namespace qv::volume
