// The binary mask operations on plain arrays. One grid walker serves both the two- and the
// three-dimensional images: a Mask2 is a single slice whose z faces are no border and have no
// neighbours. Connectivity is worked out on the runs of set pixels along x rather than pixel by
// pixel: a tooth mask of 40 M voxels has about a million runs, and the rows of separate slabs of
// slices are joined in parallel before the few joins across slabs are made.
#include "imaging/masks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "imaging/parallel.h"

namespace qv::imaging {

namespace {

struct Grid {
    std::size_t nx = 0, ny = 0, nz = 1;
    bool planar = true;  // two-dimensional: z is no axis
    std::size_t size() const { return nx * ny * nz; }
};

template <class T>
Grid grid_of(const Image2<T>& m) { return {m.cols, m.rows, 1, true}; }
template <class T>
Grid grid_of(const Array3<T>& m) { return {m.nx(), m.ny(), m.nz(), false}; }

const std::uint8_t* pixels(const Mask2& m) { return m.pixels.data(); }
const std::uint8_t* pixels(const Mask3& m) { return m.data(); }

Mask2 new_like(const Mask2& m) { return Mask2(m.rows, m.cols); }
Mask3 new_like(const Mask3& m) { return Mask3(m.nz(), m.ny(), m.nx()); }
std::uint8_t* pixels(Mask2& m) { return m.pixels.data(); }
std::uint8_t* pixels(Mask3& m) { return m.data(); }

struct Offset {
    int dx, dy, dz;
};

// Calls f(neighbour index) for every neighbour of p inside the grid.
template <class F>
void each_neighbour(const Grid& g, const std::vector<Offset>& offsets, std::size_t p, const F& f) {
    const std::size_t x = p % g.nx, y = (p / g.nx) % g.ny, z = p / (g.nx * g.ny);
    for (const Offset& o : offsets) {
        if ((o.dx < 0 && x == 0) || (o.dx > 0 && x + 1 == g.nx)) continue;
        if ((o.dy < 0 && y == 0) || (o.dy > 0 && y + 1 == g.ny)) continue;
        if ((o.dz < 0 && z == 0) || (o.dz > 0 && z + 1 == g.nz)) continue;
        const std::ptrdiff_t step = (static_cast<std::ptrdiff_t>(o.dz) * static_cast<std::ptrdiff_t>(g.ny) + o.dy) *
                                        static_cast<std::ptrdiff_t>(g.nx) + o.dx;
        f(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + step));
    }
}

// The runs along x of the pixels whose setting (non-zero or zero) is `value`, row by row (row
// index z * ny + y), in raster order: run i covers [begin[i], end[i]) of its row.
struct Runs {
    std::vector<std::size_t> first;  // per row its first run; first[rows] is the run count
    std::vector<std::uint32_t> begin, end;
    std::size_t count() const { return begin.size(); }
};

Runs runs_of(const Grid& g, const std::uint8_t* in, bool value) {
    const std::size_t rows = g.ny * g.nz, nx = g.nx;
    Runs r;
    r.first.assign(rows + 1, 0);
    const auto scan = [&](std::size_t row, const auto& found) {
        const std::uint8_t* p = in + row * nx;
        std::size_t x = 0;
        while (x < nx) {
            while (x < nx && (p[x] != 0) != value) ++x;
            if (x == nx) break;
            const std::size_t b = x;
            while (x < nx && (p[x] != 0) == value) ++x;
            found(b, x);
        }
    };
    parallel_for(rows, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t row = b; row < e; ++row) {
            std::size_t n = 0;
            scan(row, [&](std::size_t, std::size_t) { ++n; });
            r.first[row + 1] = n;
        }
    });
    for (std::size_t row = 0; row < rows; ++row) r.first[row + 1] += r.first[row];
    if (r.first[rows] >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("mask operation: more runs than run labels");
    r.begin.resize(r.first[rows]);
    r.end.resize(r.first[rows]);
    parallel_for(rows, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t row = b; row < e; ++row) {
            std::size_t i = r.first[row];
            scan(row, [&](std::size_t x0, std::size_t x1) {
                r.begin[i] = static_cast<std::uint32_t>(x0);
                r.end[i] = static_cast<std::uint32_t>(x1);
                ++i;
            });
        }
    });
    return r;
}

// The root of run i: every run points at a run of no higher index, so a root is the first run (in
// raster order) of its component.
std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = root_of(parent, a);
    b = root_of(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// The runs joined into components by `c`: per run, the first run of its component. Two runs of
// neighbouring rows touch when their x ranges overlap (face) or come within one pixel (full, where
// every row around is a neighbour). Slabs of slices are joined in parallel, each touching only its
// own runs, and then the rows at the slabs' first slices to the slice before.
std::vector<std::uint32_t> components_of_runs(const Grid& g, const Runs& r, Connectivity c) {
    std::vector<std::uint32_t> parent(r.count());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<std::uint32_t>(i);
    const std::uint32_t reach = c == Connectivity::full ? 1 : 0;
    const auto join_rows = [&](std::size_t row, std::size_t other) {
        std::size_t i = r.first[row], j = r.first[other];
        const std::size_t ie = r.first[row + 1], je = r.first[other + 1];
        while (i < ie && j < je) {
            if (r.begin[i] < r.end[j] + reach && r.begin[j] < r.end[i] + reach)
                join(parent, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
            if (r.end[i] < r.end[j])
                ++i;
            else
                ++j;
        }
    };
    // The rows before `row` that neighbour it, as (dy, dz): the row above in the slice, and with
    // three dimensions the rows of the slice before.
    const auto each_earlier = [&](std::size_t row, bool slice_before, const auto& f) {
        const std::size_t y = row % g.ny, z = row / g.ny;
        if (!slice_before && y > 0) f(row - 1);
        if (!slice_before || g.planar || z == 0) return;
        const std::size_t below = row - g.ny;
        if (c == Connectivity::full && y > 0) f(below - 1);
        f(below);
        if (c == Connectivity::full && y + 1 < g.ny) f(below + 1);
    };
    const std::size_t slabs = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, r.count() / 4096));
    const std::size_t per = (g.nz + slabs - 1) / slabs;
    parallel_for(slabs, 1, [&](std::size_t sb, std::size_t se) {
        for (std::size_t s = sb; s < se; ++s) {
            const std::size_t z0 = std::min(g.nz, s * per), z1 = std::min(g.nz, z0 + per);
            for (std::size_t row = z0 * g.ny; row < z1 * g.ny; ++row) {
                each_earlier(row, false, [&](std::size_t other) { join_rows(row, other); });
                if (row / g.ny > z0) each_earlier(row, true, [&](std::size_t other) { join_rows(row, other); });
            }
        }
    });
    for (std::size_t s = 1; s < slabs; ++s) {
        const std::size_t z0 = s * per;
        if (z0 >= g.nz) break;
        for (std::size_t row = z0 * g.ny; row < (z0 + 1) * g.ny; ++row)
            each_earlier(row, true, [&](std::size_t other) { join_rows(row, other); });
    }
    // Roots come first, so one pass in order points every run at its root.
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = parent[parent[i]];
    return parent;
}

// Writes `value(run)` over every run of `r` into `out` (rows of the grid), leaving other pixels.
template <class T, class Value>
void paint_runs(const Grid& g, const Runs& r, T* out, const Value& value) {
    parallel_for(g.ny * g.nz, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t row = b; row < e; ++row)
            for (std::size_t i = r.first[row]; i < r.first[row + 1]; ++i)
                std::fill(out + row * g.nx + r.begin[i], out + row * g.nx + r.end[i], value(i));
    });
}

// A background component is outside when one of its runs touches the image border (for a Mask3 the
// first and last slices too); every other background pixel is a hole.
template <class M>
M fill_holes_of(const M& mask, Connectivity background) {
    const Grid g = grid_of(mask);
    M out = new_like(mask);
    if (g.size() == 0) return out;
    const Runs r = runs_of(g, pixels(mask), false);
    const std::vector<std::uint32_t> root = components_of_runs(g, r, background);
    std::vector<std::uint8_t> outside(r.count(), 0);
    for (std::size_t row = 0; row < g.ny * g.nz; ++row) {
        const std::size_t y = row % g.ny, z = row / g.ny;
        const bool edge_row = y == 0 || y + 1 == g.ny || (!g.planar && (z == 0 || z + 1 == g.nz));
        for (std::size_t i = r.first[row]; i < r.first[row + 1]; ++i)
            if (edge_row || r.begin[i] == 0 || r.end[i] == g.nx) outside[root[i]] = 1;
    }
    std::uint8_t* dst = pixels(out);
    std::fill(dst, dst + g.size(), std::uint8_t{1});
    paint_runs(g, r, dst, [&](std::size_t i) { return static_cast<std::uint8_t>(outside[root[i]] ? 0 : 1); });
    return out;
}
Image2<std::int32_t> new_labels(const Mask2& m) { return Image2<std::int32_t>(m.rows, m.cols, 0); }
Array3<std::int32_t> new_labels(const Mask3& m) { return Array3<std::int32_t>(m.nz(), m.ny(), m.nx()); }
std::int32_t* label_pixels(Image2<std::int32_t>& l) { return l.pixels.data(); }
std::int32_t* label_pixels(Array3<std::int32_t>& l) { return l.data(); }
const std::int32_t* label_pixels(const Image2<std::int32_t>& l) { return l.pixels.data(); }
Image2<std::int32_t> zero_like(const Image2<std::int32_t>& l) { return Image2<std::int32_t>(l.rows, l.cols, 0); }
Array3<std::int32_t> zero_like(const Array3<std::int32_t>& l) { return Array3<std::int32_t>(l.nz(), l.ny(), l.nx()); }
const std::int32_t* label_pixels(const Array3<std::int32_t>& l) { return l.data(); }

// Numbers the components of `in` 1, 2, ... in raster order of their first pixel into `labels` (all 0
// on entry), each by a depth-first fill from its first pixel that looks at neighbours in `offsets`
// order; `visit(label, p)` sees every pixel as the fill takes it. Returns the count.
template <class Visit>
std::int32_t walk_components(const Grid& g, const std::uint8_t* in, const std::vector<Offset>& offsets,
                             std::int32_t* labels, const Visit& visit) {
    std::int32_t count = 0;
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < g.size(); ++start) {
        if (!in[start] || labels[start]) continue;
        if (count == std::numeric_limits<std::int32_t>::max())
            throw std::length_error("connected_components: more components than labels");
        const std::int32_t label = ++count;
        labels[start] = label;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::size_t p = stack.back();
            stack.pop_back();
            visit(label, p);
            each_neighbour(g, offsets, p, [&](std::size_t q) {
                if (in[q] && !labels[q]) {
                    labels[q] = label;
                    stack.push_back(q);
                }
            });
        }
    }
    return count;
}

// Components numbered by their first run, which is their first pixel in raster order.
template <class M, class L>
L components_of(const M& mask, Connectivity c) {
    const Grid g = grid_of(mask);
    L out;
    out.image = new_labels(mask);
    if (g.size() == 0) return out;
    const Runs r = runs_of(g, pixels(mask), true);
    const std::vector<std::uint32_t> root = components_of_runs(g, r, c);
    std::vector<std::int32_t> label(r.count(), 0);
    for (std::size_t i = 0; i < r.count(); ++i) {
        if (root[i] != i) {
            label[i] = label[root[i]];
            continue;
        }
        if (out.count == std::numeric_limits<std::int32_t>::max())
            throw std::length_error("connected_components: more components than labels");
        label[i] = ++out.count;
    }
    paint_runs(g, r, label_pixels(out.image), [&](std::size_t i) { return label[i]; });
    return out;
}

template <class L>
L relabel_of(const L& labels, std::int64_t minimum_size) {
    const Grid g = grid_of(labels.image);
    const std::int32_t* in = label_pixels(labels.image);
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(labels.count) + 1, 0);
    for (std::size_t p = 0; p < g.size(); ++p)
        if (in[p] > 0 && in[p] <= labels.count) ++sizes[static_cast<std::size_t>(in[p])];
    std::vector<std::int32_t> order(static_cast<std::size_t>(labels.count));
    std::iota(order.begin(), order.end(), 1);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return sizes[static_cast<std::size_t>(a)] > sizes[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> renumber(sizes.size(), 0);
    L out;
    for (std::int32_t old : order) {
        if (sizes[static_cast<std::size_t>(old)] < minimum_size) continue;
        renumber[static_cast<std::size_t>(old)] = ++out.count;
    }
    out.image = zero_like(labels.image);
    std::int32_t* dst = label_pixels(out.image);
    for (std::size_t p = 0; p < g.size(); ++p)
        dst[p] = in[p] > 0 && in[p] <= labels.count ? renumber[static_cast<std::size_t>(in[p])] : 0;
    return out;
}

// A kernel as rows along x: for each (dy, dz) the half width w of its run [-w, w] of x offsets.
// Every supported shape is convex along x, so a row is one run.
struct KernelRow {
    int dy, dz, half;
};

std::vector<KernelRow> kernel_rows(const Kernel& k, bool planar) {
    const int rx = std::max(k.radius[0], 0), ry = std::max(k.radius[1], 0);
    const int rz = planar ? 0 : std::max(k.radius[2], 0);
    std::vector<KernelRow> rows;
    for (int dz = -rz; dz <= rz; ++dz)
        for (int dy = -ry; dy <= ry; ++dy) {
            int half = -1;
            for (int dx = 0; dx <= rx; ++dx) {
                bool in = false;
                switch (k.shape) {
                    case Kernel::Shape::ball: {
                        // ITK's ellipsoid test on the pixel centre, the semi-axes r + 0.5.
                        double d = 0.0;
                        const int offsets[3] = {dx, dy, dz};
                        const int radii[3] = {rx, ry, rz};
                        for (int a = 0; a < (planar ? 2 : 3); ++a) {
                            const double t = static_cast<double>(offsets[a]) / (0.5 * (2.0 * radii[a] + 1.0));
                            d += t * t;
                        }
                        in = d <= 1.0;
                        break;
                    }
                    case Kernel::Shape::box: in = true; break;
                    case Kernel::Shape::cross: in = (dx != 0) + (dy != 0) + (dz != 0) <= 1; break;
                    case Kernel::Shape::diamond: in = dx + std::abs(dy) + std::abs(dz) <= k.radius[0]; break;
                }
                if (in) half = dx;
            }
            if (half >= 0) rows.push_back({dy, dz, half});
        }
    return rows;
}

// Each byte of a word of pixels as 0 or 1: the high bit of (low seven bits + 0x7f) | byte is set
// exactly when the byte is not 0.
inline std::uint64_t ones_of(std::uint64_t word) {
    constexpr std::uint64_t low = 0x7f7f7f7f7f7f7f7full, bit = 0x0101010101010101ull;
    return ((((word & low) + low) | word) >> 7) & bit;
}

// One kernel row's part of a dilation (`grow`) or an erosion: dst[x] becomes dst[x] or (and) whether
// any (every) source pixel within `half` of x along the row is set; pixels beyond the row's ends
// take no part. A short run is a few shifted passes, eight pixels to a word; a long one is answered
// from the nearest set (unset) pixel on each side.
template <bool grow>
void apply_kernel_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t nx, std::size_t half) {
    if (half <= 4) {
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(nx), h = static_cast<std::ptrdiff_t>(half);
        for (std::ptrdiff_t k = -h; k <= h; ++k) {
            const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, -k), hi = std::min(n, n - k);
            std::ptrdiff_t x = lo;
            for (; x + 8 <= hi; x += 8) {
                std::uint64_t s, d;
                std::memcpy(&s, src + x + k, 8);
                std::memcpy(&d, dst + x, 8);
                d = grow ? d | ones_of(s) : d & ones_of(s);
                std::memcpy(dst + x, &d, 8);
            }
            for (; x < hi; ++x) {
                const std::uint8_t v = src[x + k] != 0;
                if constexpr (grow)
                    dst[x] |= v;
                else
                    dst[x] &= v;
            }
        }
        return;
    }
    // The x of the nearest pixel that decides (set for a dilation, unset for an erosion), each side.
    const auto decides = [&](std::size_t x) { return (src[x] != 0) == grow; };
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t last = none;
    for (std::size_t x = 0; x < nx; ++x) {
        if (decides(x)) last = x;
        if (last != none && x - last <= half) dst[x] = grow ? 1 : 0;
    }
    last = none;
    for (std::size_t x = nx; x-- > 0;) {
        if (decides(x)) last = x;
        if (last != none && last - x <= half) dst[x] = grow ? 1 : 0;
    }
}

// Dilation (`grow`) with the outside as background, or erosion with the outside as foreground: each
// output row combines the rows the kernel reaches, each widened (narrowed) by its run of x offsets.
// Source rows with no set pixel (no unset pixel) change nothing and are skipped; an erosion's row
// whose own source row holds no set pixel stays empty.
template <bool grow>
void morph_raw(const Grid& g, const std::uint8_t* in, std::uint8_t* out, const Kernel& kernel) {
    const auto rows = kernel_rows(kernel, g.planar);
    const bool centred = std::any_of(rows.begin(), rows.end(), [](const KernelRow& k) { return k.dy == 0 && k.dz == 0; });
    const std::size_t nx = g.nx, count = g.ny * g.nz;
    std::vector<std::uint8_t> matters(count), empty(count);
    parallel_for(count, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const std::uint8_t* src = in + r * nx;
            empty[r] = std::all_of(src, src + nx, [](std::uint8_t v) { return v == 0; });
            matters[r] = grow ? !empty[r] : std::any_of(src, src + nx, [](std::uint8_t v) { return v == 0; });
        }
    });
    parallel_for(count, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(r % g.ny), z = static_cast<std::ptrdiff_t>(r / g.ny);
            std::uint8_t* dst = out + r * nx;
            if (!grow && centred && empty[r]) {
                std::fill(dst, dst + nx, 0);
                continue;
            }
            std::fill(dst, dst + nx, grow ? 0 : 1);
            for (const KernelRow& k : rows) {
                const std::ptrdiff_t sy = y + k.dy, sz = z + k.dz;
                if (sy < 0 || sz < 0 || sy >= static_cast<std::ptrdiff_t>(g.ny) || sz >= static_cast<std::ptrdiff_t>(g.nz))
                    continue;
                const std::size_t source = static_cast<std::size_t>(sz) * g.ny + static_cast<std::size_t>(sy);
                if (!matters[source]) continue;
                apply_kernel_row<grow>(in + source * nx, dst, nx, static_cast<std::size_t>(k.half));
            }
        }
    });
}

void dilate_raw(const Grid& g, const std::uint8_t* in, std::uint8_t* out, const Kernel& kernel) {
    morph_raw<true>(g, in, out, kernel);
}

template <class M>
M dilate_of(const M& mask, const Kernel& kernel) {
    M out = new_like(mask);
    dilate_raw(grid_of(mask), pixels(mask), pixels(out), kernel);
    return out;
}

// Erosion with the outside as foreground: a pixel stays when every kernel offset from it that lands
// inside the image lands on a set pixel (the complement of the dilated complement, for a kernel
// symmetric about its centre).
template <class M>
M erode_of(const M& mask, const Kernel& kernel) {
    M out = new_like(mask);
    morph_raw<false>(grid_of(mask), pixels(mask), pixels(out), kernel);
    return out;
}

// Closing on a copy padded with background by the kernel's radius, cropped back afterwards, so
// that nothing outside the image takes part.
template <class M>
M close_of(const M& mask, const Kernel& kernel) {
    const Grid g = grid_of(mask);
    const std::size_t px = static_cast<std::size_t>(std::max(kernel.radius[0], 0));
    const std::size_t py = static_cast<std::size_t>(std::max(kernel.radius[1], 0));
    const std::size_t pz = g.planar ? 0 : static_cast<std::size_t>(std::max(kernel.radius[2], 0));
    Grid big{g.nx + 2 * px, g.ny + 2 * py, g.nz + 2 * pz, g.planar};
    std::vector<std::uint8_t> padded(big.size(), 0), grown(big.size()), inverse(big.size()), shrunk(big.size());
    const std::uint8_t* in = pixels(mask);
    auto at = [&](std::size_t x, std::size_t y, std::size_t z) { return ((z + pz) * big.ny + y + py) * big.nx + x + px; };
    for (std::size_t z = 0; z < g.nz; ++z)
        for (std::size_t y = 0; y < g.ny; ++y)
            for (std::size_t x = 0; x < g.nx; ++x) padded[at(x, y, z)] = in[(z * g.ny + y) * g.nx + x] ? 1 : 0;
    dilate_raw(big, padded.data(), grown.data(), kernel);
    for (std::size_t p = 0; p < big.size(); ++p) inverse[p] = grown[p] ? 0 : 1;
    dilate_raw(big, inverse.data(), shrunk.data(), kernel);
    M out = new_like(mask);
    std::uint8_t* dst = pixels(out);
    for (std::size_t z = 0; z < g.nz; ++z)
        for (std::size_t y = 0; y < g.ny; ++y)
            for (std::size_t x = 0; x < g.nx; ++x) dst[(z * g.ny + y) * g.nx + x] = shrunk[at(x, y, z)] ? 0 : 1;
    return out;
}

// The components of the mask's runs that hold a marker pixel.
template <class M>
M reconstruct_of(const M& marker, const M& mask, Connectivity c) {
    const Grid g = grid_of(mask), gm = grid_of(marker);
    if (g.nx != gm.nx || g.ny != gm.ny || g.nz != gm.nz)
        throw std::invalid_argument("reconstruct_by_dilation: marker and mask differ in shape");
    M out = new_like(mask);
    if (g.size() == 0) return out;
    const std::uint8_t* seeds = pixels(marker);
    const Runs r = runs_of(g, pixels(mask), true);
    const std::vector<std::uint32_t> root = components_of_runs(g, r, c);
    std::vector<std::uint8_t> marked(r.count(), 0);
    parallel_for(g.ny * g.nz, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t row = b; row < e; ++row)
            for (std::size_t i = r.first[row]; i < r.first[row + 1]; ++i) {
                const std::uint8_t* p = seeds + row * g.nx;
                marked[i] = std::any_of(p + r.begin[i], p + r.end[i], [](std::uint8_t v) { return v != 0; });
            }
    });
    std::vector<std::uint8_t> reached(r.count(), 0);
    for (std::size_t i = 0; i < r.count(); ++i) reached[root[i]] |= marked[i];
    paint_runs(g, r, pixels(out), [&](std::size_t i) { return reached[root[i]]; });
    return out;
}

template <class L, class M>
M label_mask_of(const L& labels, std::int32_t label, M out) {
    const Grid g = grid_of(labels.image);
    const std::int32_t* in = label_pixels(labels.image);
    std::uint8_t* dst = pixels(out);
    for (std::size_t p = 0; p < g.size(); ++p) dst[p] = in[p] == label ? 1 : 0;
    return out;
}

template <class L>
std::vector<Extent> extents_of(const L& labels) {
    const Grid g = grid_of(labels.image);
    const std::int32_t* in = label_pixels(labels.image);
    std::vector<Extent> out(static_cast<std::size_t>(std::max(labels.count, 0)) + 1);
    for (std::size_t p = 0; p < g.size(); ++p) {
        const std::int32_t l = in[p];
        if (l <= 0 || l > labels.count) continue;
        const std::array<std::size_t, 3> at{p % g.nx, (p / g.nx) % g.ny, p / (g.nx * g.ny)};
        Extent& e = out[static_cast<std::size_t>(l)];
        if (e.size++ == 0) {
            e.lo = e.hi = at;
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            e.lo[a] = std::min(e.lo[a], at[a]);
            e.hi[a] = std::max(e.hi[a], at[a]);
        }
    }
    return out;
}

}  // namespace

Mask2 fill_holes(const Mask2& mask, Connectivity background) { return fill_holes_of(mask, background); }
Mask3 fill_holes(const Mask3& mask, Connectivity background) { return fill_holes_of(mask, background); }

Labels2 connected_components(const Mask2& mask, Connectivity c) { return components_of<Mask2, Labels2>(mask, c); }
Labels3 connected_components(const Mask3& mask, Connectivity c) { return components_of<Mask3, Labels3>(mask, c); }

std::vector<std::vector<std::size_t>> component_pixels(const Mask2& mask) {
    const Grid g = grid_of(mask);
    // Next row, previous row, next column, previous column.
    const std::vector<Offset> order = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
    std::vector<std::int32_t> labels(g.size(), 0);
    std::vector<std::vector<std::size_t>> found;
    walk_components(g, pixels(mask), order, labels.data(), [&](std::int32_t label, std::size_t p) {
        if (static_cast<std::size_t>(label) > found.size()) found.emplace_back();
        found.back().push_back(p);
    });
    return found;
}

Labels2 relabel_by_size(const Labels2& labels, std::int64_t minimum_size) { return relabel_of(labels, minimum_size); }
Labels3 relabel_by_size(const Labels3& labels, std::int64_t minimum_size) { return relabel_of(labels, minimum_size); }

Mask2 label_mask(const Labels2& labels, std::int32_t label) {
    return label_mask_of(labels, label, Mask2(labels.image.rows, labels.image.cols));
}
Mask3 label_mask(const Labels3& labels, std::int32_t label) {
    return label_mask_of(labels, label, Mask3(labels.image.nz(), labels.image.ny(), labels.image.nx()));
}

Mask2 dilate(const Mask2& mask, const Kernel& kernel) { return dilate_of(mask, kernel); }
Mask3 dilate(const Mask3& mask, const Kernel& kernel) { return dilate_of(mask, kernel); }
Mask2 erode(const Mask2& mask, const Kernel& kernel) { return erode_of(mask, kernel); }
Mask3 erode(const Mask3& mask, const Kernel& kernel) { return erode_of(mask, kernel); }
Mask2 open(const Mask2& mask, const Kernel& kernel) { return dilate_of(erode_of(mask, kernel), kernel); }
Mask3 open(const Mask3& mask, const Kernel& kernel) { return dilate_of(erode_of(mask, kernel), kernel); }
Mask2 close(const Mask2& mask, const Kernel& kernel) { return close_of(mask, kernel); }
Mask3 close(const Mask3& mask, const Kernel& kernel) { return close_of(mask, kernel); }

Mask2 reconstruct_by_dilation(const Mask2& marker, const Mask2& mask, Connectivity c) {
    return reconstruct_of(marker, mask, c);
}
Mask3 reconstruct_by_dilation(const Mask3& marker, const Mask3& mask, Connectivity c) {
    return reconstruct_of(marker, mask, c);
}

std::int64_t count_set(const Mask3& mask) {
    std::int64_t n = 0;
    const std::uint8_t* p = mask.data();
    for (std::size_t i = 0, size = mask.size(); i < size; ++i) n += p[i] != 0;
    return n;
}

std::vector<Extent> extents(const Labels2& labels) { return extents_of(labels); }
std::vector<Extent> extents(const Labels3& labels) { return extents_of(labels); }

}  // namespace qv::imaging
