// Times POST /segment/all-teeth and POST /segment/tooth on the 600 x 600 x 450 jaw phantom at 0.2 mm
// through the real server, beside the cut of the teeth's working grid alone (the floor every teeth
// segmentation pays: the one read of the box from the CT). The first all-teeth request also builds
// the teeth distance map, as a user's first request does; later ones find it cached. Then the steps
// of one segmentation in process. Peak memory is the process's, phantom included.
// Usage: teeth_bench [REPEATS]   (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/measure.h"
#include "bench/common/phantom_ct.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/http.h"
#include "http/serve.h"
#include "http/server.h"

using qv::Json;
using qv::bench::Clock;
using qv::bench::peak_resident_mb;

using qv::bench::median_ms;
using qv::bench::ms_since;

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    qv::phantom::Params params = qv::bench::clinic_size_phantom();
    params.metal_crown = 26;
    params.metal_saturates = true;
    params.enamel_mm = 1.0;
    qv::phantom::Phantom p = qv::bench::generated(params);

    const qv::Array3<std::int16_t>& a = p.voxels;
    auto volume = std::make_shared<qv::sessions::Volume>(
        qv::testing::loaded_volume(a, p.spacing, qv::testing::rounded_block_means(a), -1000, 3000));
    volume->file = "teeth-bench.npy";
    qv::sessions::session()->set_volume(volume);

    qv::http::App app("Quorvane", "0.1.10");
    app.include(qv::segment::router());
    qv::test::Serving server(app);
    auto client = server.new_client();
    client->set_read_timeout(300, 0);
    const auto post = [&](const char* path, const std::string& body) {
        auto answer = client->Post(path, body, "application/json");
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "%s failed: %s\n", path, answer ? answer->body.c_str() : "no answer");
            std::exit(1);
        }
        return Json::parse(answer->body);
    };

    const auto first = Clock::now();
    const Json found = post("/segment/all-teeth", "{}");
    const double first_ms = ms_since(first);

    // The floor: the working grid's cut alone, over the same box as the segmentation's.
    const qv::segment::Ct ct = qv::segment::take_ct();
    const auto dm = qv::matching::distance_map(*volume, true);
    qv::imaging::Point3 lo = dm->teeth_pts[0], hi = lo;
    for (const auto& q : dm->teeth_pts)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
    qv::imaging::PlacedGrey grid;
    const double floor = median_ms(repeats, [&] {
        grid = qv::teeth_seg::crop_and_shrink(ct.full, ct.spacing, {lo[0] - 6, lo[1] - 6, lo[2] - 2},
                                              {hi[0] + 6, hi[1] + 6, hi[2] + 2});
    });
    std::printf("working grid %zu x %zu x %zu at %.2f mm; its cut alone (floor) median %8.1f ms\n", grid.array.nx(),
                grid.array.ny(), grid.array.nz(), grid.spacing[0], floor);
    std::printf("POST /segment/all-teeth first (with the distance map) %8.1f ms   x%.1f of the floor   %zu teeth\n",
                first_ms, first_ms / floor, found["found"].size());
    const double all = median_ms(repeats, [&] { post("/segment/all-teeth", "{}"); });
    std::printf("POST /segment/all-teeth            median %8.1f ms   x%.1f of the floor   peak %.0f MB\n", all,
                all / floor, peak_resident_mb());

    // A click 1 mm into the crown of 35 from its tip.
    std::string click;
    for (const auto& t : p.truth["teeth"])
        if (t["fdi"] == 35) {
            const Json& top = t["crown_top"];
            click = Json{{"fdi", 35}, {"p", Json::array({top[0], top[1], top[2].get<double>() - 1.0})}}.dump();
        }
    const double tooth = median_ms(repeats, [&] { post("/segment/tooth", click); });
    std::printf("POST /segment/tooth                median %8.1f ms   x%.1f of the floor   peak %.0f MB\n", tooth,
                tooth / floor, peak_resident_mb());

    // The steps of one segmentation, in process (the distance map cached), each beside the floor and
    // with its share of their sum.
    qv::teeth_seg::TeethTimes times;
    const auto start = Clock::now();
    qv::segment::store_all_teeth(ct, {}, nullptr, &times);
    const double whole = ms_since(start);
    const std::pair<const char*, double> steps[] = {
        {"crop", times.crop},           {"grey levels", times.levels},
        {"crown rows", times.rows},     {"tooth mask", times.mask},
        {"jaw split", times.jaws},      {"seeds", times.seeds},
        {"watershed and split", times.split}, {"records and numbering", times.numbering}};
    double sum = 0;
    for (const auto& [name, seconds] : steps) sum += seconds;
    std::printf("steps of one segmentation in process, %.0f ms in all (x%.1f of the floor):\n", whole, whole / floor);
    for (const auto& [name, seconds] : steps)
        std::printf("  %-22s %8.0f ms   x%5.2f of the floor   %4.1f %%\n", name, seconds * 1e3, seconds * 1e3 / floor,
                    100.0 * seconds / sum);
    std::printf("peak %.0f MB\n", peak_resident_mb());
    return 0;
}
