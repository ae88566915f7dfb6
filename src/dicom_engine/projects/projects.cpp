// Writing and unpacking project files with libzip.
#include "dicom_engine/projects/projects.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "dicom_engine/cases/cases.h"
#include "dicom_engine/saved/saved.h"
#include "dicom_engine/sources/sources.h"
#include "platform/platform.h"

namespace qv::projects {

namespace {

using saved::path_from_text;
using saved::path_text;

// Packs a case into a ZIP and unpacks one again. On the way out, walk and _beside turn folders and
// scan files into a member list, and write_project stores the document and those members through a
// temporary file. On the way in, project_folder picks a free name, then unpack_project checks
// names, places and stated sizes before it makes the folder and lets extract write into it. While
// unpacking, a damaged archive ends in Refused, whereas a failing read or write surfaces as
// another exception.
constexpr const char* NOT_A_PROJECT = "This is not a Quorvane project, or it is damaged.";
// One MiB, the size of the read buffer in extract, so a large member is copied in pieces and is
// never held whole in memory.
constexpr std::size_t COPY_BLOCK = 1 << 20;

// Joins the components with "/" whatever the platform's separator, as member names need:
// "/d/ct/a/1.dcm" under "/d/ct" gives "a/1.dcm". The work is on the text alone, without touching
// the disk.
std::string relative_name(const fs::path& file, const fs::path& folder) {
    std::string name;
    for (const auto& part : file.lexically_relative(folder)) name += (name.empty() ? "" : "/") + path_text(part);
    return name;
}

// Only `text` is lowered, so `suffix` must be given in lower case.
bool lower_ends_with(const std::string& text, const std::string& suffix) { return ascii_lower(text).ends_with(suffix); }

std::time_t file_time(const fs::path& file) {
    auto written = fs::last_write_time(file);
    // The file clock may count from another epoch than the system clock, so the value is converted
    // before it becomes a time_t. Fractions of a second are lost.
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
}

struct ArchiveCloser {
    // Discarding drops the archive without writing it, so an exception leaves no half-made output.
    // A successful zip_close frees the archive itself, and the pointer must then be released.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Adds one stored member; false with libzip's error left in the archive.
bool add_member(zip_t* archive, zip_source_t* source, const std::string& name, std::time_t mtime) {
    // A source that could not be made arrives as null with the reason already in the archive,
    // which lets callers build it inside the call.
    if (!source) return false;
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it still
        // belongs to us.
        zip_source_free(source);
        return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0 &&
           zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), mtime, 0) == 0;
}

// A name of the archive's member `index` as the ZIP format reads it: UTF-8 where flagged, code
// page 437 otherwise.
std::string member_name(zip_t* archive, zip_uint64_t index) {
    // Strict mode stops libzip from guessing the encoding from the bytes. The text belongs to the
    // archive, so it is returned as a copy.
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (!name) throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
    return name;
}

// Separates the codes that blame the archive's bytes from those that blame the machine. extract
// answers the first with Refused and the rest with runtime_error.
bool damage(int code) {
    return code == ZIP_ER_CRC || code == ZIP_ER_INCONS || code == ZIP_ER_ZLIB || code == ZIP_ER_NOZIP ||
           code == ZIP_ER_EOF || code == ZIP_ER_COMPRESSED_DATA;
}

// A member refused part way leaves nothing of itself behind.
[[noreturn]] void refuse_member(std::ofstream& out, const fs::path& target) {
    // Windows does not delete a file that is still open, so the stream is closed first.
    out.close();
    std::error_code ignored;
    fs::remove(target, ignored);
    throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
}

[[noreturn]] void write_failed(const char* what, const fs::path& target, int error) {
    // The stream's own state carries no reason; the system's, kept in errno, tells a full disk.
    throw fs::filesystem_error(what, target, std::error_code(error ? error : EIO, std::generic_category()));
}

// Extracts one member, never more than the `stated` bytes the room check counted.
void extract(zip_t* archive, zip_uint64_t index, const fs::path& target, std::uint64_t stated) {
    zip_file_t* member = zip_fopen_index(archive, index, 0);
    if (!member) {
        int code = zip_error_code_zip(zip_get_error(archive));
        if (damage(code)) throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
        throw std::runtime_error(std::string("cannot open project member: ") + zip_strerror(archive));
    }
    // Closes the member on every way out, the throwing ones included.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(member, zip_fclose);
    // An archive need not list its folders, so the parents are made for each file.
    fs::create_directories(target.parent_path());
    // Cleared before each stream call, so that write_failed cannot report a reason left by an
    // earlier one.
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) write_failed("cannot create file", target, errno);
    std::string buffer(COPY_BLOCK, '\0');
    std::uint64_t written = 0;
    for (;;) {
        zip_int64_t got = zip_fread(member, buffer.data(), buffer.size());
        if (got < 0) {
            int code = zip_error_code_zip(zip_file_get_error(member));
            if (damage(code)) refuse_member(out, target);
            throw std::runtime_error(std::string("cannot read project member: ") + zip_file_strerror(member));
        }
        if (got == 0) break;
        // A member that inflates past its stated size is damaged, and the disk was checked for the
        // stated size only: stopped before the excess is written.
        if (static_cast<std::uint64_t>(got) > stated - written) refuse_member(out, target);
        written += static_cast<std::uint64_t>(got);
        errno = 0;
        out.write(buffer.data(), got);
        if (!out) write_failed("cannot write file", target, errno);
    }
    errno = 0;
    // Closing flushes what the stream still buffers, so a full disk may show only here; the
    // destructor would swallow the error.
    out.close();
    if (!out) write_failed("cannot write file", target, errno);
}

}  // namespace

std::string _norm(const std::string& path) {
    std::string text = path;
    // Done before the trimming, so that trailing backslashes go too: "C:\Scans\CT\" becomes
    // "c:/scans/ct".
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return py_lower(text);
}

// Joins, resolves "." and ".." on the text, then requires the result to begin with all of the
// folder's components. Inside "/p/case", "a/../b" gives "/p/case/b", while "a/../../x" gives
// "/p/x" and is refused. The folder must already be in normal form, since it is compared as it
// stands. An empty name or "." yields the folder itself.
std::optional<fs::path> place_inside(const std::string& name, const fs::path& folder) {
    std::string portable = name;
    std::replace(portable.begin(), portable.end(), '\\', '/');
    // A colon names a drive or a stream only on Windows; elsewhere it is a letter like any other
    // ("scan 12:30.stl"), and a project made there must come back.
    if (platform::path_style() == PathStyle::windows && portable.find(':') != std::string::npos) return std::nullopt;
    // Joining a rooted path would replace the folder instead of extending it.
    if (portable.starts_with("/")) return std::nullopt;
    fs::path place = (folder / path_from_text(portable)).lexically_normal();
    auto p = place.begin();
    // Compared by component, not by text: "/p/case2" starts with the letters of "/p/case" but lies
    // outside it.
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;   // a trailing separator of the folder
        if (p == place.end() || *p != *f) return std::nullopt;
    }
    return place;
}

std::vector<Member> walk(const fs::path& folder, const std::string& prefix, const fs::path& destination) {
    std::vector<Member> members;
    const fs::path skipped_name = destination.filename();
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code error;
        // Folders are not recorded, so an empty one leaves no trace in the list.
        if (!it->is_regular_file(error)) continue;
        const fs::path& file = it->path();
        if (lower_ends_with(path_text(file.filename()), ".part")) continue;
        // The cheap name comparison comes first, and only a match asks the disk. That recognises
        // the destination under another spelling of its path; if it does not exist yet, the
        // comparison fails and the file is kept.
        if (file.filename() == skipped_name && fs::equivalent(file, destination, error)) continue;
        members.push_back({file, prefix + relative_name(file, folder)});
    }
    return members;
}

std::vector<Member> _beside(const fs::path& scan, const std::string& prefix) {
    std::vector<Member> side;
    if (auto image = cases::texture_of(scan)) side.push_back({*image, prefix + path_text(image->filename())});
    if (cases::lower_suffix(scan) != ".obj") return side;
    auto reference = cases::material_library(scan);
    if (!reference) return side;
    std::string portable = *reference;
    std::replace(portable.begin(), portable.end(), '\\', '/');
    const fs::path relative = path_from_text(portable);
    const fs::path library = scan.parent_path() / path_from_text(*reference);
    std::error_code error;
    // A library that is named but not there is left out without an error.
    if (!fs::is_regular_file(library, error)) return side;
    // On Windows "C:upper.mtl" counts as relative, hence the separate test for a root name. One
    // ".." anywhere is enough to fail, even where the path would come back below the folder.
    bool below = relative.is_relative() && !relative.has_root_name() &&
                 std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
    // "./sub/upper.mtl" is stored as "sub/upper.mtl", and "../shared/upper.mtl" as plain
    // "upper.mtl".
    std::string name = below ? relative.lexically_normal().generic_string() : path_text(library.filename());
    side.push_back({library, prefix + name});
    return side;
}

// "upper" and "upper.zip" both become "upper.qvcase", while "upper.QVCASE" is returned untouched.
fs::path project_destination(const fs::path& dest) {
    if (cases::lower_suffix(dest) == PROJECT_SUFFIX) return dest;
    fs::path fixed = dest;
    if (cases::lower_suffix(dest).empty()) fixed += PROJECT_SUFFIX;
    else fixed.replace_extension(PROJECT_SUFFIX);
    return fixed;
}

namespace {

// What exports of `destination` killed part way leave in the user's folder: the part file, and the
// temporary that libzip writes it through (".XXXXXX" from mkstemp, eight hexadecimal digits on
// Windows).
bool export_leftover(std::string_view suffix) {
    if (suffix == ".part") return true;
    if (!suffix.starts_with(".part.")) return false;
    // Six is the length of ".part.". So ".part.a1B2c3" matches, while ".part.old" has a tail of
    // three and is left alone.
    const std::string_view tail = suffix.substr(6);
    return tail.size() >= 6 && tail.size() <= 8 &&
           std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void write_project(const fs::path& destination, const std::string& case_json, const std::vector<Member>& members) {
    const fs::path temporary = appended_extension(destination, ".part");
    remove_leftovers(destination, export_leftover);
    auto fail = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw Refused(RefusalKind::failed, "Could not write the project: " + why);
    };
    try {
        // A bare file name has an empty parent, which cannot be created; "." stands in for it.
        fs::create_directories(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
        int code = 0;
        Archive archive(zip_open(path_text(temporary).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
        if (!archive) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            // Without an archive there is only the code to go by. The text is copied before
            // zip_error_fini releases it.
            std::string why = zip_error_strerror(&error);
            zip_error_fini(&error);
            fail(why);
        }
        // The document's bytes must outlive the archive: libzip reads its sources when it closes.
        const std::string document = case_json;
        if (!add_member(archive.get(), zip_source_buffer(archive.get(), document.data(), document.size(), 0), "case.json",
                        std::time(nullptr)))
            fail(zip_strerror(archive.get()));
        for (const Member& member : members) {
            zip_source_t* source = zip_source_file(archive.get(), path_text(member.file).c_str(), 0, -1);
            if (!add_member(archive.get(), source, member.name, file_time(member.file))) fail(zip_strerror(archive.get()));
        }
        // The members are read and the file is written here, so most input and output errors
        // appear at this call. On failure the archive stays open, which keeps its error text
        // readable and leaves the discarding to the deleter.
        if (zip_close(archive.get()) != 0) fail(zip_strerror(archive.get()));
        archive.release();   // closed: nothing left to discard
        // The temporary lies beside the destination, so this is a move within one folder that
        // replaces an older project only once the new one is complete.
        fs::rename(temporary, destination);
    } catch (const fs::filesystem_error& e) {
        fail(os_error_text(e));
    }
}

fs::path project_folder(const fs::path& projects, const fs::path& project_file) {
    std::u32string stem = code_points(path_text(project_file.stem()));
    std::u32string base;
    bool in_run = false;
    for (char32_t c : stem) {
        bool kept = py_isalnum(c) || c == U'_' || c == U'-' || c == U' ';
        if (kept) base.push_back(c);
        else if (!in_run) base.push_back(U'_');
        // Remembers whether the last character was replaced, so a run gives one underscore: "a##b"
        // becomes "a_b".
        in_run = !kept;
    }
    // Only spaces are trimmed. A stem of "##" stays "_", and "project" is used when nothing but
    // spaces remains.
    std::size_t first = base.find_first_not_of(U' '), last = base.find_last_not_of(U' ');
    std::string name = first == std::u32string::npos ? "project" : utf8_of(base.substr(first, last - first + 1));
    fs::path folder = projects / path_from_text(name);
    std::error_code error;
    // The link itself is examined, so a dangling link also counts as taken. The name is merely
    // free at this moment; unpack_project settles the claim when it creates the folder.
    for (int n = 2; fs::exists(fs::symlink_status(folder, error)); ++n)
        folder = projects / path_from_text(name + " (" + std::to_string(n) + ")");
    return folder;
}

void unpack_project(const fs::path& project_file, const fs::path& folder) {
    int code = 0;
    Archive archive(zip_open(path_text(project_file).c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        // These codes mean that the file could not be opened or read or that memory ran out, which
        // says nothing about its content.
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_MEMORY)
            throw std::runtime_error("cannot open the project file");
        throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    bool has_document = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        names.push_back(member_name(archive.get(), static_cast<zip_uint64_t>(i)));
        has_document = has_document || names.back() == "case.json";
    }
    if (!has_document) throw Refused(RefusalKind::bad_input, "This is not a Quorvane project.");
    // place_inside compares against a normal form, so the root is made absolute and normal once
    // for all names.
    const fs::path root = fs::absolute(folder).lexically_normal();
    std::vector<fs::path> places;
    places.reserve(names.size());
    std::set<fs::path> taken;
    for (const std::string& name : names) {
        auto place = place_inside(name, root);
        if (!place) throw Refused(RefusalKind::bad_input, PROJECT_DAMAGED);
        // Two members for one place: which one the case would get depends on the order of writing.
        if (!taken.insert(place->has_filename() ? *place : place->parent_path()).second)
            throw Refused(RefusalKind::bad_input, PROJECT_DAMAGED);
        places.push_back(*place);
    }
    // Stated sizes are the archive's claims: summed without wrapping, anything past the largest
    // signed size standing for more than any disk holds.
    constexpr std::uint64_t MOST = std::numeric_limits<std::int64_t>::max();
    std::vector<std::uint64_t> sizes;
    sizes.reserve(names.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            throw Refused(RefusalKind::bad_input, NOT_A_PROJECT);
        sizes.push_back(stat.size);
        const std::uint64_t size = std::min<std::uint64_t>(stat.size, MOST);
        // With `total` 5 below MOST, a size of 10 exceeds the room left and the sum stays at MOST.
        // The sum therefore fits the signed type that need_room is given.
        total = size > MOST - total ? MOST : total + size;
    }
    fs::create_directories(root.parent_path());
    sources::need_room(root, static_cast<std::int64_t>(total));
    // False means that something already stands there, for instance made since project_folder
    // looked; unpacking into it would mix two contents.
    if (!fs::create_directory(root))
        throw fs::filesystem_error("the project folder was taken meanwhile", root, std::make_error_code(std::errc::file_exists));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // `names`, `places` and `sizes` share the archive's index. A trailing separator of either
        // kind marks a folder entry.
        if (names[i].ends_with("/") || names[i].ends_with("\\")) {
            fs::create_directories(places[i]);
            continue;
        }
        // A name such as "." resolves to the root, which is a folder already and cannot be written
        // as a file.
        if (places[i] == root) continue;
        extract(archive.get(), i, places[i], sizes[i]);
    }
}

}  // namespace qv::projects
