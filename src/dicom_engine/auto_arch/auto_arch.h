#pragma once
// The automatic lower-arch proposal: nine points along the mandible on one axial slice, found from
// the shrunk CT alone, in the axial pixels of a hand-drawn arch.
//
// Frames: the shrunk CT is [z, y, x] with z = 0 the most inferior slice, x toward the patient's left,
// y posterior; masks are [y, x] images of 0/1 on its grid; points are (x, y) in shrunk pixels until
// the answer maps them to full-resolution axial pixels.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/grey_levels.h"
#include "imaging/masks.h"

namespace qv::http {
class Router;
}

namespace qv::auto_arch {

constexpr int SHRINK = 4;              // the shrunk CT's block size along each axis
constexpr double MIN_WIDTH_MM = 45.0;  // least x extent of an arch component
constexpr double MIN_DEPTH_MM = 20.0;  // least y extent of an arch component
constexpr double MAX_FILL = 0.4;       // an arch covers strictly less of its bounding box
constexpr double LEVEL = 0.6;          // height of the arch slab within the jaw-body run, from its bottom
constexpr double SLAB_MM = 3.0;        // half thickness of the arch slab
constexpr int N_POINTS = 9;            // points of a proposal, and the least ray midpoints that give one

inline const std::string NOT_FOUND = "Lower jaw not found: draw the curve by hand.";

// The route table: GET /volume/auto_arch.
http::Router router();

using qv::METAL_ABOVE_SOFT;

// The automatic bone threshold of a whole CT array: the grey level that separates bone and teeth
// from soft tissue, from the values alone. Takes a non-empty [z, y, x] array (callers pass the
// shrunk CT as 32-bit floats) and answers on the array's own scale. Deterministic; reads one element
// in eight.
double bone_threshold(const Array3<float>& a);

using Mask = imaging::Mask2;           // [y, x], 0 or 1
using Point2 = std::array<double, 2>;  // (x, y)

struct Proposal {
    bool found = false;
    std::int64_t axial = 0;           // full-resolution slice index
    std::vector<Point2> points;       // N_POINTS (x, y) in full-resolution axial pixels, patient's right first
};

// The proposal for the current case's volume; Refused (bad input) sessions::NO_VOLUME without one or
// when it has no shrunk copy, and no other error. Other modules call it directly.
Proposal auto_arch();

// The proposal from a shrunk CT `a` with spacing (x, y, z) and the full-resolution slice count.
Proposal detect(const Array3<float>& a, const Spacing& small_spacing, std::size_t full_slices);

// The lowest run (lo, hi) of shrunk slices whose bone (values > thr) holds an arch component.
std::optional<std::pair<std::size_t, std::size_t>> jaw_body(const Array3<float>& a, double thr, double vox);

// Face-connected components of a mask, labelled 1, 2, ... in the order of each component's first
// pixel in row-major order; 0 is background.
using Labels = imaging::Labels2;
inline Labels label_components(const Mask& mask) { return imaging::connected_components(mask); }
// The mask with every background region that does not reach the border through shared edges set.
inline Mask fill_holes(const Mask& mask) { return imaging::fill_holes(mask); }

// The largest component that is at least MIN_WIDTH_MM wide and MIN_DEPTH_MM deep (extents times vox)
// and fills strictly less than MAX_FILL of its bounding box; none when no component qualifies.
std::optional<Mask> arch_part(const Mask& mask, double vox);
// Midpoints of the first hit run along 181 rays (180 to 360 degrees) cast from the component's most
// posterior row at its mean column; (x, y) in pixels, in ray order. `part` has a set pixel.
std::vector<Point2> mid_line(const Mask& part);
// n points evenly spaced along the 11-point moving average of `line` (ends pinned); line non-empty.
std::vector<Point2> even_points(const std::vector<Point2>& line, int n);

}  // namespace qv::auto_arch
