// The volume routes through the real web application on a loopback port, on DICOM series written
// by the phantom's writer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/png.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/served_app.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::volume {
namespace {

namespace fs = std::filesystem;

// The test series: 24 columns, 20 rows, 16 slices; the value tells the voxel.
constexpr std::size_t NX = 24, NY = 20, NZ = 16;
// x stays below 30 and x + 30 * y ends at 593, below 700, so no two voxels share a value and a
// swapped axis shows up. The range, -1000 to 10093, fits 16 bits.
int value_at(std::size_t z, std::size_t y, std::size_t x) { return int(x + 30 * y + 700 * z) - 1000; }

Array3<std::int16_t> test_voxels(std::size_t nz = NZ) {
    return qv::testing::voxels_of(nz, NY, NX, value_at);
}
// In x, y, z order, while the arrays are indexed z, y, x. The three values differ, so a spacing
// given to the wrong axis fails a comparison.
const Spacing SPACING{0.4, 0.5, 0.35};

// What a request brought back, copied out of the client's result. Status 0 means that no HTTP
// answer came.
struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    // Parsing without exceptions: a body that is not JSON, such as a PNG, gives a discarded value
    // instead of a parse error.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// Each test gets its own server, fake platform and scratch folder. Requests go over HTTP, while
// the tests look straight into the session store of the same process to see what a load left
// there.
class VolumeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        serving = std::make_unique<testing::ServedApp>(*fake, scratch / "tmp");
    }
    void TearDown() override {
        // The server goes first, so that no request is using a case while it is closed. The
        // sessions are reached by id alone and outlive the fixture, so a case left open would
        // reach the next test. An id used by a new test has to join this list.
        serving.reset();
        for (const char* id : {"default", "a", "b", "c", "d"}) {
            sessions::CaseScope scope(id);
            sessions::close_current();
        }
    }

    // Writes nz slices of the test voxels to scratch / name and returns that folder. The tags
    // change how the series is written, not the voxel values handed to the writer.
    fs::path series(const std::string& name, const phantom::SeriesTags& tags = {}, std::size_t nz = NZ) {
        fs::path folder = scratch / name;
        phantom::write_dicom_series(test_voxels(nz), SPACING, folder, tags);
        return folder;
    }

    Answer get(const std::string& path) {
        // A new client for each request lets several threads call this at once without sharing a
        // connection.
        auto r = serving->new_client()->Get(path.c_str());
        if (!r) return {};
        return {r->status, r->body, r->get_header_value("Content-Type"), r->headers};
    }
    Answer post(const std::string& path, const Json& body) {
        auto r = serving->new_client()->Post(path.c_str(), body.dump(), "application/json");
        if (!r) return {};
        return {r->status, r->body, r->get_header_value("Content-Type"), r->headers};
    }
    // The prefix picks the case: "/c/a" loads into case a, and no prefix loads into "default".
    Answer load(const fs::path& folder, const std::string& prefix = "") {
        return post(prefix + "/volume/load", {{"folder_path", folder.string()}});
    }
    // The returned pointer keeps this snapshot readable after a later load or close has replaced
    // it in the session.
    static std::shared_ptr<const sessions::Volume> volume_of(const std::string& id) {
        return sessions::session(id)->volume();
    }
    // Gives width first, to match the order in which the tests list their sizes; the decoder
    // reports rows first.
    static std::pair<std::size_t, std::size_t> png_size(const std::string& png) {
        std::size_t rows = 0, cols = 0;
        decode_png_rgba(png, rows, cols);
        return {cols, rows};
    }

    // Members are destroyed from the last to the first, so the server stops before its folder is
    // removed and before the fake platform it was given goes away.
    testing::FakePlatformScope fake;
    testing::TempFolder scratch{"qv-volume"};
    std::unique_ptr<testing::ServedApp> serving;
};

TEST_F(VolumeRoutes, LoadAnswersSizeUnroundedSpacingAndPatientAndFillsTheSnapshot) {
    const fs::path folder = series("plain");
    const Answer a = load(folder);
    ASSERT_EQ(a.status, 200) << a.body;
    const Json j = a.json();
    // The answer lists x, y, z, the reverse of the array's own z, y, x shape.
    EXPECT_EQ(j["size"], Json::array({NX, NY, NZ}));
    EXPECT_EQ(j["spacing_mm"], Json::array({0.4, 0.5, 0.35}));
    EXPECT_EQ(j["patient"]["id"], "QV-PHANTOM-1");
    EXPECT_EQ(j["patient"]["study_date"], "2024-01-02");
    EXPECT_EQ(j["patient"]["modality"], "CT");
    // The keys come in the order they were written; sorted by name, "patient" would be first.
    EXPECT_EQ(std::vector<std::string>({"size", "spacing_mm", "patient"}),
              std::vector<std::string>({j.begin().key(), std::next(j.begin()).key(), std::next(j.begin(), 2).key()}));

    const auto v = volume_of("default");
    ASSERT_TRUE(v);
    EXPECT_TRUE(fs::exists(v->file)) << v->file;
    EXPECT_EQ(fs::path(v->file).parent_path(), sessions::temp_dir());
    EXPECT_EQ(v->source.size(), 40u);
    // std::get throws when the array holds another type, so this line also checks that the voxels
    // were stored as 16-bit integers.
    const auto& arr = std::get<Array3<std::int16_t>>(v->array);
    for (auto [z, y, x] : {std::array<std::size_t, 3>{0, 0, 0}, {15, 19, 23}, {7, 3, 11}})
        EXPECT_EQ(arr(z, y, x), value_at(z, y, x)) << "voxel (" << x << ", " << y << ", " << z << ")";
    // 1st and 99.5th percentile of every 4th voxel per axis.
    EXPECT_DOUBLE_EQ(v->lo, -995.24);
    // Every 4th voxel gives 6 * 5 * 4 = 120 samples. The 1st percentile lies at position 0.01 *
    // 119 = 1.19, between -996 and -992: -996 + 0.19 * 4 = -995.24. The 99.5th lies at 118.405,
    // between 7896 and 7900: 7896 + 0.405 * 4 = 7897.62.
    EXPECT_DOUBLE_EQ(v->hi, 7897.62);
    // Block means round half up: the first block's mean is 96.5.
    const auto& small = std::get<Array3<std::int16_t>>(v->small);
    EXPECT_EQ(small.shape(), (std::array<std::size_t, 3>{4, 5, 6}));
    EXPECT_EQ(small(0, 0, 0), 97);
    // The values grow along every axis, so the first block is also the smallest one.
    EXPECT_EQ(v->small_min, 97.0);
    EXPECT_EQ(v->small_spacing, (Spacing{1.6, 2.0, 1.4}));
}

TEST_F(VolumeRoutes, AnotherSeriesCopiedOverTheSameFilesIsAnotherSeries) {
    phantom::SeriesTags first;
    first.study_instance_uid = "1.2.826.0.1.7";
    first.series_instance_uid = "1.2.826.0.1.1";
    const fs::path folder = series("copied", first);
    ASSERT_EQ(load(folder).status, 200);
    const auto a = volume_of("default");
    EXPECT_FALSE(a->identity.empty());
    // Another patient's series of the same length and shape under the same names, sizes and times.
    std::vector<std::pair<fs::path, fs::file_time_type>> times;
    // The times are noted before the folder is written again, because rewriting the files changes
    // them.
    for (const auto& e : fs::directory_iterator(folder)) times.emplace_back(e.path(), e.last_write_time());
    phantom::SeriesTags second = first;
    // Same length as the first UID, so the file sizes do not change either.
    second.series_instance_uid = "1.2.826.0.1.2";
    phantom::write_dicom_series(test_voxels(), SPACING, folder, second);
    for (const auto& [file, time] : times) fs::last_write_time(file, time);
    ASSERT_EQ(load(folder).status, 200);
    const auto b = volume_of("default");
    // These two must match first: only then does the identity alone have to tell the series apart.
    ASSERT_EQ(a->source, b->source);
    ASSERT_EQ(a->content, b->content) << "the files' names, sizes and times are the same";
    EXPECT_NE(a->identity, b->identity) << "the series' own UIDs tell them apart";
    ASSERT_EQ(load(folder).status, 200);
    EXPECT_EQ(volume_of("default")->identity, b->identity) << "the same series again";
}

TEST_F(VolumeRoutes, FlippedSlicesAndRowsLoadWithTheSameAnatomyAtTheSameIndices) {
    phantom::SeriesTags flip_z, flip_rows;
    flip_z.flip_z = true;
    flip_rows.flip_rows = true;
    // The three loads go to three cases, so that their volumes exist side by side and can be
    // compared.
    ASSERT_EQ(load(series("plain"), "/c/a").status, 200);
    const Answer z = load(series("flip-z", flip_z), "/c/b");
    const Answer rows = load(series("flip-rows", flip_rows), "/c/c");
    ASSERT_EQ(z.status, 200) << z.body;
    ASSERT_EQ(rows.status, 200) << rows.body;
    // A reference into the snapshot held by case a: it stays valid because nothing reloads or
    // closes that case before the test ends.
    const auto& plain = std::get<Array3<std::int16_t>>(volume_of("a")->array);
    for (const char* id : {"b", "c"}) {
        const auto v = volume_of(id);
        EXPECT_EQ(v->spacing, volume_of("a")->spacing) << "case " << id;
        // A reversed axis must be undone by reordering voxels, not passed on as a negative
        // spacing.
        for (double s : v->spacing) EXPECT_GT(s, 0) << "case " << id;
        const auto& arr = std::get<Array3<std::int16_t>>(v->array);
        ASSERT_EQ(arr.shape(), plain.shape()) << "case " << id;
        EXPECT_TRUE(std::equal(arr.data(), arr.data() + arr.size(), plain.data())) << "case " << id;
        EXPECT_NE(v->file, volume_of("a")->file) << "each case has its own voxel file";
    }
}

TEST_F(VolumeRoutes, RescaledSeriesKeepTheirValues) {
    // Unsigned voxels with a negative intercept read as 32-bit integers that fit 16 bits.
    phantom::SeriesTags shifted;
    shifted.rescale_intercept = -1024;
    Array3<std::uint16_t> raw(NZ, NY, NX);
    for (std::size_t i = 0; i < raw.size(); ++i) raw.data()[i] = static_cast<std::uint16_t>(i % 3000);
    phantom::write_dicom_series(raw, SPACING, scratch / "shifted", shifted);
    ASSERT_EQ(load(scratch / "shifted", "/c/a").status, 200);
    const auto& a = std::get<Array3<std::int16_t>>(volume_of("a")->array);
    // 2999 is the last voxel before the values wrap, and 7000 comes after two wraps: 7000 - 6000 =
    // 1000, less 1024 is -24.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2999}, std::size_t{7000}})
        EXPECT_EQ(a.data()[i], int(i % 3000) - 1024) << "voxel " << i;

    // A fractional slope reads as doubles: the voxel file keeps the whole part, the shrunk copy the
    // exact block means of the values.
    phantom::SeriesTags halves;
    // With this slope the stored 2 * x + 3 reads as x + 1.5, so every voxel has a fraction to
    // lose.
    halves.rescale_slope = 0.5;
    Array3<std::uint16_t> odd(NZ, NY, NX);
    for (std::size_t z = 0; z < NZ; ++z)
        for (std::size_t y = 0; y < NY; ++y)
            for (std::size_t x = 0; x < NX; ++x) odd(z, y, x) = static_cast<std::uint16_t>(2 * x + 3);
    phantom::write_dicom_series(odd, SPACING, scratch / "halves", halves);
    const Answer h = load(scratch / "halves", "/c/b");
    ASSERT_EQ(h.status, 200) << h.body;
    const auto v = volume_of("b");
    const auto& b = std::get<Array3<std::int16_t>>(v->array);
    EXPECT_EQ(b(3, 4, 5), 6) << "5 + 1.5 stored without its fraction";
    const auto& small = std::get<Array3<double>>(v->small);
    EXPECT_EQ(small(0, 0, 0), 3.0) << "mean of 1.5, 2.5, 3.5 and 4.5";
    EXPECT_EQ(v->small_min, 3.0);
    // A sixth of the 120 samples, 20 of them, have x = 0 and the value 1.5, so the 1st percentile
    // falls among equal values.
    EXPECT_DOUBLE_EQ(v->lo, 1.5);
}

TEST_F(VolumeRoutes, ValuesBeyondSixteenBitsKeepTheReadersType) {
    // Unsigned voxels up to 60000: the voxel file is written again in the reader's own type.
    Array3<std::uint16_t> bright(NZ, NY, NX);
    // The 7680 voxels run from 30000 to 37679 and so pass 32767, the largest signed 16-bit value,
    // part of the way through.
    for (std::size_t i = 0; i < bright.size(); ++i) bright.data()[i] = static_cast<std::uint16_t>(30000 + i % 30001);
    phantom::write_dicom_series(bright, SPACING, scratch / "bright");
    const Answer a = load(scratch / "bright");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto v = volume_of("default");
    const auto& arr = std::get<Array3<std::uint16_t>>(v->array);
    // Voxel 2767 holds 32767, the last value a signed file could take; 2768 is the first beyond it
    // and 7679 the last voxel of the volume.
    for (std::size_t i : {std::size_t{0}, std::size_t{2767}, std::size_t{2768}, std::size_t{7679}})
        EXPECT_EQ(arr.data()[i], 30000 + i % 30001) << "voxel " << i;
    EXPECT_TRUE(std::holds_alternative<Array3<std::uint16_t>>(v->small));
    std::size_t files = 0;
    // The comparison adds 1 for each voxel file and 0 for anything else in the folder.
    for (const auto& e : fs::directory_iterator(sessions::temp_dir())) files += e.path().extension() == ".npy";
    EXPECT_EQ(files, 1u) << "the 16-bit attempt leaves no file behind";
}

TEST_F(VolumeRoutes, ASingleFileCountsItsFramesForTheRoomCheck) {
    const fs::path file = scratch / "volume.mha";
    phantom::write_image(test_voxels(), file);

    // Room for one frame (2112 bytes) but not for all 16 (33792 bytes).
    fake->disk = 30000;
    EXPECT_EQ(load(file).status, 507);
    // Exactly the needed room is enough. The 30000 above lies between the two needs, so counting a
    // single frame would have let that load through.
    fake->disk = 33792;
    const Answer a = load(file);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["size"], Json::array({NX, NY, NZ}));
    // This image has no patient data, and the field is answered as an empty string rather than
    // left out.
    EXPECT_EQ(a.json()["patient"]["id"], "");
    EXPECT_EQ(std::get<Array3<std::int16_t>>(volume_of("default")->array)(9, 8, 7), value_at(9, 8, 7));
}

TEST_F(VolumeRoutes, RefusalsLeaveTheLoadedVolumeInPlace) {
    ASSERT_EQ(load(series("plain")).status, 200);
    const auto before = volume_of("default");
    fs::create_directories(scratch / "empty");
    struct Case {
        const char* what;
        // Runs just before the case's load. What it sets on the fake platform stays set for the
        // cases after it, which is why "no memory" first raises the disk space again.
        std::function<void()> arrange;
        fs::path folder;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"empty folder", [] {}, scratch / "empty", 400, "No DICOM series found."},
        {"missing path", [] {}, scratch / "nowhere", 400, "No DICOM series found."},
        {"three slices", [] {}, series("thin", {}, 3), 400,
         "This CT is too small to view: every axis needs at least 4 voxels."},
        {"full disk", [&] { fake->disk = 1000; }, scratch / "plain", 507,
         "Not enough disk space: this CT needs about 1 MB free."},
        {"no memory", [&] { fake->disk = 1ull << 40; fake->ram = 1000; }, scratch / "plain", 507,
         "Not enough free memory to read this CT: it needs about 1 MB. Close another case or program, then try "
         "again."},
    };
    for (const auto& c : cases) {
        c.arrange();
        const Answer a = load(c.folder);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.json()["detail"], c.detail) << c.what;
        // Compares pointers: it must be the very same snapshot, not an equal one loaded again.
        EXPECT_EQ(volume_of("default"), before) << c.what << ": the previous volume is kept";
    }
}

TEST_F(VolumeRoutes, AFailedReadLeavesTheCaseWithoutAVolume) {
    ASSERT_EQ(load(series("plain")).status, 200);
    // Only the path is copied, so the test does not itself keep the old snapshot alive.
    const std::string old_file = volume_of("default")->file;
    // One file of the series has fewer rows than the others.
    phantom::SeriesTags tags;
    // The complete series and the odd slice carry the same series UID, so the short slice counts
    // as part of the series and the fault shows only when the voxels are read.
    tags.series_instance_uid = "1.2.826.0.1.3680043.2.1125.42";
    const fs::path broken = series("broken", tags);
    Array3<std::int16_t> odd(1, NY - 4, NX);
    tags.file_pattern = "odd%04d.dcm";
    phantom::write_dicom_series(odd, SPACING, scratch / "odd", tags);
    fs::copy_file(scratch / "odd" / "odd0001.dcm", broken / "IM0009.dcm", fs::copy_options::overwrite_existing);
    const Answer a = load(broken);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Internal Server Error");
    // Unlike a refusal, which comes before anything is given up, a failure during the read finds
    // the previous volume already released.
    EXPECT_EQ(volume_of("default"), nullptr);
    EXPECT_FALSE(fs::exists(old_file)) << "the released volume's file is gone";
    EXPECT_EQ(get("/volume/slice/axial/0").json()["detail"], "Load a volume first.");
    std::size_t left = 0;
    std::error_code error;
    // With the error code a missing folder counts as empty instead of throwing.
    for (const auto& e : fs::directory_iterator(sessions::temp_dir(), error)) left += e.path().extension() == ".npy";
    EXPECT_EQ(left, 0u) << "no half-written voxel file stays behind";
}

TEST_F(VolumeRoutes, ViewsNeedAVolumeAndAnswerImagesOfTheRightSize) {
    for (const char* path : {"/volume/slice/axial/0", "/volume/slice/nonsense/0", "/volume/render3d", "/volume/vtkdata",
                             "/volume/oblique?ox=0&oy=0&oz=0&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=1&pv=1&w=4&h=4"}) {
        // The unknown plane gets this answer too: the check for a volume comes before the check of
        // the plane's name.
        const Answer a = get(path);
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_EQ(a.json()["detail"], "Load a volume first.") << path;
    }
    EXPECT_EQ(post("/volume/hu", {{"point", {1, 1, 1}}}).json()["detail"], "Load a volume first.");

    ASSERT_EQ(load(series("plain")).status, 200);
    struct Case {
        std::string path;
        std::size_t width, height;
    };
    // Slice numbers outside the volume, -2 and 99, still give a picture. The 3D picture is three
    // times the shrunk copy: 3 * 24 / 4 = 18 wide and 3 * 16 / 4 = 12 high.
    const Case images[] = {
        {"/volume/slice/axial/3", NX, NY},
        {"/volume/slice/coronal/-2", NX, 13},  // 16 * 0.35 / 0.4 is just below 14
        {"/volume/slice/sagittal/99", NY, 13},
        {"/volume/oblique?ox=4&oy=4&oz=2&ux=1&uy=0&uz=0&vx=0&vy=0&vz=-1&ph=0.2&pv=0.2&w=30&h=7", 30, 7},
        {"/volume/render3d?yaw=30&pitch=-10&thr=50", 18, 12},
    };
    for (const auto& c : images) {
        const Answer a = get(c.path);
        ASSERT_EQ(a.status, 200) << c.path << ": " << a.body;
        EXPECT_EQ(a.content_type, "image/png") << c.path;
        EXPECT_EQ(png_size(a.body), std::make_pair(c.width, c.height)) << c.path;
    }
    // With a volume loaded the name of the plane counts, and it is case-sensitive.
    EXPECT_EQ(get("/volume/slice/Axial/0").json()["detail"], "Unknown plane.");
    EXPECT_EQ(get("/volume/slice/Axial/0").status, 404);
    EXPECT_EQ(get("/volume/slice/axial/abc").status, 422);
    EXPECT_EQ(get("/volume/oblique?ox=1").status, 422);

    // The point is in mm, x first, on the centre of voxel (5, 6, 7). The radius is below the
    // smallest spacing, 0.35, so just that voxel is measured: 5 + 180 + 4900 - 1000 = 4085, with
    // no deviation.
    const Answer hu = post("/volume/hu", {{"point", {0.4 * 5, 0.5 * 6, 0.35 * 7}}, {"radius", 0.1}});
    EXPECT_EQ(hu.json(), Json({{"mean", value_at(7, 6, 5)}, {"sd", 0}, {"voxels", 1}}));
    EXPECT_EQ(post("/volume/hu", {{"point", {-50, 0, 0}}}).json()["detail"], "The point is outside the scan.");

    const Answer bytes = get("/volume/vtkdata");
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.headers.find("X-Dims")->second, "6,5,4");
    EXPECT_EQ(bytes.headers.find("X-Spacing")->second, "1.6,2.0,1.4");
    // The centre of the first block of four voxels, 1.5 spacings from the first voxel's centre.
    // The text is compared digit for digit, so the numbers must be written unrounded.
    EXPECT_EQ(bytes.headers.find("X-Origin")->second, "0.6000000000000001,0.75,0.5249999999999999");
    EXPECT_EQ(bytes.headers.find("Cache-Control")->second, "no-store");
    // One byte per voxel: 6 * 5 * 4. With step=1 below, the full grid comes instead of the shrunk
    // copy.
    EXPECT_EQ(bytes.body.size(), 120u);
    EXPECT_EQ(get("/volume/vtkdata?step=1").body.size(), NX * NY * NZ);
}

TEST_F(VolumeRoutes, ReloadingAndClosingWhileViewsRunNeverFailsOtherwise) {
    const fs::path folder = series("plain");
    ASSERT_EQ(load(folder, "/c/d").status, 200);
    std::atomic<bool> done{false};
    // The viewers add to these from their own threads, hence atomic.
    std::atomic<int> images{0}, empty{0}, other{0};
    std::vector<std::thread> viewers;
    for (int t = 0; t < 4; ++t)
        viewers.emplace_back([&, t] {
            const char* paths[] = {"/c/d/volume/slice/sagittal/5", "/c/d/volume/vtkdata?step=2", "/c/d/volume/render3d",
                                   "/c/d/volume/oblique?ox=4&oy=4&oz=2&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=0.1&pv=0.1&w=64&h=64"};
            while (!done) {
                const Answer a = get(paths[t]);
                // Two outcomes are allowed: a picture, or the answer that no volume is loaded.
                // Everything else counts as other, also a request without any reply (status 0).
                if (a.status == 200) ++images;
                else if (a.status == 400 && a.json()["detail"] == "Load a volume first.") ++empty;
                else ++other;
            }
        });
    for (int i = 0; i < 6; ++i) {
        // EXPECT rather than ASSERT: leaving the test here would destroy threads that are still
        // running, which ends the whole program.
        EXPECT_EQ(load(folder, "/c/d").status, 200);
        // Closing after every second load makes the next load start from an empty case, while the
        // others replace a live volume.
        if (i % 2 == 1) {
            // Closing the case while views still read its volume.
            sessions::CaseScope scope("d");
            sessions::close_current();
        }
    }
    // Must come before the joins, since the viewers loop until they see it.
    done = true;
    for (auto& t : viewers) t.join();
    EXPECT_EQ(other, 0);
    // Shows that views did succeed in between; without it, a run of nothing but empty answers
    // would pass.
    EXPECT_GT(images, 0);
}

// Two clients reloading one case at once: each load releases exactly the volume it replaces, so the
// voxel folder ends with one file, the case's, however the loads interleave.
TEST_F(VolumeRoutes, ConcurrentReloadsOfOneCaseLeaveOneVoxelFile) {
    const fs::path folder = series("plain");
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
        clients.emplace_back([&] {
            // Three clients with 15 loads each make 45 loads of one case, and each has to succeed
            // even when it overlaps another.
            for (int i = 0; i < 15; ++i)
                if (load(folder, "/c/a").status != 200) ++failed;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    std::vector<fs::path> files;
    // Listed after the joins, when no load can still be writing or removing a file.
    for (const auto& entry : fs::directory_iterator(sessions::temp_dir()))
        if (entry.path().extension() == ".npy") files.push_back(entry.path());
    // ASSERT, because front() below needs at least one entry.
    ASSERT_EQ(files.size(), 1u) << "voxel files left behind by overlapping loads";
    EXPECT_EQ(files.front().string(), volume_of("a")->file);
}

}  // namespace
}  // namespace qv::volume
