#pragma once
// Where a harness puts an input for a reader that takes a file name: memory-backed storage when the
// machine has it, one name per process, so that parallel fuzzing jobs never share a file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qv::fuzz {

inline std::filesystem::path scratch(const std::string& name) {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::filesystem::path(folder) / ("qv-fuzz-" + std::to_string(getpid()) + "-" + name);
}

// Whether `at` is `root` or lies below it, both canonical: the check that an unpacking wrote nothing
// outside the folder it was given.
inline bool lies_within(const std::filesystem::path& root, const std::filesystem::path& at) {
    return std::mismatch(root.begin(), root.end(), at.begin(), at.end()).first == root.end();
}

inline bool write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

}  // namespace qv::fuzz
