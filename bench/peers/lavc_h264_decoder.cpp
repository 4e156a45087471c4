/*
 * Cuts an H.264 byte stream into packets and decodes them all, pass after pass, on one libavcodec
 * context. Open() fills the packet list and makes the context, frame and packet that later calls
 * share, so DecodeAll() needs an Open() that answered true. A pass sends each packet and lets
 * Drain() take what is ready, then ends the stream and flushes. Forced CPU flags last only while
 * Open() or DecodeAll() runs.
 */
#include "lavc_h264_decoder.h"

extern "C" {
#include <libavutil/log.h>
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

namespace bench_peers {

namespace {

// libavcodec's H.264 decoder picks its kernels when it reads a stream's first
// parameter sets, not when it is opened: the flags stay forced while it decodes.
class ForcedCpuFlags {
public:
    explicit ForcedCpuFlags(int flags) : forced_(flags != LavcH264Decoder::kDefaultCpuFlags) {
        if (forced_) av_force_cpu_flags(flags);
    }
    // -1 returns libavutil to the flags it detects itself, not to ones forced earlier, so a nested
    // object would end the outer one's forcing.
    ~ForcedCpuFlags() {
        if (forced_) av_force_cpu_flags(-1);
    }
    ForcedCpuFlags(const ForcedCpuFlags&) = delete;
    ForcedCpuFlags& operator=(const ForcedCpuFlags&) = delete;

private:
    bool forced_;
};

}  // namespace

std::vector<std::vector<uint8_t>> SplitH264Packets(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> packets;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (parser == nullptr || ctx == nullptr) {
        if (parser != nullptr) av_parser_close(parser);
        avcodec_free_context(&ctx);
        return packets;
    }
    size_t left = size;
    bool flushing = false;
    while (true) {
        uint8_t* out = nullptr;
        int outSize = 0;
        // At most 1 MiB is offered per call, which also keeps the cast to int in range. The parser
        // may stop sooner, at a picture's end, so the loop moves on by what it used.
        const int chunk = flushing ? 0 : int(left < (1u << 20) ? left : (1u << 20));
        const int used = av_parser_parse2(parser, ctx, &out, &outSize, flushing ? nullptr : data, chunk,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) packets.emplace_back(out, out + outSize);
        if (flushing) break;
        data += used;
        left -= size_t(used);
        // The parser sees a picture's end by the start of the next, so the last one needs one more
        // call, without data.
        if (left == 0) flushing = true;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return packets;
}

LavcH264Decoder::~LavcH264Decoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
}

bool LavcH264Decoder::Open(const std::vector<uint8_t>& annexB, int threads, Threading threading, int cpuFlags) {
    // Errors only: a filter's closing summary or a decoder's notes would
    // interleave with the benchmark's report.
    av_log_set_level(AV_LOG_ERROR);
    packets_ = SplitH264Packets(annexB.data(), annexB.size());
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (packets_.empty() || codec == nullptr) return false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || pkt_ == nullptr) return false;
    ctx_->thread_count = threads;
    ctx_->thread_type = threading == Threading::Slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    cpuFlags_ = cpuFlags;
    ForcedCpuFlags forced(cpuFlags_);
    return avcodec_open2(ctx_, codec, nullptr) == 0;
}

int LavcH264Decoder::Drain(const std::function<void(const AVFrame&)>& onPicture) {
    int pictures = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
        if (onPicture) onPicture(*frame_);
        av_frame_unref(frame_);
        ++pictures;
    }
    return pictures;
}

int LavcH264Decoder::DecodeAll(const std::function<void(const AVFrame&)>& onPicture) {
    ForcedCpuFlags forced(cpuFlags_);
    int pictures = 0;
    for (auto& packet : packets_) {
        pkt_->data = packet.data();
        pkt_->size = int(packet.size());
        if (avcodec_send_packet(ctx_, pkt_) < 0) return -1;
        pictures += Drain(onPicture);
    }
    // A null packet ends the stream: the decoder now gives out pictures held back for reordering
    // or by frame threads.
    avcodec_send_packet(ctx_, nullptr);
    pictures += Drain(onPicture);
    // Once ended, the decoder takes no packets until it is flushed; without this the next pass
    // would fail at its first send.
    avcodec_flush_buffers(ctx_);
    return pictures;
}

}  // namespace bench_peers
