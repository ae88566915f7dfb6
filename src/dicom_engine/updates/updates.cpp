/*
 * Verifies signed release manifests, downloads the installer they describe and starts it when the
 * program ends. The Release returned by verify_manifest supplies the version that names the file
 * and the size and SHA-256 that validate_file checks. A download goes to a partial file, which
 * takes its final name only after that check, and install_after_exit repeats the check before
 * handing over to a separate process. Progress and outcome are written to the shared Updater under
 * its lock.
 */
#include "dicom_engine/updates/updates.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "platform/platform.h"

namespace qv::updates {

namespace {

// The script of the hand-off; the process id, the installer and the program folder reach it only
// through its environment, never inside the command text.
constexpr const char* HAND_OFF =
    "Wait-Process -Id $env:QV_UPDATE_PID -ErrorAction SilentlyContinue; Start-Process -FilePath "
    "$env:QV_UPDATE_EXE -ArgumentList @(\"/NOCLOSEAPPLICATIONS\", ('/DIR=\"' + $env:QV_UPDATE_DIR + '\"'))";

constexpr const char* DOWNLOAD_FAILED = "Download or integrity check failed. Please check for updates and retry.";

// The value of one base64 character (both alphabets: "+" and "-" are 62, "/" and "_" are 63), or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The lenient decoding of binascii.a2b_base64: characters outside the alphabet are skipped, a pad
// that completes a group ends the input, and a last group of one character or without its pads
// fails.
std::string decode_base64(std::string_view text) {
    std::string out;
    // quad counts the characters taken in the current group of four, and left holds the bits not
    // yet written out. For "TWE=", T and W give the byte 77, E completes 97, and the pad ends the
    // input with "Ma".
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (unsigned char c : text) {
        if (c >= 0x80) throw Refused("string argument should contain only ASCII characters");
        if (c == '=') {
            // Two characters need two pads and three need one. A pad before the second character
            // of a group is skipped like any foreign character.
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        int v = sextet(c);
        if (v < 0) continue;
        // Pads count only while no data character follows them, so a stray one in mid-group does
        // not help to end the input later.
        pads = 0;
        switch (quad) {
            case 0: left = static_cast<unsigned>(v); quad = 1; break;
            case 1: out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)); left = v & 0x0f; quad = 2; break;
            case 2: out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)); left = v & 0x03; quad = 3; break;
            default: out += static_cast<char>((left << 6) | static_cast<unsigned>(v)); left = 0; quad = 0; break;
        }
    }
    // One leftover character carries six bits, too few for a byte, so no padding could complete
    // it.
    if (quad == 1) throw Refused("Invalid base64-encoded string: the number of data characters cannot be 1 more than a multiple of 4");
    if (quad != 0) throw Refused("Incorrect padding");
    return out;
}

// One part of a signed document: padded to a multiple of four characters, then decoded.
std::string decode_part(std::string part) {
    // The outer modulo keeps a full length unpadded: 86 characters get two pads and 88 get none. A
    // length one over a multiple of four still fails in decode_base64.
    part.append((4 - part.size() % 4) % 4, '=');
    return decode_base64(part);
}

// Returns false for a signature that does not match and throws when the check cannot be set up, as
// with a key of the wrong length. No digest is named in the setup because Ed25519 does its own
// hashing and takes the whole message in one call.
bool ed25519_verifies(const std::string& key, const std::string& signature, const std::string& message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey) throw Refused("An Ed25519 public key must be 32 bytes long");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Refused("The signature check could not be prepared");
    // The comparison with 1 matters: OpenSSL may report an error as a negative number, which would
    // read as true in a plain test.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// An empty text passes, so a caller must check the length separately.
bool all_of_set(const std::string& text, const char* set) {
    return text.find_first_not_of(set) == std::string::npos;
}

}  // namespace

// Trailing slashes go because callers append paths that begin with one. An environment value that
// is set but empty is kept and does not fall back to the built-in address.
std::string server_url_from(const std::optional<std::string>& environment_value) {
    std::string url = environment_value ? *environment_value : BUILT_IN_SERVER_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

const std::string& SERVER_URL() {
    // The environment is read once, at the first call; later changes to the variable have no
    // effect.
    static const std::string url = server_url_from(platform::current().env("QV_SERVICE_URL"));
    return url;
}

// Accepts exactly three groups of one to six digits joined by dots and throws on anything else.
// The result compares as an array, first number first. Leading zeros are allowed, so 01.2.3 equals
// 1.2.3.
std::array<long, 3> version(const std::string& value) {
    std::array<long, 3> numbers{};
    std::size_t at = 0;
    for (int group = 0; group < 3; ++group) {
        std::size_t start = at;
        while (at < value.size() && value[at] >= '0' && value[at] <= '9' && at - start < 7) ++at;
        std::size_t digits = at - start;
        if (digits < 1 || digits > 6) throw Refused("Invalid release version");
        numbers[group] = std::stol(value.substr(start, digits));
        if (group < 2) {
            if (at >= value.size() || value[at] != '.') throw Refused("Invalid release version");
            ++at;
        }
    }
    // Refuses trailing text, such as the suffix in 1.2.3-beta.
    if (at != value.size()) throw Refused("Invalid release version");
    return numbers;
}

// The token is the encoded document, a dot and the encoded signature. The signature is checked
// over the decoded bytes before they are parsed, and each field is then checked before it enters
// the Release, so a caller gets a complete record or an exception.
Release verify_manifest(const std::string& token, const std::string& public_key) {
    std::size_t dot = token.find('.');
    if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos)
        throw Refused("A signed document has exactly one \".\"");
    std::string body = decode_part(token.substr(0, dot));
    // No pads are added here, unlike for the two parts of the token, so the key text must carry
    // its own.
    std::string key = decode_base64(public_key);
    std::string signature = decode_part(token.substr(dot + 1));
    if (!ed25519_verifies(key, signature, body)) throw Refused("The signature does not verify");

    if (!is_valid_utf8(body)) throw Refused("The document is not UTF-8");
    auto parsed = parse_python_json(body);
    if (!std::holds_alternative<Json>(parsed)) throw Refused(std::get<JsonSyntaxError>(parsed).message);
    const Json& record = std::get<Json>(parsed);
    if (!record.is_object()) throw Refused("The document is not a JSON object");

    // Gives null for a missing key, so each check below can tell a missing field from one of the
    // wrong type. The pointers lead into the parsed document and are valid only within this
    // method.
    auto member = [&](const char* name) -> const Json* {
        auto it = record.find(name);
        return it == record.end() ? nullptr : &*it;
    };
    const Json* kind = member("kind");
    // Keeps a document signed with the same key for another purpose from being taken as a release.
    if (!kind || !kind->is_string() || kind->get<std::string>() != KIND) throw Refused("Wrong signed document type");

    Release release;
    const Json* v = member("version");
    if (!v || !v->is_string()) throw Refused("Invalid release version");
    release.version = v->get<std::string>();
    // Called only for its exception. It also leaves nothing but digits and dots in the text that
    // installer puts into a file name.
    version(release.version);

    const Json* url = member("url");
    if (!url || !url->is_string()) throw Refused("An HTTPS download URL is required");
    http::Url parts = http::split_url(url->get<std::string>());
    // A user name or password in the address is refused, though an empty one counts as absent.
    if (parts.scheme != "https" || parts.host.empty() || !parts.username.value_or("").empty() ||
        !parts.password.value_or("").empty())
        throw Refused("An HTTPS download URL is required");
    release.url = url->get<std::string>();

    const Json* sha = member("sha256");
    // The form is strict because validate_file compares the digest as text.
    if (!sha || !sha->is_string() || sha->get<std::string>().size() != 64 ||
        !all_of_set(sha->get<std::string>(), "0123456789abcdef"))
        throw Refused("Invalid SHA-256");
    release.sha256 = sha->get<std::string>();

    const Json* size = member("size");
    bool whole = size && (size->is_number_integer());
    std::int64_t bytes = 0;
    // An unsigned value is compared in its own type first, since one beyond the signed range could
    // turn negative in the cast and slip under the upper limit.
    if (whole && size->is_number_unsigned()) {
        auto u = size->get<std::uint64_t>();
        whole = u <= static_cast<std::uint64_t>(MAX_INSTALLER);
        bytes = whole ? static_cast<std::int64_t>(u) : 0;
    } else if (whole) {
        bytes = size->get<std::int64_t>();
    }
    // Zero must be refused here, because download divides by the size to work out its progress.
    if (!whole || bytes <= 0 || bytes > MAX_INSTALLER) throw Refused("Invalid installer size");
    release.size = bytes;

    if (const Json* notes = member("notes")) {
        if (!notes->is_string()) throw Refused("Invalid release notes");
        release.notes = notes->get<std::string>();
    }
    // Keeps the exact bytes that were signed, not a rewritten form of the parsed document.
    release.record = body;
    return release;
}

// The path follows from the root and version alone, so downloading, queueing and installing find
// the same file without storing its path.
fs::path installer(const fs::path& root, const Release& release) {
    return root / ("Quorvane-Setup-" + release.version + ".exe");
}

void validate_file(const fs::path& path, const Release& release) {
    // The whole file is hashed before its size is looked at.
    std::string digest = sha256_file_hex(path);
    auto size = fs::file_size(path);
    if (size != static_cast<std::uintmax_t>(release.size) || digest != release.sha256)
        throw Refused("Installer integrity check failed");
}

Service Service::built_in() {
    auto& os = platform::current();
    Service service;
    service.url = SERVER_URL();
    service.root = os.user_data_dir() / "updates";
    fs::path bundle = os.program_dir() / CA_BUNDLE;
    std::error_code error;
    // A lookup that fails counts as no bundle, and _tls then takes the system's certificates.
    if (fs::exists(bundle, error)) service.bundle = bundle;
    return service;
}

namespace {

// A new TLS context for one request: the bundle alone, else the system's store. Throws when the
// bundle is present but cannot be loaded.
http::TlsRoots _tls(const Service& service) {
    http::TlsRoots roots;
    if (service.bundle) {
        http::check_bundle(*service.bundle);
        roots.bundle = service.bundle;
    } else {
        roots.system = platform::current().system_certificates();
    }
    return roots;
}

// The request settings of the service: User-Agent "Quorvane", a new TLS context per request, the
// service's time-out; redirects followed only to https addresses when `https_only`.
http::GetOptions request_options(const Service& service, bool https_only) {
    http::GetOptions options;
    options.user_agent = USER_AGENT;
    options.timeout = service.timeout;
    options.https_redirects_only = https_only;
    // The service is captured by value because the callback runs later, when the request needs its
    // TLS settings.
    options.tls = [service] { return _tls(service); };
    return options;
}

}  // namespace

void fetch(const Service& service, const std::string& url, const http::BodySink& sink) {
    http::get(url, request_options(service, true), sink);
}

std::string read_at_most(const Service& service, const std::string& url, std::size_t limit, bool https_only) {
    std::string body;
    http::get(url, request_options(service, https_only), [&](std::string_view piece) {
        // The body never exceeds the limit on entry, so the subtraction cannot wrap. With a limit
        // of 10, 8 bytes held and 5 arriving, 3 are taken; the size of 11 then ends the transfer.
        body.append(piece.substr(0, limit + 1 - body.size()));
        return body.size() <= limit;
    });
    return body;
}

Updater& process_updater() {
    static Updater updater;
    return updater;
}

// Runs on a detached thread, so failures are caught here and turned into the "error" state; an
// exception leaving the thread would end the whole program.
void download(const Service& service, Updater& updater, Release release) {
    const fs::path target = installer(service.root, release);
    const fs::path part = replaced_extension(target, ".part");
    try {
        fs::create_directories(service.root);
        std::int64_t count = 0;
        std::ofstream out;
        std::string piece;
        std::string failure;
        // The partial file is created when the first data arrives, so a request that fails earlier
        // does not touch the disk. The second call, after the transfer, covers an empty body,
        // which validate_file then refuses by its size.
        auto open = [&] {
            if (out.is_open()) return;
            out.open(part, std::ios::binary | std::ios::trunc);
            if (!out) throw fs::filesystem_error("cannot create the partial installer", part,
                                                 std::make_error_code(std::errc::io_error));
        };
        // One piece: counted against the signed size before it is written.
        auto write = [&](std::string_view bytes) {
            // Counting before writing keeps the file from growing past the signed size, and also
            // keeps the progress below within 100.
            count += static_cast<std::int64_t>(bytes.size());
            if (count > release.size) {
                failure = "Installer exceeds signed size";
                return false;
            }
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                failure = "cannot write the partial installer";
                return false;
            }
            // The lock is taken for each piece and not for the whole transfer, so the routes can
            // answer while the download runs.
            std::lock_guard lock(updater.lock);
            updater.state.progress = static_cast<int>(count * 100 / release.size);
            return true;
        };
        fetch(service, release.url, [&](std::string_view data) {
            open();
            piece.append(data);
            // Data arrives in chunks of any size and is regrouped into pieces of PIECE bytes. A
            // remainder shorter than that waits for more data or for the last write after the
            // transfer.
            while (piece.size() >= PIECE) {
                if (!write(std::string_view(piece).substr(0, PIECE))) return false;
                piece.erase(0, PIECE);
            }
            return true;
        });
        // Returning false from the sink only ends the transfer, so the reason is carried out in
        // this variable and thrown here.
        if (!failure.empty()) throw Refused(failure);
        open();
        if (!piece.empty() && !write(piece)) throw Refused(failure);
        // Closing flushes the last buffered bytes, and a failure shows only afterwards. Hashing
        // before this could read an incomplete file.
        out.close();
        if (!out) throw Refused("cannot write the partial installer");
        validate_file(part, release);
        // Comes after the check and before "ready", so a file that failed never gets the final
        // name and the state never announces one that is not yet in place.
        fs::rename(part, target);
        std::lock_guard lock(updater.lock);
        updater.state.state = "ready";
        updater.state.progress = 100;
    } catch (const std::exception&) {
        std::error_code ignored;
        // The stream was closed when the try block was left, which Windows needs before the file
        // can be deleted. The error code keeps a missing file from throwing out of this handler.
        fs::remove(part, ignored);
        std::lock_guard lock(updater.lock);
        // The release stays stored, but start_download needs "available", so a new check has to
        // come before another attempt.
        updater.state.state = "error";
        updater.state.error = DOWNLOAD_FAILED;
    }
}

void install_after_exit(const Service& service, Updater& updater) {
    // The server has ended, so no route can change the state any more.
    if (!updater.queued || !updater.release) return;
    const Release& release = *updater.release;
    // The path is made absolute because another process uses it and need not share this one's
    // working folder.
    fs::path exe = fs::absolute(installer(service.root, release));
    // The installer may have changed since it was queued; a mismatch throws before anything is
    // started.
    validate_file(exe, release);
    auto& os = platform::current();
    platform::ProcessSpec spec;
    spec.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", HAND_OFF};
    // The process id lets the script wait until this program has ended, so that its files are no
    // longer in use when the installer runs.
    spec.env_extra = {{"QV_UPDATE_PID", std::to_string(os.current_pid())},
                      {"QV_UPDATE_EXE", platform::utf8_text(exe)},
                      {"QV_UPDATE_DIR", platform::utf8_text(os.program_dir())}};
    spec.hidden = true;
    spec.capture_output = false;
    // The script has to outlive this process, which is why it starts detached and without captured
    // output.
    os.start_detached(spec);
}

void install_after_exit() { install_after_exit(Service::built_in(), process_updater()); }

}  // namespace qv::updates
