/*
 * Parses and reconstructs one plane of a text macroblock in a single pass, since later symbols are
 * predicted from samples already written to the picture. DecodePlane reads the line layout,
 * UniformLines fills the marked lines, and TwoColourLines or PaletteLines then decodes the
 * remaining ones. The Cavlc and Cabac classes differ only in how they read flags, fields, deltas
 * and the line mask. lumaStride, leftIsText and topIsText must be set before a plane is decoded.
 * The first error stays in result_ while parsing may run on.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "codec/avc/text_block.h"

namespace ns_avc {

using ns_util::rvcResult;

// Index use: 0-2 line mode, 3-4 full mask, 5-6 mask bits, 7-12 flat, share and one-colour flags,
// 13-14 two-colour mode, 15-16 source colours, 17-31 match runs, 32 the above sample, 33 equal
// neighbours.
const uint8_t kTextContextStates[kTextContexts] = {29, 89, 113, 16, 89, 8,  49, 41, 97, 48, 57, 48,
                                                   64, 32, 33,  8,  8,  32, 14, 0,  15, 15, 15, 15,
                                                   17, 15, 15,  9,  15, 9,  8,  124, 7, 57};

int TextIndexBits(int count) {
    if (count <= 0) return 0;
    // For count 4 this gives 3 bits, because five values are needed: four candidates and the
    // new-colour code. A caller without a new-colour code passes count - 1, so 4 choices take 2
    // bits.
    return std::bit_width(static_cast<unsigned>(count));  // ceil(log2(count + 1))
}

namespace {
// Ramp weights along a line; the first N entries are used.
constexpr int kRampWeights[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
}  // namespace

// DecodePlane resets maxStep only for its own plane, so the answer describes one macroblock only
// after all three planes have been decoded.
int32_t rvcCDecTextParseRecon::StepStatistic() const {
    if (maxStep[0] >= 64 || (maxStep[1] <= 8 && maxStep[2] <= 8)) return 0;
    return 1;
}

uint32_t rvcCDecTextParseRecon::ReadMask() {
    if (!Cabac()) return Bits(n_);
    uint32_t mask = 0;
    // Each mask bit is coded in the context of the same line's bit in the previous record's mask;
    // savedMask_ is 0 when that record does not apply.
    for (int i = 0; i < n_; ++i) mask |= MaskBit(5 + ((savedMask_ >> i) & 1)) << i;
    return mask;
}

uint8_t rvcCDecTextParseRecon::SourceColour(const uint8_t* source, int count, bool* ok) {
    *ok = true;
    // Without source colours no flag is in the stream, and a single source colour needs no index.
    if (count > 0 && Flag(16)) {
        if (count < 2) return source[0];
        const uint32_t idx = Bits(TextIndexBits(count - 1));
        // The index field can hold more values than there are colours: with count 5 it is 3 bits
        // wide, so 5 to 7 fail the plane.
        if (idx >= static_cast<uint32_t>(count)) {
            SetFail(text_error::kSourceIndex);
            *ok = false;
            return 0;
        }
        return source[idx];
    }
    return static_cast<uint8_t>(Bits(8));
}

bool rvcCDecTextParseRecon::NewColour(const uint8_t* source, int count, uint8_t* out) {
    bool ok;
    const uint8_t v = SourceColour(source, count, &ok);
    if (!ok) return false;
    // A full palette still yields the colour but no longer stores it. Position 255 doubles as the
    // absent mark in palettePos_, so a colour stored there is treated as absent when candidates
    // are counted.
    if (cur_->paletteSize < 256) {
        cur_->palette[cur_->paletteSize] = v;
        palettePos_[v] = static_cast<uint8_t>(cur_->paletteSize < 255 ? cur_->paletteSize : 255);
        ++cur_->paletteSize;
    }
    *out = v;
    return true;
}

bool rvcCDecTextParseRecon::OnePredictor(uint8_t p, int ctx, const uint8_t* source, int count, uint8_t* out) {
    if (Flag(ctx)) {
        ++run_;
        *out = p;
        return true;
    }
    run_ = 0;
    const int q = palettePos_[p];
    // The predictor was just ruled out by the flag, so it is removed from the candidates when the
    // palette holds it. With nothing left, a new colour follows without an index.
    const int k = cur_->paletteSize - (q < 255 ? 1 : 0);
    uint8_t v;
    if (k <= 0) {
        if (!NewColour(source, count, &v)) return false;
    } else {
        int idx = static_cast<int>(Bits(TextIndexBits(k)));
        // Steps over the predictor's position. With 4 colours and the predictor at 1, the codes 0,
        // 1, 2 mean positions 0, 2, 3, and code 3 becomes 4, the palette size, which announces a
        // new colour.
        if (q < 255 && idx >= q) ++idx;
        if (idx >= cur_->paletteSize) {
            if (!NewColour(source, count, &v)) return false;
        } else {
            v = cur_->palette[idx];
        }
    }
    Step(v, p);
    *out = v;
    return true;
}

// Called only when left and above differ. One flag accepts left, a second accepts above, and
// otherwise an index picks among the palette colours that are neither.
bool rvcCDecTextParseRecon::TwoPredictor(uint8_t left, uint8_t above, const uint8_t* source, int count,
                                         uint8_t* out) {
    if (Flag(17 + run_)) {
        ++run_;
        *out = left;
        return true;
    }
    run_ = 0;
    if (Flag(32)) {
        Step(left, above);
        *out = above;
        return true;
    }
    const int a = palettePos_[above], l = palettePos_[left];
    const int k = cur_->paletteSize - (a < 255 ? 1 : 0) - (l < 255 ? 1 : 0);
    // Reached only with a 256-entry palette in which neither neighbour has a recorded position.
    if (k > 255) {
        SetFail(text_error::kTooManyCandidates);
        return false;
    }
    uint8_t v;
    if (k <= 0) {
        if (!NewColour(source, count, &v)) return false;
    } else {
        int idx = static_cast<int>(Bits(TextIndexBits(k)));
        const int lo = std::min(a, l), hi = std::max(a, l);
        // The lower position must be skipped first, as the second test works on the adjusted
        // index. With 5 colours and neighbours at 1 and 3, codes 0, 1, 2 give positions 0, 2, 4,
        // and code 3 gives 5, a new colour.
        if (lo < 255 && idx >= lo) ++idx;
        if (hi < 255 && idx >= hi) ++idx;
        if (idx >= cur_->paletteSize) {
            if (!NewColour(source, count, &v)) return false;
        } else {
            v = cur_->palette[idx];
        }
    }
    Step(v, left);
    *out = v;
    return true;
}

void rvcCDecTextParseRecon::LineFromReference(int line, int ref, const uint8_t* source, int count) {
    uint8_t v;
    if (OnePredictor(At(ref, 0), 32, source, count, &v)) At(line, 0) = v;
    // The first sample may have counted a match. Restarting here keeps run_ at 14 or less within a
    // line, so 17 + run_ stays below context 32.
    run_ = 0;
    for (int k = 1; k < n_; ++k) {
        const uint8_t left = At(line, k - 1), above = At(ref, k);
        // Equal neighbours leave one prediction, so one flag in its own context is enough.
        const bool ok = left == above ? OnePredictor(left, 33, source, count, &v)
                                      : TwoPredictor(left, above, source, count, &v);
        if (ok) At(line, k) = v;
    }
}

void rvcCDecTextParseRecon::UniformLines() {
    rvcTextPlaneRecord& r = *cur_;
    // Rows are predicted from the sample to their left, columns from the one above; At swaps the
    // axes, so At(i, -1) is the right neighbour in both modes.
    const bool usable = r.lineMode == 0 ? leftIsText != 0 : topIsText != 0;
    // Collects distinct colours in order of appearance. They serve as source colours for this
    // plane's other lines, and for the next text macroblock when this plane ends up without a
    // palette.
    auto addColour = [&](uint8_t c) {
        for (int i = 0; i < r.lineColourCount; ++i)
            if (r.lineColours[i] == c) return;
        if (r.lineColourCount < 16) r.lineColours[r.lineColourCount++] = c;
    };
    auto fill = [&](int line, uint8_t c) {
        for (int k = 0; k < n_; ++k) At(line, k) = c;
    };
    // The weights skip 7, so the last sample reaches exactly c + g in both plane sizes. For luma
    // with g = 10, k = 7 has weight 8 and adds (8 + 80) >> 4 = 5, and k = 15 adds (8 + 160) >> 4 =
    // 10.
    auto ramp = [&](int line, uint8_t c, int32_t g) {
        for (int k = 0; k < n_; ++k)
            At(line, k) = static_cast<uint8_t>(c + (((int64_t{1} << (log2_ - 1)) + int64_t{g} * kRampWeights[k]) >> log2_));
    };
    if (r.shareNeighbour) {
        if (usable) {
            for (int i = 0; i < n_; ++i)
                if (r.lineMask & (1u << i)) {
                    const uint8_t c = At(i, -1);
                    fill(i, c);
                    addColour(c);
                }
        } else {
            const uint8_t c = static_cast<uint8_t>(Bits(8));
            for (int i = 0; i < n_; ++i)
                if (r.lineMask & (1u << i)) fill(i, c);
            addColour(c);
        }
        return;
    }
    if (r.oneColour) {
        // Only the first uniform line's neighbour predicts the shared colour. The cast wraps
        // modulo 256, so 250 + 10 becomes 4.
        const uint8_t c = usable ? static_cast<uint8_t>(At(r.firstLine, -1) + Delta()) : static_cast<uint8_t>(Bits(8));
        for (int i = 0; i < n_; ++i)
            if (r.lineMask & (1u << i)) fill(i, c);
        addColour(c);
        return;
    }
    bool first = true;
    uint8_t prev = 0;
    for (int i = 0; i < n_; ++i) {
        if (!(r.lineMask & (1u << i))) continue;
        uint8_t c;
        // With a neighbour each line has its own prediction; otherwise the first colour is raw and
        // each later one is a delta from the previous uniform line.
        if (usable) {
            c = static_cast<uint8_t>(At(i, -1) + Delta());
        } else if (first) {
            c = static_cast<uint8_t>(Bits(8));
        } else {
            c = static_cast<uint8_t>(prev + Delta());
        }
        first = false;
        prev = c;
        addColour(c);
        if (r.flatLines) {
            fill(i, c);
        } else {
            // The gradient follows its line's colour in the stream. Only the starting colour went
            // into lineColours, not the ramp's other values.
            ramp(i, c, Delta());
        }
    }
}

void rvcCDecTextParseRecon::TwoColourLines(const uint8_t* source, int count) {
    rvcTextPlaneRecord& r = *cur_;
    bool ok0 = true, ok1 = true;
    // With exactly two source colours, one flag can take both in their order, without indices.
    if (count == 2 && Flag(15)) {
        r.twoColours[0] = source[0];
        r.twoColours[1] = source[1];
    } else if (count > 0) {
        r.twoColours[0] = SourceColour(source, count, &ok0);
        r.twoColours[1] = SourceColour(source, count, &ok1);
    } else {
        r.twoColours[0] = static_cast<uint8_t>(Bits(8));
        r.twoColours[1] = static_cast<uint8_t>(Bits(8));
    }
    // The palette is filled here too, because the next text macroblock reads its source colours
    // from it.
    r.palette[0] = r.twoColours[0];
    r.palette[1] = r.twoColours[1];
    Step(r.twoColours[0], r.twoColours[1]);
    for (int i = 0; i < n_; ++i) {
        if (r.lineMask & (1u << i)) continue;
        if (!Cabac()) {
            const uint32_t bits = Bits(n_);
            // The lowest bit of the field is the first sample of the line.
            for (int k = 0; k < n_; ++k) At(i, k) = r.twoColours[(bits >> k) & 1];
            continue;
        }
        // The first sample is a plain bit; each later flag says whether the colour repeats, and a
        // zero toggles it.
        int cur = static_cast<int>(Bits(1));
        At(i, 0) = r.twoColours[cur];
        run_ = 0;
        for (int k = 1; k < n_; ++k) {
            // Line i - 1 is already complete here, either uniform or decoded in the previous pass
            // of this loop.
            const int ctx = (i != 0 && At(i, k - 1) == At(i - 1, k)) ? 33 : 17 + run_;
            if (Flag(ctx)) {
                ++run_;
            } else {
                cur ^= 1;
                run_ = 0;
            }
            At(i, k) = r.twoColours[cur];
        }
    }
}

void rvcCDecTextParseRecon::PaletteLines(const uint8_t* source, int count) {
    rvcTextPlaneRecord& r = *cur_;
    // The position map is shared by all planes, so the previous plane's entries must go before
    // this palette is built.
    std::memset(palettePos_, 255, sizeof(palettePos_));
    // Until now paletteSize only marked the mode; from here it counts the stored colours.
    r.paletteSize = 0;
    if (r.lineMode == 2) {
        uint8_t v;
        if (NewColour(source, count, &v)) At(0, 0) = v;
        run_ = 0;
        for (int k = 1; k < n_; ++k)
            if (OnePredictor(At(0, k - 1), 17 + run_, source, count, &v)) At(0, k) = v;
        for (int i = 1; i < n_; ++i) LineFromReference(i, i - 1, source, count);
        return;
    }
    for (int i = r.firstLine - 1; i >= 0; --i) LineFromReference(i, i + 1, source, count);
    for (int i = r.firstLine + 1; i < n_; ++i)
        if (!(r.lineMask & (1u << i))) LineFromReference(i, i - 1, source, count);
}

rvcResult rvcCDecTextParseRecon::DecodePlane(rvcTextPlaneRecord* record, const rvcTextPlaneRecord* prevRecord,
                                             uint8_t* dst, int plane) {
    plane_ = plane < 0 || plane > 2 ? 0 : plane;
    n_ = plane_ ? 8 : 16;
    log2_ = plane_ ? 3 : 4;
    stride_ = plane_ ? lumaStride / 2 : lumaStride;
    cur_ = record;
    prev_ = prevRecord;
    dst_ = dst;
    result_ = 0;
    maxStep[plane_] = 0;
    run_ = 0;
    rvcTextPlaneRecord& r = *record;
    // prevRecord is dereferenced even without a text neighbour, so it must not be null. It must
    // also differ from record, whose fields are cleared before the old ones are read.
    const rvcTextPlaneRecord& p = *prevRecord;
    const uint32_t all = (1u << n_) - 1;

    r.lineColourCount = 0;
    r.lineCount = r.firstLine = r.shareNeighbour = r.flatLines = r.oneColour = 0;
    r.lineMask = 0;
    if (Flag(0 + ((leftIsText && p.lineMode == 0) ? 1 : 0))) {
        r.lineMode = 0;
    } else {
        r.lineMode = Flag(2) ? 1 : 2;
    }
    if (r.lineMode != 2) {
        // The previous mask helps only if the left macroblock is text and both use rows; otherwise
        // the mask is coded as if no line had been uniform.
        savedMask_ = (r.lineMode == 0 && leftIsText && p.lineMode == 0) ? p.lineMask : 0u;
        if (Flag((savedMask_ & all) == all ? 4 : 3)) {
            r.lineMask = static_cast<uint16_t>(all);
        } else {
            r.lineMask = static_cast<uint16_t>(ReadMask() & all);
            // An empty mask contradicts a mode that promises uniform lines.
            if (r.lineMask == 0) SetFail(text_error::kMaskZero);
        }
        r.lineCount = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(r.lineMask)));
        r.firstLine = static_cast<uint8_t>(r.lineMask ? std::countr_zero(static_cast<unsigned>(r.lineMask)) : 0);
        // A single uniform line carries no flat flag and is therefore always read as a colour plus
        // a gradient.
        if (r.lineCount > 1) {
            r.flatLines = static_cast<uint8_t>(Flag(7 + (leftIsText ? p.flatLines : 0)));
            if (r.flatLines) {
                r.shareNeighbour = static_cast<uint8_t>(Flag(9 + (leftIsText ? p.shareNeighbour : 0)));
                if (!r.shareNeighbour) r.oneColour = static_cast<uint8_t>(Flag(11 + (leftIsText ? p.oneColour : 0)));
            }
        }
        if (result_) return result_;
        UniformLines();
        if (result_) return result_;
    }
    // Nothing is left to decode. Palette size 0 tells the next text macroblock to use lineColours
    // instead.
    if (r.lineMask == all) {
        r.paletteSize = 0;
        return result_;
    }
    r.paletteSize = 1 + static_cast<int32_t>(Flag(13 + ((leftIsText && p.paletteSize == 2) ? 1 : 0)));
    const uint8_t* source = nullptr;
    int count = 0;
    // The left macroblock's colours take precedence; this plane's own uniform-line colours are
    // used only without a text neighbour.
    if (leftIsText) {
        if (p.paletteSize != 0) {
            source = p.palette;
            count = p.paletteSize;
        } else {
            source = p.lineColours;
            count = p.lineColourCount;
        }
    } else if (r.lineCount != 0) {
        source = r.lineColours;
        count = r.lineColourCount;
    }
    if (r.paletteSize == 2) {
        TwoColourLines(source, count);
    } else {
        PaletteLines(source, count);
    }
    return result_;
}

// A delta of 256 or more in magnitude fails the plane; the step goes on with
// the value held to that bound, so no sample arithmetic can overflow.
int32_t rvcCDecTextParseReconCavlc::Delta() {
    const int32_t v = reader_->ReadSe();
    if (v >= 256 || v <= -256) {
        SetFail(text_error::kDeltaCavlc);
        return v < 0 ? -256 : 256;
    }
    return v;
}

rvcCDecTextParseReconCabac::rvcCDecTextParseReconCabac(uint32_t allocTag, rvcCCabacDecEngine* engine,
                                                       rvcResult* result)
    : engine_(engine),
      ctx_(static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(kTextContexts, ns_util::rvcTag(0x439, allocTag)))) {
    if (result) *result = ctx_ ? 0 : text_error::kNoContextsDecoder;
    if (ctx_) InitTextContexts();
}

void rvcCDecTextParseReconCabac::InitTextContexts() {
    std::memcpy(ctx_.get(), kTextContextStates, kTextContexts);
}

std::unique_ptr<rvcCDecTextParseReconCavlc> CreateTextDecoderCavlc(rvcResult* result, rvcCBsReader* reader) {
    std::unique_ptr<rvcCDecTextParseReconCavlc> d(new (std::nothrow) rvcCDecTextParseReconCavlc(reader));
    if (result) *result = d ? 0 : text_error::kNoContextsDecoder;
    return d;
}

std::unique_ptr<rvcCDecTextParseReconCabac> CreateTextDecoderCabac(uint32_t allocTag, rvcResult* result,
                                                                   rvcCCabacDecEngine* engine) {
    // Preset to failure, because the constructor that would set the result does not run when the
    // object itself cannot be allocated.
    rvcResult r = text_error::kNoContextsDecoder;
    std::unique_ptr<rvcCDecTextParseReconCabac> d(new (std::nothrow) rvcCDecTextParseReconCabac(allocTag, engine, &r));
    if (r != 0) d.reset();
    if (result) *result = r;
    return d;
}

int32_t rvcCDecTextParseReconCabac::Delta() {
    const uint64_t k = engine_->DecodeExpGolombBypass(0);
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2. Code 510 gives
    // -255 and passes, while 511 gives 256 and fails.
    const int64_t v = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    if (v >= 256 || v <= -256) {
        SetFail(text_error::kDeltaCabac);
        return v < 0 ? -256 : 256;
    }
    return static_cast<int32_t>(v);
}

}  // namespace ns_avc
