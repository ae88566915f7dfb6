/*
 * Works out how a file is described in an HTTP answer and whether a client's copy is still
 * current. file_facts reads size and modification time from disk and makes both validators from
 * one rounded time, as a date text and as a hash. not_modified compares the request's headers with
 * those facts, reading the date text back through parse_http_date. The date helpers convert
 * between seconds and civil dates by integer arithmetic, so no time zone or locale enters. Nothing
 * is cached: each call to file_facts asks the file system again.
 */
#include "http/static_files.h"

#include <array>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <system_error>

#include "core/files.h"

namespace qv::http::detail {

namespace fs = std::filesystem;

std::string content_type_for(const fs::path& name) {
    // Python's own table of types, which the front end's pages and their caches were made against.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},      {".htm", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"},  {".mjs", "text/javascript"},  {".json", "application/json"},
        {".txt", "text/plain"},      {".xml", "text/xml"},         {".csv", "text/csv"},
        {".png", "image/png"},       {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},       {".svg", "image/svg+xml"},    {".webp", "image/webp"},
        {".bmp", "image/bmp"},       {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
        {".otf", "font/otf"},        {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
        {".zip", "application/zip"}, {".mp4", "video/mp4"},        {".webm", "video/webm"},
        {".stl", "model/stl"},       {".obj", "model/obj"},        {".gz", "application/gzip"},
    };
    // Only the last suffix counts, so "a.tar.gz" is looked up as ".gz", and a name such as ".html"
    // has no suffix at all and ends as plain text.
    std::string suffix = name.extension().string();
    for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(suffix);
    std::string type = it == types.end() ? "text/plain" : it->second;
    // Only text/ types get the charset; JSON and SVG go out without one.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    return type;
}

namespace {

// Python's repr of a float below 1e16: the shortest text that reads back, with ".0" when whole.
std::string python_float(double value) {
    // Without a precision, to_chars writes the fewest digits that read back as the same double:
    // 1700000000.5 stays as it is, while 1700000000 has no point and gets ".0". The text is hashed
    // into the ETag, so any change of format changes every tag.
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string http_date(std::int64_t seconds) {
    // Division rounds down, also before 1970, so rest stays within 0 to 86399: -1 second gives day
    // -1 and 23:59:59.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t rest = seconds - days * 86400;
    // civil_from_days
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365, which keeps yoe within 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
    // civil year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // days % 7 can be as low as -6; adding 11 keeps the index positive and maps day 0 to 4, "Thu".
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT", DAYS[weekday], d, MONTHS[m - 1],
                  static_cast<long long>(y), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(const std::string& text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT" (the form every current browser sends back).
    char day_name[4] = {}, month_name[4] = {}, zone[8] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The widths leave room for the ending zero in each array. Seven fields are enough, so the
    // zone may be missing, and its text is not looked at. The day name is not compared with the
    // date either.
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", day_name, &day, month_name, &year, &hour, &minute,
                    &second, zone) < 7)
        return std::nullopt;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::string(month_name) == MONTHS[i]) month = i + 1;
    // Seconds of 60 and 61 pass, which leaves room for leap seconds.
    if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

// The error_code overloads do not throw for file system errors, so a file that vanishes between
// two of these calls gives none. Links are followed: a link to a regular file counts as one.
std::optional<FileFacts> file_facts(const fs::path& file) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    auto written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    std::int64_t ns = since_epoch.count();
    // Rounds down so that nsec is never negative: -1 ns becomes second -1 and 999999999 ns.
    std::int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    std::int64_t nsec = ns - sec * 1000000000;
    // The modification time as a float of seconds, as the front end's cache checks expect it.
    double mtime = static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
    FileFacts facts;
    facts.size = size;
    // The date is of the float too, so that it always agrees with the tag.
    facts.last_modified = http_date(static_cast<std::int64_t>(std::floor(mtime)));
    // The quotes are part of the stored tag, and not_modified compares with them included.
    facts.etag = "\"" + md5_hex(python_float(mtime) + "-" + std::to_string(size)) + "\"";
    return facts;
}

// Either header alone is enough for true; a request with neither gives false.
bool not_modified(const Request& request, const FileFacts& facts) {
    if (auto tags = request.header("if-none-match")) {
        std::size_t start = 0;
        for (;;) {
            // The tag is hex digits in quotes and holds no comma, so splitting the list there
            // cannot cut it.
            std::size_t comma = tags->find(',', start);
            std::string tag = tags->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Blanks and the weak marker are stripped from both ends, character by character.
            auto keep = [](char c) { return c != ' ' && c != 'W' && c != '/'; };
            // W/"abc" becomes "abc" with its quotes; stripping stops at a quote. An empty entry
            // ends empty and matches nothing.
            std::size_t b = 0, e = tag.size();
            while (b < e && !keep(tag[b])) ++b;
            while (e > b && !keep(tag[e - 1])) --e;
            if (tag.substr(b, e - b) == facts.etag) return true;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // Both sides are whole seconds, so a client that sends back the Last-Modified it was given
    // compares equal. An unreadable date counts as no match.
    if (auto since = request.header("if-modified-since")) {
        auto asked = parse_http_date(*since);
        auto modified = parse_http_date(facts.last_modified);
        if (asked && modified && *asked >= *modified) return true;
    }
    return false;
}

}  // namespace qv::http::detail
