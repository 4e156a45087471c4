/*
 * Keeps bitmaps, regions and device contexts in one process-wide table and gives out handles that
 * are table keys, not addresses. A call first turns its handles into shared objects under the
 * table's lock, then works on them with the lock released, so pixel work relies on one thread
 * using an object at a time. The three blit calls meet in one helper, which reads the bitmap
 * selected in the source DC and either draws into the bitmap of a memory DC or presents to a
 * window. Selecting a bitmap raises a count on it that blocks its deletion, and selecting another
 * or deleting the DC lowers it again.
 */
#include "compat/window/gdi/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "compat/window/gdi/gdi_blit.h"
#include "compat/window/paint.h"
#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win::gdi {

namespace {

// Bounds the size arithmetic: the widest 32-bit row is 32767 x 4 = 131068 bytes, and 32767 such
// rows are 4294705156 bytes, which still fits the unsigned 32-bit size_image fields.
constexpr int32_t kMaxSide = 32767;

// Pixels of a DIB section or a device-dependent bitmap. Rows lie in `memory` in stored order, and
// bottom_up tells which end is the top of the picture, so code that wants picture rows goes
// through view32() or row(). `selected` counts the DCs holding the bitmap; select_object keeps it
// at 0 or 1.
struct bitmap_obj {
    int32_t width = 0;
    int32_t height = 0;
    int bits = 32;
    bool dib = false;
    bool bottom_up = false;
    int32_t row_bytes = 0;
    std::unique_ptr<uint8_t[]> memory;
    int selected = 0;

    // The 32-bit view with the top row first.
    detail::view view32() {
        // A bottom-up bitmap is walked backwards: `top` points at the last stored row and the
        // stride is negative. With 3 rows of 8 bytes, top is memory + 16 and the stride -8, so
        // picture row 2 is found at memory + 0.
        detail::view v;
        v.width = width;
        v.height = height;
        v.stride = bottom_up ? -static_cast<int64_t>(row_bytes) : row_bytes;
        v.top = bottom_up ? memory.get() + static_cast<size_t>(row_bytes) * static_cast<size_t>(height - 1)
                          : memory.get();
        return v;
    }
    const uint8_t* row(int32_t y) const {
        // Picture row 0 of a bottom-up bitmap with 3 rows is stored row 2. The caller keeps y
        // within 0 to height - 1; it is not checked here.
        const int32_t stored = bottom_up ? height - 1 - y : y;
        return memory.get() + static_cast<size_t>(row_bytes) * static_cast<size_t>(stored);
    }
};

// A type of its own lets find() tell a region handle from a bitmap handle in the shared table.
struct region_obj {
    region rgn;
};

using object = std::variant<std::shared_ptr<bitmap_obj>, std::shared_ptr<region_obj>>;

// State of both kinds of DC. A memory DC has `selected` and `stock` set from creation; a window DC
// leaves both null, and with a null window it is the screen DC, into which blit refuses to draw.
// The bitmaps are held as handles, so each use looks them up again.
struct dc_obj {
    bool memory = false;
    hwnd window = nullptr;  // window DCs
    hbitmap selected = nullptr;
    hbitmap stock = nullptr;
    colorref bk = rgb(255, 255, 255);
    int stretch_mode = 1;  // BLACKONWHITE
    int graphics_mode = GM_COMPATIBLE;
    xform transform;
    // No value means unclipped, while a value holding an empty region means that nothing in a
    // memory DC is drawn.
    std::optional<region> clip;
    point brush_org;
};

struct table {
    // Not recursive: find, find_dc, add and add_dc take it themselves, so none of them may be
    // called while it is held.
    std::mutex mutex;
    std::unordered_map<uintptr_t, object> objects;
    std::unordered_map<uintptr_t, std::shared_ptr<dc_obj>> dcs;
    // Raised by 0x10 before each use, so the first handle is 0x1010 and null is not given out.
    // Objects and DCs share the counter, which keeps their handles distinct and a deleted handle
    // from soon naming something new.
    uintptr_t next = 0x1000;
};

// The table is deliberately not destroyed, so calls made while static objects are being torn down
// at exit still find it.
table& tab() {
    static table* t = new table;
    return *t;
}

// Answers null for an unknown handle and for an object of another kind. The returned shared_ptr
// keeps the object alive after the lock is released, even if its handle is deleted meanwhile.
template <class T>
std::shared_ptr<T> find(hgdiobj h) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
}

std::shared_ptr<dc_obj> find_dc(hdc h) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.dcs.find(reinterpret_cast<uintptr_t>(h));
    return it == t.dcs.end() ? nullptr : it->second;
}

hgdiobj add(object o) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    t.next += 0x10;
    t.objects.emplace(t.next, std::move(o));
    return reinterpret_cast<hgdiobj>(t.next);
}

hdc add_dc(std::shared_ptr<dc_obj> d) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    t.next += 0x10;
    t.dcs.emplace(t.next, std::move(d));
    return reinterpret_cast<hdc>(t.next);
}

// Rounds a row up to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
// units, so 16 bytes for 15 bytes of pixels.
int32_t row_bytes_for(int32_t width, int bits) {
    return static_cast<int32_t>(((static_cast<int64_t>(bits) * width + 31) / 32) * 4);
}

// Makes a zero-filled 24- or 32-bit bitmap that is not yet in the table; the caller passes it to
// add(). Null for a zero, negative or too large side, another depth, or when the pixel memory
// cannot be had. Monochrome bitmaps are built in create_bitmap instead.
std::shared_ptr<bitmap_obj> make_bitmap(int32_t width, int32_t height, int bits, bool dib, bool bottom_up) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    if (bits != 32 && bits != 24) return nullptr;
    auto b = std::make_shared<bitmap_obj>();
    b->width = width;
    b->height = height;
    b->bits = bits;
    b->dib = dib;
    b->bottom_up = bottom_up;
    b->row_bytes = row_bytes_for(width, bits);
    const size_t bytes = static_cast<size_t>(b->row_bytes) * static_cast<size_t>(height);
    b->memory.reset(new (std::nothrow) uint8_t[bytes]);
    if (!b->memory) return nullptr;
    std::memset(b->memory.get(), 0, bytes);
    return b;
}

// The selected 32-bit bitmap of a memory DC.
std::shared_ptr<bitmap_obj> target_of(const dc_obj& d) {
    if (!d.memory) return nullptr;
    auto b = find<bitmap_obj>(d.selected);
    // A 24-bit bitmap can be selected but serves only as a blit source, so it is no drawing
    // target.
    return b && b->bits == 32 ? b : nullptr;
}

// The 32-bit view of a memory DC's selected bitmap as a blit source: a
// 24-bit bitmap is widened (alpha 0) into `scratch`. False without one.
bool source_view_of(const dc_obj& d, std::vector<uint32_t>& scratch, detail::view* out) {
    if (!d.memory) return false;
    auto b = find<bitmap_obj>(d.selected);
    if (!b) return false;
    if (b->bits == 32) {
        *out = b->view32();
        return true;
    }
    if (b->bits != 24) return false;
    scratch.resize(static_cast<size_t>(b->width) * static_cast<size_t>(b->height));
    for (int32_t y = 0; y < b->height; ++y) {
        const uint8_t* from = b->row(y);
        uint32_t* to = scratch.data() + static_cast<size_t>(y) * static_cast<size_t>(b->width);
        // The lowest byte goes to the lowest bits: bytes 0x10, 0x20, 0x30 become 0x00302010.
        // Reading through row() leaves the scratch top row first, whichever way the bitmap is
        // stored.
        for (int32_t x = 0; x < b->width; ++x)
            to[x] = uint32_t{from[3 * x]} | uint32_t{from[3 * x + 1]} << 8 | uint32_t{from[3 * x + 2]} << 16;
    }
    // The view borrows the scratch memory, so the vector must not be resized or destroyed while
    // the view is in use.
    out->top = reinterpret_cast<uint8_t*>(scratch.data());
    out->stride = int64_t{b->width} * 4;
    out->width = b->width;
    out->height = b->height;
    return true;
}

// Outside GM_ADVANCED the stored transform is ignored but kept, so it takes effect again when the
// mode is switched back.
detail::transform_kind kind_of(const dc_obj& d) {
    return d.graphics_mode == GM_ADVANCED ? detail::classify(d.transform) : detail::transform_kind::identity;
}

bool blit(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, int32_t sw,
          int32_t sh, const detail::pixel_op& op) {
    auto d = find_dc(dst);
    auto s = find_dc(src);
    if (!d || !s) return false;
    // One widening scratch per drawing thread for 24-bit sources.
    thread_local std::vector<uint32_t> widened;
    detail::view source;
    if (!source_view_of(*s, widened, &source)) return false;
    // An empty rectangle succeeds without drawing, but only after both DCs and the source bitmap
    // have proved usable.
    if (w == 0 || h == 0 || sw == 0 || sh == 0) return true;
    if (!d->memory) {
        // A window DC: the source rectangle is presented at (x, y) unscaled.
        if (!d->window || d->graphics_mode == GM_ADVANCED || w < 0 || h < 0) return false;
        // Only the success of this query counts, as a test that the window still answers; the
        // rectangle is not read afterwards.
        rect client;
        if (!get_client_rect(d->window, client)) return false;
        // The copy below does no bounds checks of its own, so the whole rectangle must lie inside
        // the source. With a source 100 wide, sx 90 and w 20 reach 110 and take the scratch path
        // instead. The sums are 64-bit because sx + w could overflow 32 bits.
        if (!op.blend && w == sw && h == sh && w > 0 && h > 0 && sx >= 0 && sy >= 0 &&
            int64_t{sx} + w <= source.width && int64_t{sy} + h <= source.height) {
            // A plain copy from within the source: its rows go straight into the window's pixels.
            struct rows_from {
                const detail::view* source;
                int32_t sx, sy;
            } from{&source, sx, sy};
            // The callback reaches `from` and `source` by pointer into this stack frame, so it
            // must not be called after present_rows has returned.
            const rows_from* f = &from;
            return present_rows(
                d->window, size{w, h}, point{x, y}, [f](int32_t row, int32_t col, int32_t count, uint32_t* out) {
                    std::memcpy(out, f->source->row(f->sy + row) + f->sx + col, static_cast<size_t>(count) * 4);
                });
        }
        // One scratch picture per drawing thread, reused while the size stays.
        thread_local surface part;
        if (part.width() != w || part.height() != h) part = surface(w, h);
        if (part.empty()) return false;
        // The scratch is drawn with its own origin at (0, 0); x and y come in only when it is
        // presented.
        detail::view pv{reinterpret_cast<uint8_t*>(part.data()), part.stride(), part.width(), part.height()};
        detail::blit_request r;
        r.dst = {0, 0, w, h};
        r.src = {sx, sy, sw, sh};
        r.op = op;
        const rect all{0, 0, w, h};
        detail::run_blit(pv, source, r, xform{}, detail::transform_kind::identity, &all, 1);
        return present(d->window, part, rect{0, 0, w, h}, point{x, y});
    }
    auto db = target_of(*d);
    if (!db) return false;
    const detail::transform_kind kind = kind_of(*d);
    if (kind == detail::transform_kind::unsupported) return false;
    detail::blit_request r;
    r.dst = {x, y, w, h};
    r.src = {sx, sy, sw, sh};
    r.op = op;
    r.bilinear = d->stretch_mode == 4;  // HALFTONE
    // Drawing is confined to the bitmap even without a clip. With one, a copy of the region is cut
    // to these bounds, which leaves the DC's own clip unchanged, and the blit gets the resulting
    // rectangles. If none remain, the call succeeds with nothing drawn.
    const rect bounds{0, 0, db->width, db->height};
    if (d->clip) {
        region clipped = *d->clip;
        clipped.intersect(bounds);
        const std::vector<rect> parts = clipped.rects();
        if (parts.empty()) return true;
        detail::run_blit(db->view32(), source, r, d->transform, kind, parts.data(), parts.size());
    } else {
        detail::run_blit(db->view32(), source, r, d->transform, kind, &bounds, 1);
    }
    return true;
}

}  // namespace

// The pointer put in `bits` is to the bitmap's own memory, first stored row first, and the caller
// must not free it or use it once the bitmap is gone. It is cleared at the start, so a refused
// call leaves null there.
hbitmap create_dib_section(hdc, const bitmap_info* info, uint32_t usage, void** bits) {
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS) return nullptr;
    const bitmap_info_header& h = info->header;
    // INT32_MIN has no positive counterpart, so the negation of a top-down height further down
    // would overflow.
    if (h.size < 40 || h.planes != 1 || h.height == INT32_MIN) return nullptr;
    if (h.compression == BI_BITFIELDS) {
        // The masks follow a 40-byte header and sit at the same place in the longer headers.
        if (h.bit_count != 32 || info->colors[0] != 0x00FF0000u || info->colors[1] != 0x0000FF00u ||
            info->colors[2] != 0x000000FFu)
            return nullptr;
        // Only headers of 108 bytes or more carry an alpha mask; after a 40-byte header the fourth
        // entry is no mask and is not looked at.
        if (h.size >= 108 && info->colors[3] != 0 && info->colors[3] != 0xFF000000u) return nullptr;
    } else if (h.compression != BI_RGB) {
        return nullptr;
    }
    // Height -600 makes 600 rows stored top-down, and 600 makes them bottom-up. Zero height and
    // depths other than 24 and 32 are refused inside make_bitmap.
    auto b = make_bitmap(h.width, h.height < 0 ? -h.height : h.height, h.bit_count, true, h.height > 0);
    if (!b) return nullptr;
    if (bits) *bits = b->memory.get();
    return add(b);
}

// A depth other than 1 or 32 leaves `b` null and fails. When `bits` is given, row_bytes x height
// bytes are read from it, so the caller's rows must include the padding.
hbitmap create_bitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bits_per_pixel, const void* bits) {
    if (planes != 1) return nullptr;
    std::shared_ptr<bitmap_obj> b;
    if (bits_per_pixel == 32) {
        b = make_bitmap(width, height, 32, false, false);
    } else if (bits_per_pixel == 1 && width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide) {
        b = std::make_shared<bitmap_obj>();
        b->width = width;
        b->height = height;
        b->bits = 1;
        // Monochrome rows are padded to 2 bytes, not 4: width 16 gives 31 / 16 x 2 = 2 bytes, and
        // width 17 gives 32 / 16 x 2 = 4.
        b->row_bytes = (width + 15) / 16 * 2;
        const size_t bytes = static_cast<size_t>(b->row_bytes) * static_cast<size_t>(height);
        b->memory.reset(new (std::nothrow) uint8_t[bytes]);
        if (!b->memory) return nullptr;
        std::memset(b->memory.get(), 0, bytes);
    }
    if (!b) return nullptr;
    // 32-bit device-dependent rows are 4 x width bytes already.
    if (bits)
        std::memcpy(b->memory.get(), bits, static_cast<size_t>(b->row_bytes) * static_cast<size_t>(b->height));
    return add(b);
}

int32_t get_bitmap_bits(hbitmap bitmap, int32_t size, void* out) {
    auto b = find<bitmap_obj>(bitmap);
    if (!b || b->dib || size <= 0 || !out) return 0;
    // 64-bit because the largest bitmap has more bytes than an int32_t can hold; taking the
    // minimum with `size` brings the count back into range.
    const int64_t all = int64_t{b->row_bytes} * b->height;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(all, size));
    std::memcpy(out, b->memory.get(), static_cast<size_t>(n));
    return n;
}

hbitmap create_compatible_bitmap(hdc, int32_t width, int32_t height) {
    auto b = make_bitmap(width, height, 32, false, false);
    return b ? add(b) : nullptr;
}

// Fills the long description and copies out either all of it or just its leading bitmap_desc. A
// DIB section asked for with 32 to 103 bytes therefore gets the short form, still with its pixel
// pointer.
int get_object(hgdiobj o, int size, void* out) {
    auto b = find<bitmap_obj>(o);
    if (!b || size < static_cast<int>(sizeof(bitmap_desc)) || !out) return 0;
    dib_section_desc d;
    d.bm.type = 0;
    d.bm.width = b->width;
    d.bm.height = b->height;
    d.bm.width_bytes = b->row_bytes;
    d.bm.planes = 1;
    d.bm.bits_pixel = static_cast<uint16_t>(b->bits);
    d.bm.bits = b->dib ? b->memory.get() : nullptr;
    if (b->dib && size >= static_cast<int>(sizeof(dib_section_desc))) {
        d.header.width = b->width;
        // The sign gives the row order, as in the header the section was made from, while
        // bm.height stays positive.
        d.header.height = b->bottom_up ? b->height : -b->height;
        d.header.bit_count = static_cast<uint16_t>(b->bits);
        d.header.size_image = static_cast<uint32_t>(b->row_bytes) * static_cast<uint32_t>(b->height);
        std::memcpy(out, &d, sizeof d);
        return sizeof d;
    }
    std::memcpy(out, &d.bm, sizeof d.bm);
    return sizeof d.bm;
}

// Erasing drops only the table's reference; a call that already looked the object up keeps it
// until it finishes. Regions need no such in-use check, since DCs clip with their own copy.
bool delete_object(hgdiobj o) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(o));
    if (it == t.objects.end()) return false;
    if (auto* b = std::get_if<std::shared_ptr<bitmap_obj>>(&it->second); b && (*b)->selected > 0) return false;
    t.objects.erase(it);
    return true;
}

// DC handles answer false, because they live in the other map.
bool is_object(hgdiobj o) {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    return t.objects.count(reinterpret_cast<uintptr_t>(o)) != 0;
}

// Each call makes a new DC with default colours and modes, so nothing set on an earlier one
// carries over, and each needs its own release_dc.
hdc get_dc(hwnd window) {
    if (window && !is_window(window)) return nullptr;
    auto d = std::make_shared<dc_obj>();
    d->window = window;
    return add_dc(d);
}

// The window argument is not compared with the DC. Memory DCs are refused because they also own a
// stock bitmap, which delete_dc frees.
int release_dc(hwnd, hdc dc) {
    auto d = find_dc(dc);
    if (!d || d->memory) return 0;
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    t.dcs.erase(reinterpret_cast<uintptr_t>(dc));
    return 1;
}

hdc create_compatible_dc(hdc reference) {
    if (reference && !find_dc(reference)) return nullptr;
    auto stock = make_bitmap(1, 1, 32, false, false);
    if (!stock) return nullptr;
    // Counted as selected from the start, to match d->selected below; the decrement in
    // select_object or delete_dc then brings it to 0 and not below.
    stock->selected = 1;
    auto d = std::make_shared<dc_obj>();
    d->memory = true;
    d->stock = add(stock);
    d->selected = d->stock;
    return add_dc(d);
}

bool delete_dc(hdc dc) {
    auto d = find_dc(dc);
    if (!d || !d->memory) return false;
    // Frees the caller's bitmap to be deleted or selected elsewhere; it stays in the table, and
    // only the stock bitmap goes with the DC. This comes before the lock because find() takes the
    // same mutex.
    if (auto b = find<bitmap_obj>(d->selected)) --b->selected;
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    t.objects.erase(reinterpret_cast<uintptr_t>(d->stock));
    t.dcs.erase(reinterpret_cast<uintptr_t>(dc));
    return true;
}

// Moves the in-use count from the old bitmap to the new one: with A selected, selecting B takes A
// from 1 to 0 and B from 0 to 1, and answers A. The caller can pass that answer back later to
// restore the DC. A failure changes nothing.
hgdiobj select_object(hdc dc, hgdiobj o) {
    auto d = find_dc(dc);
    auto b = find<bitmap_obj>(o);
    if (!d || !d->memory || !b || b->bits == 1) return nullptr;
    // Has to come before the in-use test, which would otherwise refuse the DC's own bitmap because
    // of its count of 1.
    if (o == d->selected) return o;
    if (b->selected > 0) return nullptr;  // a bitmap lives in one DC at a time
    auto old = find<bitmap_obj>(d->selected);
    if (old) --old->selected;
    ++b->selected;
    hgdiobj previous = d->selected;
    d->selected = o;
    return previous;
}

hbitmap current_bitmap(hdc dc) {
    auto d = find_dc(dc);
    return d ? d->selected : nullptr;
}

colorref set_bk_color(hdc dc, colorref color) {
    auto d = find_dc(dc);
    if (!d) return 0xFFFFFFFFu;
    // Clearing the top byte keeps a stored colour from ever equalling 0xFFFFFFFF, the failure
    // answer.
    return std::exchange(d->bk, color & 0x00FFFFFFu);
}

colorref get_bk_color(hdc dc) {
    auto d = find_dc(dc);
    return d ? d->bk : 0xFFFFFFFFu;
}

bool ext_text_out(hdc dc, int32_t, int32_t, uint32_t options, const rect* r, const char16_t*, uint32_t count) {
    auto d = find_dc(dc);
    if (!d) return false;
    if (count != 0) return false;  // text is drawn by the window layer's DCs, not here
    // Without the opaque flag or a rectangle there is nothing to fill, which counts as success.
    if (!(options & ETO_OPAQUE) || !r) return true;
    auto db = target_of(*d);
    if (!db) return false;
    const detail::transform_kind kind = kind_of(*d);
    if (kind == detail::transform_kind::unsupported) return false;
    // The rectangle is mapped to device coordinates first, because the bitmap bounds and the clip
    // it is cut with are device coordinates.
    const rect device = detail::map_rect(*r, d->transform, kind);
    region area(intersect(device, rect{0, 0, db->width, db->height}));
    if (d->clip) area.intersect(*d->clip);
    const uint32_t value = pixel_of(d->bk);
    detail::view v = db->view32();
    for (const rect& part : area.rects()) detail::fill(v, part, value);
    return true;
}

// Modes 1 to 3 are remembered but draw alike; only 4 makes blit ask for bilinear filtering. Since
// 0 is not a valid mode, it can stand for failure.
int set_stretch_blt_mode(hdc dc, int mode) {
    auto d = find_dc(dc);
    if (!d || mode < 1 || mode > 4) return 0;
    return std::exchange(d->stretch_mode, mode);
}

int get_stretch_blt_mode(hdc dc) {
    auto d = find_dc(dc);
    return d ? d->stretch_mode : 0;
}

bool set_brush_org(hdc dc, int32_t x, int32_t y, point* previous) {
    auto d = find_dc(dc);
    if (!d) return false;
    if (previous) *previous = d->brush_org;
    d->brush_org = {x, y};
    return true;
}

hrgn create_rect_rgn_indirect(const rect& r) {
    auto o = std::make_shared<region_obj>();
    o->rgn = region(r);
    return add(o);
}

// Accepts the corners in either order: (10, 0, 2, 5) becomes the rectangle 2, 0, 10, 5.
// create_rect_rgn_indirect passes its rectangle on without this sorting.
hrgn create_rect_rgn(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return create_rect_rgn_indirect(rect{std::min(left, right), std::min(top, bottom), std::max(left, right),
                                         std::max(top, bottom)});
}

// A null handle removes the clip, whereas an unknown one fails and leaves the old clip in force.
// The region is stored whole, and cutting it to the bitmap is left to the drawing calls.
int select_clip_rgn(hdc dc, hrgn rgn) {
    auto d = find_dc(dc);
    if (!d) return ERROR_REGION;
    if (!rgn) {
        d->clip.reset();
        return SIMPLEREGION;
    }
    auto r = find<region_obj>(rgn);
    if (!r) return ERROR_REGION;
    d->clip = r->rgn;  // a copy: the caller may delete its region at once
    return d->clip->empty() ? NULLREGION : d->clip->complexity();
}

int get_clip_box(hdc dc, rect* out) {
    auto d = find_dc(dc);
    if (!d || !out) return ERROR_REGION;
    auto b = target_of(*d);
    rect bounds = b ? rect{0, 0, b->width, b->height} : rect{};
    if (d->clip) bounds = intersect(bounds, d->clip->box());
    *out = bounds;
    return bounds.empty() ? NULLREGION : SIMPLEREGION;
}

int set_graphics_mode(hdc dc, int mode) {
    auto d = find_dc(dc);
    if (!d || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) return 0;
    return std::exchange(d->graphics_mode, mode);
}

// The matrix is stored without a look at its shape. One that classify() finds unsupported is
// accepted here, and drawing into the DC then fails while GM_ADVANCED is on.
bool set_world_transform(hdc dc, const xform* t) {
    auto d = find_dc(dc);
    if (!d || !t || d->graphics_mode != GM_ADVANCED) return false;
    d->transform = *t;
    return true;
}

// Only the reset to identity is supported; the matrix argument is ignored, and the graphics mode
// does not matter.
bool modify_world_transform(hdc dc, const xform*, int mode) {
    auto d = find_dc(dc);
    if (!d || mode != MWT_IDENTITY) return false;
    d->transform = xform{};
    return true;
}

bool get_world_transform(hdc dc, xform* out) {
    auto d = find_dc(dc);
    if (!d || !out) return false;
    *out = d->transform;
    return true;
}

// Points are row vectors, so `a` applies first. If a shifts by dx 10 and b has m11 2, the result's
// dx is 10 x 2 = 20; with the two swapped it is 10. The result is built in a local, so `out` may
// be the same object as a or b.
bool combine_transform(xform* out, const xform* a, const xform* b) {
    if (!out || !a || !b) return false;
    xform r;
    r.m11 = a->m11 * b->m11 + a->m12 * b->m21;
    r.m12 = a->m11 * b->m12 + a->m12 * b->m22;
    r.m21 = a->m21 * b->m11 + a->m22 * b->m21;
    r.m22 = a->m21 * b->m12 + a->m22 * b->m22;
    r.dx = a->dx * b->m11 + a->dy * b->m21 + b->dx;
    r.dy = a->dx * b->m12 + a->dy * b->m22 + b->dy;
    *out = r;
    return true;
}

bool bit_blt(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, uint32_t rop) {
    if (rop != SRCCOPY) return false;
    return blit(dst, x, y, w, h, src, sx, sy, w, h, detail::pixel_op{});
}

bool stretch_blt(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, int32_t sw,
                 int32_t sh, uint32_t rop) {
    if (rop != SRCCOPY) return false;
    return blit(dst, x, y, w, h, src, sx, sy, sw, sh, detail::pixel_op{});
}

bool alpha_blend(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, int32_t sw,
                 int32_t sh, blend_function blend) {
    if (w < 0 || h < 0 || sw < 0 || sh < 0 || blend.op != AC_SRC_OVER) return false;
    auto s = find_dc(src);
    if (!s) return false;
    // Used here on the source, to insist on a 32-bit bitmap: a widened 24-bit one would have alpha
    // 0 in every pixel.
    auto sb = target_of(*s);
    if (!sb) return false;
    // The sums are 64-bit so that a huge sx or sy cannot wrap around and pass the test.
    if (sx < 0 || sy < 0 || int64_t{sx} + sw > sb->width || int64_t{sy} + sh > sb->height) return false;
    detail::pixel_op op;
    op.blend = true;
    op.constant_alpha = blend.constant_alpha;
    op.source_alpha = (blend.alpha_format & AC_SRC_ALPHA) != 0;
    return blit(dst, x, y, w, h, src, sx, sy, sw, sh, op);
}

hbitmap copy_image(hbitmap source, int type, int32_t, int32_t, uint32_t flags) {
    auto b = find<bitmap_obj>(source);
    if (!b || b->bits == 1 || type != IMAGE_BITMAP) return nullptr;
    const bool dib = (flags & LR_CREATEDIBSECTION) != 0;
    // The requested size is ignored and the copy keeps the source's. Only a DIB section copy keeps
    // 24 bits, so the depths can differ in one way alone, 24 to 32.
    auto c = make_bitmap(b->width, b->height, dib ? b->bits : 32, dib, dib);
    if (!c) return nullptr;
    for (int32_t y = 0; y < b->height; ++y) {
        const uint8_t* from = b->row(y);
        // Going through row() on both sides matches picture rows, so a top-down source comes out
        // upright in a bottom-up copy. Casting const away is allowed because the memory itself was
        // allocated as writable.
        uint8_t* to = const_cast<uint8_t*>(c->row(y));
        if (c->bits == b->bits) {
            std::memcpy(to, from, static_cast<size_t>(std::min(b->row_bytes, c->row_bytes)));
        } else {  // 24 to 32 bits (device-dependent copies are 32-bit)
            for (int32_t x = 0; x < b->width; ++x) {
                to[4 * x] = from[3 * x];
                to[4 * x + 1] = from[3 * x + 1];
                to[4 * x + 2] = from[3 * x + 2];
                to[4 * x + 3] = 0;
            }
        }
    }
    return add(c);
}

int get_dibits(hdc, hbitmap bitmap, uint32_t start, uint32_t lines, void* bits, bitmap_info* info, uint32_t usage) {
    auto b = find<bitmap_obj>(bitmap);
    if (!b || b->bits == 1 || !info || usage != DIB_RGB_COLORS) return 0;
    bitmap_info_header& h = info->header;
    // The query form: it describes the bitmap at its own depth. The positive height means that
    // this header, passed back unchanged with a buffer, asks for bottom-up rows.
    if (!bits) {
        h.width = b->width;
        h.height = b->height;
        h.planes = 1;
        h.bit_count = static_cast<uint16_t>(b->bits);
        h.compression = 0;
        h.size_image = static_cast<uint32_t>(b->row_bytes) * static_cast<uint32_t>(b->height);
        return b->height;
    }
    // There is no scaling, so width and height must equal the bitmap's; only depth and row order
    // may differ. INT32_MIN is ruled out before the height is negated.
    if (h.width != b->width || (h.bit_count != 32 && h.bit_count != 24) || h.compression != 0 ||
        h.height == INT32_MIN || start >= static_cast<uint32_t>(b->height))
        return 0;
    const int32_t height = h.height < 0 ? -h.height : h.height;
    if (height != b->height) return 0;
    const bool top_down = h.height < 0;
    const int32_t out_row = row_bytes_for(b->width, h.bit_count);
    const uint32_t count = std::min<uint32_t>(lines, static_cast<uint32_t>(b->height) - start);
    // Scan lines are numbered from the bottom of the picture.
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t line = static_cast<int32_t>(start + i);            // from the bottom
        const int32_t y = b->height - 1 - line;                           // picture row
        const int32_t slot = top_down ? y : line - static_cast<int32_t>(start);  // output row
        uint8_t* to = static_cast<uint8_t*>(bits) + static_cast<size_t>(out_row) * static_cast<size_t>(slot);
        const uint8_t* from = b->row(y);
        // Source and output step by their own pixel sizes, so both depths convert either way. A
        // 24-bit source gives 0 as the fourth byte, and the padding at the end of 24-bit output
        // rows is left untouched.
        for (int32_t x = 0; x < b->width; ++x) {
            const uint8_t* p = from + x * (b->bits / 8);
            uint8_t* q = to + x * (h.bit_count / 8);
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
            if (h.bit_count == 32) q[3] = b->bits == 32 ? p[3] : 0;
        }
    }
    return static_cast<int>(count);
}

// A memory DC counts as two, itself and its stock bitmap, and a window DC as one.
int live_object_count() {
    table& t = tab();
    std::lock_guard<std::mutex> lk(t.mutex);
    return static_cast<int>(t.objects.size() + t.dcs.size());
}

}  // namespace compat::win::gdi
