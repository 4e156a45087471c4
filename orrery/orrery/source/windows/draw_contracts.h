// The contracts every draw back-end implements: a draw context owns the
// drawing surface of one target and makes draw pictures, one per frame layout,
// which upload a frame and draw it into a destination rectangle.
//
// Threads: a draw context and its pictures have no locks; they are used by
// the one thread that draws the target, under the owning renderer's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

inline constexpr IID IID_IDrawContext{0xC6272AA2, 0xA36B, 0x469D, {0xBC, 0x10, 0x5F, 0xB7, 0xCD, 0x0F, 0x12, 0x10}};
inline constexpr IID IID_IDrawContextD3d11{0xBB923CE3, 0x6178, 0x43AB, {0x82, 0x4B, 0xBE, 0x21, 0xC4, 0x3B, 0x9E, 0xA7}};
inline constexpr IID IID_IDrawContextD3d9{0x440F6364, 0xA353, 0x4792, {0x99, 0xB2, 0xB5, 0x66, 0x02, 0x73, 0xD9, 0x46}};
inline constexpr IID IID_IDrawContextGDI{0x13445C70, 0xC889, 0x4846, {0x81, 0x15, 0x25, 0x08, 0x73, 0xCA, 0xE0, 0xB0}};
inline constexpr IID IID_IDrawContextAccel{0xF21AEF4C, 0x06BE, 0x46CB, {0x9E, 0xAC, 0x86, 0x09, 0xC6, 0x23, 0xAC, 0xFE}};
inline constexpr IID IID_IDrawContext_AlphaMaskSupport{
    0x03FBE7B6, 0x2B62, 0x481F, {0xAE, 0xE1, 0x4B, 0x70, 0xB7, 0x26, 0x0E, 0x16}};
inline constexpr IID IID_IDrawPicture{0x1175CA22, 0x850C, 0x4246, {0x9F, 0x97, 0xC1, 0x89, 0x68, 0xD0, 0xD6, 0x50}};
inline constexpr IID IID_IDrawPicture_AlphaMask{0x100CBB35, 0x9BE2, 0x4DA5, {0x8F, 0xE2, 0x55, 0xC5, 0xE6, 0x44, 0xB3, 0xD7}};

using HBITMAP = compat::win::gdi::hbitmap;

// Frame layouts a picture takes (bytes in memory order; planes tightly packed).
namespace drawfmt {
inline constexpr int32_t bgrx32 = 1;        // B, G, R, A with alpha ignored
inline constexpr int32_t bgr24 = 2;         // rows top-down
inline constexpr int32_t bgr24_bottom_up = 3;
inline constexpr int32_t bgra32 = 4;        // straight alpha
inline constexpr int32_t pbgra32 = 5;       // premultiplied alpha
inline constexpr int32_t i420 = 6;          // Y, U, V
inline constexpr int32_t yv12 = 7;          // Y, V, U
inline constexpr int32_t yuy2 = 8;          // Y0 U Y1 V
inline constexpr int32_t uyvy = 9;          // U Y0 V Y1
inline constexpr int32_t nv12 = 10;
inline constexpr int32_t i444 = 11;
inline constexpr int32_t i420a = 12;        // 4:2:0 plus a full-size alpha plane
inline constexpr int32_t first = 1, last = 12;
}  // namespace drawfmt

// Colour range of CreatePicture: 2 limited-range YUV, anything else full range.
inline constexpr int32_t kColorRangeLimited = 2;

// Update modes and processing types of CreatePicture.
namespace drawupdate {
inline constexpr int32_t staged = 0, dynamic = 1;
}
namespace drawproc {
inline constexpr int32_t none = 0, dcc_upsample = 1, mipmap = 2, custom_filter = 3, mipmap_custom = 4;
}

class IDrawPicture : public IKplUnknown {
public:
    // Pixels laid out as the format code and the creation size say (for
    // hardware frames: the record the context's accelerated pictures read).
    virtual void UpdateData(const uint8_t* data) = 0;
    // The same with the frame's byte length, for pictures that check a frame
    // against their layout (the others take the data as UpdateData does).
    virtual void UpdateDataSized(const uint8_t* data, size_t length) {
        static_cast<void>(length);
        UpdateData(data);
    }
    // Bit 3 (8) asks a directional-upsampling picture to upsample; others ignore it.
    virtual void SetFlags(int32_t flags) = 0;
    // Rotation 0..3 (quarter turns clockwise), flipRows exchanges top and
    // bottom, flipColumns left and right; constant opacity; target rectangle.
    virtual void SetDest(const OrreryRect* source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                         const OrreryRect* destination) = 0;
    virtual void SetBlend(bool on) = 0;
    virtual void Draw() = 0;

protected:
    ~IDrawPicture() = default;
};

class IDrawPicture_AlphaMask : public IKplUnknown {
public:
    virtual void UpdateAlphaMask(const uint8_t* mask) = 0;
    // The same with the mask's byte length, for pictures that check a mask
    // against their size (the others take the mask as UpdateAlphaMask does).
    virtual void UpdateAlphaMaskSized(const uint8_t* mask, size_t length) {
        static_cast<void>(length);
        UpdateAlphaMask(mask);
    }

protected:
    ~IDrawPicture_AlphaMask() = default;
};

class IDrawContext : public IKplUnknown {
public:
    virtual ErrorCode SetRect(const OrreryRect* rect) = 0;
    virtual ErrorCode CreatePicture(int32_t format, int32_t color_range, const int32_t size[2],
                                    const OrreryRect* source_rect, int32_t update_mode, int32_t processing,
                                    IDrawPicture** out) = 0;
    // rgb: R, G, B (the first three bytes of an OrreryColor).
    virtual ErrorCode FillRect(const OrreryRect* rect, const uint8_t rgb[3]) = 0;
    virtual ErrorCode SetClipRect(const OrreryRect* rect) = 0;
    virtual ErrorCode BeginDraw() = 0;
    // 0; 1 the context must be revalidated (sticky); 0x80000001 failed.
    virtual ErrorCode Present() = 0;

protected:
    ~IDrawContext() = default;
};

class IDrawContextAccel : public IKplUnknown {
public:
    virtual ErrorCode GetAdapterLuid(uint32_t* high, uint32_t* low) = 0;
    virtual ErrorCode CreateAccelPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                         const OrreryRect* source_rect, int32_t processing, IDrawPicture** out) = 0;

protected:
    ~IDrawContextAccel() = default;
};

class IDrawContext_AlphaMaskSupport : public IKplUnknown {
public:
    virtual ErrorCode CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                             const OrreryRect* source_rect, int32_t update_mode,
                                             IDrawPicture** out) = 0;

protected:
    ~IDrawContext_AlphaMaskSupport() = default;
};

// Direct3D 11 device states: 0 drawable; 1 occluded or on a monitor of
// another adapter; 2 must be re-created; 3 failed (sticky).
class IDrawContextD3d11 : public IKplUnknown {
public:
    virtual ErrorCode GetDeviceState(int32_t* state) = 0;
    virtual ErrorCode RecreateDevice() = 0;

protected:
    ~IDrawContextD3d11() = default;
};

// Direct3D 9 device states: 0 ready; 1 lost, not resettable yet, or no
// monitor; 2 the window's monitor belongs to another adapter; 3 not reset;
// 4 failed (sticky).
class IDrawContextD3d9 : public IKplUnknown {
public:
    virtual ErrorCode IsDeviceEx(int32_t* ex) = 0;
    virtual ErrorCode GetDeviceState(int32_t* state) = 0;
    virtual ErrorCode RecreateDevice() = 0;
    virtual ErrorCode ResetDevice() = 0;

protected:
    ~IDrawContextD3d9() = default;
};

class IDrawContextGDI : public IKplUnknown {
public:
    // A copy of the back buffer as a new DIB section (the caller owns it); null on failure.
    virtual HBITMAP CopyBackBuffer(HBITMAP* out) = 0;

protected:
    ~IDrawContextGDI() = default;
};

}  // namespace Orrery
