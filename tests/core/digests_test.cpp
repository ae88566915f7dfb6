/*
 * Checks the digest and id helpers against values fixed in advance. Text digests are compared with
 * published vectors, and the file digest with a constant for a file the test first writes through
 * write_atomic, so a failure there can come from the writing as well as from the hashing. Ids are
 * random, so only their form and their distinctness are tested.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "fixtures/files/temp_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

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

TEST(FileDigest, StreamsAcrossBuffers) {
    qv::testing::TempFolder folder("qv_digests_test");
    // Larger than the read buffer, not a multiple of it.
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    // The bytes follow a fixed rule (7, 38, 69, ...), so the digest below can be a constant;
    // changing the size or the rule means computing it anew.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
    const fs::path path = folder / "big.bin";
    write_atomic(path, bytes);
    EXPECT_EQ(sha256_file_hex(path), "aacbf7fdf74148b96f47b5a44d8be9f8d52b59c291c5f60cfb68671b58059e56");
}

TEST(FileDigest, MissingFileOrFolderThrows) {
    qv::testing::TempFolder folder("qv_digests_test");
    EXPECT_THROW(sha256_file_hex(folder / "nothing.bin"), fs::filesystem_error);
    EXPECT_THROW(sha256_file_hex(folder.path()), fs::filesystem_error);
}

TEST(Uuid, Version4HexForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid4_hex();
        // Must stop the test on failure, because positions 12 and 16 are indexed below.
        ASSERT_EQ(id.size(), 32u) << id;
        for (char c : id) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << id;
        EXPECT_EQ(id[12], '4') << id;
        // The variant bits are binary 10 followed by two free bits, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qv
