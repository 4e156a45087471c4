/*
 * Decodes an H.264 byte stream with libavcodec and collects the forward motion vectors attached to
 * each output frame. The parser cuts the stream into packets, Send passes each one to the decoder,
 * and Drain takes out the frames that are ready and has TakeVectors append one entry per frame. At
 * the end the parser must be flushed before the decoder, or the last picture would be lost. The
 * first failure ends the run with a reason in *error, and pictures may then hold the frames
 * decoded so far.
 */
#include "tests/codec/enc_core/exported_motion_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/motion_vector.h>
}

#include <memory>

namespace enc_test {

namespace {

// libavcodec's free functions take a pointer to the pointer and null it; here that is only the
// deleter's own copy.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// Not a unique_ptr, because avcodec_open2 replaces the dictionary with the options it did not use;
// whatever d holds at the end is freed.
struct DictFree {
    AVDictionary* d = nullptr;
    ~DictFree() { av_dict_free(&d); }
};

void TakeVectors(const AVFrame* frame, std::vector<std::vector<ExportedVector>>* pictures) {
    std::vector<ExportedVector> out;
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* mvs = reinterpret_cast<const AVMotionVector*>(sd->data);
        const size_t count = sd->size / sizeof(AVMotionVector);
        for (size_t i = 0; i < count; ++i) {
            const AVMotionVector& m = mvs[i];
            // A negative source means a past reference. The scale is a divisor below, so 0 is left
            // out too.
            if (m.source >= 0 || m.motion_scale == 0) continue;  // forward vectors only
            ExportedVector v;
            v.w = m.w;
            v.h = m.h;
            // dst_x and dst_y are the block's centre: a 16 wide block centred at 24 starts at 16.
            v.x0 = m.dst_x - m.w / 2;
            v.y0 = m.dst_y - m.h / 2;
            // motion_x / motion_scale is in whole samples. Multiplying by 4 first keeps the
            // fraction: 3 at scale 2 gives 12 / 2 = 6 quarter samples.
            v.mvx = m.motion_x * 4 / m.motion_scale;
            v.mvy = m.motion_y * 4 / m.motion_scale;
            out.push_back(v);
        }
    }
    pictures->push_back(std::move(out));
}

// Receives every frame the decoder has ready; false on a decoding error.
bool Drain(AVCodecContext* ctx, AVFrame* frame, std::vector<std::vector<ExportedVector>>* pictures,
           std::string* error) {
    for (;;) {
        const int r = avcodec_receive_frame(ctx, frame);
        // EAGAIN means the decoder wants more input, EOF that it is fully drained; neither is an
        // error.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            *error = "avcodec_receive_frame failed: " + std::to_string(r);
            return false;
        }
        TakeVectors(frame, pictures);
        av_frame_unref(frame);
    }
}

bool Send(AVCodecContext* ctx, const AVPacket* packet, AVFrame* frame, std::vector<std::vector<ExportedVector>>* pictures,
          std::string* error) {
    const int r = avcodec_send_packet(ctx, packet);
    if (r < 0 && r != AVERROR_EOF) {
        *error = "avcodec_send_packet failed: " + std::to_string(r);
        return false;
    }
    return Drain(ctx, frame, pictures, error);
}

}  // namespace

bool ExportedMotion(const std::vector<uint8_t>& stream, std::vector<std::vector<ExportedVector>>* pictures,
                    std::string* error) {
    pictures->clear();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        *error = "libavcodec has no H.264 decoder";
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(AV_CODEC_ID_H264));
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!ctx || !parser || !packet || !frame) {
        *error = "libavcodec allocation failed";
        return false;
    }
    ctx->thread_count = 1;
    // Makes the decoder fail on damage it detects instead of carrying on, so a bad stream is
    // reported.
    ctx->err_recognition = AV_EF_EXPLODE;
    DictFree options;
    av_dict_set(&options.d, "flags2", "+export_mvs", 0);
    if (avcodec_open2(ctx.get(), codec, &options.d) < 0) {
        *error = "avcodec_open2 failed";
        return false;
    }
    // The parser wants input padding past the end.
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = padded.data();
    // Counts the stream without its padding, so the zeros are never parsed as data.
    int left = static_cast<int>(stream.size());
    while (left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser.get(), ctx.get(), &out, &outSize, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) {
            *error = "av_parser_parse2 failed";
            return false;
        }
        data += used;
        left -= used;
        // The parser may consume input without completing a packet, so an empty output just means
        // another round.
        if (outSize > 0) {
            packet->data = out;
            packet->size = outSize;
            if (!Send(ctx.get(), packet.get(), frame.get(), pictures, error)) return false;
        }
    }
    // The parser holds the last access unit until it is flushed.
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser.get(), ctx.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0) {
        packet->data = out;
        packet->size = outSize;
        if (!Send(ctx.get(), packet.get(), frame.get(), pictures, error)) return false;
    }
    // A null packet puts the decoder into draining, which releases the frames it still holds back
    // for output order.
    return Send(ctx.get(), nullptr, frame.get(), pictures, error);
}

}  // namespace enc_test
