#pragma once
// Project files: one case carried whole between cases folders or machines, as an uncompressed
// ZIP (ZIP64 where needed) holding "case.json" first, the CT under "ct/" and each scan under
// "scans/<n>/", with "@project/" tokens in the document in place of the paths it packed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::http {
class Router;
}

namespace qv::projects {

namespace fs = std::filesystem;

inline const std::string TOKEN = "@project/";
inline const std::string PROJECT_SUFFIX = ".qvcase";
inline const std::string PROJECT_DAMAGED = "This project file is damaged.";

// Path normalisation for matching: "\" becomes "/", trailing "/" go, full Unicode lower case.
// Nothing else: "." and ".." stay, and no path is made absolute.
std::string _norm(const std::string& path);

// The place of the relative path `name` ("/" between levels) inside `folder`, or none when it would
// land outside it. A backslash counts as a separator everywhere; a colon is refused on Windows,
// where it names a drive or a stream. Member names and the tokens that stand for them are held to
// it alike.
std::optional<fs::path> place_inside(const std::string& name, const fs::path& folder);

// One file to pack and its member name (relative, "/" between levels).
struct Member {
    fs::path file;
    std::string name;
};

// Every regular file below `folder` as `prefix` + its path relative to the folder. The project
// being written (`destination`) and every ".part" file are left out: a project saved inside a
// folder it packs would otherwise be packed into itself.
std::vector<Member> walk(const fs::path& folder, const std::string& prefix, const fs::path& destination);

// The side files of a scan file under `prefix`: its colour image first (always stored beside the
// scan), then for an OBJ its material library. A library that the scan names by a relative path
// below its own folder ("sub/upper.mtl") keeps that path, so that the reference still resolves
// once the project is unpacked; any other is stored beside the scan.
std::vector<Member> _beside(const fs::path& scan, const std::string& prefix);

// `dest` with its last suffix made ".qvcase" (any letter case kept when it already is one).
fs::path project_destination(const fs::path& dest);

// Writes the archive to "<destination>.part" and moves it over the destination only when it is
// complete. Refused (failed) "Could not write the project: ..." when the file system fails; the
// temporary file is then removed and the destination left as it was.
void write_project(const fs::path& destination, const std::string& case_json, const std::vector<Member>& members);

// The folder a project file unpacks into: a new name in "projects" of the cases folder, from the
// file's name (runs of characters other than letters and digits of any script, "_", "-" and
// space become "_"; trimmed; "project" when empty), with " (2)", " (3)" ... until free.
fs::path project_folder(const fs::path& projects, const fs::path& project_file);

// Checks every member name, then makes `folder` (which must not exist) and unpacks the archive
// into it. Refused (bad input) "This is not a Quorvane project, or it is damaged." for an unreadable or
// damaged archive, 400 "This is not a Quorvane project." without a top-level "case.json", 400
// "This project file is damaged." for a member that would land outside the folder or in the place
// of another member, Refused (no room) with the unpack's sentence when the disk cannot take the
// members' stated sizes (nothing is made then, but "projects"). A member that inflates past its
// stated size is refused as damaged the moment it does, and its file removed.
void unpack_project(const fs::path& project_file, const fs::path& folder);

// POST /project/export and /project/import. The import refuses a document whose token would resolve
// outside the project folder with 400 "This project file is damaged." (the unpacked folder stays).
http::Router router();

}  // namespace qv::projects
