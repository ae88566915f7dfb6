// The automatic bone threshold on the jaw phantom's shrunk CT.
#include <gtest/gtest.h>

#include "dicom_engine/auto_arch/bone_threshold.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::auto_arch {
namespace {

TEST(BoneThresholdOnThePhantom, LandsBetweenSoftTissueAndCortex) {
    phantom::Params params;
    params.voxel_mm = 0.4;
    const phantom::Phantom p = phantom::generate(params);
    const Array3<float> small = qv::testing::block_means(p.voxels);
    const double t = bone_threshold(small);
    // Soft tissue 40, cancellous bone 500, cortex 1500; block means blur the edges between them.
    EXPECT_GT(t, phantom::HU_SOFT_TISSUE + 100.0) << "threshold " << t << " is inside soft tissue";
    EXPECT_LT(t, phantom::HU_CORTEX - 200.0) << "threshold " << t << " would miss the cortex";
    EXPECT_EQ(bone_threshold(small), t) << "the same array gives the same level";
}

}  // namespace
}  // namespace qv::auto_arch
