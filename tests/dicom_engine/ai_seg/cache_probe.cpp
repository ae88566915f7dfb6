// A program of its own that looks up the AI job of a CT as a fresh run of the server would: it is
// given the per-user data folder and the series, and prints what the job table finds for it.
// Usage: cache_probe DATA_DIR SOURCE
#include <cstdio>

#include "dicom_engine/ai_seg/ai_seg.h"
#include "platform/fake_platform.h"

int main(int argc, char** argv) {
    using namespace qv;
    if (argc != 3) return 2;
    testing::FakePlatformScope fake;
    fake->data_dir = argv[1];
    // The grid of the routes' band CT: 40 x 36 x 30 voxels at 0.5 mm.
    auto volume = std::make_shared<sessions::Volume>();
    volume->array = Array3<std::int16_t>(30, 36, 40);
    volume->spacing = {0.5, 0.5, 0.5};
    volume->source = argv[2];
    sessions::session()->set_volume(volume);
    const auto job = ai_seg::_job();
    if (!job) {
        std::printf("none\n");
        return 0;
    }
    const ai_seg::JobView v = job->view();
    std::printf("%s %d/%d %lld\n", v.state.c_str(), v.done, v.total, v.seconds ? *v.seconds : -1LL);
    return 0;
}
