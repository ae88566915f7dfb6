// Damaged and hostile input files through every door that reads them (discovery, the geometry
// reader and the load route) on the real web application: each is answered, the server stays up,
// and a damaged series never replaces the case's loaded volume.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>

#include "core/files.h"
#include "dicom_engine/sources/fixtures.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"
#include "fixtures/app/served_app.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "imaging/dicom_decode.h"

namespace qv::volume {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SLICES = 24;

Array3<std::int16_t> voxels(std::size_t nz, std::size_t ny, std::size_t nx) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::int16_t>(i % 3000 - 1000);
    return a;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct JsonAnswer {
    int status = 0;
    Json body;
};

class DamagedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The decoder helper, beside the program's executable, is the one this build made.
        fake->plant(imaging::decoder_name(), [](const platform::ProcessSpec& spec) {
            platform::ProcessSpec real = spec;
            real.argv[0] = (fs::path(QV_BINARY_DIR) / "src" / "launcher" / imaging::decoder_name()).string();
            return platform::make_native()->run(real, std::chrono::minutes(2));
        });
        serving = std::make_unique<testing::ServedApp>(*fake, scratch / "tmp");
        // The case's volume that no damaged file may take away.
        good = scratch / "good";
        phantom::write_dicom_series(voxels(SLICES, 16, 16), {0.5, 0.5, 1.0}, good);
        ASSERT_EQ(load(good).status, 200);
        loaded = sessions::session("default")->volume()->file;
    }
    void TearDown() override {
        serving.reset();
        sessions::close_current();
    }

    JsonAnswer post(const std::string& path, const fs::path& folder) {
        auto r = serving->new_client()->Post(path.c_str(), Json{{"folder_path", folder.string()}}.dump(),
                                             "application/json");
        if (!r) return {};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    JsonAnswer load(const fs::path& path) { return post("/volume/load", path); }
    bool up() {
        auto r = serving->new_client()->Get("/health");
        return r && r->status == 200;
    }
    // The loaded volume is still the good one.
    void expect_previous_kept() {
        auto v = sessions::session("default")->volume();
        ASSERT_TRUE(v) << "the case lost its volume";
        EXPECT_EQ(v->file, loaded);
    }

    testing::FakePlatformScope fake;
    testing::TempFolder scratch{"qv-damaged"};
    fs::path good, loaded;
    std::unique_ptr<testing::ServedApp> serving;
};

TEST_F(DamagedFiles, ASliceCutAnywhereIsAnsweredAndNeverLoadsWithASliceMissing) {
    const fs::path folder = scratch / "cut" / "ct";
    const auto files = phantom::write_dicom_series(voxels(SLICES, 32, 32), {0.5, 0.5, 1.0}, folder);
    const fs::path victim = files[SLICES / 2];
    const std::string whole = read_file(victim);
    ASSERT_GT(whole.size(), 2048u + 1000u);
    std::vector<std::size_t> cuts;
    for (std::size_t n = 0; n <= 2048; ++n) cuts.push_back(n);
    for (std::size_t n = 2100; n < whole.size(); n += 97) cuts.push_back(n);
    cuts.push_back(whole.size() - 1);
    int damaged = 0;
    for (std::size_t n : cuts) {
        write_bytes(victim, std::string_view(whole).substr(0, n));
        const auto found = sources::find_volumes(scratch / "cut");
        ASSERT_LE(found.size(), 1u);
        const JsonAnswer geometry = post("/dicom/read", folder);
        ASSERT_TRUE(geometry.status == 200 || geometry.status == 400) << "cut to " << n << ": " << geometry.status;
        const JsonAnswer a = load(folder);
        if (a.status == 400) {
            ASSERT_EQ(a.body["detail"], sources::DAMAGED_CT) << "cut to " << n;
            expect_previous_kept();
            ++damaged;
            continue;
        }
        // Only a file that does not show itself as DICOM, or one that ends cleanly before it names
        // its series, is left out; the rest of the series then loads without it.
        ASSERT_EQ(a.status, 200) << "cut to " << n << ": " << a.body.dump();
        EXPECT_EQ(a.body["size"][2], SLICES - 1) << "cut to " << n;
        ASSERT_EQ(load(good).status, 200);
        loaded = sessions::session("default")->volume()->file;
    }
    EXPECT_TRUE(up());
    // Everything after the series UID is recognised as a damaged slice of the series, bar the few
    // clean cuts between the elements before the pixels; a file cut before it names its series
    // belongs to none and is passed over.
    const std::size_t uid = whole.find(std::string("\x20\x00\x0e\x00", 4));
    ASSERT_NE(uid, std::string::npos);
    const auto after_uid = std::count_if(cuts.begin(), cuts.end(), [&](std::size_t n) { return n > uid + 8 + 64; });
    EXPECT_GT(damaged, static_cast<int>(after_uid) - 40);
}

TEST_F(DamagedFiles, FilesThatLieAboutTheirSizesAreRefusedWithThePreviousVolumeKept) {
    auto patched_series = [&](const std::string& name, auto change) {
        const fs::path folder = scratch / name;
        const auto files = phantom::write_dicom_series(voxels(SLICES, 16, 16), {0.5, 0.5, 1.0}, folder);
        // Explicit VR, so that the lengths are where the patches expect them.
        const fs::path victim = files[5];
        const std::string command = "gdcmconv -X -i '" + victim.string() + "' -o '" + victim.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string bytes = read_file(victim);
        change(bytes);
        write_bytes(victim, bytes);
        return folder;
    };
    auto at = [](const std::string& b, const std::string& tag_and_vr) {
        const auto i = b.find(tag_and_vr, 132);
        EXPECT_NE(i, std::string::npos);
        return i;
    };
    struct Case {
        const char* what;
        fs::path folder;
    };
    const Case cases[] = {
        {"pixel data shorter than rows x columns",
         patched_series("short", [](std::string& b) { b.resize(b.size() - 64); })},
        {"a header claiming 4096 x 4096 over small pixel data",
         patched_series("claims", [&](std::string& b) {
             for (const char* tag : {"\x28\x00\x10\x00US", "\x28\x00\x11\x00US"}) {
                 const auto i = at(b, std::string(tag, 6));
                 b[i + 8] = 0x00;
                 b[i + 9] = 0x10;
             }
         })},
        {"an element length running past the end",
         patched_series("past-end", [&](std::string& b) {
             const auto i = at(b, std::string("\x28\x00\x30\x00" "DS", 6));
             b[i + 6] = '\xf0';
             b[i + 7] = '\xff';
         })},
        {"pixel data stated at 4 GB",
         patched_series("4gb", [&](std::string& b) {
             const auto i = at(b, std::string("\xe0\x7f\x10\x00OW", 6));
             b.replace(i + 8, 4, std::string("\xf0\xff\xff\xff", 4));
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JsonAnswer a = load(c.folder);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], sources::DAMAGED_CT);
        expect_previous_kept();
        const JsonAnswer geometry = post("/dicom/read", c.folder);
        EXPECT_EQ(geometry.status, 400);
        EXPECT_EQ(geometry.body["detail"], sources::DAMAGED_CT);
    }
    // A multi-frame file cut short.
    const fs::path frames = scratch / "frames.dcm";
    qv::testing::write_multiframe(frames, 30, 16, 16, 40'000);
    std::string bytes = read_file(frames);
    bytes.resize(bytes.size() - 300);
    write_bytes(frames, bytes);
    const JsonAnswer a = load(frames);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["detail"], sources::DAMAGED_CT);
    expect_previous_kept();
    EXPECT_TRUE(up());
}

// Files found by fuzzing that passed the bounded check and then ended the process inside the DICOM
// library: meta group elements of VRs that do not exist, a pixel spacing written as a time (the image
// reader asserts on the VR), a sequence delimiter claiming 2.8 GB (read as a fragment), RLE frames
// whose headers lie, samples stated twice (the library keeps the first), bytes between JPEG markers,
// a malformed SOP class, a JPEG frame without its end (the decoder then never returns), and JPEG-LS
// and JPEG 2000 frames of another size than the grid (decoded past the buffer), a bare data set
// without its SOP class (read by the ACR-NEMA reader, which asserts on what it misses).
TEST_F(DamagedFiles, FilesTheDicomLibraryAssertsOnAreRefusedWithThePreviousVolumeKept) {
    const char* root = std::getenv("QV_SOURCE_DIR");
    const fs::path corpus = fs::path(root ? root : ".") / "tests" / "fuzz" / "corpus" / "dicom_check";
    struct Case {
        const char* file;
        std::string detail;   // files damaged before they name their series hold none
    };
    const Case cases[] = {
        {"meta_unknown_vr_ua.dcm", "No DICOM series found."},
        {"meta_unknown_vr_ag.dcm", "No DICOM series found."},
        {"spacing_as_time.dcm", "No DICOM series found."},
        {"delimiter_with_length.dcm", sources::DAMAGED_CT},
        {"rle_segments.dcm", "No DICOM series found."},
        {"samples_stated_twice.dcm", "No DICOM series found."},
        {"jpeg_bytes_between_markers.dcm", sources::DAMAGED_CT},
        {"sop_class_no_uid.dcm", "No DICOM series found."},
        {"jpeg_without_end.dcm", "No DICOM series found."},
        {"jpeg_ls_frame_larger_than_grid.dcm", "No DICOM series found."},
        {"jpeg_2000_frame_other_size.dcm", sources::DAMAGED_CT},
        {"bare_acr_nema_recognition_code.dcm", "No DICOM series found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path folder = scratch / "found" / c.file;
        fs::create_directories(folder);
        ASSERT_TRUE(fs::copy_file(corpus / c.file, folder / "IM0001.dcm"));
        EXPECT_TRUE(sources::find_volumes(folder).empty());
        const JsonAnswer a = load(folder);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], c.detail);
        expect_previous_kept();
        EXPECT_EQ(post("/dicom/read", folder).status, 400);
        // Given as the file itself.
        EXPECT_EQ(load(folder / "IM0001.dcm").status, 400);
        expect_previous_kept();
    }
    EXPECT_TRUE(up());
}

// Noisy voxels of one shape, seeded: no two fixtures of the tests below look alike.
Array3<std::int16_t> noisy(std::size_t nz, std::size_t ny, std::size_t nx, unsigned seed) {
    Array3<std::int16_t> a(nz, ny, nx);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        a.data()[i] = static_cast<std::int16_t>(static_cast<double>(i % 2000) - 1000 + noise(random));
    return a;
}

// The bytes of a file after its preamble and meta group: the bare data set.
std::string bare_data_set(const std::string& file) {
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(file[at + i]);
        return v;
    };
    // (0002,0000) UL 4, its value: the bytes of the meta group after it.
    return file.substr(132 + 12 + u32(132 + 8));
}

// Appends `extra` bytes to the pixel data, the data set's last element, written in implicit VR.
std::string longer_pixels(std::string file, std::size_t extra) {
    const std::size_t at = file.rfind(std::string("\xe0\x7f\x10\x00", 4));
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(file[at + 4 + i]);
    EXPECT_EQ(at + 8 + length, file.size()) << "pixel data is not the last element";
    length += static_cast<std::uint32_t>(extra);
    for (int i = 0; i < 4; ++i) file[at + 4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return file + std::string(extra, '\x5a');
}

bool run_tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Complete series that real exports write and the series reader reads: each loads exactly, beside
// files that belong to no series; a damaged slice of the series itself still refuses it.
TEST_F(DamagedFiles, CompleteSeriesLoadExactlyWhateverTheirFilesLookLike) {
    struct Case {
        const char* what;
        std::array<std::size_t, 3> shape;   // slices, rows, columns
        std::function<void(const fs::path& folder, const std::vector<fs::path>& files)> change;
        std::string refused;   // "" when the series loads
    };
    unsigned seed = 1;
    const auto other_slice = [&](const fs::path& folder) {
        const auto other = phantom::write_dicom_series(noisy(4, 12, 12, 99), {0.3, 0.3, 0.6}, scratch / "other" / folder.filename());
        return read_file(other.front());
    };
    const Case cases[] = {
        {"a stray file damaged right after DICM", {46, 20, 24},
         [&](const fs::path& folder, const auto&) {
             std::mt19937 random(7);
             std::string bytes = std::string(128, '\0') + "DICM";
             for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(random()));
             write_bytes(folder / "IM0010x.dcm", bytes);
         }, ""},
        {"another series' slice cut at 400 bytes", {46, 18, 22},
         [&](const fs::path& folder, const auto&) { write_bytes(folder / "IM0020x.dcm", other_slice(folder).substr(0, 400)); }, ""},
        {"2 bytes after the pixels of every slice", {9, 17, 15},
         [&](const fs::path&, const auto& files) {
             for (const auto& f : files) write_bytes(f, longer_pixels(read_file(f), 2));
         }, ""},
        {"512 bytes after the pixels of one slice", {12, 32, 28},
         [&](const fs::path&, const auto& files) { write_bytes(files[5], longer_pixels(read_file(files[5]), 512)); }, ""},
        {"bare data sets without preamble and meta group", {10, 26, 20},
         [&](const fs::path&, const auto& files) {
             for (const auto& f : files) write_bytes(f, bare_data_set(read_file(f)));
         }, ""},
        {"deflated explicit little endian", {8, 20, 30},
         [&](const fs::path&, const auto& files) {
             for (const auto& f : files) ASSERT_TRUE(run_tool("gdcmconv -d -i '" + f.string() + "' -o '" + f.string() + "'"));
         }, ""},
        {"a slice of the series cut in its pixels", {10, 16, 16},
         [&](const fs::path&, const auto& files) {
             const std::string bytes = read_file(files[4]);
             write_bytes(files[4], bytes.substr(0, bytes.size() - 100));
         }, sources::DAMAGED_CT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = scratch / "complete" / std::to_string(seed);
        const Array3<std::int16_t> expected = noisy(c.shape[0], c.shape[1], c.shape[2], seed);
        const double dz = 0.25 + 0.1 * seed;
        const auto files = phantom::write_dicom_series(expected, {0.3 + 0.05 * seed, 0.4, dz}, folder);
        ++seed;
        c.change(folder, files);
        const JsonAnswer a = load(folder);
        if (!c.refused.empty()) {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body["detail"], c.refused);
            expect_previous_kept();
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.body.dump();
        EXPECT_EQ(a.body["size"], Json::array({c.shape[2], c.shape[1], c.shape[0]}));
        EXPECT_NEAR(a.body["spacing_mm"][2].get<double>(), dz, 1e-6);
        const auto volume = sessions::session("default")->volume();
        const auto& got = std::get<Array3<std::int16_t>>(volume->array);
        ASSERT_EQ(got.shape(), expected.shape());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) wrong += got.data()[i] != expected.data()[i];
        EXPECT_EQ(wrong, 0u) << "voxels that differ from the series written";
        EXPECT_EQ(post("/dicom/read", folder).status, 200);
        ASSERT_EQ(load(good).status, 200);
        loaded = sessions::session("default")->volume()->file;
    }
    EXPECT_TRUE(up());
}

// One 8-bit grey picture of 40 x 48 pixels as a DICOM file.
void write_picture(const fs::path& path) {
    using Image = itk::Image<std::uint8_t, 2>;
    auto image = Image::New();
    Image::RegionType region;
    region.SetSize({{40, 48}});
    image->SetRegions(region);
    image->Allocate();
    for (std::size_t i = 0; i < 40 * 48; ++i) image->GetBufferPointer()[i] = static_cast<std::uint8_t>((i * 7) % 251);
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetImageIO(itk::GDCMImageIO::New());
    writer->SetFileName(path.string());
    writer->Update();
}

// Each answer names what is wrong: a folder's index holds no image, a single picture is no CT.
TEST_F(DamagedFiles, FilesThatAreNoCtAreAnsweredForWhatTheyAre) {
    const fs::path folder = scratch / "indexed";
    phantom::SeriesTags tags;
    tags.file_pattern = "IM%04d";   // the names and the syntax a media index allows
    for (const auto& f : phantom::write_dicom_series(noisy(6, 10, 12, 5), {0.5, 0.5, 1.0}, folder / "CT", tags))
        ASSERT_TRUE(run_tool("gdcmconv -X -i '" + f.string() + "' -o '" + f.string() + "'"));
    ASSERT_TRUE(run_tool("cd '" + folder.string() + "' && gdcmgendir -r -i CT -o DICOMDIR"));
    JsonAnswer a = load(folder / "DICOMDIR");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["detail"], "No DICOM series found.");
    expect_previous_kept();

    const fs::path plain = scratch / "picture.dcm", jpeg = scratch / "picture-jpeg.dcm";
    write_picture(plain);
    ASSERT_TRUE(run_tool("gdcmconv -J -Y -q 90 -i '" + plain.string() + "' -o '" + jpeg.string() + "'"));
    ASSERT_NE(read_file(jpeg).find("1.2.840.10008.1.2.4.50"), std::string::npos) << "no JPEG baseline file";
    for (const fs::path& picture : {plain, jpeg}) {
        SCOPED_TRACE(picture.filename().string());
        a = load(picture);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], "This CT is too small to view: every axis needs at least 4 voxels.");
        expect_previous_kept();
    }
    EXPECT_TRUE(up());
}

// Compressed frames whose codec header the DICOM library's decoder asserts on (a JPEG-lossless
// precision of 2 or 7 under 16 stored bits) end only the helper that decodes them: the load and the
// geometry read answer that the CT is damaged, the case keeps its volume and the server stays up.
// Sound compressed series of every codec still load exactly.
TEST_F(DamagedFiles, CompressedFramesThatEndTheirDecoderAreRefusedWithThePreviousVolumeKept) {
    const fs::path found = fs::path(QV_SOURCE_DIR) / "tests" / "dicom_engine" / "volume" / "decoder_crashes";
    for (const fs::path& path : {found / "jpeg_precision_series", found / "jpeg_precision_2.dcm", found / "jpeg_precision_7.dcm"}) {
        SCOPED_TRACE(path.filename().string());
        const JsonAnswer a = load(path);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], sources::DAMAGED_CT);
        expect_previous_kept();
        ASSERT_TRUE(up());
    }
    const JsonAnswer geometry = post("/dicom/read", found / "jpeg_precision_series");
    EXPECT_EQ(geometry.status, 400);
    EXPECT_EQ(geometry.body["detail"], sources::DAMAGED_CT);

    struct Case {
        const char* codec;
        const char* options;
        std::array<std::size_t, 3> shape;
    };
    const Case cases[] = {
        {"JPEG lossless", "-J", {7, 21, 18}},
        {"JPEG-LS", "-L", {5, 16, 30}},
        {"JPEG 2000", "-K", {6, 33, 17}},
        {"RLE", "-R", {40, 12, 14}},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const fs::path folder = scratch / "compressed" / c.options;
        const Array3<std::int16_t> expected = noisy(c.shape[0], c.shape[1], c.shape[2], seed++);
        for (const auto& f : phantom::write_dicom_series(expected, {0.2, 0.35, 0.7}, folder))
            ASSERT_TRUE(run_tool(std::string("gdcmconv ") + c.options + " -i '" + f.string() + "' -o '" + f.string() + "'"));
        const JsonAnswer a = load(folder);
        ASSERT_EQ(a.status, 200) << a.body.dump();
        const auto& got = std::get<Array3<std::int16_t>>(sessions::session("default")->volume()->array);
        ASSERT_EQ(got.shape(), expected.shape());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) wrong += got.data()[i] != expected.data()[i];
        EXPECT_EQ(wrong, 0u);
        ASSERT_EQ(load(good).status, 200);
        loaded = sessions::session("default")->volume()->file;
    }
    EXPECT_TRUE(up());
}

TEST_F(DamagedFiles, FilesNoReaderTakesAnswerNoSeriesFound) {
    const fs::path zip = scratch / "scan.zip", text = scratch / "notes.txt", png = scratch / "ct.png";
    write_bytes(zip, std::string("PK\x03\x04", 4) + std::string(200, 'z'));
    write_bytes(text, "not a CT");
    // A PNG signature and a header claiming 30000 x 30000 pixels, then nothing.
    write_bytes(png, std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x75\x30\x00\x00\x75\x30\x08\x00\x00\x00\x00", 29));
    for (const fs::path& path : {zip, text, png, fs::path("/etc/hostname")}) {
        SCOPED_TRACE(path.string());
        const JsonAnswer a = load(path);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], "No DICOM series found.");
        expect_previous_kept();
        EXPECT_EQ(sources::frame_count(path), 0);
    }
    EXPECT_TRUE(up());
}

TEST_F(DamagedFiles, EntriesThatAreNoRegularFilesAreSkippedAndTheSeriesLoadsWhole) {
    const fs::path folder = scratch / "odd";
    phantom::SeriesTags tags;
    tags.file_pattern = "IM%04d.dcm";
    phantom::write_dicom_series(voxels(SLICES, 16, 16), {0.5, 0.5, 1.0}, folder, tags);
    // Named to be listed among the slices whatever the listing's order.
    ASSERT_EQ(::mkfifo((folder / "IM0003a.dcm").c_str(), 0600), 0);
    fs::create_symlink(scratch / "nowhere", folder / "IM0005a.dcm");
    fs::create_symlink("/dev/null", folder / "IM0007a.dcm");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (folder / "IM0009a.dcm").string();
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const JsonAnswer a = load(folder);
    ::close(listener);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["size"][2], SLICES);
    EXPECT_DOUBLE_EQ(a.body["spacing_mm"][2].get<double>(), 1.0);
    const auto found = sources::find_volumes(scratch / "odd");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slices, static_cast<int>(SLICES));
}

}  // namespace
}  // namespace qv::volume
