/*
 * Encodes bins by narrowing an interval kept as low and range, and moves finished bits to the
 * writer in 16-bit words. Decisions, bypass chunks and the terminating bin all update low and
 * bitCount and then call PutWords, which delays each word until a later carry can no longer change
 * it. A run begins with a reset engine and StartOnWriter, and ends with EncodeTerminate(1) or
 * FlushWithCarry, which writes what is held back and resets the engine.
 */
#include "codec/avc/cabac_encoder.h"

#include "codec/avc/cabac_tables.h"

namespace ns_avc {

namespace {

// Once `low` carries more than 25 bits, takes its top 16 as the next word:
// 0xffff is held back (pendingWords); any other word resolves the carry of
// its bit 16 into lastWord, writes lastWord and the held-back words (0x0000
// after a carry, 0xffff without) and becomes the new lastWord.
inline void PutWords(CabacEncEngine* e, ns_base::rvcCEncBitstream* w) {
    if (e->bitCount < 26) return;
    e->bitCount -= 16;
    const uint32_t out = e->low >> e->bitCount;
    e->low &= (1u << e->bitCount) - 1u;
    if (out == 0xffffu) {
        ++e->pendingWords;
        return;
    }
    uint32_t fill = 0xffffu;
    // With lastWord 0x1234, one held-back word and out 0x10005, the writer gets 0x1235 and 0x0000,
    // and 0x0005 becomes the new lastWord.
    if (out > 0xffffu) {
        e->lastWord = static_cast<uint16_t>(e->lastWord + 1);
        fill = 0;
    }
    w->PutBits(16, e->lastWord);
    for (; e->pendingWords > 0; --e->pendingWords) w->PutBits(16, fill);
    e->lastWord = static_cast<uint16_t>(out & 0xffffu);
}

}  // namespace

void rvcCabacEncodeDecisionC(uint32_t bin, CabacEncEngine* engine, ns_base::rvcCEncBitstream* writePointer,
                             uint8_t* context) {
    const uint32_t s = *context;
    const uint32_t lps = rvc_cabac_range_lps[s >> 1][(engine->range >> 6) & 3];
    engine->range -= lps;
    // The less probable bin takes the upper part of the interval, matching the decoder's value >=
    // scaled test. In this form bin must be exactly 0 or 1, since it is also added to the table
    // index unmasked.
    if (bin != (s & 1)) {
        engine->low += engine->range;
        engine->range = lps;
    }
    *context = rvc_cabac_next_state[2 * s + bin];
    const int shift = rvc_cabac_renorm_shift[engine->range >> 3];
    engine->low <<= shift;
    engine->range <<= shift;
    engine->bitCount += shift;
    PutWords(engine, writePointer);
}

void rvcCabacEncodeDecisionBranchless(uint32_t bin, CabacEncEngine* engine, ns_base::rvcCEncBitstream* writePointer,
                                      uint8_t* context) {
    const uint32_t s = *context;
    const uint32_t lps = rvc_cabac_range_lps[s >> 1][(engine->range >> 6) & 3];
    const uint32_t mps = engine->range - lps;
    const uint32_t isLps = (bin ^ s) & 1u;
    const uint32_t mask = 0u - isLps;
    engine->low += mps & mask;
    engine->range = (lps & mask) | (mps & ~mask);
    *context = rvc_cabac_next_state[2 * s + (bin & 1u)];
    const int shift = rvc_cabac_renorm_shift[engine->range >> 3];
    engine->low <<= shift;
    engine->range <<= shift;
    engine->bitCount += shift;
    PutWords(engine, writePointer);
}

rvcCCabacEncEngine::rvcCCabacEncEngine(uint32_t cpuFlags)
    : isaLevelCount_((cpuFlags & 1u) ? 1 : 0), decisionKernel_(rvc_cabac_enc_level_table[isaLevelCount_]) {}

void rvcCCabacEncEngine::StartOnWriter(ns_base::rvcCEncBitstream* writer) {
    writer_ = writer;
    // Sets lastWord alone, so the engine must already be in its reset state; calling ResetEngine
    // afterwards would lose the two bytes taken back.
    e_.lastWord = static_cast<uint16_t>(writer->TakeBackLastTwoBytes());
}

int rvcCCabacEncEngine::CountLeadingZeros(uint32_t x) {
    static constexpr uint8_t kNibble[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    if (x == 0) return 32;
    int n = 0;
    // Each test halves the span still to be searched: 0x00012345 skips 8 and then 4 zeros, and the
    // nibble 1 adds 3, giving 15.
    if (!(x & 0xffff0000u)) { n += 16; x <<= 16; }
    if (!(x & 0xff000000u)) { n += 8; x <<= 8; }
    if (!(x & 0xf0000000u)) { n += 4; x <<= 4; }
    return n + kNibble[x >> 28];
}

void rvcCCabacEncEngine::Chunk(int c, uint32_t w) {
    // Equals c single bypass steps, each doubling low and adding range for a 1: bins 1, 0 give 4 *
    // low + 2 * range. With c at most 4, bitCount reaches at most 29 before PutWords, so the carry
    // still fits in low.
    e_.low = (e_.low << c) + w * e_.range;
    e_.bitCount += c;
    PutWords(&e_, writer_);
}

void rvcCCabacEncEngine::EncodeBypass(uint32_t bin) { Chunk(1, bin & 1u); }

void rvcCCabacEncEngine::EncodeBypassField(int n, uint32_t value) {
    if (n <= 0) return;
    if (n > 32) n = 32;
    // The odd-sized chunk goes first so that the rest are fours: n = 10 is sent as 2, 4, 4.
    int c = ((n - 1) & 3) + 1;
    for (int left = n; left > 0; left -= c, c = 4) {
        Chunk(c, static_cast<uint32_t>((uint64_t{value} >> (left - c)) & ((1u << c) - 1u)));
    }
}

void rvcCCabacEncEngine::EncodeExpGolombBypass(uint32_t x, int k) {
    // m ones, a zero, then the nb low bits of a = x + 2^k.
    const uint64_t a = uint64_t{x} + (uint64_t{1} << k);
    // For x = 4 and k = 0, a is 5 and nb is 2, so the bins are 1, 1, 0, 0, 1.
    int nb = 63 - __builtin_clzll(a);
    const int m = nb - k;
    for (int left = m; left > 0; left -= 16) {
        // Pieces of at most 16 keep the shift 1u << c below the width of the type.
        const int c = left < 16 ? left : 16;
        EncodeBypassField(c, (1u << c) - 1u);
    }
    EncodeBypass(0);
    while (nb > 0) {
        const int c = nb > 16 ? nb - 16 : nb;
        EncodeBypassField(c, static_cast<uint32_t>((a >> (nb - c)) & ((1u << c) - 1u)));
        nb -= c;
    }
}

void rvcCCabacEncEngine::EncodeSignedExpGolombBypass(int32_t v) {
    // Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4.
    const uint32_t k = v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 2u * (0u - static_cast<uint32_t>(v));
    EncodeExpGolombBypass(k, 0);
}

void rvcCCabacEncEngine::EncodeTerminate(uint32_t bin) {
    e_.range -= 2;
    if (!bin) {
        const int shift = rvc_cabac_renorm_shift[e_.range >> 3];
        e_.low <<= shift;
        e_.range <<= shift;
        e_.bitCount += shift;
        PutWords(&e_, writer_);
        return;
    }
    // Flush: low + range shifted by the seven doublings that take a range of
    // 2 to 256; the register then holds the carry at bit bitCount + 7, which
    // is bit 32 (past the register) when bitCount is 25.
    const uint64_t t = (uint64_t{e_.low} + e_.range) << 7;
    e_.bitCount += 7;
    e_.low = static_cast<uint32_t>(t);
    FlushWithCarry(static_cast<uint32_t>(t >> 32) & 1u);
}

void rvcCCabacEncEngine::FlushWithCarry(uint32_t extraCarry) {
    const int b = e_.bitCount;
    // A shift by 32 is undefined, so at b = 32 the carry comes from extraCarry alone.
    const uint32_t carry = (b < 32 ? (e_.low >> b) & 1u : 0u) | (extraCarry & 1u);
    e_.lastWord = static_cast<uint16_t>(e_.lastWord + carry);
    writer_->PutBits(16, e_.lastWord);
    for (; e_.pendingWords > 0; --e_.pendingWords) writer_->PutBits(16, carry ? 0u : 0xffffu);
    const int bits = b - 7;
    if (bits > 0) {
        const uint32_t d = (e_.low >> 7) | 1u;
        // The mask drops the carry bit, which has already gone into lastWord.
        writer_->PutBits(bits, bits < 32 ? d & ((1u << bits) - 1u) : d);
    }
    writer_->AlignWithZeros();
    writer_->FlushToByte();
    // lastWord is 0 again, so continuing on the same writer needs StartOnWriter first; otherwise
    // that zero would be written as a word of its own.
    e_ = CabacEncEngine{};
}

}  // namespace ns_avc
