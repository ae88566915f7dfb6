#include "dicom_engine/dicom_reader/dicom_reader.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"
#include "imaging/itk.h"

namespace qv::dicom_reader {

SeriesGeometry read_dicom_series(const std::string& folder_path) {
    std::error_code error;
    if (folder_path.empty() || holds_nul(folder_path) || !std::filesystem::is_directory(sources::text_path(folder_path), error))
        throw ReadError("The selected folder does not exist.");
    const std::filesystem::path folder = sources::text_path(folder_path);
    // The first series listed, which need not be the largest one (the loader's choice differs).
    auto ids = sources::series_ids(folder);
    if (ids.empty()) throw ReadError("No DICOM series found in the selected folder.");
    auto names = sources::series_file_names(folder, ids.front());
    if (names.empty()) throw ReadError("No DICOM series found in the selected folder.");

    // Every file is checked before the DICOM library reads any, and the whole grid must fit in
    // memory before it is allocated.
    const sources::Readable readable = sources::readable(names);
    if (readable.verdict != sources::Readable::whole) throw ReadError(sources::DAMAGED_CT);
    if (auto problem = sessions::room_problem(readable.samples)) throw ReadError(*problem);
    try {
        imaging::SeriesGrid grid = imaging::read_dicom_series_grid(names);
        return {names.size(), std::move(grid.size), std::move(grid.spacing), std::move(grid.origin),
                std::move(grid.direction)};
    } catch (const imaging::ImagingError& e) {
        throw ReadError(e.what());
    }
}

}  // namespace qv::dicom_reader
