#pragma once
// Small DICOM fixtures for the discovery tests: tiny series through the phantom writer, and one
// multi-frame file of an exact byte size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>

#include "fixtures/files/temp_folder.h"
#include "fixtures/files/write_text.h"
#include "fixtures/phantom/phantom.h"

namespace qv::testing {

namespace fs = std::filesystem;

// The sources tests' name for the shared temporary folder.
struct TempDir : TempFolder {
    explicit TempDir(const std::string& label = "qv-sources") : TempFolder(label) {}
};

// A series of `files` slices of 4 x 3 pixels into `folder`.
inline std::vector<fs::path> write_series(const fs::path& folder, std::size_t files,
                                          phantom::SeriesTags tags = {}) {
    Array3<std::int16_t> voxels(files, 3, 4);
    for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<std::int16_t>(i % 1000);
    return phantom::write_dicom_series(voxels, {0.5, 0.5, 1.0}, folder, tags);
}

namespace detail {
inline void write_frames(const fs::path& path, unsigned frames, unsigned nx, unsigned ny, const std::string& comment,
                         const std::string& uid) {
    using Image = itk::Image<std::int16_t, 3>;
    auto image = Image::New();
    Image::RegionType region;
    region.SetSize({{nx, ny, frames}});
    image->SetRegions(region);
    image->Allocate();
    image->FillBuffer(100);
    auto io = itk::GDCMImageIO::New();
    // Fixed UIDs of one length: fresh ones vary in length and would move the file size.
    io->KeepOriginalUIDOn();
    auto& dictionary = image->GetMetaDataDictionary();
    itk::EncapsulateMetaData<std::string>(dictionary, "0008|0060", "CT");
    itk::EncapsulateMetaData<std::string>(dictionary, "0008|0020", "20230405");
    itk::EncapsulateMetaData<std::string>(dictionary, "0008|103e", "multi-frame");
    itk::EncapsulateMetaData<std::string>(dictionary, "0020|4000", comment);
    itk::EncapsulateMetaData<std::string>(dictionary, "0020|000d", uid + ".1");
    itk::EncapsulateMetaData<std::string>(dictionary, "0020|000e", uid + ".2");
    itk::EncapsulateMetaData<std::string>(dictionary, "0008|0018", uid + ".3");
    itk::EncapsulateMetaData<std::string>(dictionary, "0020|0052", uid + ".4");
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetImageIO(io);
    writer->SetFileName(path.string());
    writer->Update();
}
}  // namespace detail

// One file of `frames` frames (nx x ny) whose size is exactly `bytes` (padded through a comment).
inline void write_multiframe(const fs::path& path, unsigned frames, unsigned nx, unsigned ny, std::uintmax_t bytes) {
    static int written = 0;
    char uid[64];
    std::snprintf(uid, sizeof uid, "1.2.826.0.1.3680043.10.777.%06d", ++written % 1000000);
    fs::create_directories(path.parent_path());
    detail::write_frames(path, frames, nx, ny, "xx", uid);
    const auto base = fs::file_size(path);
    ASSERT_LE(base, bytes) << "multi-frame fixture already larger than " << bytes << " bytes";
    detail::write_frames(path, frames, nx, ny, std::string(2 + (bytes - base), 'x'), uid);
    ASSERT_EQ(fs::file_size(path), bytes) << "multi-frame fixture size";
}

}  // namespace qv::testing
