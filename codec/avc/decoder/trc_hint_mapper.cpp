/*
 * Decides per picture how an encoder reuses a decoded picture's macroblock data, then fills the
 * hint and motion arrays for the encoder's grid. The steps build on each other: ChooseTargetClass
 * and ComputeScale set the class, scale and offsets, ChooseMode reads the class and scale, and
 * MapHints reads all of these. MapHints then picks one of four paths: override records, scaled
 * vectors, QPs alone, or the source's own entries on an equal grid. The paths that set motion
 * records let the override rectangles change them, and all but the override path end with the
 * average-QP shift.
 */
#include "codec/avc/decoder/trc_hint_mapper.h"

#include <algorithm>
#include <cstring>

namespace ns_avc {

namespace {

bool SourceIsIntra(const rvcTrcPicInfo* s) { return s && (s->kind & 3) == 2; }

void FirstWord(rvcTrcHintMotion* r, uint16_t w) {
    r->costBits = uint8_t(w & 0xFF);
    r->intraBits = uint8_t(w >> 8);
}

void ApplyOverrides(rvcTrcHintMapper* m) {
    const rvcTrcOverride* o = m->overrideRecord;
    if (!o || !o->flag || !o->rects || !m->motion) return;
    for (int32_t k = 0; k < o->count; ++k) {
        const int32_t x = o->rects[k][0], y = o->rects[k][1], w = o->rects[k][2], h = o->rects[k][3];
        // The rectangle grows by 80 samples, five macroblocks, on each side. With x = 160 and w =
        // 32, columns 10 and 11 become 5 to 16: c0 = 80 >> 4 = 5 and the exclusive end c1 = 272 >>
        // 4 = 17. Starts below 96 give 0, which also keeps the shifted value from going negative.
        const int32_t c0 = x < 96 ? 0 : (x - 80) >> 4, r0 = y < 96 ? 0 : (y - 80) >> 4;
        const int32_t c1 = std::min((x + w + 80) >> 4, int32_t(m->widthMbs));
        const int32_t r1 = std::min((y + h + 80) >> 4, int32_t(m->heightMbs));
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c = c0; c < c1; ++c) {
                rvcTrcHintMotion& rec = m->motion[size_t(r) * m->widthMbs + c];
                // Only pure skip candidates are replaced. A macroblock under two overlapping
                // rectangles is changed once, since its kind no longer matches the second time.
                if (rec.candidateKinds != kTrcCandSkip) continue;
                FirstWord(&rec, kTrcCandOverride);
                rec.candidateKinds = kTrcCandOverride;
                rec.refineBits = 1;
                rec.integerBits = 1;
                rec.integerBits2 = 0;
                rec.skipTest = 1;
            }
    }
}

// Mean of the counted QPs (halves up), 27 when none; then the shift of a
// high average towards 27.
int32_t AverageAndShift(rvcTrcHintEntry* hints, uint32_t n, uint64_t sum, uint32_t counted) {
    // Doubling both terms rounds halves up without fractions: a sum of 61 over 2 gives 124 / 4 =
    // 31.
    const int32_t a = counted ? int32_t((2 * sum + counted) / (2 * uint64_t(counted))) : 27;
    // With an average of 31 each QP drops by 4, so 36 becomes 32, while 24 stops at the floor of
    // 21. The array is changed in place, and the average returned is the one before the shift.
    if (a >= 28)
        for (uint32_t i = 0; i < n; ++i) hints[i].qp = uint8_t(std::max(21, int32_t(hints[i].qp) + 27 - a));
    return a;
}

// Half (factor 2) and quarter (factor 4) scale.
int32_t MapScaled(rvcTrcHintMapper* m, int32_t factor) {
    const rvcTrcPicInfo* s = m->source;
    const bool intraSource = SourceIsIntra(s);
    const int32_t sw = s->widthMbs, sh = s->heightMbs;
    uint64_t sum = 0;
    for (int32_t i = 0; i < m->heightMbs; ++i)
        for (int32_t j = 0; j < m->widthMbs; ++j) {
            const size_t t = size_t(i) * m->widthMbs + j;
            // Each source macroblock serves factor x factor target macroblocks; the clamp covers a
            // target grid that reaches past the source's last row or column.
            const int32_t sx = std::min(j / factor, sw - 1), sy = std::min(i / factor, sh - 1);
            const rvcTrcHintEntry& e = s->entries[size_t(sy) * sw + sx];
            rvcTrcHintEntry& h = m->ownHints[t];
            rvcTrcHintMotion& rec = m->motion[t];
            rec = rvcTrcHintMotion{};
            if (intraSource) {
                // An intra source passes on its QP alone; the other fields of the target entry
                // keep what they held.
                h.qp = e.qp;
            } else {
                h = e;
            }
            if (intraSource || e.kind > 5) {
                FirstWord(&rec, kTrcCandIntra);
                rec.candidateKinds = kTrcCandIntra;
            } else {
                const bool skip = e.kind == 5;
                FirstWord(&rec, skip ? 0 : 32);
                rec.candidateKinds = skip ? 0x20 : 0x21;
                rec.refineBits = 1;
                // Picks the 4x4 block of the source macroblock that this target macroblock
                // enlarges. At factor 2, row 5 and column 2 read source macroblock (1, 2) and
                // block row 2, column 0, which is vector 8. The vector grows with the picture, so
                // 6 quarter samples become 12.
                const int32_t br = factor == 2 ? 2 * (i % 2) : i % 4, bc = factor == 2 ? 2 * (j % 2) : j % 4;
                const int16_t vx = int16_t(e.mvs[br * 4 + bc][0] * factor), vy = int16_t(e.mvs[br * 4 + bc][1] * factor);
                h.mvs[0][0] = vx;
                h.mvs[0][1] = vy;
                rec.mv16x16[0] = vx;
                rec.mv16x16[1] = vy;
                rec.extraCount[0] = 1;
                rec.extra[0][0][0] = vx;
                rec.extra[0][0][1] = vy;
                rec.skipTest = 0;
            }
            sum += m->ownHints[t].qp;
        }
    if (!intraSource) ApplyOverrides(m);
    m->hints = m->ownHints;
    return AverageAndShift(m->ownHints, m->mbCount, sum, m->mbCount);
}

// QPs only: nearest source macroblock, or the 2 x 2 mean.
int32_t MapQps(rvcTrcHintMapper* m, bool twoByTwo, bool insideOnly) {
    const rvcTrcPicInfo* s = m->source;
    m->hints = m->ownHints;
    // The QPs of a predicted picture are not carried into an IDR picture; a flat 24 is used
    // instead, and no shift applies.
    if (m->targetClass == 2 && !SourceIsIntra(s)) {
        for (uint32_t t = 0; t < m->mbCount; ++t) m->ownHints[t].qp = 24;
        return 24;
    }
    const rvcClampedIndexFn index = rvcClampedIndexFor(s->rotation);
    const int32_t sw = s->widthMbs, sh = s->heightMbs;
    uint64_t sum = 0;
    uint32_t counted = 0;
    for (int32_t row = 0; row < m->heightMbs; ++row)
        for (int32_t col = 0; col < m->widthMbs; ++col) {
            int32_t x = 0, y = 0;
            bool outside = false;
            m->SourcePosition(col, row, &x, &y, &outside);
            int32_t q = s->entries[index(x, y, sw, sh)].qp;
            if (twoByTwo) {
                // The neighbours right and below, (x, y) itself at the edges.
                const bool right = x + 1 < sw, below = y + 1 < sh;
                const int32_t q1 = s->entries[index(right ? x + 1 : x, y, sw, sh)].qp;
                const int32_t q2 = s->entries[index(x, below ? y + 1 : y, sw, sh)].qp;
                const int32_t q3 = s->entries[index(right ? x + 1 : x, below ? y + 1 : y, sw, sh)].qp;
                // Adding 2 before the shift rounds to nearest: 28, 29, 29 and 29 give 117 >> 2 =
                // 29.
                q = std::min(51, (q + q1 + q2 + q3 + 2) >> 2);
            }
            const size_t t = size_t(row) * m->widthMbs + col;
            m->ownHints[t].qp = uint8_t(q);
            // Macroblocks centred in the letterbox bars still get the nearest QP, but with
            // insideOnly they do not weigh on the average.
            if (!insideOnly || !outside) {
                sum += uint32_t(q);
                ++counted;
            }
        }
    return AverageAndShift(m->ownHints, m->mbCount, sum, counted);
}

}  // namespace

void rvcTrcHintMapper::ChooseTargetClass() {
    // The override path leaves idrSourceId and lastRotation as they were, so the next picture
    // without it compares against the state from before.
    if (overrideRecord && overrideRecord->flag) {
        targetClass = 0;
        sourceIntra = 0;
        return;
    }
    const rvcTrcPicInfo* s = source;
    if (!s) return;
    const bool intra = SourceIsIntra(s);
    uint8_t cls = 0;
    // The stored id keeps the answer stable when the same source is asked about twice. After a
    // rotation change the first call updates lastRotation, and the second still gives 2 because
    // the picture id matches.
    if (intra || s->pictureId == idrSourceId || s->rotation != s->lastRotation) cls = 2;
    targetClass = cls;
    sourceIntra = intra ? 1 : 0;
    const_cast<rvcTrcPicInfo*>(s)->lastRotation = s->rotation;
    if (cls == 2) idrSourceId = s->pictureId;
}

void rvcTrcHintMapper::ClearOverrideReference() {
    if (!overrideRecord || !overrideRecord->flag || !source || !source->marking) return;
    source->marking->isReference = 0;
    source->marking->firstRefId = source->pictureId;
}

void rvcTrcHintMapper::ComputeScale() {
    const rvcTrcPicInfo* s = source;
    if (!s) return;
    const int32_t W = cropWidth, H = cropHeight, sw = s->cropWidth, sh = s->cropHeight;
    if (W == sw && H == sh && s->rotation == 0) {
        scale = 256;
        scaledWidth = W;
        scaledHeight = H;
        return;
    }
    if (W <= 0 || H <= 0) return;
    const bool turned = s->rotation == 1 || s->rotation == 3;
    const int64_t rw = turned ? sh : sw, rh = turned ? sw : sh;
    // Cross-multiplying compares the aspect ratios without division. For a 640x480 source and a
    // 1280x720 target, 460800 < 614400, so the height is fitted: scale = 480 * 256 / 720 = 170,
    // scaledWidth = 964, and offsetX = 158 leaves bars at the sides. Sizes derived from the scale
    // and both offsets are rounded to even values.
    if (rw * H < int64_t(W) * rh) {
        scale = int32_t(rh * 256 / H);
        scaledHeight = H;
        scaledWidth = scale > 0 ? int32_t((rw * 256 / scale + 1) & ~int64_t(1)) : W;
    } else {
        scale = int32_t(rw * 256 / W);
        scaledWidth = W;
        scaledHeight = scale > 0 ? int32_t((rh * 256 / scale + 1) & ~int64_t(1)) : H;
    }
    offsetX = ((W - scaledWidth) / 2 + 1) & ~1;
    offsetY = ((H - scaledHeight) / 2 + 1) & ~1;
}

int32_t rvcTrcHintMapper::ChooseMode() {
    const rvcTrcPicInfo* s = source;
    const bool intra = SourceIsIntra(s);
    int32_t chosen = 2;
    // Mode 2 remains for an IDR target made from a source that is not intra, where the decoded
    // decisions do not fit.
    if (intra || targetClass != 2) {
        chosen = 1;
        const int32_t sc = scale;
        // Mode 0 needs an unrotated, uncropped source of the same aspect ratio. At scale 192 a
        // target macroblock spans 12 source samples, so the grids do not line up and mode 1 is
        // kept.
        if (s && modeWord == 0 && s->rotation == 0 && s->cropX == 0 && s->cropY == 0 && cropX == 0 && cropY == 0 &&
            int64_t(cropWidth) * s->cropHeight == int64_t(cropHeight) * s->cropWidth &&
            (sc == 64 || sc == 128 || sc == 192 || sc == 256))
            chosen = sc == 192 ? 1 : 0;
    }
    mode = chosen;
    return chosen;
}

void rvcTrcHintMapper::SourcePosition(int32_t col, int32_t row, int32_t* x, int32_t* y) const {
    SourcePosition(col, row, x, y, nullptr);
}

void rvcTrcHintMapper::SourcePosition(int32_t col, int32_t row, int32_t* x, int32_t* y, bool* outside) const {
    // The macroblock's centre is mapped, not its corner. Dividing by 4096 undoes the 256 of the
    // scale and the 16 samples of a macroblock: at scale 128 without offset, column 3 has centre
    // 56, and 56 * 128 / 4096 gives source column 1.
    int32_t cx = 16 * col + 8 - offsetX, cy = 16 * row + 8 - offsetY;
    const bool out = cx < 0 || cy < 0 || cx >= scaledWidth || cy >= scaledHeight;
    // The inner maximum keeps the upper bound at 0 or more, as std::clamp requires, even for an
    // empty scaled area.
    cx = std::clamp(cx, 0, std::max(0, scaledWidth - 1));
    cy = std::clamp(cy, 0, std::max(0, scaledHeight - 1));
    *x = int32_t(int64_t(cx) * scale / 4096);
    *y = int32_t(int64_t(cy) * scale / 4096);
    if (outside) *outside = out;
}

int32_t rvcTrcHintMapper::MapHints() {
    const rvcTrcPicInfo* s = source;
    // Returns before any write, so hints still points to whatever it held. The capacity test
    // protects the arrays when SetMbCount failed after mbCount was set.
    if (!s || !s->entries || !motion || !ownHints || capacity < mbCount) return 27;
    if (targetClass != 2 && overrideRecord && overrideRecord->flag) {
        for (uint32_t t = 0; t < mbCount; ++t) {
            rvcTrcHintEntry& h = ownHints[t];
            std::memset(&h, 0, sizeof(h));
            h.kind = 5;
            h.qp = 24;
            motion[t] = rvcTrcHintMotion{};
            motion[t].candidateKinds = kTrcCandSkip;
        }
        hints = ownHints;
        ApplyOverrides(this);
        return 24;
    }
    // A differing macroblock count, a rotation or a mode other than 0 rules out using the source's
    // entries directly.
    if (s->entryCount != mbCount || s->rotation != 0 || mode != 0) {
        if (mode == 0) {
            if (scale == 64) return MapScaled(this, 4);
            if (scale == 128) return MapScaled(this, 2);
            if (scale == 512) return MapQps(this, true, false);
            return MapQps(this, false, false);
        }
        if (scale == 64 || scale == 128) return MapQps(this, false, false);
        if (scale == 512) return MapQps(this, true, false);
        return MapQps(this, false, true);
    }
    // Same grid: the source's own entries.
    hints = s->entries;
    // The 24 is written into the source's own entries, because hints points at them here.
    const bool idrFromP = targetClass == 2 && !SourceIsIntra(s);
    uint64_t sum = 0;
    for (uint32_t t = 0; t < mbCount; ++t) {
        rvcTrcHintEntry& e = s->entries[t];
        if (idrFromP) e.qp = 24;
        rvcTrcHintMotion& rec = motion[t];
        rec = rvcTrcHintMotion{};
        // Kind 5 gives 0x20, the skip value ApplyOverrides looks for; the mask keeps the bit
        // within the 16-bit field.
        rec.candidateKinds = uint16_t(1u << (e.kind & 15));
        rec.mv16x16[0] = e.mvs[0][0];
        rec.mv16x16[1] = e.mvs[0][1];
        rec.skipTest = 1;
        sum += e.qp;
    }
    ApplyOverrides(this);
    return AverageAndShift(s->entries, mbCount, sum, mbCount);
}

}  // namespace ns_avc
