/*
 * Collects the caller's overlay pictures for the next output picture, works out which of them
 * covers each output macroblock, and draws their samples into a macroblock. Set checks a call's
 * descriptors in local copies before it appends them to the list. BuildMap then walks the list in
 * order, fixes where each entry lands and layers the map words, so a word depends on the entries
 * before it. The drawing functions take an entry's landing position from BuildMap, which therefore
 * has to run after Set and before any drawing.
 */
#include "codec/avc/transcoder/trc_overlay.h"

#include "codec/avc/transcoder/trc_blend_kernels.h"

#include <algorithm>

namespace ns_avc {

namespace {

using namespace trc_overlay_error;

// Copies plane pointers, not samples, so the caller's planes must stay valid as long as the entry
// is used. The crop rectangle is taken as macroblocks while width and height are samples; px, py
// and placed stay 0 until BuildMap sets them.
rvcTrcOverlay FromDescriptor(const ns_util::rvcVppPicDesc& d, int32_t kind) {
    rvcTrcOverlay e;
    e.y = d.plane[0];
    e.u = d.plane[1];
    e.v = d.plane[2];
    e.alpha = static_cast<const uint8_t*>(d.ext);
    e.width = d.width;
    e.height = d.height;
    e.lumaStride = d.stride[0];
    e.chromaStride = d.stride[1];
    e.x = d.cropX;
    e.y0 = d.cropY;
    e.w = d.cropWidth;
    e.h = d.cropHeight;
    e.kind = kind;
    return e;
}

bool RectOk(const rvcTrcOverlay& e) { return e.x >= 0 && e.y0 >= 0 && e.w > 0 && e.h > 0; }

// Planes present, strides covering the rows, and pixels reaching the last
// macroblock column and row of the rectangle (so that nothing outside the
// caller's planes is ever read).
bool PixelsOk(const rvcTrcOverlay& e) {
    if (!e.y || !e.u || !e.v) return false;
    // Chroma width rounds up for odd sizes: a width of 33 needs a chroma stride of at least 17.
    if (e.width <= 0 || e.height <= 0 || e.lumaStride < e.width || e.chromaStride < (e.width + 1) / 2) return false;
    // The last macroblock column needs one sample or more, not all 16: w = 3 asks for a width
    // above 32, so 33 is enough. The 64-bit products keep a huge w or h from overflowing.
    return int64_t(e.width) > int64_t(e.w - 1) * 16 && int64_t(e.height) > int64_t(e.h - 1) * 16;
}

}  // namespace

// One call adds one kind: the flag bits are tested in the order 0, 2, 1 and the first one set
// decides, whatever else is set.
ns_util::rvcResult rvcCTrcOverlayList::Set(const rvcTrcOverlayParams& p, int32_t outW, int32_t outH) {
    if (!p.descriptors) return kNullDescriptors;
    if (p.flags & 1) {
        // Kind-2 entries have to open the list. With entries of whatever kind present, the call
        // empties the list and is refused, so repeating it then starts a new list.
        if (count_ > 0) {
            count_ = 0;
            return kAlreadySet;
        }
        // Seven of the ten entries at most, which leaves three for a pair and a kind-1 overlay.
        if (p.count < 1 || p.count > 7) return kTooManyKind2;
        rvcTrcOverlay list[7];
        for (int32_t i = 0; i < p.count; ++i) {
            list[i] = FromDescriptor(p.descriptors[i], 2);
            // Only the size is held against the output; a position that overhangs the edge is
            // accepted here and pulled back by BuildMap.
            if (!RectOk(list[i]) || list[i].w > outW || list[i].h > outH) return kBadRectKind2;
            if (!list[i].y || !list[i].u || !list[i].v) return kBadPlanes;
            if (!PixelsOk(list[i])) return kBadPixels;
        }
        for (int32_t i = 0; i < p.count; ++i) entries_[i] = list[i];
        subPicture_ = (p.flags >> 8) & 1;
        count_ = p.count;
        return 0;
    }
    if (p.flags & 4) {
        if (p.count != 2) return kPairCount;
        rvcTrcOverlay pair[2];
        for (int32_t i = 0; i < 2; ++i) {
            pair[i] = FromDescriptor(p.descriptors[i], 3);
            // A pair wider or higher than the output cannot be moved inside it.
            if (!RectOk(pair[i]) || pair[i].w > outW || pair[i].h > outH) return kBadRectPair;
            if (!pair[i].y || !pair[i].u || !pair[i].v) return kBadPlanes;
            if (!PixelsOk(pair[i])) return kBadPixels;
        }
        // Room for both entries is checked at once, so half a pair is never stored.
        if (count_ + 2 > kMaxEntries) return kListFull;
        entries_[count_++] = pair[0];
        entries_[count_++] = pair[1];
        return 0;
    }
    if (p.flags & 2) {
        if (p.count != 1) return kKind1Count;
        rvcTrcOverlay e = FromDescriptor(p.descriptors[0], 1);
        // No output limit applies to this kind, because BuildMap compares its rectangle with the
        // decoded picture.
        if (!RectOk(e)) return kBadRectKind1;
        if (!e.alpha) return kKind1NoAlpha;
        if (!e.y || !e.u || !e.v) return kBadPlanes;
        if (!PixelsOk(e)) return kBadPixels;
        if (count_ + 1 > kMaxEntries) return kListFull;
        entries_[count_++] = e;
        return 0;
    }
    return kNoKind;
}

ns_util::rvcResult rvcCTrcOverlayList::BuildMap(std::vector<uint32_t>* map, int32_t outW, int32_t outH, int32_t left,
                                                int32_t top, int32_t decW, int32_t decH) {
    map->assign(size_t(outW) * size_t(outH), 0);
    uint32_t* m = map->data();
    for (int32_t r = std::max(0, top); r < std::min(outH, top + decH); ++r)
        for (int32_t c = std::max(0, left); c < std::min(outW, left + decW); ++c) m[size_t(r) * outW + c] = 1;
    for (int32_t j = 0; j < count_; ++j) {
        // Placement is recomputed from x and y0 on each call, so the same list can be mapped again
        // for another sub-picture position.
        rvcTrcOverlay& e = entries_[j];
        e.placed = 0;
        e.px = e.x;
        e.py = e.y0;
        if (e.kind == 2 && subPicture_) {
            e.px += left;
            e.py += top;
        }
        if (e.kind == 1) {
            // An entry outside the decoded picture is skipped on its own; the
            // others keep their places in the list.
            if (e.x + e.w > decW || e.y0 + e.h > decH) continue;
            e.px += left;
            e.py += top;
        } else if (e.kind == 2 || e.kind == 3) {
            // Overhang moves the entry instead of cutting it: with outW = 20 and w = 6, px = 17
            // becomes 14.
            if (e.px + e.w > outW) e.px = outW - e.w;
            if (e.py + e.h > outH) e.py = outH - e.h;
            e.px = std::max(0, e.px);
            e.py = std::max(0, e.py);
        } else {
            return kBadKind;
        }
        e.placed = 1;
        for (int32_t r = e.py; r < std::min(outH, e.py + e.h); ++r)
            for (int32_t c = e.px; c < std::min(outW, e.px + e.w); ++c) {
                uint32_t& t = m[size_t(r) * outW + c];
                // u is the kind now on top and idx its entry; high carries bits 24-31 through
                // unchanged.
                const uint32_t u = t & 15, idx = (t >> 4) & 15, high = t & ~0xFFFFFFu;
                const uint32_t jj = uint32_t(j);
                if (e.kind == 1) {
                    // Drawn over decoded macroblocks alone, so margins and kind-2 overlays stay as
                    // they are. Entry 2 over a plain decoded word 0x1 gives 0x123.
                    if (u == 1) t = high | 3u | (jj << 4) | (1u << 8) | (idx << 12);
                } else if (e.kind == 2) {
                    // A macroblock that already belongs to a kind-2 entry is left alone, so where
                    // two of them overlap the earlier one wins.
                    if (u <= 1) t = high | 2u | (jj << 4) | (u << 8) | (idx << 12);
                } else if (u <= 2) {
                    // The old word moves one level down: its kind and entry go to bits 8-15 and
                    // what lay under it to bits 16-23. A pair at entry 3 over 0x102 (entry 0 over
                    // decoded) gives 0x10234.
                    t = high | 4u | (jj << 4) | (u << 8) | (idx << 12) | (((t >> 8) & 15) << 16) |
                        (((t >> 12) & 15) << 20);
                } else if (u == 3) {
                    // Over a kind-1 overlay, bits 8-11 keep the decoded kind and bits 12-15 take
                    // the overlay's entry: entry 3 over 0x123 gives 0x2134.
                    t = (t & ~0xF0FFu) | 4u | (jj << 4) | (idx << 12);
                }
            }
        // The pair's second entry covers what the first one covers.
        if (e.kind == 3 && j + 1 < count_ && entries_[j + 1].kind == 3) {
            // The second entry gets its own position but writes no words, since the map names the
            // pair by its first entry; the extra step of j keeps it from being handled as a new
            // pair.
            rvcTrcOverlay& e2 = entries_[j + 1];
            e2.px = e2.x;
            e2.py = e2.y0;
            if (e2.px + e2.w > outW) e2.px = outW - e2.w;
            if (e2.py + e2.h > outH) e2.py = outH - e2.h;
            e2.px = std::max(0, e2.px);
            e2.py = std::max(0, e2.py);
            e2.placed = 1;
            ++j;
        }
    }
    return 0;
}

// Alpha 0 returns G exactly, while 255 still leaves a 1/256 share of G: F = 255 over G = 0 gives
// 254.
void rvcTrcBlendRow(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alphaStep,
                    int32_t n) {
    kernels::trc_blend::active().fn(out, f, g, alpha, alphaStep, n);
}

void rvcTrcBlendMb(const rvcTrcOverlay& e, int32_t col, int32_t row, rvcTrcMbSamples* mb) {
    // Offsets of this macroblock inside the overlay, in samples; a macroblock left of or above the
    // entry is left unchanged.
    const int32_t ox = (col - e.px) * 16, oy = (row - e.py) * 16;
    if (ox < 0 || oy < 0) return;
    // An overlay 40 samples wide gives its third column ox = 32 and lw = 8, so the right half of
    // that macroblock keeps what lies under it.
    const int32_t lw = std::min(16, e.width - ox), lh = std::min(16, e.height - oy);
    if (lw <= 0 || lh <= 0) return;
    const kernels::trc_blend::fn blend = kernels::trc_blend::active().fn;
    for (int32_t y = 0; y < lh; ++y) {
        const uint8_t* f = e.y + (oy + y) * e.lumaStride + ox;
        uint8_t* o = mb->luma() + y * 16;
        if (e.alpha)
            blend(o, f, o, e.alpha + (oy + y) * e.lumaStride + ox, 1, lw);
        else
            std::copy(f, f + lw, o);
    }
    // A chroma sample is the overlay's where its top-left luma sample is.
    const int32_t cw = (lw + 1) / 2, ch = (lh + 1) / 2;
    // ox and oy are multiples of 16, so halving is exact. An odd lw of 7 gives cw = 4, whose last
    // alpha read is at offset 6, still inside the row.
    const int32_t cx = ox / 2, cy = oy / 2;
    for (int32_t plane = 0; plane < 2; ++plane) {
        const uint8_t* src = plane == 0 ? e.u : e.v;
        uint8_t* dst = plane == 0 ? mb->cb() : mb->cr();
        for (int32_t y = 0; y < ch; ++y) {
            const uint8_t* f = src + (cy + y) * e.chromaStride + cx;
            uint8_t* o = dst + y * 8;
            if (e.alpha)
                blend(o, f, o, e.alpha + (oy + 2 * y) * e.lumaStride + ox, 2, cw);
            else
                std::copy(f, f + cw, o);
        }
    }
}

}  // namespace ns_avc
