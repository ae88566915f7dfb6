// Any bytes as the service's announcement list: parsed as the program parses the answer, then
// cleaned into cards. Every card kept is well formed, and the stored form reads back as the same cards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "dicom_engine/ads/ads.h"
#include "dicom_engine/ads/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > qv::ads::MOST_LIST) return 0;
    qv::Json list;
    if (!qv::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), list)) return 0;
    const qv::Json cards = qv::ads::clean(list);
    for (const qv::Json& card : cards) {
        const int seconds = card["seconds"].get<int>();
        if (!qv::ads::is_name(card["image"].get<std::string>()) || !qv::ads::is_link(card["link"].get<std::string>()) ||
            seconds < qv::ads::FEWEST_SECONDS || seconds > qv::ads::MOST_SECONDS || !card["id"].is_number_integer())
            __builtin_trap();
    }
    qv::Json stored;
    if (!qv::parse_strict(qv::dump_python(cards, true), stored) || qv::ads::clean(stored) != cards) __builtin_trap();
    return 0;
}
