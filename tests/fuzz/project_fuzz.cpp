// Any bytes as a project file to import: unpacked as the program unpacks it into a new folder, and
// its document parsed. A damaged project is refused with the importer's sentence, and nothing is
// written outside the folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "dicom_engine/projects/projects.h"
#include "scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path work = qv::fuzz::scratch("project");
    const fs::path file = work / "case.qvcase", folder = work / "projects" / "case";
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::create_directories(work);
    if (!qv::fuzz::write_bytes(file, data, size)) return 0;
    try {
        qv::projects::unpack_project(file, folder);
        qv::Json document;
        (void)qv::parse_strict(qv::read_file(folder / "case.json"), document);
    } catch (const qv::Refused&) {
    } catch (const fs::filesystem_error&) {
    } catch (const std::runtime_error&) {
        // A member the reader cannot open: answered as an error.
    }
    const fs::path root = fs::weakly_canonical(folder);
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path at = fs::weakly_canonical(it->path());
        if (at == fs::weakly_canonical(file) || at == root || at == root.parent_path()) continue;
        if (!qv::fuzz::lies_within(root, at)) __builtin_trap();   // written outside the folder
    }
    fs::remove_all(work, ignored);
    return 0;
}
