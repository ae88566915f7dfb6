#pragma once
// The surgical guide: a tooth-supported drilling guide built as a voxel mask from a posed surface
// scan, a path of insertion, an outline and the planned implants with their sleeves; the case's
// last guide and its overlay on any viewing plane.
//
// Frames: request points and axes are volume mm (x, y, z). The guide is built in the insertion
// frame (u, v, w), three orthonormal right-handed axes with w against the path of insertion; the
// frame coordinates of a volume mm point p are (p . u, p . v, p . w), with no origin subtracted.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/vec3.h"
#include "imaging/plane.h"

namespace qv::http {
class Router;
}

namespace qv::guide {

// Settings. Lengths in mm.
constexpr double VOX = 0.2;                 // starting voxel edge
constexpr double MAX_VOXELS = 60000000.0;   // bound on the box's voxels, kept by growing the edge
constexpr double AUTO_RADIUS = 22.0;        // disc radius and band half-width of the automatic outline
constexpr double AUTO_BRIDGE = 45.0;        // farthest implant pair the automatic outline joins
constexpr double WALL = 1.5;                // housing wall beyond the sleeve's outer radius
constexpr double MARGIN = 3.0;              // added on every side of the guide's box
// Request sizes beyond any mouth: a box side longer than this means wrong units or a broken pose,
// and would only make grids of nonsense.
constexpr double MAX_SPAN = 2000.0;

// POST /guide/build, /guide/clear, GET /guide/overlay, POST /guide/save.
http::Router router();


struct Sleeve {
    double inner = 0, outer = 0, height = 0;  // diameters and height along the implant axis
    double offset = 0;                        // platform to the sleeve's top end, along e3
};

struct GuideImplant {
    std::string tooth;
    std::vector<double> platform;  // volume mm
    std::vector<double> e3;        // unit axis toward the crown, used as given
    Sleeve sleeve;
};

struct GuideRequest {
    std::string scan;                                        // path of the scan file (UTF-8)
    std::optional<std::vector<std::vector<double>>> matrix;  // scan mm to volume mm; none or empty: as is
    std::vector<double> path;                                // direction of insertion, volume mm
    std::vector<std::vector<double>> outline;                // drawn outline points, volume mm
    std::vector<GuideImplant> implants;
    double thickness = 3.0;                                  // shell thickness
    double offset = 0.0;                                     // gap between scan and shell
};

// The insertion frame: u x v = w, w = -path / |path|.
struct Frame {
    Vec3 u{}, v{}, w{};
};
// Refused (bad input) "The path of insertion is not set." when |path| < 1e-06, and with a sentence
// when the path is not three finite numbers.
Frame frame(const std::vector<double>& path);

// The scan's vertices followed by its triangles' centroids, posed by the request's matrix, in
// volume mm. The scan reader's errors pass through (a missing file as filesystem_error).
std::vector<Vec3> scan_points(const GuideRequest& req);

// Cells inside the guide's region: the drawn outline by the even-odd rule, or discs round the
// implant platforms joined by bands. `gu` and `gv` hold each cell's frame coordinates (equal
// lengths); the answer holds 0 or 1 per cell. Refused (bad input) "Draw at least three points around the
// guide." for an outline of one or two points.
std::vector<std::uint8_t> outline_mask(std::span<const double> gu, std::span<const double> gv,
                                       const GuideRequest& req, const Vec3& u, const Vec3& v);
// Even-odd test of each cell against the polygon (x, y vertices, closed by itself).
std::vector<std::uint8_t> inside_polygon(std::span<const double> px, std::span<const double> py,
                                         std::span<const std::array<double, 2>> poly);

// A built guide. The mask is indexed [w][v][u] (u fastest), so voxel (i, j, k) along (u, v, w) is
// mask(k, j, i); 1 marks guide material. Voxel (i, j, k) has its centre at the frame coordinates
// origin + h (i, j, k).
struct Guide {
    Array3<std::uint8_t> mask;
    double h = VOX;
    Vec3 origin{};  // frame coordinates (u, v, w) of voxel (0, 0, 0)
    Vec3 u{}, v{}, w{};

    std::array<std::size_t, 3> dims() const { return {mask.nx(), mask.ny(), mask.nz()}; }  // (N_u, N_v, N_w)
    Vec3 origin_mm() const;         // volume mm of voxel (0, 0, 0)
    std::size_t voxel_count() const;
};

// Seconds spent in each stage of a build (for the benchmark).
struct BuildStats {
    double points = 0, outline = 0, height_map = 0, distance = 0, shell = 0, sleeves = 0, pieces = 0;
    std::array<std::size_t, 3> dims{};
};

// Builds the guide of a request, or throws the refusal of the first failed check (bad input for the
// request's values, unworkable when the geometry gives no guide, no room when memory cannot hold the
// grid).
Guide build(const GuideRequest& req, BuildStats* stats = nullptr);

// The guide byte volume's headers: X-Dims, X-Spacing, X-Origin, X-Axes, X-Volume, Cache-Control.
std::vector<std::pair<std::string, std::string>> guide_headers(const Guide& g);
// One byte per voxel, 255 for guide and 0 elsewhere, u fastest, then v, then w.
std::string guide_bytes(const Guide& g);

// The case's last guide: null when the case has none (never built, or cleared).
std::shared_ptr<const Guide> last_guide();
void set_last_guide(std::shared_ptr<const Guide> g);

// The overlay plane, laid out as the oblique CT view lays out its pixels; sides brought into
// 1..MAX_OVERLAY.
using OverlayPlane = imaging::ObliquePlane;
constexpr std::int64_t MAX_OVERLAY = 1600;
// RGBA pixels, rows x cols x 4: (196, 201, 255, 255) where the plane cuts the guide, else 0.
Image2<std::array<std::uint8_t, 4>> overlay_image(const Guide* g, const OverlayPlane& plane);

// The binary STL rule of a saved guide: the triangle count, or none when the length is no whole STL.
std::optional<std::uint64_t> stl_triangles(std::size_t length);
// POST /guide/save's work: Refused (bad input) for a name or body that is no STL, (failed) "Could not
// write the file: ..." when the write fails. The file is replaced whole or left as it was.
std::uint64_t save_guide(const std::string& path, const std::string& body);

}  // namespace qv::guide
