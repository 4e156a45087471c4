// The application-share render object: a shared screen's frame and, on top of
// it, the sharer's cursor. Like the other render objects it re-creates its
// draw pictures only when the frame's shape changes, uploads pixels only when
// the buffer (or its sequence number) changed and re-sets a destination only
// when a rectangle moved. The cursor is converted to 32-bit pixels in a
// buffer the object owns.
//
// Threads: no locks; used under the owning renderer's lock on the drawing thread.
#pragma once

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/render_objects.h"

namespace Orrery {

// Draw format of an application-share frame format; -1 for the others.
int32_t DrawFormatOfASFrame(int32_t as_format);

class CRenderAsFrame final : public CKplUnknown, public IRenderAsFrame, public CRenderObjectBase {
public:
    explicit CRenderAsFrame(CRenderContext* context);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // The frame, then (only with a frame picture) the cursor.
    ErrorCode Draw() override;
    ErrorCode SetFrame(IContainer* frame, bool blend, int32_t content_hint, const OrreryRect* src,
                       const OrreryRect* dst) override;
    ErrorCode Clear() override;
    ErrorCode SetCursor(IContainer* cursor, const OrreryRect* src, const OrreryRect* dst) override;
    ErrorCode ClearCursor() override;

    void ReleaseDeviceObjects() override;

    bool HasCursorPicture() const { return cursor_picture_ != nullptr; }

private:
    com_ptr<IContainer> frame_;
    int32_t content_hint_ = 0;
    OrreryRect src_;
    OrreryRect dst_;
    bool blend_ = false;
    com_ptr<IContainer> cursor_;
    OrreryRect cursor_src_;
    OrreryRect cursor_dst_;
    std::vector<uint8_t> cursor_pixels_;
    com_ptr<IDrawPicture> cursor_picture_;
};

// The same class in plain and Windows render contexts (see render_objects.h).
using CRenderAsFrameWin = CRenderAsFrame;

}  // namespace Orrery
