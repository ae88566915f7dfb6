// ITK filters on label arrays, each with the settings the system's steps name written out.
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryMorphologicalClosingImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkFlatStructuringElement.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkRelabelComponentImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <stdexcept>

#include "core/itk_image.h"
#include "dicom_engine/ai_seg/label_images.h"
#include "platform/platform.h"

namespace qv::ai_seg {

namespace {

using Mask = ItkImage3<std::uint8_t>;
using LabelImage = ItkImage3<std::uint32_t>;

constexpr Spacing UNIT{1.0, 1.0, 1.0};

// Components relabelled by decreasing size, those under `min_voxels` dropped.
LabelImage::Pointer sized_components(const Array3<std::uint8_t>& mask, std::uint64_t min_voxels) {
    auto cc = itk::ConnectedComponentImageFilter<Mask, LabelImage>::New();
    cc->SetInput(to_itk(mask, UNIT));
    cc->SetFullyConnected(true);
    auto relabel = itk::RelabelComponentImageFilter<LabelImage, LabelImage>::New();
    relabel->SetInput(cc->GetOutput());
    relabel->SetMinimumObjectSize(min_voxels);
    relabel->SetSortByObjectSize(true);
    relabel->Update();
    return relabel->GetOutput();
}

template <class Keep>
Array3<std::uint8_t> kept(const LabelImage& labels, const Array3<std::uint8_t>& like, Keep keep) {
    Array3<std::uint8_t> out(like.nz(), like.ny(), like.nx());
    const std::uint32_t* l = labels.GetBufferPointer();
    for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = keep(l[i]) ? 1 : 0;
    return out;
}

}  // namespace

Array3<std::uint8_t> components_at_least(const Array3<std::uint8_t>& mask, std::uint64_t min_voxels) {
    const auto labels = sized_components(mask, min_voxels);
    return kept(*labels, mask, [](std::uint32_t v) { return v != 0; });
}

Array3<std::uint8_t> largest_component(const Array3<std::uint8_t>& mask) {
    const auto labels = sized_components(mask, 0);
    return kept(*labels, mask, [](std::uint32_t v) { return v == 1; });
}

Array3<std::uint8_t> closing(const Array3<std::uint8_t>& mask, unsigned radius) {
    using Kernel = itk::FlatStructuringElement<3>;
    Kernel::RadiusType r;
    r.Fill(radius);
    auto filter = itk::BinaryMorphologicalClosingImageFilter<Mask, Mask, Kernel>::New();
    filter->SetInput(to_itk(mask, UNIT));
    filter->SetKernel(Kernel::Ball(r));
    filter->SetForegroundValue(1);
    filter->SetSafeBorder(true);
    filter->Update();
    return copy_from_itk(*filter->GetOutput());
}

Array3<float> inside_distance(const Array3<std::uint8_t>& mask) {
    auto filter = itk::SignedMaurerDistanceMapImageFilter<Mask, ItkImage3<float>>::New();
    filter->SetInput(to_itk(mask, UNIT));
    filter->SetInsideIsPositive(true);
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(false);
    filter->SetBackgroundValue(0);
    filter->Update();
    return copy_from_itk(*filter->GetOutput());
}

void write_labels(const std::filesystem::path& file, const ai_models::LabelVolume& labels) {
    auto image = to_itk(labels.labels, labels.spacing);
    Mask::PointType origin;
    for (int i = 0; i < 3; ++i) origin[i] = labels.first[i];
    image->SetOrigin(origin);
    auto writer = itk::ImageFileWriter<Mask>::New();
    writer->SetInput(image);
    writer->SetFileName(platform::utf8_text(file));
    writer->SetUseCompression(true);
    try {
        writer->Update();
    } catch (const itk::ExceptionObject& e) {
        throw std::runtime_error(std::string("The AI result could not be written: ") + e.GetDescription());
    }
}

std::optional<ai_models::LabelVolume> read_labels(const std::filesystem::path& file) {
    auto reader = itk::ImageFileReader<Mask>::New();
    reader->SetFileName(platform::utf8_text(file));
    try {
        reader->Update();
    } catch (const itk::ExceptionObject&) {
        return std::nullopt;
    }
    Mask::Pointer image = reader->GetOutput();
    ai_models::LabelVolume out;
    out.labels = copy_from_itk(*image);
    const auto spacing = image->GetSpacing();
    const auto origin = image->GetOrigin();
    for (int i = 0; i < 3; ++i) {
        out.spacing[i] = spacing[i];
        out.first[i] = origin[i];
    }
    return out;
}

}  // namespace qv::ai_seg
