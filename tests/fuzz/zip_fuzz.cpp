// Any bytes as a ZIP file given to open a case: unpacked as the program unpacks it, into a fresh
// folder. A damaged archive is refused with the reader's sentence, and whatever is written lies
// inside the folder, no larger than the room check let through.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "dicom_engine/sources/sources.h"
#include "scratch.h"

namespace fs = std::filesystem;

// Stand-ins for what the archive reader calls in units the harness leaves out: the progress record,
// the room check (here a fixed 64 MB, so that no input fills the disk).
namespace qv::sources {
Progress progress;
constexpr std::int64_t ROOM = 64 << 20;
void need_room(const fs::path&, std::int64_t size) {
    if (size > ROOM) throw Refused(RefusalKind::no_room, "Not enough room.");
}
}  // namespace qv::sources

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path work = qv::fuzz::scratch("zip");
    const fs::path archive = work / "case.zip", dest = work / "out";
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::create_directories(dest);
    if (!qv::fuzz::write_bytes(archive, data, size)) return 0;
    try {
        qv::sources::_unzip(archive, dest);
    } catch (const qv::Refused&) {
    } catch (const fs::filesystem_error&) {
    } catch (const std::runtime_error&) {
        // A failure of the reader other than damage (an entry it cannot open): answered as an error.
    }
    const fs::path root = fs::weakly_canonical(dest);
    std::uintmax_t total = 0;
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path at = fs::weakly_canonical(it->path());
        if (at == fs::weakly_canonical(archive)) continue;
        if (!qv::fuzz::lies_within(root, at)) __builtin_trap();   // written outside the folder
        if (it->is_regular_file()) total += it->file_size();
    }
    if (total > static_cast<std::uintmax_t>(qv::sources::ROOM)) __builtin_trap();
    fs::remove_all(work, ignored);
    return 0;
}
