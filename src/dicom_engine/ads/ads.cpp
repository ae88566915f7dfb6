/*
 * Keeps a stored list of picture cards and their image files up to date and returns the cards that
 * can be shown. refresh fetches a list on a background thread and hands it to received, which
 * filters and saves it, deletes pictures no longer listed and starts _download for those not yet
 * on disk. _ads reads the saved list back and leaves out cards whose picture is absent. Both
 * directions go through clean, so the same rules apply to a list from the service and to one from
 * disk. Failed fetches are swallowed, leaving what is stored in use.
 */
#include "dicom_engine/ads/ads.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "dicom_engine/ads/store.h"
#include "platform/platform.h"

namespace qv::ads {

namespace {

// int(text) for a whole number in decimal digits with an optional sign and white space around it.
std::optional<long long> whole_number(const std::string& text) {
    std::string t = strip(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Catches both an empty text and a sign with nothing after it.
    if (i == t.size()) return std::nullopt;
    // Capped at a billion after each digit, so the next multiplication by ten cannot overflow
    // however long the text is.
    long long value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        // Beyond the display limits the exact size no longer matters.
        value = std::min<long long>(value * 10 + (t[i] - '0'), 1'000'000'000);
    }
    return negative ? -value : value;
}

// A null pointer stands for an absent field. That, a JSON null, an array, an object or unreadable
// text all give the default, while a readable number is only clamped: 2.9 becomes 2 before the
// limits apply, but the text "2.9" is not a whole number and gives the default.
int display_seconds(const Json* seconds) {
    long long value = DEFAULT_SECONDS;
    if (!seconds) {
        value = DEFAULT_SECONDS;
    } else if (seconds->is_boolean()) {
        value = seconds->get<bool>() ? 1 : 0;
    } else if (seconds->is_number_integer()) {
        // Positive integers may be parsed as unsigned, beyond the signed range too.
        value = seconds->is_number_unsigned()
                    ? static_cast<long long>(std::min<std::uint64_t>(seconds->get<std::uint64_t>(), 1'000'000'000))
                    : seconds->get<long long>();
    } else if (seconds->is_number_float()) {
        // Converting a double that long long cannot hold is undefined, so NaN and infinities are
        // sorted out and the rest is clamped before the cast.
        double d = seconds->get<double>();
        if (!std::isfinite(d)) value = DEFAULT_SECONDS;
        else value = static_cast<long long>(std::clamp(std::trunc(d), -1e12, 1e12));
    } else if (seconds->is_string()) {
        value = whole_number(seconds->get<std::string>()).value_or(DEFAULT_SECONDS);
    }
    // Clamped while still a long long, so that narrowing to int cannot change the value.
    return static_cast<int>(std::clamp<long long>(value, FEWEST_SECONDS, MOST_SECONDS));
}

// An absent field and one of another type both read as empty, which is_name and is_link refuse.
std::string text_or_empty(const Json& element, const char* name) {
    auto it = element.find(name);
    if (it == element.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

bool is_name(std::string_view name) {
    // The shortest accepted length is 20, which keeps the indexes 3 to 18 and the substr(19) below
    // within the name.
    if (!name.starts_with("ad-") || name.size() < 3 + 16 + 1) return false;
    for (std::size_t i = 3; i < 19; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    // With the prefix, sixteen lower-case hex digits and one of these endings fixed, a name can
    // hold no path separator, so joined to the store's folder it stays a direct child of it.
    std::string_view rest = name.substr(19);
    return rest == ".png" || rest == ".jpg" || rest == ".webp";
}

bool is_link(std::string_view link) {
    if (!link.starts_with("https://")) return false;
    // Decoded first so that the limits of 3 and 500 count characters rather than bytes, and so
    // that whitespace outside ASCII is found too.
    std::u32string rest = code_points(link.substr(8));
    if (rest.size() < 3 || rest.size() > 500) return false;
    for (char32_t c : rest)
        if (is_python_space(c) || c == U'<' || c == U'>' || c == U'"' || c == U'\'') return false;
    return true;
}

std::string media_type(std::string_view name) {
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name is compared as
    // the extension.
    std::string_view extension = name.substr(name.rfind('.') + 1);
    if (extension == "png") return "image/png";
    if (extension == "jpg") return "image/jpeg";
    if (extension == "webp") return "image/webp";
    return "application/octet-stream";
}

const Store& Store::built_in() {
    // A local static is initialised once even when several threads arrive together, and the
    // returned reference stays valid until the program's static objects are destroyed.
    static const Store store = [] {
        Store s;
        s.dir = platform::current().user_data_dir() / "ads";
        s.service = updates::Service::built_in();
        return s;
    }();
    return store;
}

// An absent, unreadable or malformed file all give `empty`, so callers need no error path of their
// own.
Json _read(const fs::path& path, Json empty) {
    try {
        std::string text = read_file(path);
        Json value;
        if (!parse_strict(text, value)) return empty;
        return value;
    } catch (const std::exception&) {
        return empty;
    }
}

void _write(const Store& store, const fs::path& path, const Json& data) {
    fs::create_directories(store.dir);
    write_atomic(path, dump_python(data, true));
}

// A bad element is skipped without rejecting the others; order and duplicates are kept. Each card
// is rebuilt from four fields, so anything else sent with it is dropped. Anything but an array
// gives an empty list.
Json clean(const Json& items) {
    Json out = Json::array();
    if (!items.is_array()) return out;
    for (const Json& element : items) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        std::string image = text_or_empty(element, "image");
        std::string link = text_or_empty(element, "link");
        // The test for a missing id comes first because the iterator must not be dereferenced at
        // the end.
        if (id == element.end() || !id->is_number_integer() || !is_name(image) || !is_link(link)) continue;
        auto seconds = element.find("seconds");
        out.push_back(Json{{"id", *id},
                           {"image", image},
                           {"link", link},
                           {"seconds", display_seconds(seconds == element.end() ? nullptr : &*seconds)}});
    }
    return out;
}

// An empty list is obeyed like any other: it replaces the stored one, and no picture counts as
// listed any more.
void received(const Store& store, const Json& items) {
    Json cleaned = clean(items);
    std::vector<std::string> names;
    for (const Json& item : cleaned) names.push_back(item["image"].get<std::string>());
    {
        // Held over both the write and the sweep, so that two lists arriving together cannot have
        // one's cards saved and the other's pictures kept.
        std::lock_guard lock(*store.lock);
        _write(store, store.list(), cleaned);
        std::set<std::string> listed(names.begin(), names.end());
        std::error_code error;
        for (fs::directory_iterator it(store.dir, error), end; !error && it != end; it.increment(error)) {
            std::string name = platform::utf8_text(it->path().filename());
            // Only names with the pictures' prefix are candidates for deletion; other files in the
            // folder are left alone.
            if (!name.starts_with("ad-") || listed.count(name)) continue;
            std::error_code ignored;
            // A folder is not deleted: it stays, as a file in use does, until a later list.
            if (it->is_directory(ignored)) continue;
            fs::remove(it->path(), ignored);
        }
    }
    // The thread is detached and can outlive this call, so it captures its own copies of the store
    // and the names.
    std::thread([store, names] { _download(store, names); }).detach();
}

void _download(const Store& store, const std::vector<std::string>& names) {
    try {
        for (const std::string& name : names) {
            fs::path target = store.dir / name;
            std::error_code error;
            // A picture already present is not fetched again, whatever its content: new content
            // needs a new name.
            if (fs::exists(target, error)) continue;
            std::string bytes;
            try {
                // Redirects are followed wherever they lead: a picture is shown, never run.
                bytes = updates::read_at_most(store.service, store.service.url + "/api/ads/" + name, MOST, false);
            } catch (const std::exception&) {
                continue;  // the picture stays missing; the next list tries again
            }
            // An oversized picture is dropped whole and the loop goes on to the next name.
            if (bytes.size() > MOST) continue;
            fs::create_directories(store.dir);
            write_atomic(target, bytes, replaced_extension(target, ".part"));
        }
    } catch (const std::exception&) {
        // A file-system failure ends the pass; the next list fetches the rest.
    }
}

Json _ads(const Store& store) {
    Json shown = Json::array();
    // Cleaned again because the file may have been changed on disk since it was written.
    for (const Json& item : clean(_read(store.list(), Json::array()))) {
        std::error_code error;
        if (fs::is_regular_file(store.dir / item["image"].get<std::string>(), error)) shown.push_back(item);
    }
    return shown;
}

void refresh(const Store& store) {
    // The flag is used up once the thread has started, not when a list arrives, so later calls do
    // nothing even if the fetch failed. Should starting the thread throw, the flag stays unset and
    // the next call tries again.
    std::call_once(*store.refreshed, [&store] {
        std::thread([store] {
            try {
                std::string body = updates::read_at_most(store.service, store.service.url + "/api/ads/list", MOST_LIST, true);
                Json list;
                // Returning before received() leaves the stored list and pictures untouched when
                // the answer is too long or is not valid JSON.
                if (body.size() > MOST_LIST || !parse_strict(body, list)) return;
                received(store, list);
            } catch (const std::exception&) {
                // No answer: the stored cards stay until the next start.
            }
        }).detach();
    });
}

}  // namespace qv::ads
