// The automatic bone threshold on the jaw phantom's shrunk CT.
#include <gtest/gtest.h>

#include "dicom_engine/auto_arch/bone_threshold.h"
#include "fixtures/phantom/phantom.h"

namespace qv::auto_arch {
namespace {

// The CT shrunk 4 times per axis, each voxel the mean of its 4 x 4 x 4 block, as 32-bit floats.
Array3<float> shrink4(const Array3<std::int16_t>& a) {
    Array3<float> out(a.nz() / 4, a.ny() / 4, a.nx() / 4);
    for (std::size_t z = 0; z < out.nz(); ++z)
        for (std::size_t y = 0; y < out.ny(); ++y)
            for (std::size_t x = 0; x < out.nx(); ++x) {
                double sum = 0;
                for (std::size_t dz = 0; dz < 4; ++dz)
                    for (std::size_t dy = 0; dy < 4; ++dy)
                        for (std::size_t dx = 0; dx < 4; ++dx) sum += a(4 * z + dz, 4 * y + dy, 4 * x + dx);
                out(z, y, x) = static_cast<float>(sum / 64.0);
            }
    return out;
}

TEST(BoneThresholdOnThePhantom, LandsBetweenSoftTissueAndCortex) {
    phantom::Params params;
    params.voxel_mm = 0.4;
    const phantom::Phantom p = phantom::generate(params);
    const Array3<float> small = shrink4(p.voxels);
    const double t = bone_threshold(small);
    // Soft tissue 40, cancellous bone 500, cortex 1500; block means blur the edges between them.
    EXPECT_GT(t, phantom::HU_SOFT_TISSUE + 100.0) << "threshold " << t << " is inside soft tissue";
    EXPECT_LT(t, phantom::HU_CORTEX - 200.0) << "threshold " << t << " would miss the cortex";
    EXPECT_EQ(bone_threshold(small), t) << "the same array gives the same level";
}

}  // namespace
}  // namespace qv::auto_arch
