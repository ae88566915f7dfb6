/*
 * Checks the refusal sentences for a CT of a given voxel count against free disk and memory
 * figures that the tests choose, so that no result hangs on the machine. room_problem weighs the
 * disk first and then the memory, and memory_problem weighs the memory alone; both return nullopt
 * when there is room. Each test sets fake->disk and fake->ram before it asks, as both functions
 * read them through the fake platform.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::sessions {
namespace {

namespace fs = std::filesystem;

// The amount is in decimal megabytes: 461,373,440 bytes / 1,000,000 = 461.37, shown as 461.
const std::string DISK_HALF = "Not enough disk space: this CT needs about 461 MB free.";
const std::string MEMORY_HALF =
    "Not enough free memory to read this CT: it needs about 461 MB. Close another case or program, then try again.";

// SetUp runs once both members exist. Members go in reverse order, so the fake platform ends
// before the scratch folder that its temp path points to.
class RoomCheck : public ::testing::Test {
protected:
    void SetUp() override { fake->temp = scratch.path(); }
    testing::TempFolder scratch{"qv-room"};
    testing::FakePlatformScope fake;
};

TEST_F(RoomCheck, SentencesAtTheBoundaryOfTheNeed) {
    // 512 x 512 x 400 voxels need 104,857,600 x 4 x 1.1 = 461,373,440 bytes.
    const std::uint64_t voxels = 104'857'600, need = 461'373'440;
    struct Case {
        const char* what;
        std::uint64_t disk;
        std::optional<std::uint64_t> ram;
        std::optional<std::string> expected;
    };
    // Each shortage is a single byte, so a need equal to what is free has to pass. An empty ram
    // stands for a platform that cannot tell its free memory, which is no reason to refuse.
    const Case cases[] = {
        {"exactly enough disk and memory", need, need, std::nullopt},
        {"one byte of disk short", need - 1, need, DISK_HALF},
        {"one byte of memory short", need, need - 1, MEMORY_HALF},
        {"both short: the disk is named", need - 1, need - 1, DISK_HALF},
        {"memory unknown: only the disk counts", need, std::nullopt, std::nullopt},
        {"memory unknown and disk short", need - 1, std::nullopt, DISK_HALF},
    };
    for (const auto& c : cases) {
        fake->disk = c.disk;
        fake->ram = c.ram;
        EXPECT_EQ(room_problem(voxels), c.expected) << c.what;
    }
}

TEST_F(RoomCheck, MemoryAloneForGridsThatNeverTouchTheDisk) {
    const std::uint64_t voxels = 104'857'600, need = 461'373'440;
    // With no disk at all room_problem would refuse, so a nullopt below shows that memory_problem
    // leaves the disk out.
    fake->disk = 0;
    for (auto [ram, expected] : std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::string>>>{
             {need, std::nullopt}, {need - 1, MEMORY_HALF}, {std::nullopt, std::nullopt}}) {
        fake->ram = ram;
        EXPECT_EQ(memory_problem(voxels), expected) << "memory " << (ram ? std::to_string(*ram) : "unknown");
    }
}

// In GB to a tenth from 1 GB on, in whole MB below, so that a small CT never "needs about 0.0 GB".
TEST_F(RoomCheck, NeedIsShownInMegabytesBelowAGigabyte) {
    fake->disk = 0;
    fake->ram = 0;
    // The unit is chosen from the bytes before rounding, hence "1000 MB" for 999,999,998 bytes.
    // Megabytes go to the nearest whole number, 1.76 to 2 and 4.4 to 4, but not below 1.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {1'000, "1 MB"},                  // 4,400 bytes: never "0 MB"
        {400'000, "2 MB"},                // 1,760,000 bytes
        {1'000'000, "4 MB"},              // 4,400,000 bytes
        {100'000'000, "440 MB"},
        {227'272'727, "1000 MB"},         // 999,999,998 bytes: still below a gigabyte
        {227'272'728, "1.0 GB"},          // 1,000,000,003 bytes
        {1'000'000'000, "4.4 GB"},
    };
    for (const auto& [voxels, amount] : cases) {
        EXPECT_EQ(room_problem(voxels), "Not enough disk space: this CT needs about " + amount + " free.") << voxels;
        EXPECT_EQ(memory_problem(voxels), "Not enough free memory to read this CT: it needs about " + amount +
                                              ". Close another case or program, then try again.")
            << voxels;
    }
}

TEST_F(RoomCheck, AClaimWhoseBytesPassSixtyFourBitsIsRefused) {
    // 2^62 voxels of four bytes wrap to a need of 0 bytes in 64-bit arithmetic.
    fake->disk = 1ull << 40;
    // With 2^40 bytes free on both sides, a need that had wrapped to 0 would pass.
    fake->ram = 1ull << 40;
    const auto problem = room_problem(1ull << 62);
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->starts_with("Not enough disk space")) << *problem;
    // 65535^4 itself still fits in 64 bits, just under 2^64; the four bytes per voxel take it past
    // the limit.
    EXPECT_TRUE(room_problem(65535ull * 65535 * 65535 * 65535).has_value());
}

TEST_F(RoomCheck, CreatesTheVoxelFolderEvenWhenRefusing) {
    fake->disk = 0;
    // Asking for the path creates nothing, so the folder found below is the work of room_problem.
    ASSERT_FALSE(fs::exists(temp_dir()));
    EXPECT_TRUE(room_problem(1000).has_value());
    EXPECT_TRUE(fs::is_directory(temp_dir()));
}

}  // namespace
}  // namespace qv::sessions
