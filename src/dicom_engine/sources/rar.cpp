// RAR archives go through an outside extractor (UnRAR or 7-Zip) run as a child process: a listing
// for the expected size, then the extraction, polled once a second for progress.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "dicom_engine/sources/sources.h"
#include "platform/platform.h"

namespace qv::sources {

namespace {

using namespace std::chrono_literals;

constexpr const char* NO_EXTRACTOR =
    "RAR files need UnRAR, which was not found. Unpack the file with WinRAR or 7-Zip, then choose the folder.";
// Ends in a space because _unrar appends the tail of the extractor's own error output.
constexpr const char* FAILED = "Could not unpack the RAR file. It may be damaged or need a password. ";
// Error output kept of a running extractor: enough for its last 300 characters after trimming.
constexpr std::size_t ERROR_TAIL_BYTES = 1 << 20;

// The error_code overload makes a missing or unreachable path count as "no" instead of throwing,
// so _rar_tool can probe one candidate after another.
bool is_regular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The file name alone decides which command line is built and which column of the listing holds
// the size; every other name is treated as UnRAR.
bool is_seven_zip(const fs::path& tool) {
    const std::string name = ascii_lower(path_text(tool.filename()));
    return name == "7z.exe" || name == "7z";
}

// Python's str.splitlines() separators, all of them.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    auto flush = [&] {
        lines.push_back(line);
        line.clear();
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // "\r\n" is taken as one break, so it does not yield an extra empty line between the two.
        if (c == '\r') {
            flush();
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
            flush();
            ++i;
        } else if (text.compare(i, 2, "\xC2\x85") == 0) {
            flush();
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            flush();
            i += 3;
        } else {
            line.push_back(static_cast<char>(c));
            ++i;
        }
    }
    // Text after the last break still counts as a line, but a closing break adds none: "a\n\nb\n"
    // gives "a", "" and "b".
    if (!line.empty()) flush();
    return lines;
}

// str.split(): fields between runs of white space (every character that strip() removes).
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t start = i;
        const Utf8Step step = decode_utf8(line, i);
        if (step.valid && is_python_space(step.code_point)) {
            if (!field.empty()) fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            field.clear();
        } else {
            // Copies the original bytes of the step, so a multi-byte character stays whole and
            // bytes that do not decode stay in the field.
            field.append(line, start, i - start);
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

// int() of a text: an optional sign, then digits with single underscores between them.
std::optional<std::int64_t> parse_int(const std::string& field) {
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    if (i >= field.size()) return std::nullopt;
    std::int64_t value = 0;
    bool last_digit = false;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        // An underscore needs a digit before it, and the check after the loop rejects one at the
        // end: "1_000" gives 1000, while "_1", "1__0" and "1_" give nothing.
        if (c == '_') {
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 just fits INT64_MAX and an 8 is refused. As the sign is
        // applied last, the lowest int64 value is refused too.
        if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    return negative ? -value : value;
}

// Reads the unpacked total from the last non-blank line of the extractor's listing. A run that
// throws or times out, an empty listing or a field that is no number gives nullopt, and _unrar
// then estimates instead of failing.
std::optional<std::int64_t> listed_size(const fs::path& tool, const fs::path& src) {
    const bool seven = is_seven_zip(tool);
    platform::ProcessSpec spec;
    // No password is ever given, and none may be asked for: the listing must not wait on input.
    spec.argv = seven ? std::vector<std::string>{path_text(tool), "l", "-p", path_text(src)}
                      : std::vector<std::string>{path_text(tool), "l", "-c-", "-p-", path_text(src)};
    platform::ProcessResult result;
    try {
        result = platform::current().run(spec, std::chrono::seconds(LISTING_SECONDS));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.timed_out) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& line : split_lines(drop_invalid_utf8(result.out)))
        if (!strip(line).empty()) kept.push_back(line);
    if (kept.empty()) return std::nullopt;
    const auto fields = split_fields(kept.back());
    // 7-Zip's summary line starts with a date and a time, so its size is the third field; UnRAR's
    // totals line starts with the size.
    const std::size_t wanted = seven ? 2 : 0;
    if (fields.size() <= wanted) return std::nullopt;
    return parse_int(fields[wanted]);
}

// Adds up what can be read and skips the rest, because it runs while the extractor is still
// writing into the tree. A folder that cannot be opened adds nothing, and an error partway keeps
// the sum reached so far.
void folder_size_into(const fs::path& folder, std::int64_t& sum) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        std::error_code kind;
        if (it->is_symlink(kind)) {
            // Linked folders are not entered, which keeps a link to a parent from recursing
            // forever; a link to a file falls through and counts with its target's size.
            if (it->is_directory(kind)) continue;
        } else if (it->is_directory(kind)) {
            folder_size_into(it->path(), sum);
            continue;
        }
        std::error_code size_error;
        const auto size = fs::file_size(it->path(), size_error);
        // On failure file_size returns the largest unsigned value, which the cast would turn into
        // -1, so the error must be checked before adding.
        if (!size_error) sum += static_cast<std::int64_t>(size);
    }
}

}  // namespace

// Returns the first match, so the order is the preference: UnRAR under the program's own folder,
// then for each program files folder WinRAR before 7-Zip, and outside Windows the search path
// last.
std::optional<fs::path> _rar_tool() {
    auto& os = platform::current();
    const fs::path program = os.program_dir();
    std::vector<fs::path> candidates = {
        program / "tools" / "UnRAR.exe",
        program / "packaging" / "tools" / "UnRAR.exe",
        program / "tools" / "UnRAR.exe",   // the running executable's folder
    };
    for (const auto& base : os.program_files_dirs()) {
        // An empty base would leave a relative path, looked up in whatever the current directory
        // happens to be.
        if (base.empty()) continue;
        candidates.push_back(base / "WinRAR" / "UnRAR.exe");
        candidates.push_back(base / "7-Zip" / "7z.exe");
    }
    for (const auto& candidate : candidates)
        if (is_regular(candidate)) return candidate;
#ifndef _WIN32
    for (const char* name : {"unrar", "7z"})
        if (auto found = os.find_on_path(name)) return found;
#endif
    return std::nullopt;
}

std::int64_t _folder_size(const fs::path& path) {
    std::int64_t sum = 0;
    folder_size_into(path, sum);
    return sum;
}

// Blocks until the extractor exits. Throws Refused when no tool is found or when the exit code is
// neither 0 nor 1; files already unpacked into dest are left there in that case.
void _unrar(const fs::path& src, const fs::path& dest) {
    const auto tool = _rar_tool();
    if (!tool) throw Refused(RefusalKind::bad_input, NO_EXTRACTOR);
    const bool seven = is_seven_zip(*tool);

    std::int64_t expected = 0;
    if (auto listed = listed_size(*tool, src)) {
        expected = *listed;
    } else {
        // Without a listing the unpacked size is guessed at four times the archive, so 100 MB
        // counts as 400 MB. This file_size overload throws if src cannot be read.
        expected = 4 * static_cast<std::int64_t>(fs::file_size(src));
    }
    progress.set_total(expected);
    // Must come before the child starts, while nothing has been written to dest yet.
    need_room(dest, expected);

    platform::ProcessSpec spec;
    const std::string target = path_text(dest);
    if (seven) {
        // 7-Zip wants the output folder joined to -o without a space, and -y answers its questions
        // so that it does not wait for input.
        spec.argv = {path_text(*tool), "x", "-y", "-p", "-o" + target, path_text(src)};
    } else {
        // The trailing separator marks the destination as the folder to extract into.
        const char separator = static_cast<char>(fs::path::preferred_separator);
        spec.argv = {path_text(*tool), "x", "-y", "-idq", "-o+", "-c-", "-p-", path_text(src), target + separator};
    }
    auto& os = platform::current();
    auto child = os.start(spec);
    std::string errors;
    // Both pipes have to be emptied while the child runs: a full pipe would block its writes and
    // it would never exit. Error output is cut back to its last 1 MiB only once it passes 2 MiB,
    // so the erase does not run on every read.
    auto drain = [&] {
        child->take_out();   // standard output is not wanted
        errors += child->take_err();
        if (errors.size() > 2 * ERROR_TAIL_BYTES) errors.erase(0, errors.size() - ERROR_TAIL_BYTES);
    };
    std::optional<int> code;
    for (;;) {
        const auto deadline = os.now() + 1s;
        // The test is whether poll() gave a code at all, not its value, so an exit code of 0 ends
        // the wait as well. Polling comes before the clock check, so an exit is still noticed when
        // the second is already over.
        while (!(code = child->poll()) && os.now() < deadline) {
            drain();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - os.now());
            // Draining may run past the deadline and leave zero or a negative rest, hence the
            // lower bound; the upper one keeps the pipes emptied and an exit noticed quickly. 980
            // ms left sleeps 50, 20 sleeps 20 and -3 sleeps 1.
            os.sleep(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50)));
        }
        if (code) break;
        // Walks the whole destination tree, which is why it runs once per outer round and not at
        // every poll. Files that were in dest beforehand are counted too.
        progress.set_done(_folder_size(dest));
    }
    // Both tools use 1 for a finish with warnings only, so it is accepted like 0.
    if (*code == 0 || *code == 1) return;
    // The child's last words may still be on their way through the pipe when its end is seen:
    // gather until the error output has been quiet for a moment (bounded, should a grandchild
    // hold the pipe open).
    const auto settle_end = os.now() + 2s;
    int quiet = 0;
    while (quiet < 3 && os.now() < settle_end) {
        const std::size_t before = errors.size();
        drain();
        // Three reads in a row must bring nothing, about 60 ms of silence; new output starts the
        // count again.
        quiet = errors.size() == before ? quiet + 1 : 0;
        os.sleep(20ms);
    }
    // Trimming the buffer by bytes can split a character at its front, so invalid UTF-8 is dropped
    // before the last 300 characters are taken.
    const std::string text = strip(drop_invalid_utf8(errors));
    throw Refused(RefusalKind::bad_input, FAILED + last_characters(text, 300));
}

}  // namespace qv::sources
