// The load route's work: from the chosen path to the case's published volume snapshot.
#include <array>
#include <memory>

#include "core/errors.h"
#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

std::mutex& load_lock() {
    static std::mutex lock;
    return lock;
}

Loaded load_volume(const std::string& folder_path) {
    refuse_nul(folder_path, RefusalKind::bad_input, "No DICOM series found.");
    const sources::Names names = sources::read_names(sources::text_path(folder_path));
    if (names.empty()) throw Refused(RefusalKind::bad_input, "No DICOM series found.");
    // Every file is checked before anything is read or released: a damaged series is refused with
    // the case's volume untouched, and no file reaches the DICOM library unchecked.
    const sources::Readable readable = sources::readable(names);
    switch (readable.verdict) {
        case sources::Readable::not_dicom: throw Refused(RefusalKind::bad_input, "No DICOM series found.");
        case sources::Readable::damaged: throw Refused(RefusalKind::bad_input, sources::DAMAGED_CT);
        case sources::Readable::whole: break;
    }

    // The size from the first file's header alone; a multi-frame file counts its frames.
    const imaging::ImageInformation header = sources::file_header(sources::text_path(names.front())).information;
    const unsigned dimensions = header.dimension;
    const std::array<std::size_t, 3>& size = header.geometry.size;
    const std::uint64_t columns = size[0], rows = dimensions > 1 ? size[1] : 1;
    const std::uint64_t slices = names.size() == 1 && dimensions > 2 ? size[2] : names.size();
    // The shrunk copy needs a whole block on every axis; refuse before the case loses anything.
    if (columns < SHRINK || rows < SHRINK || slices < SHRINK)
        throw Refused(RefusalKind::bad_input, "This CT is too small to view: every axis needs at least 4 voxels.");
    if (auto problem = sessions::room_problem(columns * rows * slices)) throw Refused(RefusalKind::no_room, *problem);

    sessions::release_current();
    LoadedCt ct;
    {
        std::lock_guard<std::mutex> hold(load_lock());
        ct = read_ct(names);
    }
    auto volume = std::make_shared<Volume>();
    volume->array = std::move(ct.array);
    volume->spacing = ct.spacing;
    volume->lo = ct.lo;
    volume->hi = ct.hi;
    volume->small = std::move(ct.small);
    volume->small_spacing = ct.small_spacing;
    volume->small_min = ct.small_min;
    volume->file = ct.file.string();
    volume->source = sources::source_key(names);
    volume->content = sources::content_key(names);
    volume->identity = readable.identity;
    const auto shape = shape_of(volume->array);
    // A load of this case that overlapped this one may have published meanwhile: its voxel file
    // goes with the volume it was.
    sessions::publish_volume(volume);

    return {{shape[2], shape[1], shape[0]}, ct.spacing,
            std::make_shared<const sources::Patient>(sources::read_patient(sources::text_path(names.front())))};
}

}  // namespace qv::volume
