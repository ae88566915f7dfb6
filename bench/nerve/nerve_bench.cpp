// Times POST /volume/nerve_detect (a click on the right canal 10 mm behind its foramen) and
// POST /volume/nerve_auto (both canals from the foramen search) on a 600^3 jaw phantom (0.2 mm
// voxels), and reports the share of each request spent on the bone level and the rate of the
// trilinear sampler on a section stack of the traced size.
// Usage: nerve_bench [REPEATS]   (default 10)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/volume/volume.h"
#include "dicom_engine/nerve/nerve_fixtures.h"
#include "fixtures/phantom/phantom.h"
#include "http/serve.h"
#include "http/server.h"

#include "../common/measure.h"
#include "../common/phantom_ct.h"
#include "../common/route_times.h"

namespace {

using qv::bench::Clock;
using qv::bench::median;
using qv::bench::ms_since;

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 10;
    qv::phantom::Phantom p = qv::bench::generated(qv::bench::cube_phantom());
    auto volume = std::make_shared<const qv::sessions::Volume>(qv::nerve::testing::volume_of(p.voxels, p.spacing));
    auto arch = std::make_shared<const qv::sessions::Arch>(qv::nerve::testing::arch_of(p.truth["arch"]));
    qv::sessions::session()->set_volume(volume);
    qv::sessions::session()->set_arch(arch);

    // The right canal's centreline point 10 mm (in the axial plane) behind its foramen.
    const qv::Json& canal = p.truth["canals"]["right"];
    qv::Json start = canal["centreline"].back();
    for (const qv::Json& q : canal["centreline"])
        if (std::hypot(q[0].get<double>() - canal["foramen"][0].get<double>(),
                       q[1].get<double>() - canal["foramen"][1].get<double>()) <= 10.0) {
            start = q;
            break;
        }

    qv::http::App app("Quorvane", "0.1.10");
    app.include(qv::nerve::router());
    qv::test::Serving server(app);
    struct Route {
        const char* path;
        std::string body;
        int bone_levels;  // bone level computations per request
    };
    const std::vector<Route> routes = {{"/volume/nerve_detect", qv::Json{{"start", start}}.dump(), 1},
                                       {"/volume/nerve_auto", "{}", 1}};

    const double level_ms = qv::bench::median_ms(5, [&] { (void)qv::nerve::bone_level(*volume); });

    for (const Route& r : routes) {
        const auto warm = qv::bench::warm_post(server.client(), r.path, r.body);
        if (!warm) return 1;
        const qv::Json first = qv::Json::parse(*warm);
        if (first.contains("sides"))
            std::printf("%-24s %zu sides found\n", r.path, first["sides"].size());
        else
            std::printf("%-24s found %s, %zu points\n", r.path, first["found"].dump().c_str(),
                        first.value("points", qv::Json::array()).size());
        const auto timed = qv::bench::post_times_ms(server.client(), r.path, r.body, repeats);
        if (!timed) return 1;
        const std::vector<double>& times = *timed;
        qv::bench::print_spread(r.path, times, 1);
        std::printf("%-24s bone level %.1f ms x %d = %.0f%% of the median\n", "", level_ms, r.bone_levels,
                    100.0 * level_ms * r.bone_levels / median(times));
    }

    // The sampler on one trace's section stack: 77 sections of 83 x 51 cells across the arch.
    const qv::nerve::Sections sec = qv::nerve::section_centres(*arch, 27, -1);
    std::vector<double> xs, ys, zs;
    for (std::size_t k = 0; k < sec.size(); ++k)
        for (int i = 0; i < 83; ++i)
            for (int j = 0; j < 51; ++j) {
                const double t = -12.5 + 0.5 * j;
                xs.push_back((sec.cx[k] + sec.nx[k] * t) / volume->spacing[0]);
                ys.push_back((sec.cy[k] + sec.ny[k] * t) / volume->spacing[1]);
                zs.push_back((3.0 + 0.5 * i) / volume->spacing[2]);
            }
    std::vector<double> rates;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        const std::vector<float> out = qv::volume::trilinear(volume->array, xs, ys, zs, volume->lo);
        rates.push_back(static_cast<double>(out.size()) / (ms_since(t) / 1000.0));
    }
    std::printf("trilinear                %.1f million samples/s (batches of %zu)\n", median(rates) / 1e6, xs.size());
    return 0;
}
