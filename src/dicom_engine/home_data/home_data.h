#pragma once
// The practice's records beside its saved cases: the clinic list, each case's clinic and account,
// the guides and reports kept with a case and their export (reports printed to PDF), and the logo.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {
class Router;
}

namespace qv::home_data {

namespace fs = std::filesystem;

constexpr std::size_t NAME_CHARACTERS = 120;        // code points of a clinic name
constexpr std::uintmax_t LOGO_BYTES = 4'194'304;     // largest accepted logo (4 MiB)
constexpr int PRINT_SECONDS = 120;                   // longest the browser may print
constexpr int SETTLE_SECONDS = 90;                   // longest wait for the PDF to stop growing

// "_data" in the cases folder, asked anew at every call; nothing is made.
fs::path data_dir();
// data_dir() / "clinics.json".
fs::path _clinics_file();
// The logo: "logo.png" beside the settings file.
fs::path LOGO();

// The cleaned clinic name: runs of white space (Python's set) become one blank, both ends trimmed,
// then cut to its first 120 code points. Refused (bad input) "Type the clinic or doctor name." when empty.
std::string _clean_name(std::string_view name);
// A price or amount as a whole number: half to even, never below 0. Refused (bad input) for NaN or an
// infinity, which no whole number stands for.
std::int64_t whole_amount(double value);

// The case's files folder: data_dir() / "files" / case_id (Refused (bad input) "Bad case id." first).
fs::path case_files(const std::string& case_id);
// Writes `bytes` under the first free kept-copy name "<kind>-YYYYmmdd-HHMMSS<ext>", then
// "-2", "-3" ... before the extension, each created only when free, so two copies kept in the same
// second by two requests never share a name. Returns the name (not the path).
std::string keep_copy(const fs::path& folder, const std::string& kind, const std::string& ext, std::string_view bytes);
// Text as a Windows text file holds it: every line feed written as CR LF.
std::string with_crlf(std::string_view text);

// Whether `html`, after leading white space, begins with "<!doctype html" in any letter case.
bool is_report(std::string_view html);

// The suggested export name: `beginning`, " - " and the patient's name when there is one, then
// `ext`; every character a Windows file name may not hold removed.
std::string suggested_name(const std::string& beginning, const std::string& patient, const std::string& ext);

// The standard file URI of an absolute path: "file:///" (three slashes) and the path with "/",
// every byte of its UTF-8 form other than letters, digits, "_.-~/" percent-encoded.
std::string file_uri(const fs::path& absolute);

// Prints the HTML file to `pdf_file` with the headless browser. The browser writes to a temporary
// file beside the target, which replaces the target only when a non-empty PDF came out, so a
// failed print never leaves an older file passing as the new PDF. Refused (failed) with the sentence
// of the failure otherwise. The browser's throw-away profile folder is removed in every case.
void html_to_pdf(const fs::path& html_file, const fs::path& pdf_file);

// The clinic routes, the case account and clinic, kept guides and reports, export and the logo.
http::Router router();

}  // namespace qv::home_data
