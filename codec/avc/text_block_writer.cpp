/*
 * Writes the text-coding syntax for one plane of a block: which lines are a single colour, then
 * the remaining samples as two colours or as palette indices. WriteTextPlane sets the order, and
 * the colour and predictor methods code the samples and grow the record's palette as new colours
 * appear. The left block's record supplies context choices and a list of known colours, so it has
 * to be finished before this block is written. One body serves both entropy coders through Flag,
 * Bits and Delta, and asks Cabac() where the layouts differ.
 */
#include <cstring>
#include <new>

#include "codec/avc/text_block.h"

namespace ns_avc {

rvcTextWritePlaneRecord::rvcTextWritePlaneRecord() {
    // 255 in a position map means the colour has no entry. Lookups compare against it or against
    // the entry count, so both maps have to start out filled with it.
    std::memset(palettePos, 255, sizeof(palettePos));
    std::memset(lineColourPos, 255, sizeof(lineColourPos));
}

// Picks the list in which new colours are looked up: the left text block's palette, or its line
// colours if it had no palette, else this block's own line colours. A count of 0 comes with a null
// map when there is no list, so the count has to be tested before the map is read.
int rvcCEncTextWriter::GetColourSource(const rvcTextWritePlaneRecord& r, const rvcTextWritePlaneRecord& p,
                                       bool leftIsText, const uint8_t** map) {
    if (leftIsText) {
        if (p.paletteSize != 0) {
            *map = p.palettePos;
            return p.paletteSize;
        }
        *map = p.lineColourPos;
        return p.lineColourCount;
    }
    if (r.lineCount != 0 && r.lineMode < 2) {
        *map = r.lineColourPos;
        return r.lineColourCount;
    }
    *map = nullptr;
    return 0;
}

void rvcCEncTextWriter::SourceColour(uint8_t v, int count, const uint8_t* map) {
    if (count == 0) {
        Bits(8, v);
        return;
    }
    const bool inSource = map[v] < count;
    Flag(inSource ? 1u : 0u, 16);
    if (!inSource) {
        Bits(8, v);
        return;
    }
    // The argument is the largest index that can occur. A list of one entry needs no index,
    // because the flag alone names the colour.
    if (count > 1) Bits(TextIndexBits(count - 1), map[v]);
}

void rvcCEncTextWriter::NewColour(uint8_t v, int count, const uint8_t* map) {
    SourceColour(v, count, map);
    if (rec_->paletteSize < 256) {
        rec_->palettePos[v] = static_cast<uint8_t>(rec_->paletteSize < 255 ? rec_->paletteSize : 255);
        ++rec_->paletteSize;
    }
}

// Codes v against one predicted colour. After a miss v cannot be p, so p's entry is taken out of
// the numbering, and index k, one past the rest, announces a new colour. With 4 entries, p at 1
// and v at 3, k is 3, v is sent as 2 and a new colour as 3.
void rvcCEncTextWriter::OnePredictor(uint8_t v, uint8_t p, int ctx, int count, const uint8_t* map) {
    Flag(v == p ? 1u : 0u, ctx);
    if (v == p) {
        ++run_;
        return;
    }
    run_ = 0;
    const int q = rec_->palettePos[p];
    const int k = rec_->paletteSize - (q < 255 ? 1 : 0);
    const int pos = rec_->palettePos[v];
    const bool isNew = pos == 255;
    if (k > 0) Bits(TextIndexBits(k), static_cast<uint32_t>(isNew ? k : pos - (q < pos ? 1 : 0)));
    if (isNew) NewColour(v, count, map);
}

// Needs left and above to differ: both are struck from the numbering, and an equal pair would be
// subtracted twice. LineFromReference sends equal pairs to OnePredictor instead.
void rvcCEncTextWriter::TwoPredictor(uint8_t v, uint8_t left, uint8_t above, int count, const uint8_t* map) {
    Flag(v == left ? 1u : 0u, 17 + run_);
    if (v == left) {
        ++run_;
        return;
    }
    run_ = 0;
    Flag(v == above ? 1u : 0u, 32);
    if (v == above) return;
    const int a = rec_->palettePos[above], l = rec_->palettePos[left];
    const int k = rec_->paletteSize - (a < 255 ? 1 : 0) - (l < 255 ? 1 : 0);
    const int pos = rec_->palettePos[v];
    const bool isNew = pos == 255;
    if (k > 0) {
        int i = isNew ? k : pos - (a < pos ? 1 : 0);
        // i has already closed the gap left by above, hence >= and not >. With above at 1, left at
        // 3 and v at 4, i is 3 before this step and 2 after it, since 0, 2 and 4 are the entries
        // left.
        if (!isNew) i -= (i >= l) ? 1 : 0;
        Bits(TextIndexBits(k), static_cast<uint32_t>(i));
    }
    if (isNew) NewColour(v, count, map);
}

void rvcCEncTextWriter::LineFromReference(int line, int ref, int count, const uint8_t* map) {
    OnePredictor(At(line, 0), At(ref, 0), 32, count, map);
    // The first sample may have raised run_. Starting again from 0 keeps 17 + run_ at 31 or less
    // over the samples that follow, clear of contexts 32 and 33.
    run_ = 0;
    for (int k = 1; k < n_; ++k) {
        const uint8_t left = At(line, k - 1), above = At(ref, k), v = At(line, k);
        if (left == above) {
            OnePredictor(v, left, 33, count, map);
        } else {
            TwoPredictor(v, left, above, count, map);
        }
    }
}

void rvcCEncTextWriter::WriteTextPlane(rvcTextWritePlaneRecord* record, const rvcTextWritePlaneRecord* prevRecord,
                                       const uint8_t* src, int plane) {
    n_ = plane ? 8 : 16;
    stride_ = plane ? lumaStride / 2 : lumaStride;
    rec_ = record;
    prev_ = prevRecord;
    src_ = src;
    run_ = 0;
    rvcTextWritePlaneRecord& r = *record;
    const rvcTextWritePlaneRecord& p = *prevRecord;
    const uint32_t all = (1u << n_) - 1;

    // 1. Line mode.
    Flag(r.lineMode == 0 ? 1u : 0u, 0 + ((leftIsText && p.lineMode == 0) ? 1 : 0));
    if (r.lineMode != 0) Flag(r.lineMode == 1 ? 1u : 0u, 2);
    uint32_t mask = r.lineMode < 2 ? (r.lineMask & all) : 0u;
    // 2. Uniform lines.
    if (r.lineMode < 2) {
        // The left block's mask predicts this one only when both use mode 0; otherwise 0 leaves
        // the mask flags on their base contexts.
        savedMask_ = (r.lineMode == 0 && leftIsText && p.lineMode == 0) ? p.lineMask : 0u;
        Flag(r.lineCount == n_ ? 1u : 0u, (savedMask_ & all) == all ? 4 : 3);
        if (r.lineCount < n_) {
            if (!Cabac()) {
                Bits(n_, mask);
            } else {
                for (int i = 0; i < n_; ++i) Flag((mask >> i) & 1, 5 + ((savedMask_ >> i) & 1));
            }
        }
        if (r.lineCount > 1) {
            Flag(r.flatLines, 7 + (leftIsText ? p.flatLines : 0));
            if (r.flatLines) {
                Flag(r.shareNeighbour, 9 + (leftIsText ? p.shareNeighbour : 0));
                if (!r.shareNeighbour) Flag(r.oneColour, 11 + (leftIsText ? p.oneColour : 0));
            }
        }
        const bool usable = r.lineMode == 0 ? leftIsText != 0 : topIsText != 0;
        // These branches do not test lineCount or flatLines again, so the caller has to leave
        // shareNeighbour and oneColour clear wherever their flags were not sent.
        if (r.shareNeighbour) {
            if (!usable) Bits(8, static_cast<uint32_t>(r.lineValues[r.firstLine] & 0xff));
        } else if (r.oneColour) {
            if (usable) {
                Delta(r.lineValues[r.firstLine]);
            } else {
                Bits(8, static_cast<uint32_t>(r.lineValues[r.firstLine] & 0xff));
            }
        } else {
            bool first = true;
            for (int i = 0; i < n_; ++i) {
                if (!(mask & (1u << i))) continue;
                if (first && !usable) {
                    Bits(8, static_cast<uint32_t>(r.lineValues[i] & 0xff));
                } else {
                    Delta(r.lineValues[i]);
                }
                first = false;
                if (!r.flatLines) Delta(r.lineGradients[i]);
            }
        }
    }
    if (mask == all) return;
    // 3. Two colours or palette.
    Flag(r.paletteSize == 2 ? 1u : 0u, 13 + ((leftIsText && p.paletteSize == 2) ? 1 : 0));
    // This record's palette is cleared before the left one is looked up, so record and prevRecord
    // must be different objects.
    std::memset(r.palettePos, 255, sizeof(r.palettePos));
    const uint8_t* map = nullptr;
    const int count = GetColourSource(r, p, leftIsText != 0, &map);
    if (r.paletteSize == 2) {
        if (count == 2) {
            const bool both = map[r.twoColours[0]] < 2 && map[r.twoColours[1]] < 2;
            Flag(both ? 1u : 0u, 15);
            if (both) {
                // One flag stands for both colours, so their order has to be the list's. If 40 is
                // entry 0 and 200 is entry 1, the pair 200, 40 becomes 40, 200 before any sample
                // bit refers to it.
                if (map[r.twoColours[0]] == 1) std::swap(r.twoColours[0], r.twoColours[1]);
            } else {
                SourceColour(r.twoColours[0], count, map);
                SourceColour(r.twoColours[1], count, map);
            }
        } else if (count > 0) {
            SourceColour(r.twoColours[0], count, map);
            SourceColour(r.twoColours[1], count, map);
        } else {
            Bits(8, r.twoColours[0]);
            Bits(8, r.twoColours[1]);
        }
        r.palettePos[r.twoColours[0]] = 0;
        r.palettePos[r.twoColours[1]] = 1;
        for (int i = 0; i < n_; ++i) {
            if (mask & (1u << i)) continue;
            if (!Cabac()) {
                uint32_t bits = 0;
                for (int k = 0; k < n_; ++k) bits |= (At(i, k) != r.twoColours[0] ? 1u : 0u) << k;
                Bits(n_, bits);
                continue;
            }
            Bits(1, At(i, 0) != r.twoColours[0] ? 1u : 0u);
            run_ = 0;
            for (int k = 1; k < n_; ++k) {
                const bool same = At(i, k) == At(i, k - 1);
                const int ctx = (i != 0 && At(i, k - 1) == At(i - 1, k)) ? 33 : 17 + run_;
                Flag(same ? 1u : 0u, ctx);
                run_ = same ? run_ + 1 : 0;
            }
        }
        return;
    }
    // The caller's count only chose between the two codings. From here the palette is counted up
    // again from empty as samples are coded.
    r.paletteSize = 0;
    if (r.lineMode == 2) {
        NewColour(At(0, 0), count, map);
        run_ = 0;
        for (int k = 1; k < n_; ++k) OnePredictor(At(0, k), At(0, k - 1), 17 + run_, count, map);
        for (int i = 1; i < n_; ++i) LineFromReference(i, i - 1, count, map);
        return;
    }
    // Lines spread out from the first uniform line, so the reference is known by the time it is
    // needed: with firstLine at 3 the order is 2, 1, 0, then 4 and up. Uniform lines are skipped
    // but still serve as references.
    for (int i = r.firstLine - 1; i >= 0; --i) LineFromReference(i, i + 1, count, map);
    for (int i = r.firstLine + 1; i < n_; ++i)
        if (!(mask & (1u << i))) LineFromReference(i, i - 1, count, map);
}

// A failed context allocation is reported through result while the object still exists with a null
// ctx_, so CreateTextWriterCabac discards it.
rvcCEncTextWriterCabac::rvcCEncTextWriterCabac(int32_t ownerId, rvcCCabacEncEngine* engine, ns_util::rvcResult* result)
    : engine_(engine),
      ctx_(static_cast<uint8_t*>(
          ns_util::rvcAlignedMalloc(kTextContexts, ns_util::rvcTag(0x2dc, static_cast<uint32_t>(ownerId))))) {
    if (result) *result = ctx_ ? 0 : text_error::kNoContextsWriter;
    if (ctx_) InitTextContexts();
}

void rvcCEncTextWriterCabac::InitTextContexts() { std::memcpy(ctx_.get(), kTextContextStates, kTextContexts); }

std::unique_ptr<rvcCEncTextWriterCavlc> CreateTextWriterCavlc(ns_util::rvcResult* result, rvcCBsWriter* writer) {
    std::unique_ptr<rvcCEncTextWriterCavlc> w(new (std::nothrow) rvcCEncTextWriterCavlc(writer));
    if (result) *result = w ? 0 : text_error::kNoContextsWriter;
    return w;
}

std::unique_ptr<rvcCEncTextWriterCabac> CreateTextWriterCabac(int32_t ownerId, ns_util::rvcResult* result,
                                                              rvcCCabacEncEngine* engine) {
    ns_util::rvcResult r = text_error::kNoContextsWriter;
    std::unique_ptr<rvcCEncTextWriterCabac> w(new (std::nothrow) rvcCEncTextWriterCabac(ownerId, engine, &r));
    if (r != 0) w.reset();
    if (result) *result = r;
    return w;
}

}  // namespace ns_avc
