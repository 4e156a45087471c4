// The memory wall renderer: the wall of inner windows (wall_renderer_base.h)
// composed into I420 pictures in memory instead of a window. Each drawing's
// canvas leaves on the video output pin as a new frame, stamped with the
// shared clock's reading just after the drawing; with nothing connected the
// picture is dropped. There is no window and no device to recover.
//
// Threads (besides the base's): the downstream element's code runs inside
// Receive on the worker thread while the output's lock is held; Connect and
// Disconnect take the same lock, so a disconnect waits for a delivery.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

class CMemoryWallRenderer final : public CWallRendererBase, public IVideoOutput, private CVideoOutput {
public:
    CMemoryWallRenderer() = default;
    ~CMemoryWallRenderer() override;

    // Takes the rectangle (its origin becomes (0, 0)), the shared clock, the
    // memory render context and the root window, then starts the worker.
    bool Init(const OrreryRect* rect);

    // IKplUnknown, IWallRenderer, IVideoOutput.
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IWallRenderer: the origin becomes (0, 0); width and height are taken
    // as they are (the canvas rounds them down to even at its next picture).
    ErrorCode SetRect(const OrreryRect* rect) override;

    // IVideoOutput: one downstream input at a time.
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    OrreryRect WallRect();

private:
    CWallSubRenderer* NewVideoSubRenderer() override;
    CASWallSubRenderer* NewASSubRenderer() override;
    void DrawOnce() override;

    com_ptr<IClock> clock_;
};

// Factory slot 84: 0x80000003 for a null `out`, 0x80000002 out of memory,
// 0x80000001 when initialisation fails.
ErrorCode CreateMemoryWallRenderer(const OrreryRect* rect, IWallRenderer** out);
// Installs the factory's memory wall creator (the creation arguments' rectangle).
void RegisterMemoryWallRendererElement();

}  // namespace Orrery
