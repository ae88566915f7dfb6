#pragma once
// Path texts as the store writes them: UTF-8, in the platform's plain form.
#include <filesystem>
#include <string>

#include "core/files.h"

namespace qv::saved {

// The UTF-8 text of a path, and the path named by a UTF-8 text.
inline std::string path_text(const std::filesystem::path& path) { return utf8_text(path); }
inline std::filesystem::path path_from_text(const std::string& text) { return path_from_utf8(text); }

// The plain form of a path text in `style`, as Python's str(pathlib.Path(text)) gives it there:
// separators collapsed (backslashes for Windows, where "/" separates too; a drive "C:" or a share
// "\\server\share" stays the root it names), "." parts and any trailing separator dropped, ".."
// kept, and "." for a text that names no part at all. POSIX keeps exactly two leading slashes.
std::string plain_path(const std::string& text, PathStyle style);
// The plain form on this platform.
std::string plain_path(const std::string& text);

}  // namespace qv::saved
