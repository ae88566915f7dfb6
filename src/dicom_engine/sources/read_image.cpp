// Reading a series' pixels in their stored type: one reader instantiation per stored type, kept
// apart from discovery, which reads headers only.
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageSeriesReader.h>
#include <itkVectorImage.h>

#include "dicom_engine/sources/sources.h"

namespace qv::sources {

namespace {

// Loads a checked list of files into one three-dimensional ITK image that keeps the stored
// component type. The type is known only at run time, so a switch on the first file's header picks
// the template instantiation, and the component count then picks a scalar or vector image. The
// result is a pointer to the pixel-type-free base, so a caller must cast it to reach the pixels.
template <class Image>
itk::ImageBase<3>::Pointer read_as(const Names& names, itk::ImageIOBase* io) {
    // Several names are stacked in the order given, so they must already be in slice order.
    if (names.size() == 1) {
        auto reader = itk::ImageFileReader<Image>::New();
        reader->SetImageIO(io);
        reader->SetFileName(names.front());
        reader->Update();
        // The smart pointer takes its own reference, which keeps the image alive once the local
        // reader is gone.
        itk::ImageBase<3>::Pointer image = reader->GetOutput();
        return image;
    }
    auto reader = itk::ImageSeriesReader<Image>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(names);
    reader->Update();
    itk::ImageBase<3>::Pointer image = reader->GetOutput();
    return image;
}

template <class T>
itk::ImageBase<3>::Pointer read_typed(const Names& names, itk::ImageIOBase* io) {
    // Three unsigned char components give VectorImage<unsigned char, 3>, where 3 is the dimension;
    // the vector length is set at run time.
    if (io->GetNumberOfComponents() > 1) return read_as<itk::VectorImage<T, 3>>(names, io);
    return read_as<itk::Image<T, 3>>(names, io);
}

}  // namespace

itk::ImageBase<3>::Pointer read_image(const Names& names) {
    if (names.empty()) throw itk::ExceptionObject(__FILE__, __LINE__, "No file names to read.");
    // Runs before the header read below, so a damaged slice is refused first.
    if (readable(names).verdict != Readable::whole)
        throw itk::ExceptionObject(__FILE__, __LINE__, "The files are no complete DICOM series.");
    auto io = _header(text_path(names.front()));
    using C = itk::IOComponentEnum;
    switch (io->GetComponentType()) {
        case C::UCHAR: return read_typed<unsigned char>(names, io);
        case C::CHAR: return read_typed<signed char>(names, io);
        case C::USHORT: return read_typed<unsigned short>(names, io);
        case C::SHORT: return read_typed<short>(names, io);
        case C::UINT: return read_typed<unsigned int>(names, io);
        case C::INT: return read_typed<int>(names, io);
        case C::ULONG: return read_typed<unsigned long>(names, io);
        case C::LONG: return read_typed<long>(names, io);
        case C::ULONGLONG: return read_typed<unsigned long long>(names, io);
        case C::LONGLONG: return read_typed<long long>(names, io);
        case C::FLOAT: return read_typed<float>(names, io);
        case C::DOUBLE: return read_typed<double>(names, io);
        default: break;
    }
    throw itk::ExceptionObject(__FILE__, __LINE__, "Unsupported pixel type in " + names.front());
}

}  // namespace qv::sources
