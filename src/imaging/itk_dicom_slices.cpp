// A DICOM series read one slice at a time, for callers that place each slice themselves: the grid
// the series reader would stack and the pixels of one file, both through the GDCM image IO.
#include <cmath>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkMath.h>

#include "imaging/itk.h"
#include "imaging/itk_convert.h"

namespace qv::imaging {

namespace {

using namespace detail;

// Origin, spacing, direction and size of one file as a three-dimensional image reader sees it.
Geometry file_geometry(const std::string& name) {
    // The float pixel type never matters here, because only the header is read and no pixels are
    // converted. Each call makes its own IO, so nothing from one file carries over to the next.
    auto reader = itk::ImageFileReader<itk::Image<float, 3>>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileName(name);
    // This stops before the pixels are loaded, and geometry_of then copies the numbers out, so the
    // result doesn't depend on the reader.
    reader->UpdateOutputInformation();
    return geometry_of(*reader->GetOutput());
}

}  // namespace

// Opens only the first and last files. Names must already be in stacking order, since the slice
// spacing comes from the distance between those two.
DicomSeriesHeader read_dicom_series_header(const std::vector<std::string>& names) {
    // This has to come first, since front() and back() on an empty vector are undefined.
    if (names.empty()) throw ImagingError("No file names to read.");
    return itk_call("ReadImageInformation", [&] {
        auto io = itk::GDCMImageIO::New();
        io->SetFileName(names.front());
        io->ReadImageInformation();
        DicomSeriesHeader header;
        header.pixel = pixel_type_of(io->GetComponentType());
        header.components = io->GetNumberOfComponents();
        const Geometry first = file_geometry(names.front()), last = file_geometry(names.back());
        Geometry& grid = header.geometry;
        // In-plane size comes from the first file, and the slice count is simply the number of
        // names.
        grid.size = {first.size[0], first.size[1], names.size()};
        grid.spacing = {first.spacing[0], first.spacing[1], 1.0};
        grid.origin = first.origin;
        grid.direction = first.direction;
        double norm = 0.0;
        for (int j = 0; j < 3; ++j) norm += (last.origin[j] - first.origin[j]) * (last.origin[j] - first.origin[j]);
        norm = std::sqrt(norm);
        // Five files whose end origins lie 10 mm apart give 10 / 4 = 2.5 mm. With a single name,
        // first and last are the same file, the distance is 0, and the spacing stays 1.0 without
        // dividing by zero.
        if (!itk::Math::AlmostEquals(norm, 0.0)) grid.spacing[2] = norm / static_cast<double>(names.size() - 1);
        return header;
    });
}

// The caller owns `slice` and must provide room for columns * rows values of T.
template <class T>
void read_dicom_slice(const std::string& name, std::size_t columns, std::size_t rows, T* slice) {
    itk_call("ReadImage", [&] {
        auto io = itk::GDCMImageIO::New();
        io->SetFileName(name);
        io->ReadImageInformation();
        // A file may report two dimensions, or three with a depth of one. The third extent is
        // asked for only when there is one.
        const bool flat = io->GetNumberOfDimensions() < 3 || io->GetDimensions(2) == 1;
        // These checks come before any pixel is read, because Read writes as many values as the
        // file holds and has no knowledge of the size of `slice`.
        if (io->GetDimensions(0) != columns || io->GetDimensions(1) != rows || !flat || io->GetNumberOfComponents() != 1)
            throw ImagingError("slice " + name + " does not match the size of the series");
        const PixelType stored = pixel_type_of(io->GetComponentType());
        with_pixel_type(stored, [&](auto type) {
            using S = decltype(type);
            // When stored and wanted types agree, the file is decoded straight into the caller's
            // memory.
            if constexpr (std::is_same_v<S, T>) {
                io->Read(slice);
            } else {
                // Otherwise the pixels land in a temporary buffer in their stored type and are
                // converted one by one, without scaling or clamping: a stored 16-bit -5 becomes
                // -5.0f.
                std::vector<char> buffer(io->GetImageSizeInBytes());
                io->Read(buffer.data());
                const S* values = reinterpret_cast<const S*>(buffer.data());
                for (std::size_t i = 0, n = columns * rows; i < n; ++i) slice[i] = static_cast<T>(values[i]);
            }
        });
    });
}

// Every type with_pixel_type gives.
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::uint8_t*);
// The template's body is visible only in this unit, so a type missing from this list fails at link
// time.
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::int8_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::uint16_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::int16_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::uint32_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::int32_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::uint64_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, std::int64_t*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, float*);
template void read_dicom_slice(const std::string&, std::size_t, std::size_t, double*);

}  // namespace qv::imaging
