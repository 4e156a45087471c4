// A stand-in of the outside codec module "pqm" whose decoder decodes H.263
// through FFmpeg's libavcodec, for the H.263 form of the small decoder. It
// owns its pictures (the frames libavcodec returns). fake_h263_control lets a
// test change what the next pictures report and see what the caller did.
#include "codec/util/decoder_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

// The exported C functions hand out H.263 decoders, and one record shared by the whole module
// links them to the tests. A test writes overrides into it, and creation, Init and DecodeEx store
// what the caller did. The order is create, Init, DecodeEx for each unit, then destroy. The module
// never resets the record, so overrides and counts carry over from one decoder to the next until a
// test changes them.
struct fake_h263_control_t {
    // What the next pictures report (applied when set).
    int32_t force_result = 0;  // a non-zero code answered instead of decoding
    // The flag switches the override, not the numbers, so a test can also force the ratio 0/0.
    bool override_sar = false;
    uint32_t sar_num = 0, sar_den = 0;
    uint8_t range_code = 1;
    bool override_crop = false;
    int32_t crop[4] = {0, 0, 0, 0};
    // Seen.
    int32_t kind = -1;
    int32_t work_mode = -1;
    bool had_buffer_callback = false;
    int32_t live_decoders = 0;
    // Counted before decoding, so a unit that libavcodec rejects is included, but a call answered
    // by force_result is not.
    int32_t single_units = 0;
};

namespace {

fake_h263_control_t g_control;
void* g_trace = nullptr;

class H263Decoder final : public ns_util::rvcIDecoder {
public:
    ~H263Decoder() override { Close(); }

    ns_util::rvcResult Init(const ns_util::rvcDecoderInitParam* params, int32_t work_mode, void*) override {
        g_control.work_mode = work_mode;
        g_control.had_buffer_callback = params->buffer_callback != nullptr;
        events_ = params->event_callback;
        // A repeated Init would otherwise overwrite the three pointers and leak what they own.
        Close();
        context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H263));
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!context_ || !frame_ || !packet_ || avcodec_open2(context_, nullptr, nullptr) < 0) return -17;
        told_ = false;
        return 0;
    }
    ns_util::rvcResult Uninit() override {
        Close();
        return 0;
    }
    ns_util::rvcResult DecodeEx(const ns_util::rvcDecodeInput* input, ns_util::rvcVppPicDesc* out) override {
        // Comes before the input checks, so a forced code is answered even for a null input, and
        // the decoder state stays untouched.
        if (g_control.force_result != 0) return g_control.force_result;
        if (!context_ || input == nullptr || input->au == nullptr || input->au->kind != 1) return -3;
        ++g_control.single_units;
        const auto& unit = input->au->single;
        bytes_.assign(unit.data, unit.data + unit.length);
        // libavcodec may read past the end of the data, so the copy gets zeroed padding; the
        // packet size below leaves it out.
        bytes_.resize(unit.length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = bytes_.data();
        packet_->size = static_cast<int>(unit.length);
        if (avcodec_send_packet(context_, packet_) < 0) return -600;
        // The planes given to the caller point into this frame, so the previous picture is no
        // longer valid from here on.
        av_frame_unref(frame_);
        if (avcodec_receive_frame(context_, frame_) < 0) return -5;
        if (events_ != nullptr && !told_) {
            // A text message, once: 64 bytes of text, then its length with the terminator.
            struct {
                char text[64];
                // 18 characters and the terminating zero make 19. The message lies on the stack,
                // so the receiver may use it only during OnEvent.
                int32_t length;
            } message{"h263 first picture", 19};
            events_->OnEvent(1, &message);
            told_ = true;
        }
        for (int i = 0; i < 3; ++i) {
            out->plane[i] = frame_->data[i];
            out->stride[i] = frame_->linesize[i];
            // Sizes count the stride with its padding: a 352 x 288 picture with strides 384 and
            // 192 gives 110592 and 27648 bytes.
            out->planeSize[i] = frame_->linesize[i] * (i == 0 ? frame_->height : frame_->height / 2);
        }
        out->width = frame_->width;
        out->height = frame_->height;
        out->cropX = out->cropY = 0;
        out->cropWidth = frame_->width;
        out->cropHeight = frame_->height;
        if (g_control.override_crop) {
            out->cropX = g_control.crop[0];
            out->cropY = g_control.crop[1];
            out->cropWidth = g_control.crop[2];
            out->cropHeight = g_control.crop[3];
        }
        auto* info = static_cast<ns_util::rvcDecodedPictureInfo*>(out->ext);
        // Without an ext block the picture is still delivered, just without aspect ratio and
        // range.
        if (info != nullptr) {
            info->sar_num = g_control.override_sar ? g_control.sar_num
                                                   : static_cast<uint32_t>(frame_->sample_aspect_ratio.num);
            info->sar_den = g_control.override_sar ? g_control.sar_den
                                                   : static_cast<uint32_t>(frame_->sample_aspect_ratio.den);
            info->range_code = g_control.range_code;
        }
        return 0;
    }
    ns_util::rvcResult SetParam(int32_t, void*) override { return 0; }
    ns_util::rvcResult GetParam(int32_t, void*) override { return -1; }
    ns_util::rvcResult Control(int32_t, void*, void*) override { return -1; }

private:
    // The FFmpeg free calls accept null and set the pointers to null, so Init, Uninit and the
    // destructor can all call this in any order.
    void Close() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    ns_util::rvcIEventCallBack* events_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> bytes_;
    bool told_ = false;
};

}  // namespace

extern "C" fake_h263_control_t* fake_h263_control() { return &g_control; }

extern "C" int32_t pqmCreateDecoderInterface(void** out, int32_t kind) {
    // Stored before the check, so a test also sees a kind that was refused.
    g_control.kind = kind;
    *out = nullptr;
    if (kind != 1) return -1;
    *out = static_cast<ns_util::rvcIDecoder*>(new H263Decoder());
    ++g_control.live_decoders;
    return 0;
}
extern "C" int32_t pqmDestroyDecoderInterface(void* decoder) {
    // The void pointer carries no type, so this cast must name the same interface that creation
    // cast to.
    delete static_cast<ns_util::rvcIDecoder*>(decoder);
    --g_control.live_decoders;
    return 0;
}
extern "C" int32_t pqmDecoderSpecialFeature(uint32_t feature, void* value, uint32_t) {
    if (feature == 1) g_trace = value;
    return 0;
}
// Encoders are not offered: the caller gets a null pointer and a failure code.
extern "C" int32_t pqmCreateEncoderInterface(void** out) {
    *out = nullptr;
    return -1;
}
extern "C" int32_t pqmDestroyEncoderInterface(void*) { return 0; }
extern "C" int32_t pqmEncoderSpecialFeature(uint32_t, void*, uint32_t) { return 0; }
