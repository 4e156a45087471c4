// Layout and format helpers of the per-window presenters: where a picture
// goes inside a target (natural size, fit, fill, stretch or a caller's rule),
// the same under a quarter turn, anchored overlay placement, proportional
// rectangle scaling, the even alignment subsampled pictures need before they
// are copied, the FOURCC codes a YUV layout can be written into, and reading
// a bitmap's pixels. All but the last are plain arithmetic.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

// Presenter frame format codes.
namespace presfmt {
inline constexpr int32_t rgb32 = 0, rgb24 = 1, rgb565 = 2, rgb555 = 3, i420 = 4, yv12 = 5, yuy2 = 6, uyvy = 7,
                         nv12 = 8, imc1 = 9, imc3 = 10, imc2 = 11, imc4 = 12, i444 = 13;
}

// Scale modes of the fit and overflow settings; any other value stretches.
namespace scalemode {
inline constexpr int32_t natural = 1, fit = 2, fill = 3, callback = 4;
}

// Writes the destination rectangle for a picture of picture[0] x picture[1]
// in a target of target[0] x target[1].
using LayoutCallback = void (*)(void* context, const int32_t* picture, const int32_t* target, OrreryRect* out);

struct LayoutParams {
    int32_t fit_mode = 0;
    int32_t overflow_mode = 0;
    float scale_factor = 1.0f;
    int32_t scroll[2] = {0, 0};
    LayoutCallback callback = nullptr;
    void* callback_context = nullptr;
};

// The first fields of an overlay description: anchors and offsets.
struct OverlayPlacement {
    uint32_t flags = 0;  // bit 0: x1 from the right, 1: x2 from the right, 2: y1 from the bottom, 3: y2 from the bottom
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// 0 none, 1 horizontal only, 2 both axes.
int32_t ChromaClass(int32_t format);

// Per axis: 0 for a negative scroll or a view larger than the content,
// content - view when the view would run past the content's end.
void ClampScrollPos(const int32_t content[2], const int32_t view[2], int32_t scroll[2]);

void FitInside(const int32_t picture[2], const OrreryRect& target, OrreryRect* out);
void FillCrop(const int32_t picture[2], const OrreryRect& target, OrreryRect* out);
void ComputeLayout(const LayoutParams& params, const OrreryRect& picture, const OrreryRect& target,
                   OrreryRect* source, OrreryRect* destination);
void MapRectForRotation(const LayoutParams& params, int32_t rotation, const OrreryRect& picture,
                        const OrreryRect& target, OrreryRect* source, OrreryRect* destination);
void PlaceOverlayRect(const OrreryRect& window, const OverlayPlacement& placement, OrreryRect* out);
// A negative or zero from-size gives the empty rectangle.
void ScaleRect(const int32_t from[2], const OrreryRect& in, const int32_t to[2], OrreryRect* out);
void GetAlignedFrameRect(int32_t format, const OrreryRect& valid, OrreryRect* source, int32_t buffer[2]);
void AlignRectsForChroma(int32_t format_a, int32_t format_b, OrreryRect* source, OrreryRect* destination,
                         int32_t size[2]);

// Whether a valid rectangle lies inside a width x height buffer (sums in 64
// bits, no negative fields).
bool ValidRectInside(const OrreryRect& valid, uint32_t width, uint32_t height);

constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
// The FOURCCs a picture of this layout can be written into, best first; 0
// for a null out or an unlisted code.
uint32_t GetFourccAliases(uint32_t fourcc, const uint32_t** out);
uint32_t GetAllYuvFourccs(const uint32_t** out);

// The bitmap's pixels in the layout `info` asks for (biSizeImage filled in),
// in a heap block the caller frees with delete[]; `kind` is 0. Null on failure.
uint8_t* GetBitmapPixels(compat::win::gdi::hbitmap bitmap, compat::win::gdi::bitmap_info* info, int32_t* kind);

// An overlay picture's pixels for a presenter's texture: the bitmap must be
// described as a DIB section or a plain bitmap; its rows come back as 32-bit
// top-down pixels (pitch 4 x width) in a block the caller frees with delete[];
// `alpha` is set for a 32-bit DIB section only. Null on failure.
uint8_t* ReadOverlayPixels(compat::win::gdi::hbitmap bitmap, int32_t* width, int32_t* height, bool* alpha);

}  // namespace Orrery
