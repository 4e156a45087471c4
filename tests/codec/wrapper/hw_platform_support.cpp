/*
 * Gives the decoder pool a fixed environment in which version and library checks succeed, and
 * builds each core over the given video platform, adjusted by the options before anyone can use
 * it.
 */
#include "tests/codec/wrapper/hw_platform_support.h"

namespace wrap_test {

void DxvaTestPlatform::OsVersion(int32_t* major, int32_t* build) {
    *major = 10;
    *build = 19045;
}

ns_util::rvcResult DxvaTestPlatform::LoadLibraries(ns_codec::rvcHwDecodeCaps* caps) {
    caps->gpu_accepted = 1;
    caps->os_vista_or_later = 1;
    return 0;
}

ns_codec::rvcIHwPoolCore* DxvaTestPlatform::CreateCore(int32_t index) {
    auto* core = new ns_codec::rvcCPoolDxvaCore(index, video, ns_codec::rvcHwCoreCaps{});
    if (options.workerWaitMs > 0) core->core()->SetWorkerWait(options.workerWaitMs);
    if (options.skipSleeps) core->core()->SetSleep(+[](int32_t) {});
    // Borrowed pointer: the list does not own the core.
    cores.push_back(core->core());
    return core;
}

}  // namespace wrap_test
