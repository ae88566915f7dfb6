#include "core/errors.h"
#include "dicom_engine/dicom_reader/dicom_reader.h"

namespace qv::dicom_reader {

http::Response read_dicom(http::Request&, const DicomRequest& body) {
    try {
        return http::Response::json({{"status", "success"}, {"dicom_metadata", read_dicom_series(body.folder_path)}});
    } catch (const std::exception& e) {
        throw HttpError(400, e.what());
    }
}

}  // namespace qv::dicom_reader
