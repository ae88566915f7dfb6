#pragma once
// The announcement store: its folder and files, the list rules, and the picture downloads.
//
// The program runs on Store::built_in(). Tests make a Store of their own (a temporary folder, a
// local TLS service).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "dicom_engine/ads/ads.h"
#include "dicom_engine/updates/updates.h"

namespace qv::ads {

namespace fs = std::filesystem;

struct Store {
    fs::path dir;                               // DIR
    updates::Service service;                   // SERVER_URL, _tls and the time-out
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();  // _lock
    std::shared_ptr<std::once_flag> refreshed = std::make_shared<std::once_flag>();

    fs::path list() const { return dir / "ads.json"; }    // LIST
    fs::path prefs() const { return dir / "prefs.json"; } // PREFS
    // "ads" in the per-user data folder, the update service's settings, the process's one lock.
    static const Store& built_in();
};

// The parsed JSON of a UTF-8 file, or `empty` when it is missing, unreadable, not UTF-8 or not JSON.
Json _read(const fs::path& path, Json empty);
// Writes `data` in the store's form (", " and ": ", non-ASCII as \u escapes) through a ".tmp" file
// moved into place, creating the folder first. Throws on a file-system failure.
void _write(const Store& store, const fs::path& path, const Json& data);
// The announcement items made of any parsed value: {"id", "image", "link", "seconds"} each.
Json clean(const Json& items);
// Stores a new list and deletes the pictures it no longer names, then fetches the missing ones on a
// thread of its own. Throws when the list cannot be written (nothing is deleted or fetched then).
void received(const Store& store, const Json& items);
// Fetches the pictures among `names` that are not on disk yet, one after another.
void _download(const Store& store, const std::vector<std::string>& names);
// The stored items whose picture is on disk, in stored order.
Json _ads(const Store& store);
// Asks the service for its current list (GET SERVER_URL + "/api/ads/list", a JSON array of at most
// MOST_LIST bytes) on a thread of its own, once per store, and hands it to `received`. Without an
// answer the stored list stays as it is.
void refresh(const Store& store);

}  // namespace qv::ads
