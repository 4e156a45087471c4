// The renderer framework's interfaces: render contexts (the scene side of one
// drawing target), the render objects they create, and the plain interfaces
// between Windows render contexts and their objects.
//
// Threads: render contexts and objects have no locks of their own beyond a
// context's object-list lock; they are used under the owning renderer's lock
// on the thread that draws.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/windows/draw_contracts.h"

namespace Orrery {

inline constexpr IID IID_IRenderContext{0x5BEF6F61, 0xF21E, 0x479C, {0xB6, 0x48, 0xAE, 0x22, 0xC8, 0xC4, 0x0E, 0x6E}};
inline constexpr IID IID_IRenderContextAccel{0x2700E47E, 0xF03D, 0x4F3C, {0xA0, 0xB3, 0x77, 0x4E, 0x6C, 0xDE, 0x1D, 0x27}};
inline constexpr IID IID_IRenderContextWin{0x63998204, 0x42ED, 0x47FB, {0xAB, 0xDC, 0x24, 0xA0, 0x63, 0xBC, 0x0B, 0x08}};
inline constexpr IID IID_IRenderContextMemory{0xCC0D70CA, 0xFCF7, 0x4B88, {0xA8, 0x8E, 0xB1, 0x6C, 0xBD, 0x94, 0x59, 0xD0}};
inline constexpr IID IID_IRenderObj{0xE0D0574D, 0x7F38, 0x4305, {0x91, 0x8A, 0xED, 0x81, 0x15, 0x2F, 0x01, 0xDB}};
inline constexpr IID IID_IRenderPicture{0xE78D9588, 0x68AF, 0x47FF, {0x9E, 0x3E, 0xED, 0x9C, 0xBD, 0xD8, 0x10, 0xF0}};
inline constexpr IID IID_IRenderFrame{0x75C3DA2F, 0x6D51, 0x4977, {0xB0, 0xC3, 0x3E, 0xC3, 0xAB, 0x0B, 0x01, 0xB0}};
inline constexpr IID IID_IRenderFrame2{0xE6D41493, 0xA3C6, 0x4BA2, {0xA8, 0x3E, 0xBD, 0xEF, 0x76, 0xE1, 0x8B, 0xEE}};
inline constexpr IID IID_IRenderColor{0x745C3688, 0x7496, 0x48E7, {0xA6, 0xC4, 0x2B, 0x1B, 0x7D, 0x33, 0x59, 0x8E}};
inline constexpr IID IID_IRenderAsFrame{0xFCCFB6BB, 0x5ECE, 0x429D, {0x8A, 0xE5, 0xAB, 0x53, 0x2F, 0xB4, 0x1E, 0xCE}};

// Four bytes in memory order R, G, B, A (0xAABBGGRR as a little-endian word).
struct OrreryColor {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const OrreryColor&, const OrreryColor&) = default;
};
static_assert(sizeof(OrreryColor) == 4);

class IRenderObj : public IKplUnknown {
public:
    virtual ErrorCode Draw() = 0;

protected:
    ~IRenderObj() = default;
};

class IRenderPicture : public IRenderObj {
public:
    virtual ErrorCode SetPicture(IContainer* picture, bool blend, uint8_t alpha, const OrreryRect* src,
                                 const OrreryRect* dst) = 0;
    virtual ErrorCode Clear() = 0;

protected:
    ~IRenderPicture() = default;
};

class IRenderFrame : public IRenderObj {
public:
    virtual ErrorCode SetFrame(IContainer* frame, bool blend, bool flip_vertical, bool mirror_horizontal,
                               const OrreryRect* src, const OrreryRect* dst) = 0;
    virtual ErrorCode Clear() = 0;

protected:
    ~IRenderFrame() = default;
};

class IRenderFrame2 : public IRenderFrame {
public:
    virtual ErrorCode SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t mask_offset,
                                       bool flip_vertical, bool mirror_horizontal, const OrreryRect* src,
                                       const OrreryRect* dst) = 0;

protected:
    ~IRenderFrame2() = default;
};

class IRenderColor : public IRenderObj {
public:
    virtual ErrorCode SetColor(const OrreryColor* color, bool blend, const OrreryRect* dst) = 0;
    virtual ErrorCode Clear() = 0;

protected:
    ~IRenderColor() = default;
};

// Application-share frames with their cursor.
class IRenderAsFrame : public IRenderObj {
public:
    virtual ErrorCode SetFrame(IContainer* frame, bool blend, int32_t content_hint, const OrreryRect* src,
                               const OrreryRect* dst) = 0;
    virtual ErrorCode Clear() = 0;
    virtual ErrorCode SetCursor(IContainer* cursor, const OrreryRect* src, const OrreryRect* dst) = 0;
    virtual ErrorCode ClearCursor() = 0;

protected:
    ~IRenderAsFrame() = default;
};

class IRenderContext : public IKplUnknown {
public:
    virtual ErrorCode SetRect(const OrreryRect* rect) = 0;
    virtual ErrorCode CreateFrame(IRenderFrame** out) = 0;
    virtual ErrorCode CreateFrame2(IRenderFrame2** out) = 0;
    virtual ErrorCode CreateAsFrame(IRenderAsFrame** out) = 0;
    virtual ErrorCode CreatePicture(IRenderPicture** out) = 0;
    virtual ErrorCode CreateColor(IRenderColor** out) = 0;
    virtual ErrorCode FillRect(const OrreryRect* rect, const OrreryColor* color) = 0;
    virtual ErrorCode SetClipRect(const OrreryRect* rect) = 0;
    virtual ErrorCode BeginFrame() = 0;
    virtual ErrorCode Present() = 0;

protected:
    ~IRenderContext() = default;
};

class IRenderContextAccel : public IKplUnknown {
public:
    // 0 when the draw context takes hardware frames, 1 otherwise.
    virtual ErrorCode QueryAccelSupport() = 0;
    virtual ErrorCode GetAdapterInfo(uint32_t* high, uint32_t* low) = 0;

protected:
    ~IRenderContextAccel() = default;
};

// Device states the renderers read: 0 draw now; 1 cannot draw now, skip;
// 2 lost, reset on the window's thread; 3 (flip mode) must be re-created.
class IRenderContextWin : public IKplUnknown {
public:
    virtual ErrorCode Recover() = 0;
    virtual ErrorCode GetDeviceState(int32_t* state) = 0;
    virtual ErrorCode OnDisplayChange() = 0;
    virtual ErrorCode SetRenderMethod(int32_t method) = 0;
    virtual ErrorCode IsAccelerated(int32_t* accelerated) = 0;

protected:
    ~IRenderContextWin() = default;
};

class IRenderContextMemory : public IKplUnknown {
public:
    // A copy of the composed picture as a new DIB section (the caller owns it).
    virtual ErrorCode GetBitmap(HBITMAP* out) = 0;

protected:
    ~IRenderContextMemory() = default;
};

// Implemented by the Windows render objects.
class IRenderObjWin {
public:
    virtual void ReleaseDeviceObjects() = 0;
    virtual bool RestoreDeviceObjects() = 0;

protected:
    ~IRenderObjWin() = default;
};

// Reached through a render object's back pointer to its Windows context.
class IRenderCtxWin_ObjMgr {
public:
    virtual void RegisterObject(int32_t list, IRenderObjWin* object) = 0;
    virtual void UnregisterObject(int32_t list, IRenderObjWin* object) = 0;

protected:
    ~IRenderCtxWin_ObjMgr() = default;
};

// Object lists of a Windows render context.
namespace objlist {
inline constexpr int32_t pictures = 0, frames = 1, colors = 2;
}

}  // namespace Orrery
