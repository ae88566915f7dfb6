#pragma once
// The series geometry reader: the grid, spacing, origin and direction of the first DICOM series
// lying directly in a folder, as the DICOM files state them (no re-orientation). It keeps nothing,
// takes no lock and leaves every case as it was.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::http {
class Router;
}

namespace qv::dicom_reader {

// A refusal of read_dicom_series with its sentence for the user.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The geometry record of one series. A folder holding one multi-frame file reads as the image
// series reader gives it: a grid of four dimensions [x, y, frames, 1], so four numbers a list and
// sixteen direction cosines.
struct SeriesGeometry {
    std::size_t number_of_slices = 0;    // files of the series
    std::vector<std::size_t> size_voxels;  // x, y, z (, files)
    std::vector<double> spacing_mm;
    std::vector<double> origin;          // mm, patient frame
    std::vector<double> direction;       // row-major cosines
};

// Reads the first series (in the DICOM library's order of series ids) of the files lying directly
// in `folder_path`, pixel data included, and returns its geometry.
// Throws ReadError "The selected folder does not exist." / "No DICOM series found in the selected
// folder.", and ReadError with the reader's own text when the files cannot be read as one grid.
SeriesGeometry read_dicom_series(const std::string& folder_path);

// POST "/dicom/read": {"status": "success", "dicom_metadata": {"number_of_slices", "size_voxels",
// "spacing_mm", "origin", "direction"}}, or 400 with the error's text.
http::Router router();

}  // namespace qv::dicom_reader
