// Archive unpacking into the import folders of the cases folder: one folder per archive and
// version of it, made complete or not at all, one unpack at a time.
#include <chrono>
#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "dicom_engine/saved/saved.h"
#include "dicom_engine/sources/sources.h"
#include "platform/platform.h"

namespace qv::sources {

Progress progress;

Progress::View Progress::read() const {
    // Under the lock that start() holds, so the start of an unpack is seen whole or not at all.
    std::lock_guard lock(name_lock_);
    View view;
    view.active = active_;
    view.done = done_;
    view.total = total_;
    view.name = name_;
    return view;
}

void Progress::start(const std::string& archive_name) {
    std::lock_guard lock(name_lock_);
    done_ = 0;
    total_ = 0;
    name_ = archive_name;
    active_ = true;
}

std::mutex& _unpack_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself (as U+FFFD
// would lose it; such bytes only occur in paths that are not UTF-8, and are kept as they are).
template <class F>
void each_code_point(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const Utf8Step step = decode_utf8(text, i);
        if (step.valid) {
            f(step.code_point, text.substr(start, i - start), true);
        } else {
            f(static_cast<char32_t>(static_cast<unsigned char>(text[start])), text.substr(start, 1), false);
            i = start + 1;
        }
    }
}

// Python's word characters: letters and every kind of digit or numeral, and "_".
bool is_word(char32_t c) { return c == '_' || py_isalnum(c); }

// Python's str.lower (the full mapping: a final sigma, a capital I with dot above that becomes two
// characters) of each valid run; bytes that are not UTF-8 are kept as they are.
std::string lower_unicode(std::string_view text) {
    std::string out;
    std::size_t run = 0, at = 0;
    auto flush = [&] {
        out += py_lower(text.substr(run, at - run));
    };
    each_code_point(text, [&](char32_t, std::string_view bytes, bool valid) {
        if (!valid) {
            flush();
            out.append(bytes);
            run = at + bytes.size();
        }
        at += bytes.size();
    });
    flush();
    return out;
}

std::string lower_suffix(const fs::path& path) {
    return ascii_lower(path_text(path.extension()));
}

std::int64_t modified_seconds(const fs::path& path) {
    const auto written = fs::last_write_time(path);
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

bool is_archive(const fs::path& path) {
    const std::string suffix = lower_suffix(path);
    return std::find(ARCHIVES.begin(), ARCHIVES.end(), suffix) != ARCHIVES.end();
}

fs::path with_suffix_appended(const fs::path& path, const std::string& suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

// The marker's presence alone says the folder is complete; its text is only for a person looking.
void write_marker(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw fs::filesystem_error("cannot write the marker", file, std::make_error_code(std::errc::io_error));
}

}  // namespace

std::string archive_key(const fs::path& archive) {
    const fs::path resolved = fs::canonical(archive);
    const auto size = fs::file_size(resolved);
    const std::string text = lower_unicode(path_text(resolved)) + "|" + std::to_string(size) + "|" +
                             std::to_string(modified_seconds(resolved));
    return sha1_hex(text).substr(0, 8);
}

std::string cleaned_name(const fs::path& archive) {
    const std::string stem = path_text(archive.filename().stem());
    std::string out;
    bool in_run = false;
    each_code_point(stem, [&](char32_t c, std::string_view bytes, bool valid) {
        const bool kept = valid && (is_word(c) || c == '-' || c == ' ' || c == '(' || c == ')');
        if (kept) {
            out.append(bytes);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    });
    out = strip(out);
    return out.empty() ? "archive" : out;
}

void need_room(const fs::path& dest, std::int64_t size) {
    const std::uint64_t free = platform::current().free_disk(dest.parent_path());
    const double needed = static_cast<double>(size) * 1.1 + 500'000'000.0;
    if (static_cast<double>(free) >= needed) return;
#ifdef _WIN32
    const std::string where =
        dest.has_root_name() ? path_text(dest.root_name()) + "\\" : path_text(dest.parent_path());
#else
    const std::string where = path_text(dest.parent_path());
#endif
    throw Refused(RefusalKind::no_room, "Not enough disk space to unpack this file: it needs about " +
                                            format_fixed(static_cast<double>(size) * 1.1 / 1e9 + 0.5, 1) +
                                            " GB free on " + where + ".");
}

fs::path unpack(const fs::path& archive) {
    const std::string key = archive_key(archive);
    const fs::path target = saved::cases_dir() / "imports" / text_path(cleaned_name(archive) + "-" + key);
    const fs::path marker = target / ".unpacked";
    std::error_code error;
    if (fs::exists(marker, error)) return target;

    std::lock_guard lock(_unpack_lock());
    if (fs::exists(marker, error)) return target;

    const fs::path work = with_suffix_appended(target, ".part");
    fs::remove_all(work, error);
    if (fs::exists(work, error) || fs::is_symlink(work, error))
        throw fs::filesystem_error("cannot remove the earlier work folder", work,
                                   std::make_error_code(std::errc::file_exists));
    fs::create_directories(work);

    progress.start(path_text(archive.filename()));
    try {
        if (lower_suffix(archive) == ".zip") {
            _unzip(archive, work);
        } else {
            _unrar(archive, work);
        }
        write_marker(work / ".unpacked", path_text(archive));
        fs::remove_all(target, error);
        fs::rename(work, target);
    } catch (...) {
        fs::remove_all(work, error);
        progress.finish();
        throw;
    }
    progress.finish();
    return target;
}

fs::path unpacked_root(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return path;
    if (is_archive(path)) return unpack(path);
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace qv::sources
