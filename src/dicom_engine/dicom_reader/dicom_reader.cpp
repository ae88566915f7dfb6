#include "dicom_engine/dicom_reader/dicom_reader.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <itkImage.h>
#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>
#include <itkImageSeriesReader.h>
#include <itkVectorImage.h>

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

template <class T>
Json geometry_in_type(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    // The pixels are read as stored; several components per pixel read as a vector image.
    if (io->GetNumberOfComponents() > 1) return geometry_of<itk::VectorImage<T, 3>>(names, io);
    return geometry_of<itk::Image<T, 3>>(names, io);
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

    auto io = itk::ImageIOFactory::CreateImageIO(names.front().c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    if (!io) throw ReadError("Unable to determine ImageIO reader for \"" + names.front() + "\"");
    io->SetFileName(names.front());
    io->ReadImageInformation();
    using C = itk::IOComponentEnum;
    switch (io->GetComponentType()) {
        case C::UCHAR: return geometry_in_type<unsigned char>(names, io);
        case C::CHAR: return geometry_in_type<signed char>(names, io);
        case C::USHORT: return geometry_in_type<unsigned short>(names, io);
        case C::SHORT: return geometry_in_type<short>(names, io);
        case C::UINT: return geometry_in_type<unsigned int>(names, io);
        case C::INT: return geometry_in_type<int>(names, io);
        case C::ULONG: return geometry_in_type<unsigned long>(names, io);
        case C::LONG: return geometry_in_type<long>(names, io);
        case C::ULONGLONG: return geometry_in_type<unsigned long long>(names, io);
        case C::LONGLONG: return geometry_in_type<long long>(names, io);
        case C::FLOAT: return geometry_in_type<float>(names, io);
        case C::DOUBLE: return geometry_in_type<double>(names, io);
        default: break;
    }
    throw ReadError("Unsupported pixel type in \"" + names.front() + "\"");
}

}  // namespace qv::dicom_reader
