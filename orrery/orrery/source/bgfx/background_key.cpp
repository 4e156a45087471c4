/*
 * Finds the key colour of a camera frame's background. The three public requests all go through
 * Ask, which has ConvertFrameToPlanarRgb turn the frame into an upright, padded planar RGB
 * picture, hands that picture to a CVideoBackgroundExtractProcess built for the one call, and
 * copies the answer into the caller's key. The helper is itself the CVideoProcess that does the
 * colour conversion and the turn, and it keeps no picture between requests.
 */
#include "orrery/orrery/source/bgfx/background_key.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

// The block comes from aligned_alloc, so it has to go back through free; the default deleter would
// call delete on it.
void PlanarRgbPicture::Free::operator()(uint8_t* p) const { std::free(p); }

namespace {

// 1080 becomes 1088, while 1088 stays as it is.
uint32_t RoundUp16(uint32_t v) { return (v + 15) & ~15u; }

std::unique_ptr<uint8_t, PlanarRgbPicture::Free> ZeroBlock(uint64_t bytes) {
    // aligned_alloc wants a multiple of the alignment.
    const uint64_t rounded = (bytes + 31) & ~uint64_t{31};
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(32, rounded));
    // Clearing the whole block gives the padding outside the converted pixels a defined value.
    if (p != nullptr) std::memset(p, 0, rounded);
    return std::unique_ptr<uint8_t, PlanarRgbPicture::Free>(p);
}

}  // namespace

// Converts first and turns second, each step into a block of its own. `out` is assigned only after
// both have succeeded, so on false the caller's picture is as it was.
bool ConvertFrameToPlanarRgb(CVideoProcess& process, IContainer* frame, PlanarRgbPicture* out) {
    if (frame == nullptr) return false;
    const int32_t range = GetFrameInt_27A82BF8(frame);
    const int32_t rotation = GetFrameRotationValue(frame);
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return false;
    InputPlanes planes;
    CVideoProcess::CameraPicture camera;
    if (!AddressFramePlanes(frame, &planes) || !ToCameraPicture(planes, &camera)) return false;
    const auto w = static_cast<uint32_t>(planes.rect.width), h = static_cast<uint32_t>(planes.rect.height);
    const uint32_t wp = RoundUp16(w), hp = RoundUp16(h);
    const uint64_t plane = uint64_t{wp} * hp;
    // The product is formed in 64 bits, so this test sees the true size and refuses three planes
    // that together exceed the int32 range.
    if (plane * 3 > 0x7FFFFFFF) return false;
    auto block = ZeroBlock(plane * 3);
    if (!block) return false;
    uint8_t* b = block.get();
    if (!process.ConvertToRGBPlanar(range, camera, b, b + plane, b + 2 * plane, static_cast<int32_t>(wp))) {
        return false;
    }
    PlanarRgbPicture result;
    if (rotation == 0) {
        result.block = std::move(block);
        result.width = wp;
        result.height = hp;
        result.rect = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    } else {
        auto turned = ZeroBlock(plane * 3);
        if (!turned) return false;
        const bool quarter = rotation != 180;
        // A quarter turn swaps the padded sides, 1008 x 608 becoming 608 x 1008. The plane size
        // does not change, so the second block is as large as the first.
        const uint32_t tw = quarter ? hp : wp, th = quarter ? wp : hp;
        uint8_t* t = turned.get();
        if (!process.RotateRGBPlanar(rotation, b, b + plane, b + 2 * plane, static_cast<int32_t>(wp), wp, hp, t,
                                     t + plane, t + 2 * plane, static_cast<int32_t>(tw), tw, th)) {
            return false;
        }
        const auto iw = static_cast<int32_t>(w), ih = static_cast<int32_t>(h);
        const auto iwp = static_cast<int32_t>(wp), ihp = static_cast<int32_t>(hp);
        result.block = std::move(turned);
        result.width = tw;
        result.height = th;
        // Before the turn the padding lies to the right and below; it turns with the picture, so
        // the rectangle has to follow. A 1000 x 600 frame padded to 1008 x 608 gives {8, 0, 600,
        // 1000} at 90, {8, 8, 1000, 600} at 180 and {0, 8, 600, 1000} at 270.
        if (rotation == 90) result.rect = {ihp - ih, 0, ih, iw};
        if (rotation == 180) result.rect = {iwp - iw, ihp - ih, iw, ih};
        if (rotation == 270) result.rect = {0, iwp - iw, ih, iw};
    }
    *out = std::move(result);
    return true;
}

ErrorCode CVideoBackgroundExtractHelper::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundExtractHelper) return Answer(static_cast<IVideoBackgroundExtractHelper*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoBackgroundExtractHelper::DetectKeyColor(IContainer* frame, BackgroundColorKey* key) {
    return Ask(Request::automatic, frame, 0, 0, key);
}

ErrorCode CVideoBackgroundExtractHelper::DetectKeyColorStrict(IContainer* frame, BackgroundColorKey* key) {
    return Ask(Request::strict, frame, 0, 0, key);
}

ErrorCode CVideoBackgroundExtractHelper::PickKeyColor(IContainer* frame, float x, float y, BackgroundColorKey* key) {
    // The negated tests refuse NaN as well.
    if (!(x >= 0.0f && x <= 1.0f) || !(y >= 0.0f && y <= 1.0f)) return err::invalid_argument;
    return Ask(Request::point, frame, x, y, key);
}

ErrorCode CVideoBackgroundExtractHelper::Ask(Request request, IContainer* frame, float fx, float fy,
                                             BackgroundColorKey* key) {
    if (frame == nullptr || key == nullptr) return err::invalid_argument;
    // Set before the steps that can fail, so a failed conversion or search still leaves 255 here.
    key->marker = 255;
    PlanarRgbPicture picture;
    if (!ConvertFrameToPlanarRgb(*this, frame, &picture)) return err::failed;
    CVideoBackgroundExtractProcess extract(*this);
    CVideoBackgroundExtractProcess::PlanarPicture p;
    for (int i = 0; i < 3; ++i) p.plane[i] = picture.Plane(i);
    p.stride = static_cast<int32_t>(picture.width);
    // The extraction is given the padded size, not the valid rectangle; only the point request
    // uses the rectangle, to place its point.
    p.width = picture.width;
    p.height = picture.height;
    CVideoBackgroundExtractProcess::Key answer;
    bool ok = false;
    if (request == Request::automatic) {
        ok = extract.DetectKey(p, &answer);
    } else if (request == Request::strict) {
        ok = extract.DetectKeyStrict(p, &answer);
    } else {
        const OrreryRect& r = picture.rect;
        // With the rectangle {8, 0, 600, 1000}, fx 0.5 gives 600 * 0.5 + 8 = 308, and fx 1 gives
        // 608, which is cut back to 607 below.
        auto x = static_cast<int32_t>(static_cast<float>(r.width) * fx + static_cast<float>(r.x));
        auto y = static_cast<int32_t>(static_cast<float>(r.height) * fy + static_cast<float>(r.y));
        // A fraction of 1 names the column (row) just past the picture: the
        // point is kept on its last one.
        if (x > r.x + r.width - 1) x = r.x + r.width - 1;
        if (y > r.y + r.height - 1) y = r.y + r.height - 1;
        ok = extract.PickKey(p, x, y, &answer);
    }
    if (!ok) return err::failed;
    key->settings = answer.settings;
    std::memcpy(key->colour, answer.colour, 3);
    return err::ok;
}

ErrorCode CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out) {
    return CreateBackgroundElement<CVideoBackgroundExtractHelper>(IID_IVideoBackgroundExtractHelper,
                                                                  reinterpret_cast<void**>(out));
}

// The factory arguments go unused because Init takes none; the caller's iid picks the interface
// that is answered.
ErrorCode MakeVideoBackgroundExtractHelper(const CreateArgs&, const IID& iid, void** out) {
    return CreateBackgroundElement<CVideoBackgroundExtractHelper>(iid, out);
}

}  // namespace Orrery
