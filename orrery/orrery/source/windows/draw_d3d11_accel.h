// Drawers of hardware frames and the draw context's cache of textures opened
// from shared handles. The drawers take a frame reference (AccelFrameRef),
// open its texture on the draw context's device through the cache, copy the
// shown region into their own texture on the device and draw it like their
// system-memory twins. A frame that cannot be opened or copied leaves the
// last picture and is not reported.
//
// Threads: as the draw context (one drawing thread, no locks).
#pragma once

#include <cstdint>
#include <list>

#include "orrery/orrery/source/windows/draw_d3d11_picture.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

namespace Orrery {

// Entries keyed by (shared handle, creation tick); an entry idle for more
// than 10 s is dropped at the next lookup or pass start. Holds a reference
// to the device and one to every opened texture.
class CSharedTextureCache {
public:
    static constexpr uint32_t kIdleLimitMs = 10000;

    explicit CSharedTextureCache(gpu::ID3D11Device* device);
    ~CSharedTextureCache();
    CSharedTextureCache(const CSharedTextureCache&) = delete;
    CSharedTextureCache& operator=(const CSharedTextureCache&) = delete;

    // The texture with a reference for the caller; false when the handle
    // cannot be opened.
    bool LookupSharedTexture(gpu::HANDLE handle, int32_t tick, gpu::ID3D11Texture2D** out);
    void PurgeSharedTextures(uint32_t now);
    size_t Count() const { return entries_.size(); }

private:
    struct Entry {
        gpu::HANDLE handle;
        int32_t tick;
        gpu::ID3D11Texture2D* texture;
        uint32_t last_use;
    };
    std::list<Entry> entries_;
    gpu::ID3D11Device* device_;
};

class CDrawPic_D3d11_RGB_Accel final : public CDrawPic_D3d11_Base_A {
public:
    using CDrawPic_D3d11_Base_A::CDrawPic_D3d11_Base_A;
    ~CDrawPic_D3d11_RGB_Accel() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override { return sizeof(AccelFrameRef); }

private:
    gpu::ID3D11Texture2D* texture_ = nullptr;
    gpu::ID3D11ShaderResourceView* view_ = nullptr;
};

class CDrawPic_D3d11_NV12_Accel final : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_NV12_Accel() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override { return sizeof(AccelFrameRef); }

private:
    gpu::ID3D11Texture2D* texture_ = nullptr;
    gpu::ID3D11ShaderResourceView* luma_ = nullptr;
    gpu::ID3D11ShaderResourceView* chroma_ = nullptr;
};

// Copies the drawer's aligned region of the frame's texture into `target`
// through the context's cache; false when it could not.
bool CopyAccelFrameRegion(CDrawCtx_D3d11* context, const CDrawPic_D3d11_Common& picture, const AccelFrameRef& frame,
                          gpu::ID3D11Texture2D* target);

}  // namespace Orrery
