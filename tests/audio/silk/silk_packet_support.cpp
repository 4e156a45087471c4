/*
 * Draws random frame indices and pulses, then range-codes a list of such frames into one payload.
 * The NLSF codebook picked by rate and signal type bounds each stage index, so a drawn index
 * always names an existing vector. Frames must be written with the rate they were drawn for, since
 * it sets both the stage count and the number of pulses.
 */
#include "silk_packet_support.h"

#include <memory>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_tables.h"

namespace silk_test {

static const SilkNlsfCodebook* Codebook(int rateKhz, int signalType) {
    if (rateKhz == 8) return signalType == 0 ? &kSilkNlsfCodebookOrder10Voiced : &kSilkNlsfCodebookOrder10Unvoiced;
    return signalType == 0 ? &kSilkNlsfCodebookOrder16Voiced : &kSilkNlsfCodebookOrder16Unvoiced;
}

int NlsfStageSize(int rateKhz, int signalType, int stage) {
    return Codebook(rateKhz, signalType)->stage[stage].vectors;
}
int NlsfStages(int rateKhz) { return rateKhz == 8 ? 6 : 10; }

TestFrame RandomFrame(std::mt19937& rng, int rateKhz, int signalType, int maxPulse, double density) {
    TestFrame f;
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    SilkEncoderFrameControl& c = f.control;
    c.signalType = signalType;
    c.offsetType = pick(2);
    c.gainIndex[0] = 20 + pick(30);
    for (int k = 1; k < 4; ++k) c.gainIndex[k] = 2 + pick(6);
    for (int s = 0; s < NlsfStages(rateKhz); ++s) c.nlsfStageIndex[s] = pick(NlsfStageSize(rateKhz, signalType, s));
    c.nlsfInterpQ2 = pick(5);
    c.ditherSeed = pick(4);
    // Only signal type 0 gets pitch and LTP indices; for other types they stay zero from the
    // control's initialiser.
    if (signalType == 0) {
        c.pitchLagIndex = pick(16 * rateKhz);
        c.pitchContourIndex = pick(rateKhz == 8 ? 11 : 34);
        c.ltpCodebookIndex = pick(3);
        const int vectors = c.ltpCodebookIndex == 0 ? 10 : c.ltpCodebookIndex == 1 ? 20 : 40;
        for (int k = 0; k < 4; ++k) c.ltpVectorIndex[k] = pick(vectors);
        c.ltpScaleIndex = pick(3);
    }
    f.pulses.assign(static_cast<size_t>(20 * rateKhz), 0);
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& p : f.pulses) {
        // The magnitude starts at 1, so a chosen position is never zero; maxPulse must stay within
        // 127 to fit int8_t.
        if (u(rng) < density) p = static_cast<int8_t>((1 + pick(maxPulse)) * (pick(2) ? 1 : -1));
    }
    f.vad = pick(4) != 0;
    return f;
}

// Changes frames in place: a later frame's first gain above 8 is folded into 3 to 6, for example
// 30 becomes 3 + 30 % 4 = 5. Compare decoded values with the frames as they stand after the call.
std::vector<uint8_t> WritePacket(std::vector<TestFrame>& frames, int rateKhz, int lastTerminator,
                                 const std::vector<uint8_t>& redundancy) {
    SilkRangeCoderState rc;
    SilkRangeEncoder_Init(&rc);
    auto state = std::make_unique<SilkEncoderState>();
    SilkEncoder_InitDefaults(state.get());
    SilkEncoder_SetInternalRate(state.get(), rateKhz);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Later frames code their first gain as a delta (alphabet of 45).
        if (i > 0 && frames[i].control.gainIndex[0] > 8)
            frames[i].control.gainIndex[0] = 3 + frames[i].control.gainIndex[0] % 4;
        state->framesInPacket = static_cast<int32_t>(i);
        state->vadFlag = frames[i].vad;
        SilkEncoder_WriteParameters(state.get(), &frames[i].control, &rc, frames[i].pulses.data());
        SilkRangeEncoder_EncodeSymbol(&rc, i + 1 < frames.size() ? 1 : lastTerminator, kSilkTerminatorCdf);
    }
    int32_t bytes = 0;
    SilkRangeCoder_GetLength(&rc, &bytes);
    SilkRangeEncoder_WrapUp(&rc);
    // The error is tested after the wrap-up, so a failure there also gives an empty packet,
    // without the redundancy.
    if (rc.error != 0 || bytes > kSilkMaxPayloadBytes) return {};  // too big for one payload
    std::vector<uint8_t> out(rc.buffer, rc.buffer + bytes);
    // Redundancy follows as raw bytes outside the range coder and is not counted in the size check
    // above.
    out.insert(out.end(), redundancy.begin(), redundancy.end());
    return out;
}

}  // namespace silk_test
