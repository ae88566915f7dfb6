// The grid of a DICOM series as ITK's series reader stacks it. The pixels must be read (a series
// whose files disagree fails only then) but are thrown away, so they are read as bytes: the grid is
// the same for every pixel type, and one pixel type per component count keeps this unit to four
// reader instantiations instead of one per stored type.
#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>
#include <itkVectorImage.h>

#include "imaging/itk.h"

namespace qv::imaging {

namespace {

template <class Image>
SeriesGrid grid_of(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    auto reader = itk::ImageSeriesReader<Image>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(names);
    reader->Update();
    const Image* image = reader->GetOutput();
    constexpr unsigned D = Image::ImageDimension;
    SeriesGrid grid;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (unsigned i = 0; i < D; ++i) {
        grid.size.push_back(size[i]);
        grid.spacing.push_back(image->GetSpacing()[i]);
        grid.origin.push_back(image->GetOrigin()[i]);
    }
    for (unsigned r = 0; r < D; ++r)
        for (unsigned c = 0; c < D; ++c) grid.direction.push_back(image->GetDirection()[r][c]);
    return grid;
}

template <unsigned D>
SeriesGrid grid_in(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    // Several components per pixel read as a vector image, as the series reader would give them.
    if (io->GetNumberOfComponents() > 1) return grid_of<itk::VectorImage<unsigned char, D>>(names, io);
    return grid_of<itk::Image<unsigned char, D>>(names, io);
}

// One more axis than a file's, so that one multi-frame file reads as a four-dimensional grid whose
// last axis counts that one file; a file whose third axis holds a single frame stacks as a volume.
unsigned stacked_dimension(const itk::ImageIOBase& io) {
    unsigned dimension = io.GetNumberOfDimensions() + 1;
    if (dimension == 4 && io.GetDimensions(2) == 1) dimension = 3;
    if (dimension > 4)
        throw ImagingError("The file in the series have unsupported " + std::to_string(dimension - 1) + " dimensions.");
    return dimension;
}

bool known_component(itk::IOComponentEnum c) {
    using C = itk::IOComponentEnum;
    switch (c) {
        case C::UCHAR: case C::CHAR: case C::USHORT: case C::SHORT: case C::UINT: case C::INT:
        case C::ULONG: case C::LONG: case C::ULONGLONG: case C::LONGLONG: case C::FLOAT: case C::DOUBLE:
            return true;
        default:
            return false;
    }
}

}  // namespace

SeriesGrid read_dicom_series_grid(const std::vector<std::string>& names) {
    if (names.empty()) throw ImagingError("No file names to read.");
    try {
        itk::ImageIOBase::Pointer io = itk::GDCMImageIO::New();
        io->SetFileName(names.front());
        io->ReadImageInformation();
        const unsigned dimension = stacked_dimension(*io);
        if (!known_component(io->GetComponentType()))
            throw ImagingError("Unsupported pixel type in \"" + names.front() + "\"");
        return dimension == 4 ? grid_in<4>(names, io) : grid_in<3>(names, io);
    } catch (const itk::ExceptionObject& e) {
        // The reader's whole text, as the series reader reports it.
        throw ImagingError(e.what());
    }
}

}  // namespace qv::imaging
