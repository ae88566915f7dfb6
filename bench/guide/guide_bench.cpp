// Times POST /guide/build for a full-arch guide with four implants at 0.2 mm (with the builder's
// stages) and GET /guide/overlay at 1600 x 1600, through the real server. Floors in the same run:
// the signed distance map alone on the guide's grid, and the PNG encoding alone of the overlay.
// Usage: guide_bench [REPEATS]   (default 5 builds, 20 x REPEATS overlays)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "core/png.h"
#include "dicom_engine/guide/grid.h"
#include "dicom_engine/guide/guide.h"
#include "dicom_engine/guide/guide_fixtures.h"
#include "http/serve.h"
#include "http/server.h"

namespace {

using qv::bench::Clock;
using qv::bench::since;

// Median and 95th percentile, in whatever unit the times came in: seconds for the builds,
// milliseconds for the overlays.
struct Spread {
    double median = 0, p95 = 0;
};
// Takes a copy, so the caller's times keep their order, and needs at least one time. Ranks are
// rounded down: of 5 builds, p95 is at index 3 (0.95 * 4 = 3.8), the second slowest; of 100
// overlays it is at index 94.
Spread spread(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[static_cast<std::size_t>(q * static_cast<double>(t.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

}  // namespace

// Returns 1 as soon as a build or overlay request fails; a missed target shows only in the printed
// lines.
int main(int argc, char** argv) {
    namespace g = qv::guide;
    namespace gt = qv::guide::testing;
    // At least one repeat, so that the lists handed to spread are not empty; an argument that is
    // not a number counts as 1.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("cores: %u\n", std::thread::hardware_concurrency());

    // A full arch of crowns on a 0.2 mm surface (about 160 000 triangles), four implants.
    gt::Folder folder;
    const std::string scan = folder.path("arch.stl");
    // 70 mm by 45 mm in steps of 0.2 mm is 350 x 225 cells, which at two triangles each gives 157
    // 500.
    const auto tris = gt::height_field(-35, 35, -25, 20, 0.2, [](double x, double y) {
        double z = 0.0;
        // Eleven crowns, at 190, 205 and so on up to 340. Each is a bump 4 mm high that has fallen
        // to about 2.4 mm at 2 mm from its centre. Taking the maximum instead of the sum keeps
        // neighbouring bumps from piling up.
        for (double d = 190; d <= 350.1; d += 15) {
            const auto c = gt::arch_point(d);
            const double r2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]);
            z = std::max(z, 4.0 * std::exp(-r2 / 8.0));
        }
        return z;
    });
    gt::write_bytes(scan, gt::stl_bytes(tris));
    // 205 and 250 fall on crown centres, 290 and 335 between two crowns.
    const std::vector<std::array<double, 2>> sites{gt::arch_point(205), gt::arch_point(250), gt::arch_point(290),
                                                   gt::arch_point(335)};
    std::printf("scan: %zu triangles\n", tris.size());

    qv::http::App app("Quorvane", "0.1.10");
    app.include(g::router());
    qv::test::Serving server(app);
    const std::string body = gt::request(scan, sites).dump();

    std::vector<double> builds;
    std::size_t bytes = 0;
    std::string dims;
    // One run more than is counted, since the first is dropped. bytes and dims are left holding
    // the last answer's values.
    for (int i = 0; i < repeats + 1; ++i) {
        const auto start = Clock::now();
        auto r = server.client().Post("/guide/build", body, "application/json");
        const double s = since(start);
        if (!r || r->status != 200) {
            std::fprintf(stderr, "build failed: %s\n", r ? r->body.c_str() : "no answer");
            return 1;
        }
        if (i > 0) builds.push_back(s);  // the first run warms the file cache
        bytes = r->body.size();
        dims = r->get_header_value("X-Dims");
    }
    // The same request built once more without the server, because the stage times come back only
    // through st. They are from this single build, not medians. The guide is kept for its voxel
    // size and for the overlay floor below.
    g::BuildStats st;
    const g::Guide guide = g::build(gt::record(scan, sites), &st);
    // The first factor is cast so that the whole product is computed in double.
    const double voxels = static_cast<double>(st.dims[0]) * st.dims[1] * st.dims[2];
    std::printf("grid %s = %.1f M voxels, h %.3f mm, answer %.1f MB\n", dims.c_str(), voxels / 1e6, guide.h,
                static_cast<double>(bytes) / 1e6);
    std::printf("stages (in process): points %.3f s, outline and box %.3f s, height map and solid %.3f s, "
                "distance %.3f s, shell %.3f s, sleeves %.3f s, largest piece %.3f s\n",
                st.points, st.outline, st.height_map, st.distance, st.shell, st.sleeves, st.pieces);

    // Floor: the distance map alone on a solid of the same grid.
    qv::Array3<std::uint8_t> solid(st.dims[2], st.dims[1], st.dims[0]);
    // Array3 takes its sizes as z, y, x while dims is x, y, z, and a layer is dims[0] * dims[1]
    // voxels. Filling the lower half of the layers gives the map a boundary to measure from: 50 of
    // 101.
    for (std::size_t k = 0; k < st.dims[2] / 2; ++k)
        std::fill_n(solid.data() + k * st.dims[0] * st.dims[1], st.dims[0] * st.dims[1], 1);
    // The solid is filled before the clock starts. The map is timed once, so the ratio below sets
    // a median against a single run.
    const auto d0 = Clock::now();
    const auto dist = g::signed_distance_mm(solid, guide.h);
    const double distance_floor = since(d0);
    const Spread b = spread(builds);
    std::printf("POST /guide/build      median %7.3f s   p95 %7.3f s   (n = %zu; target < 2 s)\n", b.median, b.p95,
                builds.size());
    std::printf("distance map alone     %7.3f s   build / distance map = %.2f\n", distance_floor,
                b.median / distance_floor);

    // The overlay: an axial plane through the shell and an oblique one, 1600 x 1600 at 0.05 mm.
    const std::vector<std::string> planes = {
        "ox=0&oy=-5&oz=2&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=0.05&pv=0.05&w=1600&h=1600",
        "ox=0&oy=-5&oz=2&ux=0.8&uy=0.6&uz=0&vx=0&vy=0.6&vz=-0.8&ph=0.05&pv=0.05&w=1600&h=1600",
    };
    for (const auto& q : planes) {
        std::vector<double> times;
        std::size_t png_bytes = 0;
        for (int i = 0; i < 20 * repeats + 1; ++i) {
            const auto start = Clock::now();
            // The query describes only the plane, so the guide has to be in place already; this is
            // why the overlays come after the builds.
            auto r = server.client().Get("/guide/overlay?" + q);
            const double s = since(start);
            if (!r || r->status != 200) return 1;
            if (i > 0) times.push_back(s * 1e3);
            png_bytes = r->body.size();
        }
        // Floor: encoding the same picture alone.
        g::OverlayPlane plane;
        // The pattern matches the fields in exactly the order the planes are written, and sscanf
        // stops at the first that differs, so both must change together. The width and height are
        // not read here but set on the next line.
        std::sscanf(q.c_str(), "ox=%lf&oy=%lf&oz=%lf&ux=%lf&uy=%lf&uz=%lf&vx=%lf&vy=%lf&vz=%lf&ph=%lf&pv=%lf", &plane.ox,
                    &plane.oy, &plane.oz, &plane.ux, &plane.uy, &plane.uz, &plane.vx, &plane.vy, &plane.vz, &plane.ph,
                    &plane.pv);
        plane.w = plane.h = 1600;
        // Drawn from the in-process guide and outside the clock, so that only the encoding is
        // timed below.
        const auto image = g::overlay_image(&guide, plane);
        std::vector<double> encode;
        for (int i = 0; i < 10; ++i) {
            const auto e0 = Clock::now();
            auto png = qv::encode_png_rgba(image.pixels.data()->data(), image.rows, image.cols, 6);
            encode.push_back(since(e0) * 1e3);
        }
        const Spread o = spread(times), e = spread(encode);
        // The label depends on the text uy=0.6 in the query; a new plane without it would be
        // printed as axial.
        std::printf("GET /guide/overlay %s  median %6.2f ms  p95 %6.2f ms  (n = %zu, PNG %zu bytes; target p95 < 30 ms)\n",
                    q.find("uy=0.6") != std::string::npos ? "oblique" : "axial  ", o.median, o.p95, times.size(),
                    png_bytes);
        std::printf("    PNG encoding alone  median %6.2f ms   overlay / encoding = %.2f\n", e.median, o.median / e.median);
    }
    (void)dist;
    return 0;
}
