/*
 * Answers a posted folder path with the geometry of the DICOM series in it. The handler passes the
 * path to read_dicom_series and wraps the returned record as JSON.
 */
#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/dicom_reader/dicom_reader.h"
#include "http/http.h"

namespace qv::dicom_reader {

namespace {

struct DicomRequest {
    std::string folder_path;
    static void read(http::RecordReader& r, DicomRequest& self) { r.field("folder_path", self.folder_path); }
};

Json to_json(const SeriesGeometry& geometry) {
    return Json{{"number_of_slices", geometry.number_of_slices},
                {"size_voxels", geometry.size_voxels},
                {"spacing_mm", geometry.spacing_mm},
                {"origin", geometry.origin},
                {"direction", geometry.direction}};
}

http::Response read_dicom(http::Request&, const DicomRequest& body) {
    // The catch is wider than ReadError, so a standard exception from the file system or the JSON
    // step also becomes a 400 with its own text.
    try {
        return http::Response::json({{"status", "success"}, {"dicom_metadata", to_json(read_dicom_series(body.folder_path))}});
    } catch (const std::exception& e) {
        throw HttpError(400, e.what());
    }
}

}  // namespace

http::Router router() {
    http::Router r;
    r.post<DicomRequest>("/dicom/read", read_dicom);
    return r;
}

}  // namespace qv::dicom_reader
