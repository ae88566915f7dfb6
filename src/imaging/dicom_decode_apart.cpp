// Compressed files handed to the helper program, a few processes at once.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include "core/files.h"
#include "core/standing.h"
#include "imaging/dicom_decode.h"
#include "platform/platform.h"

namespace qv::imaging {

namespace {

// Helpers at once: enough to decode a series of a few hundred compressed slices in a few seconds,
// few enough to leave the machine's other work its cores.
constexpr std::size_t MAX_HELPERS = 4;
// Files a helper takes at least: each helper costs a process start.
constexpr std::size_t FILES_PER_HELPER = 16;
// A helper's time: a start, then a generous allowance per file (a large JPEG 2000 frame decodes in
// well under a second). A decoder that never ends is ended with its helper.
constexpr std::chrono::seconds HELPER_START{30};
constexpr std::chrono::seconds PER_FILE{5};

}  // namespace

std::string decoder_name() {
#ifdef _WIN32
    return "quorvane-decode.exe";
#else
    return "quorvane-decode";
#endif
}

bool decodes_apart(const std::vector<std::string>& names) {
    if (names.empty()) return true;
    platform::Platform& os = platform::current();
    const std::size_t helpers =
        std::clamp<std::size_t>((names.size() + FILES_PER_HELPER - 1) / FILES_PER_HELPER, 1, MAX_HELPERS);
    static std::atomic<unsigned> lists{0};
    const std::string program = utf8_text(os.program_dir() / path_from_utf8(decoder_name()));
    std::atomic<bool> all{true};
    run_standing(helpers, [&](std::size_t h) {
        std::string list;
        std::size_t files = 0;
        for (std::size_t i = h; i < names.size(); i += helpers, ++files) list += names[i] + '\0';
        const std::filesystem::path list_file =
            os.temp_dir() / ("qv-decode-" + std::to_string(os.current_pid()) + "-" + std::to_string(lists++) + ".txt");
        write_atomic(list_file, list);
        platform::ProcessSpec spec;
        spec.argv = {program};
        spec.env_extra[DECODE_LIST] = utf8_text(list_file);
        platform::ProcessResult result;
        try {
            result = os.run(spec, HELPER_START + PER_FILE * static_cast<long>(files));
        } catch (const std::system_error& e) {
            std::error_code ignored;
            std::filesystem::remove(list_file, ignored);
            throw std::runtime_error("The decoder " + program + " cannot be started: " + e.what());
        }
        std::error_code ignored;
        std::filesystem::remove(list_file, ignored);
        if (result.timed_out || result.exit_code != 0) all = false;
    });
    return all;
}

}  // namespace qv::imaging
