// CABAC decoding engine: the binary arithmetic decoder of the syntax readers.
//
// `value` holds the 9-bit offset followed by `bits` bits already fetched;
// the slice data is fetched 16 bits at a time straight from the bit reader's
// buffer. Fetches past the end of the buffer give zeros and are never loaded
// from memory, and Overrun() turns true as soon as the decoder's position
// (the bits the standard's decoder would have read) passes the end, so a
// slice can stop at once. One engine belongs to one syntax reader on one
// slice thread.
#pragma once

#include <cstdint>

#include "codec/base/dec_bitstream.h"

namespace ns_avc {

struct CabacDecState {
    uint32_t range = 510;
    uint32_t value = 0;
    int32_t bits = 0;
};

using rvcCabacDecodeDecisionFn = uint32_t (*)(CabacDecState* s, ns_base::rvcCDecBitstream* r, uint8_t* ctx);
uint32_t rvcCabacDecodeDecisionC(CabacDecState* s, ns_base::rvcCDecBitstream* r, uint8_t* ctx);
// Branch-free form, selected when the CPU word has bit 0 (SSE2).
uint32_t rvcCabacDecodeDecisionBranchless(CabacDecState* s, ns_base::rvcCDecBitstream* r, uint8_t* ctx);

class rvcCCabacDecEngine {
public:
    explicit rvcCCabacDecEngine(uint32_t cpuFlags = 0);

    int RoutineIndex() const { return routineIndex_; }
    void SelectRoutine(int index) { routineIndex_ = index ? 1 : 0; }

    void SetReader(ns_base::rvcCDecBitstream* reader) { reader_ = reader; }
    ns_base::rvcCDecBitstream* Reader() const { return reader_; }

    // Byte-aligns the reader and starts decoding at that byte.
    void InitEngine();
    uint32_t DecodeDecision(uint8_t* ctx) { return kRoutines[routineIndex_](&s_, reader_, ctx); }
    uint32_t DecodeBypass();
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
    int64_t Position() const { return reader_->NextOffset() * 8 - s_.bits; }
    bool Overrun() const { return Position() > int64_t{reader_->Length()} * 8; }
    const CabacDecState& State() const { return s_; }

private:
    static constexpr rvcCabacDecodeDecisionFn kRoutines[2] = {rvcCabacDecodeDecisionC,
                                                              rvcCabacDecodeDecisionBranchless};
    CabacDecState s_{};
    ns_base::rvcCDecBitstream* reader_ = nullptr;
    int routineIndex_ = 0;
};

}  // namespace ns_avc
