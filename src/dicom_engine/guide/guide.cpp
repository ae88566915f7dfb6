// The guide request's frame and points, the outline, the case's last guide, the byte volume's
// headers and the saving of the guide's mesh.
#include "dicom_engine/guide/guide.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "platform/platform.h"

namespace qv::guide {

namespace fs = std::filesystem;

namespace {

// Lower-cases the name first, so "Guide.STL" passes as well as "guide.stl".
bool ends_with_stl(const std::string& path) { return ascii_lower(path).ends_with(".stl"); }

bool finite_all(std::span<const double> values) {
    for (double x : values)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// Builds the axes by one Gram-Schmidt step and a cross product. For a path of (0, 0, -1), w is (0,
// 0, 1), u stays (1, 0, 0) and v = w x u is (0, 1, 0).
Frame frame(const std::vector<double>& path) {
    if (path.size() != 3) throw Refused(RefusalKind::bad_input, "The path of insertion must hold three numbers.");
    if (!finite_all(path)) throw Refused(RefusalKind::bad_input, "The path of insertion must hold finite numbers.");
    Vec3 w{-path[0], -path[1], -path[2]};
    const double n = std::sqrt(dot(w, w));
    // Tested before the division below: a path this short has no usable direction, and a zero one
    // would fill w with NaN.
    if (n < 1e-06) throw Refused(RefusalKind::bad_input, "The path of insertion is not set.");
    for (double& c : w) c /= n;
    // The helper axis must not lie along w, or nothing would be left of it once its w part is
    // taken away. With |w[0]| below 0.9 the x axis keeps a length above 0.43; otherwise |w[1]| is
    // at most about 0.44 and the y axis serves.
    const Vec3 a = std::fabs(w[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const double aw = dot(a, w);
    Vec3 u{a[0] - w[0] * aw, a[1] - w[1] * aw, a[2] - w[2] * aw};
    const double nu = std::sqrt(dot(u, u));
    for (double& c : u) c /= nu;
    // The cross product of two perpendicular unit vectors is already a unit vector, so v needs no
    // scaling. The order w x u makes the frame right-handed; u x w would mirror the guide.
    const Vec3 v{w[1] * u[2] - w[2] * u[1], w[2] * u[0] - w[0] * u[2], w[0] * u[1] - w[1] * u[0]};
    return {u, v, w};
}

std::vector<Vec3> scan_points(const GuideRequest& req) {
    // The pose is checked before the file is read: a broken matrix is the request's fault.
    const bool posed = req.matrix && !req.matrix->empty();
    // Only the first three rows and their first four numbers are checked, and only those are used
    // below. A fourth row, as in a 4 x 4 matrix, is ignored.
    if (posed) {
        const auto& m = *req.matrix;
        if (m.size() < 3) throw Refused(RefusalKind::bad_input, "The scan's pose matrix must have at least three rows of four numbers.");
        for (std::size_t r = 0; r < 3; ++r) {
            if (m[r].size() < 4)
                throw Refused(RefusalKind::bad_input, "The scan's pose matrix must have at least three rows of four numbers.");
            if (!finite_all(std::span(m[r]).first(4)))
                throw Refused(RefusalKind::bad_input, "The scan's pose matrix must hold finite numbers.");
        }
    }
    matching::Mesh mesh = matching::read_mesh(req.scan);
    std::vector<Vec3> pts(mesh.verts.begin(), mesh.verts.end());
    if (mesh.faces && !mesh.faces->empty()) {
        // Centroids are taken in scan coordinates, before the pose. An affine matrix carries a
        // centroid to the centroid of the moved triangle, so the single loop below can pose
        // vertices and centroids alike.
        pts.reserve(pts.size() + mesh.faces->size());
        for (const auto& f : *mesh.faces) {
            const Vec3 &a = mesh.verts[f[0]], &b = mesh.verts[f[1]], &c = mesh.verts[f[2]];
            pts.push_back({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0});
        }
    }
    if (posed) {
        const auto& m = *req.matrix;
        for (Vec3& p : pts) {
            // The result goes to a separate point because each row needs all three old
            // coordinates; writing into p would feed the new x into the y row.
            Vec3 q{};
            for (std::size_t r = 0; r < 3; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
            p = q;
        }
    }
    return pts;
}

// Casts a ray from each cell toward +x and flips its byte at every edge crossed, so an odd count
// ends as 1. In the square (0,0), (4,0), (4,4), (0,4), the cell (1, 2) meets only the edge at x =
// 4 and is inside; (5, 2) meets none and is outside.
std::vector<std::uint8_t> inside_polygon(std::span<const double> px, std::span<const double> py,
                                         std::span<const std::array<double, 2>> poly) {
    std::vector<std::uint8_t> out(px.size(), 0);
    if (poly.empty()) return out;
    // j trails i by one vertex and starts at the last, so the first edge tested is the one that
    // closes the polygon. Callers need not repeat the first point.
    std::size_t j = poly.size() - 1;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const double xi = poly[i][0], yi = poly[i][1], xj = poly[j][0], yj = poly[j][1];
        const double dy = (yj - yi) + 1e-12;
        for (std::size_t c = 0; c < px.size(); ++c) {
            const double y = py[c];
            // An edge counts only when its ends lie on different sides of y, and an end exactly at
            // y counts as not above. A ray through a vertex where the outline passes on upward is
            // thus counted once, not twice. Horizontal edges are skipped here too, before the
            // division.
            if ((yi > y) == (yj > y)) continue;
            const double x = (xj - xi) * (y - yi) / dy + xi;
            if (px[c] < x) out[c] ^= 1;
        }
        j = i;
    }
    return out;
}

// Works in the (u, v) plane alone, so the region is a column along the insertion axis. A drawn
// outline takes precedence; the implants shape the region only when none is drawn.
std::vector<std::uint8_t> outline_mask(std::span<const double> gu, std::span<const double> gv,
                                       const GuideRequest& req, const Vec3& u, const Vec3& v) {
    if (!req.outline.empty()) {
        if (req.outline.size() < 3) throw Refused(RefusalKind::bad_input, "Draw at least three points around the guide.");
        std::vector<std::array<double, 2>> poly;
        poly.reserve(req.outline.size());
        for (const auto& p : req.outline) {
            if (p.size() != 3 || !finite_all(p))
                throw Refused(RefusalKind::bad_input, "Each point of the guide's outline must be three finite numbers.");
            const Vec3 q{p[0], p[1], p[2]};
            // The w coordinate is dropped, so points drawn at different depths on the scan still
            // form one flat polygon.
            poly.push_back({dot(q, u), dot(q, v)});
        }
        return inside_polygon(gu, gv, poly);
    }
    std::vector<std::array<double, 2>> centres;
    for (const auto& imp : req.implants) {
        if (imp.platform.size() != 3 || !finite_all(imp.platform))
            throw Refused(RefusalKind::bad_input, "Implant " + imp.tooth + ": its platform must be three finite numbers.");
        const Vec3 p{imp.platform[0], imp.platform[1], imp.platform[2]};
        centres.push_back({dot(p, u), dot(p, v)});
    }
    // Discs and bands only ever set cells to 1, so overlaps are harmless and their order does not
    // matter. With no implants the mask stays all 0.
    std::vector<std::uint8_t> out(gu.size(), 0);
    const double r2 = AUTO_RADIUS * AUTO_RADIUS;
    for (const auto& c : centres)
        for (std::size_t n = 0; n < gu.size(); ++n) {
            const double du = gu[n] - c[0], dv = gv[n] - c[1];
            if (du * du + dv * dv <= r2) out[n] = 1;
        }
    // Joins every pair near enough, not just neighbours in the list, so the order of the implants
    // has no effect. For platforms at (0, 0) and (30, 0), the cell (15, 20) is 25 mm from both
    // centres and outside the discs, but 20 mm from the segment and so inside the band.
    for (std::size_t i = 0; i < centres.size(); ++i)
        for (std::size_t k = i + 1; k < centres.size(); ++k) {
            const auto& a = centres[i];
            const double abu = centres[k][0] - a[0], abv = centres[k][1] - a[1];
            const double len = std::sqrt(abu * abu + abv * abv);
            // Coincident platforms have no direction, and l2 would be zero in the division below;
            // their shared disc already covers them.
            if (!(len > 0.0 && len <= AUTO_BRIDGE)) continue;
            const double l2 = len * len;
            for (std::size_t n = 0; n < gu.size(); ++n) {
                const double du = gu[n] - a[0], dv = gv[n] - a[1];
                // t is the cell's nearest place on the segment, 0 at the first platform and 1 at
                // the second. Without the clamp the band would run on along the whole line through
                // both.
                const double t = std::clamp((du * abu + dv * abv) / l2, 0.0, 1.0);
                const double eu = gu[n] - a[0] - t * abu, ev = gv[n] - a[1] - t * abv;
                if (eu * eu + ev * ev <= r2) out[n] = 1;
            }
        }
    return out;
}

// ---- The guide and the case's last one --------------------------------------------------------------

Vec3 Guide::origin_mm() const {
    // The axes are orthonormal, so summing them weighted by the frame coordinates undoes the dot
    // products that produced those coordinates.
    Vec3 o{};
    for (int c = 0; c < 3; ++c) o[c] = origin[0] * u[c] + origin[1] * v[c] + origin[2] * w[c];
    return o;
}

std::size_t Guide::voxel_count() const {
    std::size_t n = 0;
    const std::uint8_t* d = mask.data();
    for (std::size_t i = 0; i < mask.size(); ++i) n += d[i] != 0;
    return n;
}

namespace {

std::string fixed_list(std::span<const double> values, int decimals) {
    std::string out;
    for (double x : values) {
        if (!out.empty()) out += ',';
        out += format_fixed(x, decimals);
    }
    return out;
}

}  // namespace

// The headers carry what a reader needs to place the raw bytes: sizes in u, v, w order, the first
// voxel's centre in volume mm, and the axes as u, then v, then w. The volume is in cubic mm: 1000
// set voxels of edge 0.2 give 8.0.
std::vector<std::pair<std::string, std::string>> guide_headers(const Guide& g) {
    const auto d = g.dims();
    const Vec3 o = g.origin_mm();
    const std::array<double, 9> axes{g.u[0], g.u[1], g.u[2], g.v[0], g.v[1], g.v[2], g.w[0], g.w[1], g.w[2]};
    const double volume = static_cast<double>(g.voxel_count()) * (g.h * g.h * g.h);
    return {{"X-Dims", std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2])},
            {"X-Spacing", format_fixed(g.h, 6)},
            {"X-Origin", fixed_list(o, 6)},
            {"X-Axes", fixed_list(axes, 6)},
            {"X-Volume", format_fixed(volume, 1)},
            {"Cache-Control", "no-store"}};
}

std::string guide_bytes(const Guide& g) {
    std::string out(g.mask.size(), '\0');
    const std::uint8_t* d = g.mask.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = d[i] ? static_cast<char>(255) : '\0';
    return out;
}

// The session keeps the guide as one immutable snapshot: a build swaps it whole and a clear drops
// it, so an overlay that took the pointer draws one whole guide whatever happens meanwhile.
std::shared_ptr<const Guide> last_guide() {
    auto part = sessions::session()->guide();
    if (!part || !part->has_value()) return nullptr;
    // The cast needs the exact type that set_last_guide stores, constness included; a change to
    // one must be made in the other, or any_cast throws.
    return std::any_cast<std::shared_ptr<const Guide>>(*part);
}

void set_last_guide(std::shared_ptr<const Guide> g) {
    // A null guide is stored as no part at all rather than as a box holding a null pointer, which
    // is how a clear works.
    sessions::session()->set_guide(g ? std::make_shared<const std::any>(std::move(g)) : nullptr);
}

// ---- Saving the guide's mesh ---------------------------------------------------------------------

std::optional<std::uint64_t> stl_triangles(std::size_t length) {
    // Binary STL has an 80-byte header and a 4-byte count, then 50 bytes a triangle. A length of
    // 184 gives 2, 84 gives 0 and 100 gives none.
    if (length < 84 || (length - 84) % 50 != 0) return std::nullopt;
    return (length - 84) / 50;
}

std::uint64_t save_guide(const std::string& path, const std::string& body) {
    if (holds_nul(path) || !ends_with_stl(path)) throw Refused(RefusalKind::bad_input, "Save the guide as an .stl file.");
    const auto triangles = stl_triangles(body.size());
    if (!triangles) throw Refused(RefusalKind::bad_input, "The guide's file is incomplete.");
    const fs::path target = platform::path_from_utf8(path);
    // A fresh temporary name beside the target, so no file of the user's is ever overwritten but
    // the target, and a failed write leaves the last good guide where it was.
    fs::path temporary = target;
    // The suffix is a dot, 12 hex digits and ".part", 18 characters in all. The filter below
    // matches exactly that shape, so the two must change together.
    temporary += "." + uuid4_hex().substr(0, 12) + ".part";
    // Saves are one at a time, so any such name beside the target is what a killed save left.
    remove_leftovers(target, [](std::string_view suffix) {
        return suffix.size() == 18 && suffix.starts_with(".") && suffix.ends_with(".part") &&
               std::all_of(suffix.begin() + 1, suffix.end() - 5, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    });
    try {
        write_atomic(target, body, temporary);
    } catch (const fs::filesystem_error& e) {
        // The user named the target; the temporary name is ours and would only confuse.
        throw Refused(RefusalKind::failed, "Could not write the file: " + os_error_text(fs::filesystem_error(e.what(), target, e.code())));
    }
    return *triangles;
}

}  // namespace qv::guide
