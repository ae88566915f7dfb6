#pragma once
// The jaw bones as masks: the lower jaw grown from a seed along the arch, the upper jaw from a window
// above it with the lower jaw taken out, and every sizeable part above a grey level. All work is done
// on the bone grid, the whole CT shrunk to about 0.5 mm.
//
// Frames: masks are [z, y, x] of 0/1 on the bone grid; spacing, first and points (x, y, z) in volume
// mm; z grows toward superior. Kernel radii and hole sizes are in bone-grid voxels and pixels.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::bone_seg {

using imaging::Mask3;
using imaging::PlacedMask;
using imaging::Point3;
using teeth_seg::ArchCurve;

constexpr double VOX_BONE = 0.5;         // mm, target voxel size of the bone grid
constexpr int CLOSE_VOX = 2;             // voxels, radius of the closing
constexpr double MAX_HOLE_MM2 = 250.0;   // holes of a slice smaller than this are filled
constexpr double MIN_PART_MM3 = 200.0;   // smallest part the threshold bone keeps
constexpr double MAX_UP_MM = 75.0;       // above the arch's z: where the jaw search ends
constexpr double MAXILLA_FROM_MM = 12.0; // above the arch's z: where the upper-jaw search begins
constexpr double ARCH_MARGIN_MM = 18.0;  // margin of the upper-jaw box around the arch's points

// Fixed numbers of the lower jaw's seed.
constexpr int ARCH_POINTS_PER_SEGMENT = 20;
constexpr double ARCH_REACH_MM2 = 36.0;  // squared reach around the arch in the axial plane
constexpr double SEED_BAND_MM = 3.0;     // around the arch's z
constexpr std::int64_t MIN_SEED_VOXELS = 20;
constexpr std::int64_t MIN_MAXILLA_VOXELS = 100;

inline const std::string NO_ARCH = "The lower jaw was not found: draw the arch curve first (Axial curve).";
inline const std::string NO_MANDIBLE =
    "The mandible was not found at this threshold: lower the threshold in the 3D view.";
inline const std::string NO_MAXILLA =
    "The maxilla was not found at this threshold: lower the threshold in the 3D view.";
inline const std::string NOTHING_ABOVE = "Nothing is above this threshold.";

// Segments to carve out of a mask, each on its own grid (in practice the tooth segments).
using Carving = std::vector<PlacedMask>;

// A bone mask on the bone grid, or the sentence that says why there is none.
using BoneMask = std::variant<PlacedMask, std::string>;

// The bone grid: the whole CT shrunk by block means to about VOX_BONE.
imaging::PlacedGrey _grid(const AnyArray3& full, const Spacing& sp);
// Clears, in place, the grid voxel nearest to the centre of every set voxel of every segment.
Mask3& _paint(Mask3& mask, const Spacing& vsp, const Point3& first, const Carving& segs);
// Candidate bone: above `grey`, below the enamel level of the grid, teeth carved out.
Mask3 _without_teeth(const Array3<float>& a, const Array3<float>& small, double grey, const Spacing& vsp,
                     const Point3& first, const Carving& teeth);
// Closing by a ball of CLOSE_VOX, then holes smaller than MAX_HOLE_MM2 filled slice by slice along
// z, then y, then x. `m` is not changed.
Mask3 _solid(const Mask3& m, const Spacing& vsp);
// _solid, then enamel, `keep_out` (when given) and the teeth taken out again.
Mask3 _solid_bone(const Mask3& m, const Array3<float>& a, const Array3<float>& small, const Spacing& vsp,
                  const Point3& first, const Carving& teeth, const Mask3* keep_out = nullptr);
// The largest face-connected part (all clear when it has fewer than min_vox voxels).
Mask3 _largest(const Mask3& mask, std::int64_t min_vox = 1);

BoneMask mandible(const AnyArray3& full, const Spacing& sp, const Array3<float>& small, double grey,
                  const std::optional<ArchCurve>& arch, const Carving& teeth = {});
// With `mand` null the lower jaw is found first, from the same arguments.
BoneMask maxilla(const AnyArray3& full, const Spacing& sp, const Array3<float>& small, double grey,
                 const std::optional<ArchCurve>& arch, const Carving& teeth = {}, const BoneMask* mand = nullptr);
BoneMask custom(const AnyArray3& full, const Spacing& sp, double grey);

}  // namespace qv::bone_seg
