// The helper program's decode: ITK's DICOM reader's steps over the DICOM library, without ITK.
#include "imaging/dicom_decode.h"

#include <exception>
#include <vector>

#include <gdcmImageApplyLookupTable.h>
#include <gdcmImageChangePlanarConfiguration.h>
#include <gdcmImageHelper.h>
#include <gdcmImageReader.h>
#include <gdcmRescaler.h>

#include "core/files.h"
#include "platform/platform.h"

namespace qv::imaging {

bool decode_dicom_file(const std::string& name) {
    try {
        // This is a static setting of the library, not of one reader, and it is made before Read,
        // which takes slope and intercept from the header.
        gdcm::ImageHelper::SetForceRescaleInterceptSlope(true);
        gdcm::ImageReader reader;
        reader.SetFileName(name.c_str());
        if (!reader.Read()) return false;
        gdcm::Image& image = reader.GetImage();
        // Taken before the steps below: reordering planes keeps the byte count, while the palette
        // turns each index into three values, hence the tripling there.
        unsigned long length = image.GetBufferLength();
        if (image.GetPlanarConfiguration() == 1) {
            gdcm::ImageChangePlanarConfiguration change;
            change.SetInput(image);
            change.SetPlanarConfiguration(0);
            if (!change.Change()) return false;
            // image refers to the reader's own image, so the later steps see the changed pixels.
            image = change.GetOutput();
        }
        if (image.GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::PALETTE_COLOR) {
            gdcm::ImageApplyLookupTable palette;
            palette.SetInput(image);
            if (!palette.Apply()) return false;
            image = palette.GetOutput();
            length *= 3;
        }
        std::vector<char> buffer(length);
        if (!image.GetBuffer(buffer.data())) return false;
        // The identity rescale is skipped. Otherwise the result is computed and dropped, since
        // only success or failure is reported.
        if (image.GetSlope() != 1.0 || image.GetIntercept() != 0.0) {
            gdcm::Rescaler rescaler;
            rescaler.SetIntercept(image.GetIntercept());
            rescaler.SetSlope(image.GetSlope());
            rescaler.SetPixelFormat(image.GetPixelFormat());
            const gdcm::PixelFormat out = rescaler.ComputeInterceptSlopePixelType();
            const unsigned in_size = image.GetPixelFormat().GetPixelSize();
            if (in_size == 0) return false;
            // The output type may be wider than the stored one: 524288 bytes of 2-byte pixels
            // rescaled to 4 bytes need 1048576, plus 16 spare.
            std::vector<char> scaled(length / in_size * out.GetPixelSize() + 16);
            if (!rescaler.Rescale(scaled.data(), buffer.data(), length)) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int decoder_main() {
    const auto list = platform::current().env(DECODE_LIST);
    if (!list) return 2;
    std::string names;
    try {
        names = read_file(path_from_utf8(*list));
    } catch (const std::exception&) {
        return 2;
    }
    // For "a\0b\0" start goes 0, 2, 4 and the loop ends at the size. An empty list decodes nothing
    // and gives 0.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find('\0', start);
        // A last name without its zero byte means a list that is cut short; the names before it
        // have been decoded by then. decodes_apart treats 1 and 2 alike, as failure.
        if (end == std::string::npos) return 2;
        if (!decode_dicom_file(names.substr(start, end - start))) return 1;
        start = end + 1;
    }
    return 0;
}

}  // namespace qv::imaging
