// The three-dimensional signed Maurer distance against ITK's SignedMaurerDistanceMapImageFilter, bit
// for bit, with every setting the callers use, on random masks, one large enough to be spread over
// threads, and on the masks that have no site at all.
#include <gtest/gtest.h>

#include <itkImage.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <cstring>
#include <random>
#include <string>

#include "imaging/itk.h"

namespace qv::imaging {
namespace {

// Runs ITK's filter as the reference: copies the mask into an ITK image, applies the four options
// and copies the result back. ITK takes sizes as x, y, z while the arrays are built as z, y, x.
// The flat copies line up because both buffers run x fastest.
Array3<float> itk_distance(const Mask3& mask, const DistanceOptions& o, const Spacing& spacing) {
    using In = itk::Image<std::uint8_t, 3>;
    using Out = itk::Image<float, 3>;
    auto image = In::New();
    In::RegionType region;
    region.SetSize({mask.nx(), mask.ny(), mask.nz()});
    image->SetRegions(region);
    image->Allocate();
    // Set in every case, so that a run with use_image_spacing off also shows that the spacing is
    // ignored.
    image->SetSpacing(spacing.data());
    std::copy(mask.data(), mask.data() + mask.size(), image->GetBufferPointer());
    auto filter = itk::SignedMaurerDistanceMapImageFilter<In, Out>::New();
    filter->SetInput(image);
    filter->SetInsideIsPositive(o.inside_is_positive);
    filter->SetSquaredDistance(o.squared_distance);
    filter->SetUseImageSpacing(o.use_image_spacing);
    filter->SetBackgroundValue(static_cast<std::uint8_t>(o.background_value));
    filter->Update();
    Array3<float> out(mask.nz(), mask.ny(), mask.nx());
    std::copy(filter->GetOutput()->GetBufferPointer(), filter->GetOutput()->GetBufferPointer() + out.size(), out.data());
    return out;
}

// Random blobs: voxels set with `density`, then grown so that the mask has insides deeper than one
// voxel; `values` above 1 mark some object voxels 2 (a background value of 2 makes them background).
Mask3 blobs(std::size_t nz, std::size_t ny, std::size_t nx, double density, unsigned seed) {
    // A fixed seed gives the same mask on every run, so a reported voxel can be looked up again.
    std::mt19937 rng(seed);
    std::bernoulli_distribution set(density), two(0.3);
    Mask3 m(nz, ny, nx);
    for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = set(rng);
    m = dilate(m, Kernel::ball(2));
    // Marked after the dilation, so the 2s are single voxels scattered through the blobs, about
    // three in ten. Only set voxels draw from the generator. At density 0 nothing is set and the
    // mask stays all zero.
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m.data()[i] && two(rng)) m.data()[i] = 2;
    return m;
}

TEST(MaurerDistance, MatchesItkBitForBit) {
    struct Case {
        std::array<std::size_t, 3> shape;  // z, y, x
        double density;
    };
    // The third shape is a single slice, the fourth has 70 x 61 x 83 = 354,410 voxels, and the
    // last has density 0 and so an empty mask.
    const Case cases[] = {{{23, 19, 29}, 0.01}, {{9, 40, 33}, 0.04}, {{1, 17, 21}, 0.05}, {{70, 61, 83}, 0.002},
                          {{5, 4, 3}, 0.0}};
    const Spacing spacings[] = {{1.0, 1.0, 1.0}, {0.3, 0.25, 0.4}, {0.2, 0.2, 0.2}};
    unsigned seed = 3;
    for (const Case& c : cases) {
        // One mask for each shape, with seeds 3 to 7, shared by its 3 x 16 = 48 combinations of
        // spacing and options.
        const Mask3 mask = blobs(c.shape[0], c.shape[1], c.shape[2], c.density, seed++);
        for (const Spacing& sp : spacings)
            for (int bits = 0; bits < 16; ++bits) {
                // Each bit of the counter is one option: bits 5 is binary 0101, so inside positive
                // and image spacing on, squared off, background 0.
                DistanceOptions o;
                o.inside_is_positive = bits & 1;
                o.squared_distance = bits & 2;
                o.use_image_spacing = bits & 4;
                o.background_value = bits & 8 ? 2.0 : 0.0;
                const Array3<float> ours = signed_maurer_distance(mask, o, sp);
                const Array3<float> theirs = itk_distance(mask, o, sp);
                const std::string what = std::to_string(c.shape[2]) + "x" + std::to_string(c.shape[1]) + "x" +
                                         std::to_string(c.shape[0]) + " spacing " + std::to_string(sp[0]) +
                                         " options " + std::to_string(bits);
                // Comparing bytes tells 0.0 from -0.0, which == would call equal. The first
                // differing voxel ends the whole test.
                for (std::size_t i = 0; i < ours.size(); ++i)
                    ASSERT_EQ(0, std::memcmp(&ours.data()[i], &theirs.data()[i], sizeof(float)))
                        << what << ", voxel " << i << " mask " << int(mask.data()[i]) << ": " << ours.data()[i] << " against ITK's " << theirs.data()[i];
            }
    }
}

TEST(MaurerDistance, AFullMaskHasNoSiteAsInItk) {
    Mask3 full(4, 5, 6);
    // Every voxel holds the same value, so no boundary exists from which a distance could be
    // measured.
    std::fill(full.data(), full.data() + full.size(), std::uint8_t{1});
    for (bool squared : {false, true}) {
        DistanceOptions o;
        o.squared_distance = squared;
        // Our call leaves the spacing to its default, which has to agree with the unit spacing
        // handed to ITK.
        const Array3<float> ours = signed_maurer_distance(full, o), theirs = itk_distance(full, o, {1.0, 1.0, 1.0});
        EXPECT_EQ(0, std::memcmp(ours.data(), theirs.data(), ours.size() * sizeof(float))) << "squared " << squared;
    }
}

}  // namespace
}  // namespace qv::imaging
