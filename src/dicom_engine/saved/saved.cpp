// The settings file, the cases folder and the case documents on disk.
#include "dicom_engine/saved/saved.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/platform.h"

namespace qv::saved {

namespace {

// In plain form: a LOCALAPPDATA written with doubled separators or "." parts would otherwise show
// in every path the settings answer.
fs::path user_data_dir() { return path_from_text(plain_path(path_text(platform::current().user_data_dir()))); }

bool ends_with_json(const std::string& name) { return ascii_lower(name).ends_with(".json"); }

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The list item of one document; none for a document of a shape the list cannot describe (not an
// object, a "patient" or "teeth" that is no object, a non-text "updated", uncountable lists).
std::optional<Json> list_item(const std::string& id, const Json& document) {
    if (!document.is_object()) return std::nullopt;
    auto object_or_empty = [&](const char* key) -> std::optional<Json> {
        const Json* v = member(document, key);
        if (!v || !truthy(*v)) return Json::object();
        if (!v->is_object()) return std::nullopt;
        return *v;
    };
    auto patient = object_or_empty("patient");
    auto teeth = object_or_empty("teeth");
    if (!patient || !teeth) return std::nullopt;
    auto or_else = [&](const Json& object, const char* key, Json fallback) {
        const Json* v = member(object, key);
        return v && truthy(*v) ? *v : fallback;
    };
    Json updated = or_else(document, "updated", "");
    if (!updated.is_string()) return std::nullopt;
    auto count = [&](const char* key) -> std::optional<std::size_t> {
        const Json* v = member(document, key);
        if (!v || !truthy(*v)) return 0;
        if (!v->is_array() && !v->is_object()) return std::nullopt;
        return v->size();
    };
    auto guides = count("guides"), reports = count("reports");
    if (!guides || !reports) return std::nullopt;
    std::int64_t implants = 0, pontics = 0;
    for (const auto& [tooth, plan] : teeth->items()) {
        if (plan == "implant") ++implants;
        if (plan == "pontic") ++pontics;
    }
    Json item = Json::object();
    item["id"] = id;
    item["name"] = or_else(*patient, "name", "Unnamed patient");
    item["patient_id"] = or_else(*patient, "id", "");
    item["updated"] = updated;
    item["implants"] = implants;
    item["pontics"] = pontics;
    item["clinic"] = or_else(document, "clinic", nullptr);
    item["account"] = or_else(document, "account", Json{{"amount", nullptr}, {"paid", false}});
    item["guides"] = *guides;
    item["reports"] = *reports;
    return item;
}

}  // namespace

fs::path SETTINGS() {
    if (auto value = platform::current().env("QV_SETTINGS"); value && !value->empty()) return path_from_text(*value);
    return user_data_dir() / "settings.json";
}

fs::path DEFAULT_DIR() { return user_data_dir() / "saved_cases"; }

Json _settings() {
    try {
        Json value = read_json(SETTINGS());
        if (value.is_object()) return value;
    } catch (const fs::filesystem_error&) {
    } catch (const BadDocument&) {
    }
    return Json::object();
}

fs::path cases_dir() {
    Json settings = _settings();
    const Json* chosen = member(settings, "cases_dir");
    if (chosen && chosen->is_string() && !chosen->get_ref<const std::string&>().empty())
        return path_from_text(plain_path(chosen->get<std::string>()));
    return DEFAULT_DIR();
}

std::mutex& cases_lock() {
    static std::mutex lock;
    return lock;
}

bool valid_id(const std::string& case_id) {
    if (case_id.empty() || case_id.size() > 64) return false;
    return std::all_of(case_id.begin(), case_id.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

fs::path case_file(const std::string& case_id) {
    if (!valid_id(case_id)) throw Refused(RefusalKind::bad_input, "Bad case id.");
    return cases_dir() / (case_id + ".json");
}

Json read_json(const fs::path& path) {
    std::string text = read_file(path);
    // A byte-order mark is no part of the store's form: Python's strict reader refuses it too.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw BadDocument("document begins with a byte-order mark");
    Json value;
    if (!parse_strict(text, value)) throw BadDocument("document is not UTF-8 JSON");
    return value;
}

void write_document(const fs::path& document, const Json& value) {
    // Through "<id>.tmp", flushed to the disk before the rename: a crash just after a save must not
    // leave an empty document in place of the case.
    try {
        write_atomic(document, dump_python(value, false));
    } catch (const fs::filesystem_error& e) {
        if (disk_full(e.code())) throw Refused(RefusalKind::no_room, CASE_DISK_FULL);
        throw;
    }
}

Json list_cases() {
    Json items = Json::array();
    fs::path folder = cases_dir();
    std::error_code error;
    if (!fs::is_directory(folder, error)) return Json{{"cases", items}};
    std::vector<fs::path> documents;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = path_text(it->path().filename());
        if (ends_with_json(name)) documents.push_back(it->path());
    }
    for (const auto& path : documents) {
        Json document;
        try {
            document = read_json(path);
        } catch (const fs::filesystem_error&) {
            continue;
        } catch (const BadDocument&) {
            continue;
        }
        if (auto item = list_item(path_text(path.stem()), document)) items.push_back(std::move(*item));
    }
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return a["updated"].get_ref<const std::string&>() > b["updated"].get_ref<const std::string&>();
    });
    return Json{{"cases", items}};
}

std::string local_time(const char* format) { return platform::local_time(format); }

std::string local_stamp() { return local_time("%Y-%m-%dT%H:%M:%S"); }

}  // namespace qv::saved

namespace qv::saved {

namespace {

// A failure's text as the system words it, naming the path.
std::string system_text(const fs::filesystem_error& e) {
    std::string text = "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
    if (!e.path1().empty()) text += ": '" + path_text(e.path1()) + "'";
    return text;
}

void write_check(const fs::path& folder) {
    try {
        fs::create_directories(folder);
        fs::path probe = folder / ".write_test";
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (out) out << "ok";
            if (out) out.close();
            if (!out) throw fs::filesystem_error("cannot write", probe, std::error_code(errno ? errno : EIO, std::generic_category()));
        }
        fs::remove(probe);
    } catch (const fs::filesystem_error& e) {
        throw Refused(RefusalKind::bad_input, "Cannot save in this folder: " + system_text(e));
    }
}

// Whether two existing folders are one: the file system decides (links, "..", and letter case
// where the file system ignores it, as Windows does). On a file system that tells letter case
// apart, "Cases" and "cases" are two folders and the cases must move.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::equivalent(a, b, error)) return true;
    if (platform::path_style() != PathStyle::windows) return false;
    auto resolved = [](const fs::path& p) {
        std::error_code ignored;
        return ascii_lower(path_text(fs::weakly_canonical(fs::absolute(p), ignored)));
    };
    return resolved(a) == resolved(b);
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A rename, or a copy followed by deleting the source when the two lie on different drives. The
// copy is made under a name of its own and renamed into place whole, so that a crash part way
// never leaves a torn document (or "_data") where a finished one would be.
void move_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, error);
    fs::path copy = to;
    copy += ".moving";
    fs::remove_all(copy);
    fs::copy(from, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::rename(copy, to);
    fs::remove_all(from);
}

void step_done() {
    if (after_move_step) after_move_step();
}

// Moves the case documents (with the copies of damaged ones) and "_data" from `old` into
// `target`, never replacing an entry the target already holds. Run again over a move cut short,
// it carries what is left and counts what arrived earlier as kept.
void move_cases(const fs::path& old, const fs::path& target, FolderChange& change) {
    std::vector<fs::path> documents;
    for (const auto& entry : fs::directory_iterator(old)) {
        const std::string name = path_text(entry.path().filename());
        if (ends_with_json(name) ||
            (name.size() > 4 && name.ends_with(".bad") && ends_with_json(name.substr(0, name.size() - 4))))
            documents.push_back(entry.path());
    }
    for (const auto& document : documents) {
        fs::path destination = target / document.filename();
        if (entry_exists(destination)) {
            ++change.kept;
        } else {
            move_entry(document, destination);
            ++change.moved;
            step_done();
        }
    }
    if (fs::is_directory(old / "_data") && !entry_exists(target / "_data")) {
        move_entry(old / "_data", target / "_data");
        step_done();
    }
}

void write_settings(const std::string& folder_text) {
    Json settings = _settings();
    settings["cases_dir"] = folder_text;
    fs::path file = SETTINGS();
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // Replaced whole, so a reader (every cases_dir() call) never meets a half-written file.
    write_atomic(file, dump_python(settings, false));
}

// The record of a move under way, beside the settings file: {"from": old folder, "to": new one}.
// Written before the first entry moves and removed once the settings name the new folder, so a
// move that a crash cut short is known, and finished, at the next start.
fs::path move_record() { return replaced_extension(SETTINGS(), ".move"); }

// Finishes the recorded move, if any; the caller holds the lock.
void finish_recorded_move() {
    const fs::path record = move_record();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(record, error))) return;
    Json value;
    try {
        value = read_json(record);
    } catch (const BadDocument&) {
        value = nullptr;
    }
    const Json* from = value.is_object() ? member(value, "from") : nullptr;
    const Json* to = value.is_object() ? member(value, "to") : nullptr;
    if (from && to && from->is_string() && to->is_string()) {
        const fs::path old = path_from_text(from->get<std::string>());
        const fs::path target = path_from_text(to->get<std::string>());
        FolderChange ignored;
        if (fs::is_directory(old) && !same_folder(old, target)) {
            fs::create_directories(target);
            move_cases(old, target, ignored);
        }
        write_settings(to->get<std::string>());
    }
    // The record is written whole or not at all; one that says nothing usable is dropped.
    fs::remove(record);
}

// The move carries the old folder's "_data" along: a target inside it would be moved into itself,
// leaving the documents where the settings no longer look.
void refuse_inside_data(const fs::path& old, const fs::path& target) {
    std::error_code error;
    const fs::path data = fs::weakly_canonical(fs::absolute(old / "_data", error), error);
    const fs::path place = fs::weakly_canonical(fs::absolute(target, error), error);
    if (error) return;
    auto d = data.begin();
    auto p = place.begin();
    for (; d != data.end() && p != place.end(); ++d, ++p) {
        if (d->empty() && std::next(d) == data.end()) break;
        if (*d != *p) return;
    }
    if (d == data.end() || (d->empty() && std::next(d) == data.end()))
        throw Refused(RefusalKind::bad_input, "The cases folder cannot be moved into its own _data folder.");
}

}  // namespace

FolderChange change_cases_dir(const std::string& requested, bool move) {
    refuse_nul(requested, RefusalKind::bad_input, "Cannot save in this folder: embedded null byte");
    std::string text = plain_path(requested);
    fs::path target = path_from_text(text);
    if (move) refuse_inside_data(cases_dir(), target);
    write_check(target);
    FolderChange change;
    change.path = text;
    std::lock_guard hold(cases_lock());
    // A move an earlier run left unfinished goes first: its cases are where it was taking them.
    try {
        finish_recorded_move();
    } catch (const std::exception& e) {
        // Its folders are out of reach (a drive gone); the change asked for now still stands.
        std::fprintf(stderr, "Could not finish the earlier move of the cases folder: %s\n", e.what());
    }
    // The folder the cases are in now, read under the lock: another change that finished while this
    // one waited has moved them, and moving from the folder it left would strand them there.
    fs::path old = cases_dir();
    if (move) refuse_inside_data(old, target);
    const bool moving = move && fs::is_directory(old) && !same_folder(old, target);
    if (moving) {
        write_atomic(move_record(), dump_python(Json{{"from", path_text(old)}, {"to", text}}, false),
                     appended_extension(move_record(), ".tmp"));
        step_done();
        move_cases(old, target, change);
    }
    write_settings(text);
    if (moving) {
        step_done();
        fs::remove(move_record());
    }
    return change;
}

bool finish_interrupted_move() {
    std::lock_guard hold(cases_lock());
    try {
        finish_recorded_move();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not finish the earlier move of the cases folder: %s\n", e.what());
        return false;
    }
}

}  // namespace qv::saved
