// The wrapper over the stand-in OpenCL library (no device): the colour
// kernels' arithmetic runs on the host over the stand-in's buffers, so a
// picture whose planes do not hold its geometry would show up as an access
// outside them. Random inputs go through the same driver as the fuzz target.
#include "tests/vpp/opencl/opencl_support.h"
#include "tests/vpp/opencl/wrapper_driver.h"
#include "vpp/opencl/warm_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <utility>

using namespace ns_vmk;

namespace {

TEST(StandIn, ConvertsAndReleasesEverything) {
    unsigned result = 1;
    std::unique_ptr<vmkWrapper> w(vmkWrapper::Create(vmk_fake::stand_in_platform(), &result));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->Init(1), 0);
    vmk_test::planes in, out;
    in.make(0x500, 64, 32, 64, 32);
    std::memset(in.plane(0), 100, in.picture.plane_sizes[0]);
    std::memset(in.plane(1), 128, in.picture.plane_sizes[1]);
    std::memset(in.plane(2), 128, in.picture.plane_sizes[2]);
    out.make(13, 32, 64, 32);
    int32_t rotation = 3;
    vmkParam params[3] = {{0, &in.picture, 0}, {0, &out.picture, 0}, {0, &rotation, 0}};
    ASSERT_EQ(w->Prepare(1, params, 3), 0);
    ASSERT_EQ(w->Run(1), 0);
    EXPECT_EQ(out.plane(0)[0], 100);
    EXPECT_EQ(out.plane(2)[63 * 32 + 31], 100);
    EXPECT_TRUE(out.canaries_intact());
    EXPECT_GT(vmk_fake::log().live_buffers, 0);
    EXPECT_GT(vmk_fake::log().live_kernels, 0);
    w->Remove(1);
    EXPECT_EQ(vmk_fake::log().live_kernels, 0);
    w.reset();
    EXPECT_EQ(vmk_fake::log().live_buffers, 0);
}

TEST(StandIn, WarmUpLaunchesEveryMethodKernelOnceAndKeepsNothing) {
    // The colour kernels run the reference over the warm-up's buffers here,
    // so arguments reaching outside them would show as an access outside.
    auto& state = *dynamic_cast<vmkPlatformImp*>(vmk_fake::stand_in_platform())->State();
    auto& log = vmk_fake::log();
    const int buffers = log.live_buffers, kernels = log.live_kernels;
    log.launches.clear();
    std::atomic<bool> stop{false};
    EXPECT_EQ(vmkWarmUpKernels(state.EntryPoints(), state.Programs(), state.Context(), state.Queue(), stop), 8);
    ASSERT_EQ(log.launches.size(), 8u);
    for (const auto& l : log.launches) EXPECT_EQ(l, std::make_pair(std::size_t{8}, std::size_t{8}));
    EXPECT_EQ(log.live_buffers, buffers);
    EXPECT_EQ(log.live_kernels, kernels);
    // Stopped (the platform is going away): nothing more is launched.
    stop = true;
    EXPECT_EQ(vmkWarmUpKernels(state.EntryPoints(), state.Programs(), state.Context(), state.Queue(), stop), 0);
    EXPECT_EQ(log.launches.size(), 8u);
}

TEST(StandIn, WrapperOutlivesThePlatformHandle) {
    static vmkEntryPoints entries = vmk_fake::table();
    auto state = std::make_shared<vmkPlatformState>(nullptr);
    ASSERT_EQ(state->SetUpWithTable(&entries, vmk_fake::device()), 0);
    vmkPlatform* platform = new vmkPlatformImp(state);
    std::weak_ptr<vmkPlatformState> watch = state;
    state.reset();
    unsigned result = 1;
    std::unique_ptr<vmkWrapper> w(vmkWrapper::Create(platform, &result));
    ASSERT_NE(w, nullptr);
    delete platform;  // the wrapper still holds the device, context, queue and programs
    EXPECT_FALSE(watch.expired());
    ASSERT_EQ(w->Init(1), 0);
    vmk_test::planes in, out;
    in.make(0x700, 64, 16, 128);
    out.make(13, 64, 16, 64);
    int32_t rotation = 0;
    vmkParam params[3] = {{0, &in.picture, 0}, {0, &out.picture, 0}, {0, &rotation, 0}};
    EXPECT_EQ(w->Prepare(1, params, 3), 0);
    EXPECT_EQ(w->Run(1), 0);
    w.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(StandIn, SeedLayoutConverts) {
    // The first seed of tests/fuzz/vmk_wrapper_seeds.py: I420 64x32 to planar RGB, then Run.
    const uint8_t seed[] = {
        0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x40, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
        0x00, 0x20, 0x00, 0x00, 0x20, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x80, 0x04, 0x40, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x20, 0x00, 0x00,
        0x40, 0x00, 0x20, 0x00, 0x00, 0x40, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01};
    const std::size_t before = vmk_fake::log().launches.size();
    vmk_fake::wrapper_driver().run(seed, sizeof seed);
    ASSERT_EQ(vmk_fake::log().launches.size(), before + 1);
    EXPECT_EQ(vmk_fake::log().launches.back(), std::make_pair(std::size_t{8}, std::size_t{16}));
}

TEST(StandIn, RandomPicturesAndLists) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 300; ++i) {  // the fuzz target goes further
        std::vector<uint8_t> bytes(64 + rng() % 512);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        vmk_fake::wrapper_driver().run(bytes.data(), bytes.size());
    }
    EXPECT_EQ(vmk_fake::log().live_buffers, 0);
    EXPECT_EQ(vmk_fake::log().live_kernels, 0);
}

}  // namespace
