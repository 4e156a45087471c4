// The OpenCL variant on a machine whose OpenCL loader finds no driver (an
// empty OCL_ICD_VENDORS folder; its own program, since the loader reads the
// folder once per process). The layer still makes its platform, whose set-up
// fails on its own thread: the binding loads, the object takes the OpenCL
// path at once without waiting, and algorithm 14 holds a platform that never
// becomes ready, so it stays on its processor path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/vpp/opencl/opencl_support.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

namespace {

using namespace Orrery;
using lum_test::RecordingVpp;

class VmkProcessWithoutDriver : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vmk_no_icd_XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        folder_ = made;
        setenv("OCL_ICD_VENDORS", made, 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    void SetUp() override {
        env_.set_text("VmkDevicePolicy", u"any");
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RecordingVpp::Instance().Install();
    }
    void TearDown() override {
        RecordingVpp::Instance().Uninstall();
        CContent::Instance(0)->Uninit();
    }
    static std::string folder_;
    vmk_test::scoped_environment env_;
};
std::string VmkProcessWithoutDriver::folder_;

TEST_F(VmkProcessWithoutDriver, OpenCLPathWithAPlatformThatNeverGetsReady) {
    {
        CVideoVmkProcess process;
        ASSERT_TRUE(process.EnsureVpp());
        EXPECT_TRUE(process.OnOpenCLPath());
        EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::opencl_binding), 1);
        const auto calls = RecordingVpp::Instance().Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(static_cast<uint32_t>(calls[0].id), 0xFF00000Eu);

        CRvcVmkWrapper* binding = COrreryRuntime::Instance().AcquireRvcVmkWrapper();
        ASSERT_NE(binding, nullptr);
        EXPECT_EQ(calls[0].pointer, binding->Platform());
        auto* platform = static_cast<ns_vmk::vmkPlatform*>(binding->Platform());
        EXPECT_EQ(vmk_test::wait_setup(platform), 0);
        unsigned result = 0;
        EXPECT_EQ(ns_vmk::vmkWrapper::Create(platform, &result), nullptr);
        EXPECT_EQ(result, 0xfe27ffbfu) << "no wrapper on a platform that is not ready";
        COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding);

        EXPECT_TRUE(process.SetFlag_FE00000E(1));
    }
    EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::opencl_binding), 0);
}

}  // namespace
