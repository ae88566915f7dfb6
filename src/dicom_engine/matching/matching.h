#pragma once
// Scan meshes and their registration onto the CT: reading STL, PLY and OBJ scans, the distance
// field of the CT teeth, the occlusal plane and the lower arch, rigid fitting and its scores, and
// the searches that place a scan on the CT.
//
// Frames: scan points are in the scan file's own millimetres (scan mm); CT points are volume mm
// (x, y, z), voxel index times spacing from the centre of voxel (0, 0, 0). Arrays on the CT grid are
// indexed [z, y, x]. A pose (r, t) places a scan point p at r p + t in volume mm.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/array.h"
#include "core/vec3.h"
#include "dicom_engine/sessions/sessions.h"

namespace qv::http {
class Router;
}

namespace qv::matching {

// Settings. Counts are whole numbers, lengths mm.
constexpr int SAMPLE_COARSE = 1500;
constexpr int SAMPLE_FINE = 6000;
constexpr double KEEP_COARSE = 0.5;
constexpr double KEEP_FINE = 0.6;
constexpr int TRIES_TURN = 36;
constexpr int TRIES_FIT = 100;
constexpr double OCC_MARGIN = 1.0;
constexpr double LOCAL_MM = 15.0;
constexpr double LOCAL_MOVE_MM = 2.0;
constexpr double GOOD_MM = 0.6;
constexpr double GOOD_COVER = 0.5;
constexpr double GOOD_SIDE = 0.5;
constexpr double TILT_COS = 0.766044443118978;  // cos 40 degrees
constexpr double CROWN_MM = 9.0;
constexpr double TOP_RES = 0.6;
constexpr double TOP_BLUR = 1.5;
constexpr int TOP_TURN = 3;
constexpr int TOP_KEEP = 8;
constexpr double TOP_SIDE_MM = 3.0;
constexpr double Z_MARGIN = 5.0;
constexpr double SIDE_MM = 0.9;
// The fit check's tests at sub-voxel accuracy: the rms distance of the nearer half of the sample
// below GOOD_NEAR_MM, and at most the fraction GOOD_SUNK of it more than GOOD_MM inside the teeth.
constexpr double GOOD_NEAR_MM = 0.3;
constexpr double GOOD_SUNK = 0.01;

// The routes: /match/auto, /match/points, /match/distances, /match/refine_local, /implant/teeth_gap.
http::Router router();

using Mat3 = std::array<std::array<double, 3>, 3>;  // row-major
using Points = std::vector<Vec3>;
using Face = std::array<std::int64_t, 3>;
using Faces = std::vector<Face>;

// ---- Scan meshes -------------------------------------------------------------------------------

// Vertices in file row order (samples are drawn by row, so the order is part of the result) and the
// triangles as vertex rows in the file's corner order; no faces for a bare point cloud. Every face
// entry indexes a vertex row.
struct Mesh {
    Points verts;
    std::optional<Faces> faces;
};

// Malformed content of a scan file; read_mesh answers it with the file's bare points.
struct MeshParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A PLY header without a "format" line: not malformed content, so no point fallback either.
struct MissingFormat : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The scan at `path` (UTF-8): STL corners welded on a 0.0001 mm grid, PLY and OBJ as stored (PLY
// positions by the names x, y, z). On malformed triangles (or non-finite coordinates) the distinct
// rounded finite points, no faces. Throws Refused (bad input): "Use an STL, PLY or OBJ file." for
// another suffix, "This scan file cannot be read: <why>." when even the points are malformed, the PLY
// header has no format line, or the file is missing, a folder or cannot be opened.
Mesh read_mesh(const std::string& path);
// The file's points without welding or rounding (STL: three corners per triangle).
Points read_mesh_points(const std::string& path);
// Distinct rows after rounding to four decimals (half to even), in lexicographic order.
Points unique_points(const Points& v);

// The readers over a file's bytes (the path-taking forms read the file whole).
Points stl_corners(std::string_view bytes);
Mesh obj_mesh(std::string_view bytes);
Points obj_points(std::string_view bytes);
Points ply_points(std::string_view bytes);
Mesh ply_mesh(std::string_view bytes);

// Python's float() and int() on one whitespace-free word: sign, underscores between digits, and for
// floats "nan", "inf", "infinity" in any letter case. None when the word is no such number (or an
// integer beyond 64 bits).
std::optional<double> parse_float(std::string_view word);
std::optional<std::int64_t> parse_int(std::string_view word);

// ---- Teeth distance map ------------------------------------------------------------------------

// The two teeth levels of a CT array (the shrunk CT as 32-bit floats): the 97.0th and 99.95th
// percentiles of every second sample per axis that is brighter than the soft-tissue level. With no
// sample brighter than that level both are the level itself.
struct TeethLevels {
    double thr = 0.0, top = 0.0;
    double soft = 0.0;  // the soft-tissue level the two are taken above
};
TeethLevels teeth_threshold(const Array3<float>& a);

// Closest-surface answers of a point set.
struct Closest {
    std::vector<double> dist;  // mm, 1000.0 off the grid
    Points near;               // the point moved onto the teeth surface; the point itself off the grid
};

// Sub-voxel answers of a point set: the signed distance to the teeth surface (negative inside a
// tooth), the nearest surface point and its outward normal where a surface point was within reach
// (`hit`); elsewhere the shrunk grid's distance, signed by its mask, its nearest point and no normal.
struct SubVoxel {
    std::vector<double> dist;
    Points near, normal;
    std::vector<std::uint8_t> hit;
};

class DistanceMap;

// The teeth surface of the full-resolution CT about the teeth of a map: the places where the CT
// crosses from teeth to clearly not teeth along each voxel edge, halfway between the two sides' levels,
// with outward normals, indexed for nearest-point queries. Immutable once built.
class TeethSurface {
public:
    struct Crossing {
        std::array<float, 3> p, n;
    };
    struct Hit {
        double signed_dist = 0.0;
        Vec3 near{}, normal{};
    };
    TeethSurface() = default;
    // `ct` the full-resolution CT with its `spacing`; `dm` the shrunk map of the same CT and `metal`.
    TeethSurface(const AnyArray3& ct, const Spacing& spacing, const DistanceMap& dm, bool metal);
    // None when no surface point lies within `reach` mm. With `facing` only the surface points whose
    // outward normal does not point against it count.
    std::optional<Hit> nearest(const Vec3& q, double reach, const Vec3* facing = nullptr) const;
    // Height (volume mm) of the widest nearly empty run of full-resolution slices between the first and
    // the last well-filled one; none when the teeth show no such gap.
    std::optional<double> row_split() const;
    std::size_t size() const { return pos_.size(); }

    // The crossings as indexed (for checks of the index against every crossing).
    const std::vector<std::array<float, 3>>& positions() const { return pos_; }
    const std::vector<std::array<float, 3>>& normals() const { return nrm_; }
    // The patch about a crossing: the crossings this near it (mm) whose normals are within 60 degrees
    // of its own.
    double patch_radius() const { return radius_; }

private:
    struct Builder;
    void index(std::vector<Crossing>&& pts, double voxel);
    // Visits the points of the cells at Chebyshev distance k from `centre` (cell indices) whose box
    // lies within sqrt(limit()) of `q`, in a fixed order.
    template <class Limit, class Visit>
    void ring(const std::int64_t* centre, std::int64_t k, const Vec3& q, Limit&& limit, Visit&& visit) const;
    // The patch about crossing `at`: the mean place and the unit mean normal of the crossings about it.
    struct Patch {
        Vec3 pos, nrm;
    };
    Patch patch(std::uint32_t at) const;
    Patch make_patch(std::uint32_t at) const;
    std::vector<std::array<float, 3>> pos_, nrm_;
    // Each crossing's patch, made when a query first meets it (most crossings never are): `patch_state_`
    // says which are kept in `patches_` (0 none, 1 being kept, 2 kept).
    std::unique_ptr<Patch[]> patches_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> patch_state_;
    std::vector<std::uint32_t> start_;  // per cell, the first point; one more entry at the end
    std::array<std::size_t, 3> cells_{};
    Vec3 lo_{};
    double cell_ = 1.0, radius_ = 0.5, voxel_ = 0.0;
    std::vector<double> slice_z_, slice_count_;  // teeth voxels per full-resolution slice of the crop
};

// How far the sub-voxel queries look for surface points (mm): the fits' reach, and that of the
// implant gap and the fit check, which answer clearances of several mm.
constexpr double FIT_REACH_MM = 2.5;
constexpr double GAP_REACH_MM = 6.0;

// The distance field of the CT teeth on the shrunk grid. Immutable once built.
class DistanceMap {
public:
    DistanceMap() = default;  // an empty map, filled field by field (tests)
    // `small` is the shrunk CT with its spacing (x, y, z); `spacing` the full volume's spacing.
    DistanceMap(const Array3<float>& small, const Spacing& small_spacing, const Spacing& spacing, bool metal = true);

    std::vector<bool> inside(std::span<const Vec3> q) const;
    std::vector<double> distance(std::span<const Vec3> q) const;
    Closest closest(std::span<const Vec3> q) const;
    // The distances only of closest() (what the scores read).
    std::vector<double> closest_dist(std::span<const Vec3> q) const;
    // At sub-voxel accuracy on `surface`, the shrunk grid's answers beyond `reach` or without one.
    // With `facing` (a direction per point), only surface that faces the same way.
    SubVoxel fine(std::span<const Vec3> q, double reach = FIT_REACH_MM, const Points* facing = nullptr) const;
    std::vector<double> fine_dist(std::span<const Vec3> q, double reach = FIT_REACH_MM) const;

    Array3<float> d;                   // unsigned distance to the teeth surface, mm
    std::vector<std::array<float, 3>> g;  // gradient of d per voxel: d/dz, d/dy, d/dx (array order)
    Spacing sp{};                      // grid spacing (x, y, z)
    Vec3 org{};                        // volume mm of grid voxel (0, 0, 0)
    Array3<std::uint8_t> teeth;        // the teeth mask, 0 or 1
    Points teeth_pts;                  // centres of the teeth voxels, grid row-major order
    std::array<std::size_t, 3> shape{};  // (x, y, z)
    TeethLevels levels;
    // The full-resolution surface of the same teeth; none for maps built without the CT (tests).
    std::shared_ptr<const TeethSurface> surface;
};

// The map of the current case's volume for `metal`, from the process-wide cache or built now. The
// cache holds the maps of one volume file at a time. The caller has checked that a volume is loaded.
std::shared_ptr<const DistanceMap> distance_map(bool metal = true);
// The same for a given volume snapshot (the routes read the volume once per request).
std::shared_ptr<const DistanceMap> distance_map(const sessions::Volume& volume, bool metal = true);

// The answer bytes of /match/distances: tenths of a mm, half to even, clipped to 0..255.
std::string distance_bytes(const DistanceMap& dm, std::string_view body);

// ---- Occlusal plane and lower arch ---------------------------------------------------------------

// Height (volume mm) of the valley between the lower and the upper row of CT teeth; none when no
// clear valley between two rows is found. With `arch_z` only slices strictly between arch_z and
// arch_z + 60 mm count.
std::optional<double> occlusal_z(const DistanceMap& dm, std::optional<double> arch_z = std::nullopt);

struct LowerArch {
    std::optional<std::array<double, 2>> xy;  // centre of the arch proposal's points, volume mm
    std::optional<double> z;                  // height of its slice, volume mm
};
// The current case's automatic lower arch; both none when no volume or no lower jaw is found.
LowerArch lower_arch();
// The same for a volume snapshot.
LowerArch lower_arch(const sessions::Volume& volume);

// ---- Rigid fitting and fit scores -----------------------------------------------------------------

struct Pose {
    Mat3 r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Vec3 t{0, 0, 0};
};
Vec3 place(const Pose& pose, const Vec3& p);
Points place(const Pose& pose, std::span<const Vec3> pts);

struct FitCheck {
    double cover = 0.0;           // rounded to 2 decimals
    std::optional<double> side;   // rounded to 2 decimals; none without normals
    bool good = false;
};

// Least-squares proper rotation and translation carrying p onto q (equal lengths, at least 1).
Pose kabsch(std::span<const Vec3> p, std::span<const Vec3> q);
struct Refined {
    Pose pose;
    double err = 1000.0;  // rms distance of the points kept in the last step, before that step
};
// Trimmed closest-point fitting; `pts` must hold at least 10 points (std::invalid_argument otherwise).
Refined icp(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& start, int iters, double keep);
// The same on the sub-voxel surface, point to plane: the last stage of every road. With the scan's
// outward `normals` (scan coordinates) a point pairs only with surface that faces its way.
Refined icp_fine(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& start, int iters, double keep,
                 const Points* normals = nullptr);
// With `subvoxel` the scores measure on the map's sub-voxel surface (the last stage's judgement).
double fit_score(const DistanceMap& dm, std::span<const Vec3> pts, const Pose& pose, bool subvoxel = false);
// None without normals.
std::optional<double> side_score(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals,
                                 const Pose& pose, bool subvoxel = false);
// The same two scores from distances already measured: `d` of the placed points `q`, on the
// sub-voxel surface when `subvoxel` (as fine_dist gives them), else on the shrunk grid.
double fit_score_of(std::span<const double> d);
std::optional<double> side_score_placed(const DistanceMap& dm, std::span<const Vec3> q, std::span<const double> d,
                                        const Points* normals, const Pose& pose, bool subvoxel);
FitCheck fit_check(const DistanceMap& dm, std::span<const Vec3> pts, const Points* normals, const Pose& pose,
                   double e);

// ---- Scan normals and crown direction -----------------------------------------------------------

Points vertex_normals(const Points& v, const Faces& f);
// The same rows for the vertices flagged in `only` (all when null); the others are left zero.
Points vertex_normals(const Points& v, const Faces& f, const std::vector<std::uint8_t>* only);
std::optional<Vec3> crown_direction(const Points& v, const std::optional<Faces>& f);
Points outward_normals(const Points& v, const Faces& f, const Vec3& crown);
// outward_normals' rows `rows`, in that order, without the normals of the rows nobody asked for.
Points outward_normals_at(const Points& v, const Faces& f, const Vec3& crown, const std::vector<std::size_t>& rows);

// ---- Start poses, searches and refinements -------------------------------------------------------

Mat3 rot_z(double a);
Mat3 rot_a_to_b(const Vec3& a, const Vec3& b);
// Occupancy footprint (rows x cols, row-major) of (x, y) points on a TOP_RES grid.
std::vector<float> raster(std::span<const std::array<double, 2>> xy, std::array<double, 2> origin,
                          std::size_t rows, std::size_t cols);
std::vector<Pose> top_starts(const DistanceMap& dm, const Points& verts, const Vec3& crown, bool upper,
                             std::optional<double> occ);

// The seeded generator of every scan sample: min(k, n) distinct indices of 0 .. n-1 in random
// order, the same on every platform for the same generator state.
// The engine is the standard's mt19937_64, whose output sequence the standard fixes; the bounded
// draw (rejection) and the partial Fisher-Yates shuffle are our own, so every platform's standard
// library draws the same sample.
class Sampler {
public:
    explicit Sampler(std::uint64_t seed = 0) : engine_(seed) {}
    std::vector<std::size_t> choice(std::size_t n, std::size_t k);
    std::uint64_t below(std::uint64_t bound);  // uniform in [0, bound), bound > 0

private:
    std::mt19937_64 engine_;
};

struct Match {
    Pose pose;
    double e = 1000.0;  // the fit error (mm) of the pose, as its last fit measured it
    FitCheck check;
};
// What one search did, for the benchmark's stage times.
struct SearchStats {
    double grid_s = 0, top_s = 0, icp_s = 0;
    std::size_t placements = 0;
};
// The automatic search on one map; none when no candidate survives (the route answers 422).
std::optional<Match> auto_match(const DistanceMap& dm, const Points& verts, std::optional<std::array<double, 2>> arch_xy,
                                std::optional<double> arch_z, bool upper, const std::optional<Faces>& faces,
                                SearchStats* stats = nullptr);
// Both maps of the volume (metal true, then false), the better answer; none when neither places it.
std::optional<Match> best_auto_match(const sessions::Volume& volume, const Points& verts,
                                     const std::optional<Faces>& faces, bool upper, const LowerArch& arch,
                                     SearchStats* stats = nullptr);

struct PairFit {
    Pose pose;
    double err = 0.0;
};
PairFit fit_points(std::span<const Vec3> scan_pts, std::span<const Vec3> ct_pts);
Match match_by_points(const DistanceMap& dm, const Points& verts, std::span<const Vec3> scan_pts,
                      std::span<const Vec3> ct_pts, const std::optional<Faces>& faces);

// Local refinement near implant centres: a sentence (for a 422) or the new pose, its mean move and
// the number of points used.
struct LocalFit {
    Match match;
    double moved = 0.0;
    std::size_t points = 0;
};
std::variant<LocalFit, std::string> refine_local(const DistanceMap& dm, const Mesh& mesh, const Pose& pose,
                                                 std::span<const Vec3> centres, double radius);

// The smallest signed clearance (mm) between an implant's two e1 sectors and the CT teeth; none
// when it is 50 mm or more (or no sample point exists).
std::optional<double> implant_teeth_gap(const DistanceMap& dm, const Vec3& platform, const Vec3& e1, const Vec3& e3,
                                        double diameter, double length);

}  // namespace qv::matching
