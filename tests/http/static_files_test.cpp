// File validators and the conditional-request rule of the static folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "fixtures/files/temp_folder.h"
#include "http/static_files.h"

namespace qv::http::detail {
namespace {

namespace fs = std::filesystem;

TEST(FileFacts, TagAndDateAsTheOriginalsFileAnswersWroteThem) {
    // Expected values from Python: md5(str(os.stat(f).st_mtime) + "-" + str(size)) and
    // email.utils.formatdate(st_mtime, usegmt=True), for a 34-byte file.
    struct Case {
        // Nanoseconds since the Unix epoch, so a case can miss a whole second by a single
        // nanosecond.
        std::int64_t mtime_ns;
        const char* etag;
        const char* date;
    };
    const Case cases[] = {
        {1703123456123456789, "\"6369fb2da4ceffd0cbed3b977d6ff1df\"", "Thu, 21 Dec 2023 01:50:56 GMT"},
        {1700000000000000000, "\"90b5574670226805b73fb75f393996cb\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
        // The float of this time rounds up to the next whole second, and so does the date.
        {1699999999999999999, "\"90b5574670226805b73fb75f393996cb\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
    };
    const qv::testing::TempFolder scratch("qv-facts");
    const fs::path file = scratch / "facts.txt";
    std::ofstream(file) << std::string(34, 'a');
    // One file serves all cases: its 34 bytes stay as they are and just the time is set anew, so a
    // changed tag comes from the time alone.
    for (const auto& c : cases) {
        auto when = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(c.mtime_ns));
        // file_clock may count from another epoch than the system clock, so the time has to go
        // through from_sys before it is a file time.
        fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
        auto facts = file_facts(file);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->size, 34u);
        // Doubles near 1.7e9 lie about 2.4e-7 seconds apart, so 1699999999.999999999 becomes
        // 1700000000.0 and the last two cases share one tag.
        EXPECT_EQ(facts->etag, c.etag) << c.mtime_ns;
        EXPECT_EQ(facts->last_modified, c.date) << c.mtime_ns;
    }
    fs::remove(file);
    EXPECT_FALSE(file_facts(file));
    EXPECT_FALSE(file_facts(scratch.path())) << "a folder is no file";
}

TEST(FileFacts, ContentTypesBySuffix) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The suffix is matched without regard to case (a.CSS), and an unknown suffix or none at all
    // falls back to text/plain.
    const Case cases[] = {
        {"a.js", "text/javascript; charset=utf-8"}, {"a.CSS", "text/css; charset=utf-8"},
        {"a.html", "text/html; charset=utf-8"},     {"a.png", "image/png"},
        {"a.svg", "image/svg+xml"},                 {"a.woff2", "font/woff2"},
        {"a.json", "application/json"},             {"icon.ico", "image/vnd.microsoft.icon"},
        {"a.unknown", "text/plain; charset=utf-8"}, {"noext", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(FileFacts, HttpDatesReadBack) {
    // Results are seconds since the epoch, so zero is a real answer here and not a failed parse.
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(parse_http_date("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
    // A leap day: its midnight is 1078012800, and 12:00:01 adds 43201 seconds.
    EXPECT_EQ(parse_http_date("Sun, 29 Feb 2004 12:00:01 GMT"), 1078056001);
    EXPECT_FALSE(parse_http_date("yesterday"));
    EXPECT_FALSE(parse_http_date("Tue, 14 Foo 2023 22:13:20 GMT"));
}

}  // namespace
}  // namespace qv::http::detail
