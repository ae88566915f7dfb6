// The ITK facade: distances, floods and maxima on shapes whose answers are known, and image files
// that come back as they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "fixtures/files/temp_folder.h"
#include "imaging/itk.h"

namespace qv::imaging {
namespace {

namespace fs = std::filesystem;

TEST(Distance, SignedMaurerGivesEuclideanPixelDistancesWithTheRequestedSign) {
    // A 5 x 5 square inside a 15 x 15 image; distances in pixels to the nearest pixel of the square's
    // own outer ring (0 there) from inside, and to the nearest square pixel from outside.
    Mask2 m(15, 15);
    for (std::size_t r = 5; r < 10; ++r)
        for (std::size_t c = 5; c < 10; ++c) m(r, c) = 1;
    struct Case {
        DistanceOptions options;
        std::size_t r, c;
        float expected;
    };
    const Case cases[] = {
        {{}, 0, 0, 50.0f},                          // SimpleITK's default: squared, outside positive
        {{}, 7, 7, -4.0f},                          // centre, 2 pixels in from the ring, squared, negative
        {{true, false, false, 0.0}, 7, 7, 2.0f},    // inside positive, plain distance
        {{true, false, false, 0.0}, 7, 2, -3.0f},   // three columns left of the square
        {{true, false, false, 0.0}, 5, 5, 0.0f},    // a corner pixel of the square lies on the ring
    };
    for (const Case& c : cases) {
        const Image2<float> d = signed_maurer_distance(m, c.options);
        EXPECT_NEAR(d(c.r, c.c), c.expected, 1e-5) << "pixel (" << c.r << ", " << c.c << ")";
    }
}

TEST(Distance, UsesSpacingOnlyWhenAsked) {
    Mask3 m(1, 1, 9);
    m(0, 0, 0) = 1;
    DistanceOptions plain{true, false, false, 0.0};
    DistanceOptions in_mm{true, false, true, 0.0};
    EXPECT_NEAR(signed_maurer_distance(m, plain, {0.5, 1, 1})(0, 0, 4), -4.0f, 1e-5);
    EXPECT_NEAR(signed_maurer_distance(m, in_mm, {0.5, 1, 1})(0, 0, 4), -2.0f, 1e-5);
}

TEST(Watershed, FloodsMeetAtTheNeckOfADumbbell) {
    // Two discs joined by a thin neck; relief = inverted distance, one marker per disc.
    Mask2 m(11, 25);
    for (std::size_t r = 0; r < 11; ++r)
        for (std::size_t c = 0; c < 25; ++c) {
            const double a = std::hypot(double(r) - 5, double(c) - 5), b = std::hypot(double(r) - 5, double(c) - 19);
            if (a <= 4.5 || b <= 4.5 || (r == 5 && c >= 9 && c <= 15)) m(r, c) = 1;
        }
    const auto relief = invert_intensity(signed_maurer_distance(m, {true, false, false, 0.0}));
    Image2<std::int32_t> markers(11, 25, 0);
    markers(5, 5) = 7;
    markers(5, 19) = 9;
    for (bool line : {true, false}) {
        const auto labels = watershed_from_markers(relief, markers, {line, true});
        EXPECT_EQ(labels(5, 3), 7);
        EXPECT_EQ(labels(5, 21), 9);
        if (!line) {
            for (std::int32_t v : labels.pixels) EXPECT_TRUE(v == 7 || v == 9) << "every pixel reached";
        }
    }
}

TEST(Maxima, HMaximaFlattensLowPeaksAndRegionalMaximaMarksTheRest) {
    // Profile along a row: a peak of 10 and a bump of 1 above a floor of 3.
    Image2<float> f(1, 9, 3.0f);
    f(0, 2) = 10.0f;
    f(0, 6) = 4.0f;
    const Image2<float> h = h_maxima(f, 2.0);
    EXPECT_FLOAT_EQ(h(0, 2), 8.0f);
    EXPECT_FLOAT_EQ(h(0, 6), 3.0f);
    const Mask2 peaks = regional_maxima(h);
    for (std::size_t c = 0; c < 9; ++c) EXPECT_EQ(peaks(0, c), c == 2 ? 1 : 0) << "column " << c;
    const Mask2 flat = regional_maxima(Image2<float>(3, 3, 1.0f));
    for (auto p : flat.pixels) EXPECT_EQ(p, 1) << "a flat image is one maximum";
    const Mask2 flat_off = regional_maxima(Image2<float>(3, 3, 1.0f), {false, false});
    for (auto p : flat_off.pixels) EXPECT_EQ(p, 0);
}

TEST(Grids, BinShrinkAveragesWholeBlocks) {
    Array3<float> a(2, 2, 5);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<float>(i);
    const Array3<float> s = bin_shrink(a, {2, 2, 2});
    ASSERT_EQ(s.shape(), (std::array<std::size_t, 3>{1, 1, 2}));
    EXPECT_FLOAT_EQ(s(0, 0, 0), (0 + 1 + 5 + 6 + 10 + 11 + 15 + 16) / 8.0f);
    EXPECT_FLOAT_EQ(s(0, 0, 1), (2 + 3 + 7 + 8 + 12 + 13 + 17 + 18) / 8.0f);
}

TEST(Grids, ResampleLinearInterpolatesInVolumeMm) {
    Placed<float> p;
    p.array = Array3<float>(1, 1, 3);
    p.array(0, 0, 0) = 0.0f;
    p.array(0, 0, 1) = 10.0f;
    p.array(0, 0, 2) = 20.0f;
    p.spacing = {2.0, 1.0, 1.0};
    p.first = {10.0, 0.0, 0.0};  // samples at x = 10, 12, 14 mm
    const Array3<float> r = resample_linear(p, {4, 1, 1}, {1.0, 1.0, 1.0}, {11.0, 0.0, 0.0}, -1.0);
    EXPECT_FLOAT_EQ(r(0, 0, 0), 5.0f);   // x = 11
    EXPECT_FLOAT_EQ(r(0, 0, 1), 10.0f);  // x = 12
    EXPECT_FLOAT_EQ(r(0, 0, 2), 15.0f);  // x = 13
    EXPECT_FLOAT_EQ(r(0, 0, 3), 20.0f);  // x = 14
    const Array3<float> outside = resample_linear(p, {1, 1, 1}, {1.0, 1.0, 1.0}, {30.0, 0.0, 0.0}, -1.0);
    EXPECT_FLOAT_EQ(outside(0, 0, 0), -1.0f);
}

TEST(Grids, ResampleTurnedTurnsAboutTheGridCentreInThePixelType) {
    // 4 x 4 x 1 voxels of 1 mm; the centre is continuous index (2, 2, 0.5). A quarter turn about z takes
    // output voxel (x, y) from input (4 - y, x): row y = 0 looks at x = 4, outside the image.
    Array3<float> grey(1, 4, 4);
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 4; ++x) grey(0, y, x) = static_cast<float>(10 * y + x + 1);
    const double quarter = std::acos(0.0);
    const Array3<float> turned = resample_turned(AnyArray3(grey), {1.0, 1.0, 1.0}, {0.0, 0.0, quarter}, -5.0);
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 4; ++x) {
            const float expected = y == 0 ? -5.0f : grey(0, x, 4 - y);
            EXPECT_NEAR(turned(0, y, x), expected, 1e-4) << "voxel (" << x << ", " << y << ")";
        }

    // No turn gives the image back; outside values take the pixel type (-5.7 is -5 in 16 bits).
    Array3<std::int16_t> whole(1, 2, 2);
    whole(0, 0, 0) = 7;
    whole(0, 1, 1) = -3;
    const Array3<float> same = resample_turned(AnyArray3(whole), {0.5, 0.5, 2.0}, {0.0, 0.0, 0.0}, -5.7);
    EXPECT_EQ(same(0, 0, 0), 7.0f);
    EXPECT_EQ(same(0, 1, 1), -3.0f);
    const Array3<float> away = resample_turned(AnyArray3(whole), {1.0, 1.0, 1.0}, {0.0, 0.0, 2 * quarter}, -5.7);
    EXPECT_EQ(away(0, 0, 0), -5.0f) << "a half turn about (1, 1) takes voxel (0, 0) from (2, 2), outside";
}

TEST(Files, NiftiComesBackWithItsVoxelsAndGrid) {
    const qv::testing::TempFolder scratch("qv-imaging");
    const fs::path& dir = scratch.path();
    Placed<std::int16_t> p;
    p.array = Array3<std::int16_t>(2, 3, 4);
    for (std::size_t i = 0; i < p.array.size(); ++i) p.array.data()[i] = static_cast<std::int16_t>(i * 100 - 1000);
    p.spacing = {0.25, 0.5, 1.5};
    p.first = {-3.0, 4.5, 12.0};
    for (const char* name : {"a.nii.gz", "b.nii"}) {
        const fs::path file = dir / name;
        write_image(file, p);
        const ImageInformation info = read_image_information(file);
        EXPECT_EQ(info.pixel, PixelType::i16) << name;
        EXPECT_EQ(info.geometry.size, (std::array<std::size_t, 3>{4, 3, 2})) << name;
        const Image back = read_image(file);
        ASSERT_TRUE(std::holds_alternative<Array3<std::int16_t>>(back.voxels)) << name;
        const auto& v = std::get<Array3<std::int16_t>>(back.voxels);
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v.data()[i], p.array.data()[i]) << name << " voxel " << i;
        for (int a = 0; a < 3; ++a) {
            EXPECT_DOUBLE_EQ(back.geometry.spacing[a], p.spacing[a]) << name;
            EXPECT_NEAR(back.geometry.origin[a], p.first[a], 1e-6) << name;
        }
    }
    EXPECT_GT(fs::file_size(dir / "b.nii"), fs::file_size(dir / "a.nii.gz"));
    EXPECT_THROW(read_image(dir / "missing.nii"), ImagingError);
}

TEST(Files, AChosenReaderTakesItsOwnFormatOnly) {
    const qv::testing::TempFolder scratch("qv-readers");
    const fs::path& dir = scratch.path();
    Placed<std::int16_t> p;
    p.array = Array3<std::int16_t>(2, 3, 4);
    for (std::size_t i = 0; i < p.array.size(); ++i) p.array.data()[i] = static_cast<std::int16_t>(7 * i - 20);
    p.spacing = {0.25, 0.5, 1.5};
    struct Case {
        const char* name;
        ImageReader reader;
    };
    const Case cases[] = {{"a.nii", ImageReader::nifti}, {"a.mha", ImageReader::meta_image}, {"a.nrrd", ImageReader::nrrd}};
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        write_image(file, p, false);
        for (const auto& other : cases)
            EXPECT_EQ(can_read(other.reader, file), other.reader == c.reader) << c.name << " offered to the reader of " << other.name;
        const ImageHeader header = read_image_header(file, c.reader);
        EXPECT_EQ(header.information.geometry.size, (std::array<std::size_t, 3>{4, 3, 2})) << c.name;
        EXPECT_EQ(header.information.pixel, PixelType::i16) << c.name;
        const Image back = read_image(std::vector<std::string>{file.string()}, c.reader);
        ASSERT_TRUE(std::holds_alternative<Array3<std::int16_t>>(back.voxels)) << c.name;
        const auto& v = std::get<Array3<std::int16_t>>(back.voxels);
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v.data()[i], p.array.data()[i]) << c.name << " voxel " << i;
        EXPECT_DOUBLE_EQ(back.geometry.spacing[2], 1.5) << c.name;
    }
    // A file handed to a reader of another format fails as an error of ours, not ITK's.
    EXPECT_THROW(read_image_header(dir / "a.nii", ImageReader::nrrd), ImagingError);
    EXPECT_THROW(read_image(std::vector<std::string>{(dir / "a.mha").string()}, ImageReader::nifti), ImagingError);
    EXPECT_THROW(read_image(std::vector<std::string>{}, ImageReader::nifti), ImagingError);
}

TEST(PixelTypes, DispatchGivesTheTypeOfEachName) {
    struct Case {
        PixelType type;
        std::size_t bytes;
        bool is_signed, is_float;
    };
    const Case cases[] = {{PixelType::u8, 1, false, false},  {PixelType::i8, 1, true, false},
                          {PixelType::u16, 2, false, false}, {PixelType::i16, 2, true, false},
                          {PixelType::u32, 4, false, false}, {PixelType::i32, 4, true, false},
                          {PixelType::u64, 8, false, false}, {PixelType::i64, 8, true, false},
                          {PixelType::f32, 4, true, true},   {PixelType::f64, 8, true, true}};
    for (const Case& c : cases) {
        with_pixel_type(c.type, [&](auto tag) {
            using T = decltype(tag);
            EXPECT_EQ(sizeof(T), c.bytes) << pixel_type_name(c.type);
            EXPECT_EQ(std::is_signed_v<T>, c.is_signed) << pixel_type_name(c.type);
            EXPECT_EQ(std::is_floating_point_v<T>, c.is_float) << pixel_type_name(c.type);
        });
    }
    EXPECT_THROW(with_pixel_type(PixelType::other, [](auto) {}), ImagingError);
}

}  // namespace
}  // namespace qv::imaging
