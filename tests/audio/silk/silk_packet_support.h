// Test packets for the SILK decoder: random but valid frame indices and pulses,
// written with the codec's own frame writer.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "audio/silk/silk_param_writer.h"

namespace silk_test {

struct TestFrame {
    SilkEncoderFrameControl control{};
    std::vector<int8_t> pulses;
    int vad = 1;
};

// Random indices valid for the rate and signal type; pulses no larger than
// maxPulse in magnitude with roughly `density` of the positions non-zero.
TestFrame RandomFrame(std::mt19937& rng, int rateKhz, int signalType, int maxPulse = 3, double density = 0.2);

// Writes frames with terminator 1 between them and `lastTerminator` on the
// last, wraps up and appends `redundancy`.
std::vector<uint8_t> WritePacket(std::vector<TestFrame>& frames, int rateKhz, int lastTerminator,
                                 const std::vector<uint8_t>& redundancy = {});

// Number of vectors of a codebook stage for the rate and signal type.
int NlsfStageSize(int rateKhz, int signalType, int stage);
int NlsfStages(int rateKhz);

}  // namespace silk_test
