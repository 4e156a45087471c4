// CNDIRender: a sink with a video and an audio input that publishes the
// graph's pictures (brought to I420) and sound as an NDI source through the
// media-AI module's sender. Made by its creation function only.
//
// Threads: video and audio arrive on their upstreams' threads; both call
// the one sender, whose fields do not change after creation.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"
#include "orrery/orrery/source/elements/lum_process_ndi.h"

namespace Orrery {

class CNDIRender final : public CKplUnknown, public CLumProcess_NDI {
public:
    // 0x80000003 null out; 0x80000002 no memory; 0x80000001 when the sender
    // cannot be opened (a and b go to it unchanged).
    static ErrorCode Create(int32_t a, int32_t b, IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;

    // 0x80000003 invalid frame; 0x80000001 conversion or send failed.
    ErrorCode ReceiveVideoFrame(IContainer* frame);
    // 0x80000003 missing attributes, an empty buffer, no channels or fewer
    // than 8 bits; 0x80000001 send failed or a sample size not sent.
    ErrorCode ReceiveAudioFrame(IContainer* frame);

private:
    CNDIRender();
    ~CNDIRender() override;

    // The input sides, forwarding their unknown to the element.
    class VideoPart final : public IVideoInput, public IVideoInputGuard {
    public:
        explicit VideoPart(CNDIRender& owner) : owner_(owner) {}
        ErrorCode QueryInterface(const IID& iid, void** out) override { return owner_.QueryInterface(iid, out); }
        uint32_t AddRef() override { return owner_.AddRef(); }
        uint32_t Release() override { return owner_.Release(); }
        ErrorCode Receive(IContainer* frame) override { return owner_.ReceiveVideoFrame(frame); }
        ErrorCode OnConnect() override { return guard_.OnConnect(); }
        ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }

    private:
        CNDIRender& owner_;
        CVideoInputGuard guard_;
    };
    class AudioPart final : public IAudioInput, public IAudioInputGuard {
    public:
        explicit AudioPart(CNDIRender& owner) : owner_(owner) {}
        ErrorCode QueryInterface(const IID& iid, void** out) override { return owner_.QueryInterface(iid, out); }
        uint32_t AddRef() override { return owner_.AddRef(); }
        uint32_t Release() override { return owner_.Release(); }
        ErrorCode Receive(IContainer* frame) override { return owner_.ReceiveAudioFrame(frame); }
        ErrorCode OnConnect() override { return guard_.OnConnect(); }
        ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }

    private:
        CNDIRender& owner_;
        CAudioInputGuard guard_;
    };

    VideoPart video_{*this};
    AudioPart audio_{*this};
    CConvert2I420 m_cvtI420{"CNDIRender::m_cvtI420"};
};

}  // namespace Orrery
