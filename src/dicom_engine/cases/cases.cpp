// The file windows, the colour-image search of scans and the storing of uploaded meshes.
#include "dicom_engine/cases/cases.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "dicom_engine/saved/saved.h"
#include "platform/file_window.h"

namespace qv::cases {

namespace {

constexpr const char* WINDOW_FAILED = "Could not open the file window: ";
constexpr std::size_t ERROR_TAIL = 300;   // characters of the dialog program's error text kept

// Windows line breaks as single line feeds, as a text-mode read gives them.
std::string without_cr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Only a carriage return directly before a line feed is dropped. A lone one stays, and two
    // followed by a line feed lose just the second.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// Passes the bytes through unchanged or throws. The stream name goes into the message to tell the
// program's output from its error text.
std::string strict_utf8(const std::string& bytes, const char* stream) {
    if (!is_valid_utf8(bytes)) throw std::runtime_error(std::string("the file window's ") + stream + " is not UTF-8");
    return bytes;
}

// Takes an unsigned char so that bytes of multi-byte UTF-8 characters, which are above 0x7F,
// compare as large values and never count as spaces.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// What follows the first `words` words of a line, trimmed; none when nothing does.
std::optional<std::string> after_words(const std::string& line, int words) {
    // Stripping first keeps indentation from being taken for a word. Spaces inside the remainder
    // survive: one word skipped in "map_Kd  my scan.png" leaves "my scan.png".
    std::string text = strip(line);
    std::size_t at = 0;
    for (int w = 0; w < words; ++w) {
        while (at < text.size() && !is_space(static_cast<unsigned char>(text[at]))) ++at;
        while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    }
    std::string rest = strip(text.substr(std::min(at, text.size())));
    if (rest.empty()) return std::nullopt;
    return rest;
}

// Lines at "\n", "\r\n" or "\r", as Python's text files and splitlines() give them.
std::vector<std::string> split_lines(const std::string& text, std::size_t most = SIZE_MAX) {
    // Empty lines in the middle are kept, but a break at the very end adds no empty last line:
    // "a\r\n\nb\n" gives "a", an empty line and "b".
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size() && lines.size() < most; ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Steps over the line feed of a pair, which would otherwise end a second, empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size() && lines.size() < most) lines.push_back(text.substr(start));
    return lines;
}

bool regular_file(const fs::path& path) {
    // With an error code the test does not throw for a path that cannot be examined; it answers
    // false, and callers treat the file as absent.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The first `most` lines of a file as UTF-8 text, undecodable bytes dropped, read only as far as
// those lines reach. Throws filesystem_error when the file cannot be read.
std::vector<std::string> head_lines(const fs::path& path, std::size_t most) {
    std::error_code error;
    // Folders are refused up front because on some platforms a stream opens on a folder and fails
    // only when read.
    if (fs::is_directory(path, error)) throw fs::filesystem_error("cannot read a folder", path, std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::no_such_file_or_directory));
    std::string bytes;
    char buffer[1 << 16];
    std::size_t breaks = 0;
    while (in && breaks <= most) {
        in.read(buffer, sizeof buffer);
        std::size_t got = static_cast<std::size_t>(in.gcount());
        breaks += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n') + std::count(buffer, buffer + got, '\r'));
        bytes.append(buffer, got);
    }
    // Reaching the end of the file sets the end and fail bits but not the bad bit, so a short file
    // is not an error here.
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    std::vector<std::string> lines = split_lines(bytes, most);
    for (std::string& line : lines) line = drop_invalid_utf8(line);
    return lines;
}

// The colour image named by an OBJ scan's first material library, if any.
std::optional<std::string> obj_texture_name(const fs::path& scan) {
    // The search takes two steps: the head of the scan names a material library, and the library
    // names the image. If either is missing there is no texture, and no exception is thrown for a
    // missing library file.
    auto library = material_library(scan);
    if (!library) return std::nullopt;
    fs::path material = scan.parent_path() / saved::path_from_text(*library);
    if (!regular_file(material)) return std::nullopt;
    std::optional<std::string> name;
    for (const std::string& entry : split_lines(drop_invalid_utf8(read_file(material)))) {
        // The keyword in any letter case, after any indentation: material files vary.
        if (ascii_lower(strip(entry)).starts_with("map_kd")) name = after_words(entry, 1);
    }
    return name;
}

// The colour image named by a PLY header's texture comment, looked for in its first bytes only.
std::optional<std::string> ply_texture_name(const fs::path& scan) {
    std::error_code error;
    if (fs::is_directory(scan, error)) throw fs::filesystem_error("cannot read a folder", scan, std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(scan, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", scan, std::make_error_code(std::errc::no_such_file_or_directory));
    std::string head(PLY_HEAD_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // The file may be shorter than the buffer, so the text is cut to the bytes actually read.
    head.resize(static_cast<std::size_t>(in.gcount()));
    head.erase(std::remove_if(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }),
               head.end());
    std::optional<std::string> name;
    for (const std::string& line : split_lines(head)) {
        // Whatever follows this line is mesh data, possibly binary, and must not be searched for
        // comments.
        if (line.starts_with("end_header")) break;
        if (line.starts_with("comment TextureFile")) name = after_words(line, 2);
    }
    return name;
}

}  // namespace

// Builds label and pattern pairs joined by bars, with semicolons between patterns: label "Meshes"
// with "*.stl *.ply" becomes "Meshes|*.stl;*.ply". No types give an empty string.
std::string filter_string(const FileTypes& types) {
    std::string filter;
    for (const auto& [label, patterns] : types) {
        if (!filter.empty()) filter += '|';
        std::string joined = patterns;
        std::replace(joined.begin(), joined.end(), ' ', ';');
        filter += label + "|" + joined;
    }
    return filter;
}

// Runs the window as a separate program and reads its answer as JSON: null, one path or a list of
// paths. A program that cannot be run or exits with an error is reported as Refused; an answer of
// the wrong form throws runtime_error.
Chosen file_dialog(const std::string& mode, const std::string& title, const FileTypes& types, bool multi,
               const std::string& name, bool new_folder) {
    platform::FileWindow window{mode, title, filter_string(types), name, multi, new_folder};
    platform::ProcessResult result;
    try {
        // The run has no time limit, since the window stays open until the user answers it.
        result = platform::file_window_answer(
            platform::current().run(platform::file_window_command(window), platform::NO_TIMEOUT));
    } catch (const std::system_error& e) {
        throw Refused(RefusalKind::failed, WINDOW_FAILED + e.code().message());
    }
    if (result.exit_code != 0) {
        std::string err = strip(without_cr(strict_utf8(result.err, "error output")));
        // The end of the error text is kept, not its start. It is stripped first so that trailing
        // blank lines do not use up the 300 characters.
        throw Refused(RefusalKind::failed, WINDOW_FAILED + last_characters(err, ERROR_TAIL));
    }
    std::string out = strip(without_cr(strict_utf8(result.out, "output")));
    // No output at all is treated like null, so both return a Chosen without paths.
    if (out.empty()) out = "null";
    Json value;
    if (!parse_strict(out, value)) throw std::runtime_error("the file window answered no JSON: " + out);
    Chosen chosen;
    if (value.is_null()) return chosen;
    if (value.is_string()) {
        chosen.kind = Chosen::Kind::text;
        chosen.paths.push_back(value.get<std::string>());
        return chosen;
    }
    if (!value.is_array()) throw std::runtime_error("the file window answered neither paths nor null");
    chosen.kind = Chosen::Kind::list;
    for (const Json& item : value) {
        // A single item that is not a string rejects the whole answer; no partial list is
        // returned.
        if (!item.is_string()) throw std::runtime_error("the file window answered a list of other things than paths");
        chosen.paths.push_back(item.get<std::string>());
    }
    return chosen;
}

// Returns the last suffix with its dot: "Scan.STL" gives ".stl" and "a.tar.gz" gives ".gz". A name
// that only starts with a dot, such as ".obj", or ends with one has no suffix.
std::string lower_suffix(const fs::path& path) {
    std::string name = saved::path_text(path.filename());
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return ascii_lower(name.substr(dot));
}

// Only the text is lowered for the comparison, so the suffix must be passed in lower case.
// "Jaw.STL" with ".stl" stays as it is; "Jaw" becomes "Jaw.stl".
std::string with_suffix(const std::string& text, const std::string& suffix) {
    if (ascii_lower(text).ends_with(suffix)) return text;
    return text + suffix;
}

std::optional<std::string> material_library(const fs::path& obj) {
    // The first matching line decides, even when no name follows the keyword. Lines beyond
    // OBJ_HEAD_LINES are not considered.
    for (const std::string& line : head_lines(obj, OBJ_HEAD_LINES))
        if (line.starts_with("mtllib")) return after_words(line, 1);
    return std::nullopt;
}

std::optional<fs::path> texture_of(const fs::path& scan) {
    std::string suffix = lower_suffix(scan);
    std::optional<std::string> name;
    if (suffix == ".obj") name = obj_texture_name(scan);
    else if (suffix == ".ply") name = ply_texture_name(scan);
    if (!name) return std::nullopt;
    // Only the file name counts: the image is looked for beside the scan, whatever folder or drive
    // the reference names.
    std::size_t cut = name->find_last_of("/\\");
    std::string file = cut == std::string::npos ? *name : name->substr(cut + 1);
    // A reference that ends in a slash leaves no file name, and the scan's own folder must not be
    // taken for the image.
    if (file.empty()) return std::nullopt;
    fs::path image = scan.parent_path() / saved::path_from_text(file);
    if (!TEXTURE_TYPES.count(lower_suffix(image)) || !regular_file(image)) return std::nullopt;
    return image;
}

// A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle. A length of 184
// fits two triangles, 84 fits an empty mesh, and 185 does not fit. The count stored in the file is
// not read.
bool stl_length_fits(std::uint64_t length) { return length >= 84 && (length - 84) % 50 == 0; }

void check_stl_name(const std::string& path) {
    if (holds_nul(path) || !ascii_lower(path).ends_with(".stl")) throw Refused(RefusalKind::bad_input, "Save it as an .stl file.");
}

SavedMesh save_mesh(const std::string& path, std::string_view body, bool unique) {
    // Name and length are both checked before anything is written. The length check also keeps the
    // subtraction below from wrapping on a body shorter than 84 bytes.
    check_stl_name(path);
    if (!stl_length_fits(body.size())) throw Refused(RefusalKind::bad_input, "The STL is incomplete.");
    SavedMesh saved{saved::path_from_text(path), static_cast<std::int64_t>((body.size() - 84) / 50)};
    try {
        if (!unique) {
            write_file(saved.path, body);
            return saved;
        }
        const fs::path folder = saved.path.parent_path();
        const std::string stem = saved::path_text(saved.path.stem());
        // The given name is tried first and numbered names follow while write_new_file answers
        // false: "jaw.stl", "jaw (2).stl", "jaw (3).stl". The stem is taken before the loop so
        // that the numbers do not pile up.
        for (int n = 2; !write_new_file(saved.path, body); ++n)
            saved.path = folder / saved::path_from_text(stem + " (" + std::to_string(n) + ").stl");
    } catch (const fs::filesystem_error& e) {
        throw Refused(RefusalKind::failed, "Could not write the file: " + os_error_text(e));
    }
    return saved;
}

}  // namespace qv::cases
