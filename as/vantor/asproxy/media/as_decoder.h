// The application-share decoder: a layered stream (up to three layers) where
// a frame is decoded only when its reference and the layers below it are
// established; frames it cannot use are reported to the sender's feedback
// sink, and key frames are decoded anyway as repair points. It can hand its
// pictures on as I444.
//
// Threads: no lock; one thread drives the decoder. The picture memory the
// codec borrows has a lock of its own.
#pragma once

#include <cstdint>

#include "as/vantor/asproxy/media/as_layer_tracker.h"
#include "as/vantor/asproxy/media/share_decoder_common.h"
#include "codec/util/decoder_api.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class IASDecoderSink {
public:
    // `length` counts the terminating zero.
    virtual void OnDecoderEvent(const char* text, uint32_t length) = 0;
    virtual void OnLoadLevel(int32_t level) = 0;

protected:
    ~IASDecoderSink() = default;
};

class CASDecoder : public ns_util::rvcIEventCallBack, public CVideoProcess, public ns_util::rvcIBufferCallBack {
public:
    CASDecoder();
    ~CASDecoder() override;

    // mobile selects the mobile screen profile; convert asks for I444 output
    // where the video processing allows it.
    bool Init(bool mobile, bool convert, IASDecoderSink* sink);
    void Uninit();

    bool Decode(const ShareFrameRecord& frame, IContainer** out, IASFeedbackSink* feedback, int32_t* width,
                int32_t* height);
    // Reports a frame without decoding it and records it as not decoded.
    void ReportFrame(const ShareFrameRecord& frame, IASFeedbackSink* feedback);
    bool GetDecodeState(uint8_t* layer, uint16_t* number, uint8_t* reference) const;
    bool GetPictureMemory(int32_t* value);
    bool GetConvertHint(bool* hint);

    ns_util::rvcResult Alloc(void** data, int32_t* flag, int32_t size, int32_t alignment) override;
    ns_util::rvcResult AddRef(void* data) override;
    ns_util::rvcResult Release(void* data) override;
    int32_t OnEvent(int32_t type, void* data) override;

    const ASLayerTracker& Tracker() const { return tracker_; }
    size_t LentPictureCount() { return memory_.LentCount(); }

protected:
    // The video processing's conversion mode (0 none, 1 when hinted, 2
    // always); false when it cannot say.
    virtual bool QueryConversionMode(int32_t* mode);
    // The visible region from I420 planes to three full-size planes.
    virtual bool ConvertI420ToI444(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                   int32_t stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                   int32_t dst_stride, uint32_t width, uint32_t height);

private:
    bool BuildFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side, IContainer** out);
    void ConvertFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side, IContainer* frame);
    void CheckLoadLevel();

    uint8_t decoding_ = 0;
    uint8_t last_layer_ = 0;
    uint16_t last_number_ = 0;
    uint8_t last_reference_ = 0;
    ns_util::rvcIDecoder* decoder_ = nullptr;
    CRvcWrapper* binding_ = nullptr;
    IASDecoderSink* sink_ = nullptr;
    SharePictureMemory memory_;
    uint32_t output_counter_ = 0;
    ASLayerTracker tracker_;
    uint8_t convert_ = 0;
    int32_t last_level_ = 0;
    uint8_t level_reported_ = 0;
    void* control_output_ = nullptr;
};

}  // namespace Orrery
