/*
 * Wraps an FFmpeg codec context as a decoder for H.264 and JPEG pictures, and derives the AAC
 * decoder from it. A decoder is opened, then given packets through decode; both kinds run
 * send_and_receive, which leaves the newest output in frame_ and says so in got_. Pictures are
 * then fetched with get_frame, while AAC samples are already written out by decode. An H.264
 * decoder may start from a context that prepare_ahead has warmed up on another object, which adopt
 * moves over and decode gives up again if the stream does not begin with an IDR picture.
 */
#include "as/vantor/server/liveplay/ff_decoders.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "as/vantor/server/liveplay/ff_prepared_decoder.h"
#include "as/vantor/server/liveplay/h264_warmup_stream.h"
#include "as/vantor/contract/liveplay.h"

namespace ns_liveplay {
namespace {

// FFmpeg codec opening is serialised; callers may hand their own lock.
std::mutex& process_open_lock() {
    // Made on first use and shared by the openings that bring no lock: audio, prepare_ahead and
    // the replacement context in decode.
    static std::mutex lock;
    return lock;
}

// Scales to 16 bits and clips before the cast, since converting an out-of-range float to an
// integer is undefined. 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767.
int16_t to_s16(float v) {
    const float s = v * 32768.0f;
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    return int16_t(s);
}

// An Annex-B packet with a slice of an IDR picture (NAL unit type 5).
bool has_idr_slice(const AVPacket& packet) {
    const uint8_t* d = packet.data;
    // The bound keeps the NAL header byte d[i + 3] inside the packet. A four-byte start code
    // matches from its second zero, and the mask drops the reference bits: 0x65 & 31 is 5.
    for (int i = 0; d != nullptr && i + 3 < packet.size; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 31) == 5) return true;
    return false;
}

}  // namespace

ff_videodec_t::ff_videodec_t() : decoder_base_t(liveplay_h264) {}

ff_videodec_t::~ff_videodec_t() { ff_videodec_t::close(); }

// Builds the context in a local and stores it in context_ only once the codec is open, so a
// failure leaves the decoder unopened with nothing to free.
int32_t ff_videodec_t::open_codec(int32_t codec_id, const void* lock, const uint8_t* extradata, int extradata_size) {
    const AVCodec* codec = avcodec_find_decoder(AVCodecID(codec_id));
    if (codec == nullptr) return liveplay_rc::ff_no_decoder;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) return liveplay_rc::ff_context;
    context->workaround_bugs = FF_BUG_AUTODETECT;
    context->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    // Frame threading would hold pictures back for some packets. With one thread a packet's
    // picture can come out of the same send_and_receive call, which prepare_ahead insists on.
    context->thread_count = 1;
    if (!buffers_) buffers_ = std::make_unique<ff_picture_buffers>();
    // Attached before avcodec_open2. The buffers object is made once and survives close, so a
    // later opening uses it again.
    buffers_->attach(context);
    if (extradata != nullptr && extradata_size > 0) {
        // FFmpeg wants extradata from its own allocator with zeroed padding behind it. The context
        // owns it from here, and avcodec_free_context releases it.
        context->extradata = static_cast<uint8_t*>(av_mallocz(size_t(extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            avcodec_free_context(&context);
            return liveplay_rc::no_memory;
        }
        std::memcpy(context->extradata, extradata, size_t(extradata_size));
        context->extradata_size = extradata_size;
    }
    int c;
    {
        auto* given = static_cast<std::mutex*>(const_cast<void*>(lock));
        std::lock_guard<std::mutex> hold(given ? *given : process_open_lock());
        c = avcodec_open2(context, codec, nullptr);
    }
    if (c < 0) {
        avcodec_free_context(&context);
        return liveplay_rc::ff_open_base - c;
    }
    context_ = context;
    opened_ = true;
    return 0;
}

int32_t ff_videodec_t::open(int32_t type, const void* parameters) {
    // A second open succeeds without doing anything, even for another type; close has to come
    // first.
    if (opened_) return 0;
    const int32_t id = codec_id_of_type(type);
    if (id < 0) return liveplay_rc::ff_no_decoder;
    // The router compares get_type with the packet's type. Were mirror streams left with the
    // constructor's liveplay_h264, each of their packets would replace the decoder.
    type_ = type;
    if (id == AV_CODEC_ID_H264) {
        if (std::unique_ptr<ff_videodec_t> prepared = take_prepared_h264_decoder()) {
            adopt(*prepared);
            return 0;
        }
    }
    return open_codec(id, parameters, nullptr, 0);
}

// The old context is closed before its buffers are replaced, and the new context arrives together
// with the memory its pictures live in. The emptied prepared object can then be destroyed without
// freeing either. adopted_ is set last because close clears it.
void ff_videodec_t::adopt(ff_videodec_t& prepared) {
    close();
    context_ = std::exchange(prepared.context_, nullptr);
    buffers_ = std::move(prepared.buffers_);
    opened_ = true;
    adopted_ = true;
}

// Decodes a generated stream so that the codec's tables and picture memory exist before the real
// one arrives. A failure after open_codec leaves the context open; close or the destructor frees
// it.
int32_t ff_videodec_t::prepare_ahead(int width, int height, const std::atomic<bool>& cancel) {
    if (opened_) return liveplay_rc::missing;
    // As many references as the streams we see keep (senders use one to
    // three), and pictures enough to hold them all at once with the one
    // being decoded and the newest kept for the sink.
    constexpr int references = 4, pictures = references + 2;
    const std::vector<std::vector<uint8_t>> stream = make_h264_warmup_stream(width, height, references, pictures);
    if (stream.empty()) return liveplay_rc::missing;
    const int32_t opened = open_codec(AV_CODEC_ID_H264, nullptr, nullptr, 0);
    if (opened != 0) return opened;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return liveplay_rc::no_memory;
    int32_t result = 0;
    for (const std::vector<uint8_t>& unit : stream) {
        // Checked before each picture, so a cancelled call finishes at most the one in hand.
        if (cancel.load(std::memory_order_relaxed) || av_new_packet(packet, int(unit.size())) < 0) {
            result = liveplay_rc::missing;
            break;
        }
        std::memcpy(packet->data, unit.data(), unit.size());
        liveplay_record in;
        in.data.packet = packet;
        const int32_t r = send_and_receive(in);
        av_packet_unref(packet);
        // Each unit is one picture and has to come out at once; a unit without output counts as a
        // failed warm-up.
        if (r < 0 || !got_) {
            result = liveplay_rc::missing;
            break;
        }
    }
    av_packet_free(&packet);
    // Not flushed: a flush makes the codec free its tables, and the next
    // picture would make them again in fresh memory. The flat pictures stay
    // as references until the stream's first IDR picture drops them; they
    // have all been handed out (no reordering), so none is output later.
    av_frame_unref(frame_);
    av_frame_unref(scratch_);
    time_stamp_ = duration_ = 0;
    decoded_frames_ = 0;
    got_ = false;
    limited_range_ = false;
    return result;
}

int32_t ff_videodec_t::close() {
    // Read before the context is freed, and cleared in the same step so that a second close does
    // not report the same decoder again.
    const bool adopted = std::exchange(adopted_, false) && context_ != nullptr;
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_frame_free(&scratch_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    converted_.clear();
    converted_.shrink_to_fit();
    time_stamp_ = duration_ = 0;
    decoded_frames_ = 0;
    got_ = false;
    limited_range_ = false;
    opened_ = false;
    // Its stream is over: while sharing, the next stream's decoder is made.
    if (adopted) prepared_h264_decoder_closed();
    return 0;
}

int32_t ff_videodec_t::flush() {
    // Drops the codec's references and pending output. frame_ and got_ are untouched, so get_frame
    // can still hand out the last picture.
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    return 0;
}

// Returns the packet's size when FFmpeg accepts it, even if no frame came out; got_ is what tells
// whether there is one.
int32_t ff_videodec_t::send_and_receive(const liveplay_record& in) {
    AVPacket* packet = in.data.packet;
    if (packet == nullptr || context_ == nullptr) return liveplay_rc::missing;
    if (frame_ == nullptr) frame_ = av_frame_alloc();
    if (scratch_ == nullptr) scratch_ = av_frame_alloc();
    if (frame_ == nullptr || scratch_ == nullptr) return liveplay_rc::missing;
    // Cleared before sending, so a refused packet cannot pass off the previous frame as its own.
    got_ = false;
    int result = avcodec_send_packet(context_, packet);
    if (result >= 0) {
        result = packet->size;
        // Keep the newest picture this packet completes.
        while (avcodec_receive_frame(context_, scratch_) == 0) {
            // av_frame_move_ref overwrites its target without releasing it, so the older frame
            // must be let go first.
            av_frame_unref(frame_);
            av_frame_move_ref(frame_, scratch_);
            got_ = true;
        }
    }
    // Video is limited range unless it says otherwise (JPEG pictures are full range).
    if (got_) {
        // Full range can be stated by the frame's colour range or by one of the YUVJ formats.
        // Plain YUV420P with no range given therefore counts as limited. Without a new frame the
        // earlier answer stands.
        const auto f = AVPixelFormat(frame_->format);
        const bool full = frame_->color_range == AVCOL_RANGE_JPEG || f == AV_PIX_FMT_YUVJ420P ||
                          f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P || f == AV_PIX_FMT_YUVJ440P ||
                          f == AV_PIX_FMT_YUVJ411P;
        limited_range_ = !full;
    }
    // Counts packets handed to the codec, failed ones included. decode uses zero to recognise the
    // first packet after an adoption.
    ++decoded_frames_;
    return result;
}

// Leaves out alone; the picture is collected afterwards with get_frame.
int32_t ff_videodec_t::decode(const liveplay_record& in, liveplay_record& /*out*/) {
    if (in.info == nullptr) return liveplay_rc::missing;
    if (adopted_ && decoded_frames_ == 0 && in.data.packet != nullptr && !has_idr_slice(*in.data.packet)) {
        // A prepared decoder still holds its flat references: a stream that
        // does not start with an IDR picture (one that would refer to them)
        // gets a context of its own, as without one.
        avcodec_free_context(&context_);
        // Goes after the context, whose pictures live in this memory; open_codec then makes a
        // fresh one.
        buffers_.reset();
        // Cleared so that the later close does not report this decoder a second time.
        adopted_ = false;
        opened_ = false;
        prepared_h264_decoder_closed();
        // The router's lock was not kept from open, so the process-wide one is used. If this
        // fails, context_ stays null and later packets get liveplay_rc::missing.
        const int32_t opened = open_codec(AV_CODEC_ID_H264, nullptr, nullptr, 0);
        if (opened != 0) return opened;
    }
    return send_and_receive(in);
}

// Hands out pointers, not copies: the planes lie in frame_ or converted_ and hold until the next
// decode, conversion or close.
int32_t ff_videodec_t::get_frame(liveplay_record& out) {
    if (!got_ || frame_ == nullptr) return liveplay_rc::bad_format;
    const int width = frame_->width, height = frame_->height;
    const auto format = AVPixelFormat(frame_->format);
    if (width <= 0 || height <= 0) return liveplay_rc::bad_format;
    out.type = liveplay_yuv420_picture;
    out.sample_width = 0;
    out.rotation = 0;
    out.info_length = 0;
    out.info = nullptr;
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        for (int i = 0; i < 3; ++i) {
            out.picture.planes[i] = frame_->data[i];
            out.picture.strides[i] = frame_->linesize[i];
        }
    } else {
        // The picture keeps its range: full-range sources go to the full-range 4:2:0 format.
        const bool full_range = frame_->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ422P ||
                                format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                                format == AV_PIX_FMT_YUVJ411P;
        const AVPixelFormat target = full_range ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        // Made again when the size or format changes.
        scaler_ = sws_getCachedContext(scaler_, width, height, format, width, height, target, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr);
        if (scaler_ == nullptr) return liveplay_rc::no_object;
        // Chroma has ceil(h/2) rows of ceil(w/2) samples.
        const int luma_stride = FFALIGN(width, 32);
        const int chroma_stride = FFALIGN((width + 1) / 2, 32);
        const size_t chroma_rows = size_t(height + 1) / 2;
        const size_t luma_bytes = size_t(luma_stride) * size_t(height);
        const size_t chroma_bytes = size_t(chroma_stride) * chroma_rows;
        const size_t need = luma_bytes + 2 * chroma_bytes;
        // The buffer only grows between closes. A smaller picture uses its front part, with the
        // plane offsets worked out anew each time.
        if (converted_.size() < need) {
            try {
                converted_.assign(need, 0);
            } catch (...) {
                return liveplay_rc::no_memory;
            }
        }
        uint8_t* planes[4] = {converted_.data(), converted_.data() + luma_bytes,
                              converted_.data() + luma_bytes + chroma_bytes, nullptr};
        int strides[4] = {luma_stride, chroma_stride, chroma_stride, 0};
        // sws_scale returns the number of rows written, so anything below 1 means there is no
        // picture.
        if (sws_scale(scaler_, frame_->data, frame_->linesize, 0, height, planes, strides) < 1)
            return liveplay_rc::ff_scale;
        for (int i = 0; i < 3; ++i) {
            out.picture.planes[i] = planes[i];
            out.picture.strides[i] = strides[i];
        }
    }
    out.picture.width = width;
    out.picture.height = height;
    // Timing is taken here and not in decode, so for video get_timing describes the picture last
    // fetched.
    time_stamp_ = frame_->best_effort_timestamp;
    duration_ = frame_->pkt_duration;
    return 0;
}

int32_t ff_videodec_t::get_timing(int64_t out[2]) {
    if (out == nullptr) return liveplay_rc::missing;
    out[0] = time_stamp_;
    out[1] = duration_;
    return 0;
}

// Replaces the H.264 type set by the base constructor.
ff_audiodec_t::ff_audiodec_t() : ff_videodec_t() { type_ = liveplay_aac; }

int32_t ff_audiodec_t::open(int32_t /*type*/, const void* parameters) {
    if (opened_) return 0;
    const auto* config = static_cast<const audio_config*>(parameters);
    // A missing configuration or a count outside 1 to 7 falls back to stereo.
    const int channels = config && config->channels > 0 && config->channels <= 7 ? config->channels : 2;
    // AudioSpecificConfig: AAC-LC (2), 44.1 kHz (index 4), the channel configuration.
    const uint8_t asc[2] = {uint8_t((2 << 3) | (4 >> 1)), uint8_t(((4 & 1) << 7) | (channels << 3))};
    // parameters is the audio configuration here, not a mutex, so no lock is passed on.
    return open_codec(AV_CODEC_ID_AAC, nullptr, asc, sizeof asc);
}

int32_t ff_audiodec_t::decode(const liveplay_record& in, liveplay_record& out) {
    if (in.data.packet == nullptr) return liveplay_rc::missing;
    // The capacity is read before bytes is zeroed. From then on every error return reports an
    // empty output.
    const int32_t capacity = out.data.bytes;
    out.type = liveplay_pcm;
    out.sample_width = 16;
    out.data.bytes = 0;
    const int32_t r = send_and_receive(in);
    if (r < 0) return r == liveplay_rc::missing ? r : liveplay_rc::engine_base - 1;
    if (!got_ || out.data.pcm == nullptr) return liveplay_rc::engine_base - 1;
    const AVFrame* f = frame_;
    // The channel count comes from the decoded frame, not from the configuration given to open.
    const int channels = f->ch_layout.nb_channels;
    const int samples = f->nb_samples;
    if (channels <= 0 || samples <= 0) return liveplay_rc::engine_base - 1;
    // Only whole frames that fit are written and the rest is dropped: 4096 bytes of stereo hold
    // 4096 / 4 = 1024.
    const int frames = std::min(samples, capacity / (2 * channels));
    int16_t* pcm = out.data.pcm;
    const auto format = AVSampleFormat(f->format);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            int16_t v = 0;
            switch (format) {
                // Planar formats keep one array per channel, packed ones a single interleaved
                // array: in stereo, channel 1 of frame 3 is at index 7.
                case AV_SAMPLE_FMT_FLTP: v = to_s16(reinterpret_cast<const float*>(f->extended_data[c])[i]); break;
                case AV_SAMPLE_FMT_FLT: v = to_s16(reinterpret_cast<const float*>(f->data[0])[i * channels + c]); break;
                case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(f->extended_data[c])[i]; break;
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(f->data[0])[i * channels + c]; break;
                default: return liveplay_rc::engine_base - 1;
            }
            pcm[i * channels + c] = v;
        }
    }
    out.data.bytes = frames * channels * 2;
    time_stamp_ = f->best_effort_timestamp;
    duration_ = f->pkt_duration;
    return 0;
}

// The samples already left through decode, so this just tells whether the last packet produced
// any.
int32_t ff_audiodec_t::get_frame(liveplay_record& /*out*/) {
    if (!got_) return liveplay_rc::bad_format;
    if (context_ == nullptr) return liveplay_rc::missing;
    return 0;
}

}  // namespace ns_liveplay
