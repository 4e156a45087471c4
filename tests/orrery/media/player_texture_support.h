// A decoder's side of shared-texture pictures on the software device: a
// device of its own on an adapter, NV12 textures made with a shared handle
// and filled with given bytes, and textures read back as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/shared_texture_helper.h"

namespace player_test {

namespace gpu = compat::gpu;

// The adapter of the default machine model.
gpu::LUID DefaultAdapter();
// The default model with a second adapter (LUID {0xBEEF, 7}) beside the first.
gpu::machine_model TwoAdapters();
inline constexpr gpu::LUID kSecondAdapter{0xBEEF, 7};

class TextureMaker {
public:
    explicit TextureMaker(const gpu::LUID& adapter);
    bool ok() const { return static_cast<bool>(helper_) && static_cast<bool>(device_); }

    // A shared texture (null on failure) holding `bytes` as rows of
    // `width` bytes (NV12: the luma rows, then the chroma rows; B8G8R8A8:
    // width x 4 bytes a row); absent bytes leave it unwritten.
    Orrery::com_ptr<gpu::ID3D11Texture2D> Make(gpu::DXGI_FORMAT format, int width, int height,
                                               const std::vector<uint8_t>* bytes);
    static void* SharedHandle(gpu::ID3D11Texture2D* texture);
    // The NV12 texture behind a shared handle (of any device), width x height,
    // as tight rows; empty on failure.
    std::vector<uint8_t> ReadNV12(void* handle, int width, int height);

private:
    Orrery::com_ptr<Orrery::CD3d11SharedHandleHelper> helper_;
    Orrery::com_ptr<gpu::ID3D11Device> device_;
};

// ffmpeg's testsrc2 picture of that size in NV12 (w x h x 3 / 2 bytes).
std::vector<uint8_t> FfmpegNV12(int width, int height);

}  // namespace player_test
