#include "core/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace qv {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("qv_files_test_" + uuid4_hex());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) out.insert(entry.path().filename().string());
        return out;
    }
    fs::path folder_;
};

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    const fs::path target = folder_ / "case1.json";
    write_atomic(target, "first");
    EXPECT_EQ(read_file(target), "first");
    const std::string binary("\0\x01\xff{\"é\"}", 8);
    write_atomic(target, binary);
    EXPECT_EQ(read_file(target), binary);
    write_atomic(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names(), (std::set<std::string>{"case1.json"}));

    const fs::path project = folder_ / "p.qvcase";
    write_atomic(project, "zip", appended_extension(project, ".part"));
    EXPECT_EQ(read_file(project), "zip");
    EXPECT_EQ(names(), (std::set<std::string>{"case1.json", "p.qvcase"}));
}

TEST_F(Files, FailedAtomicWriteKeepsTheTarget) {
    const fs::path target = folder_ / "clinics.json";
    write_atomic(target, "old");
    // The temporary file cannot be created: the target must stay as it was.
    EXPECT_THROW(write_atomic(target, "new", folder_ / "missing" / "clinics.tmp"), fs::filesystem_error);
    EXPECT_EQ(read_file(target), "old");
    // The target is a folder: the rename fails after the write, which must not leave a damaged target.
    const fs::path busy = folder_ / "busy.json";
    fs::create_directories(busy / "inner");
    EXPECT_THROW(write_atomic(busy, "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(busy / "inner"));
    EXPECT_EQ(names(), (std::set<std::string>{"clinics.json", "busy.json"}));
}

TEST(TemporaryNames, BesideTheTarget) {
    struct Case { const char* target; const char* replaced_tmp; const char* appended_part; };
    const Case cases[] = {
        {"/cases/abc.json", "/cases/abc.tmp", "/cases/abc.json.part"},
        {"/d/clinics.json", "/d/clinics.tmp", "/d/clinics.json.part"},
        {"/d/Quorvane-Setup-1.2.3.exe", "/d/Quorvane-Setup-1.2.3.tmp", "/d/Quorvane-Setup-1.2.3.exe.part"},
        {"/d/noext", "/d/noext.tmp", "/d/noext.part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaced_extension(c.target, ".tmp"), fs::path(c.replaced_tmp));
        EXPECT_EQ(appended_extension(c.target, ".part"), fs::path(c.appended_part));
    }
}

TEST_F(Files, ReadingAMissingFileOrAFolderThrows) {
    EXPECT_THROW(read_file(folder_ / "nothing.json"), fs::filesystem_error);
    EXPECT_THROW(read_file(folder_), fs::filesystem_error);
    EXPECT_THROW(sha256_file_hex(folder_ / "nothing.bin"), fs::filesystem_error);
    EXPECT_THROW(sha256_file_hex(folder_), fs::filesystem_error);
}

TEST(Digests, KnownVectors) {
    struct Case { std::string input; const char* sha1; const char* sha256; };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha1_hex(c.input), c.sha1);
        EXPECT_EQ(sha256_hex(c.input), c.sha256);
    }
}

TEST_F(Files, FileDigestStreamsAcrossBuffers) {
    // Larger than the read buffer, not a multiple of it.
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
    const fs::path path = folder_ / "big.bin";
    write_atomic(path, bytes);
    EXPECT_EQ(sha256_file_hex(path), "aacbf7fdf74148b96f47b5a44d8be9f8d52b59c291c5f60cfb68671b58059e56");
}

TEST(Uuid, Version4HexForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid4_hex();
        ASSERT_EQ(id.size(), 32u) << id;
        for (char c : id) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << id;
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qv
