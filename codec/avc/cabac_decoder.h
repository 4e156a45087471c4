// CABAC decoding engine: the binary arithmetic decoder of the syntax readers.
//
// `value` holds the 9-bit offset followed by `bitsLeft` bits already fetched;
// the slice data is fetched 16 bits at a time straight from the bit reader's
// buffer. Fetches past the end of the buffer give zeros and are never loaded
// from memory, and Overrun() turns true as soon as the decoder's position
// (the bits the standard's decoder would have read) passes the end, so a
// slice can stop at once. One engine belongs to one syntax reader on one
// slice thread.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/avc/cabac_tables.h"
#include "codec/base/dec_bitstream.h"

namespace ns_avc {

struct CabacDecEngine {
    uint32_t range = 510;
    uint32_t value = 0;
    int32_t bitsLeft = 0;
};

// The decision and bypass steps, inline for the syntax readers' loops.
namespace cabac_dec {

inline void Refill(CabacDecEngine* s, ns_base::rvcCDecBitstream* r) {
    if (s->bitsLeft <= 0) {
        s->value = (s->value << 16) | r->FetchRaw16();
        s->bitsLeft += 16;
    }
}

// The branch-free decision: the MPS and LPS results chosen by a mask.
inline uint32_t DecisionBranchless(CabacDecEngine* s, ns_base::rvcCDecBitstream* r, uint8_t* ctx) {
    const uint32_t st = *ctx;
    const uint32_t lps = rvc_cabac_range_lps[st >> 1][(s->range >> 6) & 3];
    const uint32_t mps = s->range - lps;
    const uint32_t scaled = mps << s->bitsLeft;
    const uint32_t mask = 0u - static_cast<uint32_t>(s->value >= scaled);
    s->value -= scaled & mask;
    s->range = (lps & mask) | (mps & ~mask);
    const uint32_t bin = (st & 1u) ^ (mask & 1u);
    // Renormalisation to a 9-bit range in one step: the range is never
    // below 6, and the shift puts its top bit at bit 8.
    const int shift = std::countl_zero(s->range) - 23;
    s->range <<= shift;
    s->bitsLeft -= shift;
    *ctx = rvc_cabac_next_state[2 * st + bin];
    Refill(s, r);
    return bin;
}

inline uint32_t Bypass(CabacDecEngine* s, ns_base::rvcCDecBitstream* r) {
    s->bitsLeft -= 1;
    Refill(s, r);
    const uint32_t scaled = s->range << s->bitsLeft;
    if (s->value >= scaled) {
        s->value -= scaled;
        return 1;
    }
    return 0;
}

}  // namespace cabac_dec

// readPointer is the slice data's reader: it holds the read position,
// advanced by two bytes per refill, and gives zeros past the end of the data
// instead of reading beyond it.
using rvcCabacDecodeDecisionFn = uint32_t (*)(CabacDecEngine* engine, ns_base::rvcCDecBitstream* readPointer,
                                              CabacCtx* context);
uint32_t rvcCabacDecodeDecisionC(CabacDecEngine* engine, ns_base::rvcCDecBitstream* readPointer, uint8_t* context);
// Branch-free form, selected when the CPU word has bit 0 (SSE2).
uint32_t rvcCabacDecodeDecisionBranchless(CabacDecEngine* engine, ns_base::rvcCDecBitstream* readPointer,
                                          uint8_t* context);

// The decision routines by level: entry 0 the plain one, entry 1 the
// branch-free one (CPU word bit 0, SSE2). Every bin call takes the entry of
// its engine's isaLevelCount.
inline constexpr rvcCabacDecodeDecisionFn rvc_cabac_dec_level_table[2] = {rvcCabacDecodeDecisionC,
                                                                          rvcCabacDecodeDecisionBranchless};

class rvcCCabacDecEngine {
public:
    explicit rvcCCabacDecEngine(uint32_t cpuFlags = 0);

    // The level: the entry of rvc_cabac_dec_level_table the engine calls.
    int RoutineIndex() const { return isaLevelCount_; }
    void SelectRoutine(int index) {
        isaLevelCount_ = index ? 1 : 0;
        decisionKernel_ = rvc_cabac_dec_level_table[isaLevelCount_];
    }
    // The selected decision kernel, the table's entry of the level.
    rvcCabacDecodeDecisionFn DecisionKernel() const { return decisionKernel_; }

    void SetReader(ns_base::rvcCDecBitstream* reader) { reader_ = reader; }
    ns_base::rvcCDecBitstream* Reader() const { return reader_; }

    // Byte-aligns the reader and starts decoding at that byte.
    void InitEngine();
    // The branch-free routine inline (the table's entry 1 is the same code).
    uint32_t DecodeDecision(uint8_t* ctx) {
        if (isaLevelCount_) [[likely]]
            return cabac_dec::DecisionBranchless(&s_, reader_, ctx);
        return rvc_cabac_dec_level_table[0](&s_, reader_, ctx);
    }
    uint32_t DecodeBypass() { return cabac_dec::Bypass(&s_, reader_); }
    // n (0..32) bypass bins, the first the most significant.
    uint32_t DecodeBypassFixed(int n);
    // k-th order Exp-Golomb value from bypass bins. A prefix that would need
    // more than 31 bits latches a syntax error on the reader and gives 0.
    uint32_t DecodeExpGolombBypass(int k);
    uint32_t DecodeTerminate();
    // Hands the bits fetched ahead back to the reader and byte-aligns it
    // (before I_PCM samples).
    void SyncBitReader();

    // Bits of the slice data consumed, as the standard's decoder counts them.
    int64_t Position() const { return reader_->NextOffset() * 8 - s_.bitsLeft; }
    bool Overrun() const { return Position() > int64_t{reader_->Length()} * 8; }
    const CabacDecEngine& State() const { return s_; }
    // For loops that keep the registers in locals (out of reach of the
    // context stores) and hand them back afterwards.
    void SetState(const CabacDecEngine& s) { s_ = s; }

private:
    CabacDecEngine s_{};
    ns_base::rvcCDecBitstream* reader_ = nullptr;
    uint8_t isaLevelCount_ = 0;
    rvcCabacDecodeDecisionFn decisionKernel_ = rvc_cabac_dec_level_table[0];
};

}  // namespace ns_avc
