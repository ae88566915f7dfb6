/*
 * Maps whole voxel files through the Win32 calls. Both factories open the file, settle its length
 * and have map_view make a section and a view, which the Mapping then owns. The file handle closes
 * on return; the section keeps the mapping usable until the destructor releases view and section.
 */
#include "dicom_engine/sessions/mapping.h"

#include "platform/win32_api.h"

#include <system_error>

namespace qv::sessions::detail {

namespace fs = std::filesystem;

namespace {

// Takes the code as an argument so that callers read GetLastError right after the failed call,
// before another call can replace it.
[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

struct View {
    HANDLE section;
    void* base;
};

// The whole of `file` as a section of protection `page` and a view of it with `access`, `bytes` long
// (0: to the file's end).
View map_view(HANDLE file, const fs::path& path, DWORD page, DWORD access, std::size_t bytes) {
    // Zero for both size halves means the file's current length, so a new file must have been
    // extended before this.
    HANDLE section = CreateFileMappingW(file, nullptr, page, 0, 0, nullptr);
    if (!section) fail("cannot map voxel file", path, GetLastError());
    void* base = MapViewOfFile(section, access, 0, 0, bytes);
    if (!base) {
        // Read before CloseHandle, which may overwrite the last error.
        DWORD error = GetLastError();
        CloseHandle(section);
        fail("cannot map voxel file", path, error);
    }
    // Ownership of both passes to the caller; View itself releases nothing.
    return {section, base};
}

struct FileHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::unique_ptr<Mapping> Mapping::create(const fs::path& path, std::size_t size) {
    FileHandle file;
    // CREATE_NEW fails when the file exists. Without FILE_SHARE_WRITE, nobody else can open the
    // file for writing while this handle is open.
    file.h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) fail("cannot create voxel file", path, GetLastError());
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // Moving the file pointer alone does not change the length; SetEndOfFile then sets it at that
    // position.
    if (!SetFilePointerEx(file.h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.h))
        fail("cannot reserve room for voxel file", path, GetLastError());
    // Allocated before mapping, so a failed allocation cannot leave a section and view without an
    // owner. If map_view throws, the members are still null and the destructor skips them.
    std::unique_ptr<Mapping> map(new Mapping);
    const View view = map_view(file.h, path, PAGE_READWRITE, FILE_MAP_WRITE, size);
    map->handle_ = view.section;
    map->base_ = view.base;
    map->size_ = size;
    return map;
}

std::shared_ptr<const Mapping> Mapping::open_read_only(const fs::path& path) {
    FileHandle file;
    // Sharing writes too, so that a file whose writer's map still lives opens, as it does on POSIX.
    file.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) fail("cannot open voxel file", path, GetLastError());
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file.h, &length)) fail("cannot read voxel file size", path, GetLastError());
    // Windows cannot map an empty file, so this is refused here with its own message.
    if (length.QuadPart == 0) fail("empty voxel file", path, ERROR_INVALID_DATA);
    std::shared_ptr<Mapping> map(new Mapping);
    const View view = map_view(file.h, path, PAGE_READONLY, FILE_MAP_READ, 0);
    map->handle_ = view.section;
    map->base_ = view.base;
    map->size_ = static_cast<std::size_t>(length.QuadPart);
    return map;
}

void Mapping::flush() {
    // Zero bytes means from the base to the end of the mapping. The call starts the writing but
    // does not wait for the disk.
    if (base_) FlushViewOfFile(base_, 0);
}

Mapping::~Mapping() {
    // Each part is tested by itself, as a Mapping abandoned during creation has neither.
    if (base_) UnmapViewOfFile(base_);
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace qv::sessions::detail
