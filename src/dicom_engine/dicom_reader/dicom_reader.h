#pragma once
// The series geometry reader: the grid, spacing, origin and direction of the first DICOM series
// lying directly in a folder, as the DICOM files state them (no re-orientation). It keeps nothing,
// takes no lock and leaves every case as it was.
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "http/http.h"

namespace qv::dicom_reader {

// A refusal of read_dicom_series with its sentence for the user.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first series (in the DICOM library's order of series ids) of the files lying directly
// in `folder_path`, pixel data included, and returns the geometry record:
//   {"number_of_slices": files of the series, "size_voxels": [x, y, z], "spacing_mm": [...],
//    "origin": [...] (mm, patient frame), "direction": row-major cosines}.
// A folder holding one multi-frame file reads as SimpleITK's series reader gives it: a grid of four
// dimensions [x, y, frames, 1], so four numbers a list and sixteen direction cosines.
// Throws ReadError "The selected folder does not exist." / "No DICOM series found in the selected
// folder."; the reader's own errors (itk::ExceptionObject) pass through unchanged.
Json read_dicom_series(const std::string& folder_path);

struct DicomRequest {
    std::string folder_path;
    static void read(http::RecordReader& r, DicomRequest& self) { r.field("folder_path", self.folder_path); }
};

// POST "/dicom/read": {"status": "success", "dicom_metadata": record}, or 400 with the error's text.
http::Response read_dicom(http::Request& request, const DicomRequest& body);

}  // namespace qv::dicom_reader
