// Times the paths a user waits on along the arch, on the 600^3 jaw phantom (0.2 mm voxels): the
// panoramic at its default thickness, the tangential plane, the cross-section (each through to the
// PNG), the drawn arch itself and the automatic lower arch. Prints the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "core/png.h"
#include "dicom_engine/advanced/advanced.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/volume/volume.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"

#include "../common/measure.h"
#include "../common/phantom_ct.h"

using namespace qv;

using bench::median_ms;

// The targets are only printed beside the medians, so a slow run still returns 0.
int main() {
    phantom::Phantom p = bench::generated(bench::cube_phantom());
    auto v = std::make_shared<sessions::Volume>(
        qv::testing::loaded_volume(p.voxels, p.spacing, qv::testing::block_means(p.voxels), -1000, 2600));
    // Has to come before the automatic arch below, which takes no volume as an argument; the other
    // calls are handed *v directly.
    sessions::session()->set_volume(v);

    std::vector<advanced::Point2> points;
    const auto& ax = p.truth["arch"]["x"];
    const auto& ay = p.truth["arch"]["y"];
    // Every tenth point of the true arch stands in for the user's clicks. Its coordinates are
    // divided by the voxel size to give voxel positions: 42 mm at 0.2 mm becomes 210.
    for (std::size_t k = 0; k < ax.size(); k += 10)
        points.push_back({ax[k].get<double>() / p.spacing[0], ay[k].get<double>() / p.spacing[1]});
    double length = 0;
    advanced::Arch arch;
    // make_arch answers with a variant, and std::get throws if it does not hold an arch, so a
    // refused arch ends the run instead of being timed. With 20 runs the median is the 11th
    // smallest time.
    const double arch_ms = median_ms(20, [&] { arch = std::get<advanced::Arch>(advanced::make_arch(points, v->spacing, length)); });
    const std::size_t n = arch.x.size();

    std::size_t bytes = 0;
    // Grey mapping and encoding count towards each time that goes through here. Each call
    // overwrites bytes, which therefore holds only the last picture's size.
    auto png = [&](const Image2<float>& im) {
        bytes = encode_png_grey(advanced::reformat_view(im, *v), volume::VIEW_PNG_LEVEL).size();
    };
    const double pano_ms = median_ms(9, [&] { png(advanced::panoramic_image(*v, arch, advanced::PANORAMIC_THICKNESS)); });
    // Copied now, because the tangential and cross-section runs below overwrite bytes.
    const std::size_t pano_bytes = bytes;
    // n / 3 is an integer division that picks a sample a third of the way along the arch: 200 of
    // 600. The cross-section uses the same sample, so both planes are cut at one place.
    const double tangential_ms = median_ms(21, [&] {
        png(advanced::tangential_image(*v, arch, static_cast<std::int64_t>(n / 3), 30.0, advanced::TANGENTIAL_HALF_WIDTH));
    });
    const double cross_ms = median_ms(21, [&] {
        png(advanced::cross_image(*v, arch, static_cast<std::int64_t>(n / 3), advanced::CROSS_HALF_WIDTH));
    });
    // The share of the voxel look-ups alone, without the grey map and the PNG.
    const double cross_gather_ms = median_ms(21, [&] {
        // The column count is stored only so that the image is used; from here on bytes is no
        // longer a PNG size.
        bytes = advanced::cross_image(*v, arch, static_cast<std::int64_t>(n / 3), advanced::CROSS_HALF_WIDTH).cols;
    });
    auto_arch::Proposal proposal;
    const double auto_ms = median_ms(7, [&] { proposal = auto_arch::auto_arch(); });

    std::printf("threads %u, volume 600^3 int16 at 0.2 mm, arch of %zu samples (%.1f mm)\n",
                std::thread::hardware_concurrency(), n, length);
    std::printf("drawn arch (POST /volume/arch work)     %8.2f ms\n", arch_ms);
    // The thicknesses, half widths and layer count in these labels are fixed text and do not
    // follow the constants passed above.
    std::printf("panoramic, 10 mm (33 layers), PNG       %8.2f ms  (%zu bytes)   target < 150 ms\n", pano_ms, pano_bytes);
    std::printf("tangential, 30 mm half width, PNG       %8.2f ms                 target < 20 ms\n", tangential_ms);
    std::printf("cross-section, 25 mm half width, PNG    %8.2f ms                 target < 20 ms\n", cross_ms);
    std::printf("  of which the voxel look-ups           %8.2f ms\n", cross_gather_ms);
    std::printf("automatic arch                          %8.2f ms  (found %s)     target < 1000 ms\n", auto_ms,
                proposal.found ? "yes" : "no");
    return 0;
}
