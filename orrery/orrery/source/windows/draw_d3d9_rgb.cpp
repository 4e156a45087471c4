/*
 * Copies the source rectangle of a 32-bit or 24-bit frame into the top left of one 32-bit texture
 * and draws it as a single quad. CreateTextures makes the texture, UploadFrame fills it, DoSetDest
 * writes the quad's vertices, and DoDraw picks the blend states and draws. DoSetDest touches only
 * vertices and UploadFrame only texels, so either can change without the other.
 */
#include "orrery/orrery/source/windows/draw_d3d9_rgb.h"

#include <cstring>

namespace Orrery {

CDrawPic_D3d9_RGB::~CDrawPic_D3d9_RGB() { ReleasePlane(plane_); }

// Counted in bits: 5 pixels are 120, plus 31 and divided by 32 gives 4 whole 32-bit words, so 16
// bytes for 15 bytes of colour.
size_t CDrawPic_D3d9_RGB::Rgb24Pitch(int32_t width) { return (static_cast<size_t>(width) * 24 + 31) / 32 * 4; }

bool CDrawPic_D3d9_RGB::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[1][2];
    GetTextureSize(static_cast<uint32_t>(aligned_size[0]), static_cast<uint32_t>(aligned_size[1]), &sizes[0][0],
                   &sizes[0][1]);
    D3d9PlaneTexture* const planes[1] = {&plane_};
    const gpu::D3DFORMAT formats[1] = {gpu::D3DFMT_A8R8G8B8};
    return CreatePlanes(planes, sizes, formats, 1);
}

size_t CDrawPic_D3d9_RGB::FrameBytes() const {
    const auto W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    return format_ == drawfmt::bgr24 || format_ == drawfmt::bgr24_bottom_up ? Rgb24Pitch(frame_size_[0]) * H : 4 * W * H;
}

// Fails before writing when the source rectangle is larger than the surface to be written, which
// is the twin under the staged strategy.
bool CDrawPic_D3d9_RGB::UploadFrame(const uint8_t* frame) {
    const auto W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    const auto x = static_cast<size_t>(source_.x), y = static_cast<size_t>(source_.y);
    const auto w = static_cast<size_t>(source_.width), h = static_cast<size_t>(source_.height);
    const gpu::D3DSURFACE_DESC& d = strategy_ == d3d9strategy::staged ? plane_.twin_desc : plane_.desc;
    if (w > d.Width || h > d.Height) return false;
    return WritePlane(plane_, true, [&](uint8_t* bits, uint32_t pitch) {
        for (size_t r = 0; r < h; ++r) {
            uint8_t* out = bits + r * pitch;
            if (format_ == drawfmt::bgrx32 || format_ == drawfmt::bgra32 || format_ == drawfmt::pbgra32) {
                std::memcpy(out, frame + 4 * (W * (y + r) + x), 4 * w);
            } else {
                const size_t S = Rgb24Pitch(frame_size_[0]);
                // A bottom-up frame stores its last picture row first: with H = 4 and y = 1, the
                // first row copied is stored row 2.
                const size_t row = format_ == drawfmt::bgr24_bottom_up ? H - 1 - (y + r) : y + r;
                const uint8_t* in = frame + S * row + 3 * x;
                for (size_t i = 0; i < w; ++i) {
                    out[4 * i] = in[3 * i];
                    out[4 * i + 1] = in[3 * i + 1];
                    out[4 * i + 2] = in[3 * i + 2];
                    // 24-bit input has no alpha, so the texel is made opaque.
                    out[4 * i + 3] = 255;
                }
            }
        }
        return true;
    });
}

bool CDrawPic_D3d9_RGB::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns,
                                  uint8_t alpha, const OrreryRect& destination) {
    const gpu::RECT rects[1] = {LumaRect(source)};
    const D3d9PlaneTexture* const planes[1] = {&plane_};
    // Repeats alpha in all four bytes of the vertex colour, 0x80 giving 0x80808080.
    const uint32_t diffuse = uint32_t{alpha} * 0x01010101u;
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 1, &diffuse);
}

bool CDrawPic_D3d9_RGB::DoDraw() {
    static const D3d9RenderState kOpaque[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};
    static const D3d9RenderState kStraight[] = {{gpu::D3DRS_ALPHABLENDENABLE, 1},
                                                {gpu::D3DRS_SRCBLEND, gpu::D3DBLEND_SRCALPHA},
                                                {gpu::D3DRS_DESTBLEND, gpu::D3DBLEND_INVSRCALPHA}};
    static const D3d9RenderState kPremultiplied[] = {{gpu::D3DRS_ALPHABLENDENABLE, 1},
                                                     {gpu::D3DRS_SRCBLEND, gpu::D3DBLEND_ONE},
                                                     {gpu::D3DRS_DESTBLEND, gpu::D3DBLEND_INVSRCALPHA}};
    const D3d9RenderState* states = kOpaque;
    uint32_t count = 1;
    if (blend_ && format_ == drawfmt::bgra32) states = kStraight, count = 3;
    // Premultiplied colour already carries its alpha, hence the source factor of one; SRCALPHA
    // would apply it twice.
    if (blend_ && format_ == drawfmt::pbgra32) states = kPremultiplied, count = 3;
    D3d9PlaneTexture* const planes[1] = {&plane_};
    return DrawPlanes(context_->PixelShader(12), planes, 1, states, count);
}

}  // namespace Orrery
