// The playback pipeline's decoding costs against named peers:
// - H.264 (x264, 1280x720, made by ffmpeg at start): our decoder plus the
//   copy into a pooled I420 buffer, against libavcodec's send/receive alone
//   (what `ffmpeg -benchmark -threads 1` measures), both in this process;
//   the difference is ours. Each side opens its decoder once and warms it by
//   one untimed pass over the stream; every pass starts at its IDR picture;
//   wall time.
// - The picture copy into a pooled buffer against libyuv's I420Copy.
// - ALAC (352-sample stereo frames from FFmpeg's encoder): ours against
//   FFmpeg's ALAC decoder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv/planar_functions.h>

#include "as/vantor/server/liveplay/alac_frame.h"
#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/contract/liveplay.h"
#include "as/vantor/server/liveplay/picture_copy.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace {

using namespace ns_liveplay;

// Filled by the first load_stream that succeeds and only read afterwards, so both H.264 benches
// decode the same bytes.
std::vector<std::vector<uint8_t>> g_aus;

// One Annex-B stream split at access unit delimiters is enough here: x264
// with one slice gives one picture per packet through FFmpeg's parser.
bool load_stream() {
    // A filled list doubles as the "already made" flag. Google Benchmark may call a bench function
    // several times while it settles the iteration count, and ffmpeg must not run again for each
    // call.
    if (!g_aus.empty()) return true;
    // The process id keeps two runs at the same time from overwriting each other's stream.
    const std::string file = "/tmp/liveplay-bench-" + std::to_string(getpid()) + ".264";
    // Without B-frames decode order is display order, so no picture has to wait for a later one;
    // the pipeline bench asks for one picture after each packet.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 120 -c:v libx264 "
                            "-profile:v main -bf 0 -pix_fmt yuv420p -f h264 " + file;
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::remove(file.c_str());
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // This context only serves the parser; nothing is decoded with it.
    avcodec_open2(ctx, codec, nullptr);
    const uint8_t* p = data.data();
    int left = int(data.size());
    // The parser knows that a unit has ended only when it sees the next one begin. Since p stays
    // set after the last byte, the loop runs once more with a null pointer and size 0, which
    // flushes the final access unit, and then breaks.
    while (left > 0 || p) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, ctx, &out, &out_size, left > 0 ? p : nullptr, left, 0, 0, 0);
        // The parser's output is valid only until its next call, so the bytes are copied.
        if (out_size > 0) g_aus.emplace_back(out, out + out_size);
        if (left == 0) break;
        // The parser may stop at the end of a unit before using all it was given; the rest is
        // offered again.
        p += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return !g_aus.empty();
}

// libavcodec may read past the end of its input. av_new_packet allocates the zeroed padding for
// that, which the vectors in g_aus lack. The caller owns the packets and frees each with
// av_packet_free.
std::vector<AVPacket*> padded_packets() {
    std::vector<AVPacket*> packets;
    for (const auto& au : g_aus) {
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, int(au.size()));
        std::memcpy(p->data, au.data(), au.size());
        packets.push_back(p);
    }
    return packets;
}

void BM_H264_Pipeline(benchmark::State& state) {
    if (!load_stream()) return state.SkipWithError("ffmpeg with libx264 needed");
    auto packets = padded_packets();
    Orrery::com_ptr<Orrery::IMemoryBufferAllocator> pool;
    Orrery::CRecyclableMemoryBufferAllocator::Create("bench", 0, pool.put());
    liveplay_stream_info info;
    std::shared_ptr<decoder_base_t> d;
    decoder_create(liveplay_h264, &d);
    d->open(liveplay_h264, nullptr);
    auto pass = [&] {
        for (AVPacket* p : packets) {
            liveplay_record in, out, picture;
            in.type = liveplay_h264;
            in.info = &info;
            in.data.packet = p;
            // The same packets go in on each pass and are freed at the end of the bench, so decode
            // must neither change them nor take ownership.
            d->decode(in, out);
            // A packet that yields no picture skips the copy but still counts as an item below.
            if (d->get_frame(picture) != 0) continue;
            const padded_size size = i420_padded_size(picture.picture.width, picture.picture.height);
            Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
            pool->Alloc(uint32_t(size.bytes), buffer.put());
            uint8_t* dst = nullptr;
            buffer->GetData(&dst);
            const uint8_t* planes[3] = {picture.picture.planes[0], picture.picture.planes[1], picture.picture.planes[2]};
            copy_i420_padded(planes, picture.picture.strides, picture.picture.width, picture.picture.height, size, dst);
        }
    };
    pass();
    for (auto _ : state) pass();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(packets.size()));
    // The decoder goes before the packets it was handed, so it cannot outlive them.
    d.reset();
    for (AVPacket* p : packets) av_packet_free(&p);
}
BENCHMARK(BM_H264_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H264_Libavcodec(benchmark::State& state) {
    if (!load_stream()) return state.SkipWithError("ffmpeg with libx264 needed");
    auto packets = padded_packets();
    AVFrame* frame = av_frame_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Must be set before avcodec_open2, which sets up the threading.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    // No null packet is sent at the end of a pass: that would start draining, and the decoder
    // would refuse further packets until flushed.
    auto pass = [&] {
        for (AVPacket* p : packets) {
            // Receiving until nothing is left keeps the next send from being refused with EAGAIN.
            // The pictures are dropped without a copy.
            avcodec_send_packet(ctx, p);
            while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
        }
    };
    pass();
    for (auto _ : state) pass();
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(packets.size()));
    for (AVPacket* p : packets) av_packet_free(&p);
}
BENCHMARK(BM_H264_Libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1280x720 picture with tight rows: 921600 luma bytes and 230400 for each chroma plane. The
// vector sizes are written out, so they must change along with w and h.
struct picture_planes {
    int w = 1280, h = 720;
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t(1280) * 720, 1);
    std::vector<uint8_t> u = std::vector<uint8_t>(size_t(640) * 360, 2);
    std::vector<uint8_t> v = std::vector<uint8_t>(size_t(640) * 360, 3);
};

void BM_I420Copy_PooledPadded(benchmark::State& state) {
    picture_planes src;
    Orrery::com_ptr<Orrery::IMemoryBufferAllocator> pool;
    Orrery::CRecyclableMemoryBufferAllocator::Create("bench", 0, pool.put());
    const padded_size size = i420_padded_size(src.w, src.h);
    const uint8_t* planes[3] = {src.y.data(), src.u.data(), src.v.data()};
    const int32_t strides[3] = {src.w, src.w / 2, src.w / 2};
    for (auto _ : state) {
        // Allocation and release are inside the timed loop, so this row includes the pool's cost;
        // the libyuv row reuses one vector.
        Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
        pool->Alloc(uint32_t(size.bytes), buffer.put());
        uint8_t* dst = nullptr;
        buffer->GetData(&dst);
        copy_i420_padded(planes, strides, src.w, src.h, size, dst);
        benchmark::DoNotOptimize(dst);
    }
    // Counts the padded size, as the libyuv row does, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size.bytes));
}
BENCHMARK(BM_I420Copy_PooledPadded);

void BM_I420Copy_Libyuv(benchmark::State& state) {
    picture_planes src;
    const padded_size size = i420_padded_size(src.w, src.h);
    std::vector<uint8_t> dst(size_t(size.bytes));
    // The destination has the padded layout: Y, then U, then V at half the stride. With no
    // padding, U would start at 921600 and V at 1152000.
    const size_t luma = size_t(size.width) * size.height;
    for (auto _ : state) {
        libyuv::I420Copy(src.y.data(), src.w, src.u.data(), src.w / 2, src.v.data(), src.w / 2, dst.data(),
                         int(size.width), dst.data() + luma, int(size.width / 2), dst.data() + luma + luma / 4,
                         int(size.width / 2), src.w, src.h);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size.bytes));
}
BENCHMARK(BM_I420Copy_Libyuv);

struct alac_stream {
    AVCodecContext* encoder = nullptr;
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> frames;
    alac_params params;
};

// Encodes on the first call only; both ALAC benches then share the frames.
const alac_stream& alac() {
    static alac_stream s = [] {
        alac_stream s;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->sample_fmt = AV_SAMPLE_FMT_S16P;
        c->sample_rate = 44100;
        av_channel_layout_default(&c->ch_layout, 2);
        avcodec_open2(c, codec, nullptr);
        // The encoder writes its extradata while opening, and the context is freed below, so it is
        // copied here.
        s.extradata.assign(c->extradata, c->extradata + c->extradata_size);
        // Set after avcodec_open2, which puts in the encoder's own frame size. Against that larger
        // size, 352 samples would count as a short frame, which is accepted only as the last one.
        c->frame_size = 352;
        AVFrame* f = av_frame_alloc();
        AVPacket* p = av_packet_alloc();
        for (int n = 0; n < 500; ++n) {
            // Unref also resets the frame's fields, so format, sample count and layout are set
            // again before av_frame_get_buffer, which needs them.
            av_frame_unref(f);
            f->format = c->sample_fmt;
            f->nb_samples = 352;
            av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
            av_frame_get_buffer(f, 0);
            for (int ch = 0; ch < 2; ++ch) {
                auto* plane = reinterpret_cast<int16_t*>(f->data[ch]);
                // The phase runs on across frames (frame 1 starts at sample 352). The channels
                // differ, about 211 Hz and 281 Hz at 44100 Hz, and the peak of 12000 fits 16 bits.
                for (int i = 0; i < 352; ++i) plane[i] = int16_t(12000 * std::sin((n * 352 + i) * (0.03 + ch * 0.01)));
            }
            avcodec_send_frame(c, f);
            while (avcodec_receive_packet(c, p) == 0) {
                s.frames.emplace_back(p->data, p->data + p->size);
                av_packet_unref(p);
            }
        }
        av_packet_free(&p);
        av_frame_free(&f);
        avcodec_free_context(&c);
        s.params.frame_length = 4096;
        return s;
    }();
    return s;
}

void BM_Alac_Ours(benchmark::State& state) {
    const auto& s = alac();
    alac_frame_decoder d(s.params);
    std::vector<int16_t> pcm(4096 * 2);
    for (auto _ : state) {
        for (const auto& f : s.frames) {
            uint32_t n = 0;
            d.decode(f.data(), f.size(), pcm.data(), 4096, &n);
            benchmark::DoNotOptimize(n);
        }
    }
    // Items are samples per channel: 500 frames of 352 make 176000 per pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.frames.size()) * 352);
}
BENCHMARK(BM_Alac_Ours);

void BM_Alac_Ffmpeg(benchmark::State& state) {
    const auto& s = alac();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // The ALAC decoder reads its configuration from the extradata on opening, so this comes first.
    // It needs av_mallocz and padding because libavcodec may read past its end and
    // avcodec_free_context frees it.
    c->extradata = static_cast<uint8_t*>(av_mallocz(s.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, s.extradata.data(), s.extradata.size());
    c->extradata_size = int(s.extradata.size());
    avcodec_open2(c, codec, nullptr);
    // Built before the timed loop so that allocating and copying packets is not measured.
    std::vector<AVPacket*> packets;
    for (const auto& f : s.frames) {
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, int(f.size()));
        std::memcpy(p->data, f.data(), f.size());
        packets.push_back(p);
    }
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        for (AVPacket* p : packets) {
            avcodec_send_packet(c, p);
            while (avcodec_receive_frame(c, frame) == 0) av_frame_unref(frame);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.frames.size()) * 352);
    av_frame_free(&frame);
    for (AVPacket* p : packets) av_packet_free(&p);
    avcodec_free_context(&c);
}
BENCHMARK(BM_Alac_Ffmpeg);

}  // namespace

BENCHMARK_MAIN();
