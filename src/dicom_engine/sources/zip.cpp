// ZIP extraction: libzip streams and checks the data; the names and their flags come from the
// archive's central directory, read here, since libzip keeps the UTF-8 flag to itself.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "dicom_engine/sources/sources.h"

namespace qv::sources {

namespace {

constexpr const char* DAMAGED = "This ZIP file is damaged or not a ZIP file.";
constexpr const char* OUTSIDE = "This archive is damaged (a file points outside it).";
constexpr std::size_t CHUNK = 1'048'576;
constexpr std::uint16_t UTF8_FLAG = 0x0800;

struct DirectoryEntry {
    std::string name;      // stored bytes, whole
    std::uint16_t flags = 0;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

bool read_at(std::ifstream& in, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
    out.resize(size);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// The central directory's names and flags in its order; none when it cannot be found or read.
std::optional<std::vector<DirectoryEntry>> central_directory(const fs::path& src) {
    std::ifstream in(src, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
    if (file_size < 22) return std::nullopt;
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
    std::vector<unsigned char> tail;
    if (!read_at(in, file_size - tail_size, tail_size, tail)) return std::nullopt;
    std::optional<std::size_t> end_at;
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
        if (u32(&tail[i]) == 0x06054b50) {
            end_at = i;
            break;
        }
    }
    if (!end_at) return std::nullopt;
    const unsigned char* end = &tail[*end_at];
    std::uint64_t count = u16(end + 10), size = u32(end + 12), offset = u32(end + 16);
    const std::uint64_t end_offset = file_size - tail_size + *end_at;
    std::vector<unsigned char> locator;
    // Without a ZIP64 locator the record's own figures stand, even at their largest values: an
    // archive of exactly 65,535 entries needs no ZIP64 records.
    if ((count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) && end_offset >= 20 &&
        read_at(in, end_offset - 20, 20, locator) && u32(locator.data()) == 0x07064b50) {
        std::vector<unsigned char> end64;
        if (!read_at(in, u64(&locator[8]), 56, end64) || u32(end64.data()) != 0x06064b50) return std::nullopt;
        count = u64(&end64[32]);
        size = u64(&end64[40]);
        offset = u64(&end64[48]);
    }
    if (offset > file_size || size > file_size - offset) return std::nullopt;
    std::vector<unsigned char> directory;
    if (!read_at(in, offset, static_cast<std::size_t>(size), directory)) return std::nullopt;
    std::vector<DirectoryEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (at + 46 > directory.size() || u32(&directory[at]) != 0x02014b50) return std::nullopt;
        const std::size_t name_length = u16(&directory[at + 28]);
        const std::size_t extra_length = u16(&directory[at + 30]);
        const std::size_t comment_length = u16(&directory[at + 32]);
        const std::size_t record = 46 + name_length + extra_length + comment_length;
        if (at + record > directory.size()) return std::nullopt;
        DirectoryEntry entry;
        entry.flags = u16(&directory[at + 8]);
        entry.name.assign(reinterpret_cast<const char*>(&directory[at + 46]), name_length);
        entries.push_back(std::move(entry));
        at += record;
    }
    return entries;
}

bool is_damage(int code) {
    switch (code) {
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
        case ZIP_ER_CRC:
        case ZIP_ER_COMPRESSED_DATA:
        case ZIP_ER_ZLIB:
        case ZIP_ER_EOF:
        case ZIP_ER_MULTIDISK:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void fail_with(zip_error_t* error, const std::string& what) {
    const int code = zip_error_code_zip(error);
    if (is_damage(code)) throw Refused(RefusalKind::bad_input, DAMAGED);
    throw std::runtime_error(what + ": " + zip_error_strerror(error));
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A name that names a drive ("C:...") or a root: it never lies inside the work folder, on any
// platform, whatever the platform's own path rules make of it.
bool names_a_root(const std::string& name) {
    if (!name.empty() && name.front() == '/') return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

bool strictly_inside(const fs::path& root, const fs::path& target) {
    auto r = root.begin(), t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return false;
    }
    return t != target.end();
}

}  // namespace

std::string _zip_name(std::string_view stored_name, std::uint16_t flags) {
    std::string name(stored_name.substr(0, stored_name.find('\0')));
    for (char& c : name)
        if (c == '\\') c = '/';
    const bool valid = is_valid_utf8(name);
    if (flags & UTF8_FLAG) {
        if (!valid) throw std::runtime_error("a ZIP entry name flagged as UTF-8 is not UTF-8");
        return name;
    }
    if (valid) return name;
    return decode_cp720(name);
}

void _unzip(const fs::path& src, const fs::path& dest) {
    int open_error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path_text(src).c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        const int code = zip_error_code_zip(&error);
        const int system = zip_error_code_system(&error);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (is_damage(code)) throw Refused(RefusalKind::bad_input, DAMAGED);
        if (system != 0) throw fs::filesystem_error(text, src, std::error_code(system, std::generic_category()));
        throw std::runtime_error("cannot open the ZIP file: " + text);
    }
    const auto directory = central_directory(src);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (!directory || count < 0 || static_cast<std::uint64_t>(count) != directory->size())
        throw Refused(RefusalKind::bad_input, DAMAGED);

    struct Kept {
        zip_uint64_t index;
        std::string name;
        std::int64_t size;
    };
    std::vector<Kept> kept;
    // Stated sizes are an archive's claims: summed without wrapping, and anything past the largest
    // signed size stands for "more than any disk holds".
    constexpr zip_uint64_t MOST = std::numeric_limits<std::int64_t>::max();
    zip_uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const DirectoryEntry& entry = (*directory)[i];
        // The reader's entry i must be the directory's entry i, or names and data would be paired
        // wrongly. (The reader shows a zero byte in a name as a space.)
        std::string as_reader_shows = entry.name;
        std::replace(as_reader_shows.begin(), as_reader_shows.end(), '\0', ' ');
        const char* reader_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
        if (!reader_name || as_reader_shows != reader_name) throw Refused(RefusalKind::bad_input, DAMAGED);
        std::string name = _zip_name(entry.name, entry.flags);
        if (!name.empty() && name.back() == '/') continue;   // folders come only as parents of files
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, 0, &stat) != 0) fail_with(zip_get_error(archive.get()), "ZIP entry");
        if (!(stat.valid & ZIP_STAT_SIZE)) throw Refused(RefusalKind::bad_input, DAMAGED);
        const zip_uint64_t size = std::min(stat.size, MOST);
        kept.push_back({i, std::move(name), static_cast<std::int64_t>(size)});
        total = size > MOST - total ? MOST : total + size;
    }
    progress.set_total(static_cast<std::int64_t>(total));
    need_room(dest, static_cast<std::int64_t>(total));

    const fs::path root = fs::weakly_canonical(fs::absolute(dest));
    std::vector<char> buffer(CHUNK);
    for (const Kept& entry : kept) {
        if (names_a_root(entry.name)) throw Refused(RefusalKind::bad_input, OUTSIDE);
        fs::path target = fs::weakly_canonical(root / text_path(entry.name));
        // A name ending in "." or ".." resolves to a folder with a trailing separator ("x/.." is the
        // root itself, "a/." the file a); without it the empty last component would pass for a name
        // inside the root.
        if (!target.has_filename()) target = target.parent_path();
        if (!strictly_inside(root, target)) throw Refused(RefusalKind::bad_input, OUTSIDE);
        fs::create_directories(target.parent_path());

        std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive.get(), entry.index, 0));
        if (!file) fail_with(zip_get_error(archive.get()), "ZIP entry " + entry.name);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw fs::filesystem_error("cannot write", target, std::make_error_code(std::errc::io_error));
        std::int64_t written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0) fail_with(zip_file_get_error(file.get()), "ZIP entry " + entry.name);
            if (n == 0) break;
            written += n;
            // Room was checked for the stated sizes: an entry that inflates past its size is damage.
            if (written > entry.size) throw Refused(RefusalKind::bad_input, DAMAGED);
            out.write(buffer.data(), static_cast<std::streamsize>(n));
            if (!out) throw fs::filesystem_error("cannot write", target, std::make_error_code(std::errc::io_error));
        }
        out.close();
        if (!out) throw fs::filesystem_error("cannot write", target, std::make_error_code(std::errc::io_error));
        progress.add_done(entry.size);
    }
}

}  // namespace qv::sources
