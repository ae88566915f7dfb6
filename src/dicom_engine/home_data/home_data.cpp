// Names, amounts, kept copies and the printing of report pages to PDF.
#include "dicom_engine/home_data/home_data.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/numeric.h"
#include "core/text.h"
#include "dicom_engine/saved/saved.h"
#include "platform/pdf_printer.h"

namespace qv::home_data {

namespace {

using namespace std::chrono;

// Returns -1 for a file that is absent or not a regular file, which keeps it apart from an empty
// one of size 0. Other failures to read it throw.
std::int64_t file_size_or_missing(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        if (error && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot read the size", file, error);
        return -1;
    }
    auto size = fs::file_size(file, error);
    if (error) throw fs::filesystem_error("cannot read the size", file, error);
    return static_cast<std::int64_t>(size);
}

// The throw-away browser profile, removed with everything in it however the printing ends.
struct Profile {
    fs::path folder;
    Profile() {
        folder = platform::current().temp_dir() / ("qv-pdf-" + uuid4_hex().substr(0, 12));
        fs::create_directories(folder);
    }
    // Errors are swallowed because a destructor may run while a refusal is already being thrown,
    // and a second exception would end the program.
    ~Profile() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Deletes its file on scope exit unless the path has been cleared, which is how a successful
// printing hands the file over.
struct Removed {
    fs::path file;
    ~Removed() {
        std::error_code ignored;
        if (!file.empty()) fs::remove(file, ignored);
    }
};

}  // namespace

fs::path data_dir() { return saved::cases_dir() / "_data"; }

fs::path _clinics_file() { return data_dir() / "clinics.json"; }

fs::path LOGO() { return saved::SETTINGS().parent_path() / "logo.png"; }

// Trims the name and folds each run of white space into one space: "  Ann   Lee " becomes "Ann
// Lee".
std::string _clean_name(std::string_view name) {
    std::u32string cleaned;
    bool gap = false;
    for (char32_t c : code_points(name)) {
        if (is_python_space(c)) {
            // A gap is only remembered, and written when the next visible character comes. Leading
            // space is ignored because nothing is kept yet, and trailing space is never written.
            gap = !cleaned.empty();
            continue;
        }
        if (gap) cleaned.push_back(U' ');
        gap = false;
        cleaned.push_back(c);
    }
    // The limit counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
    if (cleaned.size() > NAME_CHARACTERS) cleaned.resize(NAME_CHARACTERS);
    if (cleaned.empty()) throw Refused(RefusalKind::bad_input, "Type the clinic or doctor name.");
    return utf8_of(cleaned);
}

// Rounds to a whole number and raises negatives to zero: 2.6 gives 3 and -3 gives 0. NaN and
// infinity are refused first because they have no integer to convert to.
std::int64_t whole_amount(double value) {
    if (!std::isfinite(value)) throw Refused(RefusalKind::bad_input, "The amount must be a number.");
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(rint(value)));
}

fs::path case_files(const std::string& case_id) {
    // The returned path is not used; the call stands first so that anything it throws for this id
    // comes before the id is made part of a folder path.
    saved::case_file(case_id);
    return data_dir() / "files" / case_id;
}

std::string keep_copy(const fs::path& folder, const std::string& kind, const std::string& ext, std::string_view bytes) {
    const std::string base = kind + "-" + saved::local_time("%Y%m%d-%H%M%S");
    std::string name = base + ext;
    // Two copies of one kind can fall in the same second. Each time write_new_file returns false
    // the next number is tried, giving base, base-2, base-3 and so on, and the name that was
    // written is returned.
    for (int n = 2; !write_new_file(folder / saved::path_from_text(name), bytes); ++n)
        name = base + "-" + std::to_string(n) + ext;
    return name;
}

// Expects bare line feeds: a text that already has CR LF would come out with two carriage returns.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Skips leading white space and compares ASCII letters without regard to case, so "\n<!DOCTYPE
// HTML>" passes. Only the beginning is looked at.
bool is_report(std::string_view html) {
    std::u32string points = code_points(html);
    std::size_t start = 0;
    while (start < points.size() && is_python_space(points[start])) ++start;
    static constexpr std::u32string_view prefix = U"<!doctype html";
    if (points.size() - start < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = points[start + i];
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        if (c != prefix[i]) return false;
    }
    return true;
}

// Drops control characters and those Windows forbids in file names, without putting anything in
// their place: "Report", "A/B" and ".pdf" give "Report - AB.pdf". Bytes of non-ASCII letters are
// all above 0x7F and pass through whole.
std::string suggested_name(const std::string& beginning, const std::string& patient, const std::string& ext) {
    std::string whole = beginning + (patient.empty() ? "" : " - " + patient) + ext;
    std::string out;
    for (char c : whole) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) continue;
        out += c;
    }
    return out;
}

std::string file_uri(const fs::path& absolute) {
    std::string path = saved::path_text(absolute);
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string out = "file://";
    if (!path.starts_with("/")) out += '/';   // a drive: file:///C:/...
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("_.-~/").find(static_cast<char>(c)) != std::string_view::npos;
        // The drive's colon stays, as the standard form writes it.
        if (plain || (c == ':' && out.size() == 9)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Prints into a ".printing" file beside the target and renames it only once it has content, so a
// failed or timed-out run leaves an earlier PDF as it was. The guards remove the profile and the
// partial file on every way out.
void html_to_pdf(const fs::path& html_file, const fs::path& pdf_file) {
    auto browser = platform::find_pdf_printer();
    if (!browser) throw Refused(RefusalKind::failed, "Microsoft Edge was not found, so the PDF cannot be made.");
    Profile profile;
    Removed printing{appended_extension(pdf_file, ".printing")};
    auto& os = platform::current();

    platform::ProcessSpec spec;
    spec.argv = {saved::path_text(*browser), "--headless=new", "--disable-gpu", "--no-first-run", "--no-pdf-header-footer"};
    for (const std::string& flag : platform::pdf_printer_flags()) spec.argv.push_back(flag);
    spec.argv.push_back("--user-data-dir=" + saved::path_text(profile.folder));
    spec.argv.push_back("--print-to-pdf=" + saved::path_text(printing.file));
    std::error_code error;
    fs::path page = fs::weakly_canonical(fs::absolute(html_file), error);
    spec.argv.push_back(file_uri(error ? fs::absolute(html_file) : page));
    spec.hidden = true;
    spec.capture_output = true;

    std::string errors;
    try {
        std::unique_ptr<platform::Child> child;
        try {
            child = os.start(spec);
        } catch (const std::system_error& e) {
            throw Refused(RefusalKind::failed, "The PDF could not be made: " + e.code().message());
        }
        const auto limit = os.now() + seconds(PRINT_SECONDS);
        while (!child->poll()) {
            // Error output is drained on each turn; a child that filled its pipe would block and
            // never finish.
            errors += child->take_err();
            if (os.now() >= limit) {
                child->kill();
                // Waits for the killed process to end before the throw, because the guards then
                // delete the profile and the output it was using.
                child->wait();
                throw Refused(RefusalKind::failed, "The PDF could not be made: Command '" + spec.argv.front() + "' timed out after " +
                                         std::to_string(PRINT_SECONDS) + " seconds");
            }
            os.sleep(milliseconds(50));
        }
        errors += child->take_err();

        // The file may still be growing after the started process ends, so this waits for two
        // equal, positive sizes in a row: readings of -1, 40, 90, 90 stop at the fourth. Running
        // out of time is no failure in itself; the size check below decides.
        const auto deadline = os.now() + seconds(SETTLE_SECONDS);
        std::int64_t previous = -1;
        while (os.now() < deadline) {
            std::int64_t size = file_size_or_missing(printing.file);
            if (size > 0 && size == previous) break;
            previous = size;
            os.sleep(milliseconds(500));
        }
        errors += child->take_err();   // the rest, read meanwhile
    } catch (const fs::filesystem_error& e) {
        throw Refused(RefusalKind::failed, "The PDF could not be made: " + os_error_text(e));
    }
    if (file_size_or_missing(printing.file) <= 0) {
        // Invalid UTF-8 is dropped before the cut, so the message carries at most 200 whole
        // characters from the end of the browser's error output.
        std::string tail = last_characters(strip(drop_invalid_utf8(errors)), 200);
        throw Refused(RefusalKind::failed, "The PDF could not be made." + (tail.empty() ? std::string() : " " + tail));
    }
    fs::rename(printing.file, pdf_file);
    // Cleared only after the rename succeeds; if the rename throws, the guard still holds the path
    // and removes the partial file.
    printing.file.clear();
}

}  // namespace qv::home_data
