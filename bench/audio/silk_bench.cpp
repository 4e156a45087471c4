// The SILK codec on one core: encode cost per 20 ms frame at complexity 0/1/2
// beside libopus encoding SILK-only at complexity 0/5/10; decode cost per 20 ms frame at 8 and 16 kHz
// beside libopus decoding SILK-only packets of the same bandwidth (VOIP, TOC
// checked), 24 -> 32 kHz decoding and concealment beside them; and the
// resampler's throughput for 24->32, 16->48 and 48->16 kHz beside
// libswresample.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_param_writer.h"
#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"

namespace {

// One-frame packets of plausible voiced and unvoiced frames.
std::vector<std::vector<uint8_t>> SilkPackets(int rateKhz, int count) {
    // Seeded by the rate alone, so each run builds the same packets for a given rate.
    std::mt19937 rng(static_cast<uint32_t>(rateKhz));
    auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    std::vector<std::vector<uint8_t>> packets;
    auto writer = std::make_unique<SilkEncoderState>();  // the writer's rate, codebooks and packet position
    SilkEncoder_InitDefaults(writer.get());
    SilkEncoder_SetInternalRate(writer.get(), rateKhz);
    for (int p = 0; p < count; ++p) {
        SilkEncoderFrameControl c{};
        // Packets 3, 7, 11 and so on get type 1, which selects the unvoiced codebooks below; the
        // other three of each four are voiced.
        c.signalType = p % 4 == 3 ? 1 : 0;
        c.offsetType = pick(2);
        // The first index falls in 25 to 44, the next three in 3 to 5. SILK codes the first
        // subframe's gain by itself and the later ones as changes from the one before.
        c.gainIndex[0] = 25 + pick(20);
        for (int k = 1; k < 4; ++k) c.gainIndex[k] = 3 + pick(3);
        // Only 8 kHz uses the order-10 codebooks; 16 and 24 kHz share the order-16 ones.
        const SilkNlsfCodebook* cb = rateKhz == 8 ? (c.signalType ? &kSilkNlsfCodebookOrder10Unvoiced : &kSilkNlsfCodebookOrder10Voiced)
                                                  : (c.signalType ? &kSilkNlsfCodebookOrder16Unvoiced : &kSilkNlsfCodebookOrder16Voiced);
        // Each index is bounded by its own stage's vector count, so it cannot point outside the
        // codebook.
        for (int s = 0; s < cb->stages; ++s) c.nlsfStageIndex[s] = pick(cb->stage[s].vectors);
        c.nlsfInterpQ2 = pick(5);
        c.ditherSeed = pick(4);
        // The range grows with the rate: 0 to 79 at 8 kHz, 0 to 159 at 16 and 0 to 239 at 24.
        c.pitchLagIndex = pick(10 * rateKhz);
        c.pitchContourIndex = pick(rateKhz == 8 ? 11 : 34);
        c.ltpCodebookIndex = pick(3);
        // 0 to 9, a bound that does not depend on the codebook chosen above.
        for (int k = 0; k < 4; ++k) c.ltpVectorIndex[k] = pick(10);
        c.ltpScaleIndex = pick(3);
        std::vector<int8_t> pulses(static_cast<size_t>(20 * rateKhz));
        // One sample in five gets a value from -3 to 3, and one in seven of those is 0 again, so
        // about 17 % are nonzero: some 27 of the 160 samples at 8 kHz.
        for (auto& v : pulses) v = static_cast<int8_t>(pick(5) == 0 ? pick(7) - 3 : 0);
        SilkRangeCoderState rc;
        SilkRangeEncoder_Init(&rc);
        // Set again for every packet, so that each frame is written as the first of its own
        // packet.
        writer->framesInPacket = 0;
        writer->vadFlag = 1;
        SilkEncoder_WriteParameters(writer.get(), &c, &rc, pulses.data());
        // Ends the packet after its single frame, so it has to follow the parameters and pulses.
        SilkRangeEncoder_EncodeSymbol(&rc, 0, kSilkTerminatorCdf);
        int32_t bytes = 0;
        // The length is read before WrapUp, but the bytes are copied only after it, once the coder
        // has finished the buffer.
        SilkRangeCoder_GetLength(&rc, &bytes);
        SilkRangeEncoder_WrapUp(&rc);
        packets.emplace_back(rc.buffer, rc.buffer + bytes);
    }
    return packets;
}

// Only the output rate is put into the control; the rate inside the packets is not passed. Where
// the two differ, as in the 24 to 32 kHz row, the time includes the conversion.
void SilkDecode(benchmark::State& state, int rateKhz, int apiRate, bool conceal) {
    const auto packets = SilkPackets(rateKhz, 50);
    auto dec = std::make_unique<SilkDecoderState>();
    SilkCodec_InitDecoder(dec.get());
    SilkDecoderControl control{};
    control.apiSampleRate = apiRate;
    // Room for 20 ms at 48 kHz; the highest output rate used here, 32 kHz, needs 640.
    std::vector<int16_t> out(960);
    size_t i = 0;
    for (auto _ : state) {
        int16_t n = 0;
        const auto& p = packets[i++ % packets.size()];
        // The line above has already advanced i, so calls 1 to 49 are concealed and call 50
        // decodes. The concealment figure is thus 49 parts concealment to one part decoding.
        const int lost = conceal && (i % 50) != 0;  // long loss runs after a good frame
        SilkCodec_Decode(dec.get(), &control, lost, p.data(), static_cast<int32_t>(p.size()), out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    // The inverted rate is seconds / (iterations * 1e-6), that is microseconds per frame: 1000
    // frames in 0.05 s give 0.001 / 0.05 = 0.02, inverted 50. The seconds are CPU time, as
    // UseRealTime is not set.
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A vowel-like signal: a 120 Hz pulse train through two resonances, a little noise.
std::vector<int16_t> Vowel(int rate, int samples) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 40.0);
    double s1[2] = {}, s2[2] = {};
    const double r = 0.97;
    // Each resonance is a pole pair of radius r at 700 or 1200 Hz; r below 1 makes it die away
    // after each pulse instead of growing.
    const double a1 = 2 * r * std::cos(2 * M_PI * 700.0 / rate), a2 = 2 * r * std::cos(2 * M_PI * 1200.0 / rate);
    // Whole samples, so the pitch is only near 120 Hz: 66 samples at 8 kHz give 121.2 Hz, 133 at
    // 16 kHz give 120.3 Hz.
    const int period = rate / 120;
    for (int i = 0; i < samples; ++i) {
        double x = i % period == 0 ? 4000.0 : 0.0;
        // s1[0] is the last output and s1[1] the one before, so they are shifted only after y1 is
        // computed. The second resonance then filters y1 in the same way.
        const double y1 = x + a1 * s1[0] - r * r * s1[1];
        s1[1] = s1[0];
        s1[0] = y1;
        const double y2 = y1 + a2 * s2[0] - r * r * s2[1];
        s2[1] = s2[0];
        s2[0] = y2;
        // Clamped while still a double, because converting a value outside the int16_t range would
        // be undefined.
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, 0.05 * y2 + noise(rng))));
    }
    return out;
}

// Encoding cost per 20 ms frame of our encoder at a complexity.
void SilkEncode(benchmark::State& state, int rate, int complexity) {
    auto enc = std::make_unique<SilkEncoderState>();
    SilkEncoderControl control{};
    // Init also receives the control, so the settings are made after it.
    SilkCodec_InitEncoder(enc.get(), &control);
    control.apiSampleRate = rate;
    control.maxInternalRate = rate;
    // In samples: 160 at 8 kHz and 320 at 16 kHz, both 20 ms, so each call delivers a whole
    // packet's worth.
    control.packetSize = rate / 50;
    // The same bit rates as in OpusEncodeSilkOnly; change them together or the rows stop being
    // comparable.
    control.bitRate = rate == 8000 ? 12000 : 20000;
    control.complexity = complexity;
    // One second is 50 frames, and `i % 50` below wraps exactly at its end: at 8 kHz the last
    // frame starts at 7840 and ends at 8000.
    const auto pcm = Vowel(rate, rate);
    size_t i = 0;
    uint8_t out[1250];
    for (auto _ : state) {
        // Goes in as the room in `out` and is passed by address, so it is set afresh for each
        // frame instead of carrying over the previous packet's length.
        int16_t length = sizeof(out);
        const size_t at = (i++ % 50) * static_cast<size_t>(rate / 50);
        benchmark::DoNotOptimize(SilkCodec_Encode(enc.get(), &control, pcm.data() + at, rate / 50, out, &length));
    }
}

// libopus encoding SILK-only (VOIP, same bandwidth and bit rate; TOC checked).
void OpusEncodeSilkOnly(benchmark::State& state, int rate, int complexity) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    const int bandwidth = rate == 8000 ? OPUS_BANDWIDTH_NARROWBAND : OPUS_BANDWIDTH_WIDEBAND;
    opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(bandwidth));
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(bandwidth));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(rate == 8000 ? 12000 : 20000));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity));
    const auto pcm = Vowel(rate, rate);
    size_t i = 0;
    int silkOnly = 0, packets = 0;
    uint8_t out[1500];
    for (auto _ : state) {
        const size_t at = (i++ % 50) * static_cast<size_t>(rate / 50);
        const int n = opus_encode(enc, pcm.data() + at, rate / 50, out, sizeof(out));
        if (n > 0) {
            ++packets;
            // The top five bits of the first byte are the configuration: 0x48 >> 3 is 9, SILK-only
            // wideband, while 0x78 >> 3 is 15, a hybrid mode, and is not counted.
            if ((out[0] >> 3) < 12) ++silkOnly;
        }
    }
    // A share from 0 to 1; the row compares SILK with SILK throughout only when it reads 1. With
    // no packets it is 0, which avoids dividing by zero.
    state.counters["silk_only"] = packets > 0 ? static_cast<double>(silkOnly) / packets : 0.0;
    opus_encoder_destroy(enc);
}

// Here `rate` is the bit rate; the sample rate is fixed at 48 kHz and `bandwidth` alone separates
// the rows. Encoding the 50 packets happens before the timed loop.
void OpusSilkOnly(benchmark::State& state, int bandwidth, int rate) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(bandwidth));
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(bandwidth));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(rate));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm(960);
    long t = 0;
    int silkOnly = 0;
    for (int p = 0; p < 50; ++p) {
        for (auto& v : pcm) {
            // t runs on across packets, so the tones have no jump at frame borders. The peaks add
            // up to at most 9000, well inside 16 bits.
            v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 180 * t / 48000.0) + 3000 * std::sin(2 * M_PI * 720 * t / 48000.0));
            ++t;
        }
        uint8_t out[1500];
        const int n = opus_encode(enc, pcm.data(), 960, out, sizeof(out));
        if (n > 0) {
            packets.emplace_back(out, out + n);
            if ((out[0] >> 3) < 12) ++silkOnly;  // TOC configurations 0-11 are SILK-only
        }
    }
    opus_encoder_destroy(enc);
    // Output is 48 kHz, 960 samples a frame, whatever the packet's bandwidth, so the time includes
    // bringing the SILK signal up to that rate.
    OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
    std::vector<int16_t> out(960);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<int>(p.size()), out.data(), 960, 0));
    }
    opus_decoder_destroy(dec);
    // A count out of the 50 encoded packets, not a share as in OpusEncodeSilkOnly.
    state.counters["silk_only_packets"] = silkOnly;
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SilkResample(benchmark::State& state, int in, int out) {
    SilkResamplerState s;
    SilkResampler_Init(&s, in, out);
    // 10 ms in and out, for instance 240 samples to 320 for 24 to 32 kHz, with 16 samples to
    // spare.
    std::vector<int16_t> x(static_cast<size_t>(in / 100)), y(static_cast<size_t>(out / 100 + 16));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    // The same block goes in each time while the filter state carries over, so set-up is not part
    // of the time.
    for (auto _ : state) {
        SilkResampler_Process(&s, y.data(), x.data(), static_cast<int32_t>(x.size()));
        benchmark::DoNotOptimize(y.data());
    }
    // Counts input samples, as SwrResample does, so rows of the same conversion compare directly;
    // rows with different input rates do not.
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * x.size()), benchmark::Counter::kIsRate);
}

void SwrResample(benchmark::State& state, int in, int out) {
    SwrContext* swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out, &mono, AV_SAMPLE_FMT_S16, in, 0, nullptr);
    swr_init(swr);
    std::vector<int16_t> x(static_cast<size_t>(in / 100)), y(static_cast<size_t>(out / 100 + 64));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    for (auto _ : state) {
        // swr_convert takes arrays of plane pointers; mono has a single plane, so the address of
        // one pointer is enough.
        const uint8_t* src = reinterpret_cast<const uint8_t*>(x.data());
        uint8_t* dst = reinterpret_cast<uint8_t*>(y.data());
        benchmark::DoNotOptimize(swr_convert(swr, &dst, static_cast<int>(y.size()), &src, static_cast<int>(x.size())));
    }
    swr_free(&swr);
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * x.size()), benchmark::Counter::kIsRate);
}

// The values after the row name are the packet rate in kHz, the output rate in Hz and whether to
// conceal; for OpusSilkOnly they are the bandwidth and the bit rate.
BENCHMARK_CAPTURE(SilkDecode, nb_8k, 8, 8000, false);
BENCHMARK_CAPTURE(OpusSilkOnly, nb_8k, OPUS_BANDWIDTH_NARROWBAND, 12000);
BENCHMARK_CAPTURE(SilkDecode, wb_16k, 16, 16000, false);
BENCHMARK_CAPTURE(OpusSilkOnly, wb_16k, OPUS_BANDWIDTH_WIDEBAND, 16000);
BENCHMARK_CAPTURE(SilkDecode, swb_24k_to_32k, 24, 32000, false);
BENCHMARK_CAPTURE(SilkDecode, conceal_16k, 16, 16000, true);
BENCHMARK_CAPTURE(SilkEncode, nb_8k_c0, 8000, 0);
BENCHMARK_CAPTURE(SilkEncode, nb_8k_c1, 8000, 1);
BENCHMARK_CAPTURE(SilkEncode, nb_8k_c2, 8000, 2);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, nb_8k_c0, 8000, 0);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, nb_8k_c5, 8000, 5);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, nb_8k_c10, 8000, 10);
BENCHMARK_CAPTURE(SilkEncode, wb_16k_c0, 16000, 0);
BENCHMARK_CAPTURE(SilkEncode, wb_16k_c1, 16000, 1);
BENCHMARK_CAPTURE(SilkEncode, wb_16k_c2, 16000, 2);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, wb_16k_c0, 16000, 0);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, wb_16k_c5, 16000, 5);
BENCHMARK_CAPTURE(OpusEncodeSilkOnly, wb_16k_c10, 16000, 10);
BENCHMARK_CAPTURE(SilkResample, 24k_32k, 24000, 32000);
BENCHMARK_CAPTURE(SwrResample, 24k_32k, 24000, 32000);
BENCHMARK_CAPTURE(SilkResample, 16k_48k, 16000, 48000);
BENCHMARK_CAPTURE(SwrResample, 16k_48k, 16000, 48000);
BENCHMARK_CAPTURE(SilkResample, 48k_16k, 48000, 16000);
BENCHMARK_CAPTURE(SwrResample, 48k_16k, 48000, 16000);

}  // namespace

BENCHMARK_MAIN();
