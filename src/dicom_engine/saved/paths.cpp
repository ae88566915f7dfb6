#include "dicom_engine/saved/saved.h"

#include <vector>

#include "platform/platform.h"

namespace qv::saved {

std::string plain_path(const std::string& text, PathStyle style) {
    const bool windows = style == PathStyle::windows;
    const char separator = windows ? '\\' : '/';
    std::string work = text;
    std::string root;
    std::size_t at = 0;
    if (windows) {
        for (char& c : work)
            if (c == '/') c = '\\';
        bool share = false;
        // A drive ("C:") or a share ("\\server\share") stays as the root it names.
        if (work.size() >= 2 && work[1] == ':') {
            root = work.substr(0, 2);
            at = 2;
        } else if (work.rfind("\\\\", 0) == 0) {
            std::size_t server_end = work.find('\\', 2);
            std::size_t share_end =
                server_end == std::string::npos ? std::string::npos : work.find('\\', server_end + 1);
            root = work.substr(0, share_end);
            at = share_end == std::string::npos ? work.size() : share_end;
            share = true;
        }
        // A share's root always ends in its separator, as it does for Python.
        if (share || (at < work.size() && work[at] == '\\')) {
            root.push_back('\\');
            while (at < work.size() && work[at] == '\\') ++at;
        }
    } else {
        while (at < work.size() && work[at] == '/') ++at;
        // POSIX keeps exactly two leading slashes apart; one or three and more mean the root.
        if (at == 2) root = "//";
        else if (at > 0) root = "/";
    }
    std::vector<std::string> parts;
    std::size_t begin = at;
    for (std::size_t i = at; i <= work.size(); ++i) {
        if (i == work.size() || work[i] == separator) {
            std::string part = work.substr(begin, i - begin);
            if (!part.empty() && part != ".") parts.push_back(part);
            begin = i + 1;
        }
    }
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(separator);
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string plain_path(const std::string& text) { return plain_path(text, platform::path_style()); }

}  // namespace qv::saved
