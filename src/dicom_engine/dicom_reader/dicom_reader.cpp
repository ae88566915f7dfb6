#include "dicom_engine/dicom_reader/dicom_reader.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <itkImage.h>
#include <itkImageIOBase.h>
#include <itkGDCMImageIO.h>
#include <itkImageSeriesReader.h>
#include <itkVectorImage.h>

#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"

namespace qv::dicom_reader {

namespace {

template <class Image>
Json geometry_of(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    auto reader = itk::ImageSeriesReader<Image>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(names);
    reader->Update();
    const Image* image = reader->GetOutput();
    constexpr unsigned D = Image::ImageDimension;
    Json size = Json::array(), spacing = Json::array(), origin = Json::array(), direction = Json::array();
    auto region = image->GetLargestPossibleRegion().GetSize();
    for (unsigned i = 0; i < D; ++i) {
        size.push_back(static_cast<std::uint64_t>(region[i]));
        spacing.push_back(image->GetSpacing()[i]);
        origin.push_back(image->GetOrigin()[i]);
    }
    for (unsigned r = 0; r < D; ++r)
        for (unsigned c = 0; c < D; ++c) direction.push_back(image->GetDirection()[r][c]);
    Json record = Json::object();
    record["number_of_slices"] = names.size();
    record["size_voxels"] = size;
    record["spacing_mm"] = spacing;
    record["origin"] = origin;
    record["direction"] = direction;
    return record;
}

template <class T, unsigned D>
Json geometry_in_grid(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    // The pixels are read as stored; several components per pixel read as a vector image.
    if (io->GetNumberOfComponents() > 1) return geometry_of<itk::VectorImage<T, D>>(names, io);
    return geometry_of<itk::Image<T, D>>(names, io);
}

template <class T>
Json geometry_in_type(const std::vector<std::string>& names, itk::ImageIOBase* io, unsigned dimension) {
    if (dimension == 4) return geometry_in_grid<T, 4>(names, io);
    return geometry_in_grid<T, 3>(names, io);
}

// The grid's dimension as SimpleITK's series reader stacks files: one more than a file's, so that
// one multi-frame file reads as a four-dimensional grid whose last axis counts that one file; a
// file whose third axis holds a single frame stacks as a plain volume.
unsigned stacked_dimension(const itk::ImageIOBase& io) {
    unsigned dimension = io.GetNumberOfDimensions() + 1;
    if (dimension == 4 && io.GetDimensions(2) == 1) dimension = 3;
    if (dimension > 4)
        throw ReadError("The file in the series have unsupported " + std::to_string(dimension - 1) + " dimensions.");
    return dimension;
}

}  // namespace

Json read_dicom_series(const std::string& folder_path) {
    std::error_code error;
    if (folder_path.empty() || !std::filesystem::is_directory(sources::text_path(folder_path), error))
        throw ReadError("The selected folder does not exist.");
    const std::filesystem::path folder = sources::text_path(folder_path);
    // The first series listed, which need not be the largest one (the loader's choice differs).
    auto ids = sources::series_ids(folder);
    if (ids.empty()) throw ReadError("No DICOM series found in the selected folder.");
    auto names = sources::series_file_names(folder, ids.front());
    if (names.empty()) throw ReadError("No DICOM series found in the selected folder.");

    // Every file is checked before the DICOM library reads any, and the whole grid must fit in
    // memory before it is allocated.
    const sources::Readable readable = sources::readable(names);
    if (readable.verdict != sources::Readable::whole) throw ReadError(sources::DAMAGED_CT);
    if (auto problem = sessions::room_problem(readable.samples)) throw ReadError(*problem);
    itk::ImageIOBase::Pointer io = itk::GDCMImageIO::New();
    io->SetFileName(names.front());
    io->ReadImageInformation();
    const unsigned dimension = stacked_dimension(*io);
    using C = itk::IOComponentEnum;
    switch (io->GetComponentType()) {
        case C::UCHAR: return geometry_in_type<unsigned char>(names, io, dimension);
        case C::CHAR: return geometry_in_type<signed char>(names, io, dimension);
        case C::USHORT: return geometry_in_type<unsigned short>(names, io, dimension);
        case C::SHORT: return geometry_in_type<short>(names, io, dimension);
        case C::UINT: return geometry_in_type<unsigned int>(names, io, dimension);
        case C::INT: return geometry_in_type<int>(names, io, dimension);
        case C::ULONG: return geometry_in_type<unsigned long>(names, io, dimension);
        case C::LONG: return geometry_in_type<long>(names, io, dimension);
        case C::ULONGLONG: return geometry_in_type<unsigned long long>(names, io, dimension);
        case C::LONGLONG: return geometry_in_type<long long>(names, io, dimension);
        case C::FLOAT: return geometry_in_type<float>(names, io, dimension);
        case C::DOUBLE: return geometry_in_type<double>(names, io, dimension);
        default: break;
    }
    throw ReadError("Unsupported pixel type in \"" + names.front() + "\"");
}

}  // namespace qv::dicom_reader
