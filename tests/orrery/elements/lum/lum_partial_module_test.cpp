// A media-AI module that lacks one entry point is not used: its load fails,
// it is unloaded again, and every sub-host operation fails.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "compat/module/module.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/elements/lum_process_filter.h"

namespace {

using namespace Orrery;

TEST(LumPartialModule, IsUnloadedAndNothingIsCreated) {
    ASSERT_EQ(CContent::Instance(0)->Init(), 0);
    const std::string path = compat::program_folder() + "/libziredevo.so";
    {
        CLumProcess_Filter filter;
        EXPECT_FALSE(filter.EnsureProcessor());
        void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << "unloaded after the failed load";
        if (still != nullptr) dlclose(still);
        CLumProcess_FD fd;
        uint8_t px[16] = {};
        int32_t result = 0, status = 0, detail = 0;
        EXPECT_FALSE(fd.Detect(0, LumPicture_I420(px, px, px, 4, 2, 4, 2), &result, &status, &detail));
        EXPECT_EQ(status, 3);
        EXPECT_EQ(COrreryRuntime::Instance().AcquireLumWrapper(), nullptr);
    }
    CContent::Instance(0)->Uninit();
}

}  // namespace
