/*
 * Turns the pictures that the shaping elements accept into I420Views, which hold pointers into
 * someone else's memory and never own it. Planar frames are viewed in place, BGR frames are
 * converted into a caller's block, and TurnPicture rotates a view into another buffer and rewrites
 * it to match. The frame, block or pad behind a view must therefore stay alive and unresized while
 * the view is in use. MakeRepeatedCopy stands apart: it works on containers, not pixels.
 */
#include "orrery/orrery/source/elements/picture_input.h"

#include <new>
#include <utility>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/video_layout.h"

namespace Orrery {

bool IsShapedInputFormat(int32_t format) {
    return format == kFormatI420 || format == kFormatYV12 || format == kFormatBGR24 || format == kFormatBGR24BottomUp;
}

// The sum is formed in 64 bits so that values near the top of the range do not wrap before the
// division: 1080 to a multiple of 16 is 1095 / 16 * 16 = 1088. The multiple must not be 0.
uint32_t RoundUpTo(uint32_t value, uint32_t multiple) {
    return static_cast<uint32_t>((uint64_t{value} + multiple - 1) / multiple * multiple);
}

// Each chroma plane takes a quarter of the luma area: for 16 x 16, U starts at 256, V at 320, and
// the picture ends at 384.
void LayI420(uint8_t* data, uint32_t stride, uint32_t rows, uint8_t** y, uint8_t** u, uint8_t** v) {
    const uint64_t area = uint64_t{stride} * rows;
    *y = data;
    *u = data + area;
    *v = data + area + area / 4;
}

I420View ViewOfPlanarFrame(IContainer* frame) {
    const OrrerySize size = GetFrameSize(frame);
    const uint8_t* data = GetFrameData(frame);
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint64_t area = uint64_t{W} * H;
    I420View p;
    p.y = data, p.u = data + area, p.v = data + area + area / 4;
    p.stride_y = static_cast<int32_t>(W), p.stride_uv = static_cast<int32_t>(W / 2);
    if (GetFrameFormatValue(frame) == kFormatYV12) std::swap(p.u, p.v);
    p.width = W, p.height = H;
    p.rect = GetFrameRect(frame);
    return p;
}

bool ConvertBgr24Frame(CVideoProcess& process, IContainer* frame, CHeapMem& block, I420View* out) {
    const OrrerySize size = GetFrameSize(frame);
    const uint8_t* data = GetFrameData(frame);
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    // A 1921x1081 frame gets a 1936x1088 destination, while only 1920x1080 of it is converted.
    const uint32_t pw = RoundUpTo(W, 16), ph = RoundUpTo(H, 16), we = W & ~1u, he = H & ~1u;
    if (data == nullptr || we == 0 || he == 0 || !block.Resize(uint64_t{pw} * ph * 3 / 2)) return false;
    uint8_t *y, *u, *v;
    LayI420(block.Data(), pw, ph, &y, &u, &v);
    const uint64_t row = Stride24(W);
    const uint8_t* top = data;
    int64_t stride = static_cast<int64_t>(row);
    // For rows stored bottom-up the walk starts at the last stored row, which is the top of the
    // picture, and steps backwards. With an odd height it is thus still the picture's bottom row
    // that is left out.
    if (GetFrameFormatValue(frame) == kFormatBGR24BottomUp) top = data + row * (H - 1), stride = -stride;
    constexpr int32_t kVideoRangeMode = 1;
    if (!process.ConvertColor_500_A(top, static_cast<int32_t>(stride), kVideoRangeMode, y, u, v,
                                    static_cast<int32_t>(pw), static_cast<int32_t>(pw / 2), we, he)) {
        return false;
    }
    OrreryRect inside;
    if (!Intersect(GetFrameRect(frame), OrreryRect{0, 0, static_cast<int32_t>(we), static_cast<int32_t>(he)},
                   &inside)) {
        return false;
    }
    *out = I420View{y, u, v, static_cast<int32_t>(pw), static_cast<int32_t>(pw / 2), pw, ph, inside};
    return true;
}

// Turning by 90 degrees swaps the sides but not their product, so one size serves every angle:
// 1920x1080 needs 1920 * 1088 * 3 / 2 = 3133440 bytes.
uint64_t TurnedBytes(const I420View& p) {
    return uint64_t{RoundUpTo(p.width, 16)} * RoundUpTo(p.height, 16) * 3 / 2;
}

bool TurnPicture(CVideoProcess& process, int32_t degrees, CHeapMem& pad, uint8_t* dst, I420View* p) {
    const uint32_t pw = RoundUpTo(p->width, 16), ph = RoundUpTo(p->height, 16);
    // From here on the view may point into pad, and it stays that way if the turn below fails.
    if (pw != p->width || ph != p->height) {
        if (!pad.Resize(uint64_t{pw} * ph * 3 / 2)) return false;
        uint8_t *y, *u, *v;
        LayI420(pad.Data(), pw, ph, &y, &u, &v);
        CopyI420(p->y, p->u, p->v, p->stride_y, p->stride_uv, p->stride_uv, y, u, v, static_cast<int32_t>(pw),
                 static_cast<int32_t>(pw / 2), static_cast<int32_t>(pw / 2), p->width, p->height);
        *p = I420View{y, u, v, static_cast<int32_t>(pw), static_cast<int32_t>(pw / 2), pw, ph, p->rect};
    }
    auto tw = static_cast<int32_t>(pw), th = static_cast<int32_t>(ph);
    OrreryRect rect = p->rect;
    // The rectangle is mapped against the padded size, since padding moves with the picture: when
    // 1920x1080 is turned by 90 degrees, the 8 padding rows at the bottom end up at the left edge.
    Rotate(degrees, &tw, &th, &rect);
    uint8_t *y, *u, *v;
    LayI420(dst, static_cast<uint32_t>(tw), static_cast<uint32_t>(th), &y, &u, &v);
    if (!process.Process2_500(degrees, p->y, p->u, p->v, p->stride_y, p->stride_uv, pw, ph, y, u, v, tw, tw / 2,
                              static_cast<uint32_t>(tw), static_cast<uint32_t>(th))) {
        return false;
    }
    *p = I420View{y, u, v, tw, tw / 2, static_cast<uint32_t>(tw), static_cast<uint32_t>(th), rect};
    return true;
}

bool MakeRepeatedCopy(IContainer* held, IContainer* frame, IContainer** out) {
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return false;
    com_ptr<IContainer> repeat(made);
    // The held items are copied first, so the new time stamp and the flag replace whatever the
    // held frame carried; the lock comes after the last write.
    if (Failed(held->CopyAllItemsTo(made)) || !SetFrameInt_69DF7BB1(made, GetFrameInt_69DF7BB1(frame)) ||
        Failed(made->SetBool(key::video_repeated, true))) {
        return false;
    }
    made->LockStore();
    *out = repeat.detach();
    return true;
}

}  // namespace Orrery
