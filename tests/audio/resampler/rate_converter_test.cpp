#include "audio/resampler/rate_converter.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace simpleWren {
namespace {

// A 16-bit mono or stereo tone made by sox; `phasePercent` shifts it by that
// share of a period. Empty when sox is missing.
std::vector<int16_t> SoxTone(int rate, int channels, double seconds, int frequency, double phasePercent,
                             double volume = 0.5) {
    const auto result = test_support::run_program(
        {"sox", "-n", "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c",
         std::to_string(channels), "-", "synth", std::to_string(seconds), "sine", std::to_string(frequency), "0",
         std::to_string(phasePercent), "vol", std::to_string(volume)});
    std::vector<int16_t> samples;
    if (result.status != 0) return samples;
    samples.resize(result.out.size() / 2);
    std::memcpy(samples.data(), result.out.data(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> ConvertAll(RateConverter& converter, const std::vector<int16_t>& in, int inRate, int outRate,
                                int channels) {
    const int inBlock = inRate * channels / 100;
    const int outBlock = outRate * channels / 100;
    std::vector<int16_t> out;
    std::vector<int16_t> block(static_cast<size_t>(outBlock));
    for (size_t at = 0; at + static_cast<size_t>(inBlock) <= in.size(); at += static_cast<size_t>(inBlock)) {
        const int n = converter.Convert(in.data() + at, inBlock, block.data(), outBlock);
        EXPECT_EQ(n, outBlock);
        if (n != outBlock) break;
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

double SnrDb(const std::vector<int16_t>& got, const std::vector<int16_t>& want, size_t from, size_t to) {
    double signal = 0, noise = 0;
    for (size_t i = from; i < to && i < got.size() && i < want.size(); ++i) {
        signal += double(want[i]) * want[i];
        const double d = double(got[i]) - want[i];
        noise += d * d;
    }
    return 10 * std::log10(signal / (noise > 0 ? noise : 1e-9));
}

// The converter's delay into 48 kHz: half the filter (16 input samples) plus
// the fraction of an output sample that the discarded priming chunk (a whole
// number of outputs) leaves over.
double DelayMs(int inRate) {
    const double ratio = inRate / 48000.0;
    const double outputsPerBlock = (inRate / 100 - 16) / ratio;
    return 16.0 * 1000.0 / inRate + (outputsPerBlock - std::floor(outputsPerBlock)) / 48.0;
}

TEST(RateConverter, ToneReachesFortyEightKilohertzCleanly) {
    struct Case {
        int inRate;
        int channels;
    };
    for (const Case c : {Case{32000, 1}, Case{44100, 1}, Case{44100, 2}, Case{32000, 2}, Case{16000, 1}}) {
        const std::vector<int16_t> in = SoxTone(c.inRate, c.channels, 1.0, 1000, 0);
        if (in.empty()) VANTOR_SKIP_OR_FAIL() << "sox is not installed";
        // The reference: the same tone at 48 kHz, shifted by the converter's
        // delay (a negative phase in percent of a 1 kHz period).
        const double phase = 100.0 - std::fmod(DelayMs(c.inRate) * 100.0, 100.0);
        const std::vector<int16_t> want = SoxTone(48000, c.channels, 1.0, 1000, phase);
        RateConverter converter;
        ASSERT_EQ(converter.Configure(c.inRate, 48000, c.channels), 0);
        const std::vector<int16_t> got = ConvertAll(converter, in, c.inRate, 48000, c.channels);
        ASSERT_EQ(got.size(), 48000u * c.channels);
        // Skip the start (silence of the priming block and the filter's
        // run-in) and compare 0.9 s.
        const double snr = SnrDb(got, want, 4800u * c.channels, 48000u * c.channels);
        EXPECT_GT(snr, 50.0) << c.inRate << " Hz, " << c.channels << " channel(s)";
    }
}

TEST(RateConverter, ToneAboveTheNewNyquistIsSuppressed) {
    // 48 kHz to 32 kHz: a 20 kHz tone has no place below 16 kHz.
    const std::vector<int16_t> in = SoxTone(48000, 1, 1.0, 20000, 0, 0.9);
    if (in.empty()) VANTOR_SKIP_OR_FAIL() << "sox is not installed";
    RateConverter converter;
    ASSERT_EQ(converter.Configure(48000, 32000, 1), 0);
    const std::vector<int16_t> got = ConvertAll(converter, in, 48000, 32000, 1);
    double inPower = 0, outPower = 0;
    for (size_t i = 4800; i < in.size(); ++i) inPower += double(in[i]) * in[i];
    for (size_t i = 3200; i < got.size(); ++i) outPower += double(got[i]) * got[i];
    const double attenuationDb = 10 * std::log10((inPower / double(in.size() - 4800)) /
                                                 (outPower / double(got.size() - 3200) + 1e-9));
    EXPECT_GT(attenuationDb, 50.0);
}

TEST(RateConverter, EqualRatesCopyTheInput) {
    for (int channels : {1, 2}) {
        RateConverter converter;
        ASSERT_EQ(converter.Configure(48000, 48000, channels), 0);
        std::vector<int16_t> in(480u * channels);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 7919 - 30000);
        std::vector<int16_t> out(in.size(), 0x5555);
        ASSERT_EQ(converter.Convert(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size())),
                  static_cast<int>(in.size()));
        EXPECT_EQ(0, std::memcmp(in.data(), out.data(), in.size() * 2));
    }
}

TEST(RateConverter, ThirtyTwoToFortyEightTakesTenMillisecondsAndStartsSilent) {
    RateConverter converter;
    ASSERT_EQ(converter.Configure(32000, 48000, 1), 0);
    std::vector<int16_t> in(320, 10000);
    std::vector<int16_t> out(480, 1);
    ASSERT_EQ(converter.Convert(in.data(), 320, out.data(), 480), 480);
    // The priming block is silence: the output starts near zero (the filter's
    // pre-ringing of the step only) and reaches the level within the block.
    EXPECT_LT(std::abs(out[0]), 100);
    EXPECT_NEAR(out[479], 10000, 50);
    EXPECT_EQ(converter.Convert(in.data(), 321, out.data(), 480), -1);
    EXPECT_EQ(converter.Convert(in.data(), 320, out.data(), 479), -1);
}

TEST(RateConverter, ClipsFilteredOvershootToTheSixteenBitRange) {
    // A full-scale square wave overshoots after filtering; the output stays
    // in range and reaches the limits.
    RateConverter converter;
    ASSERT_EQ(converter.Configure(32000, 48000, 1), 0);
    std::vector<int16_t> in(320);
    std::vector<int16_t> out(480);
    int16_t lowest = 0, highest = 0;
    for (int block = 0; block < 10; ++block) {
        for (int i = 0; i < 320; ++i) in[i] = ((i / 20) % 2) ? 32767 : -32768;
        ASSERT_EQ(converter.Convert(in.data(), 320, out.data(), 480), 480);
        for (int16_t v : out) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    EXPECT_EQ(highest, 32767);
    EXPECT_EQ(lowest, -32768);
}

TEST(RateConverter, ConfigureChecksItsArgumentsAndKeepsAnUnchangedSetup) {
    RateConverter converter;
    EXPECT_EQ(converter.Configure(32000, 48000, 3), -1);
    EXPECT_EQ(converter.Configure(0, 48000, 1), -1);
    EXPECT_EQ(converter.Configure(32000, -1, 1), -1);
    EXPECT_EQ(converter.Configure(1000, 48000, 1), -1);  // 10-sample blocks cannot be filtered
    std::vector<int16_t> none(480);
    EXPECT_EQ(converter.Convert(none.data(), 0, none.data(), 480), -1);  // not configured

    ASSERT_EQ(converter.Configure(32000, 48000, 1), 0);
    std::vector<int16_t> in(320, 12000), first(480), again(480);
    converter.Convert(in.data(), 320, first.data(), 480);
    converter.Convert(in.data(), 320, first.data(), 480);
    // The same values keep the filter state: the next block continues the
    // steady signal instead of starting from silence.
    ASSERT_EQ(converter.Configure(32000, 48000, 1), 0);
    converter.Convert(in.data(), 320, again.data(), 480);
    EXPECT_NEAR(again[0], 12000, 50);
}

// Stereo is filtered in one pass over both channels; each channel must come
// out exactly as a mono converter makes it from that channel alone, at every
// kernel form the machine can run (the mono path is the oracle), including
// full-scale clipping and blocks that end between output points.
TEST(RateConverter, StereoPassEqualsTwoMonoPassesAtEveryCpuWord) {
    struct Rates {
        int in, out;
    };
    const uint32_t saved = kpl::set_cpu_feature_mask(kpl::cpu::all);
    const uint32_t words[] = {0, kpl::cpu::sse2, kpl::cpu::all};
    for (const uint32_t word : words) {
        kpl::set_cpu_feature_mask(word);
        kernels::sinc_convolve::reselect();
        kernels::sinc_stereo::reselect();
        for (const Rates r : {Rates{44100, 48000}, Rates{32000, 48000}, Rates{48000, 44100}, Rates{16000, 48000},
                              Rates{96000, 44100}}) {
            RateConverter stereo, left, right;
            ASSERT_EQ(stereo.Configure(r.in, r.out, 2), 0);
            ASSERT_EQ(left.Configure(r.in, r.out, 1), 0);
            ASSERT_EQ(right.Configure(r.in, r.out, 1), 0);
            const int inFrames = r.in / 100, outFrames = r.out / 100;
            std::vector<int16_t> in(2u * inFrames), out(2u * outFrames), inL(inFrames), inR(inFrames), outL(outFrames),
                outR(outFrames);
            uint32_t seed = 12345;
            for (int block = 0; block < 40; ++block) {
                for (int i = 0; i < inFrames; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    // Every seventh block full-scale noise (the filter overshoots and clips).
                    const int v =
                        block % 7 == 3 ? ((seed >> 16) & 1 ? 32767 : -32768) : static_cast<int>(seed >> 16) - 32768;
                    in[2u * i] = inL[i] = static_cast<int16_t>(v);
                    in[2u * i + 1] = inR[i] = static_cast<int16_t>(block % 5 == 0 ? 0 : (v * 3) / 5);
                }
                ASSERT_EQ(stereo.Convert(in.data(), 2 * inFrames, out.data(), 2 * outFrames), 2 * outFrames);
                ASSERT_EQ(left.Convert(inL.data(), inFrames, outL.data(), outFrames), outFrames);
                ASSERT_EQ(right.Convert(inR.data(), inFrames, outR.data(), outFrames), outFrames);
                for (int i = 0; i < outFrames; ++i) {
                    ASSERT_EQ(out[2u * i], outL[i])
                        << "word " << word << ", " << r.in << " Hz, block " << block << ", frame " << i;
                    ASSERT_EQ(out[2u * i + 1], outR[i])
                        << "word " << word << ", " << r.in << " Hz, block " << block << ", frame " << i;
                }
            }
        }
    }
    kpl::set_cpu_feature_mask(saved);
    kernels::sinc_convolve::reselect();
    kernels::sinc_stereo::reselect();
}

}  // namespace
}  // namespace simpleWren
