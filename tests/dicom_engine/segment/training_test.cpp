// Training samples: the crop and its FDI labels, and POST /segment/save-training through the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/files.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "http/server.h"
#include "imaging/itk.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A loaded 32^3 volume at `spacing` whose voxel [z, y, x] holds x + 32 y + 1024 z - 16384, so that
// every grey value names its voxel.
std::shared_ptr<const sessions::Volume> ramp_volume(const std::string& file, double spacing) {
    auto v = std::make_shared<sessions::Volume>(*volume(file, 32, 32, 32, {spacing, spacing, spacing}));
    Array3<std::int16_t> a(32, 32, 32);
    for (std::size_t z = 0; z < 32; ++z)
        for (std::size_t y = 0; y < 32; ++y)
            for (std::size_t x = 0; x < 32; ++x) a(z, y, x) = std::int16_t(x + 32 * y + 1024 * z - 16384);
    v->array = a;
    return v;
}

// A solid box of (n x n x n) voxels at `spacing` whose first voxel centre is at `first` (mm).
PlacedMask cube(std::size_t n, double spacing, Point3 first) {
    return box(n, n, n, {0, n - 1, 0, n - 1, 0, n - 1}, {spacing, spacing, spacing}, first);
}

Record tooth(int fdi, const PlacedMask& m) {
    Store s;
    add(s, "tooth", m, fdi);
    return s.segs[0];
}

TEST(TrainingSample, ASolidToothHasNoHolesWhateverTheGridsOffset) {
    // Binary fractions throughout, so that halves are exact: tooth voxel centres half a crop voxel
    // off the crop's centres (the nearest-voxel rule sends two tooth voxels to one crop voxel and
    // none to the next), a tooth grid coarser than the crop, and aligned grids.
    struct Case {
        double ct_spacing, tooth_spacing, first;
    };
    const Case cases[] = {{0.25, 0.25, 2.625}, {0.25, 0.375, 2.5}, {0.25, 0.25, 2.5}};
    for (const Case& c : cases) {
        const auto v = ramp_volume("holes", c.ct_spacing);
        const Record r = tooth(36, cube(12, c.tooth_spacing, {c.first, c.first, c.first}));
        const TrainingSample s = training_sample({r}, v->array, v->spacing);
        ASSERT_EQ(s.labels.shape(), s.image.shape());
        ASSERT_EQ(s.spacing[0], c.ct_spacing);
        // Crop voxels whose centres lie inside the tooth's solid box are 36, those outside 0; a
        // centre on the box's face may go either way.
        const double lo = c.first - 0.5 * c.tooth_spacing, hi = c.first + 11.5 * c.tooth_spacing;
        std::int64_t inside = 0, holes = 0, spill = 0;
        for (std::size_t z = 0; z < s.labels.nz(); ++z)
            for (std::size_t y = 0; y < s.labels.ny(); ++y)
                for (std::size_t x = 0; x < s.labels.nx(); ++x) {
                    const Point3 p{s.first[0] + double(x) * s.spacing[0], s.first[1] + double(y) * s.spacing[1],
                                   s.first[2] + double(z) * s.spacing[2]};
                    bool in = true, out = false;
                    for (double q : p) {
                        in = in && q > lo && q < hi;
                        out = out || q < lo || q > hi;
                    }
                    inside += in;
                    holes += in && s.labels(z, y, x) != 36;
                    spill += out && s.labels(z, y, x) != 0;
                }
        EXPECT_GT(inside, 1000);
        EXPECT_EQ(holes, 0) << "crop " << c.ct_spacing << " mm, tooth " << c.tooth_spacing << " mm from " << c.first;
        EXPECT_EQ(spill, 0) << "crop " << c.ct_spacing << " mm, tooth " << c.tooth_spacing << " mm from " << c.first;
    }
}

TEST(TrainingSample, TheLaterToothWinsAndGreyValuesAreClippedToward0) {
    auto v = std::make_shared<sessions::Volume>(*volume("grey", 10, 10, 10, {0.3, 0.3, 0.3}));
    Array3<float> grey(10, 10, 10);
    for (std::size_t i = 0; i < grey.size(); ++i) grey.data()[i] = -2.7f;
    grey(3, 3, 3) = 40000.5f;
    grey(3, 3, 4) = -40000.5f;
    grey(3, 3, 5) = 2.9f;
    v->array = grey;
    // Masks that fill their arrays keep their first: no room to pad.
    const Record a = tooth(21, cube(3, 0.3, {0.9, 0.9, 0.9}));   // voxels 3..5
    const Record b = tooth(11, cube(3, 0.3, {1.5, 1.5, 1.5}));   // voxels 5..7, sharing voxel 5
    const TrainingSample s = training_sample({a, b}, v->array, v->spacing);
    EXPECT_EQ(s.teeth, (std::vector<int>{11, 21}));
    // The box runs from the first corner of the padded masks; find voxel (3, 3, 3) by its place.
    const auto at = [&](double mm) { return std::size_t(std::lround((mm - s.first[0]) / s.spacing[0])); };
    EXPECT_EQ(s.image(at(0.9), at(0.9), at(0.9)), 32767);
    EXPECT_EQ(s.image(at(0.9), at(0.9), at(1.2)), -32768);
    EXPECT_EQ(s.image(at(0.9), at(0.9), at(1.5)), 2);
    EXPECT_EQ(s.image(at(2.1), at(2.1), at(2.1)), -2);
    EXPECT_EQ(s.labels(at(0.9), at(0.9), at(0.9)), 21);
    EXPECT_EQ(s.labels(at(1.5), at(1.5), at(1.5)), 11) << "the later segment wins";
    EXPECT_EQ(s.labels(at(2.1), at(2.1), at(2.1)), 11);
}

class SaveTraining : public ::testing::Test {
protected:
    SaveTraining() : app("Quorvane", "0.1.10") {
        app.include(router());
        write_file(dir / "settings.json", Json{{"cases_dir", (dir / "cases").string()}}.dump());
        ::setenv("QV_SETTINGS", (dir / "settings.json").c_str(), 1);
    }
    ~SaveTraining() override {
        sessions::session()->set_volume(nullptr);
        ::unsetenv("QV_SETTINGS");
    }
    Json post(const std::string& body, int status) {
        auto r = serving.client().Post("/segment/save-training", body, "application/json");
        EXPECT_TRUE(r);
        if (!r) return nullptr;
        EXPECT_EQ(r->status, status) << body << ": " << r->body;
        return Json::parse(r->body);
    }
    http::App app;
    test::Serving serving{app};
    qv::testing::TempFolder folder{"qv-training"};
    fs::path dir = folder.path();
};

TEST_F(SaveTraining, ConsentIsAskedFirstThenTeeth) {
    const std::string consent = "Confirm the patient agreed to the use of the scan for training.";
    // No volume and no teeth: the consent message all the same.
    EXPECT_EQ(post("{}", 400)["detail"], consent);
    EXPECT_EQ(post(R"({"consent": false})", 400)["detail"], consent);
    EXPECT_EQ(post(R"({"consent": true})", 400)["detail"], "Segment some teeth first.");
    sessions::session()->set_volume(ramp_volume("bones-only", 0.3));
    add("mandible", cube(4, 0.3, {3, 3, 3}));
    add("custom", cube(4, 0.3, {3, 3, 3}));
    EXPECT_EQ(post(R"({"consent": false})", 400)["detail"], consent);
    EXPECT_EQ(post(R"({"consent": true})", 400)["detail"], "Segment some teeth first.");
    EXPECT_FALSE(fs::exists(dir / "cases" / "ai_training")) << "nothing is written before the checks pass";
}

TEST_F(SaveTraining, WritesTheCropTheLabelsAndTheirDescription) {
    sessions::session()->set_volume(ramp_volume("sample", 0.2));
    add("mandible", cube(6, 0.3, {2, 2, 2}));
    add("tooth", cube(5, 0.3, {3.0, 3.0, 3.0}), 36);
    add("tooth", cube(5, 0.3, {3.6, 2.1, 2.4}), 11);
    add("tooth", cube(5, 0.3, {2.4, 3.3, 2.7}), 21);
    const Json first = post(R"({"consent": true})", 200);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "teeth", "cases"}));
    EXPECT_EQ(first["teeth"], 3);
    EXPECT_EQ(first["cases"], 1);
    const fs::path folder = first["folder"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), dir / "cases" / "ai_training");
    EXPECT_EQ(folder.filename().string().size(), 12u);

    // At 0.2 mm the teeth's 0.3 mm is no whole number of CT voxels: the crop keeps 0.2 mm.
    EXPECT_EQ(read_file(folder / "info.json"),
              "{\n \"spacing_mm\": [\n  0.2,\n  0.2,\n  0.2\n ],\n \"teeth\": [\n  11,\n  21,\n  36\n ],\n"
              " \"labels\": \"FDI numbers, 0 = not tooth\"\n}");

    const imaging::ImageInformation image_info = imaging::read_image_information(folder / "image.nii.gz");
    const imaging::ImageInformation label_info = imaging::read_image_information(folder / "labels.nii.gz");
    EXPECT_EQ(image_info.pixel, imaging::PixelType::i16);
    EXPECT_EQ(label_info.pixel, imaging::PixelType::u8);
    const imaging::Image image = imaging::read_image(folder / "image.nii.gz");
    const imaging::Image labels = imaging::read_image(folder / "labels.nii.gz");
    EXPECT_EQ(labels.geometry.size, image.geometry.size);
    for (const imaging::Geometry* g : {&image.geometry, &labels.geometry})
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(g->spacing[a], 0.2, 1e-6) << "spacing of axis " << a;
            EXPECT_EQ(g->origin[a], 0.0) << "origin of axis " << a;
        }
    // The crop is the CT itself at this voxel size: every value names its CT voxel, one step apart.
    const auto& grey = std::get<Array3<std::int16_t>>(image.voxels);
    const int base = grey(0, 0, 0) + 16384;
    const std::size_t x0 = std::size_t(base % 32), y0 = std::size_t(base / 32 % 32), z0 = std::size_t(base / 1024);
    // The lowest tooth corner, z 2.4 mm, is CT index 2.4 / 0.2 = 11.999999999999998, floored.
    EXPECT_EQ(z0, 11u) << "the crop starts at the CT voxel of the lowest tooth corner";
    for (std::size_t z = 0; z < grey.nz(); ++z)
        for (std::size_t y = 0; y < grey.ny(); ++y)
            for (std::size_t x = 0; x < grey.nx(); ++x)
                ASSERT_EQ(grey(z, y, x), std::int16_t((x0 + x) + 32 * (y0 + y) + 1024 * (z0 + z) - 16384));
    std::set<int> values;
    const auto& l = std::get<Array3<std::int16_t>>(labels.voxels);
    for (std::size_t i = 0; i < l.size(); ++i) values.insert(l.data()[i]);
    EXPECT_EQ(values, (std::set<int>{0, 11, 21, 36}));

    // A plain file is no case; any folder is, whoever made it.
    write_file(dir / "cases" / "ai_training" / "notes.txt", "x");
    fs::create_directories(dir / "cases" / "ai_training" / "by-hand");
    const Json second = post(R"({"consent": true})", 200);
    EXPECT_EQ(second["cases"], 3);
    EXPECT_NE(second["folder"], first["folder"]);
}

}  // namespace
}  // namespace qv::segment
