#include "dicom_engine/saved/paths.h"

#include <vector>

namespace qv::saved {

std::string path_text(const std::filesystem::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string plain_path(const std::string& text) {
#ifdef _WIN32
    const char separator = '\\';
    std::string work = text;
    for (char& c : work)
        if (c == '/') c = '\\';
    // A drive ("C:") or a share ("\\server\share") stays as the root it names.
    std::string root;
    std::size_t at = 0;
    if (work.size() >= 2 && work[1] == ':') {
        root = work.substr(0, 2);
        at = 2;
    } else if (work.rfind("\\\\", 0) == 0) {
        std::size_t server_end = work.find('\\', 2);
        std::size_t share_end = server_end == std::string::npos ? std::string::npos : work.find('\\', server_end + 1);
        root = work.substr(0, share_end);
        at = share_end == std::string::npos ? work.size() : share_end;
    }
    if (at < work.size() && work[at] == '\\') {
        root.push_back('\\');
        while (at < work.size() && work[at] == '\\') ++at;
    }
#else
    const char separator = '/';
    const std::string& work = text;
    std::string root;
    std::size_t at = 0;
    while (at < work.size() && work[at] == '/') ++at;
    // POSIX keeps exactly two leading slashes apart; one or three and more mean the root.
    if (at == 2) root = "//";
    else if (at > 0) root = "/";
#endif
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

}  // namespace qv::saved
