/*
 * Turns H.264 macroblock syntax elements into CABAC bins. A write method picks a context index,
 * often a base plus an increment looked up from neighbouring macroblocks, and sends its bins
 * through the arithmetic engine, which outputs to the attached writer. InitContexts must load the
 * context states and SetWriter must attach an output before elements are written, and the
 * macroblock type must precede the QP delta because it advances the PCM history. Snapshots let a
 * caller roll the coder back. The screen-content subclass adds separate contexts and an extra type
 * bin.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/cabac_neighbours.h"
#include "codec/avc/cabac_tables.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/mb_syntax_writer.h"

namespace ns_avc {

using ns_util::rvcResult;

namespace {
constexpr uint32_t kKindInit = 0x84;
constexpr uint32_t kKindContexts = 0x86;
}  // namespace

rvcCABACEncMBSyntax::rvcCABACEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, const rvcCabacInitPairs* pairs,
                                         rvcMbContext* ctx, const rvcMbCursor* cursor, rvcResult* result)
    : ownerId_(ownerId),
      engine_(cpuFlags),
      ctx_(static_cast<uint8_t*>(
          ns_util::rvcAlignedCalloc(kCabacContexts, ns_util::rvcTag(kKindContexts, static_cast<uint32_t>(ownerId))))),
      init_(pairs, static_cast<uint32_t>(ownerId), kKindInit, cabac_write_error::kNoContexts, result),
      mb_(ctx),
      cursor_(cursor) {
    // Either failure clears ctx_ and reports kNoContexts; the factory below then deletes the
    // object.
    if (!ctx_ || !init_.Valid()) {
        ctx_.reset();
        if (result) *result = cabac_write_error::kNoContexts;
    }
}

void rvcCABACEncMBSyntax::SetWriter(rvcCBsWriter* writer) {
    writer_ = writer;
    if (writer) engine_.StartOnWriter(writer);
}

void rvcCABACEncMBSyntax::LoadContextRow(int32_t set, int32_t qp) {
    std::memcpy(ctx_.get(), init_.Row(set, qp), kCabacContexts);
}

// Clearing both PCM flags makes the first QP delta use context 60, since prevNotPcm_ stays 0 until
// a second macroblock type has been written.
rvcResult rvcCABACEncMBSyntax::InitContexts(int32_t set, int32_t qp) {
    LoadContextRow(set, qp);
    engine_.ResetEngine();
    mb_->lastQpDeltaNonZero = 0;
    curNotPcm_ = prevNotPcm_ = 0;
    return 0;
}

// PCM samples bypass the arithmetic coder, so the engine must be reset and attached to writer_
// again. Context states are left as they are.
void rvcCABACEncMBSyntax::RestartAfterPcm() {
    engine_.ResetEngine();
    engine_.StartOnWriter(writer_);
}

// Captures engine, contexts and the QP and PCM history together, because later context choices
// depend on them. The cursor's cbfBits are outside the snapshot.
void rvcCABACEncMBSyntax::TakeSnapshot(rvcCabacWriterSnapshot* out) const {
    out->engine = engine_.State();
    std::memcpy(out->ctx, ctx_.get(), kCabacContexts);
    out->lastQpDeltaNonZero = mb_->lastQpDeltaNonZero;
    out->curNotPcm = curNotPcm_;
    out->prevNotPcm = prevNotPcm_;
}

void rvcCABACEncMBSyntax::PutSnapshot(const rvcCabacWriterSnapshot& in) {
    engine_.SetState(in.engine);
    std::memcpy(ctx_.get(), in.ctx, kCabacContexts);
    mb_->lastQpDeltaNonZero = in.lastQpDeltaNonZero;
    curNotPcm_ = in.curNotPcm;
    prevNotPcm_ = in.prevNotPcm;
}

// Splits types 1 to 24 as t = 1 + mode + 4 * cp + 12 * l. For t = 18, l is 1, cp is (18 - 1 - 12)
// >> 2 = 1 and mode is 17 & 3 = 1, giving 1, terminate 0, then 1, 1, 0, 0, 1. Type 25 is PCM and
// ends with a terminate bin of 1.
void rvcCABACEncMBSyntax::WriteIntraTypeSuffix(uint32_t t, int first, int luma, int chroma, int chroma2, int mode0,
                                               int mode1) {
    if (t == 0) {
        Bin(0, first);
        return;
    }
    Bin(1, first);
    if (t == 25) {
        engine_.EncodeTerminate(1);
        return;
    }
    engine_.EncodeTerminate(0);
    const uint32_t l = t >= 13 ? 1 : 0;
    const uint32_t cp = (t - 1 - 12 * l) >> 2;
    Bin(l, luma);
    Bin(cp != 0, chroma);
    if (cp) Bin(cp == 2, chroma2);
    const uint32_t mode = (t - 1) & 3;
    Bin((mode >> 1) & 1, mode0);
    Bin(mode & 1, mode1);
}

// Must run before WriteQpDelta, which reads prevNotPcm_ as the state of the preceding macroblock.
void rvcCABACEncMBSyntax::AfterMbType(uint32_t iType) {
    prevNotPcm_ = curNotPcm_;
    curNotPcm_ = iType != 25 ? 1 : 0;
}

// Types from 5 up are intra and get just the prefix bin 1 here; the caller then codes type - 5.
// Types 0, 1, 2 and 3 give 000, 011, 010 and 001.
void rvcCABACEncMBSyntax::WriteMbTypeP(uint32_t type) {
    if (type >= 5) {
        Bin(1, 14);
        return;
    }
    Bin(0, 14);
    if (type == 1 || type == 2) {
        Bin(1, 15);
        Bin(type == 1, 17);
    } else {
        Bin(0, 15);
        Bin(type == 3, 16);
    }
}

void rvcCABACEncMBSyntax::WriteMbTypeI(uint32_t iType, int32_t inPSlice) {
    if (inPSlice) {
        WriteIntraTypeSuffix(iType, 17, 18, 19, 19, 20, 20);
    } else {
        WriteIntraTypeSuffix(iType, 3 + cabac_nb::IntraTypeInc({mb_, cursor_}), 6, 7, 8, 9, 10);
    }
}

rvcResult rvcCABACEncMBSyntax::WriteMbType(uint32_t type, int32_t isISlice) {
    if (isISlice) {
        WriteMbTypeI(type, 0);
        AfterMbType(type);
        return 0;
    }
    WriteMbTypeP(type);
    if (type < 5) {
        AfterMbType(0);
        return 0;
    }
    WriteMbTypeI(type - 5, 1);
    AfterMbType(type - 5);
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteSkipFlag(uint32_t flag) {
    Bin(flag ? 1u : 0u, 11 + cabac_nb::SkipInc({mb_, cursor_}));
    // A skipped macroblock carries no QP delta, so the next one must see a zero history.
    if (flag) mb_->lastQpDeltaNonZero = 0;
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteSubMbTypes(const uint32_t types[4]) {
    for (int i = 0; i < 4; ++i) {
        switch (types[i]) {
            case 0: Bin(1, 21); break;
            case 1: Bin(0, 21); Bin(0, 22); break;
            case 2: Bin(0, 21); Bin(1, 22); Bin(1, 23); break;
            default: Bin(0, 21); Bin(1, 22); Bin(0, 23); break;
        }
    }
    return 0;
}

// Unary code: refIdx 3 gives bins 1, 1, 1, 0 with contexts 54 plus the increment, 58, 59, 59.
rvcResult rvcCABACEncMBSyntax::WriteRefIdx(int32_t, uint32_t refIdx, int32_t partIdx) {
    Bin(refIdx > 0, 54 + cabac_nb::RefIdxInc({mb_, cursor_}, partIdx));
    if (refIdx == 0) return 0;
    for (uint32_t i = 1; i < refIdx; ++i) Bin(1, i == 1 ? 58 : 59);
    Bin(0, refIdx == 1 ? 58 : 59);
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteMvd(int32_t blkIdx, const int32_t mvd[2]) {
    const cabac_nb::View v{mb_, cursor_};
    static constexpr int kInc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    for (int comp = 0; comp < 2; ++comp) {
        const int base = comp ? 47 : 40;
        const int sum = cabac_nb::MvdSum(v, blkIdx, comp);
        const int32_t d = mvd[comp];
        Bin(d != 0, base + (sum > 2) + (sum > 32));
        if (d == 0) continue;
        // The magnitude less one has a unary prefix of up to eight ones and an order-3 Exp-Golomb
        // remainder. For d = -12, u is 11, so eight ones follow without a closing 0, then the
        // remainder 3 and sign 1.
        const uint32_t u = static_cast<uint32_t>(std::abs(d)) - 1;
        const uint32_t ones = std::min<uint32_t>(u, 8);
        for (uint32_t k = 0; k < ones; ++k) Bin(1, base + kInc[k]);
        if (u < 8) {
            Bin(0, base + kInc[u]);
        } else {
            engine_.EncodeExpGolombBypass(u - 8, 3);
        }
        engine_.EncodeBypass(d < 0 ? 1 : 0);
    }
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteCbp(uint32_t cbp) {
    const cabac_nb::View v{mb_, cursor_};
    // known collects the quadrant bits written so far, because a quadrant's left or upper
    // neighbour can lie in this same macroblock.
    uint32_t known = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        const uint32_t bit = (cbp >> b8) & 1;
        Bin(bit, 73 + cabac_nb::CbpLumaInc(v, b8, known));
        known |= bit << b8;
    }
    const uint32_t chroma = (cbp >> 4) & 3;
    Bin(chroma != 0, 77 + cabac_nb::CbpChromaInc(v, 0));
    if (chroma) Bin(chroma == 2, 81 + cabac_nb::CbpChromaInc(v, 1));
    if (cbp == 0) mb_->lastQpDeltaNonZero = 0;
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteQpDelta(int32_t delta) {
    Bin(delta != 0, 60 + ((mb_->lastQpDeltaNonZero && prevNotPcm_) ? 1 : 0));
    if (delta != 0) {
        // Deltas 1, -1, 2, -2 map to k = 1, 2, 3, 4, and k is sent in unary. Delta -1 gives bins
        // 1, 1, 0 with contexts 60 or 61, then 62 and 63.
        const uint32_t k = delta > 0 ? 2u * static_cast<uint32_t>(delta) - 1u : 2u * static_cast<uint32_t>(-delta);
        for (uint32_t i = 1; i < k; ++i) Bin(1, i == 1 ? 62 : 63);
        Bin(0, k == 1 ? 62 : 63);
    }
    mb_->lastQpDeltaNonZero = delta != 0;
    return 0;
}

// Bit 31 of cbfBits keeps the flag beside the coded-block bits. It is ORed in, so the word must
// start clear for each macroblock.
rvcResult rvcCABACEncMBSyntax::WriteTransform8x8Flag(uint32_t f) {
    Bin(f & 1u, 399 + cabac_nb::Transform8x8Inc({mb_, cursor_}));
    *cursor_->cbfBits |= (f & 1u) << 31;
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteRemIntraPredMode(uint32_t v) {
    for (int i = 0; i < 3; ++i) Bin((v >> i) & 1, 69);
    return 0;
}

rvcResult rvcCABACEncMBSyntax::WriteIntraChromaPredMode(uint32_t v) {
    Bin(v != 0, 64 + cabac_nb::ChromaModeInc({mb_, cursor_}));
    if (v == 0) return 0;
    Bin(v > 1, 67);
    if (v > 1) Bin(v == 3, 67);
    return 0;
}

// count must equal the number of non-zero levels from first to last: it decides when the last flag
// is 1 and when scanning ends. Levels follow in reverse scan order, with m, the state that chooses
// the magnitude contexts, advancing from the highest frequency down.
void rvcCABACEncMBSyntax::WriteBlockBody(const int16_t* scan, int count, int first, int last, int sigBase,
                                         int lastBase, int absBase, const uint8_t* sigInc, const uint8_t* lastInc) {
    int seen = 0;
    int positions[64];
    for (int i = first; i <= last && seen < count; ++i) {
        const bool sig = scan[i] != 0;
        if (i == last) {  // the final position is significant without a flag
            positions[seen++] = i;
            break;
        }
        const int k = i - first;
        Bin(sig, sigBase + (sigInc ? sigInc[i] : k));
        if (!sig) continue;
        positions[seen++] = i;
        Bin(seen == count, lastBase + (lastInc ? lastInc[i] : k));
    }
    int m = 0;
    for (int j = seen - 1; j >= 0; --j) {
        const int32_t level = scan[positions[j]];
        const uint32_t a = static_cast<uint32_t>(std::abs(level));
        Bin(a > 1, absBase + kCabacAbsInc0[m]);
        if (a > 1) {
            // The a > 1 bin and up to 13 more ones cover magnitudes below 15: a = 5 gives 1, three
            // ones, then 0. From 15 on there is no closing 0, and a - 15 follows as order-0
            // Exp-Golomb.
            const uint32_t ones = std::min<uint32_t>(a - 2, 13);
            for (uint32_t k = 0; k < ones; ++k) Bin(1, absBase + kCabacAbsInc1[m]);
            if (a < 15) {
                Bin(0, absBase + kCabacAbsInc1[m]);
            } else {
                engine_.EncodeExpGolombBypass(a - 15, 0);
            }
            m = kCabacAbsNextGt1[m];
        } else {
            m = kCabacAbsNextEq1[m];
        }
        engine_.EncodeBypass(level < 0 ? 1 : 0);
    }
}

rvcResult rvcCABACEncMBSyntax::WriteResidualBlock(const int16_t* coeffs, int32_t count, int32_t cat, int32_t blkIdx,
                                                  int32_t unavailCbf) {
    if (cat < 0 || cat > 4) return 0;
    const int inc = cabac_nb::CbfInc({mb_, cursor_}, cat, blkIdx, cat == 0 ? 1 : unavailCbf);
    Bin(count != 0, 85 + 4 * cat + inc);
    if (count == 0) return 0;
    // Layout of cbfBits: 0 to 15 luma blocks, from 16 chroma AC, 24 luma DC, from 25 chroma DC.
    static constexpr int kBitOffset[5] = {24, 0, 0, 25, 16};
    *cursor_->cbfBits |= 1u << (cat == 0 ? 24 : kBitOffset[cat] + blkIdx);
    const rvcCabacCategory& c = kCabacCategories[cat];
    WriteBlockBody(coeffs, count, c.first, c.last, c.sigBase, c.lastBase, c.absBase, nullptr, nullptr);
    return 0;
}

// No coded-block flag is sent for an 8x8 block; it marks the four 4x4 blocks it covers instead.
// With count 0, WriteBlockBody emits nothing.
rvcResult rvcCABACEncMBSyntax::WriteResidualBlock8x8(const rvcCabacBlockRecord& rec, int32_t first4x4) {
    if (rec.count != 0)
        for (int j = 0; j < 4; ++j) *cursor_->cbfBits |= 1u << kBlkIdxToRaster[(first4x4 + j) & 15];
    const rvcCabacCategory& c = kCabacCategories[5];
    WriteBlockBody(rec.coeffs, rec.count, 0, 63, c.sigBase, c.lastBase, c.absBase, kCabacSigInc8x8, kCabacLastInc8x8);
    return 0;
}

// ---- screen content

rvcScCABACEncMBSyntax::rvcScCABACEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, const rvcCabacInitPairs* pairs,
                                             rvcMbContext* ctx, const rvcMbCursor* cursor, rvcResult* result)
    : rvcCABACEncMBSyntax(ownerId, cpuFlags, pairs, ctx, cursor, result) {
    isSc_ = 1;
}

rvcResult rvcScCABACEncMBSyntax::InitContexts(int32_t set, int32_t qp) {
    std::copy(std::begin(kScContextStates), std::end(kScContextStates), scCtx_);
    return rvcCABACEncMBSyntax::InitContexts(set, qp);
}

void rvcScCABACEncMBSyntax::TakeSnapshot(rvcCabacWriterSnapshot* out) const {
    rvcCABACEncMBSyntax::TakeSnapshot(out);
    std::memcpy(out->scCtx, scCtx_, sizeof scCtx_);
}

void rvcScCABACEncMBSyntax::PutSnapshot(const rvcCabacWriterSnapshot& in) {
    rvcCABACEncMBSyntax::PutSnapshot(in);
    std::memcpy(scCtx_, in.scCtx, sizeof scCtx_);
}

void rvcScCABACEncMBSyntax::WriteScTypeBin(uint32_t isScType) { ScBin(isScType, cabac_nb::ScTypeInc({mb_, cursor_})); }

rvcResult rvcScCABACEncMBSyntax::WriteMbType(uint32_t type, int32_t isISlice) {
    if (!isISlice) {
        WriteMbTypeP(type);
        if (type < 5) {
            AfterMbType(0);
            return 0;
        }
    }
    // The I part: the screen-content bin first when the level enables it.
    const uint32_t iType = isISlice ? type : type - 5;
    if (scLevel_) {
        WriteScTypeBin(iType == 26 ? 1u : 0u);
        if (iType == 26) {
            AfterMbType(iType);
            return 0;
        }
    }
    WriteMbTypeI(iType, isISlice ? 0 : 1);
    AfterMbType(iType);
    return 0;
}

// Codes 16 levels, position 0 included, under the flag contexts of category 4 or 2 (85 + 16 = 101,
// 85 + 8 = 93).
rvcResult rvcScCABACEncMBSyntax::WriteScResidualBlock(const rvcCabacBlockRecord& rec, int32_t plane, int32_t blkIdx) {
    const int cat = plane ? 4 : 2;
    const int inc = cabac_nb::CbfInc({mb_, cursor_}, cat, blkIdx, 0);
    Bin(rec.count != 0, (plane ? 101 : 93) + inc);
    if (rec.count == 0) return 0;
    *cursor_->cbfBits |= 1u << ((plane ? 16 : 0) + blkIdx);
    WriteBlockBody(rec.coeffs, rec.count, 0, 15, plane ? 151 : 134, plane ? 212 : 195, plane ? 266 : 247, nullptr,
                   nullptr);
    return 0;
}

rvcCABACEncMBSyntax* CreateCabacEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, rvcResult* result, int32_t scMode,
                                            rvcMbContext* ctx, const rvcMbCursor* cursor,
                                            const rvcCabacInitPairs* pairs) {
    rvcResult r = 0;
    rvcCABACEncMBSyntax* p =
        scMode == 1 ? new (std::nothrow) rvcScCABACEncMBSyntax(ownerId, cpuFlags, pairs, ctx, cursor, &r)
                    : new (std::nothrow) rvcCABACEncMBSyntax(ownerId, cpuFlags, pairs, ctx, cursor, &r);
    if (!p) {
        if (result) *result = cabac_write_error::kCreateFailed;
        return nullptr;
    }
    // Errors are recognised by their low 16 bits. On success the caller owns the object; on
    // failure it is deleted and null returned.
    if (r & 0xffff) {
        delete p;
        if (result) *result = r;
        return nullptr;
    }
    if (result) *result = 0;
    return p;
}

}  // namespace ns_avc
