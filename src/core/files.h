#pragma once
// Files: whole reads, atomic replacement, digests and fresh names.
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Reads a whole file; throws std::filesystem::filesystem_error on failure.
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` to a temporary name beside `target` and renames it over the target, so a reader
// sees the old content or the new, never a part; throws std::filesystem::filesystem_error on failure.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's content, streamed.
std::string sha256_file_hex(const std::filesystem::path& path);
// uuid.uuid4().hex: 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string uuid4_hex();

}  // namespace qv
