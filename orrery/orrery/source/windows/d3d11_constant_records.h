// The constant-buffer records of the Direct3D 11 quad vertex program, 16
// bytes each: the canvas (the render target's size) bound in slot 0 and the
// picture's placement on it bound in slot 1. The records and their fields
// carry the program's own names, as the platform records do.
#pragma once

namespace Orrery {

// Slot 0: the render target's width and height in pixels, then two zeros.
struct cbCanvasInfo {
    float sizeCanvas[2] = {0, 0};
    float unused[2] = {0, 0};
};
static_assert(sizeof(cbCanvasInfo) == 16);

// Slot 1: the destination rectangle in canvas pixels: its top-left corner,
// then its width and height.
struct cbPicInfo {
    float posPic[2] = {0, 0};
    float sizePic[2] = {0, 0};
};
static_assert(sizeof(cbPicInfo) == 16);

inline cbCanvasInfo CanvasInfo(int w, int h) {
    cbCanvasInfo c;
    c.sizeCanvas[0] = static_cast<float>(w);
    c.sizeCanvas[1] = static_cast<float>(h);
    return c;
}

inline cbPicInfo PicInfo(int x, int y, int w, int h) {
    cbPicInfo p;
    p.posPic[0] = static_cast<float>(x);
    p.posPic[1] = static_cast<float>(y);
    p.sizePic[0] = static_cast<float>(w);
    p.sizePic[1] = static_cast<float>(h);
    return p;
}

}  // namespace Orrery
