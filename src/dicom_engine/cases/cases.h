#pragma once
// Opening cases: the desktop's file windows, the scan files and their colour images, and meshes
// stored from the front end. Paths handed out are UTF-8 texts; paths taken in are file-system paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {
class Router;
}

namespace qv::cases {

namespace fs = std::filesystem;

// File-type list of a dialog: (label, patterns separated by single blanks), in the order shown.
using FileTypes = std::vector<std::pair<std::string, std::string>>;

// Scan suffixes and colour-image suffixes, lower case with the dot.
inline const std::set<std::string> SCAN_TYPES = {".stl", ".ply", ".obj"};
inline const std::set<std::string> TEXTURE_TYPES = {".png", ".jpg", ".jpeg", ".bmp"};
inline const FileTypes PROJECT_TYPES = {{"Quorvane project", "*.qvcase"}};
inline const FileTypes SCAN_FILE_TYPES = {{"Scan files", "*.stl *.ply *.obj"}};
inline const FileTypes STL_FILE_TYPES = {{"STL file", "*.stl"}};

// Lines of an OBJ scan and bytes of a PLY header read when looking for the colour image.
constexpr int OBJ_HEAD_LINES = 200;
constexpr std::size_t PLY_HEAD_BYTES = 4096;

// The Windows Forms filter of a file-type list: "label|p1;p2|label2|p3"; "" for no types.
std::string filter_string(const FileTypes& types);

// What a file window answered: nothing (cancelled), one text, or a list of texts.
struct Chosen {
    enum class Kind { nothing, text, list } kind = Kind::nothing;
    std::vector<std::string> paths;   // one for a text
};

// Shows the desktop's file window ("folder", "save" or any other mode for an open dialog) and waits,
// without a time limit, until the user closes it. Refused (failed) "Could not open the file window: ..."
// when its program cannot be started or fails; an answer that is no JSON text, list of texts or
// null throws std::runtime_error.
Chosen file_dialog(const std::string& mode, const std::string& title, const FileTypes& types = {},
               bool multi = true, const std::string& name = {}, bool new_folder = false);

// The lower-cased last suffix of a path's file name (".STL" -> ".stl"; "" when it has none).
std::string lower_suffix(const fs::path& path);
// `text` with `suffix` (lower case, with the dot) appended unless it already ends with it in any
// letter case.
std::string with_suffix(const std::string& text, const std::string& suffix);

// The colour image of a scan: a file with a suffix of TEXTURE_TYPES in the scan's own folder, named
// by the OBJ's material library or the PLY's "comment TextureFile" line. None for other scans.
// A missing or unreadable OBJ or PLY scan, or an unreadable material library, throws
// std::filesystem::filesystem_error.
std::optional<fs::path> texture_of(const fs::path& scan);

// The material library an OBJ scan names: what follows the keyword on the first of its first 200
// lines that begins with "mtllib" (same case, first column), trimmed. None when no such line names
// one. Throws std::filesystem::filesystem_error when the scan cannot be read.
std::optional<std::string> material_library(const fs::path& obj);

// Binary STL length rule: at least 84 bytes, and 50 bytes per triangle after them.
bool stl_length_fits(std::uint64_t length);

// Writes an uploaded binary STL body. Refused (bad input) "Save it as an .stl file." for another name,
// 400 "The STL is incomplete." for a wrong length, 500 "Could not write the file: ..." when the file
// system refuses. With `unique`, a taken name gives "name (2).stl", "name (3).stl" and so on, each
// created only if still free, so two uploads at once never share one.
struct SavedMesh {
    fs::path path;
    std::int64_t triangles = 0;
};
// The name check alone (made before the body is read).
void check_stl_name(const std::string& path);
SavedMesh save_mesh(const std::string& path, std::string_view body, bool unique);
// Bytes of an uploaded mesh held in memory at most: far above any guide or scan.
constexpr std::size_t MESH_BODY_LIMIT = std::size_t{2} << 30;

// The file-choice routes, the inspection of a CT input, its unpack progress, closing the case,
// scan files and colour images, and the mesh upload.
http::Router router();

}  // namespace qv::cases
