/*
 * Plays the producing side of shared textures for the tests, on a device separate from the one
 * under test. A maker opens a helper and a device on one adapter, turns bytes into a shareable
 * texture and hands out its handle; reading goes the opposite way, from a handle through a staging
 * texture to tight rows. Setup and texture errors come back as null or empty results, so callers
 * check them. The reference pictures come from running ffmpeg.
 */
#include "tests/orrery/media/player_texture_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compat/gpu/dxgi.h"
#include "tests/support/child_process.h"

namespace player_test {

using Orrery::com_ptr;

// Reads the default model, not one installed by a test, so the answer is the same under
// TwoAdapters.
gpu::LUID DefaultAdapter() { return gpu::default_machine_model().adapters.at(0).luid; }

gpu::machine_model TwoAdapters() {
    gpu::machine_model m = gpu::default_machine_model();
    // Copying the first adapter leaves the two different only in description, LUID and monitors.
    // The original stays at index 0.
    gpu::adapter_model second = m.adapters.at(0);
    second.description = u"Vantor Second Device";
    second.luid = kSecondAdapter;
    second.monitors.clear();
    m.adapters.push_back(second);
    return m;
}

TextureMaker::TextureMaker(const gpu::LUID& adapter) {
    helper_ = com_ptr<Orrery::CD3d11SharedHandleHelper>::adopt(Orrery::CreateSharedHandleHelperOnAdapter(&adapter));
    // A constructor cannot return an error, so a failure leaves a null member for ok() to report.
    if (helper_) (void)helper_->GetDevice(device_.put());
}

com_ptr<gpu::ID3D11Texture2D> TextureMaker::Make(gpu::DXGI_FORMAT format, int width, int height,
                                                 const std::vector<uint8_t>* bytes) {
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = static_cast<gpu::UINT>(width);
    d.Height = static_cast<gpu::UINT>(height);
    d.Format = format;
    d.MiscFlags = gpu::D3D11_RESOURCE_MISC_SHARED;
    gpu::D3D11_SUBRESOURCE_DATA init;
    if (bytes != nullptr) {
        init.pSysMem = bytes->data();
        // An NV12 row is as many bytes as the picture is wide, in luma and in interleaved chroma
        // alike: 64 for width 64, against 256 at four bytes a pixel.
        init.SysMemPitch = static_cast<gpu::UINT>(format == gpu::DXGI_FORMAT_NV12 ? width : width * 4);
    }
    com_ptr<gpu::ID3D11Texture2D> t;
    if (!device_ || gpu::FAILED(device_->CreateTexture2D(&d, bytes != nullptr ? &init : nullptr, t.put()))) return {};
    return t;
}

void* TextureMaker::SharedHandle(gpu::ID3D11Texture2D* texture) {
    com_ptr<gpu::IDXGIResource> resource;
    // Stays null when there is no texture or the query fails, so the caller gets a null handle.
    gpu::HANDLE handle = nullptr;
    if (texture != nullptr &&
        gpu::SUCCEEDED(texture->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(resource.put())))) {
        resource->GetSharedHandle(&handle);
    }
    return handle;
}

std::vector<uint8_t> TextureMaker::ReadNV12(void* handle, int width, int height) {
    std::vector<uint8_t> out;
    const int32_t size[2] = {width, height};
    com_ptr<gpu::ID3D11Texture2D> staging;
    if (!helper_ || helper_->CreateStagingTexture(10, size, staging.put()) != Orrery::err::ok) return out;
    if (!Orrery::CopySharedToTexture(static_cast<gpu::HANDLE>(handle), staging.get())) return out;
    void* data = nullptr;
    uint32_t pitch = 0;
    if (helper_->MapForRead(staging.get(), &data, &pitch) != Orrery::err::ok) return out;
    // For height 240 this walks 360 rows, 240 of luma and 120 of chroma. The mapped pitch may
    // exceed the width, hence the copy row by row.
    for (int r = 0; r < height * 3 / 2; ++r) {
        const auto* row = static_cast<const uint8_t*>(data) + static_cast<size_t>(r) * pitch;
        out.insert(out.end(), row, row + width);
    }
    // The mapped pointer is valid only until here, so the rows are copied out first.
    helper_->UnmapResource(staging.get());
    return out;
}

std::vector<uint8_t> FfmpegNV12(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto r = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc2=size=" + size + ":rate=1", "-frames:v", "1", "-pix_fmt",
                                              "nv12", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0);
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

}  // namespace player_test
