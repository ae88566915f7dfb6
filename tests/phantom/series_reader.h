#pragma once
// Reads a written series back the way any ITK client would: series discovery, sorting by position,
// GDCM's pixel reading with the rescale applied.
#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::phantom::testing {

using ReadImage = itk::Image<float, 3>;

struct ReadSeries {
    ReadImage::Pointer image;
    std::vector<std::string> files;  // in the reader's (sorted) order
    std::size_t series_count = 0;
};

inline ReadSeries read_series(const std::filesystem::path& folder) {
    auto names = itk::GDCMSeriesFileNames::New();
    names->SetUseSeriesDetails(false);
    names->SetDirectory(folder.string());
    ReadSeries out;
    const auto uids = names->GetSeriesUIDs();
    out.series_count = uids.size();
    if (uids.empty()) return out;
    out.files = names->GetFileNames(uids.front());
    auto reader = itk::ImageSeriesReader<ReadImage>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(out.files);
    reader->Update();
    out.image = reader->GetOutput();
    return out;
}

// One file's header: tag values ("gggg|eeee", as GDCM gives them, trailing padding removed) and geometry.
struct FileHeader {
    itk::GDCMImageIO::Pointer io;
    std::string tag(const std::string& key) const {
        std::string value;
        io->GetValueFromTag(key, value);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
        return value;
    }
};

inline FileHeader read_header(const std::filesystem::path& file) {
    FileHeader h{itk::GDCMImageIO::New()};
    h.io->SetFileName(file.string());
    h.io->ReadImageInformation();
    return h;
}

}  // namespace qv::phantom::testing
