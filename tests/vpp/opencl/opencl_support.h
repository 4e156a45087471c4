// Shared helpers of the OpenCL layer's tests: a private registry and PoCL
// cache in a temporary folder, a message collector, a platform on PoCL made
// with the device policy "any", and picture helpers.
#pragma once

#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vmk_test {

// Collects the layer's text messages.
class message_sink final : public ns_util::rvcIEventCallBack {
public:
    int32_t OnEvent(int32_t type, void* data) override;
    std::vector<std::string> texts();
    bool has_prefix(const std::string& prefix);

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// A temporary folder that holds the registry (XDG_CONFIG_HOME) while it
// lives; PoCL's kernel cache (POCL_CACHE_DIR) is one temporary folder per
// test program.
class scoped_environment {
public:
    scoped_environment();
    ~scoped_environment();
    const std::string& folder() const { return folder_; }
    // HKCU\Software\Tarnweb values.
    void set_text(const char* name, const std::u16string& text);
    void set_dword(const char* name, uint32_t value);

private:
    std::string folder_;
    std::string old_config_;
    bool had_config_ = false;
};

// Waits (generously) for the platform's set-up to end; IsReady afterwards.
int32_t wait_setup(ns_vmk::vmkPlatform* platform);

// A ready platform on PoCL's device ("VmkDevicePolicy" = "any").
struct pocl_platform {
    scoped_environment env;
    message_sink sink;
    ns_vmk::vmkPlatform* platform = nullptr;
    ns_vmk::rvcResult created = -1;
    pocl_platform();
    ~pocl_platform();
    ns_vmk::vmkPlatformState& state();
};

// Host planes with canaries before and after each plane.
struct planes {
    static constexpr std::size_t guard = 64;
    static constexpr uint8_t canary = 0xA5;
    std::vector<uint8_t> storage[3];
    ns_vmk::vmkPicture picture;
    // format 0x500 I420, 0x800 NV12, 0x900 NV21, 0x700 YUYV, 13 planar RGB.
    void make(int32_t format, int32_t width, int32_t height, int32_t pitch0, int32_t pitch1 = 0);
    uint8_t* plane(int i) { return storage[i].data() + guard; }
    bool canaries_intact() const;
};

}  // namespace vmk_test
