/*
 * Turns the arithmetic-coded bins of a slice into macroblock-layer values. InitSlice loads the
 * context states and starts the engine; after that an element reader picks context indices, often
 * from neighbouring macroblocks through cabac_nb, and folds the decoded bins into a number.
 * Contexts adapt as bins are decoded, so elements must be read in exactly the order they were
 * written. The type, skip, pattern and QP-delta readers share a small history that selects the
 * first context of the next mb_qp_delta. Residual readers record coded blocks in the cursor's
 * cbfBits and run one templated loop on a local copy of the engine registers.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/cabac_neighbours.h"
#include "codec/avc/cabac_tables.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_reader.h"

namespace ns_avc {

using ns_util::rvcResult;

namespace {
constexpr uint32_t kKindContexts = 0x6E;
constexpr uint32_t kKindInit = 0x6C;
constexpr uint32_t kMaxRefIdx = 31;
constexpr uint32_t kMaxQpDeltaCode = 52;
std::atomic<std::atomic<uint8_t>*> gContextUseMarks{nullptr};
}  // namespace

// The release store pairs with the acquire load in InitSlice, so what the caller wrote to the
// array beforehand is visible to the decoding thread. A reader keeps the pointer until its next
// InitSlice, so the array must outlive slices in progress.
void rvcSetCabacContextUseMarks(std::atomic<uint8_t>* marks) {
    gContextUseMarks.store(marks, std::memory_order_release);
}

rvcCABACDecMBSyntax::rvcCABACDecMBSyntax(uint32_t allocTag, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                                         const rvcMbCursor* cursor, uint32_t cpuFlags, rvcResult* result)
    : allocTag_(allocTag),
      engine_(cpuFlags),
      ctx_(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(kCabacContexts, ns_util::rvcTag(kKindContexts, allocTag)))),
      init_(pairs, allocTag, kKindInit, cabac_read_error::kNoContexts, result),
      mb_(ctx),
      cursor_(cursor) {
    // Either failure leaves ctx_ empty, but the object still exists, so its creator has to check
    // the result and delete it.
    if (!ctx_ || !init_.Valid()) {
        ctx_.reset();
        if (result) *result = cabac_read_error::kNoContexts;
    }
}

void rvcCABACDecMBSyntax::InitSlice(int32_t ctxSet, int32_t sliceQp) {
    std::memcpy(ctx_.get(), init_.Row(ctxSet, sliceQp), kCabacContexts);
    mb_->lastQpDeltaNonZero = 0;
    // The first ReadMbType shifts this 0 into prevNotPcm_, so the first mb_qp_delta of a slice
    // starts on context 60.
    curNotPcm_ = prevNotPcm_ = 0;
    useMarks_ = gContextUseMarks.load(std::memory_order_acquire);
    engine_.InitEngine();
}

// Returns 0 when the first bin is 0, 25 (I_PCM) when the terminate bin is set, otherwise 1 + mode
// + 4 * chroma + 12 * luma. Mode 2, chroma 2 and luma 1 give 1 + 2 + 8 + 12 = 23; the largest sum
// is 24, so it cannot collide with 25.
uint32_t rvcCABACDecMBSyntax::ReadIntraTypeSuffix(int first, int luma, int chroma, int chroma2, int mode0,
                                                  int mode1) {
    if (first >= 0 && Bin(first) == 0) return 0;
    if (engine_.DecodeTerminate()) return 25;
    const uint32_t l = Bin(luma);
    uint32_t c = Bin(chroma);
    if (c) c = 1 + Bin(chroma2);
    const uint32_t m0 = Bin(mode0);
    const uint32_t m1 = Bin(mode1);
    return 1 + (2 * m0 + m1) + 4 * c + 12 * l;
}

uint32_t rvcCABACDecMBSyntax::ReadMbType(int32_t intraSlice) {
    uint32_t type;
    const cabac_nb::View v{mb_, cursor_};
    if (intraSlice) {
        type = ReadIntraTypeSuffix(3 + cabac_nb::IntraTypeInc(v), 6, 7, 8, 9, 10);
    } else if (Bin(14) == 0) {
        if (Bin(15)) {
            type = Bin(17) ? 1 : 2;
        } else {
            type = Bin(16) ? 3 : 0;
        }
    } else {
        // Intra types in P slices follow the five inter types, so I_PCM is 30 here. Context 17
        // also serves the inter branch above, and both share its adaptation.
        type = 5 + ReadIntraTypeSuffix(17, 18, 19, 19, 20, 20);
    }
    prevNotPcm_ = curNotPcm_;
    // The subtraction is unsigned: inter types 0 to 4 wrap to huge values, which differ from 25
    // and so count as not I_PCM.
    curNotPcm_ = (type - (intraSlice ? 0u : 5u)) != 25 ? 1 : 0;
    return type;
}

uint32_t rvcCABACDecMBSyntax::ReadMbSkipFlag() {
    const uint32_t f = Bin(11 + cabac_nb::SkipInc({mb_, cursor_}));
    // A skipped macroblock carries no mb_qp_delta, so the next one must see a previous delta of
    // zero.
    if (f) mb_->lastQpDeltaNonZero = 0;
    return f;
}

// The bin strings are 1 for type 0, 00 for 1, 011 for 2 and 010 for 3.
uint32_t rvcCABACDecMBSyntax::ReadSubMbTypes(uint32_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        if (Bin(21)) {
            out[i] = 0;
        } else if (!Bin(22)) {
            out[i] = 1;
        } else {
            out[i] = Bin(23) ? 2 : 3;
        }
    }
    return 0;
}

// Unary code: the first bin's context depends on the neighbours, the second uses 58 and later ones
// 59, so 1110 gives 3. The cMax argument is unused, and an overlong code returns 32 with the error
// latched.
uint32_t rvcCABACDecMBSyntax::ReadRefIdx(int32_t, int32_t blk8) {
    if (!Bin(54 + cabac_nb::RefIdxInc({mb_, cursor_}, blk8))) return 0;
    uint32_t v = 1;
    int ctx = 58;
    while (Bin(ctx)) {
        ctx = 59;
        if (++v > kMaxRefIdx) {
            reader_->LatchSyntaxError();
            return v;
        }
    }
    return v;
}

uint32_t rvcCABACDecMBSyntax::ReadMvd(int32_t blk4, int32_t out[2]) {
    const cabac_nb::View v{mb_, cursor_};
    for (int comp = 0; comp < 2; ++comp) {
        const int base = comp ? 47 : 40;
        const int sum = cabac_nb::MvdSum(v, blk4, comp);
        // A neighbour sum of 0 to 2 picks the first context, 3 to 32 the second and anything
        // larger the third. A zero component ends after this bin and has no sign.
        if (!Bin(base + (sum > 2) + (sum > 32))) {
            out[comp] = 0;
            continue;
        }
        uint32_t mag = 1;
        static constexpr int kInc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
        int k = 0;
        while (k < 8 && Bin(base + kInc[k])) {
            ++mag;
            ++k;
        }
        // Eight further ones mean a magnitude of at least 9, with the excess in an Exp-Golomb
        // suffix; 111110 stops earlier and gives 5.
        if (k == 8) mag += engine_.DecodeExpGolombBypass(3);
        if (mag > 0x7fffu) {
            reader_->LatchSyntaxError();
            mag = 0x7fff;
        }
        out[comp] = engine_.DecodeBypass() ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
    }
    return 0;
}

uint32_t rvcCABACDecMBSyntax::ReadCodedBlockPattern() {
    const cabac_nb::View v{mb_, cursor_};
    uint32_t cbp = 0;
    // The bits found so far are passed in because later 8x8 blocks have earlier ones of this same
    // macroblock as neighbours. Luma bins 1, 0, 0, 1 give 9, and chroma bins 1, 1 then raise it to
    // 41.
    for (int b8 = 0; b8 < 4; ++b8) cbp |= Bin(73 + cabac_nb::CbpLumaInc(v, b8, cbp)) << b8;
    if (Bin(77 + cabac_nb::CbpChromaInc(v, 0))) cbp |= Bin(81 + cabac_nb::CbpChromaInc(v, 1)) ? 32u : 16u;
    if (cbp == 0) mb_->lastQpDeltaNonZero = 0;
    return cbp;
}

int32_t rvcCABACDecMBSyntax::ReadMbQpDelta() {
    int32_t value = 0;
    // An I_PCM macroblock reads no delta and leaves lastQpDeltaNonZero as it was, so prevNotPcm_
    // is needed to cancel the older value.
    if (Bin(60 + ((mb_->lastQpDeltaNonZero && prevNotPcm_) ? 1 : 0))) {
        uint32_t k = 1;
        int ctx = 62;
        while (Bin(ctx)) {
            ctx = 63;
            if (++k > kMaxQpDeltaCode) {
                reader_->LatchSyntaxError();
                break;
            }
        }
        // Code numbers 1, 2, 3, 4 map to 1, -1, 2, -2. After an overrun k is 53 and the value 27,
        // so only the latched error marks it as bad.
        value = (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    mb_->lastQpDeltaNonZero = value != 0;
    return value;
}

uint32_t rvcCABACDecMBSyntax::ReadTransformSize8x8Flag() {
    // The flag is also kept in bit 31 of cbfBits. It is ORed in, so that bit must be clear before
    // the macroblock starts.
    const uint32_t f = Bin(399 + cabac_nb::Transform8x8Inc({mb_, cursor_}));
    *cursor_->cbfBits |= f << 31;
    return f;
}

// The least significant bit comes first: bins 1, 1, 0 give 3. Separate statements fix the order of
// the reads, which one combined expression would leave unspecified.
uint32_t rvcCABACDecMBSyntax::ReadRemIntraPredMode() {
    uint32_t v = Bin(69);
    v |= Bin(69) << 1;
    v |= Bin(69) << 2;
    return v;
}

// Truncated unary code: 0, 10, 110 and 111 give 0 to 3, so 3 has no closing zero.
uint32_t rvcCABACDecMBSyntax::ReadIntraChromaPredMode() {
    if (!Bin(64 + cabac_nb::ChromaModeInc({mb_, cursor_}))) return 0;
    if (!Bin(67)) return 1;
    return Bin(67) ? 3 : 2;
}

namespace {

// Where a block's bins are decoded and its coefficients go.
struct CabacBlockShape {
    int first, last, sigBase, lastBase, absBase;
    // When null, the context increment is simply the distance from first, and lastInc is not used
    // either.
    const uint8_t* sigInc;
    const uint8_t* lastInc;
    const uint8_t* storage;
    bool isDc;
};

// Significance map and levels with the engine's registers in st;
// decide(ctxIdx, state) decodes one decision on the context state byte.
// Instantiated once for the plain case (branch-free decisions, no use
// marks), so the loops test nothing per bin but the data.
template <class DecideFn>
[[gnu::always_inline]] inline void ReadCabacBlockBody(rvcCoeffBlock* block, const CabacBlockShape& b,
                                                      CabacDecEngine& st, rvcCCabacDecEngine& engine,
                                                      ns_base::rvcCDecBitstream* r, uint8_t* contexts,
                                                      DecideFn decide) {
    auto bin = [&](int ctxIdx) { return decide(ctxIdx, contexts + ctxIdx); };
    int positions[64];
    int n = 0;
    int i = b.first;
    const int last = b.last;
    if (b.sigInc) {
        const uint8_t* const sigInc = b.sigInc;
        const uint8_t* const lastInc = b.lastInc;
        for (; i < last; ++i) {
            if (bin(b.sigBase + sigInc[i])) {
                positions[n++] = i;
                if (bin(b.lastBase + lastInc[i])) break;
            }
        }
    } else {
        const int sigBase = b.sigBase - b.first;
        const int lastBase = b.lastBase - b.first;
        for (; i < last; ++i) {
            if (bin(sigBase + i)) {
                positions[n++] = i;
                if (bin(lastBase + i)) break;
            }
        }
    }
    // Reaching the end without a set last flag implies that the final position is non-zero, and no
    // bin is sent for it. This also ensures n is at least 1 for the reads of positions[n - 1]
    // below.
    if (i == last) positions[n++] = last;
    int m = 0;
    // Levels are coded from the highest position down, and m carries the context choice from one
    // level to the next.
    for (int j = n - 1; j >= 0; --j) {
        uint32_t absLevel = 1;
        if (bin(b.absBase + kCabacAbsInc0[m])) {
            int ones = 0;
            // One context for the whole unary run: its state stays in a
            // register rather than going through memory between bins.
            const int inc1 = b.absBase + kCabacAbsInc1[m];
            uint8_t state = contexts[inc1];
            while (ones < 13 && decide(inc1, &state)) ++ones;
            contexts[inc1] = state;
            // Three ones followed by a zero give level 5. Thirteen ones have no closing zero and
            // give 15 plus the bypass suffix.
            absLevel = 2 + static_cast<uint32_t>(ones);
            if (ones == 13) {
                // The suffix decoder works on the engine's own registers, so the local copy is
                // handed over and fetched back around the call.
                engine.SetState(st);
                absLevel += engine.DecodeExpGolombBypass(0);
                st = engine.State();
            }
            m = kCabacAbsNextGt1[m];
        } else {
            m = kCabacAbsNextEq1[m];
        }
        // The clamp keeps the value within int16_t, and the sign bin is still read afterwards so
        // that the position in the bins stays right.
        if (absLevel > 0x7fffu) {
            r->LatchSyntaxError();
            absLevel = 0x7fff;
        }
        const int16_t level = static_cast<int16_t>(cabac_dec::Bypass(&st, r) ? -static_cast<int32_t>(absLevel)
                                                                              : static_cast<int32_t>(absLevel));
        const int p = positions[j];
        // Only non-zero positions are written, so the caller must supply a block whose other
        // coefficients are already zero.
        block->coeffs[b.isDc ? p : b.storage[p]] = level;
    }
    block->numCoeffs = static_cast<uint8_t>(n);
    const int lastP = positions[n - 1];
    block->lastPos = static_cast<uint8_t>(b.isDc ? lastP : b.storage[lastP]);
}

}  // namespace

void rvcCABACDecMBSyntax::ReadBlockBody(rvcCoeffBlock* block, int first, int last, int sigBase, int lastBase,
                                        int absBase, const uint8_t* sigInc, const uint8_t* lastInc,
                                        const uint8_t* storage, bool isDc) {
    // The engine's registers live in a local for the block: the context
    // byte stores cannot reach it, so they stay in registers.
    CabacDecEngine st = engine_.State();
    ns_base::rvcCDecBitstream* const r = reader_;
    uint8_t* const contexts = ctx_.get();
    std::atomic<uint8_t>* const marks = useMarks_;
    const CabacBlockShape shape{first, last, sigBase, lastBase, absBase, sigInc, lastInc, storage, isDc};
    // The fast instantiation needs both no use marks and a non-zero routine index; the other one
    // tests both for every bin.
    if (!marks && engine_.RoutineIndex() != 0) [[likely]] {
        ReadCabacBlockBody(block, shape, st, engine_, r, contexts, [&](int, uint8_t* state) -> uint32_t {
            return cabac_dec::DecisionBranchless(&st, r, state);
        });
    } else {
        const bool branchless = engine_.RoutineIndex() != 0;
        ReadCabacBlockBody(block, shape, st, engine_, r, contexts, [&](int ctxIdx, uint8_t* state) -> uint32_t {
            if (marks) marks[ctxIdx].store(1, std::memory_order_relaxed);
            if (branchless) return cabac_dec::DecisionBranchless(&st, r, state);
            CabacDecEngine s = st;
            const uint32_t b = rvcCabacDecodeDecisionC(&s, r, state);
            st = s;
            return b;
        });
    }
    // Without this the engine would go on from its position before the block.
    engine_.SetState(st);
}

rvcResult rvcCABACDecMBSyntax::ReadCabacBlock(rvcCoeffBlock* block, int32_t cat, int32_t blkIdx, int32_t unavailCbf) {
    if (cat < 0 || cat > 5) return 0;
    const rvcCabacCategory& c = kCabacCategories[cat];
    uint32_t* bits = cursor_->cbfBits;
    if (cat == 5) {
        // This category has no coded-block flag bin, so the four 4x4 blocks it covers are marked
        // as coded straight away.
        for (int j = 0; j < 4; ++j) *bits |= 1u << kBlkIdxToRaster[(blkIdx + j) & 15];
        ReadBlockBody(block, 0, 63, c.sigBase, c.lastBase, c.absBase, kCabacSigInc8x8, kCabacLastInc8x8,
                      kZigzag8x8Storage, false);
        return 0;
    }
    const int inc = cabac_nb::CbfInc({mb_, cursor_}, cat, blkIdx, unavailCbf);
    // The increment is worked out before this block's own bit is set. Category 3 with increment 1
    // uses context 85 + 12 + 1 = 98.
    if (!Bin(85 + 4 * cat + inc)) {
        block->numCoeffs = 0;
        return 0;
    }
    // Luma blocks take bits 0 to 15, chroma AC starts at 16, luma DC is bit 24 and chroma DC
    // starts at 25; block 3 of category 4 sets bit 19.
    static constexpr int kBitOffset[5] = {24, 0, 0, 25, 16};
    *bits |= 1u << (cat == 0 ? 24 : kBitOffset[cat] + blkIdx);
    ReadBlockBody(block, c.first, c.last, c.sigBase, c.lastBase, c.absBase, nullptr, nullptr, kZigzag4x4Storage,
                  cat == 3);
    return 0;
}


// ---- screen content

rvcScCABACDecMBSyntax::rvcScCABACDecMBSyntax(uint32_t allocTag, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                                             const rvcMbCursor* cursor, uint32_t cpuFlags, rvcResult* result)
    : rvcCABACDecMBSyntax(allocTag, pairs, ctx, cursor, cpuFlags, result) {
    isSc_ = 1;
}

// The six extra contexts start from fixed states, whatever the context set and slice QP.
void rvcScCABACDecMBSyntax::InitSlice(int32_t ctxSet, int32_t sliceQp) {
    std::copy(std::begin(kScContextStates), std::end(kScContextStates), scCtx_);
    rvcCABACDecMBSyntax::InitSlice(ctxSet, sliceQp);
}

uint32_t rvcScCABACDecMBSyntax::ReadMbType(int32_t intraSlice) {
    const cabac_nb::View v{mb_, cursor_};
    uint32_t type;
    if (intraSlice) {
        if (scLevel_ && engine_.DecodeDecision(&scCtx_[cabac_nb::ScTypeInc(v)])) {
            type = 26;
        } else {
            type = ReadIntraTypeSuffix(3 + cabac_nb::IntraTypeInc(v), 6, 7, 8, 9, 10);
        }
    } else if (Bin(14) == 0) {
        if (Bin(15)) {
            type = Bin(17) ? 1 : 2;
        } else {
            type = Bin(16) ? 3 : 0;
        }
    } else if (scLevel_ && engine_.DecodeDecision(&scCtx_[cabac_nb::ScTypeInc(v)])) {
        type = 31;
    } else {
        type = 5 + ReadIntraTypeSuffix(17, 18, 19, 19, 20, 20);
    }
    prevNotPcm_ = curNotPcm_;
    curNotPcm_ = (type - (intraSlice ? 0u : 5u)) != 25 ? 1 : 0;
    return type;
}

// Any non-zero comp selects the same chroma contexts and bit range, so blkIdx itself has to tell
// the two chroma planes apart.
rvcResult rvcScCABACDecMBSyntax::ReadScCabacBlock(rvcCoeffBlock* block, int32_t comp, int32_t blkIdx) {
    const int cat = comp ? 4 : 2;
    const int inc = cabac_nb::CbfInc({mb_, cursor_}, cat, blkIdx, 0);
    if (!Bin((comp ? 101 : 93) + inc)) {
        block->numCoeffs = 0;
        return 0;
    }
    *cursor_->cbfBits |= 1u << ((comp ? 16 : 0) + blkIdx);
    // All 16 positions are coded, starting at 0. For chroma, position 1 therefore lands on context
    // 152 and position 14 on 165, while position 0 uses 151.
    ReadBlockBody(block, 0, 15, comp ? 151 : 134, comp ? 212 : 195, comp ? 266 : 247, nullptr, nullptr,
                  kZigzag4x4Storage, false);
    return 0;
}

rvcCABACDecMBSyntax* CreateCabacDecMbSyntax(uint32_t allocTag, rvcResult* result, int32_t scMode, rvcMbContext* ctx,
                                            const rvcMbCursor* cursor, uint32_t cpuFlags,
                                            const rvcCabacInitPairs* pairs) {
    // A local result lets construction errors be detected even when the caller passes a null
    // result pointer.
    rvcResult r = 0;
    rvcCABACDecMBSyntax* p =
        scMode == 1 ? new (std::nothrow) rvcScCABACDecMBSyntax(allocTag, pairs, ctx, cursor, cpuFlags, &r)
                    : new (std::nothrow) rvcCABACDecMBSyntax(allocTag, pairs, ctx, cursor, cpuFlags, &r);
    if (!p) {
        if (result) *result = cabac_read_error::kCreateFailed;
        return nullptr;
    }
    if (r & 0xffff) {
        delete p;
        if (result) *result = r;
        return nullptr;
    }
    if (result) *result = 0;
    return p;
}

}  // namespace ns_avc
