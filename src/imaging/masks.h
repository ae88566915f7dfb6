#pragma once
// Binary mask operations, each written once for the whole program, with the rules of the ITK filter
// that SimpleITK calls by the same name and SimpleITK's default settings (checked voxel for voxel
// against ITK in the tests).
//
// A mask holds 0 or 1 per pixel; any non-zero input value counts as 1. Two grids are served:
//   Mask2 = Image2<uint8_t> [row, column], a two-dimensional image (its border is its four edges);
//   Mask3 = Array3<uint8_t> [z, y, x], a three-dimensional image (its border includes the first and
//           last slice, so a single-slice Mask3 is not the same as a Mask2).
// Kernel radii and distances are in pixels (SimpleITK's useImageSpacing off): the callers turn mm into
// pixel counts. Every result is a new array; the input is never written.
#include <array>
#include <cstdint>
#include <vector>

#include "core/array.h"

namespace qv::imaging {

using Mask2 = Image2<std::uint8_t>;
using Mask3 = Array3<std::uint8_t>;

// Which neighbours touch: face (4 in 2-D, 6 in 3-D; SimpleITK's fullyConnected false) or full
// (8 in 2-D, 26 in 3-D: faces, edges and corners).
enum class Connectivity { face, full };

// A label image with its component count; labels 1 .. count, 0 is background.
template <class Grid>
struct LabelsOf {
    Grid image;
    std::int32_t count = 0;
};
using Labels2 = LabelsOf<Image2<std::int32_t>>;
using Labels3 = LabelsOf<Array3<std::int32_t>>;

// BinaryFillhole (foreground 1): every background pixel that cannot reach the image border through
// background pixels joined by `background` connectivity becomes foreground. With face connectivity a
// background region that meets the outside only at a corner is a hole.
Mask2 fill_holes(const Mask2& mask, Connectivity background = Connectivity::face);
Mask3 fill_holes(const Mask3& mask, Connectivity background = Connectivity::face);

// ConnectedComponent (background 0): components numbered 1, 2, ... in the raster order of their first
// pixel (x fastest, then y, then z).
Labels2 connected_components(const Mask2& mask, Connectivity connectivity = Connectivity::face);
Labels3 connected_components(const Mask3& mask, Connectivity connectivity = Connectivity::face);

// The pixels of each face-connected component as flat indices (row * cols + column), components in
// the label order of connected_components, and within one in the order a depth-first fill from its
// first pixel takes them, looking at the next row, the previous row, the next column and then the
// previous column of each pixel. Callers that keep "the first pixel with the least ..." rely on it.
std::vector<std::vector<std::size_t>> component_pixels(const Mask2& mask);

// RelabelComponent: labels renumbered by pixel count, largest first (equal counts keep their order of
// label), labels with fewer than `minimum_size` pixels dropped to 0 (0 keeps all).
Labels2 relabel_by_size(const Labels2& labels, std::int64_t minimum_size = 0);
Labels3 relabel_by_size(const Labels3& labels, std::int64_t minimum_size = 0);

// The set pixels of one label.
Mask2 label_mask(const Labels2& labels, std::int32_t label);
Mask3 label_mask(const Labels3& labels, std::int32_t label);

// A flat structuring element, symmetric about its centre. Radii per axis (x, y, z); z is ignored on
// a Mask2.
struct Kernel {
    enum class Shape {
        ball,     // ITK's Ball: offsets d with sum (d_i / (r_i + 0.5))^2 <= 1 (SimpleITK's default)
        box,      // every offset with |d_i| <= r_i
        cross,    // the axes alone: offsets with at most one non-zero |d_i| <= r_i
        diamond,  // |d_x| + |d_y| + |d_z| <= r: r repeated steps over face neighbours
    };
    Shape shape = Shape::ball;
    std::array<int, 3> radius{1, 1, 1};

    static Kernel ball(int r) { return {Shape::ball, {r, r, r}}; }
    static Kernel ball(std::array<int, 3> r) { return {Shape::ball, r}; }
    static Kernel diamond(int r) { return {Shape::diamond, {r, r, r}}; }
};

// BinaryDilate (foreground 1, background 0): outside the image is background.
Mask2 dilate(const Mask2& mask, const Kernel& kernel);
Mask3 dilate(const Mask3& mask, const Kernel& kernel);
// BinaryErode with boundaryToForeground on (SimpleITK's default): outside the image counts as
// foreground, so the border is not eaten away.
Mask2 erode(const Mask2& mask, const Kernel& kernel);
Mask3 erode(const Mask3& mask, const Kernel& kernel);
// BinaryMorphologicalOpening: erode, then dilate.
Mask2 open(const Mask2& mask, const Kernel& kernel);
Mask3 open(const Mask3& mask, const Kernel& kernel);
// BinaryMorphologicalClosing with safeBorder on: dilate, then erode, as if the image were padded
// with background far enough that the border closes like the inside.
Mask2 close(const Mask2& mask, const Kernel& kernel);
Mask3 close(const Mask3& mask, const Kernel& kernel);

// BinaryReconstructionByDilation (background 0, foreground 1): the pixels of `mask` joined by
// `connectivity` through `mask` to a set pixel of `marker` that is also in `mask`. Same shapes.
Mask2 reconstruct_by_dilation(const Mask2& marker, const Mask2& mask, Connectivity connectivity = Connectivity::face);
Mask3 reconstruct_by_dilation(const Mask3& marker, const Mask3& mask, Connectivity connectivity = Connectivity::face);

// How many voxels of the mask are set (numpy's count_nonzero).
std::int64_t count_set(const Mask3& mask);

// Pixel counts and bounding boxes of labels 1 .. count (index 0 unused), in one pass.
struct Extent {
    std::int64_t size = 0;
    std::array<std::size_t, 3> lo{}, hi{};  // inclusive (x, y, z) index bounds; meaningful when size > 0
};
std::vector<Extent> extents(const Labels2& labels);
std::vector<Extent> extents(const Labels3& labels);

}  // namespace qv::imaging
