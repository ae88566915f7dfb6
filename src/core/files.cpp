/*
 * Reads files in pieces, writes them durably or in place, and reports failures as
 * filesystem_error, with Win32 codes mapped to errno values. A replacement keeps a fixed order:
 * write the temporary file, flush it, close it, then rename it over the target. The in-place
 * writers share write_all, which does not flush, so their content may still be in the page cache
 * when they return. The other helpers clear leftovers beside a target, recognise a full disk and
 * convert paths to and from UTF-8.
 */
#include "core/files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <algorithm>
#include <fcntl.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX   // std::min, not the SDK's macro
#endif
#include <windows.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace qv {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The errno of a Win32 failure, so that a file error reads the same on both systems ("[Errno 28] No
// space left on device").
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    // Codes without a close errno counterpart are reported as a general input/output error.
    default: return EIO;
    }
}
#endif

// Puts the written temporary file in the target's place in one step. On Windows the move is written
// through, so it is on the disk when this returns, as the flushed content is.
void replace(const fs::path& temporary, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw fs::filesystem_error("cannot replace file", temporary, target,
                                   std::error_code(errno_of(GetLastError()), std::generic_category()));
#else
    fs::rename(temporary, target);
#endif
}

// Writes the whole buffer and forces it to the disk, so that the rename that follows can never
// publish a file whose content is still only in the page cache.
void write_durably(const fs::path& path, std::string_view bytes) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_file_error("cannot create file", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop resumes at done until the buffer is
        // used up; an interrupted call is repeated from the same place.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw_file_error("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_file_error("cannot flush file", path, error);
    }
    if (::close(fd) != 0) throw_file_error("cannot close file", path, errno);
#else
    // Share mode 0 keeps others from opening the file until it is closed.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw_file_error("cannot create file", path, errno_of(GetLastError()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile counts in 32 bits, so a larger buffer goes in steps of at most 1 GiB: 2.5 GiB
        // takes 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            throw_file_error("cannot write file", path, errno_of(error));
        }
        done += written;
    }
    if (!FlushFileBuffers(file)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        throw_file_error("cannot flush file", path, errno_of(error));
    }
    if (!CloseHandle(file)) throw_file_error("cannot close file", path, errno_of(GetLastError()));
#endif
}

}  // namespace

void throw_file_error(const char* what, const fs::path& path, int error) {
    // The generic category marks the number as an errno value, which lets disk_full and other
    // comparisons with std::errc work on both systems.
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void read_file_pieces(const fs::path& path, std::size_t piece, const std::function<void(std::string_view)>& take) {
    // A folder opens as a stream on Linux and reports a nonsense size: refuse it by name.
    std::error_code error;
    // When the status cannot be read this is false, and the open below reports the failure
    // instead.
    if (fs::is_directory(path, error)) throw_file_error("cannot read a folder as a file", path, EISDIR);
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when it fails to open, so zero falls back to "no such file".
    if (!in) throw_file_error("cannot open file", path, errno ? errno : ENOENT);
    // Read to the end rather than trusting the size, which may change or be unknown (pipes, /proc).
    std::string buffer(piece, '\0');
    // The last, short read sets the end and fail flags but still delivers bytes, so gcount decides
    // what is passed on. With pieces of 65536, a file of 150000 bytes arrives as 65536, 65536 and
    // 18928. The buffer is reused, so take must copy whatever it wants to keep.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > 0) take(std::string_view(buffer.data(), n));
    }
    // Reaching the end also stops the loop; only the bad flag means that reading itself failed.
    if (in.bad()) throw_file_error("cannot read file", path, EIO);
}

std::string read_file(const fs::path& path) {
    std::string bytes;
    std::error_code error;
    // The size is just a hint for reserving memory. If it is unavailable or wrong, the string
    // still grows to what was really read.
    const auto size = fs::file_size(path, error);
    if (!error) bytes.reserve(static_cast<std::size_t>(size));
    read_file_pieces(path, 1 << 16, [&](std::string_view piece) { bytes += piece; });
    return bytes;
}

void remove_leftovers(const fs::path& target, const std::function<bool(std::string_view suffix)>& leftover) {
    // A bare file name has no parent path, so the current folder is searched.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string name = utf8_text(target.filename());
    std::error_code error;
    // Names are gathered before anything is removed, since deleting entries during the iteration
    // could disturb it.
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = utf8_text(it->path().filename());
        // The strictly longer name keeps the target itself out: for "a.json", the entry "a.json.7"
        // passes ".7" to leftover, while "a.json" is never offered.
        if (entry.size() > name.size() && entry.starts_with(name) && leftover(std::string_view(entry).substr(name.size())))
            found.push_back(it->path());
    }
    for (const fs::path& file : found) {
        std::error_code ignored;
        // symlink_status does not follow links, so links and folders stay even when their names
        // match.
        if (fs::is_regular_file(fs::symlink_status(file, ignored))) fs::remove(file, ignored);
    }
}

fs::path replaced_extension(const fs::path& target, const std::string& extension) {
    fs::path temporary = target;
    temporary.replace_extension(extension);
    return temporary;
}

fs::path appended_extension(const fs::path& target, const std::string& extension) {
    fs::path temporary = target;
    temporary += extension;
    return temporary;
}

void write_atomic(const fs::path& target, std::string_view bytes) {
    write_atomic(target, bytes, replaced_extension(target, ".tmp"));
}

void write_atomic(const fs::path& target, std::string_view bytes, const fs::path& temporary) {
    // Either step may throw. The temporary file is then removed with its own error ignored, so
    // that the caller gets the first failure.
    try {
        write_durably(temporary, bytes);
        replace(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

namespace {

// Writes all of `bytes` to an open descriptor, closing it in every case.
void write_all(int fd, const fs::path& path, std::string_view bytes) {
    // Takes over the descriptor: callers must not use or close it afterwards, whether this returns
    // or throws.
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        // The result is an int, so the 1 GiB limit also keeps a full count from turning negative.
        const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 30)));
#else
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            throw_file_error("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
#ifdef _WIN32
    if (::_close(fd) != 0) throw_file_error("cannot close file", path, errno);
#else
    if (::close(fd) != 0) throw_file_error("cannot close file", path, errno);
#endif
}

int open_for_writing(const fs::path& path, bool exclusive) {
#ifdef _WIN32
    // Binary mode stops the runtime from turning "\n" into "\r\n", and no-inherit keeps the
    // descriptor out of child processes.
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the existence check and the creation one step, so of two writers racing for a
    // name only one succeeds. Without it, existing content is cut to nothing.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    return ::open(path.c_str(), flags, 0666);
#endif
}

}  // namespace

bool write_new_file(const fs::path& path, std::string_view bytes) {
    const int fd = open_for_writing(path, true);
    if (fd < 0) {
        // A taken name is an expected answer; other failures throw.
        if (errno == EEXIST) return false;
        throw_file_error("cannot create file", path, errno);
    }
    write_all(fd, path, bytes);
    return true;
}

void write_file(const fs::path& path, std::string_view bytes) {
    const int fd = open_for_writing(path, false);
    if (fd < 0) throw_file_error("cannot create file", path, errno);
    write_all(fd, path, bytes);
}

bool disk_full(const std::error_code& error) {
    // Comparing with std::errc goes through the error's category, so equivalent codes from the
    // system category match too.
    if (error == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
    // std::errc has no name for a full quota, so the condition is built from the errno value.
    if (error.default_error_condition() == std::error_condition(EDQUOT, std::generic_category())) return true;
#endif
#ifdef _WIN32
    // ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL, as the system's own codes.
    if (error.category() == std::system_category() && (error.value() == 39 || error.value() == 112)) return true;
#endif
    return false;
}

std::string os_error_text(const fs::filesystem_error& error) {
    std::string text = "[Errno " + std::to_string(error.code().value()) + "] " + error.code().message();
    if (!error.path1().empty()) {
        // u8string gives UTF-8 in char8_t units, copied one by one because that string type does
        // not convert to std::string.
        std::u8string path = error.path1().u8string();
        text += ": '" + std::string(path.begin(), path.end()) + "'";
    }
    return text;
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string tells the path that the bytes are UTF-8; plain char would be read in the
    // system's narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The view carries its length, so the search runs past a NUL where C string functions would stop.
bool holds_nul(std::string_view path_text) { return path_text.find('\0') != std::string_view::npos; }

void refuse_nul(std::string_view path_text, RefusalKind kind, const std::string& sentence) {
    if (holds_nul(path_text)) throw Refused(kind, sentence);
}

}  // namespace qv
