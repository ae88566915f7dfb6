// Voxel files: numpy's .npy format 1.0, so a numpy user can open a case's CT with np.load, written
// once through a writable map and then mapped read-only for the case's volume snapshot.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/files.h"
#include "dicom_engine/sessions/mapping.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sessions/table.h"
#include "imaging/parallel.h"

namespace qv::sessions {

namespace {

constexpr std::size_t ALIGN = 64;              // numpy aligns the data start to 64 bytes
constexpr std::size_t GROWTH_DIGITS = 21;      // numpy's spare room for a growing first axis

std::size_t element_size(VoxelType type) {
    switch (type) {
        case VoxelType::int16: case VoxelType::uint16: return 2;
        case VoxelType::int32: case VoxelType::float32: return 4;
        case VoxelType::float64: return 8;
    }
    return 0;
}

const char* descr(VoxelType type) {
    switch (type) {
        case VoxelType::int16: return "<i2";
        case VoxelType::uint16: return "<u2";
        case VoxelType::int32: return "<i4";
        case VoxelType::float32: return "<f4";
        case VoxelType::float64: return "<f8";
    }
    return "";
}

// The header exactly as numpy's format.write_array_header_1_0 lays it out.
std::string npy_header(VoxelType type, const std::array<std::size_t, 3>& shape) {
    std::string first = std::to_string(shape[0]);
    std::string dict = std::string("{'descr': '") + descr(type) + "', 'fortran_order': False, 'shape': (" + first +
                       ", " + std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + "), }";
    if (first.size() < GROWTH_DIGITS) dict.append(GROWTH_DIGITS - first.size(), ' ');
    std::size_t used = 6 + 2 + 2 + dict.size() + 1;  // magic, version, length, dict, line feed
    std::size_t pad = ALIGN - used % ALIGN;
    dict.append(pad, ' ');
    dict.push_back('\n');
    std::string header = "\x93NUMPY";
    header.push_back('\x01');
    header.push_back('\x00');
    header.push_back(static_cast<char>(dict.size() & 0xff));
    header.push_back(static_cast<char>(dict.size() >> 8));
    return header + dict;
}

template <class T>
Array3<T> view_of(const std::shared_ptr<const detail::Mapping>& map, std::size_t offset,
                  const std::array<std::size_t, 3>& shape) {
    // The map is read-only; the array type is not const-typed, but a write faults.
    T* data = reinterpret_cast<T*>(map->data() + offset);
    return Array3<T>(data, shape[0], shape[1], shape[2], map);
}

AnyArray3 read_only_array(const std::shared_ptr<const detail::Mapping>& map, VoxelType type, std::size_t offset,
                          const std::array<std::size_t, 3>& shape) {
    switch (type) {
        case VoxelType::int16: return view_of<std::int16_t>(map, offset, shape);
        case VoxelType::uint16: return view_of<std::uint16_t>(map, offset, shape);
        case VoxelType::int32: return view_of<std::int32_t>(map, offset, shape);
        case VoxelType::float32: return view_of<float>(map, offset, shape);
        case VoxelType::float64: return view_of<double>(map, offset, shape);
    }
    throw std::logic_error("unknown voxel type");
}

fs::path new_voxel_path() { return temp_dir() / (uuid4_hex() + ".npy"); }

// Elements per chunk of a parallel pass over a whole array.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Whether every value lies in -32768..32767, both bounds included; a NaN never fits (numpy's
// minimum and maximum are NaN then, and NaN compares false).
template <class T>
bool fits_int16(const Array3<T>& a) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
        return true;
    } else {
        const T* data = a.data();
        std::atomic<bool> ok{true};
        imaging::parallel_for(a.size(), CHUNK, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end && ok.load(std::memory_order_relaxed); ++i) {
                double v = static_cast<double>(data[i]);  // exact for every element type here
                if (!(v >= -32768.0 && v <= 32767.0)) ok.store(false, std::memory_order_relaxed);
            }
        });
        return ok.load();
    }
}

}  // namespace

struct VoxelFile::Impl {
    VoxelType type;
    std::array<std::size_t, 3> shape;
    fs::path path;
    std::size_t offset = 0;
    std::unique_ptr<detail::Mapping> map;
    bool finished = false;
};

VoxelFile::VoxelFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VoxelFile::VoxelFile(VoxelFile&&) noexcept = default;
VoxelFile& VoxelFile::operator=(VoxelFile&& other) noexcept {
    if (this != &other) {
        VoxelFile dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

VoxelFile::~VoxelFile() {
    if (!impl_ || impl_->finished) return;
    // A load that failed half way leaves no half-written file behind.
    impl_->map.reset();
    std::error_code ignored;
    fs::remove(impl_->path, ignored);
}

VoxelType VoxelFile::type() const { return impl_->type; }
std::array<std::size_t, 3> VoxelFile::shape() const { return impl_->shape; }
const fs::path& VoxelFile::path() const { return impl_->path; }

void* VoxelFile::raw_data(VoxelType asked) {
    if (!impl_ || impl_->finished || !impl_->map) throw std::logic_error("voxel file is not open for writing");
    if (asked != impl_->type) throw std::logic_error("voxel file holds another element type");
    return impl_->map->data() + impl_->offset;
}

std::pair<AnyArray3, fs::path> VoxelFile::finish() {
    if (!impl_ || impl_->finished) throw std::logic_error("voxel file already finished");
    impl_->map->flush();
    impl_->map.reset();
    auto read_only = detail::Mapping::open_read_only(impl_->path);
    impl_->finished = true;
    return {read_only_array(read_only, impl_->type, impl_->offset, impl_->shape), impl_->path};
}

VoxelFile create_voxel_file(VoxelType type, std::array<std::size_t, 3> shape) {
    if (shape[0] == 0 || shape[1] == 0 || shape[2] == 0)
        throw std::invalid_argument("a voxel file needs at least one voxel");
    fs::create_directories(temp_dir());
    std::string header = npy_header(type, shape);
    std::size_t bytes = header.size() + shape[0] * shape[1] * shape[2] * element_size(type);
    auto impl = std::make_unique<VoxelFile::Impl>();
    impl->type = type;
    impl->shape = shape;
    impl->path = new_voxel_path();
    impl->offset = header.size();
    try {
        impl->map = detail::Mapping::create(impl->path, bytes);
    } catch (...) {
        std::error_code ignored;
        fs::remove(impl->path, ignored);
        throw;
    }
    std::memcpy(impl->map->data(), header.data(), header.size());
    return VoxelFile(std::move(impl));
}

AnyArray3 map_voxel_file(const fs::path& path) {
    auto map = detail::Mapping::open_read_only(path);
    const char* bytes = reinterpret_cast<const char*>(map->data());
    auto bad = [&](const char* why) { return std::runtime_error("not a voxel file (" + std::string(why) + "): " + path.string()); };
    if (map->size() < 10 || std::memcmp(bytes, "\x93NUMPY\x01\x00", 8) != 0) throw bad("magic");
    std::size_t length = static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    if (10 + length > map->size()) throw bad("header length");
    std::string dict(bytes + 10, length);
    VoxelType type{};
    bool found = false;
    for (VoxelType t : {VoxelType::int16, VoxelType::uint16, VoxelType::int32, VoxelType::float32, VoxelType::float64}) {
        if (dict.find(std::string("'descr': '") + descr(t) + "'") != std::string::npos) {
            type = t;
            found = true;
        }
    }
    if (!found) throw bad("element type");
    if (dict.find("'fortran_order': False") == std::string::npos) throw bad("element order");
    auto open = dict.find("'shape': (");
    if (open == std::string::npos) throw bad("shape");
    std::array<std::size_t, 3> shape{};
    const char* p = dict.c_str() + open + 10;
    for (int axis = 0; axis < 3; ++axis) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) throw bad("shape");
        shape[axis] = static_cast<std::size_t>(v);
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
    if (*p != ')') throw bad("shape");
    // A damaged file must not make the view reach past the map: the byte count is built in 128 bits
    // and compared after every factor, so it never wraps, and the data must start aligned for its type.
    const std::size_t offset = 10 + length;
    if (offset % element_size(type) != 0) throw bad("data not aligned for its element type");
    unsigned __int128 need = element_size(type);
    for (std::size_t extent : shape) {
        need *= extent;
        if (need > map->size() - offset) throw bad("size");
    }
    return read_only_array(map, type, offset, shape);
}

std::pair<AnyArray3, fs::path> store_array(const AnyArray3& array) {
    return std::visit(
        [](const auto& source) -> std::pair<AnyArray3, fs::path> {
            using T = typename std::decay_t<decltype(source)>::value_type;
            if (source.empty()) throw std::invalid_argument("zero-size array has no minimum");
            bool narrow = fits_int16(source);
            auto copy_into = [&](auto* target) {
                using U = std::remove_pointer_t<decltype(target)>;
                const T* from = source.data();
                imaging::parallel_for(source.size(), CHUNK, [&](std::size_t begin, std::size_t end) {
                    // As numpy assigns: a floating-point value loses its fraction toward zero.
                    for (std::size_t i = begin; i < end; ++i) target[i] = static_cast<U>(from[i]);
                });
            };
            VoxelFile file = create_voxel_file(narrow ? VoxelType::int16 : VoxelFile::type_of<T>(), source.shape());
            if (narrow)
                copy_into(file.data<std::int16_t>());
            else
                copy_into(file.data<T>());
            return file.finish();
        },
        array);
}

void release_current() {
    auto case_session = session();
    // One exchange, so that a load of this case publishing meanwhile has its volume either released
    // here or replacing nothing: read apart from the clearing, a volume published between the two
    // would be dropped with its file left behind.
    const auto released = case_session->exchange_volume(nullptr);
    case_session->set_arch(std::make_shared<Arch>());
    // The map closes with the last snapshot; while a request still holds one the file stays mapped,
    // which Linux allows to delete and Windows refuses (it then goes at the next start).
    if (released && !released->file.empty()) {
        std::error_code ignored;
        fs::remove(released->file, ignored);
    }
}

void publish_volume(std::shared_ptr<const Volume> v) {
    const std::string kept = v ? v->file : std::string();
    auto replaced = session()->exchange_volume(std::move(v));
    if (replaced && !replaced->file.empty() && replaced->file != kept) {
        std::error_code ignored;
        fs::remove(replaced->file, ignored);
    }
}

void close_current() {
    std::string id = current_case();
    release_current();
    detail::remove_session(id);
}

}  // namespace qv::sessions
