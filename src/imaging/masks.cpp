// The binary mask operations on plain arrays. One grid walker serves both the two- and the
// three-dimensional images: a Mask2 is a single slice whose z faces are no border and have no
// neighbours. Floods use explicit stacks, so a component that fills the volume needs no deep recursion.
#include "imaging/masks.h"

#include <algorithm>
#include <cmath>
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

// The neighbour offsets of one connectivity, in ITK's neighbourhood order (x fastest, lowest first).
std::vector<Offset> neighbours(const Grid& g, Connectivity c) {
    std::vector<Offset> out;
    const int zr = g.planar ? 0 : 1;
    for (int dz = -zr; dz <= zr; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int steps = std::abs(dx) + std::abs(dy) + std::abs(dz);
                if (steps == 0 || (c == Connectivity::face && steps > 1)) continue;
                out.push_back({dx, dy, dz});
            }
    return out;
}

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

// Floods `reached` from every seed through pixels that `passable` admits.
template <class Passable>
void flood(const Grid& g, Connectivity c, std::vector<std::size_t>& stack, std::vector<std::uint8_t>& reached,
           const Passable& passable) {
    const auto offsets = neighbours(g, c);
    while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        each_neighbour(g, offsets, p, [&](std::size_t q) {
            if (!reached[q] && passable(q)) {
                reached[q] = 1;
                stack.push_back(q);
            }
        });
    }
}

// The background is flooded on a copy framed by one pixel that is never passable, so no step of the
// flood needs a bounds test or a coordinate: on a tooth mask of 40 M voxels that was most of its time.
template <class M>
M fill_holes_of(const M& mask, Connectivity background) {
    const Grid g = grid_of(mask);
    const std::uint8_t* in = pixels(mask);
    M out = new_like(mask);
    if (g.size() == 0) return out;
    const std::size_t px = g.nx + 2, py = g.ny + 2, pz = g.planar ? 1 : g.nz + 2, zoff = g.planar ? 0 : 1;
    constexpr std::uint8_t open = 0, outside = 1, blocked = 2;
    std::vector<std::uint8_t> state(px * py * pz, blocked);
    std::vector<std::size_t> stack;
    for (std::size_t z = 0; z < g.nz; ++z)
        for (std::size_t y = 0; y < g.ny; ++y) {
            const std::uint8_t* row = in + (z * g.ny + y) * g.nx;
            std::uint8_t* framed = state.data() + ((z + zoff) * py + y + 1) * px + 1;
            const bool edge_row = y == 0 || y + 1 == g.ny || (!g.planar && (z == 0 || z + 1 == g.nz));
            for (std::size_t x = 0; x < g.nx; ++x) {
                if (row[x]) continue;
                if (edge_row || x == 0 || x + 1 == g.nx) {
                    framed[x] = outside;
                    stack.push_back(static_cast<std::size_t>(framed + x - state.data()));
                } else {
                    framed[x] = open;
                }
            }
        }
    std::vector<std::ptrdiff_t> steps;
    for (const Offset& o : neighbours(g, background))
        steps.push_back((static_cast<std::ptrdiff_t>(o.dz) * static_cast<std::ptrdiff_t>(py) + o.dy) *
                            static_cast<std::ptrdiff_t>(px) + o.dx);
    std::uint8_t* st = state.data();
    while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        for (const std::ptrdiff_t step : steps) {
            const std::size_t q = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + step);
            if (st[q] == open) {
                st[q] = outside;
                stack.push_back(q);
            }
        }
    }
    std::uint8_t* dst = pixels(out);
    for (std::size_t z = 0; z < g.nz; ++z)
        for (std::size_t y = 0; y < g.ny; ++y) {
            const std::uint8_t* framed = st + ((z + zoff) * py + y + 1) * px + 1;
            std::uint8_t* row = dst + (z * g.ny + y) * g.nx;
            for (std::size_t x = 0; x < g.nx; ++x) row[x] = framed[x] != outside;
        }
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

template <class M, class L>
L components_of(const M& mask, Connectivity c) {
    const Grid g = grid_of(mask);
    L out;
    out.image = new_labels(mask);
    out.count = walk_components(g, pixels(mask), neighbours(g, c), label_pixels(out.image),
                                [](std::int32_t, std::size_t) {});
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

// Dilation over a grid with the outside as background: a pixel is set when any kernel offset from it
// lands on a set pixel. Each kernel row is a run along x, answered from a prefix count of the source
// row, so the cost is one pass per kernel row rather than per kernel pixel.
void dilate_raw(const Grid& g, const std::uint8_t* in, std::uint8_t* out, const Kernel& kernel) {
    const auto rows = kernel_rows(kernel, g.planar);
    const std::size_t nx = g.nx;
    // Prefix counts of every row, made once.
    std::vector<std::uint32_t> prefix(g.ny * g.nz * (nx + 1));
    parallel_for(g.ny * g.nz, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            std::uint32_t* p = &prefix[r * (nx + 1)];
            const std::uint8_t* src = in + r * nx;
            p[0] = 0;
            for (std::size_t x = 0; x < nx; ++x) p[x + 1] = p[x] + (src[x] ? 1u : 0u);
        }
    });
    parallel_for(g.ny * g.nz, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(r % g.ny), z = static_cast<std::ptrdiff_t>(r / g.ny);
            std::uint8_t* dst = out + r * nx;
            std::fill(dst, dst + nx, 0);
            for (const KernelRow& k : rows) {
                const std::ptrdiff_t sy = y + k.dy, sz = z + k.dz;
                if (sy < 0 || sz < 0 || sy >= static_cast<std::ptrdiff_t>(g.ny) || sz >= static_cast<std::ptrdiff_t>(g.nz))
                    continue;
                const std::uint32_t* p = &prefix[(static_cast<std::size_t>(sz) * g.ny + static_cast<std::size_t>(sy)) * (nx + 1)];
                if (p[nx] == 0) continue;
                const std::size_t w = static_cast<std::size_t>(k.half);
                for (std::size_t x = 0; x < nx; ++x) {
                    if (dst[x]) continue;
                    const std::size_t lo = x >= w ? x - w : 0, hi = std::min(nx, x + w + 1);
                    if (p[hi] != p[lo]) dst[x] = 1;
                }
            }
        }
    });
}

template <class M>
M dilate_of(const M& mask, const Kernel& kernel) {
    M out = new_like(mask);
    dilate_raw(grid_of(mask), pixels(mask), pixels(out), kernel);
    return out;
}

// Erosion with the outside as foreground is the complement of the dilated complement (the outside
// of the complement being background), for a kernel symmetric about its centre.
template <class M>
M erode_of(const M& mask, const Kernel& kernel) {
    const Grid g = grid_of(mask);
    M inverse = new_like(mask);
    const std::uint8_t* in = pixels(mask);
    std::uint8_t* inv = pixels(inverse);
    for (std::size_t p = 0; p < g.size(); ++p) inv[p] = in[p] ? 0 : 1;
    M out = dilate_of(inverse, kernel);
    std::uint8_t* dst = pixels(out);
    for (std::size_t p = 0; p < g.size(); ++p) dst[p] = dst[p] ? 0 : 1;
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

template <class M>
M reconstruct_of(const M& marker, const M& mask, Connectivity c) {
    const Grid g = grid_of(mask), gm = grid_of(marker);
    if (g.nx != gm.nx || g.ny != gm.ny || g.nz != gm.nz)
        throw std::invalid_argument("reconstruct_by_dilation: marker and mask differ in shape");
    const std::uint8_t* in = pixels(mask);
    const std::uint8_t* seeds = pixels(marker);
    std::vector<std::uint8_t> reached(g.size(), 0);
    std::vector<std::size_t> stack;
    for (std::size_t p = 0; p < g.size(); ++p)
        if (in[p] && seeds[p]) {
            reached[p] = 1;
            stack.push_back(p);
        }
    flood(g, c, stack, reached, [&](std::size_t q) { return in[q] != 0; });
    M out = new_like(mask);
    std::copy(reached.begin(), reached.end(), pixels(out));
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
