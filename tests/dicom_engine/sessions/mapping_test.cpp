// The voxel files' memory maps, the same tests on Linux and on Windows.
#include "dicom_engine/sessions/mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures/files/temp_folder.h"

namespace qv::sessions::detail {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempFolder;

// More than a few pages, and not a whole number of them.
constexpr std::size_t SIZE = 3 * 1024 * 1024 + 5;

std::byte pattern(std::size_t i) { return static_cast<std::byte>((i * 31 + 7) % 251); }

void fill(Mapping& map) {
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = pattern(i);
}

// The first voxel that differs from the pattern, or the size when none does.
std::size_t first_difference(const Mapping& map) {
    for (std::size_t i = 0; i < map.size(); ++i)
        if (map.data()[i] != pattern(i)) return i;
    return map.size();
}

TEST(VoxelMapping, WrittenVoxelsAreReadThroughAnotherMapWhileTheWriterLives) {
    TempFolder folder("qv-mapping");
    const fs::path file = folder / "case.npy";
    auto writer = Mapping::create(file, SIZE);
    ASSERT_EQ(writer->size(), SIZE);
    EXPECT_EQ(fs::file_size(file), SIZE) << "the room must be reserved on the disk at once";
    fill(*writer);
    writer->flush();
    auto reader = Mapping::open_read_only(file);
    ASSERT_EQ(reader->size(), SIZE);
    EXPECT_EQ(first_difference(*reader), SIZE);
    writer.reset();
    EXPECT_EQ(first_difference(*reader), SIZE);
}

TEST(VoxelMapping, OneReaderLettingGoLeavesTheOtherReading) {
    TempFolder folder("qv-mapping");
    const fs::path file = folder / "case.npy";
    {
        auto writer = Mapping::create(file, SIZE);
        fill(*writer);
        writer->flush();
    }
    auto first = Mapping::open_read_only(file);
    auto second = Mapping::open_read_only(file);
    first.reset();
    EXPECT_EQ(first_difference(*second), SIZE);
    // The voxels are still there for a map made after the others went.
    second.reset();
    EXPECT_EQ(first_difference(*Mapping::open_read_only(file)), SIZE);
}

TEST(VoxelMapping, ANameInUseAnEmptyFileAndAMissingFolderAreRefused) {
    TempFolder folder("qv-mapping");
    const fs::path taken = folder / "taken.npy";
    std::ofstream(taken) << "x";
    EXPECT_THROW(Mapping::create(taken, SIZE), fs::filesystem_error);
    EXPECT_EQ(fs::file_size(taken), 1u) << "a file already there must be left alone";
    const fs::path empty = folder / "empty.npy";
    std::ofstream{empty};
    EXPECT_THROW(Mapping::open_read_only(empty), fs::filesystem_error);
    EXPECT_THROW(Mapping::open_read_only(folder / "missing.npy"), fs::filesystem_error);
    EXPECT_THROW(Mapping::create(folder / "no folder" / "case.npy", SIZE), fs::filesystem_error);
}

}  // namespace
}  // namespace qv::sessions::detail
