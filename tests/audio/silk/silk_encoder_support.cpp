/*
 * Builds deterministic test speech, wraps the codec's C-style calls in an encoder and a decoder,
 * and scores decoded audio against its input. Samples go from the generator through Encode into a
 * packet, then through DecodePacket into a growing output vector, and input and output together go
 * to a Python script for measurement. Each wrapper keeps its codec state and control block between
 * calls, so one stream's packets must pass through the same objects in order.
 */
#include "silk_encoder_support.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/python.h"

namespace silk_test {

std::vector<int16_t> SyntheticSpeech(int rate, int milliseconds, uint32_t seed) {
    // Splitting the rate keeps the odd part of rates such as 44100: for 1500 ms, 44 * 1500 + 100 *
    // 1500 / 1000 = 66150 samples.
    const int n = rate / 1000 * milliseconds + (rate % 1000) * milliseconds / 1000;
    std::vector<double> raw(static_cast<size_t>(n));
    std::vector<int16_t> out(static_cast<size_t>(n));
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    // Formants of an /a/-like vowel and their bandwidths (Hz).
    const double formants[3][2] = {{730, 90}, {1090, 110}, {2440, 160}};
    double state[3][2] = {};
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 120.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
        // Each 0.9 s cycle is voiced except for noise between 0.62 and 0.72 s and silence after
        // 0.8 s.
        const double segment = std::fmod(t, 0.9);
        const bool unvoiced = segment > 0.62 && segment < 0.72;
        const bool silent = segment > 0.8;
        phase += pitch / rate;
        double excitation = 0;
        if (!unvoiced && !silent && phase >= 1.0) excitation = 1.0;
        // Subtracting 1 instead of zeroing keeps the fractional overshoot, so pulse spacing
        // follows the pitch without accumulating rounding.
        if (phase >= 1.0) phase -= 1.0;
        if (unvoiced) excitation = 0.15 * noise(rng);
        double y = excitation;
        for (int f = 0; f < 3; ++f) {
            if (formants[f][0] * 2 >= rate) continue;
            // The bandwidth sets a pole radius below 1, so each resonator decays; the three run in
            // cascade, each filtering the previous output.
            const double r = std::exp(-M_PI * formants[f][1] / rate);
            const double a1 = 2 * r * std::cos(2 * M_PI * formants[f][0] / rate);
            const double a2 = -r * r;
            const double v = y + a1 * state[f][0] + a2 * state[f][1];
            state[f][1] = state[f][0];
            state[f][0] = v;
            y = v;
        }
        const double envelope = silent ? 0.0 : 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
        raw[static_cast<size_t>(i)] = envelope * y;
    }
    // The tiny floor prevents division by zero when every raw sample is zero.
    double peak = 1e-9;
    for (double v : raw) peak = std::max(peak, std::fabs(v));
    for (int i = 0; i < n; ++i) {
        // The loudest sample is scaled to 12000, and the added noise keeps silent stretches from
        // being exact zeros.
        double v = 12000.0 * raw[static_cast<size_t>(i)] / peak + 3.0 * noise(rng);
        v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(v));
    }
    return out;
}

Encoder::Encoder(int api, int maxRate, int packetMs, int bitrate, int complexity) {
    // Initialisation also receives the control block, so the settings are assigned afterwards to
    // be the ones that stand.
    SilkCodec_InitEncoder(state.get(), &control);
    control.apiSampleRate = api;
    control.maxInternalRate = maxRate;
    control.packetSize = api / 1000 * packetMs + (api % 1000) * packetMs / 1000;
    control.bitRate = bitrate;
    control.packetLossPercent = 0;
    control.complexity = complexity;
    control.inBandFec = 0;
    control.dtx = 0;
}

int32_t Encoder::Encode(const int16_t* pcm, int count, std::vector<uint8_t>* packet, int budget) {
    packet->assign(static_cast<size_t>(budget), 0);
    // Length carries the capacity in and the byte count out; the budget must fit in 16 bits.
    int16_t length = static_cast<int16_t>(budget);
    const int32_t r = SilkCodec_Encode(state.get(), &control, pcm, count, packet->data(), &length);
    packet->resize(static_cast<size_t>(length > 0 ? length : 0));
    return r;
}

Decoder::Decoder(int api) {
    SilkCodec_InitDecoder(state.get());
    control.apiSampleRate = api;
}

int32_t Decoder::DecodePacket(const std::vector<uint8_t>& packet, std::vector<int16_t>* out) {
    int16_t buf[1024];
    int16_t count = 0;
    int32_t result = 0;
    if (packet.empty()) {
        result = SilkCodec_Decode(state.get(), &control, 1, nullptr, 0, buf, &count);
        out->insert(out->end(), buf, buf + count);
        return result;
    }
    // The whole packet is passed again for each frame, with the decoder state tracking progress; a
    // later success does not clear an earlier error.
    do {
        const int32_t r = SilkCodec_Decode(state.get(), &control, 0, packet.data(), static_cast<int32_t>(packet.size()),
                                           buf, &count);
        if (r != 0) result = r;
        out->insert(out->end(), buf, buf + count);
    } while (control.moreFrames == 1);
    return result;
}

Quality MeasureQuality(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int rate, int maxDelay) {
    // The delay search correlates half a second of input, starting at 0.25 s, and divides by the
    // decoded segment's energy so louder stretches don't win. Output too short for that probe
    // leaves the delay at 0.
    static const char* const kScript = R"(
import sys, math
rate, max_delay = int(sys.argv[1]), int(sys.argv[2])
lines = sys.stdin.read().split("\n")
x = [int(v) for v in lines[0].split()]
y = [int(v) for v in lines[1].split()]
probe = x[rate // 4: rate // 4 + rate // 2]
best, delay = None, 0
for d in range(max_delay + 1):
    seg = y[rate // 4 + d: rate // 4 + d + len(probe)]
    if len(seg) < len(probe):
        break
    c = sum(a * b for a, b in zip(probe, seg))
    e = math.sqrt(sum(b * b for b in seg)) + 1e-9
    if best is None or c / e > best:
        best, delay = c / e, d
n = min(len(x), len(y) - delay)
sig = err = 0.0
segs = []
seg_len = rate // 50
for s in range(0, n - seg_len + 1, seg_len):
    es = ee = 0.0
    for i in range(s, s + seg_len):
        a = x[i]
        b = y[i + delay]
        es += a * a
        ee += (a - b) * (a - b)
    sig += es
    err += ee
    if es / seg_len > (32768 * 10 ** (-50 / 20)) ** 2:
        v = 10 * math.log10((es + 1) / (ee + 1))
        segs.append(min(35.0, max(-10.0, v)))
print(delay, 10 * math.log10((sig + 1) / (err + 1)), sum(segs) / max(1, len(segs)))
)";
    std::ostringstream in;
    for (int16_t v : input) in << v << ' ';
    in << '\n';
    for (int16_t v : decoded) in << v << ' ';
    in << '\n';
    test_support::run_options options;
    options.input = in.str();
    options.capture_err = true;
    const auto r = test_support::run_python(kScript, {std::to_string(rate), std::to_string(maxDelay)}, options);
    Quality q;
    // This check doesn't return, so a script that prints nothing leaves the defaults, including a
    // delay of -1.
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    out >> q.delay >> q.snr >> q.segmentalSnr;
    return q;
}

}  // namespace silk_test
