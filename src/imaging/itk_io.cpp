// Image files through ITK's readers and writers: every IO that ITK registers opens here.
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>

#include "core/files.h"
#include "imaging/itk.h"
#include "imaging/itk_convert.h"

namespace qv::imaging {

namespace {

using namespace detail;

PixelType pixel_type_of(itk::IOComponentEnum c) {
    using C = itk::IOComponentEnum;
    switch (c) {
        case C::UCHAR: return PixelType::u8;
        case C::CHAR: return PixelType::i8;
        case C::USHORT: return PixelType::u16;
        case C::SHORT: return PixelType::i16;
        case C::UINT: return PixelType::u32;
        case C::INT: return PixelType::i32;
        case C::ULONG: return sizeof(unsigned long) == 8 ? PixelType::u64 : PixelType::u32;
        case C::LONG: return sizeof(long) == 8 ? PixelType::i64 : PixelType::i32;
        case C::ULONGLONG: return PixelType::u64;
        case C::LONGLONG: return PixelType::i64;
        case C::FLOAT: return PixelType::f32;
        case C::DOUBLE: return PixelType::f64;
        default: return PixelType::other;
    }
}

std::string file_text(const std::filesystem::path& file) { return utf8_text(file); }

Geometry geometry_of(const itk::ImageBase<3>& image) {
    Geometry g;
    const auto size = image.GetLargestPossibleRegion().GetSize();
    const auto direction = image.GetDirection();
    for (unsigned a = 0; a < 3; ++a) {
        g.size[a] = size[a];
        g.spacing[a] = image.GetSpacing()[a];
        g.origin[a] = image.GetOrigin()[a];
        for (unsigned b = 0; b < 3; ++b) g.direction[a * 3 + b] = direction[a][b];
    }
    return g;
}

template <class T>
Image read_as(const std::string& name) {
    auto reader = itk::ImageFileReader<Itk3<T>>::New();
    reader->SetFileName(name);
    reader->Update();
    typename Itk3<T>::Pointer image = reader->GetOutput();
    return {AnyArray3(from_itk<T>(image)), geometry_of(*image)};
}

template <class T>
void write_as(const std::filesystem::path& file, const Placed<T>& placed, bool compress) {
    itk_call("WriteImage", [&] {
        auto image = to_itk(placed.array, placed.spacing);
        typename Itk3<T>::PointType origin;
        for (unsigned a = 0; a < 3; ++a) origin[a] = placed.first[a];
        image->SetOrigin(origin);
        auto writer = itk::ImageFileWriter<Itk3<T>>::New();
        writer->SetFileName(file_text(file));
        writer->SetInput(image);
        writer->SetUseCompression(compress);
        writer->Update();
    });
}

}  // namespace

std::string pixel_type_name(PixelType type) {
    switch (type) {
        case PixelType::u8: return "unsigned_char";
        case PixelType::i8: return "char";
        case PixelType::u16: return "unsigned_short";
        case PixelType::i16: return "short";
        case PixelType::u32: return "unsigned_int";
        case PixelType::i32: return "int";
        case PixelType::u64: return "unsigned_long_long";
        case PixelType::i64: return "long_long";
        case PixelType::f32: return "float";
        case PixelType::f64: return "double";
        case PixelType::other: break;
    }
    return "unknown";
}

ImageInformation read_image_information(const std::filesystem::path& file) {
    return itk_call("ReadImageInformation", [&] {
        const std::string name = file_text(file);
        auto io = itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::IOFileModeEnum::ReadMode);
        if (!io) throw ImagingError("ReadImageInformation: no reader opens " + name);
        io->SetFileName(name);
        io->ReadImageInformation();
        ImageInformation info;
        info.pixel = pixel_type_of(io->GetComponentType());
        info.components = io->GetNumberOfComponents();
        info.dimension = io->GetNumberOfDimensions();
        const unsigned n = std::min(info.dimension, 3u);
        for (unsigned a = 0; a < 3; ++a) info.geometry.size[a] = a < n ? io->GetDimensions(a) : 1;
        for (unsigned a = 0; a < n; ++a) {
            info.geometry.spacing[a] = io->GetSpacing(a);
            info.geometry.origin[a] = io->GetOrigin(a);
            const auto column = io->GetDirection(a);
            for (unsigned b = 0; b < n && b < column.size(); ++b) info.geometry.direction[b * 3 + a] = column[b];
        }
        return info;
    });
}

Image read_image(const std::filesystem::path& file) {
    const ImageInformation info = read_image_information(file);
    if (info.components != 1)
        throw ImagingError("ReadImage: " + std::to_string(info.components) + " values per pixel in " + file_text(file));
    return itk_call("ReadImage", [&] {
        const std::string name = file_text(file);
        switch (info.pixel) {
            case PixelType::u8:
            case PixelType::i8:
            case PixelType::i16: return read_as<std::int16_t>(name);
            case PixelType::u16: return read_as<std::uint16_t>(name);
            case PixelType::i32: return read_as<std::int32_t>(name);
            case PixelType::f32: return read_as<float>(name);
            case PixelType::u32:
            case PixelType::u64:
            case PixelType::i64:
            case PixelType::f64: return read_as<double>(name);
            case PixelType::other: break;
        }
        throw ImagingError("ReadImage: unsupported pixel type in " + name);
    });
}

void write_image(const std::filesystem::path& file, const Placed<std::uint8_t>& image, bool compress) {
    write_as(file, image, compress);
}
void write_image(const std::filesystem::path& file, const Placed<std::int16_t>& image, bool compress) {
    write_as(file, image, compress);
}
void write_image(const std::filesystem::path& file, const Placed<std::int32_t>& image, bool compress) {
    write_as(file, image, compress);
}
void write_image(const std::filesystem::path& file, const Placed<float>& image, bool compress) {
    write_as(file, image, compress);
}

}  // namespace qv::imaging
