/*
 * Turns a frame reference into a drawn quad in two separate steps. An update copies an
 * AccelFrameRef out of the data pointer, gets the shared texture from the context's cache, clips
 * the drawer's aligned region to it and copies that part into the drawer's own texture. A draw
 * then binds only views of that own texture, so a redraw needs neither the shared handle nor the
 * cache. CreateTextures has to succeed before either step, because the copy target and the views
 * come from it.
 */
#include "orrery/orrery/source/windows/draw_d3d11_accel.h"

#include <algorithm>
#include <cstring>

#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "orrery/orrery/source/windows/shared_texture_helper.h"

namespace Orrery {

namespace {
// Positions in the context's pixel shader set, so they have to follow the order in which that set
// is filled; PixelShader returns null for an index outside it.
constexpr int kRgbShader = 14, kNv12Shader = 6, kNv12LimitedShader = 13;
}

// ---- cache -----------------------------------------------------------------------

CSharedTextureCache::CSharedTextureCache(gpu::ID3D11Device* device) : device_(device) {
    if (device_) device_->AddRef();
}

CSharedTextureCache::~CSharedTextureCache() {
    for (Entry& e : entries_) e.texture->Release();
    entries_.clear();
    if (device_) device_->Release();
}

bool CSharedTextureCache::LookupSharedTexture(gpu::HANDLE handle, int32_t tick, gpu::ID3D11Texture2D** out) {
    *out = nullptr;
    const uint32_t now = GetTickCountMs();
    for (Entry& e : entries_) {
        // Both parts of the key must match: a handle value can come back for a different texture,
        // and the tick tells the two apart. The stale entry is not replaced here, it ages out in
        // the purge.
        if (e.handle == handle && e.tick == tick) {
            e.last_use = now;
            e.texture->AddRef();
            *out = e.texture;
            break;
        }
    }
    // Reached on a miss. A failed open adds no entry, so the next lookup of the same handle tries
    // again.
    if (!*out && device_) {
        gpu::ID3D11Texture2D* opened = nullptr;
        if (gpu::SUCCEEDED(device_->OpenSharedResource(handle, gpu::IID_ID3D11Texture2D,
                                                       reinterpret_cast<void**>(&opened))) &&
            opened) {
            entries_.push_back(Entry{handle, tick, opened, now});
            // The reference from OpenSharedResource stays with the entry; this second one belongs
            // to the caller, who must release it.
            opened->AddRef();
            *out = opened;
        }
    }
    // Purging last keeps the entry just found or added, since its last_use equals now. Even if it
    // were dropped, the caller's own reference would keep the texture alive.
    PurgeSharedTextures(now);
    return *out != nullptr;
}

void CSharedTextureCache::PurgeSharedTextures(uint32_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The unsigned difference stays right when the millisecond counter wraps: last_use
        // 4294967290 and now 10 give 16. An entry idle for exactly 10000 ms stays.
        if (now - it->last_use > kIdleLimitMs) {
            it->texture->Release();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool CopyAccelFrameRegion(CDrawCtx_D3d11* context, const CDrawPic_D3d11_Common& p, const AccelFrameRef& frame,
                          gpu::ID3D11Texture2D* target) {
    CSharedTextureCache* cache = context->SharedTextures();
    gpu::ID3D11Texture2D* source = nullptr;
    if (!cache || !target || !cache->LookupSharedTexture(frame.handle, frame.tick, &source)) return false;
    // Only the part of the region that lies on the frame's texture is copied.
    gpu::D3D11_TEXTURE2D_DESC d;
    source->GetDesc(&d);
    OrreryRect region;
    region.Set(p.aligned_origin_[0], p.aligned_origin_[1], p.aligned_size_[0], p.aligned_size_[1]);
    // Clips the width to what remains right of region.x. With a texture 1920 wide, x 1900 and
    // width 64, min(64, 20) leaves 20; with x 1920 nothing remains and the width becomes 0. The
    // 64-bit arithmetic matters because d.Width is unsigned: in 32 bits, a region starting beyond
    // the edge would wrap to a huge width instead of going negative.
    region.width = std::min<int64_t>(region.width, int64_t{d.Width} - region.x) > 0
                       ? static_cast<int32_t>(std::min<int64_t>(region.width, int64_t{d.Width} - region.x))
                       : 0;
    region.height = std::min<int64_t>(region.height, int64_t{d.Height} - region.y) > 0
                        ? static_cast<int32_t>(std::min<int64_t>(region.height, int64_t{d.Height} - region.y))
                        : 0;
    // An empty region counts as a failure and issues no copy.
    const bool ok = region.width > 0 && region.height > 0 && CopyTextureRegion(source, &region, target);
    // Gives back the reference taken by the lookup; the cache entry keeps its own.
    source->Release();
    return ok;
}

namespace {

bool ReadFrameRef(const uint8_t* data, AccelFrameRef* out) {
    if (!data) return false;
    // Copying the bytes puts no alignment demand on data, but sizeof(AccelFrameRef) bytes must be
    // readable there, the amount FrameBytes reports.
    std::memcpy(out, data, sizeof *out);
    return true;
}

gpu::D3D11_TEXTURE2D_DESC AccelTextureDesc(const int32_t s[2], gpu::DXGI_FORMAT format) {
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = static_cast<gpu::UINT>(s[0]);
    d.Height = static_cast<gpu::UINT>(s[1]);
    d.Format = format;
    d.Usage = gpu::D3D11_USAGE_DEFAULT;
    d.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE;
    return d;
}

}  // namespace

// ---- BGRA frames -------------------------------------------------------------------

CDrawPic_D3d11_RGB_Accel::~CDrawPic_D3d11_RGB_Accel() {
    context_->ReleaseDeviceObject(view_);
    context_->ReleaseDeviceObject(texture_);
}

bool CDrawPic_D3d11_RGB_Accel::CreateTextures(const int32_t s[2]) {
    const gpu::D3D11_TEXTURE2D_DESC d = AccelTextureDesc(s, gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
    // If this succeeds and the view then fails, texture_ stays set and the destructor releases it.
    if (gpu::FAILED(context_->Device()->CreateTexture2D(&d, nullptr, &texture_))) return false;
    return gpu::SUCCEEDED(SafeCreateShaderResourceView(context_->Device(), texture_, nullptr, &view_,
                                                       context_->ExceptionFlag())) &&
           !context_->Faulted();
}

bool CDrawPic_D3d11_RGB_Accel::DoUpdateData(const uint8_t* data) {
    AccelFrameRef frame;
    if (ReadFrameRef(data, &frame)) CopyAccelFrameRegion(context_, *this, frame, texture_);
    return true;  // a frame that cannot be had leaves the last picture
}

bool CDrawPic_D3d11_RGB_Accel::DoDraw() {
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    // Blending needs both blend_ and a format with alpha; otherwise p.blend stays null and the
    // quad is drawn opaque.
    if (blend_ && format_ == drawfmt::bgra32) p.blend = context_->StraightBlend();
    if (blend_ && format_ == drawfmt::pbgra32) p.blend = context_->PremultipliedBlend();
    p.pixel_shader = context_->PixelShader(kRgbShader);
    p.view_count = 1;
    p.views = &view_;
    p.target = context_->BackBufferView();
    return context_->DrawQuad(&p);
}

// ---- NV12 frames ---------------------------------------------------------------------

CDrawPic_D3d11_NV12_Accel::~CDrawPic_D3d11_NV12_Accel() {
    context_->ReleaseDeviceObject(luma_);
    context_->ReleaseDeviceObject(chroma_);
    context_->ReleaseDeviceObject(texture_);
}

bool CDrawPic_D3d11_NV12_Accel::CreateTextures(const int32_t s[2]) {
    const gpu::D3D11_TEXTURE2D_DESC d = AccelTextureDesc(s, gpu::DXGI_FORMAT_NV12);
    if (gpu::FAILED(context_->Device()->CreateTexture2D(&d, nullptr, &texture_))) return false;
    // One NV12 texture gets two views, and the view format selects the plane: R8 reads the
    // full-size luma, R8G8 the interleaved chroma at half width and height. A 1280 x 720 frame
    // thus has a 640 x 360 chroma view. NV12 textures need an even width and height.
    gpu::D3D11_SHADER_RESOURCE_VIEW_DESC v;
    v.ViewDimension = gpu::D3D11_SRV_DIMENSION_TEXTURE2D;
    v.Texture2D.MostDetailedMip = 0;
    v.Texture2D.MipLevels = 1;
    v.Format = gpu::DXGI_FORMAT_R8_UNORM;
    if (gpu::FAILED(SafeCreateShaderResourceView(context_->Device(), texture_, &v, &luma_, context_->ExceptionFlag())) ||
        context_->Faulted())
        return false;
    v.Format = gpu::DXGI_FORMAT_R8G8_UNORM;
    return gpu::SUCCEEDED(
               SafeCreateShaderResourceView(context_->Device(), texture_, &v, &chroma_, context_->ExceptionFlag())) &&
           !context_->Faulted();
}

bool CDrawPic_D3d11_NV12_Accel::DoUpdateData(const uint8_t* data) {
    AccelFrameRef frame;
    if (ReadFrameRef(data, &frame)) CopyAccelFrameRegion(context_, *this, frame, texture_);
    return true;
}

bool CDrawPic_D3d11_NV12_Accel::DoDraw() {
    // Luma goes to slot 0 and chroma to slot 1, the order the shader has to expect.
    gpu::ID3D11ShaderResourceView* views[2] = {luma_, chroma_};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(range_ == kColorRangeLimited ? kNv12LimitedShader : kNv12Shader);
    p.view_count = 2;
    p.views = views;
    p.target = context_->BackBufferView();
    return context_->DrawQuad(&p);
}

}  // namespace Orrery
