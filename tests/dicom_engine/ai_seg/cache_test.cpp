// The label cache on disk and the island removal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/files.h"
#include "core/gzip.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/sources/sources.h"
#include "imaging/masks.h"
#include "fixtures/ai/models.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::ai_seg {
namespace {

// These tests drive the label cache through real files: a label volume is saved under a key, the
// file is sometimes spoiled or replaced, and loading must then give back the same labels or
// nothing. The fixture points the fake platform's data folder at a temporary folder, so the cache
// lands in its ai_cache subfolder. Later tests cover what surrounds the file: the key built from a
// CT, the model stamp, a failed write and leftover parts. The island tests need no folder: they
// build label arrays, run remove_islands and count or compare the voxels that remain.
class Cache : public ::testing::Test {
protected:
    Cache() { fake->data_dir = root; }
    // Members are built in the order declared, so scratch has to stand before root, which takes
    // its path, and all three exist by the time the constructor body sets data_dir.
    testing::TempFolder scratch{"qv-ai-cache"};
    fs::path root = scratch.path();
    testing::FakePlatformScope fake;
};

LabelVolume sample_labels() {
    LabelVolume v;
    v.labels = Array3<std::uint8_t>(3, 4, 5);
    for (std::size_t i = 0; i < v.labels.size(); ++i) v.labels.data()[i] = static_cast<std::uint8_t>(i % 6);
    v.spacing = {0.3, 0.4, 0.7};
    v.first = {1.1, 0.0, 2.5};
    return v;
}

// The rows show how the key is chosen: the file path serves when the other three fields are empty,
// source and content joined by a colon take its place when set, and a non-empty identity is added
// as a third part.
TEST_F(Cache, TheFileIsNamedByTheKeysDigest) {
    // The expected names are the first 20 hex digits of `printf '%s' KEY | sha1sum`.
    struct Case {
        const char *file, *source, *content, *identity, *key, *name;
    } cases[] = {
        {"/data/volumes/ct.raw", "", "", "", "/data/volumes/ct.raw", "a2162ed8417c27f544d3.nii.gz"},
        {"/data/volumes/ct.raw", "4f1c0d2e", "9b7a3e51", "", "4f1c0d2e:9b7a3e51", "1a90f70c3793e08b58d6.nii.gz"},
        {"", "4f1c0d2e", "9b7a3e51", "c28d07f4", "4f1c0d2e:9b7a3e51:c28d07f4", "f10f3f792cecc5f6dce5.nii.gz"},
    };
    for (const Case& c : cases) {
        sessions::Volume volume;
        volume.file = c.file;
        volume.source = c.source;
        volume.content = c.content;
        volume.identity = c.identity;
        EXPECT_EQ(key_of(volume), c.key);
        const fs::path file = _cache_file(key_of(volume));
        EXPECT_EQ(file.parent_path(), root / "ai_cache");
        EXPECT_EQ(file.filename().string(), c.name) << c.key;
    }
    // The digest of "abc" is the standard SHA-1 test vector, so this row checks the naming
    // independently of the keys above.
    EXPECT_EQ(_cache_file("abc").filename().string(), "a9993e364706816aba3e.nii.gz");
}

TEST_F(Cache, LabelsComeBackWithTheirGridInSinglePrecision) {
    const LabelVolume v = sample_labels();
    _save("k", v);
    EXPECT_TRUE(fs::is_regular_file(_cache_file("k")));
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(root / "ai_cache")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the cache file";
    const auto back = _load("k");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->labels.shape(), v.labels.shape());
    EXPECT_TRUE(std::equal(v.labels.data(), v.labels.data() + v.labels.size(), back->labels.data()));
    for (int i = 0; i < 3; ++i) {
        // The grid is stored as floats, so the expected value is narrowed and widened in the same
        // way; comparing with the double 0.3 itself would fail.
        EXPECT_EQ(back->spacing[i], static_cast<double>(static_cast<float>(v.spacing[i])));
        EXPECT_EQ(back->first[i], static_cast<double>(static_cast<float>(v.first[i])));
    }
    EXPECT_FALSE(_load("other key"));
}

TEST_F(Cache, AnUnreadableFileIsNoCache) {
    fs::create_directories(root / "ai_cache");
    std::ofstream(_cache_file("k"), std::ios::binary) << "not an image";
    EXPECT_FALSE(_load("k"));
}

// A plain file takes the name ai_cache, so no folder can be made there. Saving has to swallow
// this, unlike a write that breaks off half way, which is reported by an exception.
TEST_F(Cache, AFolderThatCannotBeMadeIsPassedOverQuietly) {
    fs::create_directories(root);
    std::ofstream(root / "ai_cache") << "a file in the way";
    EXPECT_NO_THROW(_save("k", sample_labels()));
    EXPECT_FALSE(_load("k"));
}

TEST_F(Cache, AGridThatDoesNotFitTheCtIsAMiss) {
    // A 20 x 16 x 10 CT at 0.25 mm holds a 10 x 8 x 5 grid at 0.5 mm from its first voxel.
    sessions::Volume ct;
    // Array3 takes its sizes as z, y, x, so this is 20 voxels in x. The CT spans 5 x 4 x 2.5 mm,
    // the same as 10 x 8 x 5 voxels at 0.5 mm.
    ct.array = Array3<std::int16_t>(10, 16, 20);
    ct.spacing = {0.25, 0.25, 0.25};
    LabelVolume v;
    v.labels = Array3<std::uint8_t>(5, 8, 10);
    v.spacing = {0.5, 0.5, 0.5};
    _save("fits", v);
    EXPECT_TRUE(_load("fits", &ct));
    v.first = {0.5, 0, 0};
    _save("moved", v);
    EXPECT_FALSE(_load("moved", &ct));
    // The offset goes back to zero so that the width alone is wrong in the next case: 12 voxels at
    // 0.5 mm make 6 mm against the CT's 5 mm.
    v.first = {0, 0, 0};
    v.labels = Array3<std::uint8_t>(5, 8, 12);
    _save("wider", v);
    EXPECT_FALSE(_load("wider", &ct));
}

// A CT of 20 x 16 x 10 voxels at 0.25 mm and the labels of its model grid: 10 x 8 x 5 at 0.5 mm.
struct FittingPair {
    sessions::Volume ct;
    LabelVolume labels;
    FittingPair() {
        ct.array = Array3<std::int16_t>(10, 16, 20);
        ct.spacing = {0.25, 0.25, 0.25};
        labels.labels = Array3<std::uint8_t>(5, 8, 10);
        for (std::size_t i = 0; i < labels.labels.size(); ++i) labels.labels.data()[i] = static_cast<std::uint8_t>(i % 5);
        labels.spacing = {0.5, 0.5, 0.5};
    }
};

// The inflated bytes of a cache file: its 352 header bytes and then its voxels.
std::string inflated_file(const fs::path& file, std::size_t voxels) {
    // The compressed file is handed to gunzip_exactly piece by piece, and the last callback states
    // how many bytes must follow the header. A failed inflation gives an empty string, which the
    // caller's size check then catches.
    const std::string gz = read_file(file);
    std::size_t at = 0;
    const auto raw = gunzip_exactly(
        [&](char* buffer, std::size_t n) {
            // The minimum keeps the copy inside the string; once everything has been handed out it
            // is 0, which tells the reader that the input has ended.
            const std::size_t k = std::min(n, gz.size() - at);
            std::memcpy(buffer, gz.data() + at, k);
            at += k;
            return k;
        },
        352, [&](std::string_view) { return std::optional<std::size_t>(voxels); });
    return raw.value_or("");
}

// The type of the value decides how many bytes are overwritten, so callers cast to the width of
// the header field: a plain 7 would write four bytes where the field has two. The string is taken
// by value, so the caller's copy stays whole for the next case.
template <class T>
std::string patched(std::string raw, std::size_t at, T value) {
    std::memcpy(raw.data() + at, &value, sizeof value);
    return raw;
}

TEST_F(Cache, OnlyAWholeFileOfTheGridAsWrittenIsFound) {
    const FittingPair pair;
    _save("k", pair.labels);
    // The undamaged file has to load first, otherwise the misses below would prove nothing about
    // the damage.
    ASSERT_TRUE(_load("k", &pair.ct)) << "the file as written is found";
    const std::string good = read_file(_cache_file("k"));
    const std::string raw = inflated_file(_cache_file("k"), pair.labels.labels.size());
    ASSERT_EQ(raw.size(), 352 + pair.labels.labels.size());
    struct Case {
        const char* what;
        std::string file;
    };
    // Cases that cut or extend the stream work on the compressed bytes. Header cases patch the
    // inflated bytes and compress them again, so the gzip layer stays valid and the header alone
    // is wrong. Offsets are those of the NIfTI-1 header: 0 its size, 40 the number of dimensions,
    // 70 the data type, 72 the bits per voxel, 80 the x spacing, 108 where the voxels begin. Type
    // and bits are patched together so that they agree with each other.
    const Case cases[] = {
        {"a header without voxels", gzip(raw.substr(0, 352), 6)},
        {"a gzip stream cut short", good.substr(0, good.size() / 2)},
        {"a gzip stream without its end", good.substr(0, good.size() - 4)},
        {"half the voxels", gzip(raw.substr(0, 352 + pair.labels.labels.size() / 2), 6)},
        {"voxels at 1e9", gzip(patched(raw, 108, 1e9f), 6)},
        {"voxels at -1", gzip(patched(raw, 108, -1.0f), 6)},
        {"voxels at NaN", gzip(patched(raw, 108, std::numeric_limits<float>::quiet_NaN()), 6)},
        {"seven dimensions", gzip(patched(raw, 40, std::int16_t(7)), 6)},
        {"a header of another size", gzip(patched(raw, 0, std::int32_t(540)), 6)},
        {"a spacing of NaN", gzip(patched(raw, 80, std::numeric_limits<float>::quiet_NaN()), 6)},
        {"16-bit voxels", gzip(patched(patched(raw, 70, std::int16_t(4)), 72, std::int16_t(16)), 6)},
        {"a gzip bomb: the voxels and then 64 MB more", gzip(raw + std::string(64u << 20, '\0'), 9)},
        {"a second gzip member", good + gzip("more", 6)},
        {"a stray byte after the stream", good + "x"},
    };
    for (const Case& c : cases) {
        write_file(_cache_file("k"), c.file);
        EXPECT_FALSE(_load("k", &pair.ct)) << c.what << " is no cached result";
        // Loading without a CT skips the comparison with its grid, so the file has to be refused
        // on its own account.
        EXPECT_FALSE(_load("k")) << c.what << " is no cached result, whatever the CT";
    }
}

TEST_F(Cache, AnotherModelsResultIsFoundOnlyWhenNoModelIsInstalled) {
    const FittingPair pair;
    _save("k", pair.labels, "stamp of model a");
    EXPECT_TRUE(_load("k", &pair.ct, "stamp of model a"));
    EXPECT_FALSE(_load("k", &pair.ct, "stamp of model b")) << "a newly installed model starts afresh";
    EXPECT_TRUE(_load("k", &pair.ct)) << "without a model the last result still serves";
}

TEST_F(Cache, TheModelStampFollowsTheModelsFiles) {
    EXPECT_EQ(model_stamp(), "") << "no model installed";
    testing::install_model(root / "models", MODEL, "pointwise.onnx", testing::band_metadata(0.5, 16));
    fake->program = root / "program";
    const std::string first = model_stamp();
    ASSERT_FALSE(first.empty()) << "the fixture's model is found";
    EXPECT_EQ(model_stamp(), first) << "the same files give the same stamp";
    const fs::path json = root / "models" / (MODEL + ".json");
    // Moving the time by a whole hour keeps the test independent of how finely the file system
    // records times.
    fs::last_write_time(json, fs::last_write_time(json) + std::chrono::hours(1));
    const std::string touched = model_stamp();
    EXPECT_NE(touched, first) << "a model file written again";
    std::ofstream(root / "models" / (MODEL + ".onnx"), std::ios::binary | std::ios::app) << "x";
    // The comparison is with the stamp taken after the json was touched, so the difference must
    // come from the onnx file.
    EXPECT_NE(model_stamp(), touched) << "a model file of another size";
}

#ifndef _WIN32
// A file-size limit stands for a full disk: the writes past it fail with EFBIG, as with ENOSPC.
TEST_F(Cache, AWriteThatMeetsAFullDiskLeavesTheOldFileAndNoTemporary) {
    const FittingPair pair;
    _save("k", pair.labels);
    LabelVolume big;
    big.labels = Array3<std::uint8_t>(40, 60, 60);
    std::mt19937 random(1);
    // Random labels are needed because even ones would compress to almost nothing. Six equally
    // likely values carry about 2.6 bits each, so 144000 voxels need some 46 KB, well past the
    // 16384-byte limit set below.
    for (std::size_t i = 0; i < big.labels.size(); ++i) big.labels.data()[i] = static_cast<std::uint8_t>(random() % 6);
    big.spacing = {0.5, 0.5, 0.5};

    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    struct rlimit limited = unlimited;
    // Lowering the soft limit and leaving the hard one alone lets the process raise it again
    // afterwards.
    limited.rlim_cur = 16384;
    // By default SIGXFSZ ends the process. It is ignored before the limit drops, so that the write
    // returns an error instead.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The outcome is kept in a flag, and the limit and handler are put back before anything is
    // checked, because both apply to the whole test process.
    bool thrown = false;
    try {
        _save("k", big);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, handler);

    EXPECT_TRUE(thrown) << "the short write is reported";
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root / "ai_cache")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{_cache_file("k").filename().string()}) << "no temporary is left";
    const auto back = _load("k", &pair.ct);
    ASSERT_TRUE(back) << "the old result stays whole";
    EXPECT_TRUE(std::equal(back->labels.data(), back->labels.data() + back->labels.size(), pair.labels.labels.data()));
}
#endif

TEST_F(Cache, PartsLeftByAKilledWriteGoWhenTheFolderIsNextUsed) {
    fs::create_directories(root / "ai_cache");
    // Two name patterns of unfinished files are covered, and neither belongs to the key saved
    // below: saving one result clears the leftovers of others. The text file matches neither
    // pattern and must survive.
    const fs::path left[] = {root / "ai_cache" / (_cache_file("other").filename().string() + ".0badf00d.part"),
                             root / "ai_cache" / "0123456789abcdef0123.1234abcd.part.nii.gz"};
    for (const fs::path& p : left) write_file(p, "cut short");
    write_file(root / "ai_cache" / "notes.txt", "not ours to remove");
    _save("k", sample_labels());
    for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p.filename();
    EXPECT_TRUE(fs::exists(root / "ai_cache" / "notes.txt"));
    EXPECT_TRUE(_load("k"));
}

TEST_F(Cache, SameNamesWithOtherFilesGiveAnotherKey) {
    const fs::path folder = root / "series";
    fs::create_directories(folder);
    const std::string name = (folder / "IM0001.dcm").string();
    // The stream is a temporary, closed at the end of the statement, so the bytes are on file
    // before the content key is computed.
    std::ofstream(name, std::ios::binary) << "first patient";
    sessions::Volume a;
    a.source = sources::source_key({name});
    a.content = sources::content_key({name});
    std::ofstream(name, std::ios::binary | std::ios::trunc) << "another patient's slice";
    sessions::Volume b;
    b.source = sources::source_key({name});
    b.content = sources::content_key({name});
    EXPECT_EQ(a.source, b.source);
    EXPECT_NE(key_of(a), key_of(b));
    EXPECT_NE(_cache_file(key_of(a)), _cache_file(key_of(b)));
    EXPECT_EQ(b.content, sources::content_key({name})) << "the same files give the same key again";
    sessions::Volume c = b;
    c.identity = "the UIDs of another series copied over the same files";
    EXPECT_NE(key_of(b), key_of(c));
}

// ---- Island removal ----------------------------------------------------------------------------

// Sets a w x h x d block (x, y, z) of `value` with its low corner at (x, y, z).
void block(Array3<std::uint8_t>& a, std::size_t x, std::size_t y, std::size_t z, std::size_t w, std::size_t h,
           std::size_t d, std::uint8_t value) {
    // Array3 is indexed z first, hence (k, j, i). The block must lie inside the array, and it
    // overwrites what was there.
    for (std::size_t k = z; k < z + d; ++k)
        for (std::size_t j = y; j < y + h; ++j)
            for (std::size_t i = x; i < x + w; ++i) a(k, j, i) = value;
}

std::size_t count(const Array3<std::uint8_t>& a, std::uint8_t value) {
    return static_cast<std::size_t>(std::count(a.data(), a.data() + a.size(), value));
}

TEST(Islands, PiecesUnderTheLimitGoExceptTheKeptClass) {
    // At 0.5 mm the limit of 60 mm3 is 480 voxels.
    Array3<std::uint8_t> a(24, 40, 40);
    // The two mandible pieces lie in layers 0 and 4 with empty layers between, since contact even
    // at a corner would join them into one piece of 959 voxels.
    block(a, 0, 0, 0, 20, 24, 1, MANDIBLE);      // 480 voxels: stays
    block(a, 0, 0, 4, 40, 11, 1, MANDIBLE);      // 440 voxels...
    block(a, 0, 11, 4, 39, 1, 1, MANDIBLE);      // ...and 39 more: 479 in one piece, removed
    block(a, 0, 0, 8, 10, 1, 1, CANAL);          // 10 voxels of canal: kept whole
    block(a, 0, 0, 12, 20, 24, 1, UPPER_BONE);   // 480 of upper bone: stays
    block(a, 20, 0, 12, 2, 2, 2, UPPER_TEETH);   // 8 voxels of teeth touching the bone: removed
    const auto out = remove_islands(a, {0.5, 0.5, 0.5});
    EXPECT_EQ(count(out, MANDIBLE), 480u) << "the 479-voxel piece goes, the 480-voxel piece stays";
    EXPECT_EQ(count(out, CANAL), 10u);
    EXPECT_EQ(count(out, UPPER_BONE), 480u);
    // Counted together with the bone it touches, the tooth piece would belong to 488 voxels and
    // stay.
    EXPECT_EQ(count(out, UPPER_TEETH), 0u) << "a small piece is judged by its own class alone";
    EXPECT_EQ(out.shape(), a.shape());
}

TEST(Islands, EachClassLosesExactlyItsPiecesUnderTheLimit) {
    // Pieces of every size and shape, many of them crossing from one z slab of the work into the
    // next, against the components of each class found one class at a time.
    std::mt19937 random(7);
    Array3<std::uint8_t> a(41, 30, 33);
    std::vector<std::uint8_t> cell(11 * 16 * 12);
    // Taking the remainder by 7 and then by 6 turns 6 into 0, so background gets two shares in
    // seven and each label one.
    for (auto& c : cell) c = static_cast<std::uint8_t>(random() % 7 % 6);
    // Each cell covers 4 x 2 x 3 voxels in z, y, x, which gives the larger pieces; about one voxel
    // in nine is redrawn at random, which gives the specks. The last voxel (40, 29, 32) reads cell
    // (10 * 16 + 14) * 12 + 10 = 2098 of 2112.
    for (std::size_t z = 0; z < a.nz(); ++z)
        for (std::size_t y = 0; y < a.ny(); ++y)
            for (std::size_t x = 0; x < a.nx(); ++x)
                a(z, y, x) = random() % 9 == 0 ? static_cast<std::uint8_t>(random() % 6)
                                               : cell[(z / 4 * 16 + y / 2) * 12 + x / 3];
    constexpr std::int64_t LIMIT = 20;  // voxels of 1 mm3
    Array3<std::uint8_t> expected(a.nz(), a.ny(), a.nx());
    std::copy(a.data(), a.data() + a.size(), expected.data());
    std::int64_t removed = 0;
    // The loop stops before CANAL, so canal voxels stay in the expected result however small their
    // pieces are.
    for (std::uint8_t v = 1; v < CANAL; ++v) {
        Array3<std::uint8_t> mask(a.nz(), a.ny(), a.nx());
        for (std::size_t i = 0; i < a.size(); ++i) mask.data()[i] = a.data()[i] == v;
        const auto pieces = imaging::connected_components(mask, imaging::Connectivity::full);
        const auto sizes = imaging::extents(pieces);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::int32_t piece = pieces.image.data()[i];
            // Piece 0 is the background of the mask. The comparison is strict: a piece of exactly
            // 20 voxels stays, one of 19 goes.
            if (piece && sizes[piece].size < LIMIT) {
                expected.data()[i] = 0;
                ++removed;
            }
        }
    }
    ASSERT_GT(removed, 1000) << "the fixture has small pieces to remove";
    const auto out = remove_islands(a, {1.0, 1.0, 1.0}, double(LIMIT));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < a.size(); ++i) wrong += out.data()[i] != expected.data()[i];
    EXPECT_EQ(wrong, 0u);
}

// If contact through faces or edges alone counted, each block would be judged at 240 voxels, under
// the limit of 480, and both would vanish.
TEST(Islands, PiecesTouchingAtACornerAreOnePiece) {
    Array3<std::uint8_t> a(10, 20, 20);
    block(a, 0, 0, 0, 6, 8, 5, LOWER_TEETH);     // 240 voxels, far corner at (5, 7, 4)
    block(a, 6, 8, 5, 6, 8, 5, LOWER_TEETH);     // 240 more from (6, 8, 5): touching only there
    const auto out = remove_islands(a, {0.5, 0.5, 0.5});
    EXPECT_EQ(count(out, LOWER_TEETH), 480u) << "26-connected pieces of 480 voxels in all stay";
    const auto background = remove_islands(Array3<std::uint8_t>(2, 2, 2), {0.5, 0.5, 0.5});
    EXPECT_EQ(count(background, 0), 8u);
}

}  // namespace
}  // namespace qv::ai_seg
