// Times the segment routes a user waits on, through the real server, on the 600 x 600 x 450 jaw
// phantom (0.2 mm voxels) holding 35 segments: one box per phantom tooth from crown to apex on a
// 0.3 mm grid (padded with extra boxes to 33) and two jaw-sized bands around the arch on a 0.4 mm grid.
//   - GET /segment/overlay at 1600 x 1600 on an axial, a coronal and an oblique plane through the
//     teeth, beside the same request with every segment hidden (the PNG and HTTP floor);
//   - POST /segment/brush, 10 points of radius 3 mm, on a tooth and on the mandible (each stroke
//     keeps the old mask for undo), beside GET /segment/list;
//   - GET /segment/list beside a request the server answers 404 (the HTTP floor);
//   - GET /segment/mask of the mandible beside an in-process copy of the same bytes;
//   - POST /segment/save-training of the 33 teeth beside the same sample computed in process (the
//     files' compression makes the rest), and the sample's files written in process by ITK's
//     compressing writer (the peer).
// Usage: segment_bench [REPEATS]   (default 40)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/png.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/phantom/phantom.h"
#include "http/http.h"
#include "http/serve.h"
#include "http/server.h"
#include "imaging/itk.h"
#include "../common/measure.h"
#include "../common/phantom_ct.h"

namespace {

using qv::bench::Clock;
using qv::Json;

using qv::bench::ms_since;
using Figures = qv::bench::Spread;
void report(const char* name, const Figures& f, const Figures* floor = nullptr) {
    std::printf("%-34s median %7.2f ms   p95 %7.2f ms", name, f.median, f.p95);
    if (floor) std::printf("   x%.1f of floor (median %.2f ms)", f.median / floor->median, floor->median);
    std::printf("\n");
}

template <class F>
Figures time_it(int repeats, F&& f) {
    f();
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(ms_since(start));
    }
    return qv::bench::spread(std::move(t));
}

// Ends the run when a request fails, so that no figure is printed for a failing route.
void check(const httplib::Result& r, int status, const char* what) {
    if (!r || r->status != status) {
        std::fprintf(stderr, "%s failed: %s\n", what, r ? r->body.c_str() : "no answer");
        std::exit(1);
    }
}

qv::imaging::PlacedMask tooth_box(const Json& tooth) {
    const double vox = 0.3;
    const double z0 = std::min({tooth["apex_z"].get<double>(), tooth["crown_box"]["min"][2].get<double>()});
    const double z1 = std::max({tooth["apex_z"].get<double>(), tooth["crown_box"]["max"][2].get<double>()});
    const double x0 = tooth["crown_box"]["min"][0], y0 = tooth["crown_box"]["min"][1];
    const double x1 = tooth["crown_box"]["max"][0], y1 = tooth["crown_box"]["max"][1];
    const auto n = [&](double a, double b) { return std::size_t(std::ceil((b - a) / vox)) + 1; };
    qv::imaging::PlacedMask m{qv::imaging::Mask3(n(z0, z1), n(y0, y1), n(x0, x1)), {vox, vox, vox}, {x0, y0, z0}};
    std::fill_n(m.array.data(), m.array.size(), std::uint8_t{1});
    return m;
}

// Voxels within 7 mm of the arch in the axial plane, between two heights: a jaw-sized band.
qv::imaging::PlacedMask jaw_band(const Json& arch, double z0, double z1) {
    const double vox = 0.4;
    const std::vector<double> ax = arch["x"], ay = arch["y"];
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (std::size_t i = 0; i < ax.size(); ++i) {
        x0 = std::min(x0, ax[i] - 8), x1 = std::max(x1, ax[i] + 8);
        y0 = std::min(y0, ay[i] - 8), y1 = std::max(y1, ay[i] + 8);
    }
    const std::size_t nx = std::size_t((x1 - x0) / vox) + 1, ny = std::size_t((y1 - y0) / vox) + 1;
    const std::size_t nz = std::size_t((z1 - z0) / vox) + 1;
    std::vector<std::uint8_t> near(nx * ny, 0);
    for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x)
            for (std::size_t i = 0; i < ax.size(); i += 2) {
                const double dx = x0 + double(x) * vox - ax[i], dy = y0 + double(y) * vox - ay[i];
                if (dx * dx + dy * dy <= 49.0) {
                    near[y * nx + x] = 1;
                    break;
                }
            }
    qv::imaging::PlacedMask m{qv::imaging::Mask3(nz, ny, nx), {vox, vox, vox}, {x0, y0, z0}};
    for (std::size_t z = 0; z < nz; ++z) std::memcpy(&m.array(z, 0, 0), near.data(), near.size());
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 40;
    qv::phantom::Phantom p = qv::bench::generated(qv::bench::clinic_size_phantom());

    auto volume = std::make_shared<qv::sessions::Volume>();
    volume->array = p.voxels;
    volume->spacing = p.spacing;
    volume->file = "segment-bench.npy";
    qv::sessions::session()->set_volume(volume);

    std::vector<Json> teeth = p.truth["teeth"];
    for (std::size_t i = 0; teeth.size() < 33; ++i) {
        Json extra = teeth[i];
        extra["fdi"] = 51 + int(i);  // a further tooth number for a further box
        teeth.push_back(extra);
    }
    for (const Json& t : teeth) qv::segment::add("tooth", tooth_box(t), t["fdi"].get<int>());
    const double inferior = p.truth["mandible"]["inferior_z"], lower = p.truth["crest_z"]["lower"];
    const double upper = p.truth["crest_z"]["upper"];
    const auto mandible = qv::segment::add("mandible", jaw_band(p.truth["arch"], inferior, lower));
    qv::segment::add("maxilla", jaw_band(p.truth["arch"], upper, upper + 25));
    const Json first_tooth = teeth[0];
    const qv::segment::SegmentList list = qv::segment::list_segments();
    std::printf("%zu segments; mandible %.0f mm3\n", list.segments.size(), list.segments[1].mm3);

    qv::http::App app("Quorvane", "0.1.10");
    app.include(qv::segment::router());
    qv::test::Serving server(app);
    auto& client = server.client();

    // Overlay planes through the middle of the teeth.
    const double cx = 60, cy = p.truth["arch"]["y"][p.truth["arch"]["y"].size() / 2].get<double>() + 15;
    const double cz = (lower + upper) / 2;
    const double s = std::sqrt(0.5);
    struct PlaneCase {
        const char* name;
        double u[3], v[3];
    };
    const PlaneCase planes[] = {
        {"overlay axial 1600^2", {1, 0, 0}, {0, 1, 0}},
        {"overlay coronal 1600^2", {1, 0, 0}, {0, 0, -1}},
        {"overlay oblique 1600^2", {s, s, 0}, {0, 0, -1}},
    };
    std::string all_ids;
    for (const auto& item : list.segments) all_ids += std::to_string(item.id) + ",";
    for (const PlaneCase& pc : planes) {
        char query[512];
        std::snprintf(query, sizeof query,
                      "/segment/overlay?ox=%g&oy=%g&oz=%g&ux=%g&uy=%g&uz=%g&vx=%g&vy=%g&vz=%g&ph=0.075&pv=0.075&w=1600&h=1600",
                      cx, cy, cz, pc.u[0], pc.u[1], pc.u[2], pc.v[0], pc.v[1], pc.v[2]);
        const std::string path = query;
        const Figures drawn = time_it(repeats, [&] { check(client.Get(path), 200, pc.name); });
        const Figures floor = time_it(repeats, [&] { check(client.Get(path + "&hide=" + all_ids), 200, pc.name); });
        report(pc.name, drawn, &floor);
        // The same image drawn and encoded in process, without HTTP.
        const std::vector<qv::segment::Record> records = qv::segment::with_store([](qv::segment::Store& st) { return st.segs; });
        qv::segment::Plane plane{{cx, cy, cz}, {pc.u[0], pc.u[1], pc.u[2]}, {pc.v[0], pc.v[1], pc.v[2]}, 0.075, 0.075, 1600, 1600};
        qv::segment::Rgba image;
        const Figures drawing = time_it(repeats, [&] { image = qv::segment::overlay(records, plane); });
        const Figures encoding = time_it(repeats, [&] { qv::encode_png_rgba(image.pixels.data(), image.rows, image.cols, -1); });
        std::printf("    drawn in %.2f ms, encoded in %.2f ms (medians)\n", drawing.median, encoding.median);
    }

    const Figures http_floor = time_it(repeats, [&] { check(client.Get("/no/such/route"), 404, "floor"); });
    const Figures listed = time_it(repeats, [&] { check(client.Get("/segment/list"), 200, "list"); });
    report("list", listed, &http_floor);

    // Strokes of 10 points, 3 mm radius, across the first tooth's crown and across the mandible.
    const auto stroke = [&](std::int64_t id, double x, double y, double z, bool erase) {
        Json points = Json::array();
        for (int i = 0; i < 10; ++i) points.push_back({x + 0.4 * i, y, z});
        return Json{{"id", id}, {"points", points}, {"radius", 3.0}, {"erase", erase}}.dump();
    };
    const double tx = first_tooth["crown_centre"][0], ty = first_tooth["crown_centre"][1];
    const double tz = first_tooth["crown_centre"][2];
    const std::int64_t first_id = 1;  // the first tooth's segment
    int k = 0;
    const Figures tooth_brush = time_it(repeats, [&] {
        check(client.Post("/segment/brush", stroke(first_id, tx - 2, ty, tz, (k++ % 2) != 0), "application/json"), 200,
              "tooth brush");
    });
    report("brush tooth, 10 points r 3 mm", tooth_brush, &listed);
    const double mx = p.truth["arch"]["x"][0], my = p.truth["arch"]["y"][0];
    const Figures jaw_brush = time_it(repeats, [&] {
        check(client.Post("/segment/brush", stroke(*mandible, mx, my, (inferior + lower) / 2, (k++ % 2) != 0),
                          "application/json"),
              200, "jaw brush");
    });
    report("brush mandible, 10 points r 3 mm", jaw_brush, &listed);

    const std::string mask_path = "/segment/mask/" + std::to_string(*mandible);
    std::size_t bytes = 0;
    const Figures mask = time_it(repeats, [&] {
        auto r = client.Get(mask_path);
        check(r, 200, "mask");
        bytes = r->body.size();
    });
    std::string source(bytes, '\1'), copy;
    const Figures copying = time_it(repeats, [&] { copy = source; });
    std::printf("mandible mask: %.1f MB\n", double(bytes) / 1e6);
    report("mask of the mandible", mask, &copying);

    // Samples go to a cases folder of their own, removed afterwards.
    namespace fs = std::filesystem;
    const fs::path cases = fs::temp_directory_path() / ("qv-training-bench-" + qv::uuid4_hex());
    fs::create_directories(cases);
    qv::write_file(cases / "settings.json", Json{{"cases_dir", cases.string()}}.dump());
    ::setenv("QV_SETTINGS", (cases / "settings.json").c_str(), 1);
    const int samples = std::max(3, repeats / 8);
    const Figures saved = time_it(samples, [&] {
        check(client.Post("/segment/save-training", R"({"consent": true})", "application/json"), 200, "save-training");
    });
    const std::vector<qv::segment::Record> tooth_records = qv::segment::with_store([](qv::segment::Store& st) {
        std::vector<qv::segment::Record> out;
        for (const auto& r : st.segs)
            if (r.kind == "tooth") out.push_back(r);
        return out;
    });
    qv::segment::TrainingSample sample;
    const Figures computed = time_it(samples, [&] { sample = qv::segment::training_sample(tooth_records, volume->array, volume->spacing); });
    std::printf("training sample: %zu x %zu x %zu voxels\n", sample.image.nx(), sample.image.ny(), sample.image.nz());
    report("save-training, 33 teeth", saved, &computed);
    // The peer: the same sample's two files through ITK's compressing writer, as they were made before.
    const Figures itk = time_it(samples, [&] {
        qv::imaging::write_image(cases / "itk-image.nii.gz", qv::imaging::Placed<std::int16_t>{sample.image, sample.spacing, {0, 0, 0}});
        qv::imaging::write_image(cases / "itk-labels.nii.gz", qv::imaging::Placed<std::uint8_t>{sample.labels, sample.spacing, {0, 0, 0}});
    });
    std::printf("%-34s median %7.2f ms   save-training x%.2f of it\n", "  the files through ITK's writer", itk.median,
                saved.median / itk.median);
    std::error_code ignored;
    fs::remove_all(cases, ignored);
    return 0;
}
