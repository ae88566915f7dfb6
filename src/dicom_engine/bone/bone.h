#pragma once
// Bone assessment at a planned site: one flat cross-section of the CT through the site, its grey
// levels, the bone outline on it, the sinus floor above an upper site, the bone measurement under a
// crown, the implant wall check and the implant's distance to air.
//
// Frames: points are volume mm (x, y, z), voxel index times spacing from the centre of voxel
// (0, 0, 0). A cross-section image has 226 rows (depth along -e3 from -5 mm to 40 mm) and 151
// columns (offset along +e2 from -15 mm to 15 mm), both STEP mm apart; row 25 is the site centre's
// depth and column 75 the site axis. +e2 is the buccal side.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.h"
#include "core/grey_levels.h"
#include "core/json_fwd.h"
#include "core/vec3.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::http {
class Router;
}

namespace qv::bone {

using Section = Image2<float>;        // cross-section image, NaN outside the scan
using Mask = Image2<std::uint8_t>;    // two-dimensional boolean mask (0 or 1)

// Settings. Lengths in mm, grey levels in the CT's values.
constexpr bool SAVE_DEBUG = false;            // when true the bone route dumps a crop and the request
constexpr const char* DEBUG_DIR = "bone_debug";  // folder of the dump, in the program folder
constexpr double STEP = 0.2;                  // spacing of the cross-section grid
using qv::METAL_ABOVE_SOFT;
constexpr double MAX_DEPTH = 40.0;
constexpr double PLANE_ABOVE = 5.0;
constexpr double PLANE_HALF_WIDTH = 15.0;
constexpr double CLOSE_MM = 0.6;
constexpr double WALL_SEARCH_MM = 10.0;
constexpr double MAX_BRIDGE_MM = 14.0;
constexpr double MAX_AIR_IN_BRIDGE_MM = 1.0;
constexpr double AIR_BELOW_SOFT = 500.0;
constexpr double MIN_BONE_HEIGHT = 5.0;
constexpr std::array<double, 5> WIDTH_LEVELS = {1.5, 2.0, 4.0, 6.0, 8.0};
constexpr double DENSITY_RADIUS = 2.0;
constexpr double DENSITY_DEPTH = 10.0;
constexpr double SINUS_AXIS_MM = 5.0;
constexpr double SINUS_MIN_AREA = 10.0;       // mm^2
constexpr const char* NERVE_WARNING =
    "Height runs to the end of the bone outline. The canal is not detected: check the distance to the "
    "nerve yourself.";
constexpr double SINUS_BEYOND_MM = 2.0;
constexpr double SINUS_SEARCH_MM = 5.0;
constexpr std::size_t SINUS_MIN_POINTS = 12;
constexpr double SINUS_BOX_STEP = 0.5;        // mm between points of the sinus search box
constexpr double SINUS_BOX_END = 0.25;        // half a box step, so a range end on the grid is kept

// Points the sinus search box of one request may sample: a bound on work and memory only, far above
// any clinical implant and margin (a 6 mm implant, 15 mm long, with 3 mm margins samples about 2
// million; a 25 mm one, 70 mm long, with 25 mm margins about 30 million).
constexpr double MAX_SINUS_SAMPLES = 200'000'000;
// The points the sinus search box of such an implant and its zone takes: layers along the axis times
// the square of the points across.
double sinus_samples(double diameter, double length, double lateral, double apical);

// The cross-section grid: depths dd (rows), offsets bb (columns), and pts[i * cols + j] =
// center - dd[i] * e3 + bb[j] * e2. The axes are used as given, without normalising.
struct Grid {
    std::vector<double> dd, bb;
    std::vector<Vec3> pts;
    std::size_t rows() const { return dd.size(); }
    std::size_t cols() const { return bb.size(); }
    const Vec3& at(std::size_t r, std::size_t c) const { return pts[r * bb.size() + c]; }
};
Grid plane_grid(const Vec3& center, const Vec3& e2, const Vec3& e3);

// Nearest-voxel values of the volume at the points (rounded half to even), NaN outside.
std::vector<float> sample(const sessions::Volume& volume, std::span<const Vec3> points);
// The smoothed cross-section image of a grid: smooth(sample(grid points)).
Section section_image(const sessions::Volume& volume, const Grid& grid);

// 3 x 3 mean with the border replicated; a NaN spreads to its eight neighbours.
Section smooth(const Section& img);
// Soft-tissue level; Refused (bad input) "Crown is outside the scan." below 100 finite values.
double soft_level(const Section& img);
double air_level(const Section& img);
// Automatic bone threshold of the section (same error as soft_level).
double cortical_threshold(const Section& img);
// Two-class histogram threshold of finite values, edges in the values' own precision.
double otsu2(std::span<const float> values, int bins = 128);
double otsu2(std::span<const double> values, int bins = 128);


// 4-neighbour morphology; pixels beyond the border count as unset for dilate and set for erode.
Mask dilate(const Mask& mask, int steps);
Mask erode(const Mask& mask, int steps);
// One 4-connected set of pixels, in depth-first fill order from its first pixel.
struct Component {
    std::vector<int> rows, cols;
    std::size_t size() const { return rows.size(); }
};
// Components in row-major order of their first pixel.
std::vector<Component> components(const Mask& mask);
// The mask with every background region that cannot reach the border (4-connected) set.
Mask fill_holes(const Mask& mask);

// The bone outline of the site on the section, or none when no bone part qualifies.
std::optional<Mask> segment_bone(const Section& img, double thr, std::span<const double> bb);
// `part` with each row gap of 1 to 70 pixels holding at most 5 air pixels filled.
Mask bridge_walls(const Mask& part, const Mask& is_air);
// Lowest air pixel (by volume z) of the large air regions near the axis below crest row i0.
std::optional<Vec3> sinus_floor(const Section& img, const Grid& grid, int i0);

// Misch density class of a mean CT value.
std::string misch_class(double value);

struct Width {
    double level_mm = 0.0;
    double width_mm = 0.0;       // rounded to 0.1
    Vec3 buccal{}, lingual{};
};

// The answer of the bone measurement; lengths rounded to 0.1 mm, points unrounded.
struct Measurement {
    bool found = false;
    double threshold = 0.0;
    double height_mm = 0.0;
    double crest_depth_mm = 0.0;
    Vec3 crest{}, end{};
    std::vector<Width> widths;
    std::optional<double> min_width_mm;
    double density_mean = 0.0;   // whole number
    double density_sd = 0.0;     // whole number
    std::string misch_class;
    std::optional<Vec3> sinus_floor;
    std::vector<std::string> warnings;
};
// Measures the bone under a crown at `center`; `thr` none asks for the automatic threshold.
Measurement measure(const sessions::Volume& volume, const Vec3& center, const Vec3& e1, const Vec3& e2,
                    const Vec3& e3, std::optional<double> thr);

struct WallCheck {
    bool found = false;
    double threshold = 0.0;
    std::optional<double> buccal_min_mm, lingual_min_mm;
    double length_outside_bone_mm = 0.0;
};
WallCheck implant_check(const sessions::Volume& volume, const Vec3& platform, const Vec3& e2, const Vec3& e3,
                        double diameter, double length, std::optional<double> thr);

// An air point of the sinus search box: u mm from the platform toward the apex, rho mm from the axis.
struct AirPoint {
    double u = 0.0, rho = 0.0;
};
// Signed distance of the nearest air point to the implant cylinder (negative inside).
double gap(std::span<const AirPoint> air, double radius, double length);
// Signed distance of the nearest air point to the safety zone's boundary (negative inside); the
// zone is a cylinder of radius `zone_radius` and length `length` with a cone of height `apical`.
double zone_gap(std::span<const AirPoint> air, double zone_radius, double length, double apical);

struct SinusDistance {
    bool found = false;
    double gap = 0.0, zone_gap = 0.0;   // rounded to 0.1
};
SinusDistance implant_sinus(const sessions::Volume& volume, const Vec3& platform, const Vec3& e2,
                            const Vec3& e3, double diameter, double length, double lateral, double apical);

// The debug dump: crop.npz (the CT 25 mm either side of the centre in x and y, 40 mm below and 10 mm
// above it in z, the volume's element type) and info.json (spacing, the crop's first voxel, the
// request's vectors, the threshold and the answer) in DEBUG_DIR, both replaced. Throws on a failing
// file system.
void save_debug(const sessions::Volume& volume, const Vec3& center, const Vec3& e1, const Vec3& e2,
                const Vec3& e3, double thr, const Json& result);

// POST /volume/bone, /volume/implant_check, /implant/sinus.
qv::http::Router router();

}  // namespace qv::bone
