// Every mask operation against the ITK filter SimpleITK calls by that name, with SimpleITK's
// settings, pixel for pixel, on random masks dense enough to hold holes, bridges and corner contacts.
#include <gtest/gtest.h>

#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkBinaryFillholeImageFilter.h>
#include <itkBinaryMorphologicalClosingImageFilter.h>
#include <itkBinaryMorphologicalOpeningImageFilter.h>
#include <itkBinaryReconstructionByDilationImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkFlatStructuringElement.h>
#include <itkImage.h>
#include <itkRelabelComponentImageFilter.h>

#include <random>
#include <string>
#include <vector>

#include "imaging/masks.h"

namespace qv::imaging {
namespace {

template <unsigned D>
using ItkMask = itk::Image<std::uint8_t, D>;
template <unsigned D>
using ItkLabels = itk::Image<std::uint32_t, D>;

// One random mask of each grid, held as plain pixels plus its shape (x, y, z). The largest is cut
// into several slabs of slices by the operations that join runs in parallel.
struct Sample {
    std::string what;
    std::array<std::size_t, 3> shape;  // (x, y, z); z == 0 for a two-dimensional image
    std::vector<std::uint8_t> pixels;
    bool planar() const { return shape[2] == 0; }
    // A planar sample has z == 0, which must count as one slice here: 53 x 37 x 0 holds 1961
    // pixels, not none.
    std::size_t count() const { return shape[0] * shape[1] * (planar() ? 1 : shape[2]); }
};

// Three densities times four shapes give twelve samples. The 12 x 9 x 1 shape is a volume of one
// slice, not a planar image, so it takes the three-dimensional path.
std::vector<Sample> samples() {
    std::vector<Sample> out;
    unsigned seed = 7;
    for (double density : {0.3, 0.55, 0.75}) {
        for (std::array<std::size_t, 3> shape : {std::array<std::size_t, 3>{53, 37, 0}, {19, 23, 17}, {12, 9, 1}, {61, 47, 40}}) {
            Sample s{"density " + std::to_string(density) + " shape " + std::to_string(shape[0]) + "x" +
                         std::to_string(shape[1]) + "x" + std::to_string(shape[2]),
                     shape, {}};
            // Each sample has its own fixed seed, 7 to 18, so a failure comes back on the next run
            // with the same standard library. Adding a shape or density in the middle shifts the
            // seeds of the samples after it.
            std::mt19937 rng(seed++);
            std::bernoulli_distribution set(density);
            s.pixels.resize(s.count());
            for (auto& p : s.pixels) p = set(rng) ? 1 : 0;
            out.push_back(std::move(s));
        }
    }
    return out;
}

// Mask2 takes rows before columns, so the (x, y) shape is swapped. The pixels need no reordering,
// since x runs fastest in both.
Mask2 as_mask2(const Sample& s) {
    Mask2 m(s.shape[1], s.shape[0]);
    m.pixels = s.pixels;
    return m;
}
// The axes are reversed to (z, y, x) for the same reason, and the flat copy again keeps x fastest.
Mask3 as_mask3(const Sample& s) {
    Mask3 m(s.shape[2], s.shape[1], s.shape[0]);
    std::copy(s.pixels.begin(), s.pixels.end(), m.data());
    return m;
}

// D has to match the sample: 2 for a planar one, because with 3 its z of 0 would give an image
// without pixels. ITK buffers also run x fastest, so the copy is flat, and it must follow
// Allocate, which creates the buffer.
template <unsigned D>
typename ItkMask<D>::Pointer as_itk(const Sample& s) {
    auto image = ItkMask<D>::New();
    typename ItkMask<D>::RegionType region;
    typename ItkMask<D>::SizeType size;
    for (unsigned a = 0; a < D; ++a) size[a] = s.shape[a];
    region.SetSize(size);
    image->SetRegions(region);
    image->Allocate();
    std::copy(s.pixels.begin(), s.pixels.end(), image->GetBufferPointer());
    return image;
}

// Both sides are widened to long long, so that ITK's unsigned labels and our signed ones compare
// by value. The ASSERT stops at the first differing pixel, but it leaves just this function: the
// calling test goes on with its next comparison.
template <class Pixel, class Ours>
void expect_same(const Pixel* theirs, const Ours& ours, std::size_t n, const std::string& what) {
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(static_cast<long long>(ours[i]), static_cast<long long>(theirs[i])) << what << ", pixel " << i;
}

// These return pointers into their argument. Handing them a temporary, as in
// data_of(fill_holes(mask, c)), works because the temporary lives until the full expression, and
// so the comparison, has ended; a pointer stored in a variable would dangle.
const std::uint8_t* data_of(const Mask2& m) { return m.pixels.data(); }
const std::uint8_t* data_of(const Mask3& m) { return m.data(); }
const std::int32_t* data_of(const Labels2& l) { return l.image.pixels.data(); }
const std::int32_t* data_of(const Labels3& l) { return l.image.data(); }

// Runs `check` with the sample in its own dimension: check(sample, mask, itk image, tag).
template <class Check>
void for_each_sample(const Check& check) {
    // The check must be a generic callable, since it is compiled for both the 2D and the 3D types.
    for (const Sample& s : samples()) {
        if (s.planar())
            check(s, as_mask2(s), as_itk<2>(s));
        else
            check(s, as_mask3(s), as_itk<3>(s));
    }
}

TEST(MaskOperations, FillHolesMatchesBinaryFillhole) {
    for_each_sample([](const Sample& s, const auto& mask, const auto& image) {
        // The dimension is read from the image's type, so that one lambda body can name the 2D or
        // the 3D filter.
        constexpr unsigned D = std::remove_reference_t<decltype(*image)>::ImageDimension;
        for (Connectivity c : {Connectivity::face, Connectivity::full}) {
            auto fill = itk::BinaryFillholeImageFilter<ItkMask<D>>::New();
            fill->SetInput(image);
            fill->SetForegroundValue(1);
            fill->SetFullyConnected(c == Connectivity::full);
            fill->Update();
            expect_same(fill->GetOutput()->GetBufferPointer(), data_of(fill_holes(mask, c)), s.count(),
                        s.what + (c == Connectivity::full ? " full" : " face"));
        }
    });
}

TEST(MaskOperations, ComponentsAndRelabelMatchItk) {
    for_each_sample([](const Sample& s, const auto& mask, const auto& image) {
        constexpr unsigned D = std::remove_reference_t<decltype(*image)>::ImageDimension;
        for (Connectivity c : {Connectivity::face, Connectivity::full}) {
            const std::string what = s.what + (c == Connectivity::full ? " full" : " face");
            auto cc = itk::ConnectedComponentImageFilter<ItkMask<D>, ItkLabels<D>>::New();
            cc->SetInput(image);
            cc->SetFullyConnected(c == Connectivity::full);
            cc->Update();
            const auto ours = connected_components(mask, c);
            // Label numbers are compared, not just the grouping of pixels, so our components must
            // also be numbered in ITK's order.
            EXPECT_EQ(ours.count, static_cast<std::int32_t>(cc->GetObjectCount())) << what;
            expect_same(cc->GetOutput()->GetBufferPointer(), data_of(ours), s.count(), what);
            // A minimum of 0 drops nothing, 2 drops single pixels, and 5 drops pieces of up to
            // four pixels.
            for (std::int64_t minimum : {0, 2, 5}) {
                auto relabel = itk::RelabelComponentImageFilter<ItkLabels<D>, ItkLabels<D>>::New();
                relabel->SetInput(cc->GetOutput());
                relabel->SetMinimumObjectSize(static_cast<std::uint64_t>(minimum));
                // The largest piece becomes label 1. Pieces of equal size must come out in ITK's
                // order too, or the labels differ.
                relabel->SetSortByObjectSize(true);
                relabel->Update();
                const auto sorted = relabel_by_size(ours, minimum);
                EXPECT_EQ(sorted.count, static_cast<std::int32_t>(relabel->GetNumberOfObjects())) << what;
                expect_same(relabel->GetOutput()->GetBufferPointer(), data_of(sorted), s.count(),
                            what + " minimum " + std::to_string(minimum));
            }
        }
    });
}

template <unsigned D>
itk::FlatStructuringElement<D> itk_kernel(const Kernel& k) {
    typename itk::FlatStructuringElement<D>::RadiusType r;
    // For a planar image the loop ends after x and y, so the z radius is left out of the ITK
    // kernel.
    for (unsigned a = 0; a < D; ++a) r[a] = static_cast<unsigned>(k.radius[a]);
    switch (k.shape) {
        case Kernel::Shape::box: return itk::FlatStructuringElement<D>::Box(r);
        case Kernel::Shape::cross: return itk::FlatStructuringElement<D>::Cross(r);
        default: return itk::FlatStructuringElement<D>::Ball(r);
    }
}

TEST(MaskOperations, MorphologyMatchesItksBinaryFilters) {
    // Unequal radii show up swapped axes. The radius 7 ball is 15 pixels wide in x, wider than the
    // whole 12 x 9 x 1 sample, so the kernel hangs over both edges at once.
    const std::vector<Kernel> kernels{Kernel::ball(1), Kernel::ball(2), Kernel::ball({2, 1, 3}),
                                      {Kernel::Shape::box, {1, 2, 1}}, {Kernel::Shape::cross, {2, 1, 2}},
                                      Kernel::ball({7, 2, 1})};
    for_each_sample([&](const Sample& s, const auto& mask, const auto& image) {
        constexpr unsigned D = std::remove_reference_t<decltype(*image)>::ImageDimension;
        using Img = ItkMask<D>;
        for (const Kernel& k : kernels) {
            const std::string what = s.what + " kernel " + std::to_string(static_cast<int>(k.shape)) + " radius " +
                                     std::to_string(k.radius[0]) + "," + std::to_string(k.radius[1]) + "," +
                                     std::to_string(k.radius[2]);
            const auto se = itk_kernel<D>(k);

            auto dil = itk::BinaryDilateImageFilter<Img, Img, itk::FlatStructuringElement<D>>::New();
            dil->SetInput(image);
            dil->SetKernel(se);
            dil->SetForegroundValue(1);
            dil->SetBackgroundValue(0);
            // Pixels beyond the edge count as background, so nothing grows in from outside.
            dil->SetBoundaryToForeground(false);
            dil->Update();
            expect_same(dil->GetOutput()->GetBufferPointer(), data_of(dilate(mask, k)), s.count(), what + " dilate");

            auto ero = itk::BinaryErodeImageFilter<Img, Img, itk::FlatStructuringElement<D>>::New();
            ero->SetInput(image);
            ero->SetKernel(se);
            ero->SetForegroundValue(1);
            ero->SetBackgroundValue(0);
            // For erosion the outside counts as foreground instead, so a mask that touches the
            // edge is not eaten away from there.
            ero->SetBoundaryToForeground(true);
            ero->Update();
            expect_same(ero->GetOutput()->GetBufferPointer(), data_of(erode(mask, k)), s.count(), what + " erode");

            auto opening = itk::BinaryMorphologicalOpeningImageFilter<Img, Img, itk::FlatStructuringElement<D>>::New();
            opening->SetInput(image);
            opening->SetKernel(se);
            opening->SetForegroundValue(1);
            opening->SetBackgroundValue(0);
            opening->Update();
            expect_same(opening->GetOutput()->GetBufferPointer(), data_of(open(mask, k)), s.count(), what + " open");

            auto closing = itk::BinaryMorphologicalClosingImageFilter<Img, Img, itk::FlatStructuringElement<D>>::New();
            closing->SetInput(image);
            closing->SetKernel(se);
            closing->SetForegroundValue(1);
            // ITK pads the image by the kernel before closing, so the dilation can spill over the
            // edge and the erosion sees what is really there. Without the padding, the erosion
            // would take the outside as foreground and could leave pixels set near the edge.
            closing->SetSafeBorder(true);
            closing->Update();
            expect_same(closing->GetOutput()->GetBufferPointer(), data_of(close(mask, k)), s.count(), what + " close");
        }
    });
}

TEST(MaskOperations, ReconstructionByDilationMatchesItk) {
    for_each_sample([](const Sample& s, const auto& mask, const auto& image) {
        constexpr unsigned D = std::remove_reference_t<decltype(*image)>::ImageDimension;
        // Markers: a sparse random set, some inside the mask and some outside it.
        Sample markers = s;
        // At 2 percent the largest sample, 114680 voxels, gets about 2300 markers, but the 108
        // voxels of 12 x 9 x 1 get about two.
        std::mt19937 rng(99);
        std::bernoulli_distribution set(0.02);
        for (auto& p : markers.pixels) p = set(rng) ? 1 : 0;
        // The marker mask has the type of the sample's mask. The branch must be `if constexpr`,
        // because the other dimension's mask would not compile in the assignment.
        std::remove_cvref_t<decltype(mask)> marker_mask;
        if constexpr (D == 2) marker_mask = as_mask2(markers); else marker_mask = as_mask3(markers);
        for (Connectivity c : {Connectivity::face, Connectivity::full}) {
            auto rec = itk::BinaryReconstructionByDilationImageFilter<ItkMask<D>>::New();
            rec->SetMarkerImage(as_itk<D>(markers));
            rec->SetMaskImage(image);
            rec->SetBackgroundValue(0);
            rec->SetForegroundValue(1);
            rec->SetFullyConnected(c == Connectivity::full);
            rec->Update();
            // What remains is the pieces of the mask that hold a marker; a marker outside the mask
            // adds nothing.
            expect_same(rec->GetOutput()->GetBufferPointer(), data_of(reconstruct_by_dilation(marker_mask, mask, c)),
                        s.count(), s.what + (c == Connectivity::full ? " full" : " face"));
        }
    });
}

TEST(MaskOperations, DiamondIsRepeatedFaceSteps) {
    for (const Sample& s : samples()) {
        if (!s.planar()) continue;
        Mask2 sparse = as_mask2(s);
        // All pixels are overwritten, so just the shape of the sample is used. Of 1961 pixels 21
        // are set, and as 97 is no multiple of the width 53 they fall in changing columns: index
        // 97 is row 1, column 44.
        for (std::size_t i = 0; i < sparse.pixels.size(); ++i) sparse.pixels[i] = i % 97 == 0;
        Mask2 stepped = sparse;
        // `stepped` carries over from turn to turn, so at radius r it has had r unit steps. From
        // one pixel these reach 5, 13 and 25 pixels, those with |dx| + |dy| <= r.
        for (int r = 1; r <= 3; ++r) {
            stepped = dilate(stepped, {Kernel::Shape::cross, {1, 1, 1}});
            EXPECT_EQ(dilate(sparse, Kernel::diamond(r)).pixels, stepped.pixels) << s.what << " radius " << r;
        }
    }
}

TEST(MaskOperations, SingleSliceVolumeHasNoHolesButTheSamePlaneDoes) {
    // A ring: in the plane its centre is a hole; as a one-slice volume the centre touches the top and
    // bottom faces of the volume and so reaches the border.
    Mask2 ring(3, 3, 1);
    // All eight neighbours stay set, so the centre is closed off under face and full connectivity
    // alike.
    ring(1, 1) = 0;
    Mask3 slab(1, 3, 3);
    std::copy(ring.pixels.begin(), ring.pixels.end(), slab.data());
    EXPECT_EQ(fill_holes(ring)(1, 1), 1);
    EXPECT_EQ(fill_holes(slab)(0, 1, 1), 0);
}

TEST(MaskOperations, ExtentsGiveSizesAndBoxesPerLabel) {
    Mask3 m(4, 5, 6);
    // Indexes are (z, y, x): the first two voxels share a face along x, the last two along z, so
    // even face connectivity makes them one piece.
    m(1, 2, 3) = m(1, 2, 4) = m(2, 2, 4) = 1;  // one piece
    m(3, 4, 0) = 1;                            // another
    const auto e = extents(connected_components(m));
    // Entries are indexed by label, with entry 0 for the background, so two pieces give three
    // entries.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].size, 3);
    // Boxes are given as (x, y, z), the reverse of the mask's index order, and `hi` is inclusive:
    // x runs 3 to 4, y is 2, z runs 1 to 2.
    EXPECT_EQ(e[1].lo, (std::array<std::size_t, 3>{3, 2, 1}));
    EXPECT_EQ(e[1].hi, (std::array<std::size_t, 3>{4, 2, 2}));
    EXPECT_EQ(e[2].size, 1);
    EXPECT_EQ(e[2].lo, (std::array<std::size_t, 3>{0, 4, 3}));
}

TEST(MaskOperations, CountSetCountsEveryNonZeroVoxel) {
    Mask3 m(3, 4, 5);
    EXPECT_EQ(count_set(m), 0);
    m(0, 0, 0) = 1;      // the first voxel
    m(2, 3, 4) = 2;      // the last, any non-zero value counts
    m(1, 2, 3) = 255;
    // Voxels are counted, not summed: adding the values would give 258. Flat indexes 0 and 59 are
    // the two ends of the 60 voxels.
    EXPECT_EQ(count_set(m), 3);
    // A volume without slices has no voxels to read and counts as 0.
    EXPECT_EQ(count_set(Mask3(0, 4, 5)), 0);
}

}  // namespace
}  // namespace qv::imaging
