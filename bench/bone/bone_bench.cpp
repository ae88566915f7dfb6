// Times POST /volume/bone, /volume/implant_check and /implant/sinus on a 600^3 jaw phantom (0.2 mm
// voxels) with the missing upper first molar, the site under the sinus: every request samples the
// section, outlines the bone, and for the bone route searches the sinus floor.
// Usage: bone_bench [REPEATS]   (default 60)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dicom_engine/bone/bone.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/phantom/phantom.h"
#include "http/serve.h"
#include "http/server.h"

#include "../common/measure.h"
#include "../common/phantom_ct.h"
#include "../common/route_times.h"

// Stops with 1 at the first route that is not answered with 200; the routes before it have already
// printed their lines.
int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 60;
    qv::phantom::Params params = qv::bench::cube_phantom();
    // Set before the phantom is generated, because the site used by all three requests is read
    // from its truth below.
    params.missing_tooth = 26;
    qv::phantom::Phantom p = qv::bench::generated(params);

    auto volume = std::make_shared<qv::sessions::Volume>();
    volume->array = p.voxels;
    volume->spacing = p.spacing;
    // The requests carry only positions, directions and sizes, so the volume has to be in the
    // session before the first post.
    qv::sessions::session()->set_volume(volume);

    const qv::Json& site = p.truth["missing_tooth"];
    const double x = site["site"][0], y = site["site"][1], crest = site["crest_z"];
    const double bx = site["buccal"][0], by = site["buccal"][1];
    // e1 is the buccal direction turned a quarter turn in the axial plane, so the two are
    // perpendicular: buccal (0, 1) gives e1 = (1, 0, 0) and e2 = (0, 1, 0).
    const qv::Json e1 = qv::Json::array({by, -bx, 0.0}), e2 = qv::Json::array({bx, by, 0.0});
    const qv::Json e3 = qv::Json::array({0.0, 0.0, -1.0});

    // The centre lies 5 mm from the crest along e3: a crest at z = 40 gives 35.
    qv::Json bone = {{"center", qv::Json::array({x, y, crest - 5.0})}, {"e1", e1}, {"e2", e2}, {"e3", e3}};
    qv::Json implant = {{"platform", qv::Json::array({x, y, crest})}, {"e2", e2}, {"e3", e3},
                        {"diameter", 4.0}, {"length", 10.0}};
    // A copy, so the two extra fields do not reach the implant_check body.
    qv::Json sinus = implant;
    sinus["lateral"] = 1.0;
    sinus["apical"] = 1.0;

    qv::http::App app("Quorvane", "0.1.10");
    app.include(qv::bone::router());
    qv::test::Serving server(app);
    struct Route {
        const char* path;
        std::string body;
    };
    // The bodies are turned into text here, once, which keeps that work out of the timed posts.
    const std::vector<Route> routes = {
        {"/volume/bone", bone.dump()}, {"/volume/implant_check", implant.dump()}, {"/implant/sinus", sinus.dump()}};
    for (const Route& r : routes) {
        const auto warm = qv::bench::warm_post(server.client(), r.path, r.body);
        if (!warm) return 1;
        const auto timed = qv::bench::post_times_ms(server.client(), r.path, r.body, repeats);
        if (!timed) return 1;
        const std::vector<double>& times = *timed;
        // The untimed first post is not in the count. With 60 times the median is the 30th
        // smallest and p95 the 57th, since ranks are rounded down.
        qv::bench::print_spread(r.path, times, 2);
    }
    return 0;
}
