// The receive channel's decoder seam over the desktop-share decoder: the
// channel's frame record and sink mapped onto CDSDecoder's.
#include "as/vantor/asproxy/media/ds_decoder.h"
#include "as/vantor/asproxy/media/ds_frame_decoder.h"

namespace Orrery {

namespace {

class DSDecoderSeam final : public IDSFrameDecoder, private IShareDecoderSink {
public:
    bool Init(int32_t mobile, IDSDecoderSink* sink) override {
        sink_ = sink;
        return decoder_.Init(mobile == 1, this);
    }
    void Uninit() override { decoder_.Uninit(); }
    bool Decode(const DSFrameRecord& frame, IContainer** out, bool* key_frame_needed, uint32_t* width,
                uint32_t* height) override {
        int32_t w = 0, h = 0;
        const bool ok = decoder_.Decode(ToShare(frame), out, key_frame_needed, &w, &h);
        if (width != nullptr) *width = static_cast<uint32_t>(w);
        if (height != nullptr) *height = static_cast<uint32_t>(h);
        return ok;
    }
    bool CheckReference(const DSFrameRecord& frame) override { return decoder_.CheckReference(ToShare(frame)); }
    bool GetReferenceState(uint16_t* last_good) override { return decoder_.GetReferenceState(last_good); }
    bool GetDecodeState(uint8_t* layer, uint16_t* number) override { return decoder_.GetDecodeState(layer, number); }

private:
    void OnDecoderEvent(const char* text, uint32_t length) override {
        if (sink_ != nullptr) sink_->OnDecoderEvent(text, length);
    }
    static ShareFrameRecord ToShare(const DSFrameRecord& f) {
        ShareFrameRecord r;
        r.data = f.data;
        r.length = f.length;
        r.reference = f.reference_flag;
        r.key = f.key_frame_flag;
        r.layer = f.layer;
        r.frame_number = f.frame_number;
        r.reference_number = f.second_number;
        r.base_number = f.base_frame_number;
        return r;
    }

    CDSDecoder decoder_;
    IDSDecoderSink* sink_ = nullptr;
};

}  // namespace

std::unique_ptr<IDSFrameDecoder> MakeDSDecoderSeam() { return std::make_unique<DSDecoderSeam>(); }

}  // namespace Orrery
