#pragma once
// Three-dimensional voxel arrays indexed [z, y, x] (x fastest, C order), over memory that is either
// owned or borrowed (a read-only memory map of a voxel file). Copies share the memory: the keeper
// holds it alive for as long as any copy exists, so a view taken from a volume snapshot stays valid
// after the case has released that volume.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv {

// Voxel size in mm, in the order (x, y, z).
using Spacing = std::array<double, 3>;

template <class T>
class Array3 {
public:
    using value_type = T;

    Array3() = default;
    // A new zero-filled array owning its memory.
    Array3(std::size_t nz, std::size_t ny, std::size_t nx)
        : nz_(nz), ny_(ny), nx_(nx) {
        auto owned = std::make_shared<std::vector<T>>(nz * ny * nx);
        data_ = owned->data();
        keeper_ = owned;
    }
    // A view of memory kept alive by `keeper` (for example a memory map).
    Array3(T* data, std::size_t nz, std::size_t ny, std::size_t nx, std::shared_ptr<const void> keeper)
        : data_(data), nz_(nz), ny_(ny), nx_(nx), keeper_(std::move(keeper)) {}

    std::size_t nz() const { return nz_; }
    std::size_t ny() const { return ny_; }
    std::size_t nx() const { return nx_; }
    std::array<std::size_t, 3> shape() const { return {nz_, ny_, nx_}; }
    std::size_t size() const { return nz_ * ny_ * nx_; }
    bool empty() const { return size() == 0; }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator()(std::size_t z, std::size_t y, std::size_t x) { return data_[(z * ny_ + y) * nx_ + x]; }
    const T& operator()(std::size_t z, std::size_t y, std::size_t x) const {
        return data_[(z * ny_ + y) * nx_ + x];
    }
    const T* slice(std::size_t z) const { return data_ + z * ny_ * nx_; }
    const std::shared_ptr<const void>& keeper() const { return keeper_; }

private:
    T* data_ = nullptr;
    std::size_t nz_ = 0, ny_ = 0, nx_ = 0;
    std::shared_ptr<const void> keeper_;
};

// The element types a CT can arrive in after the reader's rescale.
using AnyArray3 = std::variant<Array3<std::int16_t>, Array3<std::uint16_t>, Array3<std::int32_t>,
                               Array3<float>, Array3<double>>;

inline std::array<std::size_t, 3> shape_of(const AnyArray3& a) {
    return std::visit([](const auto& v) { return v.shape(); }, a);
}

// The voxels as 32-bit floats: the array itself when it already holds floats, else a converted copy.
inline Array3<float> as_float(const AnyArray3& any) {
    return std::visit(
        [](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            if constexpr (std::is_same_v<T, float>) {
                return a;
            } else {
                Array3<float> out(a.nz(), a.ny(), a.nx());
                const T* src = a.data();
                float* dst = out.data();
                for (std::size_t i = 0; i < a.size(); ++i) dst[i] = static_cast<float>(src[i]);
                return out;
            }
        },
        any);
}

// Two-dimensional row-major image [row, column], owned.
template <class T>
struct Image2 {
    std::size_t rows = 0, cols = 0;
    std::vector<T> pixels;
    Image2() = default;
    Image2(std::size_t r, std::size_t c, T fill = T{}) : rows(r), cols(c), pixels(r * c, fill) {}
    T& operator()(std::size_t r, std::size_t c) { return pixels[r * cols + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return pixels[r * cols + c]; }
};

}  // namespace qv
