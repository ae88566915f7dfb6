/*
 * Reads back what save_debug leaves on disk: the request as JSON text and the voxel crop as a
 * compressed NumPy entry opened through libzip. The fixture points the fake platform's program
 * folder at a temporary directory, so dumps land where the tests look. One test dumps twice, the
 * other posts to the bone route and expects no folder; it sets the shared session's volume and
 * clears it once the server is gone.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bone_fixtures.h"
#include "core/files.h"
#include "dicom_engine/bone/bone.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "http/server.h"
#include "platform/fake_platform.h"

namespace qv::bone {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the archive does not open or lacks the entry, so callers check the
// size before indexing. The stat must come first, as it supplies the buffer size.
std::string entry_of(const fs::path& archive, const char* name) {
    int error = 0;
    zip_t* z = zip_open(archive.string().c_str(), ZIP_RDONLY, &error);
    if (!z) return {};
    zip_stat_t st;
    std::string out;
    if (zip_stat(z, name, 0, &st) == 0) {
        zip_file_t* f = zip_fopen(z, name, 0);
        out.resize(st.size);
        if (f) {
            zip_fread(f, out.data(), st.size);
            zip_fclose(f);
        }
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << "the archive is compressed";
    }
    zip_close(z);
    return out;
}

class DebugDump : public ::testing::Test {
protected:
    DebugDump() { fake->program = scratch.path(); }
    qv::testing::TempFolder scratch{"qv-bone-debug"};
    qv::testing::FakePlatformScope fake;
};

TEST_F(DebugDump, WritesTheCropAndTheRequest) {
    // 1 mm voxels, 60 x 60 x 60; the crop around (30, 30, 45) runs x and y 5..54, z 5..54 (clipped).
    auto v = testing::make_volume(60, 60, 60, {1.0, 1.0, 1.0});
    auto& a = testing::voxels(v);
    for (std::size_t k = 0; k < a.size(); ++k) a.data()[k] = static_cast<std::int16_t>(k % 1000);
    const Json result = {{"found", false}};
    save_debug(v, {30, 30, 45}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 812.5, result);

    const fs::path folder = fake->program / DEBUG_DIR;
    EXPECT_EQ(read_file(folder / "info.json"),
              R"({"spacing": [1.0, 1.0, 1.0], "crop_start_xyz": [5, 5, 5], "center": [30.0, 30.0, 45.0], )"
              R"("e1": [0.0, 1.0, 0.0], "e2": [1.0, 0.0, 0.0], "e3": [0.0, 0.0, 1.0], "threshold": 812.5, )"
              R"("result": {"found": false}})");
    const std::string npy = entry_of(folder / "crop.npz", "crop.npy");
    ASSERT_GT(npy.size(), 128u);
    EXPECT_EQ(npy.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Bytes 8 and 9 hold the header length, low byte first; the unsigned casts keep a byte of 0x80
    // or more from going negative.
    const std::size_t header = static_cast<unsigned char>(npy[8]) | (static_cast<unsigned char>(npy[9]) << 8);
    EXPECT_EQ((10 + header) % 64, 0u);
    EXPECT_NE(npy.find("{'descr': '<i2', 'fortran_order': False, 'shape': (50, 50, 50), }"), std::string::npos);
    ASSERT_EQ(npy.size(), 10 + header + 50u * 50 * 50 * 2);
    std::int16_t first = 0;
    std::memcpy(&first, npy.data() + 10 + header, 2);
    // Voxel (5, 5, 5) is number 5 * 3600 + 5 * 60 + 5 = 18305, so it holds 305.
    EXPECT_EQ(first, a(5, 5, 5));

    // A second dump replaces both files.
    save_debug(v, {2, 2, 2}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 1.0, result);
    EXPECT_NE(read_file(folder / "info.json").find(R"("crop_start_xyz": [0, 0, 0])"), std::string::npos);
    // The shape runs z, y, x: from centre 2 the crop ends at 2 + 10 = 12 in z and 2 + 25 = 27 in x
    // and y, and it starts at 0 because it is clipped.
    EXPECT_NE(entry_of(folder / "crop.npz", "crop.npy").find("'shape': (12, 27, 27)"), std::string::npos);
}

TEST_F(DebugDump, TheBoneRouteWritesNothingWhileTheSwitchIsOff) {
    ASSERT_FALSE(SAVE_DEBUG);
    http::App app("Quorvane", "0.1.10");
    app.include(router());
    sessions::session()->set_volume(std::make_shared<const sessions::Volume>(testing::ridge_volume()));
    {
        test::Serving s(app);
        auto r = s.client().Post("/volume/bone",
                                 R"({"center": [16, 3, 44], "e1": [0, 1, 0], "e2": [1, 0, 0], "e3": [0, 0, 1]})",
                                 "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    sessions::session()->set_volume(nullptr);
    EXPECT_FALSE(fs::exists(fake->program / DEBUG_DIR));
}

}  // namespace
}  // namespace qv::bone
