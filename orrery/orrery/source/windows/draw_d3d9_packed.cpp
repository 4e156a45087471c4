/*
 * Draws NV12 and packed 4:2:2 pictures, each through two textures that a pixel shader combines
 * into RGB. For both, CreateTextures chooses sizes and formats, UploadFrame copies the aligned
 * part of the frame and repeats its edges into the spare texels, DoSetDest writes one quad with a
 * source rectangle per texture, and DoDraw picks the shader by colour range. NV12 splits the frame
 * into its luma and chroma planes, while the packed picture stores the same bytes in both textures
 * and reads them at two widths.
 */
#include "orrery/orrery/source/windows/draw_d3d9_packed.h"

#include <algorithm>
#include <cstring>

namespace Orrery {
namespace {

// Blending is off for both pictures; their DoSetDest ignores the alpha argument.
constexpr D3d9RenderState kOpaque[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};

}  // namespace

CDrawPic_D3d9_NV12::~CDrawPic_D3d9_NV12() {
    for (auto& p : planes_) ReleasePlane(p);
}

bool CDrawPic_D3d9_NV12::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[2][2];
    const auto w = static_cast<uint32_t>(aligned_size[0]), h = static_cast<uint32_t>(aligned_size[1]);
    GetTextureSize(w, h, &sizes[0][0], &sizes[0][1]);
    // Chroma has half the width and height, and one A8L8 texel holds a two-byte chroma pair: 640 x
    // 480 luma asks for 320 x 240 chroma texels.
    GetTextureSize(w / 2, h / 2, &sizes[1][0], &sizes[1][1]);
    D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    const gpu::D3DFORMAT formats[2] = {gpu::D3DFMT_L8, gpu::D3DFMT_A8L8};
    return CreatePlanes(planes, sizes, formats, 2);
}

size_t CDrawPic_D3d9_NV12::FrameBytes() const {
    const auto W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    // For 640 x 480 this is 307200 luma bytes plus 640 * 240 = 153600 chroma bytes, 460800 in all.
    // An odd height rounds the chroma rows down.
    return W * H + W * (H / 2);
}

bool CDrawPic_D3d9_NV12::UploadFrame(const uint8_t* frame) {
    const auto W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    const auto x = static_cast<size_t>(aligned_origin_[0]), y = static_cast<size_t>(aligned_origin_[1]);
    const auto w = static_cast<uint32_t>(aligned_size_[0]), h = static_cast<uint32_t>(aligned_size_[1]);
    uint32_t right = 0, bottom = 0;
    EdgeRepeat(planes_[0], &right, &bottom);
    PlaneCopy copies[2];
    copies[0] = {0, W, std::min(W, x + w), std::min(H, y + h), x, y, w + right, h + bottom, 1};
    // Chroma rows hold w bytes (w / 2 pairs); pairs repeat whole.
    copies[1] = {W * H, W, std::min(W - W % 2, x + w), std::min(H / 2, (y + h) / 2), x, y / 2,
                 w + 2 * (right / 2), h / 2 + bottom / 2, 2};
    D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    return UploadPlanes(frame, planes, copies, 2);
}

bool CDrawPic_D3d9_NV12::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns,
                                   uint8_t, const OrreryRect& destination) {
    const gpu::RECT luma = LumaRect(source);
    // The chroma texture has half the texels each way, so a luma rectangle 10, 20, 330, 260
    // becomes 5, 10, 165, 130.
    const gpu::RECT rects[2] = {luma, {luma.left / 2, luma.top / 2, luma.right / 2, luma.bottom / 2}};
    const D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 2, nullptr);
}

bool CDrawPic_D3d9_NV12::DoDraw() {
    D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    return DrawPlanes(context_->PixelShader(range_ == kColorRangeLimited ? 10 : 5), planes, 2, kOpaque, 1);
}

CDrawPic_D3d9_YUV422Packed::~CDrawPic_D3d9_YUV422Packed() {
    for (auto& p : planes_) ReleasePlane(p);
}

bool CDrawPic_D3d9_YUV422Packed::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[2][2];
    const auto w = static_cast<uint32_t>(aligned_size[0]), h = static_cast<uint32_t>(aligned_size[1]);
    GetTextureSize(w, h, &sizes[0][0], &sizes[0][1]);
    GetTextureSize(w / 2, h, &sizes[1][0], &sizes[1][1]);
    D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    // A two-byte A8L8 texel gives each pixel its own luma; a four-byte A8R8G8B8 texel spans a
    // group of two pixels and gives their shared chroma.
    const gpu::D3DFORMAT formats[2] = {gpu::D3DFMT_A8L8, gpu::D3DFMT_A8R8G8B8};
    return CreatePlanes(planes, sizes, formats, 2);
}

size_t CDrawPic_D3d9_YUV422Packed::FrameBytes() const {
    return 2 * static_cast<size_t>(frame_size_[0]) * static_cast<size_t>(frame_size_[1]);
}

// Writes identical rows to both textures, with all widths counted in bytes.
bool CDrawPic_D3d9_YUV422Packed::UploadFrame(const uint8_t* frame) {
    const auto W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    const auto x = static_cast<size_t>(aligned_origin_[0]), y = static_cast<size_t>(aligned_origin_[1]);
    const auto w = static_cast<size_t>(aligned_size_[0]), h = static_cast<size_t>(aligned_size_[1]);
    uint32_t right = 0, bottom = 0;
    EdgeRepeat(planes_[0], &right, &bottom);
    const size_t row_bytes = 2 * w, extended = row_bytes + 4 * (right / 2);
    // With W = 15, x = 0 and w = 16 the row needs 32 bytes but the frame has 30, cut to 28; the
    // group at 24 to 27 is then repeated from byte 28 on.
    const size_t inside = std::min(row_bytes, (2 * W - 2 * x) & ~size_t{3});  // whole groups of the frame
    const bool yuy2 = format_ == drawfmt::yuy2;
    auto write = [&](uint8_t* bits, uint32_t pitch) {
        for (size_t r = 0; r < h + bottom; ++r) {
            // Rows below the picture or the frame repeat the last valid one: with y = 0 and h = H
            // = 480, r = 481 reads row 479.
            const size_t row = std::min({y + r, y + h - 1, H - 1});
            uint8_t* out = bits + r * pitch;
            std::memcpy(out, frame + 2 * W * row + 2 * x, inside);
            // Past the picture's last group: that group with its first luma
            // byte replaced by its second (Y1 U Y1 V, U Y1 V Y1).
            uint8_t group[4];
            std::memcpy(group, out + inside - 4, 4);
            if (yuy2) group[0] = group[2];
            else group[1] = group[3];
            for (size_t at = inside; at + 4 <= extended; at += 4) std::memcpy(out + at, group, 4);
        }
        return true;
    };
    for (auto& p : planes_) {
        // Under the staged strategy the limits come from the twin's description instead of the
        // texture's own.
        const gpu::D3DSURFACE_DESC& d = strategy_ == d3d9strategy::staged ? p.twin_desc : p.desc;
        const size_t texel = &p == &planes_[0] ? 2 : 4;
        // Checked before the write: with fewer than 4 bytes inside, the group copy would start
        // before the row, and larger extents would run past the texture.
        if (inside < 4 || extended > size_t{d.Width} * texel || h + bottom > d.Height) return false;
        if (!WritePlane(p, true, write)) return false;
    }
    return true;
}

bool CDrawPic_D3d9_YUV422Packed::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                           bool flip_columns, uint8_t, const OrreryRect& destination) {
    const gpu::RECT luma = LumaRect(source);
    // Only the horizontal values are halved, since 4:2:2 keeps chroma on every row.
    const gpu::RECT rects[2] = {luma, {luma.left / 2, luma.top, luma.right / 2, luma.bottom}};
    const D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 2, nullptr);
}

bool CDrawPic_D3d9_YUV422Packed::DoDraw() {
    const bool limited = range_ == kColorRangeLimited;
    // YUY2 has luma in the even bytes and the other order in the odd ones, so each order needs its
    // own pair of shaders.
    const int shader = format_ == drawfmt::yuy2 ? (limited ? 8 : 3) : (limited ? 9 : 4);
    D3d9PlaneTexture* const planes[2] = {&planes_[0], &planes_[1]};
    return DrawPlanes(context_->PixelShader(shader), planes, 2, kOpaque, 1);
}

}  // namespace Orrery
