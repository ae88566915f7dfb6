#pragma once
// Updates of the program: the maker's service address and update-signing key, signed release
// documents, the routes under "/updates" (which only the program's own pages on this machine may
// call), the installer download with its verification, and the installer hand-off at exit.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::http {
class Router;
}

namespace qv::updates {

namespace fs = std::filesystem;

// The built-in address of the maker's service, used when QV_SERVICE_URL is not set.
constexpr const char* BUILT_IN_SERVER_URL = "https://service.quorvane.com";
// The maker's Ed25519 update-signing public key (standard base64 of its 32 raw bytes). Built in:
// no setting, environment value or file replaces it.
constexpr const char* PUBLIC_KEY = "sPmncS23NmlMrHVFo5qdlUkX4jk9TQnUEheFK4jv/6I=";
constexpr const char* KIND = "quorvane-windows-update";
constexpr const char* USER_AGENT = "Quorvane";
constexpr std::int64_t MAX_INSTALLER = 8589934592;   // bytes (8 GiB), the largest signed size
constexpr std::size_t MAX_ENVELOPE = 131072;         // bytes of the latest-release answer
constexpr std::size_t PIECE = 1048576;               // bytes read and written at a time
constexpr const char* CA_BUNDLE = "cacert.pem";      // trusted roots shipped beside the program

// The service's base address: QV_SERVICE_URL when set (also when empty), else the built-in one,
// with every "/" at its end removed. Read once, at the first call.
const std::string& SERVER_URL();
// The rule behind SERVER_URL, for a given environment value.
std::string server_url_from(const std::optional<std::string>& environment_value);

// A failed check of a signed document or of an installer file; what() is one English sentence.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The verified content of a signed update document.
struct Release {
    std::string version;               // "0.1.11"
    std::string url;                   // https address of the installer
    std::string sha256;                // 64 lower-case hexadecimal digits
    std::int64_t size = 0;             // bytes, 1 to MAX_INSTALLER
    std::optional<std::string> notes;  // absent when the document has none
    std::string record;                // the whole signed JSON object, every key as sent
};

// (major, minor, patch) of "[0-9]{1,6}.[0-9]{1,6}.[0-9]{1,6}"; throws Refused "Invalid release version".
std::array<long, 3> version(const std::string& value);

// Turns a signed update document (base64url body "." base64url Ed25519 signature over the body's
// bytes) into its release record, or throws Refused. `public_key` is standard base64 of the raw key.
Release verify_manifest(const std::string& token, const std::string& public_key = PUBLIC_KEY);

// "Quorvane-Setup-" + version + ".exe" in `root`.
fs::path installer(const fs::path& root, const Release& release);
// Passes when the file holds exactly release.size bytes whose SHA-256 is release.sha256; throws
// Refused "Installer integrity check failed" on a mismatch, std::filesystem::filesystem_error when
// the file cannot be read.
void validate_file(const fs::path& path, const Release& release);

// The unit's router: prefix "/updates", the local-request guard (routes.h) checked before every route.
qv::http::Router router();

// Called once after the server has stopped, as the program's last step: when an installer is
// queued, verifies it once more and starts a hidden PowerShell that waits for this process to end
// and then starts the installer. Throws when the verification or the start fails.
void install_after_exit();

// ---- The service --------------------------------------------------------------------------------
// What the update routes, the download thread and the announcement store share: the service they
// talk to, the TLS client settings of every request to it, and the update state record.
//
// The program runs with Service::built_in() and the one process-wide Updater. Tests build routers
// on a Service of their own (a local server, a test signing key, short time-outs) and a fresh
// Updater; nothing in the running program can swap the built-in values.
struct Service {
    std::string url;                          // SERVER_URL
    std::string public_key = PUBLIC_KEY;
    fs::path root;                            // ROOT: where installers are downloaded
    std::optional<fs::path> bundle;           // the shipped CA bundle, trusted alone when present
    std::chrono::milliseconds timeout{30000};  // per connection attempt and per read

    // SERVER_URL, the built-in key, "updates" in the per-user data folder, the bundle beside the
    // program when it is there.
    static Service built_in();
};

// GET `url` with the service's request settings (User-Agent "Quorvane", a new TLS context per
// request: the bundle alone, else the system's store; the service's time-out) and redirects followed
// only to https addresses; `sink` receives the body as it arrives (false ends the transfer). Throws
// http::FetchError, and throws when the bundle is present but cannot be loaded.
void fetch(const Service& service, const std::string& url, const std::function<bool(std::string_view piece)>& sink);
// The first `limit` + 1 bytes of a body at most, the rest never received, so that a caller can
// tell a body over its limit; redirects followed only to https addresses when `https_only`.
std::string read_at_most(const Service& service, const std::string& url, std::size_t limit, bool https_only);

// The update state record: `state` and the keys the state carries, in this order.
struct Record {
    std::string state = "idle";
    std::optional<std::string> version = {}, notes = {};
    std::optional<int> progress = {};
    std::optional<std::string> error = {};
};

// _lock, _state, _release and _queued.
struct Updater {
    std::recursive_mutex lock;
    Record state;
    std::optional<Release> release;
    bool queued = false;
};
// The program's one update state.
Updater& process_updater();

void install_after_exit(const Service& service, Updater& updater);
// The body of the download thread.
void download(const Service& service, Updater& updater, Release release);

}  // namespace qv::updates
