// Test helper for the decoder's hardware path: a decode platform that reports
// Windows 10 with the GPU accepted and makes DXVA pool cores over the video
// platform it is given (a scripted fake device or the compat machine model).
#pragma once

#include "codec/avc/wrapper/hw_dec_pool.h"
#include "codec/avc/wrapper/hw_pool_dxva_core.h"

#include <cstdint>
#include <vector>

namespace wrap_test {

struct HwCoreOptions {
    int32_t workerWaitMs = 0;  // > 0: the cores' worker wait (the default otherwise)
    bool skipSleeps = false;   // the cores' sleeps return at once
};

// Used from the thread that drives the decoder manager; the cores it made
// are listed in `cores` (created() of them).
struct DxvaTestPlatform : ns_codec::rvcIHwDecodePlatform {
    explicit DxvaTestPlatform(ns_codec::rvcIHwVideoPlatform* video, HwCoreOptions options = {})
        : video(video), options(options) {}
    void OsVersion(int32_t* major, int32_t* build) override;
    ns_util::rvcResult LoadLibraries(ns_codec::rvcHwDecodeCaps* caps) override;
    void UnloadLibraries() override {}
    ns_codec::rvcIHwPoolCore* CreateCore(int32_t index) override;
    int32_t created() const { return int32_t(cores.size()); }

    ns_codec::rvcIHwVideoPlatform* video;
    HwCoreOptions options;
    std::vector<ns_codec::rvcCWinHwDecodeCore*> cores;
};

}  // namespace wrap_test
