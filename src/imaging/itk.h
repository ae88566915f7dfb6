#pragma once
// The ITK filters the modules call, over plain arrays. No ITK header is included here: the filters
// are instantiated once, in this folder's units, and each takes SimpleITK's default settings unless a
// caller passes others (ITK's own defaults differ in places, for example the distance map's use of
// spacing). Arrays handed in without a grid keep ITK's default one: unit spacing, origin 0, identity
// direction, so radii, distances and heights are in pixels.
//
// Every failure inside ITK comes out as ImagingError carrying ITK's description.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::imaging {

struct ImagingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Pixel types --------------------------------------------------------------------------------
// The scalar types an image file can hold, as its reader reports them.
enum class PixelType { u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, other };

// "unsigned_char", "short", ... as ITK names them (for messages).
std::string pixel_type_name(PixelType type);

// Calls f(T{}) with the C++ type of `type`: the one place where a pixel type read from a file turns
// into code. Throws ImagingError for a type outside the list.
template <class F>
decltype(auto) with_pixel_type(PixelType type, F&& f) {
    switch (type) {
        case PixelType::u8: return f(std::uint8_t{});
        case PixelType::i8: return f(std::int8_t{});
        case PixelType::u16: return f(std::uint16_t{});
        case PixelType::i16: return f(std::int16_t{});
        case PixelType::u32: return f(std::uint32_t{});
        case PixelType::i32: return f(std::int32_t{});
        case PixelType::u64: return f(std::uint64_t{});
        case PixelType::i64: return f(std::int64_t{});
        case PixelType::f32: return f(float{});
        case PixelType::f64: return f(double{});
        case PixelType::other: break;
    }
    throw ImagingError("unsupported pixel type " + pixel_type_name(type));
}

// ---- Reading and writing ------------------------------------------------------------------------
// An image's grid as ITK reports it: sizes, spacing and origin (x, y, z) and the direction cosines
// row by row. Two-dimensional files give z size 1, spacing 1 and origin 0 there.
struct Geometry {
    std::array<std::size_t, 3> size{};
    Spacing spacing{1.0, 1.0, 1.0};
    Point3 origin{};
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

struct ImageInformation {
    PixelType pixel = PixelType::other;
    unsigned components = 1;  // values per pixel
    unsigned dimension = 3;   // axes of the file's image
    Geometry geometry;
};

// ReadImageInformation of one file (any format an ITK reader opens), without reading its pixels.
ImageInformation read_image_information(const std::filesystem::path& file);

// ReadImage of a single-component image file: its voxels [z, y, x] in the nearest type of AnyArray3
// (8-bit and 16-bit signed values as int16, 32-bit unsigned and 64-bit integers as double) and its
// grid, the direction untouched.
struct Image {
    AnyArray3 voxels;
    Geometry geometry;
};
Image read_image(const std::filesystem::path& file);

// ---- Reading through a chosen reader ------------------------------------------------------------
// The readers a caller may pick for a file itself, instead of the first registered reader that
// claims it: GDCM's DICOM reader (default settings), MetaImage, NRRD and NIfTI.
enum class ImageReader { dicom, meta_image, nrrd, nifti };

// Whether `reader` recognises the file (its CanReadFile); false for a file it cannot open.
bool can_read(ImageReader reader, const std::filesystem::path& file);

// The header of one file as `reader` reads it, without its pixels: the information as
// read_image_information gives it, and the meta-data values that are texts, by key ("gggg|eeee",
// lower-case hexadecimal, for DICOM), as the file stores them (no character set applied).
struct ImageHeader {
    ImageInformation information;
    std::map<std::string, std::string> texts;
};
ImageHeader read_image_header(const std::filesystem::path& file, ImageReader reader);

// ReadImage of the named files through `reader`: one file with ImageFileReader, several stacked
// with ImageSeriesReader in the order given (as SimpleITK reads a list of names). Voxels and grid as
// read_image of one file gives them; ImagingError for a file with several values per pixel, an
// empty list and every failure of the reader.
Image read_image(const std::vector<std::string>& names, ImageReader reader);

// ReadImage of one file through `reader` into T (converted by the reader when the file stores
// another type; with the file's own type, as with_pixel_type gives it for the header's pixel type,
// the values stay as stored): voxels [z, y, x] and, in `geometry`, the grid, the direction
// untouched. ImagingError for several values per pixel and every failure of the reader.
template <class T>
Array3<T> read_image_as(const std::filesystem::path& file, ImageReader reader, Geometry& geometry);

// ---- A DICOM series, one slice at a time --------------------------------------------------------
// The grid ITK's series reader (ImageSeriesReader with the GDCM image IO) stacks from single-frame
// DICOM files, taken from the headers of the first and last files alone: the first file's pixel
// type, values per pixel, columns and rows, in-plane spacing, origin and direction; one slice per
// file, the slices spaced by the distance from the first file's origin to the last one's over the
// gaps between them (1 when the two coincide). ImagingError for an empty list and every failure
// of the reader.
struct DicomSeriesHeader {
    PixelType pixel = PixelType::other;
    unsigned components = 1;
    Geometry geometry;  // size (columns, rows, files)
};
DicomSeriesHeader read_dicom_series_header(const std::vector<std::string>& names);

// The pixels of one file of such a series as the GDCM image IO decodes them (rescaled as it
// rescales), into `slice`: columns x rows values, x fastest, converted to T when the file holds
// another type. ImagingError when the file is not one frame of columns x rows with one value per
// pixel, and for every failure of the reader.
template <class T>
void read_dicom_slice(const std::string& name, std::size_t columns, std::size_t rows, T* slice);

// itk::Math::Round into the integer type T: half-way cases upward, computed as ITK computes it (for
// types of four bytes or fewer through a 32-bit integer, as the shrink filter's means are rounded).
template <class T>
T round_half_up(double x);

// Switches ITK's warning display off for the whole process (warnings otherwise go to the console).
void switch_off_warnings();

// WriteImage of a placed array: spacing and first as the image's spacing and origin, identity
// direction. `compress` asks the writer to compress (NIfTI ".nii.gz" is always compressed).
void write_image(const std::filesystem::path& file, const Placed<std::uint8_t>& image, bool compress = true);
void write_image(const std::filesystem::path& file, const Placed<std::int16_t>& image, bool compress = true);
void write_image(const std::filesystem::path& file, const Placed<std::int32_t>& image, bool compress = true);
void write_image(const std::filesystem::path& file, const Placed<float>& image, bool compress = true);

// The grid ITK's series reader stacks from DICOM files (ImageSeriesReader with the GDCM image IO,
// as SimpleITK's ReadImage of a list of names): the pixel data of every file is read, so a damaged
// or inconsistent series fails here, yet only the grid is kept. The grid has one axis more than a
// file (a multi-frame file reads as [x, y, frames, 1]), except that a file whose third axis holds
// a single frame stacks as a plain volume; sizes, spacing and origin per axis and the direction
// cosines row by row. ImagingError with ITK's full text for the reader's failures, a file of more
// than three axes or a pixel type outside the list.
struct SeriesGrid {
    std::vector<std::size_t> size;
    std::vector<double> spacing, origin, direction;
};
SeriesGrid read_dicom_series_grid(const std::vector<std::string>& names);

// ---- Grids --------------------------------------------------------------------------------------
// BinShrink: each output voxel the mean of one kx x ky x kz block (factors (x, y, z), at least 1),
// in the input's own type as ITK computes it; partial blocks at the far ends are dropped.
AnyArray3 bin_shrink(const AnyArray3& image, std::array<int, 3> factors);
Array3<float> bin_shrink(const Array3<float>& image, std::array<int, 3> factors);

// Resample with the identity transform and linear interpolation: the placed grey image sampled on
// the grid of `size` (x, y, z) samples with the given spacing and origin (volume mm, identity
// direction); samples outside the image get `default_value`.
Array3<float> resample_linear(const Placed<float>& image, std::array<std::size_t, 3> size, const Spacing& spacing,
                              const Point3& origin, double default_value = 0.0);

// Resample of an image turned about its grid's centre, onto its own grid: the image ([z, y, x],
// spacing (x, y, z), origin 0) through an Euler rotation by `angles` (radians about x, y and z) about
// the point of continuous index (nx / 2, ny / 2, nz / 2), linear interpolation, computed in the
// image's own pixel type with samples outside it given `default_value` cast to that type; returned
// as 32-bit floats.
Array3<float> resample_turned(const AnyArray3& image, const Spacing& spacing, std::array<double, 3> angles,
                              double default_value);

// ---- Distances and floods -----------------------------------------------------------------------
// SignedMaurerDistanceMap. SimpleITK's defaults: negative inside, squared, in pixels, background 0.
// The three-dimensional map is computed in maurer.cpp, bit for bit as ITK computes it, in parallel.
struct DistanceOptions {
    bool inside_is_positive = false;
    bool squared_distance = true;
    bool use_image_spacing = false;
    double background_value = 0.0;
};
Image2<float> signed_maurer_distance(const Mask2& mask, const DistanceOptions& options = {});
Array3<float> signed_maurer_distance(const Mask3& mask, const DistanceOptions& options = {},
                                     const Spacing& spacing = {1.0, 1.0, 1.0});
// The signed distance in mm of a mask on a grid of `spacing` (x, y, z): negative inside, not
// squared, the spacing used, background 0.
Array3<float> signed_maurer_mm(const Mask3& mask, const Spacing& spacing);

// InvertIntensity: maximum - value, in single precision (SimpleITK's default maximum 255).
Image2<float> invert_intensity(const Image2<float>& image, double maximum = 255.0);
Array3<float> invert_intensity(const Array3<float>& image, double maximum = 255.0);

// MorphologicalWatershedFromMarkers: floods the relief from the marker labels (0 = no marker).
// SimpleITK's defaults: a watershed line of 0 between floods, face connectivity.
struct WatershedOptions {
    bool mark_watershed_line = true;
    bool fully_connected = false;
};
Image2<std::int32_t> watershed_from_markers(const Image2<float>& relief, const Image2<std::int32_t>& markers,
                                            const WatershedOptions& options = {});
Array3<std::int32_t> watershed_from_markers(const Array3<float>& relief, const Array3<std::int32_t>& markers,
                                            const WatershedOptions& options = {});

// HMaxima: the image with every maximum lowered by `height` (SimpleITK's default 2.0) by
// reconstruction, so maxima that rise less than height above their surroundings become flat.
Image2<float> h_maxima(const Image2<float>& image, double height = 2.0);
Array3<float> h_maxima(const Array3<float>& image, double height = 2.0);

// RegionalMaxima (background 0, foreground 1): the plateaus higher than all their neighbours.
// SimpleITK's defaults: face connectivity, and a flat image counted as one maximum.
struct MaximaOptions {
    bool fully_connected = false;
    bool flat_is_maxima = true;
};
Mask2 regional_maxima(const Image2<float>& image, const MaximaOptions& options = {});
Mask3 regional_maxima(const Array3<float>& image, const MaximaOptions& options = {});

}  // namespace qv::imaging
