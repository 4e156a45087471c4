// Comfort noise: parameter packets, smoothing, levels 1 dB apart at the
// target power, the spectral shape a Python-built RFC 3389 packet asks for,
// and an encoder round trip.
#include "audio/jitter/comfort_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio/jitter/jb_decision.h"
#include "audio/jitter/jitter_buffer_instance.h"
#include "audio/jitter/sig_proc_tables.h"
#include "tests/support/python.h"

namespace simpleWren {
namespace {

// The constructor resets the state because a decoder that is only zeroed refuses parameter
// packets.
struct Decoder {
    Decoder() { EXPECT_EQ(ComfortNoise_ResetDecoder(&d), 0); }
    // Generates in blocks of up to 160 samples, the last one shorter if need be: 400 samples are
    // 160, 160 and 80. The block size matters because the parameters are smoothed once per call.
    // Only the first block can start a new period.
    std::vector<int16_t> Run(int samples, bool newPeriodFirst = true) {
        std::vector<int16_t> out(static_cast<size_t>(samples));
        for (int at = 0; at < samples; at += 160) {
            EXPECT_EQ(ComfortNoise_Generate(&d, out.data() + at, std::min(160, samples - at), at == 0 && newPeriodFirst), 0);
        }
        return out;
    }
    ComfortNoiseDecoder d{};
};

// Mean power in dB relative to a sample value of 1, so an RMS of 1000 gives 60 dB. At least one
// sample must remain after `from`.
double PowerDb(const std::vector<int16_t>& x, size_t from = 0) {
    double sum = 0;
    for (size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(sum / static_cast<double>(x.size() - from));
}

TEST(ComfortNoise, ParameterPacketsAreClampedAndDecoded) {
    Decoder dec;
    // Not const, because the decoder writes the clamped level back into the packet: 120 becomes
    // 93.
    uint8_t loud[] = {120, 127, 127};
    ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, loud, 3), 0);
    EXPECT_EQ(loud[0], 93);
    // The table's entry for level 93 is 1, and both shifts bring it to 0, so the quietest level is
    // silence.
    EXPECT_EQ(dec.d.targetEnergy, (1 >> 1) + (1 >> 3));
    EXPECT_EQ(dec.d.coefficients, 2);

    // The first byte is the level, the others are coefficients, so six bytes carry five. Each is
    // (byte - 127) * 256: 200 gives 18688 and 127 gives 0.
    uint8_t six[] = {40, 200, 100, 127, 0, 255};
    ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, six, 6), 0);
    EXPECT_EQ(dec.d.coefficients, 5);
    EXPECT_EQ(dec.d.targetReflection[0], (200 - 127) * 256);
    EXPECT_EQ(dec.d.targetReflection[1], (100 - 127) * 256);
    EXPECT_EQ(dec.d.targetReflection[3], -127 * 256);
    // Coefficients the packet does not carry must be cleared, or those of an earlier, longer
    // packet would still shape the noise.
    for (int i = 5; i < kCngMaxOrder; ++i) EXPECT_EQ(dec.d.targetReflection[i], 0);
    // The two shifts add up to five eighths of the table's energy (1/2 + 1/8), the same factor the
    // level test uses.
    EXPECT_EQ(dec.d.targetEnergy, (kComfortNoiseEnergy94[40] >> 1) + (kComfortNoiseEnergy94[40] >> 3));

    // Twelve coefficients: each byte is the coefficient's top byte.
    uint8_t twelve[14] = {40, 0x80, 0x7F, 1};
    // At the full order of twelve the bytes are read as signed, without the offset of 127: 0x80
    // gives -32768.
    ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, twelve, 14), 0);
    EXPECT_EQ(dec.d.coefficients, 12);
    EXPECT_EQ(dec.d.targetReflection[0], -32768);
    EXPECT_EQ(dec.d.targetReflection[1], 0x7F00);
    EXPECT_EQ(dec.d.targetReflection[2], 0x0100);

    // Zeroed but never reset, so the update is refused and the reason is kept in the decoder
    // itself.
    ComfortNoiseDecoder fresh{};
    EXPECT_EQ(ComfortNoise_UpdateDecoder(&fresh, six, 6), -1);
    EXPECT_EQ(ComfortNoise_GetDecoderError(&fresh), kCngDecoderNotInitialized);
}

TEST(ComfortNoise, ParametersMoveFortyThenTwentyPercentPerBlock) {
    Decoder dec;
    uint8_t packet[] = {50, 227};
    ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, packet, 2), 0);
    const double target = (227 - 127) * 256;
    int16_t out[160];
    // A new period moves the coefficients 40 % of the way from zero, here to 10240 of 25600, while
    // the energy takes its target at once.
    ASSERT_EQ(ComfortNoise_Generate(&dec.d, out, 160, 1), 0);
    EXPECT_NEAR(dec.d.reflection[0], 0.4 * target, 2);
    EXPECT_EQ(dec.d.energy, dec.d.targetEnergy);
    double expected = 0.4 * target;
    for (int block = 0; block < 5; ++block) {
        ASSERT_EQ(ComfortNoise_Generate(&dec.d, out, 160, 0), 0);
        // Later blocks close 20 % of the remaining gap: from 10240 the next value is 13312. The
        // tolerance grows with each block because fixed-point rounding adds up.
        expected += 0.2 * (target - expected);
        EXPECT_NEAR(dec.d.reflection[0], expected, 4 + block);
    }
    // Too long a request fails and leaves the parameters alone.
    const int16_t before = dec.d.reflection[0];
    std::vector<int16_t> big(641);
    // The length must be checked before any smoothing, otherwise a refused call would still move
    // the coefficients. 640 is the longest request accepted.
    EXPECT_EQ(ComfortNoise_Generate(&dec.d, big.data(), 641, 0), -1);
    EXPECT_EQ(ComfortNoise_GetDecoderError(&dec.d), kCngTooManySamples);
    EXPECT_EQ(dec.d.reflection[0], before);
    EXPECT_EQ(ComfortNoise_Generate(&dec.d, big.data(), 640, 0), 0);
}

TEST(ComfortNoise, LevelsAreOneDecibelApartAtTheTargetPower) {
    double previous = 0;
    // A higher level number means quieter noise, so the difference below is previous minus
    // current.
    for (int level = 20; level <= 60; level += 1) {
        Decoder dec;
        uint8_t packet[] = {static_cast<uint8_t>(level), 127, 127, 127};  // flat spectrum
        ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, packet, 4), 0);
        // Four seconds at 8 kHz, long enough for the measured power of random noise to settle
        // within the tolerance.
        const auto noise = dec.Run(32000);
        const double db = PowerDb(noise);
        const double target = 10 * std::log10(kComfortNoiseEnergy94[level] * 5.0 / 8.0);
        EXPECT_NEAR(db, target, 0.5) << "level " << level;
        if (level > 20) {
            EXPECT_NEAR(previous - db, 1.0, 0.25) << "level " << level;
        }
        previous = db;
    }
}

// The excitation scale is a 16-bit value. The loudest levels would take it
// past 32767: it holds there, so louder packets never play quieter noise.
TEST(ComfortNoise, LoudestLevelsHoldTheExcitationScaleAt16Bits) {
    int previousScale = 0;
    double previousDb = 0;
    // Runs from 14 down to 0, so each round asks for louder noise than the one before.
    for (int level = 14; level >= 0; --level) {
        Decoder dec;
        uint8_t packet[] = {static_cast<uint8_t>(level), 127, 127, 127};  // flat spectrum
        ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, packet, 4), 0);
        const auto noise = dec.Run(8000);
        const double db = PowerDb(noise);
        // A scale that wrapped past 32767 would turn negative and fail here.
        EXPECT_GT(dec.d.excitationScale, 0) << "level " << level;
        EXPECT_GE(dec.d.excitationScale, previousScale) << "level " << level;
        // The 0.1 dB of slack allows for chance differences between two stretches of noise.
        EXPECT_GE(db, previousDb - 0.1) << "level " << level;
        previousScale = dec.d.excitationScale;
        previousDb = db;
    }
    // By level 0 the scale must have reached its ceiling; otherwise the test would not have
    // exercised the limit at all.
    EXPECT_EQ(previousScale, 32767);
}

// Python writes RFC 3389 packets for a first-order low-pass and a high-pass
// model and judges the generated noise's spectrum against the model's.
TEST(ComfortNoise, SpectrumFollowsThePacketsModel) {
    test_support::run_options options;
    options.capture_err = true;
    // Prints one packet per line as decimal numbers: level, first coefficient, and two
    // coefficients of zero. For k = -0.8 the byte is round(-102.4) + 127 = 25.
    const auto packets = test_support::run_python(R"(
for k in (-0.8, 0.7, -0.5):
    b = round(k * 32768 / 256) + 127
    print(45, b, 127, 127)
)",
                                                  {}, options);
    ASSERT_EQ(packets.status, 0) << packets.err;
    std::istringstream lines(packets.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint8_t packet[4];
        for (auto& b : packet) {
            // Read through an int, since extracting straight into a uint8_t would take a single
            // character instead of a number.
            int v = 0;
            f >> v;
            b = static_cast<uint8_t>(v);
        }
        Decoder dec;
        ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, packet, 4), 0);
        // Twenty blocks: after the first 40 % step, nineteen steps of 20 % leave under 1 % of the
        // gap.
        dec.Run(3200);  // let the 40 %/20 % smoothing reach the target
        const auto noise = dec.Run(64000, false);
        // The process id keeps test processes running side by side from sharing a file.
        const std::string path = "/tmp/cng_" + std::to_string(getpid()) + ".raw";
        {
            // The inner scope closes the file, so all samples are on disk before Python reads it.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(noise.size() * 2));
        }
        // Compares shape only: each band is taken relative to the first, in the measurement and in
        // the model alike, so overall loudness cancels out and the first deviation is zero by
        // construction.
        const auto judged = test_support::run_python(R"(
import sys
import numpy as np
from scipy.signal import welch, freqz
x = np.fromfile(sys.argv[1], dtype="<i2").astype(float)
k = (int(sys.argv[2]) - 127) * 256 / 32768.0
f, pxx = welch(x, fs=8000, nperseg=512)
w, h = freqz([1.0], [1.0, k], worN=f, fs=8000)
model = np.abs(h) ** 2
bands = [(100, 1000), (1000, 2000), (2000, 3000), (3000, 3900)]
def band(p, lo, hi):
    sel = (f >= lo) & (f < hi)
    return p[sel].mean()
got = [band(pxx, lo, hi) for lo, hi in bands]
want = [band(model, lo, hi) for lo, hi in bands]
# compare shapes: each band relative to the first, in dB
print(" ".join("%.2f" % (10 * np.log10(g / got[0]) - 10 * np.log10(m / want[0])) for g, m in zip(got, want)))
)",
                                                     {path, std::to_string(packet[1])}, options);
        // Removed before the assertion, which would leave the test and the file behind.
        std::remove(path.c_str());
        ASSERT_EQ(judged.status, 0) << judged.err;
        std::istringstream deviations(judged.out);
        double d = 0;
        int bands = 0;
        while (deviations >> d) {
            EXPECT_NEAR(d, 0.0, 1.0) << "reflection byte " << int(packet[1]) << " band " << bands;
            ++bands;
        }
        // Without this count, empty output from Python would pass, since the loop above would
        // never run.
        EXPECT_EQ(bands, 4);
    }
}

TEST(ComfortNoise, EncoderParametersReproduceLevelAndShape) {
    ComfortNoiseEncoder enc{};
    // One above the highest order of twelve. Each refused call stores its own error code in the
    // encoder.
    EXPECT_EQ(ComfortNoise_InitEncoder(&enc, 8000, 100, 13), -1);
    EXPECT_EQ(ComfortNoise_GetEncoderError(&enc), kCngOrderTooHigh);
    EXPECT_EQ(ComfortNoise_InitEncoder(&enc, 0, 100, 8), -1);
    EXPECT_EQ(ComfortNoise_GetEncoderError(&enc), kCngBadSampleRate);
    ASSERT_EQ(ComfortNoise_InitEncoder(&enc, 8000, 100, 8), 0);
    // Low-passed Gaussian noise at about -30 dBov.
    std::mt19937 rng(3128);
    std::normal_distribution<double> g(0, 1000);
    std::vector<int16_t> x(16000);
    double y = 0;
    for (auto& v : x) {
        // A first-order low-pass: each value keeps 0.7 of the previous one, which is why the first
        // reflection coefficient is expected to be clearly negative.
        y = 0.7 * y + g(rng);
        v = static_cast<int16_t>(std::lround(y));
    }
    // Room for the level and twelve coefficients. It still holds the last packet after the loop,
    // and lastLength keeps the length that goes with it.
    uint8_t packet[13] = {};
    int16_t length = 0, lastLength = 0;
    int packets = 0;
    int firstAt = -1;
    for (size_t at = 0; at < x.size(); at += 160) {
        // Returns 0 when no packet is due and a positive value when one was written. Only the
        // first block is forced.
        const int r = ComfortNoise_Encode(&enc, x.data() + at, 160, packet, &length, at == 0);
        ASSERT_GE(r, 0);
        if (at == 0) {
            EXPECT_GT(enc.energy, 1);  // forced: the block's own energy, unsmoothed
        }
        if (r > 0) {
            if (firstAt < 0) firstAt = static_cast<int>(at);
            ++packets;
            // One level byte and eight coefficients, from the order given to Init.
            EXPECT_EQ(length, 9);
            lastLength = length;
        }
    }
    // Forcing takes the first block's values but keeps the interval: the first
    // packet comes once more than 99 ms have passed (block 5), then every
    // 100 ms (five 20-ms blocks).
    EXPECT_EQ(firstAt, 5 * 160);
    // The 16,000 samples are blocks 0 to 99, and packets come at blocks 5, 10 and so on up to 95.
    EXPECT_EQ(packets, 19);
    Decoder dec;
    ASSERT_EQ(ComfortNoise_UpdateDecoder(&dec.d, packet, lastLength), 0);
    dec.Run(3200);
    const auto noise = dec.Run(32000, false);
    // The decoder plays five eighths of the level's energy, and the level is
    // the first step below the measured energy: within about 3.5 dB under it.
    const double diff = PowerDb(x) - PowerDb(noise);
    EXPECT_GT(diff, 1.0);
    EXPECT_LT(diff, 4.0);
    // The encoded model is low-pass: the first reflection coefficient is strongly negative.
    EXPECT_LT(dec.d.reflection[0], -16384);
    std::vector<int16_t> big(641);
    EXPECT_EQ(ComfortNoise_Encode(&enc, big.data(), 641, packet, &length, 0), -1);
    EXPECT_EQ(ComfortNoise_GetEncoderError(&enc), kCngTooManySamples);
    // Six characters including the line break, plus the terminator, need seven bytes; six are
    // refused.
    char version[7];
    ASSERT_EQ(ComfortNoise_GetVersion(version, 7), 0);
    EXPECT_STREQ(version, "1.2.0\n");
    EXPECT_EQ(ComfortNoise_GetVersion(version, 6), -1);
    // Pins the reported state sizes, so a change that alters either of them shows up here.
    EXPECT_EQ(ComfortNoise_GetDecoderSize(), 180);
    EXPECT_EQ(ComfortNoise_GetEncoderSize(), 152);
}

// The output step's comfort noise: a continued period after comfort noise; a
// new period after other audio, whose first overlap samples are ramped into
// the (here silent) held-back tail with 5461/32768 more per sample at 8 kHz.
TEST(ComfortNoise, OutputStepPlaysAndCrossFadesIntoTheTail) {
    auto state = std::make_unique<JbOutputState>();
    JbOutputState& o = *state;
    ASSERT_EQ(JbOutput_Init(&o, 8000), 0);
    int16_t out[kCngMaxSamples + 1];
    o.comfortNoise = nullptr;
    // Without a decoder attached there is nothing to play, and the call fails.
    EXPECT_EQ(JbComfortNoise_Play(&o, out, 80), -1);

    ComfortNoiseDecoder* played = nullptr;
    ComfortNoiseDecoder* reference = nullptr;
    ASSERT_EQ(ComfortNoise_CreateDecoder(&played), 0);
    ASSERT_EQ(ComfortNoise_CreateDecoder(&reference), 0);
    uint8_t packet[] = {30, 160, 100, 140, 120, 130};
    // Both decoders get the same reset and the same packet, so they produce the same noise, and
    // the second predicts what the output step takes from the first. This holds only while both
    // are asked for the same lengths in the same order.
    for (ComfortNoiseDecoder* d : {played, reference}) {
        ASSERT_EQ(ComfortNoise_ResetDecoder(d), 0);
        ASSERT_EQ(ComfortNoise_UpdateDecoder(d, packet, sizeof packet), 0);
    }
    o.comfortNoise = played;
    const int ov = o.overlap;
    ASSERT_GT(ov, 0);
    // Points into the history itself, at the last `ov` samples before the end position. The output
    // step changes them in place, so the checks below see its result.
    int16_t* tail = o.history + o.endPosition - ov;
    for (int i = 0; i < ov; ++i) tail[i] = 0;

    o.mode = 0;  // after normal audio: a new period
    // A new period generates 80 + ov samples in one call. The first ov are faded into the tail and
    // the other 80 go to the output, so the output starts at noise[ov].
    ASSERT_EQ(JbComfortNoise_Play(&o, out, 80), 0);
    std::vector<int16_t> noise(static_cast<size_t>(80 + ov));
    ASSERT_EQ(ComfortNoise_Generate(reference, noise.data(), 80 + ov, 1), 0);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], noise[static_cast<size_t>(ov + i)]) << i;
    for (int i = 0; i < ov; ++i)
        EXPECT_EQ(tail[i], static_cast<int16_t>((noise[static_cast<size_t>(i)] * 5461 * (i + 1) + 16384) >> 15)) << i;

    // A continued period needs no overlap: exactly 80 samples are generated and all go to the
    // output.
    o.mode = kJbModeComfortNoise;  // continued
    ASSERT_EQ(JbComfortNoise_Play(&o, out, 80), 0);
    ASSERT_EQ(ComfortNoise_Generate(reference, noise.data(), 80, 0), 0);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], noise[static_cast<size_t>(i)]) << i;

    // The output step hands on the decoder's error code negated. The buffer has one spare element
    // for this length.
    EXPECT_EQ(JbComfortNoise_Play(&o, out, kCngMaxSamples + 1), -kCngTooManySamples);
    ComfortNoise_Free(played);
    ComfortNoise_Free(reference);
    // Freeing null is allowed; the cast picks the decoder's overload, since a bare nullptr would
    // fit the encoder's as well.
    ComfortNoise_Free(static_cast<ComfortNoiseDecoder*>(nullptr));
    ComfortNoiseEncoder* encoder = nullptr;
    ASSERT_EQ(ComfortNoise_CreateEncoder(&encoder), 0);
    ComfortNoise_Free(encoder);
}

}  // namespace
}  // namespace simpleWren
