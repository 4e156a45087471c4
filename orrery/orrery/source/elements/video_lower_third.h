// CVideoLowerThird: draws a fixed overlay picture (a caption band, a logo)
// onto every frame that passes. The picture (a GDI bitmap, read as BGRA) and
// its four style values (left, top, right, bottom as fractions of the frame)
// go to the image-processing service once, at creation; each frame is then
// turned into an I420 copy this element owns, the overlay is drawn into the
// copy in place and the copy is delivered. The incoming frame is never
// written; when drawing fails it passes unchanged.
//
// Threads: no lock of its own; Receive runs on the upstream's thread and
// draws there.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"

namespace Orrery {

class CVideoLowerThird final : public CKplUnknown,
                               public IVideoInput,
                               public IVideoInputGuard,
                               public IVideoOutput,
                               private CVideoInputGuard,
                               private CVideoOutput,
                               private CConvert2I420 {
public:
    // Its IKplUnknown with one reference. 0x80000003 for a null `out`;
    // 0x80000001 when the bitmap cannot be read or the service refuses the
    // overlay.
    static ErrorCode Create(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3,
                            IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for a frame that is not a valid memory frame; else 0, the
    // drawn copy or (when drawing fails) the frame itself delivered.
    ErrorCode Receive(IContainer* frame) override;
    // New style values for the overlay.
    bool SetStyle(float s0, float s1, float s2, float s3);

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoLowerThird();
    ~CVideoLowerThird() override;
    bool SetOverlay(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3);
    bool SetOverlayImage(compat::win::gdi::hbitmap image);
    bool Draw(IContainer* frame, IContainer** out);
};

}  // namespace Orrery
