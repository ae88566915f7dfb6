/*
 * Keeps case state in a process-wide table of sessions keyed by case id, and tracks per thread
 * which case is current. A CaseScope sets the current id, session() turns it into a session, and
 * the shortcuts read that session's volume or arch. The table mutex covers only finding, adding
 * and removing entries; each session guards its parts with its own mutex. Readers get shared
 * pointers, so a snapshot outlives a later swap or the removal of its session.
 */
#include "dicom_engine/sessions/sessions.h"

#include <system_error>

#include "core/errors.h"
#include "dicom_engine/sessions/table.h"
#include "platform/platform.h"

namespace qv::sessions {

std::shared_ptr<const Volume> CaseSession::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void CaseSession::set_volume(std::shared_ptr<const Volume> v) {
    std::lock_guard lock(mutex_);
    volume_ = std::move(v);
}

std::shared_ptr<const Volume> CaseSession::exchange_volume(std::shared_ptr<const Volume> v) {
    std::lock_guard lock(mutex_);
    // After the swap v holds the old volume, so if this was its last holder it is destroyed by the
    // caller, outside the lock.
    std::swap(volume_, v);
    return v;
}

std::shared_ptr<const Arch> CaseSession::arch() const {
    std::lock_guard lock(mutex_);
    return arch_;
}

void CaseSession::set_arch(std::shared_ptr<const Arch> a) {
    std::lock_guard lock(mutex_);
    // Null becomes an empty Arch, which keeps arch() from ever returning null.
    arch_ = a ? std::move(a) : std::make_shared<Arch>();
}

std::shared_ptr<const std::any> CaseSession::guide() const {
    std::lock_guard lock(mutex_);
    return guide_;
}

void CaseSession::set_guide(std::shared_ptr<const std::any> g) {
    std::lock_guard lock(mutex_);
    guide_ = std::move(g);
}

namespace {

// The current case belongs to the thread that runs the request; a thread that a handler starts by
// itself begins with the default.
thread_local std::string current = DEFAULT_CASE;

std::mutex table_mutex;
std::map<std::string, std::shared_ptr<CaseSession>> table;

bool id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

const std::string& current_case() { return current; }

// Scopes nest: each keeps the id it displaced, so they must end in reverse order and on the thread
// that made them.
CaseScope::CaseScope(std::string id) : previous_(std::move(current)) { current = std::move(id); }

CaseScope::~CaseScope() { current = std::move(previous_); }

bool valid_case_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!id_character(c)) return false;
    return true;
}

std::optional<std::pair<std::string, std::string>> split_case_prefix(const std::string& path) {
    // "^/c/([A-Za-z0-9_-]{1,64})(/.*)$" as Python matches it: "." stops at a line feed, and "$" also
    // matches just before one line feed that ends the text.
    if (!path.starts_with("/c/")) return std::nullopt;
    // Index 3 is the first character after "/c/". For "/c/ab/x" the scan stops at 5, the id length
    // is 2 and the rest is "/x".
    std::size_t end_of_id = 3;
    while (end_of_id < path.size() && id_character(path[end_of_id])) ++end_of_id;
    std::size_t id_length = end_of_id - 3;
    if (id_length < 1 || id_length > 64) return std::nullopt;
    if (end_of_id >= path.size() || path[end_of_id] != '/') return std::nullopt;
    std::string rest = path.substr(end_of_id);
    auto line_feed = rest.find('\n');
    if (line_feed != std::string::npos) {
        if (line_feed != rest.size() - 1) return std::nullopt;
        rest.pop_back();
    }
    return std::make_pair(path.substr(3, id_length), std::move(rest));
}

std::shared_ptr<CaseSession> session(const std::string& id) {
    const std::string& key = id.empty() ? current : id;
    std::lock_guard lock(table_mutex);
    // An unknown id gets a null entry here, filled under the same lock, so two threads asking at
    // once share one session.
    auto& entry = table[key];
    if (!entry) entry = std::make_shared<CaseSession>();
    return entry;
}

bool detail::remove_session(const std::string& id) {
    std::lock_guard lock(table_mutex);
    return table.erase(id) > 0;
}

bool detail::has_session(const std::string& id) {
    std::lock_guard lock(table_mutex);
    return table.count(id) > 0;
}

std::shared_ptr<const Volume> current_volume() { return session()->volume(); }

std::shared_ptr<const Volume> require_volume() {
    // The snapshot that is checked is the one returned, so a close in between cannot make it null.
    auto volume = current_volume();
    if (!volume) throw Refused(RefusalKind::bad_input, NO_VOLUME);
    return volume;
}

std::shared_ptr<const Arch> require_arch() {
    auto arch = session()->arch();
    if (!arch || arch->empty()) throw Refused(RefusalKind::bad_input, NO_ARCH);
    return arch;
}

fs::path temp_dir() { return platform::current().temp_dir() / "Quorvane"; }

void clean_leftovers() {
    fs::path folder = temp_dir();
    // Error codes replace exceptions here: a missing or unreadable folder ends the clean-up
    // quietly.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    fs::directory_iterator it(folder, ec), end;
    // One entry that cannot be deleted does not keep the others.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.extension() != ".npy" || entry.stem().empty()) continue;
        std::error_code ignored;
        if (fs::is_directory(entry, ignored)) continue;
        fs::remove(entry, ignored);
    }
}

}  // namespace qv::sessions
