#pragma once
// Files as answers: content types by suffix, the validators (Last-Modified, ETag) and the
// conditional-request rule of the static mounts. Private to src/http.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/http.h"

namespace qv::http::detail {

// The media type of a file name's suffix ("text/css; charset=utf-8", "image/png", ...);
// "text/plain; charset=utf-8" for an unknown one.
std::string content_type_for(const std::filesystem::path& name);

struct FileFacts {
    std::uint64_t size = 0;
    std::string last_modified;  // "Mon, 21 Dec 2026 05:48:25 GMT"
    std::string etag;           // "\"<md5 hex>\"" of the modification time and size
};
// Facts of a regular file; none when it is no regular file or cannot be read.
std::optional<FileFacts> file_facts(const std::filesystem::path& file);

// True when the request's If-None-Match names the tag, or its If-Modified-Since is not before the
// file's modification time.
bool not_modified(const Request& request, const FileFacts& facts);

// Seconds since 1970 of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); none when unreadable.
std::optional<std::int64_t> parse_http_date(const std::string& text);

}  // namespace qv::http::detail
