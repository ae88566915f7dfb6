// The signed Maurer distance of a three-dimensional mask, computed as ITK's
// SignedMaurerDistanceMapImageFilter computes it, to the last bit, but with the rows of each pass
// spread over the standing threads and read in blocks of neighbouring lines: ITK walks every line
// through index arithmetic on the image, which made this filter most of the time of the teeth
// split on a 38 M voxel grid.
//
// ITK's steps, kept here: the sites are the object voxels with a background voxel among their 26
// neighbours inside the image (BinaryContourImageFilter, fully connected); each axis in turn (x, y,
// z) replaces every line holding a finite value by the lower envelope of the parabolas of its finite
// values, in single precision with ITK's own operations in ITK's order, and leaves a line without
// one alone; the sign (and the square root, in double precision) come last. ITK writes signed values
// between the passes but reads them back through their absolute values, so the passes here keep
// them unsigned.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "imaging/itk.h"
#include "imaging/masks.h"
#include "imaging/parallel.h"

namespace qv::imaging {

namespace {

constexpr float NO_SITE = std::numeric_limits<float>::max();

// ITK's test whether the middle of three parabolas (heights d1, d2, df at x1 < x2 < xf) lies wholly
// above the lower envelope of the other two.
bool hidden(float d1, float d2, float df, float x1, float x2, float xf) {
    const float a = x2 - x1, b = xf - x2, c = xf - x1;
    const float value = c * std::abs(d2) - b * std::abs(d1) - a * std::abs(df) - a * b * c;
    return value > 0;
}

// One line of n values (unsigned squared distances, NO_SITE where none is known yet) replaced by its
// lower envelope, with positions i (no spacing) or i times `step` as ITK forms them in its two loops.
// `g` and `h` are scratch of at least n values.
void envelope(float* line, std::size_t n, bool spaced, double step, float* g, float* h) {
    int l = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const float di = line[i];
        if (di == NO_SITE) continue;
        const float iw = spaced ? static_cast<float>(i) * static_cast<float>(step) : static_cast<float>(i);
        if (l >= 1)
            while (l >= 1 && hidden(g[l - 1], g[l], di, h[l - 1], h[l], iw)) --l;
        ++l;
        g[l] = di;
        h[l] = iw;
    }
    if (l == -1) return;
    const int ns = l;
    l = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float iw = spaced ? static_cast<float>(static_cast<double>(i) * step) : static_cast<float>(i);
        float d1 = std::abs(g[l]) + (h[l] - iw) * (h[l] - iw);
        while (l < ns) {
            const float d2 = std::abs(g[l + 1]) + (h[l + 1] - iw) * (h[l + 1] - iw);
            if (d1 <= d2) break;
            ++l;
            d1 = d2;
        }
        line[i] = d1;
    }
}

// The envelope along one axis of the volume, for lines of n values `stride` apart. The lines come in
// `groups` of `side` lines that start next to each other (group k's first at k * `group_step`); each
// thread gathers `WIDTH` of them at a time, so that every read of the volume takes whole cache lines.
constexpr std::size_t WIDTH = 16;

void envelope_pass(float* d, std::size_t n, std::size_t stride, std::size_t groups, std::size_t side,
                   std::size_t group_step, bool spaced, double step) {
    const std::size_t per_group = (side + WIDTH - 1) / WIDTH;
    parallel_for(groups * per_group, 1, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> buffer(WIDTH * n), g(n), h(n);
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t k0 = (b % per_group) * WIDTH, count = std::min(WIDTH, side - k0);
            float* first = d + (b / per_group) * group_step + k0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t w = 0; w < count; ++w) buffer[w * n + i] = first[i * stride + w];
            for (std::size_t w = 0; w < count; ++w) envelope(&buffer[w * n], n, spaced, step, g.data(), h.data());
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t w = 0; w < count; ++w) first[i * stride + w] = buffer[w * n + i];
        }
    });
}

}  // namespace

Array3<float> signed_maurer_distance(const Mask3& mask, const DistanceOptions& options, const Spacing& spacing) {
    const std::size_t nz = mask.nz(), ny = mask.ny(), nx = mask.nx(), plane = ny * nx;
    Array3<float> out(nz, ny, nx);
    if (out.size() == 0) return out;
    const std::uint8_t background = static_cast<std::uint8_t>(options.background_value);
    Mask3 object(nz, ny, nx);
    parallel_for(nz, 4, [&](std::size_t z0, std::size_t z1) {
        for (std::size_t i = z0 * plane; i < z1 * plane; ++i) object.data()[i] = mask.data()[i] != background;
    });
    // Outside the image counts as object here, as ITK's contour looks only at pixels inside it.
    const Mask3 inner = erode(object, {Kernel::Shape::box, {1, 1, 1}});
    parallel_for(nz, 4, [&](std::size_t z0, std::size_t z1) {
        for (std::size_t i = z0 * plane; i < z1 * plane; ++i)
            out.data()[i] = object.data()[i] && !inner.data()[i] ? 0.0f : NO_SITE;
    });
    float* d = out.data();
    const bool spaced = options.use_image_spacing;
    parallel_for(ny * nz, 64, [&](std::size_t r0, std::size_t r1) {
        std::vector<float> g(nx), h(nx);
        for (std::size_t r = r0; r < r1; ++r) envelope(d + r * nx, nx, spaced, spacing[0], g.data(), h.data());
    });
    envelope_pass(d, ny, nx, nz, nx, plane, spaced, spacing[1]);   // per slice, its columns side by side
    envelope_pass(d, nz, plane, 1, plane, 0, spaced, spacing[2]);  // the whole plane side by side
    const bool inside_positive = options.inside_is_positive;
    parallel_for(nz, 4, [&](std::size_t z0, std::size_t z1) {
        for (std::size_t i = z0 * plane; i < z1 * plane; ++i) {
            float v = d[i];
            if (!options.squared_distance) v = static_cast<float>(std::sqrt(static_cast<double>(v)));
            const bool inside = object.data()[i] != 0;
            // With no site at all ITK leaves the squared map unsigned; the sites of its square
            // roots come out as +0, those of its squared map with the sign of their side.
            if (options.squared_distance ? v == NO_SITE : v == 0.0f) {
                d[i] = v;
                continue;
            }
            d[i] = inside == inside_positive ? v : -v;
        }
    });
    return out;
}

Array3<float> signed_maurer_mm(const Mask3& mask, const Spacing& spacing) {
    return signed_maurer_distance(
        mask, {.inside_is_positive = false, .squared_distance = false, .use_image_spacing = true, .background_value = 0.0},
        spacing);
}

}  // namespace qv::imaging
