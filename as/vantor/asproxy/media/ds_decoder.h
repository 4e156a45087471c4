// The screen-share decoders of the desktop-share stream (CDSDecoder, which
// the receive channel embeds) and of the video profiles (CASVideoDecoder):
// one assembled frame in, at most one decoded picture out, wrapped without a
// copy into a frame container. The codec writes into pool buffers this object
// lends it; the container holds the same buffer.
//
// Threads: Init, Uninit, Decode, CheckReference and the state getters take
// the decoder's lock; the receive channel calls CheckReference from its task
// worker and Decode from its video thread. The codec callbacks (picture
// memory, events) take no decoder lock: the picture memory has a lock of its
// own, and the event sink is set before decoding starts.
#pragma once

#include <cstdint>

#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "as/vantor/asproxy/media/share_decoder_common.h"
#include "codec/util/decoder_api.h"
#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

// The part both decoders share; not used on its own.
class CShareStreamDecoder : public ns_util::rvcIEventCallBack, public ns_util::rvcIBufferCallBack {
public:
    ~CShareStreamDecoder() override;
    CShareStreamDecoder(const CShareStreamDecoder&) = delete;
    CShareStreamDecoder& operator=(const CShareStreamDecoder&) = delete;

    // Creates the decoder (mobile selects the mobile profile). False on any
    // failure; what was made stays until Uninit.
    bool Init(bool mobile, IDSDecoderSink* sink);
    void Uninit();

    // True with a new frame container (one reference for the caller) when a
    // picture came out. `key_frame_needed` is set when the frame was refused
    // while waiting for a key frame or the codec failed severely.
    bool Decode(const ShareFrameRecord& frame, IContainer** out, bool* key_frame_needed, int32_t* width,
                int32_t* height);
    // Whether the frame's reference decoded; records the frame.
    bool CheckReference(const ShareFrameRecord& frame);
    // The has-good-frame flag and the last good frame number.
    bool GetReferenceState(uint16_t* last_good);
    // The decoding flag with the last frame's layer and number.
    bool GetDecodeState(uint8_t* layer, uint16_t* number);

    // Picture memory for the codec.
    ns_util::rvcResult Alloc(void** data, int32_t* flag, int32_t size, int32_t alignment) override;
    ns_util::rvcResult AddRef(void* data) override;
    ns_util::rvcResult Release(void* data) override;
    // Codec text events become "<text>_<last frame number>" for the sink.
    int32_t OnEvent(int32_t type, void* data) override;

    // For tests: buffers currently lent to the codec.
    size_t LentPictureCount() { return memory_.LentCount(); }

protected:
    enum class Variant { desktop, video };
    explicit CShareStreamDecoder(Variant variant);

    Variant variant_;
    mutable CCriticalSection lock_;
    uint8_t decoding_ VANTOR_GUARDED_BY(lock_) = 0;
    uint8_t last_layer_ VANTOR_GUARDED_BY(lock_) = 0;
    uint16_t last_number_ VANTOR_GUARDED_BY(lock_) = 0;
    ns_util::rvcIDecoder* decoder_ VANTOR_GUARDED_BY(lock_) = nullptr;
    CRvcWrapper* binding_ VANTOR_GUARDED_BY(lock_) = nullptr;
    IDSDecoderSink* sink_ VANTOR_GUARDED_BY(lock_) = nullptr;
    SharePictureMemory memory_;  // its own lock
    uint32_t output_counter_ VANTOR_GUARDED_BY(lock_) = 0;
    uint8_t wait_for_key_ VANTOR_GUARDED_BY(lock_) = 0;
    ShareReferenceList references_ VANTOR_GUARDED_BY(lock_);
    // The bits-information answer of the codec to Control 0x70000017.
    void* control_output_ VANTOR_GUARDED_BY(lock_) = nullptr;

private:
    void UninitLocked() VANTOR_REQUIRES(lock_);
};

class CDSDecoder final : public CShareStreamDecoder {
public:
    using IDSDecoderSink = Orrery::IDSDecoderSink;
    CDSDecoder() : CShareStreamDecoder(Variant::desktop) {}
};

class CASVideoDecoder final : public CShareStreamDecoder {
public:
    CASVideoDecoder() : CShareStreamDecoder(Variant::video) {}

    // True for a self-contained key frame, an empty reference list, or a
    // frame number the list does not hold.
    bool IsNewFrame(const ShareFrameRecord& frame);
    // The first value of decoder parameter 10 (picture memory).
    bool GetPictureMemory(int32_t* value);
    // Asks the codec for the bits information of one unit (Control
    // 0x70000017); the answer stays in the control output.
    ns_util::rvcResult ControlUnit(const uint8_t* data, uint32_t length);
    void* ControlOutput() const {
        CAutoLock hold(lock_);
        return control_output_;
    }
    ns_util::rvcResult SetDecoderName(const char* text);
};

}  // namespace Orrery
