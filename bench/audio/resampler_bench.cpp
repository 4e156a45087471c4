// Cost of resampling one 10-ms block: the engine's RateConverter against
// libspeexdsp (quality 3, the VoIP default), libsoxr (its default quality)
// and libswresample (its default filter). Each run converts a 1 kHz tone in
// 10-ms blocks; the counter "tone_to_rest_dB" is the power of the best-fitting
// 1 kHz sine in the output over the power of everything else (noise,
// distortion, aliases), measured after the first 100 ms. Every row is wall
// time of in-process calls, one 10-ms block per iteration, each converter
// made before the timing; pin the program (taskset) and take the median of
// three repetitions.
#include "audio/resampler/rate_converter.h"

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

struct Setup {
    int inRate;
    int channels;
};

std::vector<int16_t> Tone(int rate, int channels, int blocks) {
    const int frames = rate / 100 * blocks;
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000.0 * i / rate)));
    return pcm;
}

// Fits a*sin + b*cos + c at 1 kHz to channel 0 of `out` (48 kHz) from 100 ms
// on and answers 10 log10(fitted power / residual power).
double ToneToRest(const std::vector<int16_t>& out, int channels) {
    const size_t from = 4800, frames = out.size() / static_cast<size_t>(channels);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < frames; ++i) {
        const double w = 2 * M_PI * 1000.0 * static_cast<double>(i) / 48000;
        const double s = std::sin(w), c = std::cos(w), y = out[i * channels];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double fit = 0, rest = 0;
    for (size_t i = from; i < frames; ++i) {
        const double w = 2 * M_PI * 1000.0 * static_cast<double>(i) / 48000;
        const double f = a * std::sin(w) + b * std::cos(w);
        const double d = out[i * channels] - f;
        fit += f * f;
        rest += d * d;
    }
    return 10 * std::log10(fit / (rest > 0 ? rest : 1e-9));
}

// Converts one 10-ms block into `out` (room for 480 frames); answers the
// frames produced (a peer may hold some back at first).
using BlockFn = std::function<int(const int16_t* in, int16_t* out)>;

// Runs `block` on 10-ms blocks of the tone; the quality run collects 1 s.
void Run(benchmark::State& state, const Setup& s, const BlockFn& block) {
    const int blocks = 100;
    const std::vector<int16_t> in = Tone(s.inRate, s.channels, blocks);
    const size_t inBlock = static_cast<size_t>(s.inRate / 100) * s.channels;
    const size_t outBlock = 480u * s.channels;
    std::vector<int16_t> out(outBlock * blocks), stream;
    for (int b = 0; b < blocks; ++b) {
        const int frames = block(in.data() + b * inBlock, out.data());
        stream.insert(stream.end(), out.begin(), out.begin() + frames * s.channels);
    }
    state.counters["tone_to_rest_dB"] = ToneToRest(stream, s.channels);
    int b = 0;
    for (auto _ : state) {
        block(in.data() + b * inBlock, out.data() + b * outBlock);
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % blocks;
    }
    state.SetItemsProcessed(state.iterations());
}

const Setup kStereo44{44100, 2};
const Setup kMono32{32000, 1};

void Engine(benchmark::State& state, Setup s) {
    simpleWren::RateConverter converter;
    converter.Configure(s.inRate, 48000, s.channels);
    Run(state, s, [&](const int16_t* in, int16_t* out) {
        return converter.Convert(in, s.inRate / 100 * s.channels, out, 480 * s.channels) / s.channels;
    });
}

void Speex(benchmark::State& state, Setup s) {
    int error = 0;
    SpeexResamplerState* r = speex_resampler_init(static_cast<spx_uint32_t>(s.channels),
                                                  static_cast<spx_uint32_t>(s.inRate), 48000, 3, &error);
    speex_resampler_skip_zeros(r);
    Run(state, s, [&](const int16_t* in, int16_t* out) {
        spx_uint32_t inLen = static_cast<spx_uint32_t>(s.inRate / 100), outLen = 480;
        speex_resampler_process_interleaved_int(r, in, &inLen, out, &outLen);
        return static_cast<int>(outLen);
    });
    speex_resampler_destroy(r);
}

void Soxr(benchmark::State& state, Setup s) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_t r = soxr_create(s.inRate, 48000, static_cast<unsigned>(s.channels), &error, &io, nullptr, nullptr);
    Run(state, s, [&](const int16_t* in, int16_t* out) {
        size_t done = 0, produced = 0;
        soxr_process(r, in, static_cast<size_t>(s.inRate / 100), &done, out, 480, &produced);
        return static_cast<int>(produced);
    });
    soxr_delete(r);
}

void Swr(benchmark::State& state, Setup s) {
    SwrContext* r = nullptr;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, s.channels);
    swr_alloc_set_opts2(&r, &layout, AV_SAMPLE_FMT_S16, 48000, &layout, AV_SAMPLE_FMT_S16, s.inRate, 0, nullptr);
    swr_init(r);
    Run(state, s, [&](const int16_t* in, int16_t* out) {
        const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in)};
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out)};
        return swr_convert(r, dst, 480, src, s.inRate / 100);
    });
    swr_free(&r);
}

BENCHMARK_CAPTURE(Engine, stereo_44k1_to_48k, kStereo44)->UseRealTime();
BENCHMARK_CAPTURE(Speex, stereo_44k1_to_48k, kStereo44)->UseRealTime();
BENCHMARK_CAPTURE(Soxr, stereo_44k1_to_48k, kStereo44)->UseRealTime();
BENCHMARK_CAPTURE(Swr, stereo_44k1_to_48k, kStereo44)->UseRealTime();
BENCHMARK_CAPTURE(Engine, mono_32k_to_48k, kMono32)->UseRealTime();
BENCHMARK_CAPTURE(Speex, mono_32k_to_48k, kMono32)->UseRealTime();
BENCHMARK_CAPTURE(Soxr, mono_32k_to_48k, kMono32)->UseRealTime();
BENCHMARK_CAPTURE(Swr, mono_32k_to_48k, kMono32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
