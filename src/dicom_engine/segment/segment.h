#pragma once
// The segments of the loaded volume: jaw bones, teeth and regions painted with the brush, each a
// placed mask with its name and colour, in one store per volume file, with the undo history of the
// user's edits.
//
// Frames: masks are [z, y, x]; spacing, first and every point are (x, y, z) in volume mm, first being
// the centre of mask element [0, 0, 0].
//
// Locking: the store is process-wide. Every function below that takes no Store reaches it under the
// one store lock itself; the functions that take a `Store&` expect the caller to hold that lock
// (inside `with_store`). Masks are never written once they are in a record: a stroke builds a new
// mask and swaps the pointer, so a reader that copied a record under the lock may draw it outside.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/array.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/bone_seg/bone_seg.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::http {
class Router;
}

namespace qv::segment {

// The segment routes, in the order the front end's table lists them.
http::Router router();

using imaging::Mask3;
using imaging::PlacedMask;
using imaging::Point3;
using teeth_seg::ArchCurve;

constexpr std::size_t UNDO_STEPS = 20;  // undo entries a store keeps
constexpr int OUTLINE_PX = 2;           // width of the drawn outlines, in pixels
inline const std::string DRAWN_COLOUR = "#7FD8A6";

// The bone kinds with their display names and colours, in list order.
struct BoneKind {
    const char* kind;
    const char* name;
    const char* colour;
};
inline constexpr BoneKind BONE_KINDS[] = {
    {"maxilla", "Maxilla", "#E9D8B4"},
    {"mandible", "Mandible", "#D8BE8E"},
    {"custom", "Custom", "#9FB8D8"},
};
// The entry of a bone kind; null for "tooth", "drawn" and anything else.
const BoneKind* bone_kind(std::string_view kind);

struct Record {
    std::int64_t id = 0;
    std::string kind;                   // "maxilla", "mandible", "custom", "drawn" or "tooth"
    std::optional<int> fdi;             // teeth only
    std::string name;
    std::string color;                  // "#" and six hex digits
    std::shared_ptr<const Mask3> mask;  // never null in a stored record
    Spacing spacing{};
    Point3 first{};
    std::string version;                // 8 hex digits, renewed whenever mask or first change
    std::int64_t voxels = 0;            // set voxels of `mask`, counted when the mask was set

    PlacedMask placed() const { return {*mask, spacing, first}; }
};

// What an undo puts back.
struct Deleted {
    Record record;
};
struct Created {
    std::int64_t id = 0;
};
// The mask before a stroke, with the grid it was on: the record may have been replaced by an
// automatic route on another grid since, and the undo must give back a consistent record.
struct MaskChange {
    std::int64_t id = 0;
    std::shared_ptr<const Mask3> mask;
    Spacing spacing{};
    Point3 first{};
    std::int64_t voxels = 0;
};
using UndoEntry = std::variant<Deleted, Created, MaskChange>;

struct Store {
    std::vector<Record> segs;  // in the order the records were put in
    std::int64_t next = 1;     // only grows
    std::deque<UndoEntry> undo;

    Record* find(std::int64_t id);
    const Record* find(std::int64_t id) const;
};

// One line of the segment list.
struct Item {
    std::int64_t id = 0;
    std::string kind;
    std::optional<int> fdi;
    std::string name, color;
    double mm3 = 0.0;  // rounded to 0.1
    std::string version;
};
struct SegmentList {
    std::vector<Item> segments;
    bool can_undo = false;
};

// ---- The store, under its lock --------------------------------------------------------------------
// The store of `key` (the volume file of the current request, none without a volume); every store of
// another key is dropped first. Caller holds the lock.
Store& _store(const std::optional<std::string>& key);
// The key of the current case's volume.
std::optional<std::string> store_key(const sessions::Volume* volume);

std::mutex& store_lock();
// Runs f(store) on the current volume's store under the store lock and returns what f returns.
template <class F>
decltype(auto) with_store(F&& f) {
    const auto volume = sessions::current_volume();
    std::lock_guard<std::mutex> hold(store_lock());
    return f(_store(store_key(volume.get())));
}

inline const std::string CT_CHANGED = "The CT was changed while this was computed: run it again.";
// Refused (conflict) CT_CHANGED unless `volume` (null: none) is still the current case's volume.
void require_current(const sessions::Volume* volume);
// The same for a volume snapshot the caller has already read. A snapshot that is no longer its
// case's volume (another CT was loaded while the route computed) is refused before the store is
// touched: its results would otherwise replace the new volume's segments and undo history. The
// check is made under the store lock, so no request on a newer volume comes between it and f.
template <class F>
decltype(auto) with_store(const sessions::Volume* volume, F&& f) {
    std::lock_guard<std::mutex> hold(store_lock());
    require_current(volume);
    return f(_store(store_key(volume)));
}

// ---- Records and list (caller holds the lock) -------------------------------------------------------
// "#%02x%02x%02x".
std::string _hex(int r, int g, int b);
std::string _hex(const std::array<int, 3>& rgb);
// A fresh version: the first 8 hex digits of a random UUID.
std::string new_version();
// The mask cropped to its set voxels plus `pad` on each side; none when nothing is set.
std::optional<PlacedMask> _tight(const PlacedMask& mask, int pad = 2);
// Stores the placed mask as a segment of `kind` (a bone kind, or "tooth" with its `fdi`), replacing
// the first record of the same kind (and number) under its id, name and colour; a new tooth takes
// the colour of its FDI number. Returns the id, or none (store unchanged) when the mask is empty.
std::optional<std::int64_t> add(Store& store, const std::string& kind, const PlacedMask& mask,
                                 std::optional<int> fdi = std::nullopt);
// The record of `sid`; Refused (not found) "That segment no longer exists." when there is none.
Record& _get(Store& store, std::int64_t sid);
SegmentList list_segments(const Store& store);
void _push_undo(Store& store, UndoEntry entry);

// Locked forms for other modules.
std::optional<std::int64_t> add(const std::string& kind, const PlacedMask& mask,
                                 std::optional<int> fdi = std::nullopt);
SegmentList list_segments();

// ---- Volume ----------------------------------------------------------------------------------------
// The grey level at `level` percent of the display window: lo + level / 100 * (hi - lo).
double _grey(const sessions::Volume& volume, double level);

// The CT as the automatic routes take it: the full array and spacing as stored and the shrunk copy
// as 32-bit floats, from one snapshot. Refused (bad input) sessions::NO_VOLUME without a volume.
struct Ct {
    std::shared_ptr<const sessions::Volume> volume;
    AnyArray3 full;
    Spacing spacing{};
    Array3<float> small;
};
Ct take_ct();
// The same from a snapshot the route has already read (not null).
Ct take_ct(std::shared_ptr<const sessions::Volume> volume);
// Tests only: when set, runs on the route's thread each time a route has taken its CT with take_ct,
// before it computes, so that a test can load another CT into the case at that moment.
void set_ct_taken_hook(std::function<void()> hook);

// The lower arch of the automatic detection in volume mm; none when nothing was found or there is
// no volume. Never the arch the user drew. The first form reads the current case's volume, the
// second the snapshot a route already holds.
std::optional<ArchCurve> arch_curve();
std::optional<ArchCurve> arch_curve(const Ct& ct);

// ---- Tooth segments ---------------------------------------------------------------------------------
// An FDI number: quadrant (tens, rounded toward minus infinity) 1 to 8 and position 1 to 8.
bool valid_fdi(std::int64_t fdi);
// A valid FDI number, the next tooth away from the midline and the next toward it (for a central
// incisor the one across the midline of the same jaw), in that order.
std::vector<int> neighbours(int fdi);

// Runs the automatic teeth segmentation on the CT (with the AI label volume when given) and stores
// every FDI number it labels, or those in `only` when it is not empty, as a tooth segment. Answers
// the numbers stored, ascending. `times`, when given, receives the steps' seconds.
std::vector<int> store_all_teeth(const Ct& ct, const std::vector<int>& only, const teeth_seg::AiLabels* ai = nullptr,
                                 teeth_seg::TeethTimes* times = nullptr);

// ---- Editing (caller holds the lock) --------------------------------------------------------------
// The segment holding point p: teeth first, then the rest, each in store order; none when no mask
// holds it.
const Record* segment_at(const Store& store, const Point3& p);

struct BrushStroke {
    std::optional<std::int64_t> id;
    std::vector<Point3> points;  // at least one, finite
    double radius = 1.5;         // mm, already clipped to 0.3..8.0
    bool erase = false;
};
struct BrushResult {
    std::optional<std::int64_t> id;
    std::int64_t changed = 0;
};
constexpr double BRUSH_MIN_MM = 0.3, BRUSH_MAX_MM = 8.0;
// Paints or erases one stroke. `volume` is the snapshot of the request (null without a volume):
// it sizes a new drawn segment and bounds how far a stroke may reach.
BrushResult brush(Store& store, const sessions::Volume* volume, const BrushStroke& stroke);

// Undoes the newest entry; Refused (bad input) "Nothing to undo." when there is none.
void undo(Store& store);

// ---- Training samples -----------------------------------------------------------------------------
// A crop of the CT around the tooth segments at the teeth's working voxel size, with the FDI number of
// the tooth at each of its voxels (0 where none; the later record wins where teeth meet).
struct TrainingSample {
    Array3<std::int16_t> image;   // [z, y, x], grey values clipped to int16, fractions dropped
    Array3<std::uint8_t> labels;  // the same grid
    Spacing spacing{};            // the crop's voxel size
    Point3 first{};               // volume mm of the crop's voxel [0, 0, 0]
    std::vector<int> teeth;       // the FDI numbers of the records, ascending
};
// `teeth` are tooth records in store order (at least one). Each crop voxel reads the tooth masks at
// its own centre, so a solid tooth stays solid whatever the two grids' offset or voxel sizes.
TrainingSample training_sample(const std::vector<Record>& teeth, const AnyArray3& full, const Spacing& sp);

// ---- Outlines -------------------------------------------------------------------------------------
// The outline band of `on`: set pixels within `width` steps (up, down, left, right) of a clear pixel;
// outside the image counts as set.
Image2<std::uint8_t> _edge(const Image2<std::uint8_t>& on, int width);

struct Plane {
    Point3 o{}, u{}, v{};
    double ph = 1.0, pv = 1.0;
    std::int64_t w = 1, h = 1;
};
constexpr std::int64_t OVERLAY_MAX_PX = 1600;
// The RGBA image (h x w x 4, row 0 on top) of the outlines of `records` on the plane, teeth drawn
// last. w and h are clipped to 1..OVERLAY_MAX_PX; the plane's numbers must be finite.
struct Rgba {
    std::size_t rows = 0, cols = 0;
    std::vector<std::uint8_t> pixels;
};
Rgba overlay(const std::vector<Record>& records, const Plane& plane);

}  // namespace qv::segment
