// The application-share sub-renderer of a wall: shows a shared screen and the
// sharer's cursor in its inner window. It places the cursor on the picture,
// can scroll a scaled-up picture so the cursor stays in view, and decides
// through the share presenter the size at which the screen is drawn (the
// wall's window asks it through a draw-to proxy).
//
// Threads: ReceiveCursorData and ReceiveASData come from the upstream's delivering
// thread, the setters from any thread, GetDrawToRect from the render thread
// (and a snapshot's caller). The input lock covers the frame helper, the
// follow-cursor data and the screen's reference size; it is taken before the
// wall's locks, never after. GetDrawToRect takes no wall lock: it reads the
// reference size of the last screen frame given to the wall.
#pragma once

#include <atomic>
#include <cstdint>

#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/render/share_presenter.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"

namespace Orrery {

class CDrawToProxy;

class CASWallSubRenderer : public CKplUnknown,
                                 public CWallSubRenderer,
                                 public CASInputGuard,
                                 public CVideoSharePresent,
                                 public ICustomizedDrawToCallback,
                                 public IASWallSubRenderer,
                                 public IASInputGuard {
public:
    explicit CASWallSubRenderer(const char* helper_tag = "CASWallSubRenderer::m_asFrameHelper");
    ~CASWallSubRenderer() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // The wall's proxy for this sub-renderer's draw-to callback; disconnected
    // when this object goes.
    void SetDrawToProxy(CDrawToProxy* proxy) { proxy_ = proxy; }

    // IASInput: slot 3 the cursor data, slot 4 the screen data.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    ErrorCode ReceiveASData(IContainer* frame) override;

    // IASWallSubRenderer
    ErrorCode ClearASData() override;
    ErrorCode SetPresentMode(int32_t fitting, int32_t overflowing) override;
    ErrorCode GetPresentMode(int32_t* fitting, int32_t* overflowing) override;
    ErrorCode GetASFrameSize(int32_t* width, int32_t* height) override;
    ErrorCode SetViewportOrg(int32_t x, int32_t y) override;
    ErrorCode GetViewportOrg(int32_t* x, int32_t* y) override;
    ErrorCode SetScaleFactor(float factor) override;
    ErrorCode GetScaleFactor(float* out) override;
    ErrorCode GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2], OrreryRect* dst) override;
    ErrorCode SetFollowCursor(int32_t follow) override;
    ErrorCode ASPreferenceForVideoContent(int32_t prefer) override;

    // IASInputGuard
    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }

    // ICustomizedDrawToCallback: the presenter's rule with the reference size
    // of the screen frame last given to the wall.
    ErrorCode GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) override;

protected:
    // From here no window calls back into this object; the wall frees the
    // proxy once the live tree has run the queued destroy.
    void OnWindowDestroyQueued() override;

private:
    CDrawToProxy* proxy_ = nullptr;  // owned by the wall
    CCriticalSection input_lock_;
    CAsFrameHelper helper_;      // under input_lock_
    bool follow_ = false;        // under input_lock_
    OrreryPoint last_position_;  // under input_lock_
    std::atomic<uint64_t> reference_{0};  // width in the high half, height in the low
};

// The application-share sub-renderer of an off-screen wall.
class CMemoryASWallSubRenderer final : public CASWallSubRenderer {
public:
    CMemoryASWallSubRenderer() : CASWallSubRenderer("CMemoryASWallSubRenderer::m_asFrameHelper") {}
};

}  // namespace Orrery
