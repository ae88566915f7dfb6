#pragma once
// Whole-file memory maps for the voxel files. The operating system's calls live in
// mapping_posix.cpp and mapping_win32.cpp.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace qv::sessions::detail {

class Mapping {
public:
    // Creates the file (it must not exist yet) with `size` bytes reserved on the disk, so that a
    // full disk fails here rather than while the voxels are written, and maps it writable.
    // Throws std::filesystem::filesystem_error.
    static std::unique_ptr<Mapping> create(const std::filesystem::path& path, std::size_t size);
    // Maps a whole existing file read-only; writes through the map fault.
    static std::shared_ptr<const Mapping> open_read_only(const std::filesystem::path& path);

    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Hands the written pages to the operating system for writing back to the file.
    void flush();
    std::byte* data() const { return static_cast<std::byte*>(base_); }
    std::size_t size() const { return size_; }

private:
    Mapping() = default;
    void* base_ = nullptr;
    std::size_t size_ = 0;
    void* handle_ = nullptr;  // the mapping object where the platform has one
};

}  // namespace qv::sessions::detail
