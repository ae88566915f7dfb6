/*
 * Checks how voxel arrays are kept on disk as NumPy files, and how those files come and go with
 * the case that holds them. The first tests store arrays or fill files in place, then compare
 * type, header bytes and values with the file read back or mapped again. Others feed in damaged
 * headers and empty shapes, which must throw, and drop an unfinished file, which must vanish. The
 * rest put stored arrays into a session's volume and release, close or replace it, checking that
 * the file goes while a snapshot taken earlier still reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::sessions {
namespace {

namespace fs = std::filesystem;

class VoxelFiles : public ::testing::Test {
protected:
    void SetUp() override { fake->temp = scratch.path(); }
    testing::TempFolder scratch{"qv-voxels"};
    // Declared after the folder and so destroyed before it: the fake platform never outlives the
    // folder object whose path it was given.
    testing::FakePlatformScope fake;
};

// Repeats the values in C order until the array is full, so {1, -2, 300} puts -2 at flat index 4.
// The list must not be empty unless the array is, as its size is the divisor.
template <class T>
Array3<T> filled(std::size_t nz, std::size_t ny, std::size_t nx, const std::vector<T>& values) {
    Array3<T> a(nz, ny, nx);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = values[i % values.size()];
    return a;
}

// The element values of a stored array as doubles, in C order.
std::vector<double> values_of(const AnyArray3& a) {
    return std::visit([](const auto& v) { return std::vector<double>(v.data(), v.data() + v.size()); }, a);
}

// An array whose values all lie in -32768 to 32767 is stored as int16; one value outside keeps the
// whole array in its own type. The expected indices are 0 for int16, 1 for uint16, 2 for int32, 3
// for float and 4 for double.
TEST_F(VoxelFiles, ElementTypeIsInt16ExactlyWhenTheRangeFits) {
    struct Case {
        const char* what;
        AnyArray3 array;
        std::size_t stored_index;   // alternative of AnyArray3 in the file
        std::vector<double> stored; // first values after storing
    };
    std::vector<Case> cases;
    cases.push_back({"int32 spanning both int16 bounds", filled<std::int32_t>(1, 1, 3, {-32768, 0, 32767}), 0,
                     {-32768, 0, 32767}});
    cases.push_back({"int32 one above", filled<std::int32_t>(1, 1, 2, {0, 32768}), 2, {0, 32768}});
    cases.push_back({"int32 one below", filled<std::int32_t>(1, 1, 2, {-32769, 0}), 2, {-32769, 0}});
    cases.push_back({"uint16 above the int16 range", filled<std::uint16_t>(1, 1, 2, {40000, 1}), 1, {40000, 1}});
    cases.push_back({"uint16 within it", filled<std::uint16_t>(1, 1, 2, {32767, 1}), 0, {32767, 1}});
    cases.push_back({"float fractions drop toward zero", filled<float>(1, 2, 2, {-0.5f, 100.7f, -1.9f, 2.5f}), 0,
                     {0, 100, -1, 2}});
    // 1e6 alone keeps the array double, so 0.25 must come back with its fraction, unlike the
    // fractions of the case before.
    cases.push_back({"double beyond the range", filled<double>(1, 1, 2, {0.25, 1e6}), 4, {0.25, 1e6}});
    // Only the first value is listed, because a NaN equals nothing, itself included, and would
    // fail the comparison.
    cases.push_back({"a NaN keeps the floating type",
                     filled<float>(1, 1, 2, {1.0f, std::numeric_limits<float>::quiet_NaN()}), 3, {1.0}});
    for (auto& c : cases) {
        auto [stored, path] = store_array(c.array);
        EXPECT_EQ(stored.index(), c.stored_index) << c.what;
        EXPECT_EQ(shape_of(stored), shape_of(c.array)) << c.what;
        auto got = values_of(stored);
        for (std::size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(got[i], c.stored[i]) << c.what << " at " << i;
        EXPECT_EQ(path.parent_path(), temp_dir()) << c.what;
        // Mapping the path again takes the type from the file, so a header that disagrees with the
        // returned array shows up here.
        EXPECT_EQ(map_voxel_file(path).index(), c.stored_index) << c.what << ": reopened from disk";
    }
}

TEST_F(VoxelFiles, FileIsNumpysFormatByteForByte) {
    // The values fit int16, so the 24 int32 elements are stored in 2 bytes each, which gives the
    // 48 data bytes expected below.
    auto [stored, path] = store_array(filled<std::int32_t>(2, 3, 4, {1, -2, 300}));
    std::string bytes = read_file(path);
    // np.lib.format.open_memmap(path, "w+", "<i2", (2, 3, 4)) writes this 128-byte header.
    std::string header = std::string("\x93NUMPY\x01\x00v\x00", 10) +
                         "{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3, 4), }" + std::string(55, ' ') + "\n";
    // 10 bytes of magic, version and length, 62 of dictionary, 55 spaces and a line feed make 128.
    // The length field is the letter v, 118, which counts what follows those first 10 bytes.
    ASSERT_EQ(header.size(), 128u);
    ASSERT_EQ(bytes.size(), 128u + 24 * 2);
    EXPECT_EQ(bytes.substr(0, 128), header);
    // Little-endian int16 in C order: element (0, 0, 1) is the second.
    EXPECT_EQ(static_cast<unsigned char>(bytes[128 + 2]), 0xfe);
    EXPECT_EQ(static_cast<unsigned char>(bytes[128 + 3]), 0xff);
    auto name = path.filename().string();
    EXPECT_EQ(name.size(), 32u + 4) << name;
    EXPECT_EQ(name.substr(32), ".npy");
}

TEST_F(VoxelFiles, HeadersOfEveryElementTypeMatchNumpy) {
    // The dictionaries and space counts that np.lib.format.open_memmap(path, "w+", descr, shape)
    // writes; every header is 128 bytes with the line feed.
    struct Case {
        VoxelType type;
        std::array<std::size_t, 3> shape;
        const char* dict;
        // Longer shapes take fewer spaces: the 64 characters for (600, 2, 3) leave 128 - 10 - 64 -
        // 1 = 53.
        std::size_t spaces;
        // Header plus elements times element size: 128 + 600 * 2 * 3 * 4 = 14528 for the first
        // case.
        std::size_t file_size;
    };
    const Case cases[] = {
        {VoxelType::float32, {600, 2, 3}, "{'descr': '<f4', 'fortran_order': False, 'shape': (600, 2, 3), }", 53, 14528},
        {VoxelType::float64, {1, 1, 1}, "{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1, 1), }", 55, 136},
        {VoxelType::uint16, {3, 1, 2}, "{'descr': '<u2', 'fortran_order': False, 'shape': (3, 1, 2), }", 55, 140},
        {VoxelType::int32, {1000, 1, 1}, "{'descr': '<i4', 'fortran_order': False, 'shape': (1000, 1, 1), }", 52, 4128},
    };
    for (const auto& c : cases) {
        // No element is written before finish(), so the file must reach its full size without the
        // caller's help.
        auto [array, path] = create_voxel_file(c.type, c.shape).finish();
        std::string bytes = read_file(path);
        std::string header = std::string("\x93NUMPY\x01\x00v\x00", 10) + c.dict + std::string(c.spaces, ' ') + "\n";
        EXPECT_EQ(bytes.size(), c.file_size) << c.dict;
        EXPECT_EQ(bytes.substr(0, header.size()), header);
        EXPECT_EQ(shape_of(array), c.shape) << c.dict;
    }
}

TEST_F(VoxelFiles, WrittenInPlaceAndFinishedReadOnly) {
    VoxelFile file = create_voxel_file(VoxelType::int16, {2, 2, 3});
    std::int16_t* out = file.data<std::int16_t>();
    for (int i = 0; i < 12; ++i) out[i] = static_cast<std::int16_t>(i * 100 - 500);
    // The element type is fixed when the file is created; asking for a pointer of another type
    // throws instead of reinterpreting the bytes.
    EXPECT_THROW(file.data<float>(), std::logic_error);
    auto [array, path] = file.finish();
    const auto& grid = std::get<Array3<std::int16_t>>(array);
    // C order puts (1, 1, 2) at 1 * 6 + 1 * 3 + 2 = 11, the last element, written as 11 * 100 -
    // 500 = 600.
    EXPECT_EQ(grid(1, 1, 2), 600);
    EXPECT_EQ(grid(0, 1, 0), -200);
    // The death test runs the write in a child process, so the fault ends that process and the
    // test goes on. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(const_cast<std::int16_t*>(grid.data())[0] = 1, "") << "the map must refuse writes";
    EXPECT_EQ(values_of(map_voxel_file(path)), values_of(array));
}

// A damaged voxel file is refused instead of mapped past its end or misaligned for its type.
TEST_F(VoxelFiles, DamagedHeadersAreRefused) {
    // A header of the given dict, padded so that the data starts at `data_start`.
    auto npy = [](const std::string& dict, std::size_t data_start, std::size_t data_bytes) {
        std::string header = dict;
        // Takes off the 10 bytes before the dictionary and the closing line feed. data_start must
        // be at least the dictionary's size plus 11, or the unsigned subtraction wraps.
        header.append(data_start - 10 - dict.size() - 1, ' ');
        header.push_back('\n');
        const std::size_t length = header.size();
        return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(length & 0xff) + static_cast<char>(length >> 8) +
               header + std::string(data_bytes, '\0');
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool readable;
    };
    // Each refused case breaks one rule. 4294967296 is 2^32, so the first product is a multiple of
    // 2^64 and wraps to 0, which would seem to fit in 48 bytes. Shape (2, 3, 5) needs 60 bytes of
    // 48. The misaligned files hold exactly the bytes their shapes need, so only the start at 130
    // or 129 is wrong. The 192-byte header is there because its 119-character dictionary does not
    // fit in 128.
    const Case cases[] = {
        {"a sound file", npy("{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3, 4), }", 128, 48), true},
        {"a shape whose bytes wrap 64 bits",
         npy("{'descr': '<i2', 'fortran_order': False, 'shape': (4294967296, 4294967296, 2), }", 128, 48), false},
        {"a shape whose bytes wrap 128 bits",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (18446744073709551615, 18446744073709551615, "
             "18446744073709551615), }", 192, 48), false},
        {"a shape larger than the file", npy("{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3, 5), }", 128, 48), false},
        {"data misaligned for 8-byte values",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1, 2), }", 130, 16), false},
        {"data misaligned for 2-byte values",
         npy("{'descr': '<i2', 'fortran_order': False, 'shape': (1, 1, 2), }", 129, 4), false},
    };
    // Nothing has been stored in this test yet, so the folder is made here before files are
    // written into it.
    fs::create_directories(temp_dir());
    for (const auto& c : cases) {
        const fs::path path = temp_dir() / (uuid4_hex() + ".npy");
        write_atomic(path, c.bytes);
        if (c.readable)
            EXPECT_NO_THROW(map_voxel_file(path)) << c.what;
        else
            EXPECT_THROW(map_voxel_file(path), std::runtime_error) << c.what;
    }
}

TEST_F(VoxelFiles, AnUnfinishedFileIsDeleted) {
    fs::path path;
    {
        // Goes out of scope without finish(), which must remove the file that creation already put
        // on disk.
        VoxelFile file = create_voxel_file(VoxelType::uint16, {1, 4, 4});
        path = file.path();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(VoxelFiles, EmptyArrayIsRefused) {
    EXPECT_THROW(store_array(Array3<float>(0, 4, 4)), std::invalid_argument);
    EXPECT_THROW(create_voxel_file(VoxelType::int16, {4, 0, 4}), std::invalid_argument);
}

// Builds a volume the way a load would hold it: the array is the stored one, not the argument, and
// the path goes along so that releasing the case can delete the file.
std::shared_ptr<Volume> volume_of(const AnyArray3& voxels) {
    auto [array, path] = store_array(voxels);
    auto v = std::make_shared<Volume>();
    v->array = array;
    v->file = path.string();
    return v;
}

TEST_F(VoxelFiles, ReleaseDeletesTheFileButASnapshotStillReads) {
    // The random suffix keeps this case apart from sessions that other tests in the same process
    // may have left.
    CaseScope scope("release-" + uuid4_hex().substr(0, 8));
    auto volume = volume_of(filled<std::int16_t>(3, 4, 5, {7, -1000, 2000}));
    session()->set_volume(volume);
    auto arch = std::make_shared<Arch>();
    arch->x = {1.0};
    session()->set_arch(arch);
    auto guide = std::make_shared<const std::any>(42);
    session()->set_guide(guide);

    std::shared_ptr<const Volume> snapshot = current_volume();
    fs::path path = volume->file;
    // With the test's own pointer gone, the snapshot alone must keep the voxels readable once the
    // session lets go. The path was copied first because it is read through this pointer.
    volume.reset();
    release_current();

    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(current_volume(), nullptr);
    EXPECT_TRUE(session()->arch()->empty());
    EXPECT_EQ(session()->guide(), guide) << "the guide stays until the case is closed";
    const auto& voxels = std::get<Array3<std::int16_t>>(snapshot->array);
    EXPECT_EQ(voxels(0, 0, 0), 7);
    // The last element, flat index 59, holds values[59 % 3] = 2000; with the first one it shows
    // that both ends still read after the deletion.
    EXPECT_EQ(voxels(2, 3, 4), filled<std::int16_t>(3, 4, 5, {7, -1000, 2000})(2, 3, 4));
}

TEST_F(VoxelFiles, ReleaseOfACaseWithoutVolumeDeletesNothing) {
    CaseScope scope("blank-" + uuid4_hex().substr(0, 8));
    auto other = store_array(filled<std::int16_t>(1, 1, 1, {1}));
    release_current();
    EXPECT_EQ(current_volume(), nullptr);
    EXPECT_TRUE(fs::exists(other.second)) << "another array's file is not touched";
}

TEST_F(VoxelFiles, CloseDeletesTheFileAndTheSession) {
    std::string id = "close-" + uuid4_hex().substr(0, 8);
    CaseScope scope(id);
    session()->set_volume(volume_of(filled<float>(2, 2, 2, {0.5f, 1e6f})));
    session()->set_guide(std::make_shared<const std::any>(1));
    fs::path path = current_volume()->file;
    // Holding the old session keeps its address in use, so the comparison below cannot pass or
    // fail by a reused address.
    auto before = session();
    close_current();
    EXPECT_FALSE(fs::exists(path));
    auto after = session(id);
    EXPECT_NE(after, before) << "a closed case comes back as a new blank session";
    EXPECT_EQ(after->volume(), nullptr);
    EXPECT_EQ(after->guide(), nullptr);
}

// A load of the case publishing while another load releases it: whichever order they take, every
// volume that leaves the case takes its file with it.
TEST_F(VoxelFiles, ReleasingWhileALoadPublishesLeavesOnlyTheCasesFile) {
    const std::string id = "overlap-" + uuid4_hex().substr(0, 8);
    std::atomic<bool> done{false};
    std::thread releasing([&] {
        // Both threads open a scope with the same id, so that they release and publish on one
        // case.
        CaseScope scope(id);
        while (!done) release_current();
    });
    {
        CaseScope scope(id);
        for (int i = 0; i < 1000; ++i) publish_volume(volume_of(filled<std::int16_t>(1, 2, 2, {static_cast<std::int16_t>(i)})));
    }
    done = true;
    // Joined before counting, since a release still running could delete a file while the folder
    // is being listed.
    releasing.join();
    CaseScope scope(id);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(temp_dir())) files += entry.path().extension() == ".npy";
    // One file remains if the last publish came after the last release, none if a release came
    // last. More would mean that a replaced or released volume left its file behind.
    EXPECT_EQ(files, current_volume() ? 1u : 0u);
}

// The contents are the same on purpose: equal arrays must still not share a file, or releasing one
// would delete the other's.
TEST_F(VoxelFiles, EveryStoredArrayGetsItsOwnFile) {
    auto a = store_array(filled<std::int16_t>(1, 2, 2, {1}));
    auto b = store_array(filled<std::int16_t>(1, 2, 2, {1}));
    EXPECT_NE(a.second, b.second);
    EXPECT_TRUE(fs::exists(a.second));
    EXPECT_TRUE(fs::exists(b.second));
}

}  // namespace
}  // namespace qv::sessions
