#pragma once
// Files: whole reads, atomic replacement, digests and fresh names.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace qv {

// Reads a whole file; throws std::filesystem::filesystem_error on failure.
std::string read_file(const std::filesystem::path& path);
// Hands a file's content to `take` in pieces of at most `piece` bytes, in order, so that a large
// file need not be held whole; throws std::filesystem::filesystem_error on failure, a folder
// included (it opens as a stream on Linux).
void read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                      const std::function<void(std::string_view)>& take);
// Throws the filesystem_error of a failed system call on `path`: `what` it was doing, with the
// errno value `error`.
[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int error);
// Writes `bytes` to a temporary name beside `target` and renames it over the target, so a reader
// sees the old content or the new, never a part; throws std::filesystem::filesystem_error on failure.
// The temporary name is the target's with its extension replaced by ".tmp" (clinics.json through
// clinics.tmp). The content is flushed to the disk before the rename; on a failed write the
// temporary file is removed and the target is left as it was.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same through a temporary path the caller names (it must lie in the target's folder).
void write_atomic(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temporary);
// Removes what writes of `target` that a crash cut short left beside it: the files in the target's
// folder named by the target's name followed by a suffix that `leftover` accepts (the suffix alone
// is passed). Failures are ignored: what cannot go now goes at a later write.
void remove_leftovers(const std::filesystem::path& target, const std::function<bool(std::string_view suffix)>& leftover);
// Temporary names beside a target: "a/b.json" -> "a/b.tmp" and "a/b.qvcase" -> "a/b.qvcase.part".
std::filesystem::path replaced_extension(const std::filesystem::path& target, const std::string& extension);
std::filesystem::path appended_extension(const std::filesystem::path& target, const std::string& extension);

// Creates `path` only when nothing (no file, folder or link) is there yet, and writes `bytes` into
// it. False when the name is taken, so that callers choosing free names can try the next one
// without two writers ever sharing a name; throws std::filesystem::filesystem_error otherwise.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Creates or truncates `path` and writes `bytes` into it, in place; throws filesystem_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Whether a failure is a full disk (or a full quota): the one file-system failure the user can
// mend by freeing space, so it is answered with a sentence of its own.
bool disk_full(const std::error_code& error);
// The sentence for a full disk met by a write that has no more particular one.
inline const std::string DISK_FULL = "Not enough free disk space to save this. Free some space, then try again.";

// A file-system failure as Python's str(OSError) words it: "[Errno 2] No such file or directory:
// 'path'" (the path left out when the error names none).
std::string os_error_text(const std::filesystem::filesystem_error& error);

std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's content, streamed.
std::string sha256_file_hex(const std::filesystem::path& path);
// uuid.uuid4().hex: 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string uuid4_hex();

// A path as UTF-8 text (fs::path::string() is the ANSI code page on Windows), and back. Every text
// path the program hands out or takes in goes through these two.
std::string utf8_text(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// The system ends a name at its first NUL byte, so a path text holding one names another file than
// every check of the text reads: "notes.txt\0.stl" passes for an STL and opens notes.txt. Every path
// text taken from a request or a file window goes through this before it is checked or used.
bool holds_nul(std::string_view path_text);
// Throws Refused(kind, sentence) when `path_text` holds a NUL byte; the caller's own sentence for a
// path it cannot use.
void refuse_nul(std::string_view path_text, RefusalKind kind, const std::string& sentence);

// How a system writes paths: POSIX (one separator "/"), or Windows (drives and shares, "\" and "/"
// both separators, letter case ignored by its file systems).
enum class PathStyle { posix, windows };

}  // namespace qv
