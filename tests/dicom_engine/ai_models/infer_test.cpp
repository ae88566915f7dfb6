// The sliding-window inference with real networks through ONNX Runtime: tile starts, the weight
// window, class bands coming out where the CT has them, axis order, progress, and the failures a
// broken model gives.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "dicom_engine/ai_models/ai_models.h"
#include "fixtures/ai/models.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::ai_models {
namespace {

TEST(Starts, TilesCoverTheAxisAndEndFlush) {
    struct Case {
        std::int64_t size, patch;
        double overlap;
        std::vector<std::int64_t> starts;
    };
    for (const Case& c : {Case{300, 128, 0.25, {0, 96, 172}}, Case{224, 128, 0.25, {0, 96}},
                          Case{128, 128, 0.25, {0}}, Case{90, 128, 0.25, {0}}, Case{300, 128, 0.0, {0, 128, 172}},
                          Case{5, 1, 0.25, {0, 1, 2, 3, 4}}})
        EXPECT_EQ(_starts(c.size, c.patch, c.overlap), c.starts)
            << "size " << c.size << ", tile " << c.patch << ", overlap " << c.overlap;
}

TEST(Gaussian, PeakIsOneAndNothingFallsBelowTheFloor) {
    const Array3<float> g = _gaussian({8, 12, 5});
    ASSERT_EQ(g.shape(), (std::array<std::size_t, 3>{8, 12, 5}));
    // Values computed with numpy in double precision and stored as float32.
    struct Case {
        std::size_t z, y, x;
        float value;
    };
    for (const Case& c : {Case{4, 6, 2, 1.0f}, Case{3, 5, 2, 1.0f}, Case{0, 0, 0, 0.001f}, Case{4, 0, 2, 0.0012726338f},
                          Case{7, 11, 4, 0.001f}, Case{2, 6, 1, 0.10228421f}})
        EXPECT_EQ(g(c.z, c.y, c.x), c.value) << "weight at [" << c.z << ", " << c.y << ", " << c.x << "]";
    const Array3<float> two = _gaussian({2, 2, 2});
    for (std::size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two.data()[i], 1.0f);
}

// HU bands along x, 5 voxels each, and the class the band network gives each.
constexpr std::int16_t BAND_HU[] = {-1000, 40, 100, 400, 500, 1500, 1700, 2600};
constexpr std::uint8_t BAND_CLASS[] = {0, 0, 5, 1, 2, 2, 4, 3};

Array3<std::int16_t> band_ct(std::size_t nz, std::size_t ny) {
    Array3<std::int16_t> ct(nz, ny, 40);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < 40; ++x) ct(z, y, x) = BAND_HU[x / 5];
    return ct;
}

class Inference : public ::testing::Test {
protected:
    Inference() {
        fake->data_dir = root;
        fake->program = root / "program";
        install_runtime(nullptr);
    }
    ~Inference() override {
        install_runtime(nullptr);
    }
    void install(const std::string& network, const Json& meta) {
        testing::install_model(root / "models", "net", network, meta);
        install_runtime(nullptr);   // a fresh cache for each model installed
    }
    std::string failure(const AnyArray3& ct, const Spacing& sp) {
        try {
            segment("net", ct, sp);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    testing::TempFolder scratch{"qv-ai-infer"};
    fs::path root = scratch.path();
    testing::FakePlatformScope fake;
};

TEST_F(Inference, BandsComeOutAsTheirClassesOnTheCtGrid) {
    install("pointwise.onnx", testing::band_metadata(0.5, 16));
    const auto ct = band_ct(30, 36);
    std::vector<std::pair<int, int>> calls;
    const LabelVolume out = segment("net", ct, {0.5, 0.5, 0.5}, std::nullopt,
                                    [&](int done, int total) { calls.emplace_back(done, total); });
    ASSERT_EQ(out.labels.shape(), (std::array<std::size_t, 3>{30, 36, 40}));
    EXPECT_EQ(out.spacing, (Spacing{0.5, 0.5, 0.5}));
    EXPECT_EQ(out.first, (Vec3{0, 0, 0}));
    std::size_t wrong = 0;
    for (std::size_t z = 0; z < 30; ++z)
        for (std::size_t y = 0; y < 36; ++y)
            for (std::size_t x = 0; x < 40; ++x) wrong += out.labels(z, y, x) != BAND_CLASS[x / 5];
    EXPECT_EQ(wrong, 0u) << "voxels whose class is not their band's";
    // Starts: z [0, 12, 14], y [0, 12, 20], x [0, 12, 24]: 27 tiles, reported one by one.
    ASSERT_EQ(calls.size(), 27u);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, 27));
}

TEST_F(Inference, HalfPrecisionAndTwoOutputNetworksGiveTheSameBands) {
    const auto ct = band_ct(16, 16);
    install("pointwise.onnx", testing::band_metadata(0.5, 16));
    const LabelVolume reference = segment("net", ct, {0.5, 0.5, 0.5});
    for (const char* network : {"half_precision.onnx", "two_outputs.onnx"}) {
        install(network, testing::band_metadata(0.5, 16));
        const LabelVolume out = segment("net", ct, {0.5, 0.5, 0.5});
        ASSERT_EQ(out.labels.shape(), reference.labels.shape()) << network;
        EXPECT_TRUE(std::equal(out.labels.data(), out.labels.data() + out.labels.size(), reference.labels.data()))
            << network << " gives other classes";
    }
}

TEST_F(Inference, AShortAxisIsPaddedAndCutBack) {
    install("pointwise.onnx", testing::band_metadata(0.5, 16));
    const LabelVolume out = segment("net", band_ct(6, 9), {0.5, 0.5, 0.5});
    ASSERT_EQ(out.labels.shape(), (std::array<std::size_t, 3>{6, 9, 40}));
    for (std::size_t x = 0; x < 40; ++x) EXPECT_EQ(out.labels(5, 8, x), BAND_CLASS[x / 5]) << "x " << x;
}

TEST_F(Inference, TheModelGridHasTheModelsVoxelSize) {
    // 0.2 mm CT against 0.5 mm model voxels: round(n * 0.2 / 0.5) samples per axis.
    install("pointwise.onnx", testing::band_metadata(0.5, 8));
    Array3<std::int16_t> ct(21, 22, 27);
    std::fill(ct.data(), ct.data() + ct.size(), std::int16_t{500});
    const LabelVolume out = segment("net", ct, {0.2, 0.2, 0.2});
    EXPECT_EQ(out.labels.shape(), (std::array<std::size_t, 3>{8, 9, 11}));
    EXPECT_EQ(out.labels(3, 3, 3), 2);
    // A box starts the grid at its first CT voxel.
    const LabelVolume boxed = segment("net", ct, {0.2, 0.2, 0.2}, Box{{1.0, 0.5, 0.0}, {4.0, 3.0, 2.0}});
    EXPECT_NEAR(boxed.first[0], 1.0, 1e-12);
    EXPECT_NEAR(boxed.first[1], 0.4, 1e-12);
    EXPECT_NEAR(boxed.first[2], 0.0, 1e-12);
    // x: voxels 5 to 20 (16 voxels, 3.2 mm) give 6 samples; y: 2 to 15 (14, 2.8 mm) give 6; z: 0 to 10
    // (11, 2.2 mm) give 4. The high corner's voxel is ceil(4.0 / 0.2) = 20, since 4.0 / 0.2 falls just short of 20.
    EXPECT_EQ(boxed.labels.shape(), (std::array<std::size_t, 3>{4, 6, 6}));
}

TEST_F(Inference, TheTransposeFeedsTheNetworkItsOwnAxisOrder) {
    // The network marks voxels whose value rises along its last input axis; the CT, one tile of
    // unequal sides, rises along z only. Tile faces are left out: the network pads them with zeros.
    Array3<std::int16_t> ct(8, 12, 16);
    for (std::size_t z = 0; z < ct.nz(); ++z)
        for (std::size_t i = 0; i < ct.ny() * ct.nx(); ++i) ct.data()[z * ct.ny() * ct.nx() + i] = std::int16_t(100 * z);
    Json meta{{"spacing_mm", {1, 1, 1}}, {"patch", {8, 12, 16}}, {"n_classes", 2}};
    install("last_axis_rise.onnx", meta);
    const LabelVolume plain = segment("net", ct, {1, 1, 1});
    meta["transpose"] = {2, 1, 0};
    install("last_axis_rise.onnx", meta);
    const LabelVolume turned = segment("net", ct, {1, 1, 1});
    ASSERT_EQ(turned.labels.shape(), (std::array<std::size_t, 3>{8, 12, 16}));
    std::size_t rise_plain = 0, rise_turned = 0;
    for (std::size_t z = 1; z + 1 < 8; ++z)
        for (std::size_t y = 0; y < 12; ++y)
            for (std::size_t x = 0; x < 16; ++x) {
                if (x > 0 && x + 1 < 16) rise_plain += plain.labels(z, y, x);
                rise_turned += turned.labels(z, y, x);
            }
    EXPECT_EQ(rise_plain, 0u) << "in (z, y, x) order the network sees no rise along x (ties give class 0)";
    EXPECT_EQ(rise_turned, 6u * 12 * 16) << "in (x, y, z) order the network sees the rise along z";
}

TEST_F(Inference, BrokenModelsFailWithASentence) {
    const auto ct = band_ct(8, 8);
    install("four_channels.onnx", testing::band_metadata(0.5, 8));
    EXPECT_EQ(failure(ct, {0.5, 0.5, 0.5}), "The model answers 4 classes, but its metadata names 6.");
    Json no_spacing = testing::band_metadata(0.5, 8);
    no_spacing.erase("spacing_mm");
    install("pointwise.onnx", no_spacing);
    EXPECT_EQ(failure(ct, {0.5, 0.5, 0.5}), "The model metadata has no \"spacing_mm\".");
    install("garbage.onnx", testing::band_metadata(0.5, 8));
    EXPECT_NE(failure(ct, {0.5, 0.5, 0.5}), "no failure");
    fs::remove_all(root / "models");
    install_runtime(nullptr);
    EXPECT_EQ(failure(ct, {0.5, 0.5, 0.5}), "AI model not installed: net");
}

}  // namespace
}  // namespace qv::ai_models
