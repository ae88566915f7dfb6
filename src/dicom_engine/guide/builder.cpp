// The guide's voxel builder: a shell over the scan's height map in the insertion frame, limited by
// the outline, with a housing, a seat and a drill channel for every sleeve, kept as its largest
// face-connected piece.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/numeric.h"
#include "dicom_engine/guide/guide.h"
#include "dicom_engine/guide/grid.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::guide {

namespace {

using Clock = std::chrono::steady_clock;

// Moves t on to now as well as measuring, so successive calls time adjoining stages with no gap
// between them.
double seconds_since(Clock::time_point& t) {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

Vec3 three(const std::vector<double>& v) { return {v[0], v[1], v[2]}; }

// The size is tested before the elements are read. three() has no such test, so its input must
// have passed here first.
bool three_finite(const std::vector<double>& v) {
    return v.size() == 3 && std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void check_implants(const GuideRequest& req) {
    if (req.implants.empty()) throw Refused(RefusalKind::bad_input, "No implant is included in the guide.");
    for (const auto& imp : req.implants) {
        const Sleeve& s = imp.sleeve;
        const bool finite = std::isfinite(s.inner) && std::isfinite(s.outer) && std::isfinite(s.height) &&
                            std::isfinite(s.offset);
        // Finiteness comes first because comparisons with NaN are false, so a NaN size could slip
        // through the limits. The offset may have either sign.
        if (!finite || std::min({s.inner, s.outer, s.height}) <= 0.0 || s.inner >= s.outer ||
            s.outer > MAX_SPAN || s.height > MAX_SPAN || std::fabs(s.offset) > MAX_SPAN)
            throw Refused(RefusalKind::bad_input, "Implant " + imp.tooth + ": enter its sleeve size (Implant panel, Custom sleeve).");
        if (!three_finite(imp.platform) || !three_finite(imp.e3))
            throw Refused(RefusalKind::bad_input, "Implant " + imp.tooth + ": its platform and axis must be three finite numbers.");
    }
}

// Empty columns take the highest of their four neighbours, the grid's edges wrapping round to the
// opposite edge; a column with a height keeps it.
void fill_holes(std::vector<double>& top, std::size_t nu, std::size_t nv, int passes) {
    // Each pass reads this copy and writes only to top, so heights spread exactly one column a
    // pass, whatever order the rows run in. A column whose four neighbours are all empty stays at
    // minus infinity for a later pass.
    std::vector<double> before;
    for (int pass = 0; pass < passes; ++pass) {
        bool any = false;
        for (double t : top)
            if (!std::isfinite(t)) {
                any = true;
                break;
            }
        if (!any) return;
        before = top;
        parallel_rows(nv, [&](std::size_t j) {
            // Adding nv before taking 1 keeps the unsigned index from going below zero: with nv =
            // 5, row 0 has row 4 before it.
            const std::size_t jm = (j + nv - 1) % nv, jp = (j + 1) % nv;
            for (std::size_t i = 0; i < nu; ++i) {
                if (std::isfinite(before[j * nu + i])) continue;
                const std::size_t im = (i + nu - 1) % nu, ip = (i + 1) % nu;
                top[j * nu + i] = std::max({before[j * nu + im], before[j * nu + ip], before[jm * nu + i],
                                            before[jp * nu + i]});
            }
        });
    }
}

}  // namespace

// Works in the insertion frame, where a point's coordinates are its dot products with u, v and w,
// and w is the height. The implants are checked first, since the sleeve steps index their vectors
// without looking. The guide carries its spacing, origin and axes, which place its voxels back in
// the scan's space.
Guide build(const GuideRequest& req, BuildStats* stats) {
    auto clock = Clock::now();
    BuildStats local;
    BuildStats& st = stats ? *stats : local;

    check_implants(req);
    const Frame f = frame(req.path);
    const std::vector<Vec3> scan = scan_points(req);
    const double T = req.thickness, G = req.offset;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(0.5 <= T && T <= 10.0 && 0.0 <= G && G <= 2.0))
        throw Refused(RefusalKind::bad_input, "Thickness 0.5-10 mm, guide offset 0-2 mm.");
    if (scan.empty()) throw Refused(RefusalKind::unworkable, "The scan does not reach the guide's outline.");

    std::vector<Vec3> P(scan.size());
    for (std::size_t n = 0; n < scan.size(); ++n) P[n] = {dot(scan[n], f.u), dot(scan[n], f.v), dot(scan[n], f.w)};
    Vec3 pmin{}, pmax{};
    for (int c = 0; c < 3; ++c) {
        pmin[c] = std::numeric_limits<double>::infinity();
        pmax[c] = -std::numeric_limits<double>::infinity();
    }
    for (const Vec3& p : P)
        for (int c = 0; c < 3; ++c) {
            pmin[c] = std::min(pmin[c], p[c]);
            pmax[c] = std::max(pmax[c], p[c]);
        }
    // This limit also bounds the 1 mm grid made next: a span of 2000 mm gives 2001 steps a side.
    for (int c = 0; c < 3; ++c)
        if (!std::isfinite(pmin[c]) || !std::isfinite(pmax[c]) || pmax[c] - pmin[c] > MAX_SPAN)
            throw Refused(RefusalKind::bad_input, "The posed scan spans more than 2000 mm: check its units and its pose.");
    st.points = seconds_since(clock);

    // Coarse footprint on a 1 mm grid, first index along u.
    const std::vector<double> cu = arange(pmin[0], pmax[0] + 1.0, 1.0), cv = arange(pmin[1], pmax[1] + 1.0, 1.0);
    // Here v runs fastest, i * cv.size() + j, the opposite of the height map and masks further
    // down, which use j * nu + i.
    std::vector<double> gu(cu.size() * cv.size()), gv(gu.size());
    for (std::size_t i = 0; i < cu.size(); ++i)
        for (std::size_t j = 0; j < cv.size(); ++j) {
            gu[i * cv.size() + j] = cu[i];
            gv[i * cv.size() + j] = cv[j];
        }
    const std::vector<std::uint8_t> region = outline_mask(gu, gv, req, f.u, f.v);
    Vec3 lo{}, hi{};
    bool found = false;
    for (std::size_t n = 0; n < region.size(); ++n) {
        if (!region[n]) continue;
        if (!found) {
            lo[0] = hi[0] = gu[n];
            lo[1] = hi[1] = gv[n];
            found = true;
        }
        lo[0] = std::min(lo[0], gu[n]);
        hi[0] = std::max(hi[0], gu[n]);
        lo[1] = std::min(lo[1], gv[n]);
        hi[1] = std::max(hi[1], gv[n]);
    }
    if (!found) throw Refused(RefusalKind::unworkable, "The outline does not cover the scan.");
    // Only u and v are widened here; the extent along w is set later from the points that remain.
    for (int c = 0; c < 2; ++c) {
        lo[c] -= MARGIN;
        hi[c] += MARGIN;
    }
    std::vector<Vec3> near;
    for (const Vec3& p : P)
        if (lo[0] <= p[0] && p[0] <= hi[0] && lo[1] <= p[1] && p[1] <= hi[1]) near.push_back(p);
    if (near.size() < 100) throw Refused(RefusalKind::unworkable, "The scan does not reach the guide's outline.");

    // The list holds at least 100 points by now, so the first is there to start from. Using only
    // these points keeps scan parts beside the outline from making the grid taller.
    double wmin = near[0][2], wmax = near[0][2];
    for (const Vec3& p : near) {
        wmin = std::min(wmin, p[2]);
        wmax = std::max(wmax, p[2]);
    }
    double top_sleeve = -std::numeric_limits<double>::infinity();
    for (const auto& imp : req.implants) {
        const Vec3 pl = three(imp.platform), e3 = three(imp.e3);
        const double off = imp.sleeve.offset;
        // The sleeve's top is the platform moved by the offset along the implant's axis; its
        // height along w decides how far up the grid must go.
        const Vec3 t{pl[0] + e3[0] * off, pl[1] + e3[1] * off, pl[2] + e3[2] * off};
        top_sleeve = std::max(top_sleeve, dot(t, f.w));
    }
    lo[2] = wmin - MARGIN;
    // The shell rises at most G + T above the highest point: 10 mm with a gap of 0.1 and a
    // thickness of 3 needs 13.1. The extra 1 mm over the sleeve matches the seat, which is cut to
    // 1 mm above its top.
    hi[2] = std::max(wmax + G + T, top_sleeve + 1.0) + MARGIN;
    if (!std::isfinite(hi[2]) || hi[2] - lo[2] > MAX_SPAN + 2.0 * MARGIN + 1.0)
        throw Refused(RefusalKind::bad_input, "The guide would reach more than 2000 mm along the path: check the sleeves and the scan's pose.");

    // Too large a grid gets coarser instead of being refused. Each step divides the voxel count by
    // 1.25 cubed, about 1.95. Later steps must use h, not VOX.
    double h = VOX;
    while (((hi[0] - lo[0]) / h) * ((hi[1] - lo[1]) / h) * ((hi[2] - lo[2]) / h) > MAX_VOXELS) h *= 1.25;
    std::array<std::size_t, 3> N{};
    // The extra one counts the node at the far end: 10 mm at h = 0.25 makes 40 steps and 41 nodes.
    for (int c = 0; c < 3; ++c) N[c] = static_cast<std::size_t>(std::ceil((hi[c] - lo[c]) / h)) + 1;
    const std::size_t nu = N[0], nv = N[1], nw = N[2], columns = nu * nv, voxels = columns * nw;
    st.dims = N;
    // The solid, its distances, the shell and the piece search: about four CT voxels' worth a voxel,
    // all in memory.
    if (auto problem = sessions::memory_problem(static_cast<std::uint64_t>(voxels) * 4)) throw Refused(RefusalKind::no_room, *problem);
    st.outline = seconds_since(clock);

    // Height map: the highest point of each column, columns nearest by half-to-even rounding.
    std::vector<double> top(columns, -std::numeric_limits<double>::infinity());
    for (const Vec3& p : near) {
        // Rounding picks the nearest node, as column i is centred at lo + i * h: 0.6 mm at h =
        // 0.25 is 2.4 steps, so column 2. The clamp keeps points at the border inside the array.
        const auto i = static_cast<std::size_t>(std::clamp<std::int64_t>(rint_index((p[0] - lo[0]) / h), 0, nu - 1));
        const auto j = static_cast<std::size_t>(std::clamp<std::int64_t>(rint_index((p[1] - lo[1]) / h), 0, nv - 1));
        double& t = top[j * nu + i];
        t = std::max(t, p[2]);
    }
    // Enough passes to close gaps between scan points: h = 0.25 gives 4 + 2 = 6, so heights spread
    // up to 6 columns, or 1.5 mm, from each side of a hole. The scan's outer edge grows by the
    // same amount.
    fill_holes(top, nu, nv, static_cast<int>(std::ceil(1.0 / h)) + 2);

    // Everything at or below the surface is filled down to the grid's floor, so undercuts vanish
    // along the insertion path. A column still empty compares with minus infinity and stays clear.
    Array3<std::uint8_t> solid(nw, nv, nu);
    parallel_rows(nw, [&](std::size_t k) {
        const double wz = lo[2] + static_cast<double>(k) * h;
        std::uint8_t* row = solid.data() + k * columns;
        for (std::size_t c = 0; c < columns; ++c) row[c] = wz <= top[c];
    });
    st.height_map = seconds_since(clock);

    const Array3<float> dist = signed_distance_mm(solid, h);
    // Releases the filled volume before the guide's array of the same size is allocated.
    solid = {};
    st.distance = seconds_since(clock);

    std::vector<double> fu(columns), fv(columns);
    for (std::size_t j = 0; j < nv; ++j)
        for (std::size_t i = 0; i < nu; ++i) {
            fu[j * nu + i] = lo[0] + static_cast<double>(i) * h;
            fv[j * nu + i] = lo[1] + static_cast<double>(j) * h;
        }
    // The outline is tested again at the fine nodes, as the first mask only served to find the
    // bounds.
    const std::vector<std::uint8_t> inside = outline_mask(fu, fv, req, f.u, f.v);
    std::vector<std::uint8_t> shell_column(columns);
    // A column without a height can still lie within shell distance of its neighbours' flanks;
    // leaving it out stops the shell from hanging over the scan's edge.
    for (std::size_t c = 0; c < columns; ++c) shell_column[c] = inside[c] && std::isfinite(top[c]);

    // Distances are single precision, and the gap and the shell's far side are compared as such.
    const float gap = static_cast<float>(G), far = static_cast<float>(G + T);
    Array3<std::uint8_t> guide(nw, nv, nu);
    parallel_rows(nw, [&](std::size_t k) {
        const float* d = dist.data() + k * columns;
        std::uint8_t* g = guide.data() + k * columns;
        // Keeps the band above the gap up to and including the far side: a gap of 0.1 and a
        // thickness of 3 keep distances over 0.1 and up to 3.1. Voxels within the scan or its gap
        // stay clear.
        for (std::size_t c = 0; c < columns; ++c) g[c] = shell_column[c] && d[c] > gap && d[c] <= far;
    });
    st.shell = seconds_since(clock);

    for (const auto& imp : req.implants) {
        const Vec3 e3 = three(imp.e3), pl = three(imp.platform);
        const Vec3 a{dot(e3, f.u), dot(e3, f.v), dot(e3, f.w)};
        const Vec3 p{dot(pl, f.u), dot(pl, f.v), dot(pl, f.w)};
        const Sleeve& s = imp.sleeve;
        // All sleeve lengths are measured from this point, the sleeve's top: the sleeve lies from
        // -height to 0 along the axis.
        const Vec3 tc{p[0] + a[0] * s.offset, p[1] + a[1] * s.offset, p[2] + a[2] * s.offset};
        // Half side of the box searched around the sleeve's top. It holds the whole housing, whose
        // farthest point is less than r_house + height + 20 away. The channel is cut only where it
        // lies in this box.
        const double r_house = s.outer / 2.0 + WALL, reach = r_house + s.height + 25.0;
        std::array<std::size_t, 3> i0{}, i1{};
        for (int c = 0; c < 3; ++c) {
            const auto n = static_cast<std::int64_t>(N[c]);
            // Clamped as doubles first: an implant far beside the grid has indices beyond any integer.
            const double first = std::clamp(std::floor((tc[c] - reach - lo[c]) / h), 0.0, static_cast<double>(n - 1));
            // The end is exclusive and at least 1, and the first index is at most n - 1, so a
            // sleeve outside the grid still leaves one voxel a side and i1 - i0 stays positive.
            const double end = std::clamp(std::ceil((tc[c] + reach - lo[c]) / h) + 1.0, 1.0, static_cast<double>(n));
            i0[c] = static_cast<std::size_t>(first);
            i1[c] = static_cast<std::size_t>(end);
        }
        const double house2 = r_house * r_house, seat2 = (s.outer / 2.0) * (s.outer / 2.0),
                     channel2 = (s.inner / 2.0) * (s.inner / 2.0);
        parallel_rows(i1[2] - i0[2], [&](std::size_t dk) {
            const std::size_t k = i0[2] + dk;
            const double dw = lo[2] + static_cast<double>(k) * h - tc[2];
            for (std::size_t j = i0[1]; j < i1[1]; ++j) {
                const double dv = lo[1] + static_cast<double>(j) * h - tc[1];
                for (std::size_t i = i0[0]; i < i1[0]; ++i) {
                    const double du = lo[0] + static_cast<double>(i) * h - tc[0];
                    // Splits the offset from the sleeve's top into a part along the axis and a
                    // squared distance from it, which holds for an axis of unit length. With the
                    // axis (0, 0, 1) and the offset (3, 0, -4), along is -4 and radial2 is 25 - 16
                    // = 9, so the voxel lies 3 mm from the axis.
                    const double along = du * a[0] + dv * a[1] + dw * a[2];
                    const double radial2 = du * du + dv * dv + dw * dw - along * along;
                    const std::size_t at = (k * nv + j) * nu + i;
                    std::uint8_t& g = guide.data()[at];
                    // The housing runs 20 mm deeper than the sleeve to meet the shell, and the
                    // distance test stops it at the same gap from the scan. It is not held to the
                    // outline.
                    if (radial2 <= house2 && -(s.height + 20.0) <= along && along <= 0.0 && dist.data()[at] > gap)
                        g = 1;
                    // The seat and the channel are cut after the housing is added, or the housing
                    // would fill them again. These cuts ignore the distance to the scan and go
                    // through the shell as well.
                    if (radial2 <= seat2 && -s.height <= along && along <= 1.0) g = 0;
                    if (radial2 <= channel2 && -60.0 <= along && along <= 30.0) g = 0;
                }
            }
        });
    }
    st.sleeves = seconds_since(clock);

    Guide out;
    // Done after the cuts, since they can split the guide or leave loose bits. An empty result
    // means there was no voxel to keep.
    out.mask = largest_piece(guide);
    if (out.mask.empty()) throw Refused(RefusalKind::unworkable, "No guide could be made: check the outline and the path.");
    out.h = h;
    // The position of voxel (0, 0, 0) in u, v, w coordinates, not in the scan's own; each index
    // adds h along its axis.
    out.origin = lo;
    out.u = f.u;
    out.v = f.v;
    out.w = f.w;
    st.pieces = seconds_since(clock);
    return out;
}

}  // namespace qv::guide
