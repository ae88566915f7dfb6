// Times POST /segment/bone for the mandible, the maxilla and the threshold bone on the 600 x 600 x 450
// jaw phantom at 0.2 mm through the real server, with the phantom's teeth as tooth segments, beside
// the bone grid alone (the floor every bone mask pays: one pass over the whole CT). Then the steps in
// process: the bone grid, the closing with its hole filling, and the erosion, reconstruction and
// dilation of the lower jaw. Peak memory is the process's, phantom included.
// Usage: bone_seg_bench [REPEATS]   (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "dicom_engine/bone_seg/bone_seg.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/http.h"
#include "http/serve.h"
#include "http/server.h"

#include "../common/measure.h"
#include "../common/phantom_ct.h"

namespace {

using qv::Json;
using qv::bench::median_ms;

using qv::bench::peak_resident_mb;

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    qv::phantom::Phantom p = qv::bench::generated(qv::bench::clinic_size_phantom());

    const qv::Array3<std::int16_t>& a = p.voxels;
    std::vector<double> sample;
    for (std::size_t z = 0; z < a.nz(); z += 4)
        for (std::size_t y = 0; y < a.ny(); y += 4)
            for (std::size_t x = 0; x < a.nx(); x += 4) sample.push_back(a(z, y, x));
    auto volume = std::make_shared<qv::sessions::Volume>(qv::testing::loaded_volume(
        a, p.spacing, qv::testing::rounded_block_means(a), qv::percentile(sample, 1.0), qv::percentile(sample, 99.5)));
    volume->file = "bone-seg-bench.npy";
    qv::sessions::session()->set_volume(volume);

    // The teeth as two tooth segments, one per jaw, from the phantom's tooth tissues.
    const double occlusal = (p.truth["crest_z"]["lower"].get<double>() + p.truth["crest_z"]["upper"].get<double>()) / 2;
    for (const bool upper : {true, false}) {
        qv::imaging::PlacedMask m{qv::imaging::Mask3(a.nz(), a.ny(), a.nx()), p.spacing, {0, 0, 0}};
        for (std::size_t z = 0; z < a.nz(); ++z)
            for (std::size_t i = 0; i < a.ny() * a.nx(); ++i) {
                const int v = a.slice(z)[i];
                const bool tooth = v > 1650 && v < 3000;  // dentin and enamel, noise included
                m.array.data()[z * a.ny() * a.nx() + i] = tooth && ((double(z) * p.spacing[2] > occlusal) == upper);
            }
        qv::segment::add("tooth", m, upper ? 11 : 41);
    }

    qv::http::App app("Quorvane", "0.1.10");
    app.include(qv::segment::router());
    qv::test::Serving server(app);
    auto client = server.new_client();
    client->set_read_timeout(120, 0);

    const double grey = 250.0;
    const qv::segment::Ct ct = qv::segment::take_ct();
    const double grid = median_ms(repeats, [&] { qv::bone_seg::_grid(ct.full, ct.spacing); });
    std::printf("bone grid alone (floor)         median %8.1f ms\n", grid);
    struct Route {
        const char* kind;
        double grey;
    };
    for (const Route& r : {Route{"mandible", grey}, Route{"maxilla", grey}, Route{"custom", 1000.0}}) {
        const double lv = (r.grey - volume->lo) / (volume->hi - volume->lo) * 100.0;
        const std::string body = Json{{"kind", r.kind}, {"level", lv}}.dump();
        const double ms = median_ms(repeats, [&] {
            auto answer = client->Post("/segment/bone", body, "application/json");
            if (!answer || answer->status != 200) {
                std::fprintf(stderr, "%s failed: %s\n", r.kind, answer ? answer->body.c_str() : "no answer");
                std::exit(1);
            }
        });
        std::printf("POST /segment/bone %-12s median %8.1f ms   x%.1f of the grid   peak %.0f MB\n", r.kind, ms, ms / grid,
                    peak_resident_mb());
    }

    // The steps of the lower jaw, in process.
    const qv::imaging::PlacedGrey g = qv::bone_seg::_grid(ct.full, ct.spacing);
    qv::bone_seg::Carving teeth;
    qv::segment::with_store([&](qv::segment::Store& s) {
        for (const auto& rec : s.segs)
            if (rec.kind == "tooth") teeth.push_back(rec.placed());
    });
    qv::imaging::Mask3 bone;
    const double candidate = median_ms(repeats, [&] {
        bone = qv::bone_seg::_without_teeth(g.array, ct.small, grey, g.spacing, g.first, teeth);
    });
    const double solid = median_ms(repeats, [&] { qv::bone_seg::_solid(bone, g.spacing); });
    qv::imaging::Mask3 eroded, grown;
    const double erode = median_ms(repeats, [&] { eroded = qv::imaging::erode(bone, qv::imaging::Kernel::ball(1)); });
    const double reconstruct = median_ms(repeats, [&] {
        grown = qv::imaging::reconstruct_by_dilation(eroded, bone, qv::imaging::Connectivity::face);
    });
    const double dilate = median_ms(repeats, [&] { qv::imaging::dilate(grown, qv::imaging::Kernel::ball(1)); });
    const double largest = median_ms(repeats, [&] { qv::bone_seg::_largest(bone); });
    std::printf("bone grid %zu x %zu x %zu at %.2f mm\n", g.array.nx(), g.array.ny(), g.array.nz(), g.spacing[0]);
    std::printf("  _grid %.1f ms, candidate bone with teeth carved %.1f ms, _solid %.1f ms\n", grid, candidate, solid);
    std::printf("  erode %.1f ms, reconstruct %.1f ms, dilate %.1f ms, _largest %.1f ms\n", erode, reconstruct, dilate,
                largest);
    std::printf("peak %.0f MB\n", peak_resident_mb());
    return 0;
}
