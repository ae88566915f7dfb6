// Times what a user waits on in scan registration, on a 600 x 600 x 450 jaw phantom (0.2 mm voxels):
//   the teeth map build (beside the one distance transform it holds, its floor), POST
//   /match/distances with 1,000,000 points (beside the same query without HTTP), read_mesh of a
//   1,000,000-triangle binary STL and of a 100 MB text STL (beside numpy reading the same files),
//   and POST /match/auto, /match/points and /match/refine_local with a 200,000-vertex scan, with the
//   stage times of the search and the registration's accuracy against the known pose.
// Usage: matching_bench [REPEATS]   (default 5)
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dicom_engine/matching/matching.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/phantom/scans.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"
#include "imaging/itk.h"
#include "../common/measure.h"
#include "../common/phantom_ct.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::Clock;
using bench::median_ms;
using bench::ms_since;

// Replaces whatever the file held. The stream closes on return, so a reader that opens the path
// afterwards finds all the bytes.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs a Python snippet that prints one number (milliseconds); -1 when Python or numpy is missing.
double python_ms(const std::string& code, const fs::path& dir) {
    // The two names are the same on every call, so calls that share a directory have to run one
    // after another.
    const fs::path script = dir / "peer.py", out = dir / "peer.txt";
    write_file(script, code);
    const std::string cmd = "/usr/bin/python3 " + script.string() + " > " + out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return -1;
    std::ifstream in(out);
    // Empty output leaves the -1 in place. Callers test for a positive number before they divide
    // by it.
    double ms = -1;
    in >> ms;
    return ms;
}

// The accuracy of every road on one phantom at one voxel size, over seeded random scan poses of both
// jaws: the worst rotation and centroid errors against the known pose, and how often the automatic
// match chose the scan's own row.
void accuracy(bool flat, double voxel_mm, int poses, const fs::path& dir) {
    phantom::Params params;
    params.voxel_mm = voxel_mm;
    params.flat_crowns = flat;
    params.partial_volume = true;
    // Rounds the grid to a multiple of 4 along each axis while keeping the extent near 80 x 80 x
    // 64 mm: 0.4 mm voxels give 200 x 200 x 160, and 0.25 mm voxels give 320 x 320 x 256.
    params.nx = params.ny = static_cast<std::size_t>(std::lround(80.0 / voxel_mm / 4)) * 4;
    params.nz = static_cast<std::size_t>(std::lround(64.0 / voxel_mm / 4)) * 4;
    const phantom::Phantom p = phantom::generate(params);
    sessions::Volume v = testing::loaded_volume(p.voxels, p.spacing, testing::rounded_block_means(p.voxels), -1000, 3000);
    // The crown shape and voxel size go into the name, so the phantoms of different runs never
    // share a file name.
    v.file = (dir / ("accuracy" + std::to_string(flat) + std::to_string(voxel_mm) + ".npy")).string();
    // The requests carry only a scan path and poses, so the volume has to be in the session before
    // the first of them is sent.
    sessions::session()->set_volume(std::make_shared<const sessions::Volume>(v));
    http::App app("Quorvane", "0.1.10");
    app.include(matching::router());
    test::Serving server(app);
    // Ten minutes, so that a slow registration is still answered and not counted as a failed one.
    server.client().set_read_timeout(600, 0);
    // Finds the height between the jaws, with z rising from the lower to the upper. The extreme
    // start values give way to the first tooth of each jaw. If the highest lower crown top is at
    // 30 mm and the lowest upper one at 34 mm, occlusal is 32 mm.
    double lower_top = -1e9, upper_top = 1e9;
    for (const Json& t : p.truth["teeth"]) {
        const double z = t["crown_top"][2];
        if (t["jaw"] == "lower") lower_top = std::max(lower_top, z);
        else upper_top = std::min(upper_top, z);
    }
    const double occlusal = (lower_top + upper_top) / 2;
    // The fixed seed restarts the same random sequence on every call, so a rerun can be compared
    // with the last one.
    std::mt19937_64 rng(7);
    // The first index is the road: 0 automatic, 1 point pairs, 2 local refinement. The second is
    // the error: 0 degrees, 1 millimetres.
    double worst[3][2] = {};
    int right_jaw = 0, autos = 0, good_auto = 0;
    for (bool upper : {false, true}) {
        // The surfaces lie in the CT's frame and are built once per jaw; each pose below then
        // moves them into a scan frame of its own.
        const auto crowns = phantom::crown_surfaces(params, upper);
        std::vector<std::array<double, 3>> tips;
        std::array<double, 3> centre{};
        for (const Json& t : p.truth["teeth"]) {
            const int fdi = t["fdi"];
            // In FDI numbers the tens digit is the quadrant and the units digit the tooth. This
            // picks the canines and second molars of one jaw, 13, 17, 23 and 27 or 33, 37, 43 and
            // 47, which spreads the point pairs along the arch and over both sides.
            if ((fdi / 10 == (upper ? 1 : 4) || fdi / 10 == (upper ? 2 : 3)) && (fdi % 10 == 3 || fdi % 10 == 7))
                tips.push_back({t["crown_top"][0], t["crown_top"][1], t["crown_top"][2]});
            // A second premolar stands in for the implant site; the local refinement below is
            // started off the true pose about this point.
            if (fdi == (upper ? 25 : 35)) centre = {t["crown_centre"][0], t["crown_centre"][1], t["crown_centre"][2]};
        }
        for (int k = 0; k < poses; ++k) {
            const phantom::Rigid pose = phantom::random_rigid(rng);
            const auto scan = phantom::to_scan(crowns, pose);
            // The centroid of the scan in its own frame. The translation error is taken at this
            // point, and its height after the match tells which jaw the scan landed on.
            std::array<double, 3> at{0, 0, 0};
            for (const auto& q : scan.vertices)
                for (int i = 0; i < 3; ++i) at[i] += q[i] / static_cast<double>(scan.vertices.size());
            // Every pose overwrites the same file, so all three requests for one scan must be
            // answered before the loop goes on.
            const fs::path path = dir / "accuracy.stl";
            write_file(path, phantom::scan_bytes(scan, phantom::ScanFormat::stl_binary));
            auto post = [&](const char* route, const Json& body) {
                auto r = server.client().Post(route, body.dump(), "application/json");
                // A lost connection and any status other than 200 both become a null Json, which
                // has no "matrix" and so counts as a failure in note.
                return r && r->status == 200 ? Json::parse(r->body) : Json();
            };
            auto note = [&](int road, const Json& a) {
                if (!a.contains("matrix")) {
                    // A failed registration must not vanish from the worst case. Since later poses
                    // only ever raise the maximum, 1e9 stays in the printed line once it is set.
                    worst[road][0] = worst[road][1] = 1e9;
                    return;
                }
                const phantom::PoseError e = phantom::pose_error(a["matrix"], pose, at);
                worst[road][0] = std::max(worst[road][0], e.degrees);
                worst[road][1] = std::max(worst[road][1], e.mm);
            };
            const Json a = post("/match/auto", {{"path", path.string()}, {"upper", upper}});
            note(0, a);
            // Counted before the answer is checked, so a failed match lowers both "own row" and
            // "good". Three poses per jaw make 6.
            ++autos;
            if (a.contains("matrix")) {
                // Applies only the third row of the matrix to the centroid, which gives its height
                // in the CT. An upper scan is in its own row when that lies above occlusal, a
                // lower one when it lies below.
                double z = a["matrix"][2][3].get<double>();
                for (int i = 0; i < 3; ++i) z += a["matrix"][2][i].get<double>() * at[i];
                right_jaw += upper ? z > occlusal : z < occlusal;
                good_auto += a["good"] == true;
            }
            Json scan_pts = Json::array(), ct_pts = Json::array();
            for (const auto& tip : tips) {
                const auto off = phantom::random_direction(rng);
                // The pose takes scan points to the CT as r * s + t, so the true scan point is the
                // transpose of r times (tip - t). Only the CT point gets the random offset; the
                // scan point stays exact.
                double s[3];
                for (int i = 0; i < 3; ++i)
                    s[i] = pose.r[0][i] * (tip[0] - pose.t[0]) + pose.r[1][i] * (tip[1] - pose.t[1]) + pose.r[2][i] * (tip[2] - pose.t[2]);
                scan_pts.push_back({s[0], s[1], s[2]});
                ct_pts.push_back({tip[0] + off[0], tip[1] + off[1], tip[2] + off[2]});
            }
            note(1, post("/match/points", {{"path", path.string()}, {"scan_points", scan_pts}, {"ct_points", ct_pts}}));
            // 1.5 mm and 2 degrees off about the implant centre.
            const auto axis = phantom::random_direction(rng), shift = phantom::random_direction(rng);
            // A turn about the origin; the translation worked out below moves its fixed point to
            // the implant centre.
            const phantom::Rigid turn = phantom::rigid(2.0, axis, {0, 0, 0});
            phantom::Rigid off;
            for (int i = 0; i < 3; ++i) {
                double rt = 0, rc = 0;
                for (int j = 0; j < 3; ++j) {
                    // The product turn.r * pose.r: the scan first takes its true pose, then the 2
                    // degree turn.
                    off.r[i][j] = turn.r[i][0] * pose.r[0][j] + turn.r[i][1] * pose.r[1][j] + turn.r[i][2] * pose.r[2][j];
                    rt += turn.r[i][j] * pose.t[j];
                    rc += turn.r[i][j] * centre[j];
                }
                // From turn * (r * s + t - centre) + centre + 1.5 * shift, the part without s. A
                // scan point that belongs exactly at the centre therefore starts 1.5 mm away from
                // it, whatever the turn.
                off.t[i] = rt + centre[i] - rc + 1.5 * shift[i];
            }
            note(2, post("/match/refine_local", {{"path", path.string()}, {"matrix", phantom::pose_matrix(off)}, {"centres", {{centre[0], centre[1], centre[2]}}}}));
        }
    }
    std::printf("accuracy, %s crowns, %.2f mm voxels, %d poses per jaw: automatic worst %.2f deg %.2f mm, own row %d of %d, "
                "good %d of %d; point pairs (1 mm noise) worst %.2f deg %.2f mm; local refinement from 1.5 mm and 2 deg off "
                "worst %.2f deg %.2f mm (targets 1 deg 0.3 mm, 1 deg 0.3 mm, 0.5 deg 0.3 mm)\n",
                flat ? "flat-topped" : "rounded", voxel_mm, poses, worst[0][0], worst[0][1], right_jaw, autos, good_auto, autos,
                worst[1][0], worst[1][1], worst[2][0], worst[2][1]);
    // The session lets go of this phantom, so it does not stay there after the function's own
    // server is gone.
    sessions::session()->set_volume(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-2" all mean one repeat.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    // The random suffix keeps two benches running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qv-matching-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);

    phantom::Params params = bench::clinic_size_phantom();
    // A metal crown gives the maps with and without metal, both timed below, something to differ
    // in.
    params.metal_crown = 46;
    auto t0 = Clock::now();
    const phantom::Phantom p = phantom::generate(params);
    sessions::Volume v = testing::loaded_volume(p.voxels, p.spacing, testing::rounded_block_means(p.voxels), -1000, 3000);
    v.file = (dir / "phantom.npy").string();
    auto volume = std::make_shared<const sessions::Volume>(v);
    std::printf("phantom 600 x 600 x 450 with its shrunk copy in %.1f s\n", ms_since(t0) / 1000);

    // ---- The map build ----
    int build = 0;
    // Each repeat works on a copy under a file name not used before, so a map kept for an earlier
    // name cannot stand in for a build. Copying the volume is part of the measured time.
    const double build_ms = median_ms(repeats, [&] {
        sessions::Volume fresh = *volume;
        fresh.file = (dir / ("build" + std::to_string(build++) + ".npy")).string();
        matching::distance_map(fresh, true);
    });
    // This map belongs to the real volume and is used again below for the floor, the memory
    // estimate, the surface build and the query without HTTP.
    const auto dm = matching::distance_map(*volume, true);
    const double maurer_ms = median_ms(repeats, [&] { imaging::signed_maurer_mm(dm->teeth, dm->sp); });
    const std::size_t voxels = dm->d.size();
    // An estimate from element sizes, not a measurement: 17 bytes per small voxel plus 24 per
    // teeth voxel. If 5 in 100 voxels were teeth, that would be 17 + 1.2 = 18.2 bytes per small
    // voxel.
    const double bytes = 4.0 * voxels + 12.0 * voxels + 1.0 * voxels + 24.0 * dm->teeth_pts.size();
    std::printf("map build (%zu small voxels, %zu teeth voxels): %.0f ms; the distance transform alone %.0f ms; "
                "ratio %.2f; %.1f bytes per small voxel (target 0.3 s)\n",
                voxels, dm->teeth_pts.size(), build_ms, maurer_ms, build_ms / maurer_ms, bytes / voxels);
    // The full-resolution teeth surface that every map holds (two maps per volume, with and without
    // metal), apart from the shrunk grid's part of the build.
    {
        // Converted once, outside the timer, so that grid_ms holds the map's construction alone.
        const Array3<float> small = as_float(volume->small);
        const double grid_ms = median_ms(repeats, [&] { matching::DistanceMap(small, volume->small_spacing, volume->spacing, true); });
        const auto metal_free = matching::DistanceMap(small, volume->small_spacing, volume->spacing, false);
        double surface_ms[2];
        std::size_t crossings[2];
        // Index 0 is without metal and 1 with it. Each surface is built on the grid made with the
        // same flag; the line printed below shows index 1 first.
        for (int metal = 0; metal < 2; ++metal) {
            const matching::DistanceMap& grid = metal ? *dm : metal_free;
            surface_ms[metal] = median_ms(repeats, [&] {
                crossings[metal] = matching::TeethSurface(volume->array, volume->spacing, grid, metal == 1).size();
            });
        }
        std::printf("teeth surface build: %.0f ms with metal (%zu crossings), %.0f ms without (%zu crossings); "
                    "the shrunk grid's part of a map %.0f ms, its distance transform (the floor) %.0f ms\n",
                    surface_ms[1], crossings[1], surface_ms[0], crossings[0], grid_ms, maurer_ms);
    }

    // ---- /match/distances ----
    http::App app("Quorvane", "0.1.10");
    app.include(matching::router());
    sessions::session()->set_volume(volume);
    test::Serving server(app);
    server.client().set_read_timeout(600, 0);
    std::mt19937_64 rng(1);
    // The points cover the whole phantom: 600 voxels of 0.2 mm are 120 mm across, and 450 are 90
    // mm high.
    std::uniform_real_distribution<float> ux(0.0f, 120.0f), uz(0.0f, 90.0f);
    // One million points of three 4-byte floats, packed without gaps: point i starts at byte 12 *
    // i, so point 2 fills bytes 24 to 35.
    std::string body(12'000'000, '\0');
    for (std::size_t i = 0; i < 1'000'000; ++i) {
        // A braced list is evaluated from left to right, so x, y and z are drawn in a fixed order.
        // Together with the fixed seed this keeps the body the same from run to run.
        const float q[3] = {ux(rng), ux(rng), uz(rng)};
        std::memcpy(&body[12 * i], q, 12);
    }
    // As a browser sends it: browsers turn Nagle's rule off on their connections. With it on, the end
    // of the body waits for the server's delayed acknowledgement, tens of milliseconds on a fast path.
    httplib::Client browser("127.0.0.1", server.port());
    browser.set_tcp_nodelay(true);
    browser.set_read_timeout(600, 0);
    const double http_ms = median_ms(repeats, [&] { browser.Post("/match/distances", body, "application/octet-stream"); });
    const double http_nagle_ms = median_ms(repeats, [&] { server.client().Post("/match/distances", body, "application/octet-stream"); });
    // The same bytes and the same kind of map as the request, so http_ms / direct_ms shows what
    // the HTTP road adds.
    const double direct_ms = median_ms(repeats, [&] { matching::distance_bytes(*dm, body); });
    std::printf("/match/distances, 1,000,000 points: %.1f ms over HTTP (%.1f ms from a client that keeps Nagle's rule); "
                "the query alone %.1f ms; ratio %.2f (target 40 ms)\n",
                http_ms, http_nagle_ms, direct_ms, http_ms / direct_ms);

    // ---- read_mesh beside numpy ----
    {
        // About 1,000,000 triangles: the crowns at a fine sampling.
        const auto crowns = phantom::crown_surfaces(params, false, 280, 140);
        const std::string stl = phantom::scan_bytes(crowns, phantom::ScanFormat::stl_binary);
        const fs::path bin = dir / "big.stl";
        write_file(bin, stl);
        // A binary STL has an 80-byte header and a 4-byte count, then 50 bytes per triangle:
        // 50,000,084 bytes hold 1,000,000 triangles.
        const std::size_t triangles = (stl.size() - 84) / 50;
        const double ours = median_ms(repeats, [&] { matching::read_mesh(bin.string()); });
        // The script starts its clock after the imports, so Python's start-up is left out. It
        // prints the mean over the repeats, while our own figure is a median.
        const double numpy = python_ms(
            "import numpy as np, time\n"
            "t = time.perf_counter()\n"
            "for _ in range(" + std::to_string(repeats) + "):\n"
            "    d = np.fromfile('" + bin.string() + "', dtype=np.dtype([('n','<f4',3),('v','<f4',(3,3)),('a','<u2')]), offset=84)\n"
            "    c = np.round(d['v'].reshape(-1, 3).astype(np.float64), 4)\n"
            "    u, inv = np.unique(c, axis=0, return_inverse=True)\n"
            "print((time.perf_counter() - t) * 1000 / " + std::to_string(repeats) + ")\n", dir);
        // When the Python run fails its time prints as -1 and the ratio as 0.00, which means no
        // comparison rather than a fast read.
        std::printf("read_mesh binary STL, %zu triangles: %.0f ms; numpy fromfile + unique %.0f ms; ratio %.2f (target 400 ms)\n",
                    triangles, ours, numpy, numpy > 0 ? ours / numpy : 0.0);

        const auto text_crowns = phantom::crown_surfaces(params, false, 180, 110);
        const std::string text = phantom::scan_bytes(text_crowns, phantom::ScanFormat::stl_text);
        const fs::path txt = dir / "big_text.stl";
        write_file(txt, text);
        // At most three repeats for the large text file. The Python side below reads it once.
        const double ours_text = median_ms(std::min(repeats, 3), [&] { matching::read_mesh(txt.string()); });
        const double numpy_text = python_ms(
            "import numpy as np, time\n"
            "t = time.perf_counter()\n"
            "rows = [l.split()[1:4] for l in open('" + txt.string() + "', encoding='utf-8', errors='ignore') if l.strip().startswith('vertex')]\n"
            "c = np.round(np.array(rows, dtype=np.float64), 4)\n"
            "u, inv = np.unique(c, axis=0, return_inverse=True)\n"
            "print((time.perf_counter() - t) * 1000)\n", dir);
        std::printf("read_mesh text STL, %.0f MB: %.0f ms; Python lines + numpy unique %.0f ms; ratio %.2f (target 2 s)\n",
                    text.size() / 1e6, ours_text, numpy_text, numpy_text > 0 ? ours_text / numpy_text : 0.0);
    }

    // ---- The registrations with a 200,000-vertex scan ----
    const phantom::Rigid pose = phantom::scan_pose();
    // The scan is made from the CT surfaces through a known pose, so every matrix answered below
    // can be checked against that pose.
    const auto lower = phantom::to_scan(phantom::crown_surfaces(params, false, 160, 96), pose);
    const fs::path scan = dir / "lower.stl";
    write_file(scan, phantom::scan_bytes(lower, phantom::ScanFormat::stl_binary));
    const matching::Mesh mesh = matching::read_mesh(scan.string());
    // The centroid of the vertices as read_mesh returns them, in the scan's frame; pose_error
    // takes the translation error there.
    Vec3 c{0, 0, 0};
    for (const auto& q : mesh.verts)
        for (int k = 0; k < 3; ++k) c[k] += q[k] / static_cast<double>(mesh.verts.size());
    std::printf("scan: %zu vertices\n", mesh.verts.size());

    // Stage times of one search pair, called directly.
    matching::SearchStats stats;
    t0 = Clock::now();
    // Timed by itself and passed in to the search, so search_ms does not contain it.
    const matching::LowerArch arch = matching::lower_arch(*volume);
    const double arch_ms = ms_since(t0);
    // The result is dropped: the call only gets the map without metal made before the clock
    // starts, as the one with metal was above.
    matching::distance_map(*volume, false);
    t0 = Clock::now();
    // The stats add up the work of two searches that run side by side, so the stage times can come
    // to more than the wall time.
    matching::best_auto_match(*volume, mesh.verts, mesh.faces, false, arch, &stats);
    const double search_ms = ms_since(t0);
    std::printf("automatic search (both maps side by side): %.0f ms wall; lower arch %.0f ms; summed over both "
                "searches: grid %.0f ms (%zu placements scored), top-view poses %.0f ms, ICP %.0f ms\n",
                search_ms, arch_ms, stats.grid_s * 1000, stats.placements, stats.top_s * 1000, stats.icp_s * 1000);

    const Json auto_body = {{"path", scan.string()}};
    // Holds the reply of the last repeat only, and the later requests reuse it. Whatever a later
    // step needs has to be copied out first.
    Json answer;
    const double auto_ms = median_ms(repeats, [&] {
        auto r = server.client().Post("/match/auto", auto_body.dump(), "application/json");
        // The status is not checked here: an error reply is parsed too, so its text shows up in
        // the "failed" line.
        answer = r ? Json::parse(r->body) : Json();
    });
    if (answer.contains("matrix")) {
        const phantom::PoseError e = phantom::pose_error(answer["matrix"], pose, c);
        std::printf("/match/auto: %.0f ms (target 3 s); rotation error %.3f deg, translation error %.3f mm, error_mm %.2f\n",
                    auto_ms, e.degrees, e.mm, answer["error_mm"].get<double>());
    } else {
        std::printf("/match/auto failed: %s\n", answer.dump().c_str());
    }

    // Four crown tips, 0.5 to 1 mm off, as a clinician clicks them.
    Json scan_pts = Json::array(), ct_pts = Json::array();
    // Fixed offsets, so every run sends the same pairs. Each is close to 1 mm long: 0.8, -0.5, 0.3
    // has the length of the root of 0.98, about 0.99 mm.
    const double nudge[4][3] = {{0.8, -0.5, 0.3}, {-0.6, 0.7, -0.4}, {0.5, 0.6, 0.6}, {-0.7, -0.4, -0.5}};
    int k = 0;
    for (const Json& t : p.truth["teeth"]) {
        const int fdi = t["fdi"];
        // k moves on only for the teeth let through here, and nudge has four rows, so this test
        // must not admit more than four teeth.
        if (fdi != 31 && fdi != 34 && fdi != 43 && fdi != 47) continue;
        const double q[3] = {t["crown_top"][0], t["crown_top"][1], t["crown_top"][2]};
        double s[3];
        // The inverse of the pose, as in accuracy: the transpose of r times (q - t) gives the
        // exact tip in the scan's frame.
        for (int i = 0; i < 3; ++i)
            s[i] = pose.r[0][i] * (q[0] - pose.t[0]) + pose.r[1][i] * (q[1] - pose.t[1]) + pose.r[2][i] * (q[2] - pose.t[2]);
        scan_pts.push_back({s[0], s[1], s[2]});
        ct_pts.push_back({q[0] + nudge[k][0], q[1] + nudge[k][1], q[2] + nudge[k][2]});
        ++k;
    }
    const Json points_body = {{"path", scan.string()}, {"scan_points", scan_pts}, {"ct_points", ct_pts}};
    const double points_ms = median_ms(repeats, [&] {
        auto r = server.client().Post("/match/points", points_body.dump(), "application/json");
        answer = r ? Json::parse(r->body) : Json();
    });
    if (answer.contains("matrix")) {
        const phantom::PoseError e = phantom::pose_error(answer["matrix"], pose, c);
        std::printf("/match/points (best): %.0f ms (target 300 ms); rotation error %.3f deg, translation error %.3f mm\n",
                    points_ms, e.degrees, e.mm);
        // A copy, because answer is overwritten by the next request. The start for the refinement
        // is the matched pose moved 0.5 mm along x, the last column being the translation.
        Json shifted = answer["matrix"];
        shifted[0][3] = shifted[0][3].get<double>() + 0.5;
        const Json& site = p.truth["missing_tooth"]["site"];
        // The one centre lies 4 mm above the missing tooth's site along z: a site at 20 mm gives
        // 24 mm.
        const Json local_body = {{"path", scan.string()}, {"matrix", shifted},
                                 {"centres", {{site[0], site[1], site[2].get<double>() + 4.0}}}};
        const double local_ms = median_ms(repeats, [&] {
            auto r = server.client().Post("/match/refine_local", local_body.dump(), "application/json");
            answer = r ? Json::parse(r->body) : Json();
        });
        std::printf("/match/refine_local: %.0f ms (target 300 ms); answer moved_mm %s, points %s\n", local_ms,
                    answer.value("moved_mm", Json()).dump().c_str(), answer.value("points", Json()).dump().c_str());
        // The floor of both: reading the scan file, which each of them does first.
        const double read_ms = median_ms(repeats, [&] { matching::read_mesh(scan.string()); });
        // Each factor is the whole request over the bare read: 300 ms against a 100 ms read prints
        // as 3.0x.
        std::printf("reading the 200,000-vertex scan alone: %.0f ms; /match/points is %.1fx, /match/refine_local %.1fx of it\n",
                    read_ms, points_ms / read_ms, local_ms / read_ms);
    } else {
        std::printf("/match/points failed: %s\n", answer.dump().c_str());
    }
    // The session gives up the large phantom before accuracy puts its own in; the local pointer
    // still keeps the volume alive until main ends.
    sessions::session()->set_volume(nullptr);

    // ---- Accuracy of every road on both phantoms ----
    for (double voxel : {0.4, 0.25})
        for (bool flat : {false, true}) accuracy(flat, voxel, 3, dir);
    // With an error code, a directory that cannot be removed does not throw, so the bench still
    // ends with 0 after its figures are printed.
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
