// The volumes of one path the user chose: folder, DICOM file, DICOMDIR or archive.
#include <algorithm>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "dicom_engine/sources/sources.h"

namespace qv::sources {

namespace {

std::string upper_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The last component of a path as written, a trailing separator ignored.
std::string last_component(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty()) name = path.parent_path().filename();
    return path_text(name);
}

fs::path folder_of(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::vector<VolumeEntry> volumes_for(const fs::path& path) {
    std::error_code error;
    fs::path folder;
    if (fs::is_directory(path, error)) {
        folder = path;
    } else if (fs::is_regular_file(path, error)) {
        const std::string suffix = ascii_lower(path_text(path.extension()));
        if (std::find(ARCHIVES.begin(), ARCHIVES.end(), suffix) != ARCHIVES.end()) {
            folder = unpack(path);
        } else if (upper_ascii(path_text(path.filename())) == "DICOMDIR") {
            // The folder tree says everything the DICOMDIR would; its own content is not read.
            folder = folder_of(path);
        } else {
            const int frames = frame_count(path);
            if (frames >= MIN_SLICES) return {_describe(path, frames, path)};
            if (frames == 0)
                throw Refused(RefusalKind::bad_input,
                              path_text(path.filename()) + " is not a DICOM file, a DICOMDIR, or a ZIP or RAR archive.");
            const fs::path here = folder_of(path);
            const Names names = series_in(here);
            if (names.size() >= static_cast<std::size_t>(MIN_SLICES))
                return {_describe(here, static_cast<int>(names.size()), text_path(names.front()))};
            folder = here;
        }
    } else {
        throw Refused(RefusalKind::bad_input, "Not found: " + path_text(path));
    }
    auto entries = find_volumes(folder);
    if (entries.empty()) throw Refused(RefusalKind::bad_input, "No CT was found in " + last_component(path) + ".");
    return entries;
}

}  // namespace qv::sources
