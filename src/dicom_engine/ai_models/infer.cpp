// The sliding-window inference: CT to the model grid, normalised and padded, tile by tile through the
// network, scores weighted by a Gaussian window and summed in half precision, then the class choice.
#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/numeric.h"
#include "dicom_engine/ai_models/ai_models.h"
#include "dicom_engine/ai_models/grid.h"
#include "imaging/parallel.h"

namespace qv::ai_models {

namespace {

using imaging::parallel_for;
using Index3 = std::array<std::int64_t, 3>;

// The geometry of one run, settled before a voxel is read. Only patch is in (z, y, x) order; axis
// i of the other arrays pairs with patch[2 - i].
struct Grid {
    Spacing target{};                  // model voxel (x, y, z) mm
    Index3 patch{};                    // (z, y, x)
    std::array<std::size_t, 3> k{};    // shrink factors (x, y, z)
    std::array<std::size_t, 3> size{}; // model grid samples (x, y, z)
    Crop crop;
    int n_labels = 0;
};

std::array<double, 3> required_spacing(const Metadata& meta) {
    if (!meta.spacing_mm) throw std::runtime_error("The model metadata has no \"spacing_mm\".");
    return *meta.spacing_mm;
}

// Both segment and working_bytes take their geometry from here, so the memory estimate and the run
// follow the same rules. Missing metadata keys and bad voxel sizes throw before anything large is
// allocated.
Grid grid_of(const Metadata& meta, const std::array<std::size_t, 3>& shape, const Spacing& sp,
             const std::optional<Box>& box) {
    Grid g;
    const auto target = required_spacing(meta);
    if (!meta.patch) throw std::runtime_error("The model metadata has no \"patch\".");
    g.target = {target[0], target[1], target[2]};
    g.patch = *meta.patch;
    // Written as !(x > 0) so that NaN is refused along with zero and negative sizes.
    for (int i = 0; i < 3; ++i)
        if (!(sp[i] > 0) || !std::isfinite(sp[i])) throw std::runtime_error("The CT has no valid voxel size.");
    const std::array<std::size_t, 3> n{shape[2], shape[1], shape[0]};
    for (int i = 0; i < 3; ++i) {
        g.crop.lo[i] = 0;
        g.crop.hi[i] = n[i];
    }
    if (box) {
        for (int i = 0; i < 3; ++i) {
            // The low side rounds down, the high side rounds up and gains 1 because hi is
            // exclusive. At 0.5 mm voxels a box from 10.2 to 20.2 mm gives floor(20.4) = 20 and
            // ceil(40.4) + 1 = 42, so voxels 20 to 41 are kept.
            const double low = std::floor(box->low[i] / sp[i]), high = std::ceil(box->high[i] / sp[i]) + 1;
            const auto hi0 = static_cast<double>(n[i]);
            // A bound that is not finite falls back to the end of the axis. A box wholly past the
            // high end gives lo = hi, an empty crop that shrink_crop refuses with an error.
            const double lo = std::clamp(std::isfinite(low) ? low : 0.0, 0.0, hi0);
            // The upper bound wins where the lower one passes it (lo already at the end).
            const double hi = std::min(std::max(std::isfinite(high) ? high : hi0, lo + 1), hi0);
            g.crop.lo[i] = static_cast<std::size_t>(lo);
            g.crop.hi[i] = static_cast<std::size_t>(hi);
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Whole CT voxels per model voxel, cut down and at least 1. For a 0.4 mm model voxel and
        // 0.15 mm CT voxels, 2.67 becomes 2: bins of 0.3 mm, and the linear resampling covers the
        // rest of the way to 0.4 mm.
        g.k[i] = static_cast<std::size_t>(std::max<std::int64_t>(1, trunc_int(g.target[i] / sp[i])));
        const double extent = static_cast<double>(g.crop.hi[i] - g.crop.lo[i]) * sp[i] / g.target[i];
        // 200 voxels of 0.15 mm span 30 mm, which makes 75 samples of 0.4 mm. The lower limit of 1
        // keeps a very thin crop from giving an empty grid.
        g.size[i] = static_cast<std::size_t>(std::max(1.0, rint(extent)));
    }
    // An explicit n_classes wins. Otherwise one class is added to the listed labels, so five
    // entries give 6 classes.
    if (meta.n_classes) g.n_labels = static_cast<int>(*meta.n_classes);
    else g.n_labels = static_cast<int>(meta.labels_count) + 1;
    // The upper limit keeps each class index within the 8-bit label type.
    if (g.n_labels < 1 || g.n_labels > 255) throw std::runtime_error("The model metadata names no usable class count.");
    return g;
}

// numpy's float32 mean and population standard deviation of a float32 array.
std::pair<float, float> mean_std(const Array3<float>& v) {
    const std::span<const float> all(v.data(), v.size());
    const float n = static_cast<float>(v.size());
    const float mean = sum_f32(all) / n;
    // The squared deviations get an array of their own so that sum_f32 adds them just as it added
    // the values for the mean.
    std::vector<float> squares(v.size());
    parallel_for(v.size(), 1 << 20, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const float d = all[i] - mean;
            squares[i] = d * d;
        }
    });
    return {mean, std::sqrt(sum_f32(squares) / n)};
}

}  // namespace

// The window is the product of three bell curves, one per axis, centred at (s - 1) / 2 with a
// sigma of s / 8. For s = 8 the centre is 3.5 and sigma is 1, so index 0 weighs exp(-6.125), about
// 0.002, on that axis alone.
Array3<float> _gaussian(const Index3& patch) {
    std::array<std::vector<double>, 3> w;
    for (int a = 0; a < 3; ++a) {
        const double s = static_cast<double>(patch[a]);
        w[a].resize(patch[a]);
        for (std::int64_t i = 0; i < patch[a]; ++i) {
            const double t = (static_cast<double>(i) - (s - 1) / 2) / (s / 8);
            w[a][i] = std::exp(-0.5 * t * t);
        }
    }
    std::vector<double> g(static_cast<std::size_t>(patch[0] * patch[1] * patch[2]));
    double peak = 0;
    std::size_t at = 0;
    for (double wz : w[0])
        for (double wy : w[1])
            for (double wx : w[2]) {
                g[at] = wz * wy * wx;
                peak = std::max(peak, g[at]);
                ++at;
            }
    Array3<float> out(patch[0], patch[1], patch[2]);
    // Dividing by the peak is needed because an axis of even length has no sample at its centre.
    // The floor of 0.001 matters at tile corners, where the product is close to zero: a voxel seen
    // by just one tile still needs a usable score there.
    for (std::size_t i = 0; i < g.size(); ++i) out.data()[i] = static_cast<float>(std::max(g[i] / peak, 0.001));
    return out;
}

// With size 230, patch 100 and overlap 0.25 the stride is 75 and the starts are 0, 75 and 130. The
// stride is held at 1 or more, since a stride of 0 would never end the loop.
std::vector<std::int64_t> _starts(std::int64_t size, std::int64_t patch, double overlap) {
    if (size <= patch) return {0};
    const std::int64_t stride = std::max<std::int64_t>(1, trunc_int(static_cast<double>(patch) * (1 - overlap)));
    std::vector<std::int64_t> starts;
    for (std::int64_t s = 0; s <= size - patch; s += stride) starts.push_back(s);
    // The last tile is pushed back to end exactly at the edge, overlapping its neighbour more than
    // the others do; without it the high end could stay uncovered.
    if (starts.back() != size - patch) starts.push_back(size - patch);
    return starts;
}

std::optional<std::uint64_t> working_bytes(const Metadata& meta, const std::array<std::size_t, 3>& shape,
                                           const Spacing& spacing) {
    // Sized for the whole CT, with no box.
    Grid g;
    try {
        g = grid_of(meta, shape, spacing, std::nullopt);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const double n[3] = {double(shape[2]), double(shape[1]), double(shape[0])};
    // The products are formed in double so that large shapes cannot wrap around. The 4 is the size
    // of one float32 of the shrunk crop.
    double shrunk = 4, padded = 1, tile = 1;
    for (int i = 0; i < 3; ++i) {
        shrunk *= std::floor(n[i] / double(g.k[i]));
        padded *= std::max<double>(double(g.size[i]), double(g.patch[2 - i]));
        tile *= double(g.patch[i]);
    }
    // The shrunk crop, the model grid, the score volume, the labels, and one tile's block, output
    // and weight window.
    const double bytes = shrunk + padded * 4 + padded * 2 * g.n_labels + padded + tile * 4 * (2 + g.n_labels);
    // With 6 classes each voxel of the padded grid counts 4 + 12 + 1 = 17 bytes, and each voxel of
    // a tile 4 * (2 + 6) = 32.
    return static_cast<std::uint64_t>(bytes);
}

LabelVolume segment(const std::string& name, const AnyArray3& array, const Spacing& spacing,
                    std::optional<Box> box_mm, const Progress& progress) {
    auto [sess, meta] = _session(name);
    const Grid grid = grid_of(*meta, shape_of(array), spacing, box_mm);
    const Spacing& sp = spacing;

    // CT to the model grid: whole bins first, then the exact grid by linear resampling.
    Array3<float> vol;
    {
        // The inner scope releases the shrunk crop as soon as the model grid has been filled.
        const Array3<float> shrunk = shrink_crop(array, grid.crop, grid.k);
        Spacing shrunk_spacing{};
        std::array<double, 3> origin{};
        for (int i = 0; i < 3; ++i) {
            shrunk_spacing[i] = sp[i] * static_cast<double>(grid.k[i]);
            // The centre of the first bin, measured from the centre of the crop's first voxel:
            // with k = 2 and 0.15 mm voxels it lies at 0.075 mm. Leaving this out would shift the
            // labels against the CT.
            origin[i] = (static_cast<double>(grid.k[i]) - 1) / 2 * sp[i];
        }
        // Taking the smallest value present keeps the filler within the CT's own range, whatever
        // its units.
        const float outside = *std::min_element(shrunk.data(), shrunk.data() + shrunk.size());
        vol = resample_linear(shrunk, shrunk_spacing, origin, grid.size, grid.target, outside);
    }

    // Normalisation, in single precision as the model was trained.
    float* v = vol.data();
    const std::size_t count = vol.size();
    if (meta->clip) {
        // Clipping comes before mean_std, so computed statistics describe the clipped values.
        const float a = static_cast<float>((*meta->clip)[0]), b = static_cast<float>((*meta->clip)[1]);
        parallel_for(count, 1 << 20, [&](std::size_t s, std::size_t e) {
            for (std::size_t i = s; i < e; ++i) v[i] = std::min(std::max(v[i], a), b);
        });
    }
    float m = 0, s = 0;
    // The statistics are computed when either one is missing, then whichever the metadata gives
    // replaces its computed value.
    if (!meta->mean || !meta->std) std::tie(m, s) = mean_std(vol);
    if (meta->mean) m = static_cast<float>(*meta->mean);
    if (meta->std) s = static_cast<float>(*meta->std);
    // A constant volume has deviation 0; the lower limit avoids dividing by it.
    const float divisor = std::max(s, 1e-06f);
    parallel_for(count, 1 << 20, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) v[i] = (v[i] - m) / divisor;
    });

    // Padding at the high end up to one tile, with the smallest normalised value.
    const Index3 size{static_cast<std::int64_t>(vol.nz()), static_cast<std::int64_t>(vol.ny()),
                      static_cast<std::int64_t>(vol.nx())};
    const Index3& patch = grid.patch;
    Index3 padded{};
    for (int a = 0; a < 3; ++a) padded[a] = std::max(size[a], patch[a]);
    if (padded != size) {
        // v and count still describe the unpadded grid here. Once vol is replaced below, v no
        // longer points into it, so later steps read through vol.
        const float low = *std::min_element(v, v + count);
        Array3<float> grown(padded[0], padded[1], padded[2]);
        std::fill(grown.data(), grown.data() + grown.size(), low);
        for (std::int64_t z = 0; z < size[0]; ++z)
            for (std::int64_t y = 0; y < size[1]; ++y) std::copy_n(&vol(z, y, 0), size[2], &grown(z, y, 0));
        vol = std::move(grown);
    }

    const int n_labels = grid.n_labels;
    const std::size_t plane = static_cast<std::size_t>(padded[1] * padded[2]);
    const std::size_t voxels = plane * static_cast<std::size_t>(padded[0]);
    // Scores lie class after class: class c of voxel i is at c * voxels + i. A grid of 300 x 300 x
    // 200 with 6 classes takes 216 MB as half, double that as float32.
    std::vector<Eigen::half> scores(voxels * static_cast<std::size_t>(n_labels), Eigen::half(0.0f));
    const Array3<float> g = _gaussian(patch);
    const std::string inp = sess->first_input();
    double ov = meta->overlap ? std::min(OVERLAP, *meta->overlap) : OVERLAP;
    ov = std::max(ov, 0.0);  // a negative overlap would leave voxels between tiles unseen
    Index3 tf{0, 1, 2};
    if (meta->transpose) tf = *meta->transpose;

    std::vector<Index3> tiles;
    for (auto z : _starts(padded[0], patch[0], ov))
        for (auto y : _starts(padded[1], patch[1], ov))
            for (auto x : _starts(padded[2], patch[2], ov)) tiles.push_back({z, y, x});

    // The block's axis j is the tile's axis tf[j].
    const std::array<std::int64_t, 5> shape{1, 1, patch[tf[0]], patch[tf[1]], patch[tf[2]]};
    const std::size_t tile_voxels = static_cast<std::size_t>(patch[0] * patch[1] * patch[2]);
    std::array<std::int64_t, 3> block_stride{};   // block stride of each tile axis
    {
        // With tf = {2, 0, 1} and a patch of 64 x 96 x 128, the block is 128 x 64 x 96 with
        // strides 6144, 96 and 1. Tile voxel (z, y, x) then sits at z * 96 + y + x * 6144.
        const std::int64_t strides[3] = {shape[3] * shape[4], shape[4], 1};
        for (int j = 0; j < 3; ++j) block_stride[tf[j]] = strides[j];
    }
    // One buffer serves all tiles; each tile overwrites every element because tf is a permutation.
    std::vector<float> block(tile_voxels);
    const int total = static_cast<int>(tiles.size());
    for (int t = 0; t < total; ++t) {
        const Index3 at = tiles[t];
        for (std::int64_t a0 = 0; a0 < patch[0]; ++a0)
            for (std::int64_t a1 = 0; a1 < patch[1]; ++a1) {
                const float* row = &vol(at[0] + a0, at[1] + a1, at[2]);
                const std::int64_t base = a0 * block_stride[0] + a1 * block_stride[1];
                for (std::int64_t a2 = 0; a2 < patch[2]; ++a2) block[base + a2 * block_stride[2]] = row[a2];
            }
        Output out;
        // The session is taken back from _run: after a GPU failure it is the CPU session, and the
        // remaining tiles must use that one. Scores summed so far are kept.
        std::tie(sess, out) = _run(name, sess, inp, block, shape);
        // Both shape checks have to come before the summing, which indexes the output by these
        // sizes unchecked.
        if (out.shape[0] != n_labels)
            throw std::runtime_error("The model answers " + std::to_string(out.shape[0]) +
                                     " classes, but its metadata names " + std::to_string(n_labels) + ".");
        if (out.shape[1] != shape[2] || out.shape[2] != shape[3] || out.shape[3] != shape[4])
            throw std::runtime_error("The model's output tile does not have the size of its input tile.");
        // Each score is the float32 sum of the stored half and the weighted output, stored back in
        // half precision (round to nearest even), as a float16 accumulator keeps it.
        parallel_for(static_cast<std::size_t>(patch[0]), 4, [&](std::size_t b, std::size_t e) {
            // Threads split the tile by z, so no two of them write the same score and no lock is
            // needed.
            for (std::size_t a0 = b; a0 < e; ++a0)
                for (std::int64_t a1 = 0; a1 < patch[1]; ++a1) {
                    const float* w = &g(a0, a1, 0);
                    const std::int64_t base = std::int64_t(a0) * block_stride[0] + a1 * block_stride[1];
                    const std::size_t target = (at[0] + a0) * plane + (at[1] + a1) * padded[2] + at[2];
                    for (int c = 0; c < n_labels; ++c) {
                        // The output is read with the block's strides, which undoes the
                        // transposition on the way into the score volume.
                        const float* o = out.values.data() + std::size_t(c) * tile_voxels;
                        Eigen::half* sc = scores.data() + std::size_t(c) * voxels + target;
                        for (std::int64_t a2 = 0; a2 < patch[2]; ++a2) {
                            const float weighted = o[base + a2 * block_stride[2]] * w[a2];
                            // The sums are not divided by the total weight: that divisor would be
                            // the same for all classes of a voxel and could not change which is
                            // largest.
                            sc[a2] = Eigen::half(static_cast<float>(sc[a2]) + weighted);
                        }
                    }
                }
        });
        // Frees the tile's output before the callback runs.
        out = {};
        if (progress) progress(t + 1, total);
    }
    vol = {};

    // The class of largest score, the lowest on ties; a NaN score wins as numpy's argmax takes it.
    LabelVolume result;
    result.labels = Array3<std::uint8_t>(size[0], size[1], size[2]);
    parallel_for(static_cast<std::size_t>(size[0]), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t z = b; z < e; ++z)
            for (std::int64_t y = 0; y < size[1]; ++y)
                for (std::int64_t x = 0; x < size[2]; ++x) {
                    // The index steps through the padded grid while the loops stop at the unpadded
                    // size. Padding was added only at the high end, so dropping it needs no
                    // offset.
                    const std::size_t i = z * plane + y * padded[2] + x;
                    int best = 0;
                    float top = static_cast<float>(scores[i]);
                    if (!std::isnan(top))
                        for (int c = 1; c < n_labels; ++c) {
                            const float s = static_cast<float>(scores[std::size_t(c) * voxels + i]);
                            if (std::isnan(s)) {
                                best = c;
                                break;
                            }
                            if (s > top) {
                                top = s;
                                best = c;
                            }
                        }
                    result.labels(z, y, x) = static_cast<std::uint8_t>(best);
                }
    });
    result.spacing = grid.target;
    // The model grid starts at the centre of the crop's first voxel: lo = 20 at 0.5 mm gives 10
    // mm.
    for (int i = 0; i < 3; ++i) result.first[i] = static_cast<double>(grid.crop.lo[i]) * sp[i];
    return result;
}

Timed timed_segment(const std::string& name, const AnyArray3& array, const Spacing& spacing, std::optional<Box> box_mm) {
    Timed t;
    const auto start = std::chrono::steady_clock::now();
    // The tile count comes from the progress callback, which runs at least once because _starts
    // never answers an empty list. The time includes building the session when none is cached.
    t.result = segment(name, array, spacing, box_mm, [&](int, int total) { t.tiles = total; });
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

}  // namespace qv::ai_models
