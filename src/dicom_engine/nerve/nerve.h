#pragma once
// The mandibular nerve canal: canal sections laid across the arch, their canal cost, the cheapest
// bend-penalised path through them, tracing one canal from a point, the ray pick, the mental
// foramen candidates and the automatic tracing of both canals.
//
// Frames: points are volume mm (x, y, z), voxel index times spacing from the centre of voxel
// (0, 0, 0); x toward the patient's left, y posterior, z superior. Arch positions are mm of arc from
// the arch's first sample. Section grids are [height, offset]: heights are volume z, offsets are
// signed mm along the section's unit normal. Grey values are on the window scale
// (v - lo) / (hi - lo) of the case's display window.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/vec3.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::http {
class Router;
}

namespace qv::nerve {

using sessions::Arch;
using sessions::Volume;

// Settings (lengths in mm).
constexpr double STEP = 1.0;                  // between canal sections, along the arch and past its end
constexpr double GRID = 0.5;                  // cell of the section grid and of the foramen search
constexpr double SIDE_MM = 10.0;              // half-width of the section grid across the arch
constexpr double DOWN_MM = 14.0;              // grid reach below the start height
constexpr double UP_MM = 22.0;                // grid reach above the start height
constexpr double RAMUS_MM = 15.0;             // straight extension past the arch's end
constexpr double START_MM = 6.0;              // radius around the start point where a canal may begin
constexpr double LUMEN_MM = 1.0;              // lumen disc radius
constexpr std::array<double, 2> RING_MM{1.5, 2.5};  // wall ring radii
constexpr int MAX_MOVE = 2;                   // cells a path may shift per section, on each axis
constexpr double BEND_COST = 0.04;            // per squared cell of shift
constexpr double OUT_OF_BONE = 3.0;           // weight of a weaker wall below the bone level
constexpr double POINT_EVERY = 9.0;           // spacing of reported canal points
constexpr std::array<double, 2> FORAMEN_FROM_MM{12.0, 45.0};  // arc from the arch middle
constexpr std::array<double, 2> FORAMEN_Z_MM{3.0, 55.0};      // heights searched
constexpr std::array<double, 2> FORAMEN_RAY_MM{-2.0, 12.0};   // along the outward normal
constexpr double FORAMEN_HOLE_MM = 1.0;
constexpr std::array<double, 2> FORAMEN_RIM_MM{2.5, 4.0};
constexpr std::array<double, 2> FORAMEN_BODY{0.25, 0.7};      // fractions of the bone height
constexpr int FORAMEN_CANDIDATES = 5;
constexpr double FORAMEN_APART_MM = 4.0;
constexpr double CANAL_CHECK_MM = 25.0;       // canal beginning whose mean cost rates a canal
constexpr bool DEBUG_FORAMEN = false;         // prints each rated candidate to standard output

constexpr double RAY_STEP = 0.2;              // mm between ray samples
constexpr double FORAMEN_RAY_STEP = 0.3;      // mm between samples of a foramen ray
constexpr double FORAMEN_BONE_GAP_MM = 4.0;   // a gap this tall ends the jaw body upward
constexpr double FORAMEN_ACCEPT = 0.05;       // least score, as a fraction of the bone level
constexpr double FORAMEN_OUTSIDE = 2.0;       // candidate offset, outward-direction lengths

inline const std::string NOT_FOUND_MESSAGE = "No canal found from this point. Trace it by hand.";
using sessions::NO_ARCH;

// The route table: POST /volume/nerve_auto, /volume/ray_hit, /volume/nerve_detect.
http::Router router();

// ---- Canal sections ---------------------------------------------------------------------------
// Sections from arch sample i0 toward the first sample (direction -1) or the last (1), one STEP
// apart along the arch without reaching the end sample, then RAMUS_MM / STEP sections straight on
// along the end sample's tangent. Normals have unit length. `s` is the arch's cumulative arc length
// per sample (n values); the others have one value per section.
struct Sections {
    std::vector<double> cx, cy, nx, ny, arch_s, s;
    std::size_t size() const { return cx.size(); }
};
// The arch must have at least one sample and 0 <= i0 < n.
Sections section_centres(const Arch& arch, std::size_t i0, int direction);

// The CT on upright planes, trilinear with lo outside it: plane k stands on (cx[k], cy[k]) and runs
// along the horizontal direction (dx[k], dy[k]); out[(k * H + i) * W + j] is the value at height
// zs[i] and offset ts[j] along that direction, with H = zs.size() and W = ts.size(). The four plane
// spans have one length K; `out` holds K * H * W values.
void sample_planes(const Volume& v, std::span<const double> cx, std::span<const double> cy,
                   std::span<const double> dx, std::span<const double> dy, std::span<const double> zs,
                   std::span<const double> ts, std::span<float> out);

// ---- Canal cost -------------------------------------------------------------------------------
// Grid cells (dz, dt) whose centre lies r0 to r1 mm (both inclusive) from the centre cell, dz
// ascending, then dt ascending.
using Offsets = std::vector<std::array<int, 2>>;
Offsets ring_offsets(double r0, double r1);
// Per layer a, cell [a, i, j] = mean of img[a, pad + i + dz, pad + j + dt] over the offsets, added in
// list order in single precision. Every offset lies within +-pad; the result is (k, h - 2 pad, w - 2 pad).
Array3<float> mean_over(const Array3<float>& img, const Offsets& offsets, int pad);

// The divisor of the window scale: hi - lo, or 1 for an empty window (hi equal to lo, also in
// single precision), so that every grey value keeps a finite place on the scale.
double window_range(const Volume& v);

// The bone level of the shrunk CT on the window scale.
double bone_level(const Volume& v);

struct SectionCosts {
    Array3<float> cost;           // [K, 73, 41] canal cost of each inner cell, may be negative
    Array3<float> weak;           // [K, 73, 41] the weaker side wall's mean
    double thr = 0.0;             // bone level, window scale
    std::vector<double> ts;       // 41 offsets, -10 .. 10 mm
    std::vector<double> zs;       // 73 heights, z0 - 14 .. z0 + 22 mm
};
// Samples every section on the 0.5 mm grid (outside the CT reads lo) and scores its cells.
// `thr` is the bone level to use (see bone_level).
SectionCosts section_costs(const Volume& v, const Sections& sections, double z0, double thr);

// ---- Cheapest path ------------------------------------------------------------------------------
struct Cell {
    int z = 0, t = 0;   // height index, offset index
    bool operator==(const Cell&) const = default;
};
// One cell per section, section 0 inside `start_mask` ([H, W] row-major, non-zero = may begin),
// shifting at most MAX_MOVE cells per axis between sections at BEND_COST per squared cell. Ties
// go to the earlier move (smaller dz, then dt) and, at the end, to the first cell in row-major
// order. An empty mask gives (0, 0) in every section. `cost` has at least one section.
std::vector<Cell> best_path(const Array3<float>& cost, const std::vector<std::uint8_t>& start_mask);

// ---- Tracing ------------------------------------------------------------------------------------
struct CanalTrace {
    std::string side;                            // "right" (toward sample 0) or "left"
    std::vector<std::array<double, 4>> points;   // [x, y, z, arch position], every 9th kept section and the last
    std::size_t sections = 0;                    // sections kept after the tail cut
    SectionCosts costs;
    std::vector<Cell> path;                      // one cell per section, before the tail cut
    // False when no cell of the first section lies within START_MM of the start point: there is
    // nothing to trace, `points` and `path` are empty and `sections` is 0.
    bool started = true;
};
// Traces the canal from `start` (volume mm) with the bone level `thr`. The arch has at least one
// sample and `start` is finite.
CanalTrace trace(const Volume& v, const Arch& arch, const Vec3& start, double thr);

// Mean distance between consecutive arch samples, 1.0 for a single sample.
double mean_arch_step(const Arch& arch);
// One point of a traced canal: its place, the arch sample nearest its arch position, and that position.
struct NervePoint {
    Vec3 p{};             // volume mm
    std::int64_t i = 0;   // arch sample index, rounded half to even and held to the arch
    double s = 0.0;       // arch position as traced
};
// The nerve points of trace points [x, y, z, arch position].
std::vector<NervePoint> nerve_point_list(const std::vector<std::array<double, 4>>& points, const Arch& arch);

// The canal traced from a clicked start point: found with its side and points (three or more), or
// not found.
struct Detection {
    bool found = false;
    std::string side;
    std::vector<NervePoint> points;
};
Detection nerve_detect(const Volume& v, const Arch& arch, const Vec3& start);

// ---- Ray pick -----------------------------------------------------------------------------------
// The first sample, 0.2 mm apart along the ray inside the volume box, whose window-scale value
// reaches `level`; none when the ray misses the box or nothing reaches the level. `direction` is
// finite and not zero; `origin` finite.
std::optional<Vec3> ray_hit(const Volume& v, const Vec3& origin, const Vec3& direction, double level);

// ---- Foramen candidates and automatic tracing ---------------------------------------------------
// Up to FORAMEN_CANDIDATES points [x, y, z] on the buccal face of the half of the arch toward its
// first sample (sign -1) or its last (+1), best first. An arch too short to hold a search position
// gives none. `thr` is the bone level.
std::vector<Vec3> find_foramen(const Volume& v, const Arch& arch, int sign, double thr);
// Mean canal cost over the first CANAL_CHECK_MM / STEP kept sections; +infinity when none.
double canal_quality(const CanalTrace& r);
// The best canal of each half of the arch that holds one, the half of sign -1 first: its side, the
// foramen it starts from and its points.
struct SideCanal {
    std::string side;
    Vec3 foramen{};
    std::vector<NervePoint> points;
};
std::vector<SideCanal> nerve_auto(const Volume& v, const Arch& arch);

}  // namespace qv::nerve
