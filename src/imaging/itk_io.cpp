// Image files through ITK's readers and writers: every IO that ITK registers opens here.
#include <itkGDCMImageIO.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>
#include <itkMetaDataObject.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>

#include "core/files.h"
#include "imaging/itk.h"
#include "imaging/itk_convert.h"
#include "imaging/itk_reader_io.h"

namespace qv::imaging {

namespace {

using namespace detail;

// Names are passed to ITK as UTF-8, since path::string on Windows uses the local code page and
// can't hold every name.
std::string file_text(const std::filesystem::path& file) { return utf8_text(file); }

// Needs an IO whose ReadImageInformation has already run; before that its fields describe no file.
ImageInformation information_of(const itk::ImageIOBase& io) {
    ImageInformation info;
    info.pixel = pixel_type_of(io.GetComponentType());
    info.components = io.GetNumberOfComponents();
    info.dimension = io.GetNumberOfDimensions();
    // The geometry holds three axes at most, while info.dimension keeps the file's own count: a
    // 4-D file reports 4 but only its first three axes are described.
    const unsigned n = std::min(info.dimension, 3u);
    // Missing axes get size 1, so a 512 by 512 picture becomes 512 x 512 x 1 and the product of
    // the sizes is still the pixel count.
    for (unsigned a = 0; a < 3; ++a) info.geometry.size[a] = a < n ? io.GetDimensions(a) : 1;
    for (unsigned a = 0; a < n; ++a) {
        info.geometry.spacing[a] = io.GetSpacing(a);
        info.geometry.origin[a] = io.GetOrigin(a);
        // ITK gives the direction of axis a as a column, while the geometry stores rows first.
        // Entry b of axis a therefore goes to b * 3 + a, so the x part of axis 2 lands at index 2.
        const auto column = io.GetDirection(a);
        for (unsigned b = 0; b < n && b < column.size(); ++b) info.geometry.direction[b * 3 + a] = column[b];
    }
    return info;
}

// Calls f(T{}) with the array type a file of stored type `pixel` is read into: the nearest type of
// AnyArray3 that holds every value.
template <class F>
Image with_nearest_type(PixelType pixel, const std::string& name, F&& f) {
    // Both 8-bit types widen to 16 bits. A u32 goes to double because it can exceed int32, and
    // float is exact only up to 2 to the 24th; double is exact up to 2 to the 53rd.
    switch (pixel) {
        case PixelType::u8:
        case PixelType::i8:
        case PixelType::i16: return f(std::int16_t{});
        case PixelType::u16: return f(std::uint16_t{});
        case PixelType::i32: return f(std::int32_t{});
        case PixelType::f32: return f(float{});
        case PixelType::u32:
        case PixelType::u64:
        case PixelType::i64:
        case PixelType::f64: return f(double{});
        // Leaves the switch for the throw below, as does a value outside the enumeration.
        case PixelType::other: break;
    }
    throw ImagingError("ReadImage: unsupported pixel type in " + name);
}

// `io` null: the first registered reader that claims the file.
template <class T>
Image read_as(const std::string& name, itk::ImageIOBase* io = nullptr) {
    // The image is three-dimensional whatever the file holds; a flat picture arrives with a depth
    // of one.
    auto reader = itk::ImageFileReader<Itk3<T>>::New();
    if (io) reader->SetImageIO(io);
    reader->SetFileName(name);
    reader->Update();
    // Held by a smart pointer so that the image can outlive the reader.
    typename Itk3<T>::Pointer image = reader->GetOutput();
    // The array shares the image's buffer and keeps the image alive, so no voxels are copied. The
    // grid is returned beside it because the array carries none.
    return {AnyArray3(from_itk<T>(image)), geometry_of(*image)};
}

// The shared writer behind the write_image overloads. The grid written is axis-aligned, with the
// spacing and first-voxel position of `placed`.
template <class T>
void write_as(const std::filesystem::path& file, const Placed<T>& placed, bool compress) {
    itk_call("WriteImage", [&] {
        // Borrows the array's memory without a copy, which is allowed because the writer only
        // reads it.
        auto image = to_itk(placed.array, placed.spacing);
        typename Itk3<T>::PointType origin;
        for (unsigned a = 0; a < 3; ++a) origin[a] = placed.first[a];
        image->SetOrigin(origin);
        auto writer = itk::ImageFileWriter<Itk3<T>>::New();
        // The file name's extension decides the format, since no IO is set on the writer.
        writer->SetFileName(file_text(file));
        writer->SetInput(image);
        // A request only: formats without compression ignore it.
        writer->SetUseCompression(compress);
        writer->Update();
    });
}

}  // namespace

// Maps by width instead of by C name, so the same stored data has the same PixelType on every
// platform.
PixelType detail::pixel_type_of(itk::IOComponentEnum c) {
    using C = itk::IOComponentEnum;
    switch (c) {
        case C::UCHAR: return PixelType::u8;
        // ITK's CHAR stands for signed char, even where plain char is unsigned.
        case C::CHAR: return PixelType::i8;
        case C::USHORT: return PixelType::u16;
        case C::SHORT: return PixelType::i16;
        case C::UINT: return PixelType::u32;
        case C::INT: return PixelType::i32;
        // A long has 4 bytes on Windows and 8 on 64-bit Linux, so its size decides.
        case C::ULONG: return sizeof(unsigned long) == 8 ? PixelType::u64 : PixelType::u32;
        case C::LONG: return sizeof(long) == 8 ? PixelType::i64 : PixelType::i32;
        case C::ULONGLONG: return PixelType::u64;
        case C::LONGLONG: return PixelType::i64;
        case C::FLOAT: return PixelType::f32;
        case C::DOUBLE: return PixelType::f64;
        default: return PixelType::other;
    }
}

// The names follow the width too: 64-bit data that ITK reports as ULONG is still called
// unsigned_long_long.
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
        // The factory asks the registered IOs in turn and returns null when none accepts the file,
        // so the test below must come before any use.
        auto io = itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::IOFileModeEnum::ReadMode);
        if (!io) throw ImagingError("ReadImageInformation: no reader opens " + name);
        // The factory only picks the IO; the name still has to be set on it.
        io->SetFileName(name);
        io->ReadImageInformation();
        return information_of(*io);
    });
}

Image read_image(const std::filesystem::path& file) {
    // The header is read first because the pixel type must be known before a reader template can
    // be chosen.
    const ImageInformation info = read_image_information(file);
    if (info.components != 1)
        throw ImagingError("ReadImage: " + std::to_string(info.components) + " values per pixel in " + file_text(file));
    return itk_call("ReadImage", [&] {
        const std::string name = file_text(file);
        // The argument serves only to carry its type into the lambda. No IO is passed on, so the
        // factory chooses again when the pixels are read.
        return with_nearest_type(info.pixel, name, [&](auto type) { return read_as<decltype(type)>(name); });
    });
}

itk::ImageIOBase::Pointer new_image_io(ImageReader reader) {
    switch (reader) {
        // The temporary smart pointer lives until the returned one has taken its own reference, so
        // the object isn't freed in between.
        case ImageReader::dicom: return itk::GDCMImageIO::New().GetPointer();
        case ImageReader::meta_image: return itk::MetaImageIO::New().GetPointer();
        case ImageReader::nrrd: return itk::NrrdImageIO::New().GetPointer();
        case ImageReader::nifti: return itk::NiftiImageIO::New().GetPointer();
    }
    // Reached only by a value outside the enumeration, such as a cast integer.
    throw ImagingError("unknown image reader");
}

// Asks one given reader and, unlike the factory, tries no others. A file it doesn't recognise
// gives false, while an ITK exception becomes an ImagingError.
bool can_read(ImageReader reader, const std::filesystem::path& file) {
    return itk_call("CanReadFile", [&] { return new_image_io(reader)->CanReadFile(file_text(file).c_str()); });
}

ImageHeader read_image_header(const std::filesystem::path& file, ImageReader reader) {
    return itk_call("ReadImageInformation", [&] {
        itk::ImageIOBase::Pointer io = new_image_io(reader);
        io->SetFileName(file_text(file));
        io->ReadImageInformation();
        ImageHeader header;
        header.information = information_of(*io);
        // The dictionary belongs to the IO, so the texts are copied into the header before the IO
        // is released.
        const itk::MetaDataDictionary& dictionary = io->GetMetaDataDictionary();
        for (auto entry = dictionary.Begin(); entry != dictionary.End(); ++entry) {
            // Entries can hold values of any type. The cast gives null for all but strings, and
            // those entries are skipped.
            const auto* text = dynamic_cast<const itk::MetaDataObject<std::string>*>(entry->second.GetPointer());
            if (text) header.texts.emplace(entry->first, text->GetMetaDataObjectValue());
        }
        return header;
    });
}

// Reads one file or a whole series with the given reader. The names are stacked in the order
// given, so the caller must sort them.
Image read_image(const std::vector<std::string>& names, ImageReader reader) {
    if (names.empty()) throw ImagingError("ReadImage: no file names to read");
    return itk_call("ReadImage", [&] {
        itk::ImageIOBase::Pointer io = new_image_io(reader);
        io->SetFileName(names.front());
        io->ReadImageInformation();
        // The first file alone decides the element type and passes the one-component check for the
        // whole series.
        const ImageInformation info = information_of(*io);
        if (info.components != 1)
            throw ImagingError("ReadImage: " + std::to_string(info.components) + " values per pixel in " + names.front());
        return with_nearest_type(info.pixel, names.front(), [&](auto type) {
            using T = decltype(type);
            // One name goes to the single-file reader, which keeps the file's own third axis;
            // several go to the series reader. Both reuse the IO prepared above.
            return names.size() == 1 ? read_as<T>(names.front(), io) : read_series_as<T>(names, io);
        });
    });
}

// Here the caller fixes T and ITK converts the stored pixels to it, whereas read_image picks the
// type from the file.
template <class T>
Array3<T> read_image_as(const std::filesystem::path& file, ImageReader reader, Geometry& geometry) {
    return itk_call("ReadImage", [&] {
        const std::string name = file_text(file);
        itk::ImageIOBase::Pointer io = new_image_io(reader);
        io->SetFileName(name);
        io->ReadImageInformation();
        // Without this check ITK would quietly reduce a colour pixel to a single grey value.
        if (io->GetNumberOfComponents() != 1)
            throw ImagingError("ReadImage: " + std::to_string(io->GetNumberOfComponents()) + " values per pixel in " + name);
        auto image_reader = itk::ImageFileReader<Itk3<T>>::New();
        image_reader->SetImageIO(io);
        image_reader->SetFileName(name);
        image_reader->Update();
        typename Itk3<T>::Pointer image = image_reader->GetOutput();
        // Assigned only after the read has succeeded, so a failed read leaves the caller's
        // geometry as it was.
        geometry = geometry_of(*image);
        // The returned array shares the image's buffer and keeps it alive after the reader is
        // gone.
        return from_itk<T>(image);
    });
}

// Every type with_pixel_type gives.
template Array3<std::uint8_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
// Callers in other units link against these instantiations, so a new element type needs a line
// here.
template Array3<std::int8_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::uint16_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::int16_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::uint32_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::int32_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::uint64_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<std::int64_t> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<float> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);
template Array3<double> read_image_as(const std::filesystem::path&, ImageReader, Geometry&);

// The switch is global to ITK and covers the whole process. Errors are still thrown as exceptions.
void switch_off_warnings() { itk::Object::GlobalWarningDisplayOff(); }

// These overloads fix the voxel types that can be written and keep the ITK template out of the
// header.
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
