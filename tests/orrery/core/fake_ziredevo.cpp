// The outside media-AI module. What LUMSetParam answers for the monitor-log
// callback is set by the test through fake_lum_set_answer; calls are counted.
#include <cstdint>

#include "orrery/orrery/source/core/module_wrappers.h"

namespace {

int32_t g_set_param_answer = 0;
int g_initialised = 0;
int g_uninitialised = 0;
int g_sub_hosts = 0;

class SubHost final : public Orrery::ILumSubHost {
public:
    int32_t SetUp(uint32_t, uint32_t) override { return 0; }
    void TearDown() override {}
};

}  // namespace

extern "C" void fake_lum_set_answer(int32_t answer) { g_set_param_answer = answer; }
extern "C" int fake_lum_counts(int which) {
    return which == 0 ? g_initialised : which == 1 ? g_uninitialised : g_sub_hosts;
}

extern "C" int32_t LUMInitialize() {
    ++g_initialised;
    return 0;
}
extern "C" int32_t LUMCreateSubHost(uint32_t, Orrery::ILumSubHost** out) {
    *out = new SubHost();
    ++g_sub_hosts;
    return 0;
}
extern "C" int32_t LUMDestroySubHost(Orrery::ILumSubHost** sub_host) {
    delete static_cast<SubHost*>(*sub_host);
    *sub_host = nullptr;
    --g_sub_hosts;
    return 0;
}
extern "C" int32_t LUMSetParam(uint32_t, const void*, uint32_t) { return g_set_param_answer; }
extern "C" int32_t LUMGetParam(uint32_t, void*, uint32_t) { return 0; }
extern "C" int32_t LUMUninitialize() {
    ++g_uninitialised;
    return 0;
}
