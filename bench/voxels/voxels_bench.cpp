// Time to store a CT as a voxel file: the copy path (store_array from a float volume that fits
// int16, and from an int16 volume) and the direct path a loader takes (create_voxel_file, fill,
// finish). Prints seconds; the size is 600^3 unless given as the first argument (voxels per axis).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "dicom_engine/sessions/sessions.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
    std::printf("voxel files, %zu^3 voxels, %u hardware threads, folder %s\n", n, std::thread::hardware_concurrency(),
                sessions::temp_dir().string().c_str());
    Array3<float> ct(n, n, n);
    for (std::size_t i = 0; i < ct.size(); ++i) ct.data()[i] = static_cast<float>(static_cast<int>(i % 4000) - 1000);
    Array3<std::int16_t> ct16(n, n, n);
    for (std::size_t i = 0; i < ct16.size(); ++i) ct16.data()[i] = static_cast<std::int16_t>(i % 4000 - 1000);

    for (int round = 0; round < 3; ++round) {
        std::filesystem::path a, b, c;
        double t_float = seconds([&] { a = sessions::store_array(ct).second; });
        double t_int16 = seconds([&] { b = sessions::store_array(ct16).second; });
        double t_direct = seconds([&] {
            auto file = sessions::create_voxel_file(sessions::VoxelType::int16, ct16.shape());
            std::int16_t* out = file.data<std::int16_t>();
            for (std::size_t z = 0; z < n; ++z)
                std::copy(ct16.slice(z), ct16.slice(z) + n * n, out + z * n * n);
            c = file.finish().second;
        });
        std::printf("round %d: store_array float->int16 %.3f s, store_array int16 %.3f s, direct fill %.3f s\n", round,
                    t_float, t_int16, t_direct);
        for (const auto& p : {a, b, c}) std::filesystem::remove(p);
    }
}
