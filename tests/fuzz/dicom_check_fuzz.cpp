// Any bytes through the bounded DICOM check; whatever passes it is then read by the DICOM library,
// header and pixels, which must neither crash nor trip one of its assertions.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <gdcmImageReader.h>
#include <gdcmReader.h>

#include "dicom_engine/sources/dicom_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const qv::sources::DicomCheck check = qv::sources::check_dicom_bytes(bytes);
    if (!check.ok) return 0;
    {
        std::istringstream in(bytes);
        gdcm::Reader reader;
        reader.SetStream(in);
        (void)reader.Read();
    }
    // Pixels are decoded only for a grid the room check would let through.
    if (check.has_pixels && check.decoded_bytes <= (64u << 20)) {
        std::istringstream in(bytes);
        gdcm::ImageReader reader;
        reader.SetStream(in);
        if (reader.Read()) {
            const gdcm::Image& image = reader.GetImage();
            const unsigned long length = image.GetBufferLength();
            if (length <= (64u << 20)) {
                std::string buffer(length, '\0');
                (void)image.GetBuffer(buffer.data());
            }
        }
    }
    return 0;
}
