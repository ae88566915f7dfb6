#pragma once
// The loaded CT of a case and its basic views: loading a series into the case's volume snapshot,
// axial, coronal, sagittal and oblique view images, the trilinear sampler every module samples the
// CT with, the density probe, the 3-D surface picture and the down-sampled byte volume.
//
// Frames: arrays are indexed [z, y, x] (x fastest); positions are volume mm (x, y, z), voxel index
// times spacing from the centre of voxel (0, 0, 0); x toward the patient's left, y posterior,
// z superior.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/array.h"
#include "dicom_engine/sessions/sessions.h"
#include "imaging/byte_volume.h"
#include "imaging/plane.h"

namespace qv::http {
class Router;
}
namespace qv::sources {
struct Patient;
}

namespace qv::volume {

namespace fs = std::filesystem;
using sessions::Volume;

constexpr int SHRINK = 4;            // block size of the shrunk copy, per axis
constexpr int SAMPLE_STEP = 4;       // the display window samples every 4th voxel per axis
constexpr double WINDOW_LOW = 1.0;   // percentiles of the display window
constexpr double WINDOW_HIGH = 99.5;
constexpr int VIEW_PNG_LEVEL = 1;    // zlib level of the view images
constexpr int MAX_OBLIQUE = 2000;    // pixels per side of an oblique image
constexpr int MAX_STEP = 8;          // coarsest byte-volume step

// The route table: /volume/load, slices, oblique, hu, render3d, vtkdata.
http::Router router();

// ---- Trilinear sampler ----------------------------------------------------------------------
// Samples `a` at fractional voxel indices (x, y, z): (0, 0, 0) is the centre of a[0, 0, 0], both
// ends of every axis are inside. Outside points and non-finite coordinates give `fill`. The eight
// corners are added z, then y, then x, lower before upper, each addition rounded to single
// precision (weights single precision), so results equal the array library's vectorised form.
float trilinear(const AnyArray3& a, double x, double y, double z, double fill);
// Batch form: out[i] = trilinear(a, x[i], y[i], z[i], fill); all spans of one length. Runs on
// several threads for large batches.
void trilinear(const AnyArray3& a, std::span<const float> x, std::span<const float> y,
               std::span<const float> z, double fill, std::span<float> out);
void trilinear(const AnyArray3& a, std::span<const double> x, std::span<const double> y,
               std::span<const double> z, double fill, std::span<float> out);
std::vector<float> trilinear(const AnyArray3& a, std::span<const double> x, std::span<const double> y,
                             std::span<const double> z, double fill);

// ---- View images --------------------------------------------------------------------------------
// Grey level of the display window: 255 * clip((v - lo) / (hi - lo), 0, 1) truncated, in single
// precision. An empty window (hi == lo) shows values above lo white and the rest black.
class GreyMap {
public:
    GreyMap(double lo, double hi);
    std::uint8_t operator()(float v) const;
private:
    float lo_, range_;
    bool empty_;
};
// Grey levels of samples, row-major, into an image of rows x cols.
Image2<std::uint8_t> grey_image(std::span<const float> samples, std::size_t rows, std::size_t cols,
                                double lo, double hi);

enum class Plane { axial, coronal, sagittal };
// Rows of a coronal or sagittal image: max(1, trunc(nz * sz / sx)).
std::size_t stretched_height(std::size_t nz, const Spacing& spacing);
// The grey image of one slice (index clamped to the volume), superior at the top and stretched
// for coronal and sagittal planes.
Image2<std::uint8_t> slice_image(const Volume& v, Plane plane, std::int64_t index);

// An oblique plane in volume mm, its sides clamped to 1..MAX_OBLIQUE.
using imaging::ObliquePlane;
Image2<std::uint8_t> oblique_image(const Volume& v, const ObliquePlane& plane);

// ---- Density probe ------------------------------------------------------------------------------
struct Density {
    std::int64_t mean = 0, sd = 0, voxels = 0;
};
// Mean and population spread of the voxels in a ball of `radius` mm around `point` (volume mm);
// Refused (bad input) "The point is outside the scan." when the box around it misses the volume.
Density density(const Volume& v, const std::array<double, 3>& point, double radius);

// ---- 3-D picture --------------------------------------------------------------------------------
// The shaded first-hit depth picture of the shrunk copy turned by yaw (about z) and pitch (about x),
// degrees; thr in percent of the display window. Grey, 3 W wide and 3 H high, superior at the top.
Image2<std::uint8_t> render3d(const Volume& v, double yaw, double pitch, double thr);

// ---- Byte volume --------------------------------------------------------------------------------
using imaging::ByteVolume;
// Block means of s x s x s voxels mapped to bytes by the window; extents cropped to multiples of s.
// Returns [Dz, Dy, Dx] bytes, x fastest; dims receives (Dx, Dy, Dz).
std::string block_bytes(const AnyArray3& a, int step, double lo, double hi, std::array<std::size_t, 3>& dims);
// The export: step 4 from the shrunk copy, any other step clamped to 1..MAX_STEP from the full CT.
ByteVolume vtkdata(const Volume& v, std::int64_t step);
using imaging::dims_header;
using imaging::mm_header;

// ---- Loading ------------------------------------------------------------------------------------
// What reading a series gives: the oriented voxels already in their voxel file, the shrunk copy,
// the display window and the oriented spacing.
struct LoadedCt {
    AnyArray3 array;        // read-only map of `file`
    fs::path file;
    AnyArray3 small;
    Spacing spacing{};
    Spacing small_spacing{};
    double lo = 0.0, hi = 1.0, small_min = 0.0;
};
// Reads the series (several files decoded in parallel) or the one file, folds negative spacing,
// orients to LPS unless the direction is the identity within tolerance, and writes the voxels once
// into a new voxel file (int16 when every value fits, else the reader's type). Throws
// std::runtime_error (or the image library's exceptions) when the files cannot be read as one 3-D image.
LoadedCt read_ct(const std::vector<std::string>& names);

// Turns a direction (row-major, column j the direction of index axis j) into the axis order that
// orientation to LPS gives: output axis r (x, y, z) takes input axis perm[r], reversed when flip[r].
struct Orientation {
    std::array<int, 3> perm{0, 1, 2};
    std::array<bool, 3> flip{false, false, false};
    bool identity() const;
};
bool direction_is_identity(const std::array<double, 9>& direction);
Orientation orientation_to_lps(const std::array<double, 9>& direction);

// One load at a time in the whole program.
std::mutex& load_lock();

// The load route's work for the current case: the volume's size (x, y, z voxels), its spacing
// (x, y, z mm) and the patient of its first file.
struct Loaded {
    std::array<std::size_t, 3> size{};
    Spacing spacing{};
    std::shared_ptr<const sources::Patient> patient;  // never null
};
Loaded load_volume(const std::string& folder_path);

}  // namespace qv::volume
