/*
 * Decodes bins by comparing the fetched value with the range scaled up by bitsLeft. Renormalising
 * never shifts the value: it only lowers bitsLeft, and a refill appends 16 bits once that count
 * reaches zero or less. SetReader must come first, then InitEngine, before any bin is decoded.
 */
#include "codec/avc/cabac_decoder.h"

#include "codec/avc/cabac_tables.h"

namespace ns_avc {

namespace {

inline void Fetch(CabacDecEngine* s, ns_base::rvcCDecBitstream* r) {
    if (s->bitsLeft <= 0) {
        s->value = (s->value << 16) | r->FetchRaw16();
        s->bitsLeft += 16;
    }
}

}  // namespace

uint32_t rvcCabacDecodeDecisionC(CabacDecEngine* engine, ns_base::rvcCDecBitstream* readPointer, uint8_t* context) {
    const uint32_t st = *context;
    // A range of 256..511 shifted by 6 gives 4..7, so the mask selects one of four columns; 300
    // selects column 0.
    const uint32_t lps = rvc_cabac_range_lps[st >> 1][(engine->range >> 6) & 3];
    engine->range -= lps;
    uint32_t bin = st & 1u;
    const uint32_t scaled = engine->range << engine->bitsLeft;
    if (engine->value >= scaled) {
        engine->value -= scaled;
        engine->range = lps;
        bin ^= 1u;
    }
    *context = rvc_cabac_next_state[2 * st + bin];
    const int shift = rvc_cabac_renorm_shift[engine->range >> 3];
    engine->range <<= shift;
    engine->bitsLeft -= shift;
    Fetch(engine, readPointer);
    return bin;
}

uint32_t rvcCabacDecodeDecisionBranchless(CabacDecEngine* engine, ns_base::rvcCDecBitstream* readPointer,
                                          uint8_t* context) {
    return cabac_dec::DecisionBranchless(engine, readPointer, context);
}

// The second initialiser reads isaLevelCount_, so that member must stay declared before
// decisionKernel_.
rvcCCabacDecEngine::rvcCCabacDecEngine(uint32_t cpuFlags)
    : isaLevelCount_((cpuFlags & 1u) ? 1 : 0), decisionKernel_(rvc_cabac_dec_level_table[isaLevelCount_]) {}

void rvcCCabacDecEngine::InitEngine() {
    // Three bytes are 24 bits: the 9-bit offset and 15 bits ahead.
    s_.value = reader_->ReadAlignedRaw(3);
    s_.bitsLeft = 15;
    s_.range = 510;
}

uint32_t rvcCCabacDecEngine::DecodeBypassFixed(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n && i < 32; ++i) v = (v << 1) | DecodeBypass();
    return v;
}

// With k = 0, the bins 1, 1, 0, 0, 1 add 1 and 2 for the prefix, then the two-bit suffix 1, giving
// 4. A returned 0 may also mean an error, which only the reader's latch tells apart.
uint32_t rvcCCabacDecEngine::DecodeExpGolombBypass(int k) {
    uint64_t v = 0;
    while (DecodeBypass()) {
        v += uint64_t{1} << k;
        if (++k > 31 || v > 0xffffffffu) {
            reader_->LatchSyntaxError();
            return 0;
        }
    }
    v += DecodeBypassFixed(k);
    if (v > 0xffffffffu) {
        reader_->LatchSyntaxError();
        return 0;
    }
    return static_cast<uint32_t>(v);
}

uint32_t rvcCCabacDecEngine::DecodeTerminate() {
    const uint32_t t = s_.range - 2;
    // Returns with bitsLeft untouched, so SyncBitReader can still rewind by the right count.
    if (s_.value >= (t << s_.bitsLeft)) return 1;
    if (t >= 256) {
        s_.range = t;
    } else {
        // Here t is 254 or 255, so a single doubling brings it back to at least 256.
        s_.range = 2 * t;
        s_.bitsLeft -= 1;
        Fetch(&s_, reader_);
    }
    return 0;
}

void rvcCCabacDecEngine::SyncBitReader() {
    // The low bits of the value are the stream's bits before the next
    // byte, fetched but not used.
    reader_->Rewind(s_.bitsLeft);
    reader_->ByteAlign();
}

}  // namespace ns_avc
