// Differential libFuzzer target for the CABAC decoding engine: the plain
// decision routine and the branch-free one (chosen with SSE2) decode the
// same slice data side by side, through the same fuzzed program of
// decisions on fuzzed context states, bypass bins, fixed-length bypass
// runs, Exp-Golomb values and terminations; after every step the bins, the
// context state, the engine state and the position agree, or the target
// traps. The slice data sits in an allocation of exactly its length, so
// AddressSanitizer reports a fetch past its end. Built and run by
// scripts/fuzz; not part of ctest.
//
// Input: byte 0 the number of program bytes (n), then 64 context states,
// then n program bytes, then the slice data.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/avc/cabac_decoder.h"
#include "codec/base/dec_bitstream.h"

namespace {

void Same(bool equal) {
    if (!equal) __builtin_trap();
}

struct Side {
    ns_avc::rvcCBsReader reader;
    ns_avc::rvcCCabacDecEngine engine;
    uint8_t contexts[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 65) return 0;
    const size_t programBytes = data[0];
    if (size < 65 + programBytes) return 0;
    const uint8_t* states = data + 1;
    const uint8_t* program = data + 65;
    const size_t length = size - 65 - programBytes;
    // The slice data alone in its allocation (a zero-length slice gets one
    // byte it must not read).
    std::unique_ptr<uint8_t[]> slice(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(slice.get(), program + programBytes, length);

    Side sides[2];
    for (int k = 0; k < 2; ++k) {
        Side& s = sides[k];
        s.reader.Attach(slice.get(), static_cast<int32_t>(length));
        s.engine.SetReader(&s.reader);
        s.engine.SelectRoutine(k);
        for (int c = 0; c < 64; ++c) s.contexts[c] = static_cast<uint8_t>(states[c] % 126);  // states 0..62, either MPS
        s.engine.InitEngine();
    }
    const auto agree = [&sides]() {
        const ns_avc::CabacDecEngine &a = sides[0].engine.State(), &b = sides[1].engine.State();
        Same(a.range == b.range && a.value == b.value && a.bitsLeft == b.bitsLeft &&
             sides[0].engine.Position() == sides[1].engine.Position() &&
             sides[0].engine.Overrun() == sides[1].engine.Overrun() &&
             sides[0].reader.SyntaxError() == sides[1].reader.SyntaxError() &&
             std::memcmp(sides[0].contexts, sides[1].contexts, sizeof sides[0].contexts) == 0);
    };
    agree();
    // Each program byte: the low 2 bits pick the operation, the rest its
    // context or length; the program repeats until both engines overrun or
    // 4,096 steps are done.
    for (size_t step = 0; step < 4096 && programBytes > 0; ++step) {
        const uint8_t op = program[step % programBytes];
        const uint32_t arg = op >> 2;
        uint32_t bins[2];
        for (int k = 0; k < 2; ++k) {
            ns_avc::rvcCCabacDecEngine& e = sides[k].engine;
            switch (op & 3) {
                case 0:
                case 1: bins[k] = e.DecodeDecision(&sides[k].contexts[arg]); break;
                case 2: bins[k] = arg < 33 ? e.DecodeBypassFixed(static_cast<int>(arg)) : e.DecodeBypass(); break;
                default: bins[k] = arg < 8 ? e.DecodeExpGolombBypass(static_cast<int>(arg)) : e.DecodeTerminate(); break;
            }
        }
        Same(bins[0] == bins[1]);
        agree();
        if (sides[0].engine.Overrun()) break;
    }
    return 0;
}
