/*
 * Turns a shared NV12 texture into a pooled hardware frame or into packed bytes in system memory.
 * UseAdapter has to succeed first, because both paths open the texture on the helper's device and
 * give up without one. ConsumerTakesFrames then tells whether the hardware path suits the
 * consumer. The pool and the staging texture are made on first need and live no longer than the
 * helper whose device they came from.
 */
#include "orrery/orrery/source/media/player_texture_reader.h"

#include <cstring>

#include "compat/gpu/d3d11.h"

namespace Orrery {

// The upper half passes through uint32_t unchanged, so 0xFFFFFFFF there becomes a HighPart of -1.
gpu::LUID AdapterFromModuleWord(uint64_t word) {
    gpu::LUID luid;
    luid.LowPart = static_cast<uint32_t>(word);
    luid.HighPart = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
    return luid;
}

// Halves are swapped against AdapterFromModuleWord: LowPart 1 with HighPart 2 gives
// 0x0000000100000002. Without the uint32_t cast a negative HighPart would sign-extend over the low
// part.
uint64_t AccelWordOfAdapter(const gpu::LUID& adapter) {
    return (static_cast<uint64_t>(adapter.LowPart) << 32) | static_cast<uint32_t>(adapter.HighPart);
}

bool CPlayerTextureReader::UseAdapter(const gpu::LUID& adapter) {
    if (helper_) {
        gpu::LUID current;
        // A helper that fails to report its adapter counts as a mismatch and is replaced.
        if (helper_->GetAdapterLuid(&current) == err::ok && current == adapter) return true;
    }
    // What was made on the old device goes with it.
    staging_.reset();
    staging_size_[0] = staging_size_[1] = 0;
    pool_.reset();
    helper_.reset();
    try {
        // The old helper is already gone here, so a failure leaves none and the next call tries
        // again.
        helper_ = com_ptr<CD3d11SharedHandleHelper>::adopt(CreateSharedHandleHelperOnAdapter(&adapter));
    } catch (...) {
        helper_.reset();  // a faulting driver is an adapter without a device
    }
    if (helper_) ++helpers_made_;
    return static_cast<bool>(helper_);
}

bool CPlayerTextureReader::ConsumerTakesFrames(int32_t kind, uint64_t param) const {
    if (kind != kAccelOnAdapter || !helper_) return false;
    gpu::LUID current;
    return helper_->GetAdapterLuid(&current) == err::ok && AccelWordOfAdapter(current) == param;
}

com_ptr<gpu::ID3D11Texture2D> CPlayerTextureReader::OpenChecked(void* handle, int32_t width, int32_t height) {
    com_ptr<gpu::ID3D11Texture2D> texture;
    if (!helper_ || width <= 0 || height <= 0 ||
        helper_->OpenSharedTexture(static_cast<gpu::HANDLE>(handle), texture.put()) != err::ok || !texture) {
        return {};
    }
    gpu::D3D11_TEXTURE2D_DESC d;
    texture->GetDesc(&d);
    // Larger textures pass, since decoders may pad: 1920 x 1088 serves a 1920 x 1080 picture.
    if (d.Format != gpu::DXGI_FORMAT_NV12 || d.Width < static_cast<uint32_t>(width) ||
        d.Height < static_cast<uint32_t>(height)) {
        return {};
    }
    return texture;
}

com_ptr<IVideoAccelFrame> CPlayerTextureReader::CopyToHardwareFrame(void* handle, uint32_t index, int32_t width,
                                                                   int32_t height) {
    try {
        com_ptr<gpu::ID3D11Texture2D> texture = OpenChecked(handle, width, height);
        if (!texture) return {};
        if (!pool_) {
            com_ptr<gpu::ID3D11Device> device;
            if (helper_->GetDevice(device.put()) != err::ok || !device) return {};
            pool_ = com_ptr<CVideoAccelFrameAllocator_D3d11>::adopt(CreateVideoAccelFrameAllocator_D3d11(device.get()));
            if (!pool_) return {};
        }
        com_ptr<IVideoAccelFrame> frame;
        // Width and height matter only to OpenChecked; neither the allocation nor the copy below
        // receives them.
        if (Failed(pool_->AllocateFrame(texture.get(), frame.put())) || !frame) return {};
        if (!CopyToAccelFrame(texture.get(), index, frame.get())) return {};
        return frame;
    } catch (...) {
        return {};  // a faulting driver: the picture is dropped
    }
}

bool CPlayerTextureReader::EnsureStaging(int32_t width, int32_t height) {
    // Only an exact size match is reused, so a smaller picture also gets a new staging texture.
    if (staging_ && staging_size_[0] == width && staging_size_[1] == height) return true;
    staging_.reset();
    staging_size_[0] = staging_size_[1] = 0;
    const int32_t size[2] = {width, height};
    if (helper_->CreateStagingTexture(10, size, staging_.put()) != err::ok || !staging_) {
        staging_.reset();
        return false;
    }
    staging_size_[0] = width;
    staging_size_[1] = height;
    ++staging_made_;
    return true;
}

bool CPlayerTextureReader::ReadNV12(void* handle, uint32_t index, int32_t width, int32_t height, uint8_t* out) {
    // The OR has its lowest bit set when either side is odd; 4:2:0 chroma needs both even.
    if (out == nullptr || width <= 0 || height <= 0 || (width | height) & 1) return false;
    try {
        com_ptr<gpu::ID3D11Texture2D> texture = OpenChecked(handle, width, height);
        if (!texture || !EnsureStaging(width, height)) return false;
        com_ptr<gpu::ID3D11Device> device;
        if (helper_->GetDevice(device.put()) != err::ok || !device) return false;
        com_ptr<gpu::ID3D11DeviceContext> context;
        device->GetImmediateContext(context.put());
        if (!context) return false;
        gpu::D3D11_BOX box;
        box.right = static_cast<uint32_t>(width);
        box.bottom = static_cast<uint32_t>(height);
        context->CopySubresourceRegion(staging_.get(), 0, 0, 0, 0, texture.get(), index, &box);
        void* data = nullptr;
        uint32_t pitch = 0;
        if (helper_->MapForRead(staging_.get(), &data, &pitch) != err::ok || data == nullptr) return false;
        // A pitch below the width would make row copies overlap. The result is kept in a flag so
        // that the unmap below still runs.
        const bool fits = pitch >= static_cast<uint32_t>(width);
        if (fits) {
            // Luma rows, then the interleaved chroma rows below them.
            const auto* from = static_cast<const uint8_t*>(data);
            const auto row = static_cast<size_t>(width);
            // For 1280 x 720 this is 720 + 360 = 1080 rows of 1280 bytes. The staging texture has
            // exactly the picture's height, so chroma starts at row 720.
            const int32_t rows = height + height / 2;
            for (int32_t r = 0; r < rows; ++r) std::memcpy(out + r * row, from + static_cast<size_t>(r) * pitch, row);
        }
        helper_->UnmapResource(staging_.get());
        return fits;
    } catch (...) {
        return false;  // a faulting driver: the picture is dropped
    }
}

}  // namespace Orrery
