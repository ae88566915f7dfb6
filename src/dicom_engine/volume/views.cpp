// View images: the grey mapping of the display window, orthogonal slices and oblique planes.
#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/resize.h"
#include "core/standing.h"
#include "imaging/parallel.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

GreyMap::GreyMap(double lo, double hi)
    : lo_(static_cast<float>(lo)), range_(static_cast<float>(hi - lo)), empty_(!(hi - lo != 0.0)) {}

std::uint8_t GreyMap::operator()(float v) const {
    if (empty_) return v > lo_ ? 255 : 0;
    float t = (v - lo_) / range_;
    if (!(t > 0.0f)) return 0;  // also NaN
    if (t > 1.0f) t = 1.0f;
    return static_cast<std::uint8_t>(t * 255.0f);
}

Image2<std::uint8_t> grey_image(std::span<const float> samples, std::size_t rows, std::size_t cols, double lo,
                                double hi) {
    const GreyMap map(lo, hi);
    Image2<std::uint8_t> im(rows, cols);
    for (std::size_t i = 0; i < rows * cols; ++i) im.pixels[i] = map(samples[i]);
    return im;
}

std::size_t stretched_height(std::size_t nz, const Spacing& spacing) {
    const double rows = static_cast<double>(nz) * spacing[2] / spacing[0];
    // A zero x spacing cannot come from a reader that folds spacing positive, but must not overflow.
    if (!(rows >= 1.0)) return 1;
    if (rows > 1e7) return 10000000;
    return static_cast<std::size_t>(rows);
}

namespace {

// 16-bit voxels take their grey level from a table of all 65536 values, made once per image.
template <class T>
constexpr bool tabled = std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>;

template <class T>
struct Grey {
    explicit Grey(const GreyMap& map) : map_(map) {
        if constexpr (tabled<T>)
            for (int i = 0; i < 65536; ++i)
                table_[i] = map(static_cast<float>(static_cast<T>(std::is_signed_v<T> ? i - 32768 : i)));
    }
    std::uint8_t operator()(T v) const {
        if constexpr (tabled<T>)
            return table_[std::is_signed_v<T> ? static_cast<int>(v) + 32768 : static_cast<int>(v)];
        else
            return map_(static_cast<float>(v));
    }
    GreyMap map_;
    std::array<std::uint8_t, tabled<T> ? 65536 : 1> table_{};
};

// The table of the window last asked for on this thread: a volume keeps its window, and making the
// 65536 entries anew took a tenth of a slice's time.
template <class T>
const Grey<T>& grey_for(double lo, double hi) {
    struct Kept {
        double lo, hi;
        std::unique_ptr<Grey<T>> grey;
    };
    thread_local Kept kept{0.0, 0.0, nullptr};
    // Compared bit for bit, so that no two windows (nor NaN ends) ever share a table.
    const bool same = kept.grey && std::memcmp(&kept.lo, &lo, sizeof lo) == 0 && std::memcmp(&kept.hi, &hi, sizeof hi) == 0;
    if (!same) {
        kept.grey = std::make_unique<Grey<T>>(GreyMap(lo, hi));
        kept.lo = lo;
        kept.hi = hi;
    }
    return *kept.grey;
}

// The grey image of an axial slice: `rows` rows of `cols` voxels, `row_step` apart, read in order
// in blocks of at least 32 rows on several cores (a whole slice on one took a third of a millisecond).
template <class T>
Image2<std::uint8_t> axial_plane(const T* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_step,
                                 double lo, double hi) {
    Image2<std::uint8_t> im(rows, cols);
    const Grey<T>* const grey = &grey_for<T>(lo, hi);
    const std::size_t blocks = std::clamp<std::size_t>(rows / 32, 1, standing_threads() + 1);
    run_standing(blocks, [&](std::size_t s) {
        for (std::size_t r = rows * s / blocks; r < rows * (s + 1) / blocks; ++r) {
            const T* src = data + static_cast<std::ptrdiff_t>(r) * row_step;
            std::uint8_t* dst = &im.pixels[r * cols];
            for (std::size_t c = 0; c < cols; ++c) dst[c] = (*grey)(src[c]);
        }
    });
    return im;
}

// The grey image of a coronal or sagittal plane (`rows` slices, superior first) stretched to
// `height` rows. The stretch only resamples along the rows, so each column's result depends on that
// column alone: strips of columns are read, mapped and stretched on several cores at once, each
// from its own small image, and give the same pixels as the whole image stretched on one.
template <class T>
Image2<std::uint8_t> stretched_plane(const T* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_step,
                                     std::ptrdiff_t col_step, double lo, double hi, std::size_t height) {
    Image2<std::uint8_t> out(height, cols);
    const Grey<T>* const grey = &grey_for<T>(lo, hi);
    // Strips of at least 32 columns, as many as there are threads: a sagittal plane waits on memory
    // (each voxel on a cache line of its own), and more cores keep more reads under way.
    const std::size_t strips = std::clamp<std::size_t>(cols / 32, 1, standing_threads() + 1);
    run_standing(strips, [&](std::size_t s) {
        const std::size_t b = cols * s / strips, e = cols * (s + 1) / strips;
        Image2<std::uint8_t> strip(rows, e - b);
        for (std::size_t r = 0; r < rows; ++r) {
            const T* src = data + static_cast<std::ptrdiff_t>(r) * row_step;
            std::uint8_t* dst = &strip.pixels[r * strip.cols];
            if (col_step == 1) {
                for (std::size_t c = b; c < e; ++c) dst[c - b] = (*grey)(src[c]);
                continue;
            }
            // One voxel of each row of the volume: asked for some rows ahead, so that several
            // reads from memory are under way at once.
            constexpr std::size_t AHEAD = 16;
            for (std::size_t c = b; c < e; ++c) {
#if defined(__GNUC__)
                if (c + AHEAD < e) __builtin_prefetch(src + static_cast<std::ptrdiff_t>(c + AHEAD) * col_step);
#endif
                dst[c - b] = (*grey)(src[static_cast<std::ptrdiff_t>(c) * col_step]);
            }
        }
        const Image2<std::uint8_t> tall = resize_bicubic(strip, height, strip.cols);
        for (std::size_t r = 0; r < height; ++r)
            std::copy_n(&tall.pixels[r * tall.cols], tall.cols, &out.pixels[r * cols + b]);
    });
    return out;
}

std::size_t clamp_index(std::int64_t index, std::size_t n) {
    if (index < 0) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(index), n - 1);
}

}  // namespace

Image2<std::uint8_t> slice_image(const Volume& v, Plane plane, std::int64_t index) {
    const double lo = v.lo, hi = v.hi;
    return std::visit(
        [&](const auto& a) {
            const std::size_t nz = a.nz(), ny = a.ny(), nx = a.nx();
            const auto plane_size = static_cast<std::ptrdiff_t>(ny * nx);
            const auto* base = a.data();
            switch (plane) {
                case Plane::axial:
                    return axial_plane(base + clamp_index(index, nz) * ny * nx, ny, nx, static_cast<std::ptrdiff_t>(nx),
                                       lo, hi);
                case Plane::coronal: {
                    // Row 0 is the last slice: superior at the top.
                    const auto* top = base + (nz - 1) * ny * nx + clamp_index(index, ny) * nx;
                    return stretched_plane(top, nz, nx, -plane_size, 1, lo, hi, stretched_height(nz, v.spacing));
                }
                case Plane::sagittal: {
                    const auto* top = base + (nz - 1) * ny * nx + clamp_index(index, nx);
                    return stretched_plane(top, nz, ny, -plane_size, static_cast<std::ptrdiff_t>(nx), lo, hi,
                                           stretched_height(nz, v.spacing));
                }
            }
            throw std::logic_error("unknown plane");
        },
        v.array);
}

Image2<std::uint8_t> oblique_image(const Volume& v, const ObliquePlane& p) {
    // The array library's single-precision steps: every product and sum is float.
    const imaging::PlaneSteps s = imaging::plane_steps(p, MAX_OBLIQUE);
    const std::size_t w = s.w, h = s.h;
    const std::vector<float>& ii = s.ii;
    const std::vector<float>& jj = s.jj;
    const float ox = s.ox, oy = s.oy, oz = s.oz, ux = s.ux, uy = s.uy, uz = s.uz, vx = s.vx, vy = s.vy, vz = s.vz;
    const float sx = static_cast<float>(v.spacing[0]), sy = static_cast<float>(v.spacing[1]),
                sz = static_cast<float>(v.spacing[2]);
    std::vector<float> px(w * h), py(w * h), pz(w * h), samples(w * h);
    imaging::parallel_for(h, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            const float gj = jj[j];
            const float bx = gj * vx, by = gj * vy, bz = gj * vz;
            for (std::size_t i = 0; i < w; ++i) {
                const float gi = ii[i];
                px[j * w + i] = (ox + gi * ux + bx) / sx;
                py[j * w + i] = (oy + gi * uy + by) / sy;
                pz[j * w + i] = (oz + gi * uz + bz) / sz;
            }
        }
    });
    trilinear(v.array, std::span<const float>(px), std::span<const float>(py), std::span<const float>(pz), v.lo,
              std::span<float>(samples));
    return grey_image(samples, h, w, v.lo, v.hi);
}

}  // namespace qv::volume
