// The shared-texture side of the media player: pictures the media-AI module
// leaves in a Direct3D 11 texture (NV12, opened by its shared handle) become
// either hardware frames on the module's adapter, for a consumer that draws
// them there, or NV12 bytes read back through a staging texture.
//
// The reader keeps one shared-texture helper (a device of its own on the
// adapter of the last picture), the hardware-frame pool made on that device
// and the staging texture of the last picture size; a picture from another
// adapter makes a new helper and drops the pool and the staging texture of
// the old device with it.
//
// Threads: no lock; used from the module's video callback only (one thread
// at a time), destroyed after the module stopped calling back.
#pragma once

#include <cstdint>

#include "compat/gpu/types.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/windows/shared_texture_helper.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

namespace Orrery {

// What a consumer's QueryAccel kind 3 says: Direct3D 11 hardware frames on
// one adapter only.
inline constexpr int32_t kAccelOnAdapter = 3;

// The module's adapter word: the LUID as it lies in memory (low part in the
// low 32 bits, high part above).
gpu::LUID AdapterFromModuleWord(uint64_t word);
// QueryAccel's word: the high part of the LUID in the low 32 bits, the low
// part above (value[0], value[1] of the consumers).
uint64_t AccelWordOfAdapter(const gpu::LUID& adapter);

class CPlayerTextureReader {
public:
    CPlayerTextureReader() = default;
    CPlayerTextureReader(const CPlayerTextureReader&) = delete;
    CPlayerTextureReader& operator=(const CPlayerTextureReader&) = delete;

    // The helper on this adapter, made anew when the current one reports
    // another; false when no device can be made there.
    bool UseAdapter(const gpu::LUID& adapter);
    // Whether a consumer answering (kind, param) draws hardware frames of the
    // helper's adapter.
    bool ConsumerTakesFrames(int32_t kind, uint64_t param) const;
    // Subresource `index` of the shared NV12 texture copied into a hardware
    // frame from the pool; null when the texture cannot be opened, is not
    // NV12 or is smaller than width x height, or no frame can be had.
    com_ptr<IVideoAccelFrame> CopyToHardwareFrame(void* handle, uint32_t index, int32_t width, int32_t height);
    // The top-left width x height of subresource `index` read back as NV12
    // into `out` (width x height x 3 / 2 bytes, rows without padding);
    // false under the same conditions or when mapping fails. Width and
    // height must be positive and even.
    bool ReadNV12(void* handle, uint32_t index, int32_t width, int32_t height, uint8_t* out);

    // Created staging textures and pools (for the tests' reuse checks).
    int32_t StagingTexturesMade() const { return staging_made_; }
    int32_t HelpersMade() const { return helpers_made_; }

private:
    // The shared texture opened on the helper's device, when it is NV12 and
    // at least width x height.
    com_ptr<gpu::ID3D11Texture2D> OpenChecked(void* handle, int32_t width, int32_t height);
    bool EnsureStaging(int32_t width, int32_t height);

    com_ptr<CD3d11SharedHandleHelper> helper_;
    com_ptr<CVideoAccelFrameAllocator_D3d11> pool_;
    com_ptr<gpu::ID3D11Texture2D> staging_;
    int32_t staging_size_[2] = {0, 0};
    int32_t staging_made_ = 0;
    int32_t helpers_made_ = 0;
};

}  // namespace Orrery
