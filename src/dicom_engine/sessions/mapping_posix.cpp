/*
 * Maps whole voxel files through POSIX calls. Both factories open a descriptor, settle the size
 * and map the file; the descriptor then closes on return, which leaves the mapping valid. The
 * destructor unmaps the pages.
 */
#include "dicom_engine/sessions/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.h"

namespace qv::sessions::detail {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every way out, including the throws.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::unique_ptr<Mapping> Mapping::create(const fs::path& path, std::size_t size) {
    Descriptor file;
    // O_EXCL makes an existing file an error instead of overwriting it; the mode admits only the
    // owner.
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0) throw_file_error("cannot create voxel file", path, errno);
    std::unique_ptr<Mapping> map(new Mapping);
    // posix_fallocate returns its error code and does not set errno. It also extends the file to
    // `size`, which must happen before the pages are touched.
    if (int error = ::posix_fallocate(file.fd, 0, static_cast<off_t>(size)); error != 0)
        throw_file_error("cannot reserve room for voxel file", path, error);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (base == MAP_FAILED) throw_file_error("cannot map voxel file", path, errno);
    map->base_ = base;
    map->size_ = size;
    return map;
}

std::shared_ptr<const Mapping> Mapping::open_read_only(const fs::path& path) {
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw_file_error("cannot open voxel file", path, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw_file_error("cannot read voxel file size", path, errno);
    std::shared_ptr<Mapping> map(new Mapping);
    map->size_ = static_cast<std::size_t>(info.st_size);
    if (map->size_ == 0) throw_file_error("empty voxel file", path, EINVAL);
    void* base = ::mmap(nullptr, map->size_, PROT_READ, MAP_SHARED, file.fd, 0);
    // MAP_FAILED is not null, so base_ is set only after this test; otherwise the destructor would
    // unmap a bad address.
    if (base == MAP_FAILED) throw_file_error("cannot map voxel file", path, errno);
    map->base_ = base;
    return map;
}

void Mapping::flush() {
    // The read-only map of the same file shares these pages, so no wait for the disk is needed.
    if (base_) ::msync(base_, size_, MS_ASYNC);
}

Mapping::~Mapping() {
    if (base_) ::munmap(base_, size_);
}

}  // namespace qv::sessions::detail
