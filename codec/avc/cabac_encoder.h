// CABAC encoding engine: the binary arithmetic coder of the encoder side.
//
// Output is bit-exact with H.264's encoder description (decisions, bypass
// bins, the terminating bin and the final flush); the engine keeps its low
// register unbounded and hands 16-bit words to the bit writer with deferred
// carry. The writer must be byte-aligned while CABAC data is written; every
// store goes through it and so obeys its capacity (an overflow latches on
// the writer). One engine belongs to one syntax writer on one slice thread.
#pragma once

#include <cstdint>

#include "codec/base/enc_bitstream.h"

namespace ns_avc {

// The encoder's engine record: `low` carries `bitCount` code bits not yet
// output with the carry position (bit `bitCount`) above them; `pendingWords`
// counts the 0xffff words held back until a carry is resolved, and
// `lastWord` is the last complete word, held back because a later carry may
// still increment it.
struct CabacEncEngine {
    uint32_t range = 510;
    uint32_t low = 0;
    int32_t bitCount = 9;
    uint32_t pendingWords = 0;
    uint16_t lastWord = 0;
};

// One context-coded bin; both routines give identical output.
using rvcCabacEncodeDecisionFn = void (*)(uint32_t bin, CabacEncEngine* engine, ns_base::rvcCEncBitstream* writePointer,
                                          uint8_t* context);
// writePointer is the slice writer: it holds the output position, advanced
// by two bytes per word written, and bounds every store by its capacity.
void rvcCabacEncodeDecisionC(uint32_t bin, CabacEncEngine* engine, ns_base::rvcCEncBitstream* writePointer,
                             uint8_t* context);
// Branch-free form, selected when the CPU word has bit 0 (SSE2).
void rvcCabacEncodeDecisionBranchless(uint32_t bin, CabacEncEngine* engine, ns_base::rvcCEncBitstream* writePointer,
                                      uint8_t* context);

// The decision routines by level: entry 0 the plain one, entry 1 the
// branch-free one (CPU word bit 0, SSE2). Every bin call takes the entry of
// its engine's isaLevelCount.
inline constexpr rvcCabacEncodeDecisionFn rvc_cabac_enc_level_table[2] = {rvcCabacEncodeDecisionC,
                                                                          rvcCabacEncodeDecisionBranchless};

class rvcCCabacEncEngine {
public:
    explicit rvcCCabacEncEngine(uint32_t cpuFlags = 0);

    // 0 portable, 1 branch-free.
    int RoutineIndex() const { return isaLevelCount_; }
    void SelectRoutine(int index) {
        isaLevelCount_ = index ? 1 : 0;
        decisionKernel_ = rvc_cabac_enc_level_table[isaLevelCount_];
    }
    // The selected decision kernel, the table's entry of the level.
    rvcCabacEncodeDecisionFn DecisionKernel() const { return decisionKernel_; }

    void ResetEngine() { e_ = CabacEncEngine{}; }
    // Takes back the writer's last two bytes as the last word (the writer
    // must hold at least two bytes, the last of them filled by the alignment
    // ones); the first word written rewrites them unchanged.
    void StartOnWriter(ns_base::rvcCEncBitstream* writer);
    ns_base::rvcCEncBitstream* Writer() const { return writer_; }

    void EncodeDecision(uint32_t bin, uint8_t* ctx) {
        rvc_cabac_enc_level_table[isaLevelCount_](bin, &e_, writer_, ctx);
    }
    void EncodeBypass(uint32_t bin);
    // The n (0..32) low bits of value as bypass bins, most significant first.
    void EncodeBypassField(int n, uint32_t value);
    // k-th order Exp-Golomb code of x as bypass bins.
    void EncodeExpGolombBypass(uint32_t x, int k);
    // EG0 of the se(v) code number of v.
    void EncodeSignedExpGolombBypass(int32_t v);
    // The terminating bin; 1 flushes and ends the arithmetic code (the last
    // bit written is the stop bit, zero bits fill the byte).
    void EncodeTerminate(uint32_t bin);
    // Ends the arithmetic code at the current low as it stands (the
    // terminating bin's own range and shift already applied by the caller):
    // the carry (bit bitCount of low, ORed with extraCarry, which stands for a
    // carry bit that lies above the register) goes into the last word, the
    // last and held-back words are written, then the bitCount - 7 bits of
    // low above its lowest seven, the last forced to one (the stop bit), and
    // zero bits to the byte boundary. The engine is reset afterwards.
    void FlushWithCarry(uint32_t extraCarry);

    void SaveEngine() { saved_ = e_; }
    void RestoreEngine() { e_ = saved_; }
    const CabacEncEngine& State() const { return e_; }
    void SetState(const CabacEncEngine& e) { e_ = e; }

    static int CountLeadingZeros(uint32_t x);

private:
    void Chunk(int c, uint32_t w);

    CabacEncEngine e_{};
    CabacEncEngine saved_{};
    ns_base::rvcCEncBitstream* writer_ = nullptr;
    uint8_t isaLevelCount_ = 0;
    rvcCabacEncodeDecisionFn decisionKernel_ = rvc_cabac_enc_level_table[0];
};

}  // namespace ns_avc
