/*
 * Converts rectangles between a signed-size form and an edge form, and builds unit-square
 * transforms from rotation codes and mirror flags. A negative size marks a mirrored axis whose
 * origin is its last pixel, hence the shifts by one. The inverse transform reuses the forward
 * builder with adjusted arguments.
 */
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

void OrreryRectToRECT(const OrreryRect& in, RECT* out) {
    // With x = 9 and width = -10 the edges become left 10 and right 0, which RECTToOrreryRect
    // turns back into x = 9.
    if (in.width < 0) {
        out->left = in.x + 1;
        out->right = in.x + 1 + in.width;
    } else {
        out->left = in.x;
        out->right = in.x + in.width;
    }
    if (in.height < 0) {
        out->top = in.y + 1;
        out->bottom = in.y + 1 + in.height;
    } else {
        out->top = in.y;
        out->bottom = in.y + in.height;
    }
}

void RECTToOrreryRect(const RECT& in, OrreryRect* out) {
    out->x = in.left;
    out->width = in.right - in.left;
    out->y = in.top;
    out->height = in.bottom - in.top;
    if (out->width < 0) out->x = in.left - 1;
    if (out->height < 0) out->y = in.top - 1;
}

void ApplyMirrorToRect(int32_t horizontal, int32_t vertical, OrreryRect* rect) {
    if (horizontal == 1) {
        rect->x = rect->x + rect->width - 1;
        rect->width = -rect->width;
    }
    if (vertical == 1) {
        rect->y = rect->y + rect->height - 1;
        rect->height = -rect->height;
    }
}

int32_t BuildRotationXform(int32_t rotation, int32_t horizontal, int32_t vertical, XFORM* out) {
    XFORM turn;
    switch (rotation) {
        case 1: turn = {0, 1, -1, 0, 1, 0}; break;
        case 2: turn = {-1, 0, 0, -1, 1, 1}; break;
        case 3: turn = {0, -1, 1, 0, 0, 1}; break;
        default: break;
    }
    XFORM mirror;
    if (horizontal == 1) mirror.m11 = -1, mirror.dx = 1;
    if (vertical == 1) mirror.m22 = -1, mirror.dy = 1;
    // The turn acts first and the mirror second, so the flags refer to the axes of the already
    // turned picture.
    return compat::win::gdi::combine_transform(out, &turn, &mirror) ? 1 : 0;
}

int32_t BuildInverseRotationXform(int32_t rotation, int32_t horizontal, int32_t vertical, XFORM* out) {
    // Moving a mirror past a quarter turn swaps its axis; codes 0 and 2 are their own inverse,
    // with or without mirrors.
    if (rotation == 1 || rotation == 3) return BuildRotationXform(rotation == 1 ? 3 : 1, vertical, horizontal, out);
    return BuildRotationXform(rotation, horizontal, vertical, out);
}

float GetDownscaleRatio(int32_t rotation, const int32_t size[2], const int32_t dstSize[2]) {
    const bool upright = (rotation & ~2) == 0;
    const float dw = static_cast<float>(upright ? dstSize[0] : dstSize[1]);
    const float dh = static_cast<float>(upright ? dstSize[1] : dstSize[0]);
    // An upright 1920x1080 picture shown in 960x270 has ratios 2 and 4, so the result is 2.
    const float rx = static_cast<float>(size[0]) / dw, ry = static_cast<float>(size[1]) / dh;
    return rx > ry ? ry : rx;
}

}  // namespace Orrery
