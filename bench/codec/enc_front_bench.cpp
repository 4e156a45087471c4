// The encoder's front door:
// - NAL packing (start code, header, emulation prevention) in MB/s over the
//   NAL units of 30 coded 720p pictures, against x264's public
//   x264_nal_encode on the same units;
// - the front door's share of a 720p picture's encode time: the whole
//   wrapper (settings, frame control, pre-processing copy, packing) against
//   the core alone with the same mode decision on the same pictures;
// - BGRA 1080p scaled to 720p through the whole front door against what
//   `ffmpeg -vf scale=1280:720 -c:v libx264 -preset veryfast -tune zerolatency
//   -threads 1` runs, in this process: libswscale (bicubic) into I420 and
//   libx264 at the front door's QP 28. Both sides take each picture from a
//   fresh copy, are made once and warmed by one untimed pass, and are timed
//   in wall time;
// - three layers (1920x1080, 960x540, 480x270) of one multipoint encoder in
//   parallel on a machine injected with 1 and 2 cores (2 and 4 threads),
//   against the same three layers coded one after another by three
//   single-layer encoders on the caller's thread.
// Inputs come from ffmpeg's lavfi testsrc2 at start-up; a missing ffmpeg
// skips the benchmarks that need it. Pin the program to the cores to compare
// on (taskset) and take the median of three repetitions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "codec/avc/enc_wrapper/enc_nal_pack.h"
#include "codec/avc/enc_wrapper/enc_params.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "codec/enc_core/enc_core.h"
#include "x264_encoder.h"

namespace {

// Times the encoder wrapper, its core and its NAL packer on generated clips of 30 pictures, next
// to libx264 and libswscale. Source makes a clip once per process and keeps it; Units codes the
// 720p clip once and keeps the NAL units that both packing benchmarks read. The wrapper benchmarks
// fill a settings store with PointToPoint, call Init, Control and SetParam in that order, then
// hand Encode one picture at a time through Describe. One timed iteration handles a whole clip,
// which is why the rate counters are built on kFrames. The helpers share static state without
// locks, so the benchmark bodies must not run side by side.
constexpr int kFrames = 30;

// One generated clip. `frames` holds the pictures back to back with no gaps, so picture k starts
// at k times the picture size. It stays empty when ffmpeg fails, and callers compare its size with
// kFrames pictures before they use it.
struct Raw {
    std::string path;
    std::vector<uint8_t> frames;
};

// Returns a reference into a static map. Inserting into a std::map does not move existing entries,
// so earlier references stay valid when another size or format is added.
const Raw& Source(int width, int height, const char* pix_fmt) {
    static std::map<std::string, Raw> cache;
    // The pixel format is part of the key because the 1080p clip is needed both as bgra and as
    // yuv420p: "1920x1080bgra" and "1920x1080yuv420p" are separate entries and separate files.
    const std::string key = std::to_string(width) + "x" + std::to_string(height) + pix_fmt;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Raw in;
    // The process id keeps two runs at the same time from writing the same file.
    in.path = "/tmp/vantor_enc_front_bench_" + std::to_string(getpid()) + "_" + key + ".raw";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) +
                             "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(kFrames) +
                             " -pix_fmt " + pix_fmt + " -f rawvideo " + in.path;
    // Any status other than 0 leaves `frames` empty; the caller sees that by size and skips its
    // benchmark.
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(in.path, std::ios::binary);
        in.frames.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A failed clip is stored too, so ffmpeg is tried once per key and not again by each benchmark
    // that asks for it.
    return cache[key] = std::move(in);
}

// Fills the store for one layer of w x h at 30 frames per second. The core-alone and whole-wrapper
// cases both start from these settings, and the three-layer case changes them afterwards, so an
// edit here moves most of the figures in this program.
void PointToPoint(ns_codec::rvcEncSettingsStore* s, int w, int h) {
    s->Clear();
    ns_util::rvcEncSettings& e = s->get();
    e.frame_rate = e.min_frame_rate = 30.0f;
    e.connect_mode = 2;
    e.source_level = 1;
    e.preproc_level = 2;
    e.spatial_layer_num = 1;
    ns_util::rvcEncLayerSettings& l = s->layer(0);
    // The assignment of a fresh struct overwrites every field, this pointer included, so it is
    // saved first and put back after.
    float* rates = l.temporal_values;
    l = ns_util::rvcEncLayerSettings{};
    l.temporal_values = rates;
    l.target_width = w;
    l.target_height = h;
    l.frame_rate = 30.0f;
    l.profile_idx = 1;
    l.level_idx = -1;
    l.temporal_layer_num = 1;
    // The swscale and libx264 case sets the same QP by hand; change both together or the two sides
    // no longer compare.
    l.fixqp = 28;
    l.qos_level = 2;
    l.complexity_level = 2;
    l.entropy_coding_mode = 1;
    l.ref_frame_num = 1;
    l.single_ref_used = 1;
    l.thread_num = 1;
}

// Points the descriptor at the caller's frame without copying it, so the frame must outlive the
// use of `d`. `format` is either I420 or is treated as a packed format of four bytes per pixel.
void Describe(ns_util::rvcVppPicDesc* d, uint8_t* frame, int w, int h, int format) {
    // One side struct serves every descriptor, so a second call resets what an earlier
    // descriptor's `ext` points to. Callers therefore describe a picture right before they encode
    // it and do not keep descriptors.
    static ns_util::rvcEncFrameSide side;
    side = ns_util::rvcEncFrameSide{};
    *d = ns_util::rvcVppPicDesc{};
    d->ext = &side;
    d->extSize = sizeof side;
    d->format = format;
    d->width = d->cropWidth = w;
    d->height = d->cropHeight = h;
    d->plane[0] = frame;
    // Planes lie one after another. For 1280x720, Y takes 921600 bytes, U starts at 921600 and V
    // at 921600 + 230400 = 1152000, with strides 1280, 640 and 640. The halves are integer
    // divisions, so width and height must be even to match the raw layout.
    if (format == ns_util::VIDEOFMT_I420) {
        d->plane[1] = frame + size_t(w) * h;
        d->plane[2] = d->plane[1] + size_t(w / 2) * (h / 2);
        d->stride[0] = w;
        d->stride[1] = d->stride[2] = w / 2;
        d->planeSize[0] = w * h;
        d->planeSize[1] = d->planeSize[2] = (w / 2) * (h / 2);
    } else {
        // For 1920 pixels the stride is 7680 bytes, and 1080 such rows make the 8294400 bytes that
        // the BGRA benchmark uses as its picture size.
        d->stride[0] = int64_t{w} * 4;
        d->planeSize[0] = w * h * 4;
    }
}

// The NAL units (header byte first, unescaped) of 30 coded 720p pictures.
const std::vector<std::vector<uint8_t>>& Units() {
    static std::vector<std::vector<uint8_t>> units;
    // An empty vector means the units are not made yet. The coding below therefore runs once, on
    // the first call, outside the timed loops of both packing benchmarks.
    if (!units.empty()) return units;
    const Raw& in = Source(1280, 720, "yuv420p");
    const size_t fb = size_t(1280) * 720 * 3 / 2;
    if (in.frames.size() < fb * kFrames) return units;
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = 1280;
    cfg.height = 720;
    cfg.profile_idc = 77;
    cfg.qp = 24;
    ns_avc::rvcCEncoderCore core;
    // The second argument is the slice count, as the call in BM_share_720p shows, so a picture
    // gives several NAL units rather than one.
    if (core.Configure(cfg, 4) != 0) return units;
    ns_avc::rvcCModeDecisionSet md(0);
    if (md.Configure(ns_avc::rvcModeDecisionConfig{}) != 0) return units;
    std::vector<uint8_t> buffer(fb * 2);
    for (int n = 0; n < kFrames; ++n) {
        ns_avc::rvcEncPicture* src = nullptr;
        // Each picture needs its source acquired and filled before EncodePicture, which takes no
        // source argument of its own.
        core.AcquireSourcePicture(&src);
        src->CopyFromI420(in.frames.data() + fb * size_t(n));
        // A new writer per picture starts again at the front of the buffer, with its marks counted
        // from there. This is why `start` below begins at 0 for each picture.
        ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P, &md, &writer,
                               &result) != 0)
            return units;
        uint32_t start = 0;
        // A mark is the bit position where a NAL unit ends, and the next unit begins there. Marks
        // of 800 and 2400 bits give bytes 0 to 100 and 100 to 300. The bytes are copied out
        // because the next picture reuses the buffer.
        for (int32_t k = 0; k < writer.MarkCount(); ++k) {
            const uint32_t end = writer.Marks()[k] / 8;
            units.emplace_back(buffer.begin() + start, buffer.begin() + end);
            start = end;
        }
    }
    return units;
}

void BM_pack_ours(benchmark::State& state) {
    const auto& units = Units();
    if (units.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::vector<uint8_t> out;
    int64_t bytes = 0;
    for (const auto& u : units) bytes += int64_t(u.size());
    // Emulation prevention inserts at most one byte for every two bytes of input, so twice the
    // input plus 1024 leaves room for the escapes and the start codes.
    out.resize(size_t(bytes) * 2 + 1024);
    for (auto _ : state) {
        uint64_t at = 0;
        for (const auto& u : units) {
            // Units are packed end to end: the call gets the room that is left and returns the
            // bytes written, or a negative value on failure, so the result must be checked before
            // it is added to the unsigned `at`.
            const int64_t n = ns_codec::PackOneNal(u.data(), uint32_t(u.size()), out.data() + at, out.size() - at);
            if (n < 0) {
                state.SkipWithError("pack failed");
                return;
            }
            at += uint64_t(n);
        }
        // Keeps the compiler from dropping the packing because nothing reads the output.
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes before escaping. BM_pack_x264 counts the same units the same way, header
    // byte included, so the two MB/s figures share one base.
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_pack_x264(benchmark::State& state) {
    const auto& units = Units();
    if (units.empty()) {
        state.SkipWithError("no input");
        return;
    }
    // x264_nal_encode needs an open encoder, but no picture is coded with it, so a 64x64 one is
    // enough. Annex B mode makes it write start codes instead of unit sizes.
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = 64;
    param.i_height = 64;
    param.b_annexb = 1;
    x264_t* h = x264_encoder_open(&param);
    if (h == nullptr) {
        state.SkipWithError("x264 refused");
        return;
    }
    int64_t bytes = 0;
    for (const auto& u : units) bytes += int64_t(u.size());
    std::vector<uint8_t> out(size_t(bytes) * 2 + 1024);
    // x264 adds NAL_PADDING bytes after a payload's end: pad the copies.
    std::vector<std::vector<uint8_t>> padded;
    for (const auto& u : units) {
        // The header byte is left out because x264 writes its own from i_ref_idc and i_type. A
        // unit of 100 bytes becomes 99 bytes of payload in a buffer of 164.
        padded.emplace_back(u.begin() + 1, u.end());
        padded.back().resize(u.size() + 64);
    }
    for (auto _ : state) {
        uint8_t* dst = out.data();
        for (size_t i = 0; i < units.size(); ++i) {
            x264_nal_t nal{};
            // Splits the header byte into its fields: 0x65 gives reference idc 3 and type 5, an
            // IDR slice.
            nal.i_ref_idc = (units[i][0] >> 5) & 3;
            nal.i_type = units[i][0] & 31;
            nal.b_long_startcode = 1;
            nal.i_payload = int(units[i].size()) - 1;
            nal.p_payload = padded[i].data();
            x264_nal_encode(h, dst, &nal);
            // x264_nal_encode replaces i_payload with the encoded size, start code included, so
            // this is the distance to the next free byte. It also means that `nal` has to be
            // filled anew for each unit.
            dst += nal.i_payload;
        }
        benchmark::DoNotOptimize(out.data());
    }
    x264_encoder_close(h);
    state.SetBytesProcessed(state.iterations() * bytes);
}

// args: 0 the whole front door, 1 the core alone (same decision levels).
void BM_share_720p(benchmark::State& state) {
    const bool core_only = state.range(0) != 0;
    const Raw& in = Source(1280, 720, "yuv420p");
    const size_t fb = size_t(1280) * 720 * 3 / 2;
    if (in.frames.size() < fb * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    std::vector<uint8_t> frame(fb);
    // This branch borrows its settings from a wrapper: the probe codes one picture untimed, then
    // the core and the mode decision are configured from the probe's layer state. A setting
    // changed in PointToPoint thus reaches both branches.
    if (core_only) {
        // The configuration the front door derives for this layer.
        ns_codec::rvcEncSettingsStore s;
        PointToPoint(&s, 1280, 720);
        ns_codec::rvcCEncoderWrapper probe(0);
        probe.Init(nullptr, 1, nullptr);
        int32_t fixed = 1;
        probe.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr);
        probe.SetParam(1, &s.get());
        ns_util::rvcVppPicDesc d;
        std::copy(in.frames.begin(), in.frames.begin() + long(fb), frame.begin());
        Describe(&d, frame.data(), 1280, 720, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        probe.Encode(&d, &out);
        const ns_codec::rvcEncLayerState& st = probe.config()->layer_state(0);
        ns_avc::rvcCEncoderCore core;
        if (core.Configure(st.core, st.slice_count) != 0) {
            state.SkipWithError("configuration refused");
            return;
        }
        // Built from the probe's cpu word and tool settings, so that the core alone makes its
        // decisions with the same configuration as the wrapper.
        auto md = std::make_unique<ns_avc::rvcCModeDecisionSet>(probe.config()->cpu_word());
        md->Configure(ns_codec::rvcDecisionConfigOf(st.tools, st.core.transform_mode == 2));
        std::vector<uint8_t> buffer(fb * 2);
        // Counts on across iterations, so only the very first picture is an IDR. Picture 30 is the
        // clip's first frame again, coded as P after the clip's last one.
        int n = 0;
        for (auto _ : state) {
            for (int k = 0; k < kFrames; ++k, ++n) {
                ns_avc::rvcEncPicture* src = nullptr;
                core.AcquireSourcePicture(&src);
                src->CopyFromI420(in.frames.data() + fb * size_t(k));
                ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
                ns_avc::rvcEncPictureResult result;
                core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P, md.get(),
                                   &writer, &result);
            }
        }
    } else {
        ns_codec::rvcEncSettingsStore s;
        PointToPoint(&s, 1280, 720);
        ns_codec::rvcCEncoderWrapper enc(0);
        enc.Init(nullptr, 1, nullptr);
        int32_t fixed = 1;
        enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr);
        if (enc.SetParam(1, &s.get()) != 0) {
            state.SkipWithError("settings refused");
            return;
        }
        for (auto _ : state) {
            for (int k = 0; k < kFrames; ++k) {
                // This copy lies inside the timed loop, so it counts towards the front door's
                // share along with the wrapper's own work.
                std::copy(in.frames.begin() + long(fb * size_t(k)), in.frames.begin() + long(fb * size_t(k + 1)),
                          frame.begin());
                ns_util::rvcVppPicDesc d;
                Describe(&d, frame.data(), 1280, 720, ns_util::VIDEOFMT_I420);
                ns_util::rvcEncodeOutput out;
                if (enc.Encode(&d, &out) != 0) {
                    state.SkipWithError("encode failed");
                    return;
                }
            }
        }
    }
    // The library multiplies the value by the iterations and divides by the measured time: 10
    // iterations in 2 seconds give 30 * 10 / 2 = 150 fps.
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_bgra1080_to_720_front_door(benchmark::State& state) {
    const Raw& in = Source(1920, 1080, "bgra");
    const size_t fb = size_t(1920) * 1080 * 4;
    if (in.frames.size() < fb * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    ns_codec::rvcEncSettingsStore s;
    // The target is 1280x720 while the pictures are described as 1920x1080 BGRA, so conversion and
    // scaling happen inside Encode and are timed with it.
    PointToPoint(&s, 1280, 720);
    ns_codec::rvcCEncoderWrapper enc(0);
    enc.Init(nullptr, 1, nullptr);
    int32_t fixed = 1;
    enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr);
    if (enc.SetParam(1, &s.get()) != 0) {
        state.SkipWithError("settings refused");
        return;
    }
    std::vector<uint8_t> frame(fb);
    int64_t bytes = 0;
    // The lambda cannot return from the benchmark itself, so this flag ends both its picture loop
    // and the timed loop.
    bool failed = false;
    auto pass = [&] {
        for (int k = 0; k < kFrames && !failed; ++k) {
            std::copy(in.frames.begin() + long(fb * size_t(k)), in.frames.begin() + long(fb * size_t(k + 1)),
                      frame.begin());
            ns_util::rvcVppPicDesc d;
            Describe(&d, frame.data(), 1920, 1080, ns_util::VIDEOFMT_BGRA);
            ns_util::rvcEncodeOutput out;
            if (enc.Encode(&d, &out) != 0) {
                state.SkipWithError("encode failed");
                failed = true;
            }
            // Bytes are added only when the call reports output. The settings hold a single
            // spatial layer, so units[0] is the one to count.
            if (out.produced) bytes += out.units[0].filled;
        }
    };
    pass();
    // Drops the bytes of the warming pass, since the average below divides by the pictures of the
    // timed iterations alone.
    bytes = 0;
    for (auto _ : state) {
        if (failed) break;
        pass();
    }
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_bgra1080_to_720_swscale_x264(benchmark::State& state) {
    const Raw& in = Source(1920, 1080, "bgra");
    const size_t fb = size_t(1920) * 1080 * 4;
    if (in.frames.size() < fb * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_BGRA, 1280, 720, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr);
    bench_peers::X264Settings settings;
    settings.width = 1280;
    settings.height = 720;
    settings.preset = "veryfast";
    settings.qp = 28;
    bench_peers::X264Encoder encoder;
    if (sws == nullptr || !encoder.Open(settings)) {
        // sws_freeContext accepts null, so one exit serves both failures. When the context is
        // null, the encoder is not opened at all.
        sws_freeContext(sws);
        state.SkipWithError("libswscale or libx264 refused the settings");
        return;
    }
    std::vector<uint8_t> frame(fb), yuv(size_t(1280) * 720 * 3 / 2);
    // I420 planes inside one buffer: U follows 921600 bytes of Y, and V starts at 921600 * 5 / 4 =
    // 1152000.
    uint8_t* planes[3] = {yuv.data(), yuv.data() + 1280 * 720, yuv.data() + 1280 * 720 * 5 / 4};
    const int strides[3] = {1280, 640, 640};
    int64_t bytes = 0;
    // Lives outside the lambda so that it keeps counting over the passes: only the first picture
    // of the warming pass has n == 0 and passes true to Encode.
    int n = 0;
    auto pass = [&] {
        for (int k = 0; k < kFrames; ++k, ++n) {
            std::copy(in.frames.begin() + long(fb * size_t(k)), in.frames.begin() + long(fb * size_t(k + 1)),
                      frame.begin());
            const uint8_t* src[1] = {frame.data()};
            const int srcStride[1] = {1920 * 4};
            // BGRA is packed, so there is one source plane, and rows 0 to 1080 go through in a
            // single call.
            sws_scale(sws, src, srcStride, 0, 1080, planes, strides);
            const int size = encoder.Encode(planes, strides, n == 0);
            if (size < 0) state.SkipWithError("libx264 failed");
            bytes += size;
        }
    };
    pass();
    bytes = 0;
    for (auto _ : state) pass();
    sws_freeContext(sws);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

// args: injected cores (the layers' threads are twice as many).
void BM_three_layers(benchmark::State& state) {
    const int cores = int(state.range(0));
    const Raw& in = Source(1920, 1080, "yuv420p");
    const size_t fb = size_t(1920) * 1080 * 3 / 2;
    if (in.frames.size() < fb * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    ns_codec::rvcEncSettingsStore s;
    PointToPoint(&s, 480, 270);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = 3;
    // Layers run from the smallest to the largest, and the last has the size of the source.
    const int sizes[3][2] = {{480, 270}, {960, 540}, {1920, 1080}};
    for (int l = 0; l < 3; ++l) {
        ns_util::rvcEncLayerSettings& x = s.layer(l);
        x = s.layer(0);
        x.temporal_values = s.layer(l).temporal_values;
        x.target_width = sizes[l][0];
        x.target_height = sizes[l][1];
    }
    ns_codec::rvcCEncoderWrapper enc(0);
    ns_codec::rvcEncPlatform p;
    p.cores = cores == 0 ? 1 : cores;
    // The core count is injected before Init and SetParam, so that the case depends on its
    // argument and not on the machine it runs on.
    enc.SetPlatformForTest(p);
    enc.Init(nullptr, 1, nullptr);
    int32_t fixed = 1;
    enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr);
    if (enc.SetParam(1, &s.get()) != 0) {
        state.SkipWithError("settings refused");
        return;
    }
    std::vector<uint8_t> frame(fb);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            std::copy(in.frames.begin() + long(fb * size_t(k)), in.frames.begin() + long(fb * size_t(k + 1)),
                      frame.begin());
            ns_util::rvcVppPicDesc d;
            // One 1080p picture is described and encoded once per step; the wrapper makes all
            // three layers from it.
            Describe(&d, frame.data(), 1920, 1080, ns_util::VIDEOFMT_I420);
            ns_util::rvcEncodeOutput out;
            if (enc.Encode(&d, &out) != 0) {
                state.SkipWithError("encode failed");
                return;
            }
        }
    }
    // The cast gives null when the wrapper holds another kind of session, and the counter then
    // shows 0. Check `parallel` before reading the fps as a result for parallel layers.
    auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc.session());
    state.counters["parallel"] = multi != nullptr ? multi->last_parallel_threads() : 0;
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

// The baseline: each layer by its own single-layer encoder, one after another.
void BM_three_layers_one_after_another(benchmark::State& state) {
    const Raw& in = Source(1920, 1080, "yuv420p");
    const size_t fb = size_t(1920) * 1080 * 3 / 2;
    if (in.frames.size() < fb * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    // Must list the same sizes as BM_three_layers, or the two figures no longer describe the same
    // work.
    const int sizes[3][2] = {{480, 270}, {960, 540}, {1920, 1080}};
    std::vector<std::unique_ptr<ns_codec::rvcCEncoderWrapper>> encoders;
    for (const auto& size : sizes) {
        ns_codec::rvcEncSettingsStore s;
        PointToPoint(&s, size[0], size[1]);
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
        ns_codec::rvcEncPlatform p;
        p.cores = 1;
        enc->SetPlatformForTest(p);
        enc->Init(nullptr, 1, nullptr);
        int32_t fixed = 1;
        enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr);
        if (enc->SetParam(1, &s.get()) != 0) {
            state.SkipWithError("settings refused");
            return;
        }
        encoders.push_back(std::move(enc));
    }
    std::vector<uint8_t> frame(fb);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            std::copy(in.frames.begin() + long(fb * size_t(k)), in.frames.begin() + long(fb * size_t(k + 1)),
                      frame.begin());
            for (auto& enc : encoders) {
                ns_util::rvcVppPicDesc d;
                // The frame is copied once per picture, as in BM_three_layers, but described again
                // for each encoder, which gives each call a reset side struct. All three encoders
                // take the full 1080p picture and scale it to their own size where it differs.
                Describe(&d, frame.data(), 1920, 1080, ns_util::VIDEOFMT_I420);
                ns_util::rvcEncodeOutput out;
                if (enc->Encode(&d, &out) != 0) {
                    state.SkipWithError("encode failed");
                    return;
                }
            }
        }
    }
    // Counts source pictures, not coded layers: an iteration makes 90 Encode calls but counts as
    // 30, which matches the single call per picture in BM_three_layers.
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_pack_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pack_x264)->Unit(benchmark::kMicrosecond);
// Without UseRealTime the rates here and for the packers come from the CPU time of the benchmark's
// thread, so work moved to other threads would not show up in them.
BENCHMARK(BM_share_720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bgra1080_to_720_front_door)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bgra1080_to_720_swscale_x264)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed here because layers coded on other threads do not add to the CPU time of the
// benchmark's thread.
BENCHMARK(BM_three_layers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_three_layers_one_after_another)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
