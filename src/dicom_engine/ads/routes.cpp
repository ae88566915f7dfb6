// The announcement routes: the card list, the pictures, opening a card's link in the default
// browser and the hide preference. No check of the caller; nothing here depends on the case.
#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/ads/routes.h"
#include "http/http.h"
#include "platform/platform.h"

namespace qv::ads {

using http::Request;
using http::Response;

namespace {

struct AdOpen {
    std::int64_t id = 0;
    static void read(http::RecordReader& r, AdOpen& self) { r.field("id", self.id); }
};

struct AdHide {
    bool hidden = false;
    static void read(http::RecordReader& r, AdHide& self) { r.field("hidden", self.hidden); }
};

Json list_answer(const Store& store) {
    Json prefs = _read(store.prefs(), Json::object());
    bool hidden = prefs.is_object() && prefs.contains("hidden") && truthy(prefs["hidden"]);
    Json cards = Json::array();
    for (const Json& item : _ads(store))
        cards.push_back(Json{{"id", item["id"]}, {"src", "/ads/img/" + item["image"].get<std::string>()},
                             {"seconds", item["seconds"]}});
    return Json{{"ads", cards}, {"can_hide", true}, {"hidden", hidden}};
}

Response ads_list(const Store& store) {
    // The service is asked once per run, in the background; this answer never waits for it.
    refresh(store);
    return Response::json(list_answer(store));
}

Response ads_image(const Store& store, const Request& request) {
    const std::string& name = request.path_params.at("name");
    std::error_code error;
    if (!is_name(name) || !fs::is_regular_file(store.dir / name, error)) throw HttpError(404, "Not found.");
    Response r = Response::file_at(platform::utf8_text(store.dir / name), media_type(name));
    r.headers.push_back({"Cache-Control", "no-cache"});
    return r;
}

Response ads_open(const Store& store, const AdOpen& body) {
    for (const Json& item : _ads(store)) {
        if (item["id"] != body.id) continue;
        // The link is a stored, validated one; the front end names only the id.
        platform::current().open_default_browser(item["link"].get<std::string>());
        return Response::json(Json{{"ok", true}});
    }
    throw HttpError(404, "This ad is not shown any more.");
}

Response ads_hide(const Store& store, const AdHide& body) {
    {
        std::lock_guard lock(*store.lock);
        _write(store, store.prefs(), Json{{"hidden", body.hidden}});
    }
    return Response::json(list_answer(store));
}

}  // namespace

http::Router router(const Store& store) {
    http::Router r;
    r.get("/ads/list",        [store](Request&) { return ads_list(store); });
    r.get("/ads/img/{name}",  [store](Request& request) { return ads_image(store, request); });
    r.post<AdOpen>("/ads/open", [store](Request&, const AdOpen& body) { return ads_open(store, body); });
    r.post<AdHide>("/ads/hide", [store](Request&, const AdHide& body) { return ads_hide(store, body); });
    return r;
}

http::Router router() { return router(Store::built_in()); }

}  // namespace qv::ads
