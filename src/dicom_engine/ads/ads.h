#pragma once
// Announcement cards from the maker's service: the validated list and the hide preference kept in
// the folder "ads" of the per-user data folder, one picture file per card fetched in the background,
// and the routes that list the cards, serve their pictures, open their links and store the hide
// preference. A card counts as shown only once its picture is on disk.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::http {
class Router;
}

namespace qv::ads {

constexpr std::size_t MOST = 3145728;     // bytes of the largest picture kept
constexpr int DEFAULT_SECONDS = 8;        // display time when the service gives none
constexpr int FEWEST_SECONDS = 3;
constexpr int MOST_SECONDS = 120;
constexpr std::size_t MOST_LIST = 131072; // bytes of the service's list answer

// NAME: "ad-", 16 lower-case hexadecimal digits, "." and png, jpg or webp, as the whole text.
bool is_name(std::string_view name);
// LINK: "https://" and 3 to 500 characters none of which is white space, "<", ">", '"' or "'".
bool is_link(std::string_view link);
// TYPES: the media type of a picture name's extension ("image/png", "image/jpeg", "image/webp").
std::string media_type(std::string_view name);

// The unit's router: GET /ads/list, GET /ads/img/{name}, POST /ads/open, POST /ads/hide.
http::Router router();

}  // namespace qv::ads
