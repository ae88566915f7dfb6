#pragma once
// Path texts as the store writes them: UTF-8, in the platform's plain form.
#include <filesystem>
#include <string>

namespace qv::saved {

// The UTF-8 text of a path.
std::string path_text(const std::filesystem::path& path);
// The path named by a UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);
// The platform's plain form of a path text, as Python's str(pathlib.Path(text)) gives it: separators
// collapsed (backslashes on Windows), "." parts and any trailing separator dropped, ".." kept,
// and "." for a text that names no part at all.
std::string plain_path(const std::string& text);

}  // namespace qv::saved
