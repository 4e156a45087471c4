/*
 * Keeps an ordered list of noted rectangles, some waiting to be filled and some already claimed by
 * drawing, and on settling paints each fill minus everything noted after it. Fill and Cover append
 * to entries_; Settle walks the list and empties it through Drop. List order decides which write
 * wins a pixel, so entries must keep their relative order. fills_ has to equal the number of
 * entries whose fill flag is set.
 */
#include "orrery/orrery/source/windows/pending_fills.h"

#include <algorithm>

namespace Orrery {

namespace {

using rect = compat::win::rect;

bool Contains(const rect& outer, const rect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// Paints `area` less the union of `over[0..n)` (each within `area`), band by
// band between the rectangles' top and bottom edges.
void PaintUncovered(const rect& area, const rect* over, size_t n, uint32_t value, CPendingFills::paint_fn paint,
                    void* context) {
    // Room for both edges of each covering rectangle plus the two of the area.
    int32_t edges[2 * CPendingFills::kMaxEntries + 2];
    size_t e = 0;
    edges[e++] = area.top;
    edges[e++] = area.bottom;
    for (size_t i = 0; i < n; ++i) {
        edges[e++] = over[i].top;
        edges[e++] = over[i].bottom;
    }
    std::sort(edges, edges + e);
    e = static_cast<size_t>(std::unique(edges, edges + e) - edges);
    rect spans[CPendingFills::kMaxEntries];
    // With area 0,0-10,10 and one cover 2,3-6,7 the edges are 0, 3, 7, 10: the outer bands are
    // painted whole, the middle one only at x 0-2 and 6-10.
    for (size_t b = 0; b + 1 < e; ++b) {
        const int32_t top = edges[b], bottom = edges[b + 1];
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            if (over[i].top <= top && over[i].bottom >= bottom) spans[k++] = over[i];
        std::sort(spans, spans + k, [](const rect& a, const rect& c) { return a.left < c.left; });
        int32_t x = area.left;
        for (size_t i = 0; i < k; ++i) {
            if (spans[i].left > x) paint(context, rect{x, top, spans[i].left, bottom}, value);
            // A wide span may contain a later, narrower one; without max, x would move back and
            // covered pixels would be painted.
            x = std::max(x, spans[i].right);
        }
        if (x < area.right) paint(context, rect{x, top, area.right, bottom}, value);
    }
}

}  // namespace

void CPendingFills::Drop() {
    count_ = 0;
    fills_ = 0;
}

bool CPendingFills::Fill(const rect& area, uint32_t value) {
    if (area.empty()) return true;
    // Whatever this fill covers wholly was noted for nothing.
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (Contains(area, entries_[i].area)) {
            if (entries_[i].fill) --fills_;
            continue;
        }
        entries_[kept++] = entries_[i];
    }
    count_ = kept;
    // Still full here means nothing was dropped above, so a refusal leaves the list unchanged.
    if (count_ == kMaxEntries) return false;
    entries_[count_++] = entry{area, value, true};
    ++fills_;
    return true;
}

bool CPendingFills::Cover(const rect& covered) {
    // A covered area only hides earlier fills, so with none waiting there is nothing to note.
    if (fills_ == 0 || covered.empty()) return true;
    if (count_ == kMaxEntries) return false;
    entries_[count_++] = entry{covered, 0, false};
    return true;
}

void CPendingFills::Settle(paint_fn paint, void* context) {
    if (fills_ > 0) {
        // Later entries lie over earlier ones: each fill shows where none of
        // the entries after it reaches.
        rect over[kMaxEntries];
        for (size_t i = 0; i < count_; ++i) {
            const entry& f = entries_[i];
            if (!f.fill) continue;
            size_t n = 0;
            for (size_t j = i + 1; j < count_; ++j) {
                // Clipping gives PaintUncovered the rectangles within the area that it requires.
                const rect r = compat::win::intersect(entries_[j].area, f.area);
                if (!r.empty()) over[n++] = r;
            }
            PaintUncovered(f.area, over, n, f.value, paint, context);
        }
    }
    Drop();
}

}  // namespace Orrery
