#pragma once
// The saved-case store and the settings file: one JSON document per case in the cases folder, the
// folder itself (chosen by the user, kept in settings.json) and the saved-cases lock that every
// change of a case document takes.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/json_fwd.h"

namespace qv::http {
class Router;
}

namespace qv::saved {

namespace fs = std::filesystem;

// ---- Path texts as the store writes them: UTF-8, in the platform's plain form ----------------------
// The UTF-8 text of a path, and the path named by a UTF-8 text.
inline std::string path_text(const std::filesystem::path& path) { return utf8_text(path); }
inline std::filesystem::path path_from_text(const std::string& text) { return path_from_utf8(text); }

// The plain form of a path text in `style`, as Python's str(pathlib.Path(text)) gives it there:
// separators collapsed (backslashes for Windows, where "/" separates too; a drive "C:" or a share
// "\\server\share" stays the root it names), "." parts and any trailing separator dropped, ".."
// kept, and "." for a text that names no part at all. POSIX keeps exactly two leading slashes.
std::string plain_path(const std::string& text, PathStyle style);
// The plain form on this platform.
std::string plain_path(const std::string& text);

// The settings file: QV_SETTINGS when set and not empty, else "settings.json" in the per-user
// data folder. Fixed for the life of the process (the environment does not change).
fs::path SETTINGS();
// The default cases folder: "saved_cases" in the per-user data folder.
fs::path DEFAULT_DIR();

// The settings object: the file's content, or an empty object when the file is missing, unreadable,
// not UTF-8, not JSON or not an object. Takes no lock.
Json _settings();
// The cases folder: the settings' "cases_dir" when it is non-empty text, else DEFAULT_DIR(); used
// as written, not made absolute. Reads the settings file at every call; takes no lock.
fs::path cases_dir();

// The saved-cases lock: held around every read-modify-write of a case document, a case's deletion
// and the change of the cases folder with its settings write. Not re-entrant.
std::mutex& cases_lock();

// Case id rule: 1 to 64 characters from A-Z, a-z, 0-9, "_", "-".
bool valid_id(const std::string& case_id);
// The path of a case document: cases_dir() / "<id>.json"; Refused (bad input) "Bad case id." when the id
// breaks the rule (checked before the id becomes a file name).
fs::path case_file(const std::string& case_id);
// The parsed content of a JSON file read as strict UTF-8. Takes no lock. Throws
// std::filesystem::filesystem_error when the file cannot be read and BadDocument when its content
// is not UTF-8 or not JSON.
struct BadDocument : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Json read_json(const fs::path& path);
// Writes a case document atomically in the store's form (compact, ", " and ": ", non-ASCII as
// itself): the whole text goes to "<id>.tmp" beside it and replaces the document in one step.
// Refused (no room) CASE_DISK_FULL on a full disk, the document left as it was.
inline const std::string CASE_DISK_FULL = "Not enough free disk space to save this case.";
void write_document(const fs::path& document, const Json& value);

// Changes the cases folder to `path` (kept as written, in the plain form), first checking that a
// file can be written there (Refused (bad input) "Cannot save in this folder: ..." otherwise); with
// `move`, carries the case documents and "_data" of the old folder over, never replacing an entry
// the new folder already holds. Then records the folder in the settings file, other keys kept.
struct FolderChange {
    std::string path;
    int moved = 0, kept = 0;
};
// A move is recorded beside the settings file before its first entry moves, and the record removed
// once the settings name the new folder; an earlier move left unfinished is finished first.
FolderChange change_cases_dir(const std::string& path, bool move);
// Finishes a move of the cases folder that a crash (or a failure) cut short, as the record beside
// the settings file describes it: the rest of the documents and "_data" are carried over and the
// settings made to name the new folder. Run at start-up, before any request. False, with a line
// on standard error, when it could not be finished; the record then stays for the next start.
bool finish_interrupted_move();
// Tests only: called after each step of a move that a crash could cut short (the record written,
// each entry moved, the settings written), so that a test can end the process there.
inline void (*after_move_step)() = nullptr;

// {"cases": [...]}: one item per readable *.json document of the cases folder, newest first.
Json list_cases();

// The local time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string local_stamp();
// The local time to the second in a strftime format.
std::string local_time(const char* format);

http::Router router();

}  // namespace qv::saved
