/*
 * Finds the browser for PDF output through the platform in force, so an installed fake steers the
 * search, and picks its extra flags from the process's real user id.
 */
#include "platform/pdf_printer.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qv::platform {

std::optional<fs::path> find_pdf_printer() {
    Platform& os = current();
#ifdef _WIN32
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
        auto folder = os.env(name);
        if (!folder || folder->empty()) continue;
        fs::path edge = path_from_utf8(*folder) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
        // The error_code overload turns an unreadable folder into false, so the search moves on.
        std::error_code error;
        if (fs::is_regular_file(edge, error)) return edge;
    }
    return std::nullopt;
#else
    return os.find_on_path("chromium");
#endif
}

std::vector<std::string> pdf_printer_flags() {
#ifdef _WIN32
    return {};
#else
    if (::geteuid() == 0) return {"--no-sandbox"};
    return {};
#endif
}

}  // namespace qv::platform
