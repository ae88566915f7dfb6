// The automatic bone threshold on the jaw phantom's shrunk CT.
#include <gtest/gtest.h>

#include "dicom_engine/auto_arch/auto_arch.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::auto_arch {
namespace {

TEST(BoneThresholdOnThePhantom, IsTheRulesLevelBetweenSoftTissueAndCortex) {
    phantom::Params params;
    params.voxel_mm = 0.4;
    const phantom::Phantom p = phantom::generate(params);
    const Array3<float> small = qv::testing::block_means(p.voxels);
    ASSERT_EQ(small.shape(), (std::array<std::size_t, 3>{37, 50, 50}));
    const double t = bone_threshold(small);
    // Worked out apart from this code, in numpy on this same 37 x 50 x 50 float32 array: samples
    // a[::2, ::2, ::2]; air = np.percentile(samples, 1) = -1000; tissue = samples > air + 400 (10279
    // of 11875); np.histogram(tissue, 200) smoothed by np.convolve(counts, np.ones(5), 'same'); its
    // argmax bin's centre 66.11289 is the soft-tissue peak; the 1963 samples strictly between the
    // peak and peak + 2000 split by Otsu's rule over 128 float32 bins (near-best within 1e-9 of the
    // best score, the middle of their upper edges).
    EXPECT_NEAR(t, 897.147705078125, 1e-3);
    // Soft tissue 40, cancellous bone 500, cortex 1500; block means blur the edges between them.
    EXPECT_GT(t, phantom::HU_SOFT_TISSUE + 100.0) << "threshold " << t << " is inside soft tissue";
    EXPECT_LT(t, phantom::HU_CORTEX - 200.0) << "threshold " << t << " would miss the cortex";
    EXPECT_EQ(bone_threshold(small), t) << "the same array gives the same level";
}

}  // namespace
}  // namespace qv::auto_arch
