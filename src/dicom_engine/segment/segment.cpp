// The segment store and its records: adding and replacing segments, the list, the undo history.
#include "dicom_engine/segment/segment.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/numeric.h"
#include "dicom_engine/auto_arch/auto_arch.h"

namespace qv::segment {

namespace {

// The one store there is: the segments of the volume of the latest request.
struct Current {
    // Made by store_key from the volume's file; it has no value when no volume is loaded.
    std::optional<std::string> key;
    std::unique_ptr<Store> store;
};
// A local static is built on first use, so it does not depend on the order in which globals are
// initialised.
Current& current() {
    static Current c;
    return c;
}

// Sets the order of the list: jaws first, teeth near the end, and a kind not named here last with
// 5.
int kind_rank(const std::string& kind) {
    static const char* const order[] = {"maxilla", "mandible", "custom", "drawn", "tooth"};
    for (int i = 0; i < 5; ++i)
        if (kind == order[i]) return i;
    return 5;
}

}  // namespace

// Null means the kind is not in the bone table; callers use that both to refuse a request and to
// choose a default name.
const BoneKind* bone_kind(std::string_view kind) {
    for (const BoneKind& b : BONE_KINDS)
        if (kind == b.kind) return &b;
    return nullptr;
}

// The pointer leads into `segs`, so use it before records are added or removed.
Record* Store::find(std::int64_t id) {
    for (Record& r : segs)
        if (r.id == id) return &r;
    return nullptr;
}
const Record* Store::find(std::int64_t id) const { return const_cast<Store*>(this)->find(id); }

// Not recursive: code that already holds it must not lock it again.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

// Compares objects, not file names, so another Volume object made from the same file also counts
// as a change. Null matches when no volume is loaded.
void require_current(const sessions::Volume* volume) {
    if (sessions::current_volume().get() != volume) throw Refused(RefusalKind::conflict, CT_CHANGED);
}

std::optional<std::string> store_key(const sessions::Volume* volume) {
    if (!volume) return std::nullopt;
    return volume->file;
}

Store& _store(const std::optional<std::string>& key) {
    Current& c = current();
    // A different key discards the old store with its undo history: going from volume A to B and
    // back to A starts empty. References from an earlier call do not survive that.
    if (!c.store || c.key != key) {
        c.key = key;
        c.store = std::make_unique<Store>();
    }
    return *c.store;
}

std::string _hex(int r, int g, int b) {
    // Room for "#", six digits and the final zero. The masks below keep each part to two digits,
    // so 300 is written as 2c.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", r & 0xff, g & 0xff, b & 0xff);
    return text;
}

std::string _hex(const std::array<int, 3>& rgb) { return _hex(rgb[0], rgb[1], rgb[2]); }

std::string new_version() { return uuid4_hex().substr(0, 8); }

std::optional<PlacedMask> _tight(const PlacedMask& mask, int pad) { return imaging::tight(mask, pad); }

std::optional<std::int64_t> add(Store& store, const std::string& kind, const PlacedMask& mask, std::optional<int> fdi) {
    auto crop = _tight(mask, 2);
    // Leaves before an id is used or a record touched, so an empty result does not disturb an
    // existing segment.
    if (!crop) return std::nullopt;
    const bool tooth = kind == "tooth";
    Record record;
    Record* match = nullptr;
    // Teeth match by number, other kinds by kind alone, so adding tooth 36 again replaces the
    // first one while tooth 37 gets its own record.
    for (Record& r : store.segs)
        if (r.kind == kind && (!tooth || r.fdi == fdi)) {
            match = &r;
            break;
        }
    if (match) {
        // Id, name and colour carry over, so a user's renaming survives a new segmentation.
        record.id = match->id;
        record.name = match->name;
        record.color = match->color;
    } else {
        record.id = store.next++;
        if (tooth) {
            record.name = "Tooth " + std::to_string(fdi.value_or(0));
            record.color = _hex(teeth_seg::colour(fdi.value_or(0)));
        } else if (const BoneKind* b = bone_kind(kind)) {
            record.name = b->name;
            record.color = b->colour;
        }
    }
    record.kind = kind;
    record.fdi = tooth ? fdi : std::nullopt;
    // Must be counted before the next line moves the array away.
    record.voxels = imaging::count_set(crop->array);
    // Shared and const: copies of a record are cheap, and a reader holding the old mask keeps it
    // intact when the record gets another.
    record.mask = std::make_shared<const Mask3>(std::move(crop->array));
    record.spacing = crop->spacing;
    record.first = crop->first;
    record.version = new_version();
    if (match)
        *match = std::move(record);
    else
        store.segs.push_back(std::move(record));
    // `record` has been moved from by now, so the id is read from the stored one.
    return match ? match->id : store.segs.back().id;
}

Record& _get(Store& store, std::int64_t sid) {
    if (Record* r = store.find(sid)) return *r;
    throw Refused(RefusalKind::not_found, "That segment no longer exists.");
}

SegmentList list_segments(const Store& store) {
    std::vector<const Record*> order;
    order.reserve(store.segs.size());
    for (const Record& r : store.segs) order.push_back(&r);
    // Pointers are sorted, not records, because segment_at depends on the store's own order.
    // Within a kind, teeth go by number and ties keep store order.
    std::stable_sort(order.begin(), order.end(), [](const Record* a, const Record* b) {
        const int ka = kind_rank(a->kind), kb = kind_rank(b->kind);
        if (ka != kb) return ka < kb;
        return a->fdi.value_or(0) < b->fdi.value_or(0);
    });
    SegmentList list;
    for (const Record* r : order) {
        // Voxel count times the volume of one voxel: 1000 voxels with 0.3 mm sides give 27 mm³.
        const double mm3 = static_cast<double>(r->voxels) * r->spacing[0] * r->spacing[1] * r->spacing[2];
        list.segments.push_back({r->id, r->kind, r->fdi, r->name, r->color, py_round(mm3, 1), r->version});
    }
    list.can_undo = !store.undo.empty();
    return list;
}

// New entries go to the back, where undo takes them; beyond UNDO_STEPS the oldest are dropped from
// the front.
void _push_undo(Store& store, UndoEntry entry) {
    store.undo.push_back(std::move(entry));
    while (store.undo.size() > UNDO_STEPS) store.undo.pop_front();
}

std::optional<std::int64_t> add(const std::string& kind, const PlacedMask& mask, std::optional<int> fdi) {
    return with_store([&](Store& s) { return add(s, kind, mask, fdi); });
}

SegmentList list_segments() {
    return with_store([](Store& s) { return list_segments(s); });
}

double _grey(const sessions::Volume& volume, double level) {
    // Linear and not clamped: with lo = -1000 and hi = 3000, level 65 gives 1600, and a level
    // above 100 lands above hi.
    return volume.lo + level / 100.0 * (volume.hi - volume.lo);
}

namespace {

Ct ct_of(std::shared_ptr<const sessions::Volume> volume) {
    Ct ct;
    // The parameter is empty after this move, so the lines below read through ct.volume, which
    // must not be null.
    ct.volume = std::move(volume);
    ct.full = ct.volume->array;
    ct.spacing = ct.volume->spacing;
    ct.small = as_float(ct.volume->small);
    return ct;
}

std::mutex hook_lock;
std::function<void()> ct_taken_hook;

}  // namespace

void set_ct_taken_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(hook_lock);
    ct_taken_hook = std::move(hook);
}

Ct take_ct(std::shared_ptr<const sessions::Volume> volume) {
    Ct ct = ct_of(std::move(volume));
    std::function<void()> hook;
    {
        // The hook is copied under the lock but called after its release, so it may itself call
        // set_ct_taken_hook without blocking.
        std::lock_guard<std::mutex> hold(hook_lock);
        hook = ct_taken_hook;
    }
    if (hook) hook();
    return ct;
}

Ct take_ct() { return take_ct(sessions::require_volume()); }

std::optional<ArchCurve> arch_curve(const Ct& ct) {
    if (!ct.volume || ct.small.empty()) return std::nullopt;
    const auto_arch::Proposal proposal = auto_arch::detect(ct.small, ct.volume->small_spacing, shape_of(ct.full)[0]);
    if (!proposal.found) return std::nullopt;
    ArchCurve curve;
    // The proposal is in voxel indices; multiplying by the full volume's spacing gives
    // millimetres, so slice 120 at 0.3 mm lies at 36 mm.
    curve.z = static_cast<double>(proposal.axial) * ct.spacing[2];
    for (const auto& p : proposal.points) curve.pts.push_back({p[0] * ct.spacing[0], p[1] * ct.spacing[1]});
    return curve;
}

std::optional<ArchCurve> arch_curve() {
    auto volume = sessions::current_volume();
    if (!volume) return std::nullopt;
    return arch_curve(ct_of(std::move(volume)));
}

const Record* segment_at(const Store& store, const Point3& p) {
    // Teeth are tried in the first pass and everything else in the second, so a tooth wins where
    // it overlaps a jaw. Within a pass, the first record in the store wins.
    for (int pass = 0; pass < 2; ++pass)
        for (const Record& r : store.segs) {
            if ((r.kind == "tooth") != (pass == 0)) continue;
            const Mask3& m = *r.mask;
            const std::array<std::size_t, 3> n{m.nx(), m.ny(), m.nz()};
            std::array<std::int64_t, 3> k{};
            bool inside = true;
            for (int a = 0; a < 3 && inside; ++a) {
                // Distance from the first voxel in voxel steps: 10.4 with a first voxel at 4 and
                // spacing 0.5 gives 12.8, which rounds to index 13.
                const double c = (p[a] - r.first[a]) / r.spacing[a];
                // A non-finite or far-off position holds no voxel (and is never cast).
                if (!(std::fabs(c) < 4.0e18)) {
                    inside = false;
                    break;
                }
                k[a] = rint_index(c);
                inside = k[a] >= 0 && k[a] < static_cast<std::int64_t>(n[a]);
            }
            // The mask is indexed z, y, x, the reverse of `k`; `inside` is tested first, so no
            // index outside the crop is read.
            if (inside && m(static_cast<std::size_t>(k[2]), static_cast<std::size_t>(k[1]), static_cast<std::size_t>(k[0])))
                return &r;
        }
    return nullptr;
}

void undo(Store& store) {
    if (store.undo.empty()) throw Refused(RefusalKind::bad_input, "Nothing to undo.");
    // Taken off the history before it is applied, so each entry is used once, even when its
    // segment is gone.
    UndoEntry entry = std::move(store.undo.back());
    store.undo.pop_back();
    if (auto* d = std::get_if<Deleted>(&entry)) {
        // Goes to the end of the store, not to its old position; list_segments still sorts it by
        // kind and number.
        store.segs.push_back(std::move(d->record));
    } else if (auto* c = std::get_if<Created>(&entry)) {
        std::erase_if(store.segs, [&](const Record& r) { return r.id == c->id; });
    } else if (auto* m = std::get_if<MaskChange>(&entry)) {
        if (Record* r = store.find(m->id)) {
            r->mask = m->mask;
            r->spacing = m->spacing;
            r->first = m->first;
            r->voxels = m->voxels;
            // A fresh version rather than the earlier one, so the restored mask also shows as a
            // change.
            r->version = new_version();
        }
    }
}

}  // namespace qv::segment
