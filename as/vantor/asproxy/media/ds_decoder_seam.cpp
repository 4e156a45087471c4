// The receive channel's decoder seam over the desktop-share decoder.
#include "as/vantor/asproxy/media/ds_decoder.h"
#include "as/vantor/asproxy/media/ds_frame_decoder.h"

namespace Orrery {

namespace {

// Adapts CDSDecoder to the interface the channel uses. It adds no state or lock, since the
// embedded decoder locks each operation itself.
class DSDecoderSeam final : public IDSFrameDecoder {
public:
    // Only the value 1 selects the mobile profile; 0, 2 or -1 all give the desktop one.
    bool Init(int32_t mobile, IDSDecoderSink* sink) override { return decoder_.Init(mobile == 1, sink); }
    void Uninit() override { decoder_.Uninit(); }
    bool Decode(const ShareFrameRecord& frame, IContainer** out, bool* key_frame_needed, uint32_t* width,
                uint32_t* height) override {
        // The decoder writes the size only on success, so starting at 0 makes a refused frame
        // report 0 x 0.
        int32_t w = 0, h = 0;
        const bool ok = decoder_.Decode(frame, out, key_frame_needed, &w, &h);
        if (width != nullptr) *width = static_cast<uint32_t>(w);
        if (height != nullptr) *height = static_cast<uint32_t>(h);
        return ok;
    }
    bool CheckReference(const ShareFrameRecord& frame) override { return decoder_.CheckReference(frame); }
    bool GetReferenceState(uint16_t* last_good) override { return decoder_.GetReferenceState(last_good); }
    bool GetDecodeState(uint8_t* layer, uint16_t* number) override { return decoder_.GetDecodeState(layer, number); }

private:
    CDSDecoder decoder_;
};

}  // namespace

std::unique_ptr<IDSFrameDecoder> MakeDSDecoderSeam() { return std::make_unique<DSDecoderSeam>(); }

}  // namespace Orrery
