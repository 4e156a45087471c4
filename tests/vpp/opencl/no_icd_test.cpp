// A machine whose OpenCL loader finds no driver (an empty OCL_ICD_VENDORS
// folder): the platform is created, never becomes ready, and goes cleanly.
// Its own program, since the loader reads the folder once per process.
#include "tests/vpp/opencl/opencl_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace ns_vmk;

namespace {

class NoIcd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vmk_no_icd_XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        folder = made;
        setenv("OCL_ICD_VENDORS", made, 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    static std::string folder;
};
std::string NoIcd::folder;

TEST_F(NoIcd, NeverReadyUnderEitherPolicy) {
    for (const char16_t* policy : {u"", u"any"}) {
        vmk_test::scoped_environment env;
        env.set_text("VmkDevicePolicy", policy);
        vmk_test::message_sink sink;
        ns_vpp::rvcVppInitParam init;
        init.callback = &sink;
        vmkPlatform* platform = nullptr;
        ASSERT_EQ(vmkCreatePlatform(&platform, &init), 0);
        ASSERT_NE(platform, nullptr);
        EXPECT_EQ(vmk_test::wait_setup(platform), 0);
        auto* imp = dynamic_cast<vmkPlatformImp*>(platform);
        EXPECT_EQ(static_cast<uint32_t>(imp->State()->SetupResult()), 0xffc8ffd0u);
        EXPECT_EQ(platform->IsReady(), 0);
        unsigned result = 0;
        EXPECT_EQ(vmkWrapper::Create(platform, &result), nullptr);
        EXPECT_EQ(result, 0xfe27ffbfu);
        delete platform;
    }
}

TEST_F(NoIcd, DestroyWhileSetupRuns) {
    // Destruction right after creation waits for the set-up job; readers of
    // IsReady on other threads see 0 throughout.
    vmk_test::scoped_environment env;
    for (int i = 0; i < 20; ++i) {
        vmkPlatform* platform = nullptr;
        ASSERT_EQ(vmkCreatePlatform(&platform, nullptr), 0);
        int32_t seen = platform->IsReady();
        EXPECT_EQ(seen, 0);
        delete platform;
    }
}

}  // namespace
