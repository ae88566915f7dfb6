#pragma once
// The dental arch a clinician draws on an axial slice, and the images along it: the panoramic slab,
// the tangential plane and the cross-section through one arch sample.
//
// Frames: control points arrive in axial pixels (x column, y row of a full-resolution axial slice);
// the stored arch is in volume mm on the axial plane (voxel index times spacing, x toward the
// patient's left, y posterior) and has no z. Reformat images have one row per CT slice and one
// column per horizontal position; the PNG puts the most superior slice at the top.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/array.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::http {
class Router;
}

namespace qv::advanced {

using sessions::Arch;
using sessions::Volume;

constexpr int PER_SEG = 60;                    // dense-curve points per span between two control points
constexpr double LAYER_MM = 0.3;               // panoramic layers: one per this many mm of thickness
constexpr double PANORAMIC_THICKNESS = 10.0;   // mm, default slab thickness
constexpr double TANGENTIAL_HALF_WIDTH = 30.0; // mm
constexpr double CROSS_HALF_WIDTH = 25.0;      // mm

// Limits on request numbers that size the work: nothing a jaw can need lies beyond them, and each
// one keeps a request from allocating without bound.
constexpr std::size_t MAX_POINTS = 1000;       // control points of one arch
// Arch samples (the curve's length in x voxels): a bound on memory only, far above any jaw (a jaw
// arch of 100 to 200 mm at 0.1 mm voxels is 2000 samples).
constexpr double MAX_SAMPLES = 1'000'000;
constexpr double MAX_THICKNESS_MM = 100.0;     // panoramic slab, either sign
constexpr double MAX_HALF_WIDTH_MM = 300.0;    // tangential and cross planes

// The route table: POST /volume/arch, GET /volume/panoramic, /volume/tangential, /volume/cross/{index}.
http::Router router();

using Point2 = std::array<double, 2>;

// The dense uniform Catmull-Rom polyline through `pts` (mm, at least 2) with the end points doubled:
// per_seg * (N - 1) + 1 points, passing through every control point, ending with the last one.
std::vector<Point2> spline(const std::vector<Point2>& pts, int per_seg = PER_SEG);

// The arch of control points in axial pixels on a CT of `spacing`: the dense curve resampled evenly
// in arc length, max(trunc(L / sx), 2) samples, with unit normals (the tangent turned by +90 degrees,
// (0, 0) where the tangent vanishes: coincident points give two samples at that point). `length_mm`
// receives L. The points must be finite. Returns a sentence instead for a curve of more than
// MAX_SAMPLES x voxels.
std::variant<Arch, std::string> make_arch(const std::vector<Point2>& points_px, const Spacing& spacing,
                                          double& length_mm);

// The volume and the arch of the current case, or Refused (bad input) "Load a volume first." /
// "Draw the arch first.", checked in that order.
struct ArchInputs {
    std::shared_ptr<const Volume> volume;
    std::shared_ptr<const Arch> arch;
};
ArchInputs need_arch();

// Reformat images in CT grey values, [row = slice z, column], row 0 the most inferior slice.
// Positions select voxels by nearest index, clamped to the volume axis by axis.
Image2<float> panoramic_image(const Volume& v, const Arch& arch, double thickness);
Image2<float> tangential_image(const Volume& v, const Arch& arch, std::int64_t index, double angle_deg,
                               double half_width);
Image2<float> cross_image(const Volume& v, const Arch& arch, std::int64_t index, double half_width);

// The layer offsets of a panoramic slab: max(1, trunc(thickness / 0.3)) values from -thickness / 2 to
// +thickness / 2.
std::vector<double> layer_offsets(double thickness);

// The view image of a reformat: windowed, superior at the top, 8-bit by truncation, stretched in height
// by bicubic resizing to rows as tall as a column is wide when sz differs from sx.
Image2<std::uint8_t> reformat_view(const Image2<float>& image, const Volume& v);

}  // namespace qv::advanced
