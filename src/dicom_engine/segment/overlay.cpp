// Segment outlines on any plane. The overlay is drawn while the user scrolls, so each segment is
// sampled only on the pixels whose rows and columns can fall into its box, found per row from the
// plane's linear map before any voxel is read.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/numeric.h"
#include "core/text.h"
#include "dicom_engine/segment/segment.h"
#include "imaging/parallel.h"

namespace qv::segment {

namespace {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
};

Colour parse_colour(const std::string& text) {
    std::size_t at = text.find_first_not_of('#');
    Colour c;
    if (at == std::string::npos || text.size() < at + 6) return c;
    std::uint8_t* out[3] = {&c.r, &c.g, &c.b};
    for (int k = 0; k < 3; ++k) {
        const int hi = hex_digit_value(text[at + 2 * k]), lo = hex_digit_value(text[at + 2 * k + 1]);
        if (hi < 0 || lo < 0) return {};
        *out[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return c;
}

// The plane's pixel positions in single precision, per axis: q_c(i, j) = col[c][i] + row[c][j].
struct Positions {
    std::size_t w = 0, h = 0;
    std::array<std::vector<float>, 3> col, row;
    std::array<double, 3> step{};  // mm along axis c from one column to the next, in double
};

Positions positions(const Plane& p, std::size_t w, std::size_t h) {
    Positions q;
    q.w = w;
    q.h = h;
    const float half_w = static_cast<float>(double(w) / 2), half_h = static_cast<float>(double(h) / 2);
    const float ph = static_cast<float>(p.ph), pv = static_cast<float>(p.pv);
    for (int c = 0; c < 3; ++c) {
        const float o = static_cast<float>(p.o[c]), u = static_cast<float>(p.u[c]), v = static_cast<float>(p.v[c]);
        q.col[c].resize(w);
        q.row[c].resize(h);
        for (std::size_t i = 0; i < w; ++i) q.col[c][i] = o + ((static_cast<float>(i) - half_w) * ph) * u;
        for (std::size_t j = 0; j < h; ++j) q.row[c][j] = ((static_cast<float>(j) - half_h) * pv) * v;
        q.step[c] = p.ph * p.u[c];
    }
    return q;
}

// One segment's cut on the image: `on` over the rectangle [r0, r0 + rows) x [c0, c0 + cols), with
// the columns of each image row that can fall into the segment's box.
struct Cut {
    const Record* record = nullptr;
    std::size_t r0 = 0, c0 = 0, top = 0, left = 0;  // top, left: the clear margin above and to the left
    std::size_t jmin = 0, jmax = 0;                  // image rows that may be inside, inclusive
    std::vector<std::pair<std::size_t, std::size_t>> span;  // per image row: columns [first, second)
    Image2<std::uint8_t> on;
    bool inside = false;
    Image2<std::uint8_t> band;
    Colour colour;
};

// Columns of each row that may fall into the box: the box widened by a hundredth of a voxel (far
// above single-precision error) and a pixel each way; the pixels are tested exactly when sampled.
bool plan_cut(Cut& cut, const Positions& q) {
    const Record& rec = *cut.record;
    const Mask3& m = *rec.mask;
    const double n[3] = {double(m.nx()), double(m.ny()), double(m.nz())};
    cut.span.assign(q.h, {0, 0});
    std::size_t jmin = q.h, jmax = 0;
    for (std::size_t j = 0; j < q.h; ++j) {
        double lo = 0, hi = double(q.w);
        for (int c = 0; c < 3 && lo < hi; ++c) {
            const double tol = 0.01 * rec.spacing[c];
            const double qlo = rec.first[c] - 0.5 * rec.spacing[c] - tol;
            const double qhi = rec.first[c] + (n[c] - 0.5) * rec.spacing[c] + tol;
            const double base = double(q.col[c][0]) + double(q.row[c][j]);  // q at column 0
            const double d = q.step[c];
            if (!std::isfinite(base) || !std::isfinite(d)) continue;  // no bound: every column is tested
            if (std::fabs(d) * double(q.w) < 1e-9 * (std::fabs(qhi - qlo) + 1.0)) {
                if (base < qlo - 1e-6 || base > qhi + 1e-6) hi = lo;
                continue;
            }
            double a = (qlo - base) / d, b = (qhi - base) / d;
            if (a > b) std::swap(a, b);
            lo = std::max(lo, std::floor(a) - 1);
            hi = std::min(hi, std::ceil(b) + 2);
        }
        if (!(lo < hi)) continue;
        cut.span[j] = {std::size_t(lo), std::size_t(hi)};
        jmin = std::min(jmin, j);
        jmax = std::max(jmax, j);
    }
    if (jmin > jmax) return false;
    std::size_t cmin = q.w, cmax = 0;
    for (std::size_t j = jmin; j <= jmax; ++j)
        if (cut.span[j].first < cut.span[j].second) {
            cmin = std::min(cmin, cut.span[j].first);
            cmax = std::max(cmax, cut.span[j].second - 1);
        }
    // One clear pixel of margin on each side that is not the image's own border: the border counts
    // as set for the outline, a margin pixel is really clear.
    cut.jmin = jmin;
    cut.jmax = jmax;
    cut.top = jmin > 0;
    cut.left = cmin > 0;
    cut.r0 = jmin - cut.top;
    cut.c0 = cmin - cut.left;
    const std::size_t rows = jmax - jmin + 1 + cut.top + (jmax + 1 < q.h);
    const std::size_t cols = cmax - cmin + 1 + cut.left + (cmax + 1 < q.w);
    cut.on = Image2<std::uint8_t>(rows, cols, 0);
    return true;
}

// Samples image row j of a cut: the nearest voxel of each pixel, in single precision.
bool sample_row(Cut& cut, const Positions& q, std::size_t j) {
    const Record& rec = *cut.record;
    const Mask3& m = *rec.mask;
    const float nx = float(m.nx()), ny = float(m.ny()), nz = float(m.nz());
    const float fx = float(rec.first[0]), fy = float(rec.first[1]), fz = float(rec.first[2]);
    const float sx = float(rec.spacing[0]), sy = float(rec.spacing[1]), sz = float(rec.spacing[2]);
    const float rx = q.row[0][j], ry = q.row[1][j], rz = q.row[2][j];
    std::uint8_t* line = &cut.on(j - cut.r0, 0);
    bool any = false;
    for (std::size_t i = cut.span[j].first; i < cut.span[j].second; ++i) {
        // nearbyint rounds halves to even, as rint does; NaN fails every test below.
        const float kx = std::nearbyint((q.col[0][i] + rx - fx) / sx);
        if (!(kx >= 0.0f && kx < nx)) continue;
        const float ky = std::nearbyint((q.col[1][i] + ry - fy) / sy);
        if (!(ky >= 0.0f && ky < ny)) continue;
        const float kz = std::nearbyint((q.col[2][i] + rz - fz) / sz);
        if (!(kz >= 0.0f && kz < nz)) continue;
        any = true;
        line[i - cut.c0] = m(std::size_t(kz), std::size_t(ky), std::size_t(kx));
    }
    return any;
}

}  // namespace

Image2<std::uint8_t> _edge(const Image2<std::uint8_t>& on, int width) {
    Image2<std::uint8_t> band(on.rows, on.cols, 0);
    if (width <= 0 || on.pixels.empty()) return band;
    const std::size_t rows = on.rows, cols = on.cols;
    Image2<std::uint8_t> inner = on, next(rows, cols, 0);
    for (int pass = 0; pass < width; ++pass) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* here = &inner(r, 0);
            const std::uint8_t* up = r > 0 ? &inner(r - 1, 0) : nullptr;
            const std::uint8_t* down = r + 1 < rows ? &inner(r + 1, 0) : nullptr;
            std::uint8_t* out = &next(r, 0);
            for (std::size_t c = 0; c < cols; ++c)
                out[c] = here[c] && (!up || up[c]) && (!down || down[c]) && (c == 0 || here[c - 1]) &&
                         (c + 1 == cols || here[c + 1]);
        }
        std::swap(inner, next);
    }
    for (std::size_t k = 0; k < band.pixels.size(); ++k) band.pixels[k] = on.pixels[k] && !inner.pixels[k];
    return band;
}

Rgba overlay(const std::vector<Record>& records, const Plane& plane) {
    const std::size_t w = std::size_t(std::clamp<std::int64_t>(plane.w, 1, OVERLAY_MAX_PX));
    const std::size_t h = std::size_t(std::clamp<std::int64_t>(plane.h, 1, OVERLAY_MAX_PX));
    Rgba image{h, w, std::vector<std::uint8_t>(h * w * 4, 0)};
    if (records.empty()) return image;

    // Teeth last, so their outlines lie on top; otherwise the store's order.
    std::vector<const Record*> order;
    for (const Record& r : records)
        if (r.kind != "tooth") order.push_back(&r);
    for (const Record& r : records)
        if (r.kind == "tooth") order.push_back(&r);

    const Positions q = positions(plane, w, h);
    std::vector<Cut> cuts;
    for (const Record* r : order) {
        Cut cut;
        cut.record = r;
        if (plan_cut(cut, q)) cuts.push_back(std::move(cut));
    }
    // The rows of every cut, shared out across the cores in one loop so that a jaw-sized cut does not
    // keep one core busy while the others wait.
    std::vector<std::pair<std::size_t, std::size_t>> rows;  // (cut, image row)
    for (std::size_t k = 0; k < cuts.size(); ++k)
        for (std::size_t j = cuts[k].jmin; j <= cuts[k].jmax; ++j)
            if (cuts[k].span[j].first < cuts[k].span[j].second) rows.push_back({k, j});
    std::vector<std::uint8_t> row_inside(rows.size(), 0);
    imaging::parallel_for(rows.size(), 32, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) row_inside[t] = sample_row(cuts[rows[t].first], q, rows[t].second);
    });
    for (std::size_t t = 0; t < rows.size(); ++t) cuts[rows[t].first].inside |= row_inside[t] != 0;
    imaging::parallel_for(cuts.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k)
            if (cuts[k].inside) {
                cuts[k].band = _edge(cuts[k].on, OUTLINE_PX);
                cuts[k].colour = parse_colour(cuts[k].record->color);
            }
    });
    // Each image row takes the cuts in drawing order, so a later one wins wherever bands meet.
    imaging::parallel_for(h, 64, [&](std::size_t b, std::size_t e) {
        for (const Cut& cut : cuts) {
            if (!cut.inside) continue;
            const std::size_t r_lo = std::max(b, cut.r0), r_hi = std::min(e, cut.r0 + cut.band.rows);
            for (std::size_t r = r_lo; r < r_hi; ++r) {
                const std::uint8_t* line = &cut.band(r - cut.r0, 0);
                std::uint8_t* px = &image.pixels[(r * w + cut.c0) * 4];
                for (std::size_t c = 0; c < cut.band.cols; ++c, px += 4)
                    if (line[c]) {
                        px[0] = cut.colour.r;
                        px[1] = cut.colour.g;
                        px[2] = cut.colour.b;
                        px[3] = 255;
                    }
            }
        }
    });
    return image;
}

}  // namespace qv::segment
