// The bounded DICOM check: what DICOM writers write passes, and every file cut short, lying about
// its sizes or built to exhaust the walk fails it, without the DICOM library ever seeing the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/files.h"
#include "dicom_engine/sources/dicom_check.h"
#include "dicom_engine/sources/fixtures.h"
#include "fixtures/archives/archives.h"

namespace qv::sources {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// One phantom slice of 32 x 32 int16 pixels (2048 bytes of pixel data) in implicit little endian.
std::string slice_bytes(const TempDir& dir, const std::string& name = "slice") {
    Array3<std::int16_t> voxels(1, 32, 32);
    for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<std::int16_t>(i);
    const auto files = phantom::write_dicom_series(voxels, {0.5, 0.5, 1.0}, dir / name);
    return read_file(files.front());
}

// The same slice rewritten by a DICOM tool; "" when the tool failed.
std::string converted(const TempDir& dir, const std::string& tool, const std::string& options) {
    const fs::path in = dir / "plain.dcm", out = dir / "converted.dcm";
    {
        std::ofstream f(in, std::ios::binary);
        const std::string bytes = slice_bytes(dir, "for-tool");
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::remove(out);
    const std::string command = tool == "gdcmconv" ? "gdcmconv " + options + " -i '" + in.string() + "' -o '" + out.string() + "'"
                                                   : tool + " " + options + " '" + in.string() + "' '" + out.string() + "'";
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0 || !fs::exists(out)) return "";
    return read_file(out);
}

// Offset of the element (group, element) written in explicit little endian with VR `vr`.
std::size_t element_at(const std::string& bytes, std::uint16_t group, std::uint16_t element, const char* vr) {
    const char pattern[6] = {static_cast<char>(group & 0xff), static_cast<char>(group >> 8),
                             static_cast<char>(element & 0xff), static_cast<char>(element >> 8), vr[0], vr[1]};
    const auto at = bytes.find(std::string(pattern, 6), 132);
    EXPECT_NE(at, std::string::npos) << "element (" << std::hex << group << "," << element << ") not in the file";
    return at;
}

// The bytes of a file after its preamble and meta group: the bare data set.
std::string bare_data_set(const std::string& file) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(file[140 + i]);
    return file.substr(144 + length);
}

void put16(std::string& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xff);
    bytes[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(DicomCheck, PassesWhatDicomWritersWrite) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* tool;
        const char* options;
        bool encapsulated;
    };
    const Case cases[] = {
        {"explicit little endian", "gdcmconv", "-X", false},
        {"implicit little endian", "gdcmconv", "-M", false},
        {"explicit big endian", "dcmconv", "+tb", false},
        {"JPEG lossless", "gdcmconv", "-J", true},
        {"JPEG-LS", "gdcmconv", "-L", true},
        {"JPEG 2000", "gdcmconv", "-K", true},
        {"RLE", "gdcmconv", "-R", true},
        {"with an icon sequence", "gdcmconv", "--generate-icon", false},
        {"deflated explicit little endian", "gdcmconv", "-d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = converted(dir, c.tool, c.options);
        ASSERT_FALSE(bytes.empty()) << c.tool << " " << c.options << " failed";
        const DicomCheck check = check_dicom_bytes(bytes);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_TRUE(check.has_pixels);
        EXPECT_EQ(check.encapsulated, c.encapsulated);
        EXPECT_EQ(check.rows, 32u);
        EXPECT_EQ(check.columns, 32u);
        EXPECT_EQ(check.decoded_bytes, 2048u);
        EXPECT_FALSE(check.series_uid.empty());
    }
    // A multi-frame file, checked from the disk in bounded pieces.
    qv::testing::write_multiframe(dir / "frames.dcm", 30, 40, 20, 60'000);
    const DicomCheck frames = check_dicom_file(dir / "frames.dcm");
    EXPECT_TRUE(frames.ok) << frames.problem;
    EXPECT_EQ(frames.frames, 30u);
    EXPECT_EQ(frames.decoded_bytes, 30u * 40 * 20 * 2);
}

TEST(DicomCheck, EveryFileCutShortFails) {
    TempDir dir;
    const std::string plain = slice_bytes(dir);
    const std::string jpeg = converted(dir, "gdcmconv", "-J");
    const std::string explicit_vr = converted(dir, "gdcmconv", "-X");
    const std::string deflated = converted(dir, "gdcmconv", "-d");
    const std::string bare = bare_data_set(plain);
    ASSERT_GT(plain.size(), 2048u);
    // The DICOM library's deflate writer ends the stream with its checksum and length, 8 bytes no
    // reader needs: a cut among them leaves the data set whole.
    const std::pair<const std::string*, std::size_t> files[] = {
        {&plain, 0}, {&jpeg, 0}, {&explicit_vr, 0}, {&deflated, 8}, {&bare, 0}};
    for (const auto& [whole, unread] : files) {
        ASSERT_TRUE(check_dicom_bytes(*whole).ok);
        // Every length short of the whole file: the header at every byte, then the pixel data. A
        // cut between two elements before the pixels reads as a file without an image, which the
        // series listing may read but no reader of pixels takes.
        for (std::size_t n = 0; n < whole->size() - unread; ++n) {
            const DicomCheck check = check_dicom_bytes(std::string_view(*whole).substr(0, n));
            if (check.ok && check.has_pixels)
                ADD_FAILURE() << "a file cut to " << n << " of " << whole->size() << " bytes passed with its pixels";
        }
    }
    // From the disk too, where the pixel data is skipped, not read.
    for (std::size_t n : {std::size_t{0}, std::size_t{131}, std::size_t{132}, std::size_t{700}, plain.size() - 1}) {
        const fs::path cut = dir / ("cut-" + std::to_string(n) + ".dcm");
        write_atomic(cut, plain.substr(0, n));
        const DicomCheck check = check_dicom_file(cut);
        EXPECT_FALSE(check.ok && check.has_pixels) << "cut to " << n << " bytes";
    }
    // A slice cut in its pixel data is still known by its series.
    EXPECT_FALSE(check_dicom_bytes(std::string_view(plain).substr(0, plain.size() - 100)).series_uid.empty());
}

TEST(DicomCheck, FilesThatClaimMoreThanTheyHoldFail) {
    TempDir dir;
    const std::string plain = converted(dir, "gdcmconv", "-X");
    ASSERT_TRUE(check_dicom_bytes(plain).ok);
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
    };
    const Case cases[] = {
        {"65535 x 65535 pixels over 2048 bytes",
         [](std::string& b) {
             put16(b, element_at(b, 0x0028, 0x0010, "US") + 8, 0xffff);
             put16(b, element_at(b, 0x0028, 0x0011, "US") + 8, 0xffff);
         }},
        {"one row more than the pixel data holds",
         [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0010, "US") + 8, 33); }},
        {"pixel data stated at 4 GB", [](std::string& b) { put32(b, element_at(b, 0x7fe0, 0x0010, "OW") + 8, 0xfffffff0u); }},
        {"pixel data of undefined length in a native syntax",
         [](std::string& b) { put32(b, element_at(b, 0x7fe0, 0x0010, "OW") + 8, 0xffffffffu); }},
        {"a short element stated longer than the file",
         [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0030, "DS") + 6, 0xfff0); }},
        {"a meta element stated longer than the file",
         [](std::string& b) { put32(b, element_at(b, 0x0002, 0x0001, "OB") + 8, 0x7ffffff0u); }},
        {"no DICM", [](std::string& b) { b[129] = 'X'; }},
        {"an unknown transfer syntax", [](std::string& b) { b[element_at(b, 0x0002, 0x0010, "UI") + 8] = '9'; }},
        {"an image size of the wrong length", [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0010, "US") + 6, 4); }},
        {"zero bits a pixel", [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0100, "US") + 8, 0); }},
        // Values the DICOM library asserts on when it reads the image.
        {"two samples a pixel", [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0002, "US") + 8, 2); }},
        {"more bits stored than allocated", [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0101, "US") + 8, 17); }},
        {"a high bit above the stored bits", [](std::string& b) { put16(b, element_at(b, 0x0028, 0x0102, "US") + 8, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = plain;
        c.change(bytes);
        const DicomCheck check = check_dicom_bytes(bytes);
        EXPECT_FALSE(check.ok);
        EXPECT_FALSE(check.problem.empty());
    }
    // Bytes after the grid's are never read: padding and exporters' trailing bytes pass.
    for (std::size_t extra : {2, 512}) {
        std::string longer = plain;
        put32(longer, element_at(longer, 0x7fe0, 0x0010, "OW") + 8, 2048 + static_cast<std::uint32_t>(extra));
        longer += std::string(extra, '\0');
        const DicomCheck check = check_dicom_bytes(longer);
        EXPECT_TRUE(check.ok) << extra << " bytes more: " << check.problem;
        EXPECT_EQ(check.decoded_bytes, 2048u);
    }
}

// A file without preamble and meta group: its data set alone, as older systems export.
TEST(DicomCheck, BareDataSetsPassAsTheLibraryReadsThem) {
    TempDir dir;
    const std::string implicit_vr = bare_data_set(slice_bytes(dir));
    const std::string explicit_vr = bare_data_set(converted(dir, "gdcmconv", "-X"));
    for (const auto* bare : {&implicit_vr, &explicit_vr}) {
        const DicomCheck check = check_dicom_bytes(*bare);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_TRUE(check.dicom);
        EXPECT_TRUE(check.has_pixels);
        EXPECT_EQ(check.decoded_bytes, 2048u);
        EXPECT_FALSE(check.series_uid.empty());
    }
    // What starts with no element of group 0008, or with a VR the library may read otherwise, is
    // not taken for a data set.
    std::string other_group = implicit_vr;
    other_group[0] = 0x10;
    EXPECT_FALSE(check_dicom_bytes(other_group).ok);
    std::string odd_vr = explicit_vr;
    odd_vr[4] = 'O';
    odd_vr[5] = 'V';
    EXPECT_FALSE(check_dicom_bytes(odd_vr).ok);
    // Without a SOP class the library reads it as ACR-NEMA, asserting on what it misses: a
    // recognition code alone (found by fuzzing).
    EXPECT_FALSE(check_dicom_bytes(std::string("\x08\x00\x10\x00PN\x0c\x00" "ACRNEMA\0\0\xd9I\xff", 20)).ok);
    const std::size_t sop_class = implicit_vr.find(std::string("\x08\x00\x16\x00", 4));
    ASSERT_NE(sop_class, std::string::npos);
    std::string no_sop_class = implicit_vr;
    no_sop_class[sop_class + 2] = 0x15;   // (0008,0015), an attribute of no meaning here
    EXPECT_FALSE(check_dicom_bytes(no_sop_class).ok);
    // A SOP class it does not know takes it there too, where an overlay in a file stating no bits
    // of its pixels ends that reader, with data of its own or in the pixels (found by fuzzing):
    const std::string unknown_class("\x08\x00\x16\x00\x1a\x00\x00\x00" "384.840.10800.5.1.4.1.0.2\0", 34);
    const std::string overlays[] = {
        std::string("\x00\x60\x00\x30\x0c\x00\x00\x00" "QV-\0A\x10\0\0\0V++", 20),
        // in a group past those DICOM defines for overlays, which the library takes for one all the same
        std::string("\x2c\x60\x00\x30\x0c\x00\x00\x00" "QV-\0A\x10\0\0\0V++", 20),
        std::string("\x00\x60\x10\x00\x02\x00\x00\x00\x04\x00" "\x00\x60\x11\x00\x02\x00\x00\x00\x04\x00"
                    "\x00\x60\x00\x01\x02\x00\x00\x00\x10\x00" "\x00\x60\x02\x01\x02\x00\x00\x00\x0f\x00",
                    40),
    };
    for (const auto& overlay : overlays) EXPECT_FALSE(check_dicom_bytes(unknown_class + overlay).ok);
    EXPECT_FALSE(check_dicom_bytes("not a DICOM file at all").dicom);
}

// A deflated data set is walked as inflated; one that does not inflate whole fails.
TEST(DicomCheck, DeflatedDataSetsAreCheckedAsInflated) {
    TempDir dir;
    const std::string deflated = converted(dir, "gdcmconv", "-d");
    ASSERT_FALSE(deflated.empty());
    ASSERT_TRUE(check_dicom_bytes(deflated).ok);
    // The pixel data stated longer than the data set holds, once inflated: inflate, patch the
    // length, deflate again.
    const std::size_t meta_end = deflated.size() - bare_data_set(deflated).size();
    const std::string inflated = fixtures::raw_inflate(deflated.substr(meta_end));
    std::string lying = inflated;
    const std::size_t at = lying.rfind(std::string("\xe0\x7f\x10\x00OW", 6));
    ASSERT_NE(at, std::string::npos);
    put32(lying, at + 8, 4096);
    EXPECT_FALSE(check_dicom_bytes(deflated.substr(0, meta_end) + fixtures::raw_deflate(lying)).ok);
    EXPECT_TRUE(check_dicom_bytes(deflated.substr(0, meta_end) + fixtures::raw_deflate(inflated)).ok);
    // Bytes that are no deflate stream.
    EXPECT_FALSE(check_dicom_bytes(deflated.substr(0, meta_end) + std::string(300, '\x17')).ok);
}

// An icon image sequence of one 1 x 1 icon of 8 bits, in explicit little endian.
std::string icon_sequence(bool photometric) {
    std::string item = std::string("\x28\x00\x10\x00US\x02\x00\x01\x00", 10) + std::string("\x28\x00\x11\x00US\x02\x00\x01\x00", 10);
    if (photometric) item.insert(0, std::string("\x28\x00\x04\x00" "CS\x0c\x00" "MONOCHROME2 ", 20));
    item += std::string("\x28\x00\x00\x01US\x02\x00\x08\x00", 10);
    auto le32 = [](std::size_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    const std::string wrapped = std::string("\xfe\xff\x00\xe0", 4) + le32(item.size()) + item;
    return std::string("\x88\x00\x00\x02SQ\x00\x00", 8) + le32(wrapped.size()) + wrapped;
}

// Elements the DICOM library ends the process on when it reads them, though every length is right.
TEST(DicomCheck, ElementsTheLibraryAssertsOnFail) {
    TempDir dir;
    const std::string plain = converted(dir, "gdcmconv", "-X");
    const std::string jpeg = converted(dir, "gdcmconv", "-J");
    const std::string rle = converted(dir, "gdcmconv", "-R");
    const std::string jpeg_ls = converted(dir, "gdcmconv", "-L");
    const std::string jpeg_2000 = converted(dir, "gdcmconv", "-K");
    ASSERT_TRUE(check_dicom_bytes(jpeg_ls).ok);
    ASSERT_TRUE(check_dicom_bytes(jpeg_2000).ok);
    ASSERT_TRUE(check_dicom_bytes(plain).ok);
    ASSERT_TRUE(check_dicom_bytes(jpeg).ok);
    ASSERT_TRUE(check_dicom_bytes(rle).ok);
    auto before_pixels = [](std::string& b, const std::string& element) { b.insert(element_at(b, 0x7fe0, 0x0010, "OW"), element); };
    auto vr = [](std::string& b, std::uint16_t group, std::uint16_t element, const char* from, const char* to) {
        const std::size_t at = element_at(b, group, element, from);
        b[at + 4] = to[0];
        b[at + 5] = to[1];
    };
    auto photometric = [](std::string& b, std::string code) {
        if (code.size() % 2) code += ' ';
        std::string element = {static_cast<char>(code.size()), '\0'};
        b.replace(element_at(b, 0x0028, 0x0004, "CS") + 6, 14, element + code);
    };
    auto one_bit_colour = [&](std::string& b) {
        photometric(b, "RGB");
        put16(b, element_at(b, 0x0028, 0x0100, "US") + 8, 1);
        put16(b, element_at(b, 0x0028, 0x0101, "US") + 8, 1);
        put16(b, element_at(b, 0x0028, 0x0102, "US") + 8, 0);
    };
    auto bits = [](std::string& b, std::uint16_t allocated, std::uint16_t stored) {
        put16(b, element_at(b, 0x0028, 0x0100, "US") + 8, allocated);
        put16(b, element_at(b, 0x0028, 0x0101, "US") + 8, stored);
        put16(b, element_at(b, 0x0028, 0x0102, "US") + 8, stored - 1);
    };
    auto planar = [&](std::string& b, std::uint16_t configuration) {
        photometric(b, "RGB");
        std::string element("\x28\x00\x06\x00US\x02\x00\x00\x00", 10);
        put16(element, 8, configuration);
        b.insert(element_at(b, 0x0028, 0x0010, "US"), element);
    };
    // An overlay of `rows` x `columns` kept in the pixels' unused bits (no Overlay Data of its own).
    auto overlay_in_pixels = [&](std::string& b, std::uint16_t rows, std::uint16_t columns) {
        std::string group;
        for (const auto& [element, value] : {std::pair<char, std::uint16_t>{'\x10', rows}, {'\x11', columns}}) {
            std::string e("\x00\x60\x00\x00US\x02\x00\x00\x00", 10);
            e[2] = element;
            put16(e, 8, value);
            group += e;
        }
        group += std::string("\x00\x60\x00\x01US\x02\x00\x01\x00" "\x00\x60\x02\x01US\x02\x00\x0f\x00", 20);
        before_pixels(b, group);
    };
    struct Case {
        const char* what;
        const std::string* file;
        std::function<void(std::string&)> change;
    };
    const Case cases[] = {
        {"a meta element of no VR DICOM has", &plain, [&](std::string& b) { vr(b, 0x0002, 0x0016, "AE", "AG"); }},
        {"the transfer syntax of no VR DICOM has", &plain, [&](std::string& b) { vr(b, 0x0002, 0x0010, "UI", "UA"); }},
        {"a meta element of another VR", &plain, [&](std::string& b) { vr(b, 0x0002, 0x0013, "SH", "LO"); }},
        {"a sequence in the meta group", &plain, [&](std::string& b) { vr(b, 0x0002, 0x0001, "OB", "SQ"); }},
        {"an element of no VR DICOM has", &plain, [&](std::string& b) { vr(b, 0x0008, 0x0060, "CS", "QQ"); }},
        {"a pixel spacing written as a time", &plain, [&](std::string& b) { vr(b, 0x0028, 0x0030, "DS", "TM"); }},
        {"rows written as a signed number", &plain, [&](std::string& b) { vr(b, 0x0028, 0x0010, "US", "SS"); }},
        {"pixel data written as text", &plain, [&](std::string& b) { vr(b, 0x7fe0, 0x0010, "OW", "UT"); }},
        {"an overlay's rows holding items", &plain,
         [&](std::string& b) {
             b.insert(element_at(b, 0x7fe0, 0x0010, "OW"),
                      std::string("\x00\x60\x10\x00UN\x00\x00\xff\xff\xff\xff"
                                  "\xfe\xff\x00\xe0\xff\xff\xff\xff\xfe\xff\x0d\xe0\x00\x00\x00\x00"
                                  "\xfe\xff\xdd\xe0\x00\x00\x00\x00",
                                  36));
         }},
        {"a modality stated twice", &plain,
         [](std::string& b) {
             const std::size_t at = element_at(b, 0x0008, 0x0060, "CS");
             b.insert(at, b.substr(at, 10));
         }},
        {"a binary value of three bytes", &plain,
         [&](std::string& b) { before_pixels(b, std::string("\x29\x00\x00\x10US\x03\x00" "abc", 11)); }},
        {"a public element of a 32-bit long VR", &plain,
         [&](std::string& b) { before_pixels(b, std::string("\x66\x00\x40\x00OL\x00\x00\x04\x00\x00\x00" "abcd", 16)); }},
        {"a recognition code naming no ACR-NEMA file", &plain,
         [](std::string& b) { b.insert(element_at(b, 0x0008, 0x0016, "UI"), std::string("\x08\x00\x10\x00SH\x04\x00" "2.25", 12)); }},
        {"a recognition code that only starts as an ACR-NEMA one", &plain,
         [](std::string& b) {
             b.insert(element_at(b, 0x0008, 0x0016, "UI"), std::string("\x08\x00\x10\x00SH\x0c\x00" "ACRNEMA2.2\xff\x03", 20));
         }},
        {"a SOP class that is no UID", &plain, [](std::string& b) { b[element_at(b, 0x0008, 0x0016, "UI") + 10] = '.'; }},
        {"RLE frames of one segment for 16-bit pixels", &rle,
         [](std::string& b) {
             const std::size_t pixels = element_at(b, 0x7fe0, 0x0010, "OB");
             const std::size_t frame = b.find(std::string("\xfe\xff\x00\xe0", 4), pixels + 20) + 8;
             put32(b, frame, 1);
         }},
        {"palette colour", &plain,
         [](std::string& b) { b.replace(element_at(b, 0x0028, 0x0004, "CS") + 6, 14, std::string("\x0e\x00PALETTE COLOR ", 16)); }},
        {"an icon without its photometric interpretation", &plain, [&](std::string& b) { before_pixels(b, icon_sequence(false)); }},
        // The library's reader of native pixels copies these as if they held every sample whole.
        {"uncompressed pixels subsampled 4:2:2", &plain, [&](std::string& b) { photometric(b, "YBR_FULL_422"); }},
        {"uncompressed pixels subsampled 4:2:0", &plain, [&](std::string& b) { photometric(b, "YBR_PARTIAL_420"); }},
        {"uncompressed pixels in JPEG 2000's colour space", &plain, [&](std::string& b) { photometric(b, "YBR_ICT"); }},
        {"one-bit colour pixels", &plain, one_bit_colour},
        {"colour pixels of planar configuration 2", &plain, [&](std::string& b) { planar(b, 2); }},
        // and asserts on unused high bits it can only clear from 16-bit samples, and on rescaled single bits.
        {"8-bit samples of 4 stored bits", &plain, [&](std::string& b) { bits(b, 8, 4); }},
        {"rescaled one-bit pixels", &plain, [&](std::string& b) { bits(b, 1, 1); }},
        // It takes an overlay out of the pixels' unused bits 8 at a time, asserting that they fill whole bytes.
        {"an overlay in the pixels of 4 x 3", &plain, [&](std::string& b) { overlay_in_pixels(b, 4, 3); }},
        // It takes a file's kind from the meta group when the data set states no class it knows.
        {"raw data named by the meta group alone", &plain,
         [](std::string& b) {
             b.replace(element_at(b, 0x0002, 0x0002, "UI") + 8, 26, std::string("1.2.840.10008.5.1.4.1.1.66", 26));
             b.replace(element_at(b, 0x0008, 0x0016, "UI") + 8, 26, std::string("1.2.840.10008.5.1.4.1.9.2\0", 26));
         }},
        {"a JPEG header with bytes between its markers", &jpeg,
         [](std::string& b) { b[b.find(std::string("\xff\xc4", 2), element_at(b, 0x7fe0, 0x0010, "OB")) + 1] = '\0'; }},
        {"a JPEG frame without its end marker", &jpeg,
         [](std::string& b) { b[b.rfind(std::string("\xff\xd9", 2)) + 1] = '\xd8'; }},
        // The decoders write the frame their own header states into a buffer of the grid's size.
        {"a JPEG-LS frame of more rows than its grid", &jpeg_ls,
         [](std::string& b) { b[b.find(std::string("\xff\xf7", 2), element_at(b, 0x7fe0, 0x0010, "OB")) + 6] = 33; }},
        {"a JPEG 2000 frame wider than its grid", &jpeg_2000,
         [](std::string& b) { b[b.find(std::string("\xff\x4f\xff\x51", 4), element_at(b, 0x7fe0, 0x0010, "OB")) + 11] = 33; }},
        {"a fragment delimiter claiming 2.8 GB", &jpeg,
         [](std::string& b) { put32(b, b.rfind(std::string("\xfe\xff\xdd\xe0", 4)) + 4, 0xa7a6a5a4u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = *c.file;
        c.change(bytes);
        const DicomCheck check = check_dicom_bytes(bytes);
        EXPECT_FALSE(check.ok);
        EXPECT_FALSE(check.problem.empty());
    }
    // What those cases change passes where the library reads it: colour by plane, a compressed
    // frame in a subsampled colour space, which its decoder reads as such, a CT's 12 bits of 16 and
    // an overlay of whole bytes in its unused bits.
    std::string twelve_bits = plain;
    bits(twelve_bits, 16, 12);
    EXPECT_TRUE(check_dicom_bytes(twelve_bits).ok) << check_dicom_bytes(twelve_bits).problem;
    std::string overlay = twelve_bits;
    overlay_in_pixels(overlay, 4, 4);
    EXPECT_TRUE(check_dicom_bytes(overlay).ok) << check_dicom_bytes(overlay).problem;
    std::string by_plane = plain;
    planar(by_plane, 1);
    EXPECT_TRUE(check_dicom_bytes(by_plane).ok) << check_dicom_bytes(by_plane).problem;
    std::string subsampled = jpeg;
    photometric(subsampled, "YBR_FULL_422");
    EXPECT_TRUE(check_dicom_bytes(subsampled).ok) << check_dicom_bytes(subsampled).problem;
    // An icon that states its photometric interpretation passes.
    std::string with_icon = plain;
    before_pixels(with_icon, icon_sequence(true));
    EXPECT_TRUE(check_dicom_bytes(with_icon).ok) << check_dicom_bytes(with_icon).problem;
    // The same attribute as UN, whose value the library reads as its dictionary says, still passes.
    std::string unknown = plain;
    const std::size_t at = element_at(unknown, 0x0028, 0x0030, "DS");
    const std::uint16_t length = static_cast<std::uint8_t>(unknown[at + 6]) | (static_cast<std::uint8_t>(unknown[at + 7]) << 8);
    unknown.replace(at + 4, 4, std::string("UN\x00\x00", 4) + std::string(4, '\0'));
    put32(unknown, at + 8, length);
    const DicomCheck check = check_dicom_bytes(unknown);
    EXPECT_TRUE(check.ok) << check.problem;
}

// A data set ending in a private sequence nested `depth` levels, each item of undefined length.
std::string nested(const std::string& plain, int depth, bool close) {
    // Inserted before the pixel data, in tag order (0029,xx10) private.
    std::string inner;
    for (int i = 0; i < depth; ++i) {
        inner += std::string("\x29\x00\x10\x10SQ\x00\x00\xff\xff\xff\xff", 12);
        inner += std::string("\xfe\xff\x00\xe0\xff\xff\xff\xff", 8);
    }
    if (close)
        for (int i = 0; i < depth; ++i) {
            inner += std::string("\xfe\xff\x0d\xe0\x00\x00\x00\x00", 8);
            inner += std::string("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8);
        }
    std::string bytes = plain;
    bytes.insert(element_at(plain, 0x7fe0, 0x0010, "OW"), inner);
    return bytes;
}

TEST(DicomCheck, SequencesAreFollowedToABoundedDepth) {
    TempDir dir;
    const std::string plain = converted(dir, "gdcmconv", "-X");
    const DicomCheck shallow = check_dicom_bytes(nested(plain, 3, true));
    EXPECT_TRUE(shallow.ok) << shallow.problem;
    EXPECT_FALSE(check_dicom_bytes(nested(plain, 3, false)).ok) << "sequences never closed";
    EXPECT_FALSE(check_dicom_bytes(nested(plain, MAX_SEQUENCE_DEPTH + 1, true)).ok) << "nested past the bound";
    EXPECT_FALSE(check_dicom_bytes(nested(plain, 100'000, true)).ok) << "nested 100000 levels";
}

}  // namespace
}  // namespace qv::sources
