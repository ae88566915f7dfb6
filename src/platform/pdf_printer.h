#pragma once
// The browser that prints report pages to PDF headless: Microsoft Edge on Windows, Debian's
// chromium elsewhere (it takes the same flags).
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {

// Windows: msedge.exe under "Microsoft\Edge\Application" of ProgramFiles(x86), ProgramFiles and
// LOCALAPPDATA, in that order (unset or empty values skipped). Elsewhere: "chromium" on PATH.
std::optional<fs::path> find_pdf_printer();

// Flags the printer needs on this system beyond the printing ones: Chromium refuses to run as root
// with its sandbox, so "--no-sandbox" is given exactly when this process runs as root.
std::vector<std::string> pdf_printer_flags();

}  // namespace qv::platform
