// The OpenCL variant of the image-processing base: the OpenCL path carries
// the platform as parameter 255 of algorithm 14; no binding, or a refused
// parameter, falls back to the plain path in the same call and gives
// everything back. First over a binding double, then through the runtime's
// real binding on PoCL's processor device ("VmkDevicePolicy" = "any").
#include <gtest/gtest.h>

#include <cstring>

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

// The binding double: one binding object, its platform a marker.
int g_acquired = 0;
int g_released = 0;
// While this is false, Acquire returns null without counting, so a test can tell a refused
// acquisition (g_acquired stays 0) from one that was given back.
bool g_available = true;
uint8_t g_platform_marker = 0;
// Borrowed from the fixture's binding_, which each SetUp makes afresh; it must be set before a
// process under test asks for a binding.
CRvcVmkWrapper* g_binding = nullptr;

CRvcVmkWrapper* Acquire() {
    if (!g_available) return nullptr;
    ++g_acquired;
    return g_binding;
}
void Release(CRvcVmkWrapper*) { ++g_released; }
void* Platform(CRvcVmkWrapper*) { return &g_platform_marker; }
// Three function pointers stand in for the runtime's acquire, release and platform calls. The
// table has static storage, so the pointer handed to CVideoVmkProcess stays valid between tests.
const CVideoVmkProcess::VmkBindingSource kDouble{&Acquire, &Release, &Platform};

// Runs the process over the double, so both the OpenCL path and its failure can be chosen without
// a driver. The counters and g_available are globals and are reset before each test; otherwise one
// test's releases would count in the next.
class VmkProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RecordingVpp::Instance().Install();
        binding_ = std::make_unique<CRvcVmkWrapper>();
        g_binding = binding_.get();
        g_acquired = g_released = 0;
        g_available = true;
        CVideoVmkProcess::SetVmkBindingSourceForTest(&kDouble);
    }
    void TearDown() override {
        // The double is taken out before binding_ is destroyed with the fixture, so no later
        // acquisition can get a pointer to a dead object.
        CVideoVmkProcess::SetVmkBindingSourceForTest(nullptr);
        RecordingVpp::Instance().Uninstall();
        CContent::Instance(0)->Uninit();
    }
    std::unique_ptr<CRvcVmkWrapper> binding_;
};

// The inner scope matters: the process's destructor has to run before g_released is read, since no
// explicit ReleaseAlgorithm is called here.
TEST_F(VmkProcess, FirstOperationTakesTheOpenCLPath) {
    auto& vpp = RecordingVpp::Instance();
    vpp.Accept({14});
    {
        CVideoVmkProcess process;
        ASSERT_TRUE(process.EnsureVpp());
        EXPECT_TRUE(process.OnOpenCLPath());
        const auto calls = vpp.Calls();
        // Exactly one call means that EnsureVpp sent the platform and nothing else. The ASSERT
        // also guards the calls[0] reads below.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, 'S');
        EXPECT_EQ(static_cast<uint32_t>(calls[0].id), 0xFF00000Eu) << "parameter 255 of algorithm 14";
        EXPECT_EQ(calls[0].pointer, &g_platform_marker) << "the platform itself is the value";
        EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::codec_binding), 0) << "no plain token";
        EXPECT_EQ(g_acquired, 1);
    }
    EXPECT_EQ(g_released, 1) << "released the OpenCL way";
}

TEST_F(VmkProcess, NoBindingFallsBackOnce) {
    g_available = false;
    CVideoVmkProcess process;
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_FALSE(process.OnOpenCLPath());
    EXPECT_EQ(RecordingVpp::Instance().Interfaces(), 1u);
    EXPECT_TRUE(RecordingVpp::Instance().Calls().empty()) << "no platform parameter on the plain path";
    EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::codec_binding), 1);
    // The binding becomes available again only after the first choice was made. The second
    // EnsureVpp still leaves g_acquired at 0, so the plain choice holds for this object until it
    // releases its algorithm.
    g_available = true;
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_EQ(g_acquired, 0) << "no retry of the OpenCL path";
    // Released by hand, because the process is still in scope and the counts must be read after it
    // gave its token back.
    process.ReleaseAlgorithm();
    EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::codec_binding), 0) << "released the plain way";
    EXPECT_EQ(g_released, 0);
}

TEST_F(VmkProcess, RefusedPlatformFallsBackInTheSameCall) {
    // The id has its top bit set, so it is cast to the signed type in which the recorder keeps
    // ids. The binding itself is available here; the failure comes later, at the parameter that
    // carries the platform.
    RecordingVpp::Instance().Refuse({static_cast<int32_t>(0xFF00000E)});
    CVideoVmkProcess process;
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_FALSE(process.OnOpenCLPath());
    EXPECT_EQ(RecordingVpp::Instance().Interfaces(), 2u) << "the half-made interface, then the plain one";
    EXPECT_EQ(g_acquired, 1);
    EXPECT_EQ(g_released, 1) << "the binding is given back before the plain path";
    // One plain token is held after the fallback, so the process ends in the same state as if it
    // had found no binding at all.
    EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::codec_binding), 1);
}

TEST_F(VmkProcess, OpenCLSwitchSendsTheByteWidened) {
    auto& vpp = RecordingVpp::Instance();
    vpp.Accept({14});
    // A recorded value is a bare pointer without a length, so the test names the size to copy:
    // four bytes for this id.
    vpp.RecordValueBytes(static_cast<int32_t>(0xFE00000E), 4);
    CVideoVmkProcess process;
    // No EnsureVpp comes first: SetFlag_FE00000E makes the interface itself. That is why two calls
    // are expected, the platform at index 0 and the switch at index 1.
    ASSERT_TRUE(process.SetFlag_FE00000E(2));
    const auto calls = vpp.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(calls[1].id), 0xFE00000Eu);
    // The byte 2 travels as a little-endian 32-bit integer, 02 00 00 00. Were it turned into a
    // truth value on the way, the first byte would be 1.
    EXPECT_EQ(calls[1].value, (std::vector<uint8_t>{2, 0, 0, 0})) << "2, not 1";
}

// The runtime's own binding over the OpenCL layer, in a private registry
// where the layer takes PoCL's device.
class VmkProcessOnPoCL : public testing::Test {
protected:
    void SetUp() override {
        // The policy is set before the content and the first binding are made, so it is in force
        // when the layer picks its device. env_ is a member and so outlives TearDown.
        env_.set_text("VmkDevicePolicy", u"any");
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RecordingVpp::Instance().Install();
    }
    void TearDown() override {
        RecordingVpp::Instance().Uninstall();
        CContent::Instance(0)->Uninit();
    }
    // Reads the runtime's use count for the OpenCL slot. Together with PlainUsers it shows which
    // way a process took its binding and whether it gave it back.
    static int32_t OpenClUsers() { return COrreryRuntime::Instance().UseCount(RuntimeSlot::opencl_binding); }
    static int32_t PlainUsers() { return COrreryRuntime::Instance().UseCount(RuntimeSlot::codec_binding); }
    vmk_test::scoped_environment env_;
};

TEST_F(VmkProcessOnPoCL, FirstOperationHandsTheLibraryTheReadyPlatform) {
    auto& vpp = RecordingVpp::Instance();
    {
        CVideoVmkProcess process;
        ASSERT_TRUE(process.EnsureVpp());
        // ASSERT rather than EXPECT, since the rest of the scope reads the OpenCL binding and
        // means nothing on the plain path.
        ASSERT_TRUE(process.OnOpenCLPath());
        EXPECT_EQ(OpenClUsers(), 1);
        EXPECT_EQ(PlainUsers(), 1) << "the OpenCL binding holds the codec binding, the process none of its own";
        const auto calls = vpp.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, 'S');
        EXPECT_EQ(static_cast<uint32_t>(calls[0].id), 0xFF00000Eu);

        // The value is the binding's platform itself: a live one on PoCL.
        CRvcVmkWrapper* binding = COrreryRuntime::Instance().AcquireRvcVmkWrapper();
        ASSERT_NE(binding, nullptr);
        EXPECT_EQ(calls[0].pointer, binding->Platform());
        auto* platform = static_cast<ns_vmk::vmkPlatform*>(binding->Platform());
        // The set-up runs on its own thread, so the test waits for its result before it asks for a
        // wrapper; without the wait, Create could meet a platform that is not ready yet.
        ASSERT_EQ(vmk_test::wait_setup(platform), 1) << "PoCL's device is set up";
        // Starts at 1, so the 0 expected below must have been written by Create.
        unsigned result = 1;
        ns_vmk::vmkInterface* wrapper = ns_vmk::vmkWrapper::Create(platform, &result);
        EXPECT_NE(wrapper, nullptr);
        EXPECT_EQ(result, 0u);
        delete wrapper;
        // This gives back the test's own use of the binding. The count after the scope reaches 0
        // only if both this one and the process's have been released.
        COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding);

        // Algorithm 14 exists from the start and takes the switch.
        EXPECT_TRUE(process.SetFlag_FE00000E(1));
        // Still one interface after the switch: the algorithm made by EnsureVpp was used again,
        // not replaced.
        EXPECT_EQ(vpp.Interfaces(), 1u);
    }
    EXPECT_EQ(OpenClUsers(), 0) << "released the OpenCL way";
}

TEST_F(VmkProcessOnPoCL, LayerSwitchedOffFallsBackOnce) {
    // Must come before EnsureVpp, which is where the object chooses its path.
    env_.set_text("VmkEnable", u"0");
    CVideoVmkProcess process;
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_FALSE(process.OnOpenCLPath());
    EXPECT_TRUE(RecordingVpp::Instance().Calls().empty()) << "no platform parameter on the plain path";
    EXPECT_EQ(OpenClUsers(), 0);
    EXPECT_EQ(PlainUsers(), 1);

    // Switched on again: the object has chosen and does not try again.
    env_.set_text("VmkEnable", u"1");
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_FALSE(process.OnOpenCLPath());
    EXPECT_EQ(RecordingVpp::Instance().Interfaces(), 1u);
    // Both counts are read while the process still exists, so the release is called explicitly.
    process.ReleaseAlgorithm();
    EXPECT_EQ(PlainUsers(), 0) << "released the plain way";
    EXPECT_EQ(OpenClUsers(), 0);
}

TEST_F(VmkProcessOnPoCL, RefusedPlatformGivesTheBindingBackBeforeThePlainPath) {
    RecordingVpp::Instance().Refuse({static_cast<int32_t>(0xFF00000E)});
    CVideoVmkProcess process;
    ASSERT_TRUE(process.EnsureVpp());
    EXPECT_FALSE(process.OnOpenCLPath());
    EXPECT_EQ(RecordingVpp::Instance().Interfaces(), 2u) << "the half-made interface, then the plain one";
    EXPECT_EQ(OpenClUsers(), 0);
    // On the double this count is 1. Here the real OpenCL binding took a codec token too and keeps
    // it although its own users are down to 0, which gives 1 + 1 = 2.
    EXPECT_EQ(PlainUsers(), 2) << "the process's plain token and the OpenCL binding's, kept in its slot";
}

TEST_F(VmkProcessOnPoCL, OpenCLSwitchSendsTheByteWidened) {
    auto& vpp = RecordingVpp::Instance();
    // No Accept is needed before this, unlike the same test over the double; only the four value
    // bytes to keep are named.
    vpp.RecordValueBytes(static_cast<int32_t>(0xFE00000E), 4);
    CVideoVmkProcess process;
    ASSERT_TRUE(process.SetFlag_FE00000E(2));
    ASSERT_TRUE(process.OnOpenCLPath());
    const auto calls = vpp.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(calls[1].id), 0xFE00000Eu);
    EXPECT_EQ(calls[1].value, (std::vector<uint8_t>{2, 0, 0, 0})) << "2, not 1";
}

}  // namespace
