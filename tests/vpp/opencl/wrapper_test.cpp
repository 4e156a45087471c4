// Programs, kernels, buffers and the wrapper's method rules on PoCL.
#include "tests/vpp/opencl/opencl_support.h"
#include "vpp/opencl/buffer.h"
#include "vpp/opencl/color_method.h"

#include "compat/clock/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace ns_vmk;
using vmk_test::planes;

namespace {

constexpr int32_t I420 = 0x500, RGBP = 13;

class Wrapper : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pocl = new vmk_test::pocl_platform(); }
    static void TearDownTestSuite() {
        delete pocl;
        pocl = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(pocl->platform->IsReady(), 1) << std::hex << pocl->state().SetupResult();
        unsigned result = 1;
        wrapper.reset(vmkWrapper::Create(pocl->platform, &result));
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(result, 0u);
    }
    void TearDown() override {
        if (wrapper) {
            wrapper->Remove(0);
            wrapper->Remove(1);
            wrapper.reset();
        }
    }
    vmkBufferList buffers() {
        auto& s = pocl->state();
        return vmkBufferList(s.Queue(), s.Device(), s.Context(), s.EntryPoints(), s.Err());
    }
    rvcResult convert(planes& in, planes& out, int32_t rotation, unsigned count = 3) {
        vmkParam params[3];
        params[0].data = &in.picture;
        params[1].data = &out.picture;
        params[2].data = &rotation;
        const rvcResult rc = wrapper->Prepare(1, params, count);
        if (rc != 0) return rc;
        return wrapper->Run(1);
    }
    static vmk_test::pocl_platform* pocl;
    std::unique_ptr<vmkWrapper> wrapper;
};
vmk_test::pocl_platform* Wrapper::pocl = nullptr;

TEST_F(Wrapper, PictureBufferLayout) {
    auto list = buffers();
    planes p;
    p.make(I420, 1920, 1080, 1920, 960);
    int changed = -1;
    vmkBuffer* b = list.ForInput(&p.picture, 4, &changed);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(b->device_size, 8294400u);
    EXPECT_EQ(b->offsets[0], 0u);
    EXPECT_EQ(b->offsets[1], 2073600u);
    EXPECT_EQ(b->offsets[2], 2592000u);
    EXPECT_EQ(b->plane_count, 3u);
    // The same picture at the same address: reused, nothing changes.
    EXPECT_EQ(list.ForInput(&p.picture, 4, &changed), b);
    EXPECT_EQ(changed, 0);
    // A larger picture at the same address: new device memory.
    cl_mem before = b->memory;
    p.picture.plane_sizes[0] = 1920 * 1088;
    p.picture.height = 1088;
    EXPECT_EQ(list.ForInput(&p.picture, 4, &changed), b);
    EXPECT_EQ(changed, 1);
    EXPECT_GT(b->device_size, 8294400u);
    (void)before;
    EXPECT_EQ(list.Size(), 1u);
    list.RemoveUser(4);
    EXPECT_EQ(list.Size(), 0u);
}

TEST_F(Wrapper, FormatsWithoutBuffers) {
    auto list = buffers();
    for (int32_t format : {0x200, 0xb00, 0, 14}) {
        planes p;
        p.make(format, 64, 64, 128);
        int changed = 0;
        EXPECT_EQ(list.ForInput(&p.picture, 4, &changed), nullptr) << std::hex << format;
        vmkBuffer direct(pocl->state().Queue(), pocl->state().Device(), pocl->state().Context(),
                         pocl->state().EntryPoints(), pocl->state().Err());
        EXPECT_EQ(static_cast<uint32_t>(direct.CreateForPicture(&p.picture)), 0xff98ffffu);
    }
    EXPECT_TRUE(pocl->sink.has_prefix("[G];E;102;200"));
}

TEST_F(Wrapper, BottomUpPictureFoundByLowestRow) {
    auto list = buffers();
    planes p;
    p.make(RGBP, 64, 32, 80);
    // Bottom-up: the first row lies at the end of each plane, strides negative.
    for (int i = 0; i < 3; ++i) {
        p.picture.planes[i] = p.plane(i) + 31 * 80;
        p.picture.strides[i] = -80;
    }
    int changed = 0;
    vmkBuffer* b = list.ForOutput(&p.picture, 4, &changed);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->host[0], p.plane(0));
    EXPECT_EQ(b->pitches[0], 80u);
    EXPECT_EQ(list.FindByHost(p.plane(0)), b);
    EXPECT_EQ(list.FindByHost(p.picture.planes[0]), nullptr);
}

TEST_F(Wrapper, BlockBuffers) {
    auto list = buffers();
    std::vector<uint8_t> block(4096);
    vmkBufferDesc d;
    d.host = block.data();
    d.kind = 2;
    d.width = 64;
    d.height = 32;
    d.pitch = 128;
    int changed = 0;
    vmkBuffer* b = list.ForBlock(&d, 0, &changed);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(b->device_size, 4096u);
    EXPECT_EQ(list.ForBlock(&d, 1, &changed), b);
    EXPECT_EQ(changed, 0);
    for (uint8_t kind : {0, 3}) {
        vmkBufferDesc bad = d;
        bad.host = block.data() + 1;
        bad.kind = kind;
        EXPECT_EQ(list.ForBlock(&bad, 0, &changed), nullptr);
        vmkBuffer direct(pocl->state().Queue(), pocl->state().Device(), pocl->state().Context(),
                         pocl->state().EntryPoints(), pocl->state().Err());
        EXPECT_EQ(static_cast<uint32_t>(direct.CreateForBlock(&bad)), 0xff77ffbau);
    }
    // Larger than the device allows: refused before any allocation.
    vmkBufferDesc huge = d;
    huge.host = nullptr;
    huge.height = 0xffffffffu;
    huge.pitch = 0xffffffffu;
    EXPECT_EQ(list.ForBlock(&huge, 0, &changed), nullptr);
}

TEST_F(Wrapper, KernelNamesAndBuildErrors) {
    auto& s = pocl->state();
    vmkKernel good(s.Err(), s.Programs(), s.Queue(), 8, 1, s.EntryPoints());
    EXPECT_EQ(good.Create(), 0);
    // A program without the kernel the kind names.
    vmk_test::pocl_platform* other = nullptr;
    vmkSetProgramSourceForTest(1, 0, "__kernel void Kernel_3(__global uchar* p) {}\n");
    other = new vmk_test::pocl_platform();
    vmkSetProgramSourceForTest(1, 0, "");
    ASSERT_EQ(other->platform->IsReady(), 1);
    auto& o = other->state();
    {
        vmkKernel missing(o.Err(), o.Programs(), o.Queue(), 4, 1, o.EntryPoints());
        EXPECT_EQ(static_cast<uint32_t>(missing.Create()), 0xff8dffc9u);
        EXPECT_TRUE(other->sink.has_prefix("[G];E;113;0,Kernel_2,"));
        vmkKernel spare(o.Err(), o.Programs(), o.Queue(), 2, 5, o.EntryPoints());
        EXPECT_EQ(static_cast<uint32_t>(spare.Create()), 0xffa3ffbfu);
    }
    delete other;
    // A syntax error: the build log reaches the messages and the platform never gets ready.
    vmkSetProgramSourceForTest(1, 1, "__kernel void Kernel_6(__global uchar* p) { this is not C; }\n");
    other = new vmk_test::pocl_platform();
    vmkSetProgramSourceForTest(1, 1, "");
    EXPECT_EQ(other->platform->IsReady(), 0);
    EXPECT_EQ(static_cast<uint32_t>(other->state().SetupResult()), 0xfea7ffc9u);
    EXPECT_TRUE(other->sink.has_prefix("[G];E;341;-11,")) << ::testing::PrintToString(other->sink.texts());
    unsigned result = 0;
    EXPECT_EQ(vmkWrapper::Create(other->platform, &result), nullptr);
    EXPECT_EQ(result, 0xfe27ffbfu);
    delete other;
}

// A launch the driver refuses is reported with the kernel's name and fails;
// a kernel without a queue or launch sizes is refused before the driver.
TEST_F(Wrapper, RefusedLaunches) {
    auto& s = pocl->state();
    vmkKernel kernel(s.Err(), s.Programs(), s.Queue(), 4, 1, s.EntryPoints());
    ASSERT_EQ(kernel.Create(), 0);
    EXPECT_EQ(static_cast<uint32_t>(kernel.Run()), 0xff3effbfu);  // no sizes yet
    // A global size that is no multiple of the local size (and no arguments).
    const std::size_t global[3] = {12, 8, 0}, local[3] = {8, 8, 0};
    kernel.SetWorkSize(global, local);
    EXPECT_EQ(kernel.dims, 2u);
    EXPECT_EQ(static_cast<uint32_t>(kernel.Run()), 0xff2bfff8u);
    bool named = false;
    for (const std::string& t : pocl->sink.texts())
        named = named || (t.rfind("[G];E;211;", 0) == 0 && t.find(",Kernel_2,") != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(pocl->sink.texts());
    vmkKernel unqueued(s.Err(), s.Programs(), nullptr, 4, 1, s.EntryPoints());
    ASSERT_EQ(unqueued.Create(), 0);
    unqueued.SetWorkSize(global, local);
    EXPECT_EQ(static_cast<uint32_t>(unqueued.Run()), 0xff3effbfu);
}

TEST_F(Wrapper, ColourMethodRules) {
    ASSERT_EQ(wrapper->Init(1), 0);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Init(2)), 0xff08ffbau);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Run(7)), 0xfef8ffbau);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(-1, nullptr, 0)), 0xfee0ffbau);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Map(3, nullptr, 0, 5, 0)), 0xfeadffbau);
    planes in, out;
    in.make(I420, 640, 360, 640, 320);
    out.make(RGBP, 640, 360, 640);
    // Rotation entry missing, or data missing.
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, 0, 2)), 0xff5fffbfu);
    vmkParam nulls[3];
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(1, nulls, 3)), 0xff5fffbfu);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(1, nullptr, 3)), 0xff5fffbfu);
    // Rotation 1 needs the sizes exchanged; rotations beyond 3 are refused.
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, 1)), 0xff52ffbau);
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, 4)), 0xff4fffbfu);
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, -1)), 0xff4fffbfu);
    planes small_out;
    small_out.make(RGBP, 320, 360, 320);
    EXPECT_EQ(static_cast<uint32_t>(convert(in, small_out, 0)), 0xff57ffbau);
    // RGBA to planar RGB has no kernel.
    planes rgba;
    rgba.make(10, 640, 360, 2560);
    EXPECT_EQ(static_cast<uint32_t>(convert(rgba, out, 0)), 0xff44ffbau);
    EXPECT_TRUE(pocl->sink.has_prefix("[G];E;186;a d"));
    // Planes smaller than the geometry says.
    planes short_in = in;
    short_in.picture.plane_sizes[0] = 640 * 359;
    short_in.picture.planes[0] = in.plane(0);
    EXPECT_EQ(static_cast<uint32_t>(convert(short_in, out, 0)), 0xff4dffbau);
    planes narrow_out;
    narrow_out.make(RGBP, 640, 360, 600);
    EXPECT_EQ(static_cast<uint32_t>(convert(in, narrow_out, 0)), 0xff4dffbau);
    EXPECT_TRUE(in.canaries_intact());
    EXPECT_TRUE(out.canaries_intact());
}

TEST_F(Wrapper, MapQueries) {
    ASSERT_EQ(wrapper->Init(1), 0);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Map(0, nullptr, 0, 1, 0)), 0xfebdffbfu);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Map(0, nullptr, 0, 2, 0)), 0xfed0ffbfu);
    vmkParam empty[1];
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Map(1, empty, 1, 1, 0)), 0xfebdffbfu);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Map(1, empty, 1, 2, 0)), 0xfed0ffbfu);
    planes in, out;
    in.make(I420, 640, 360, 640, 320);
    out.make(RGBP, 640, 360, 640);
    int32_t rotation = 0;
    vmkParam params[3];
    params[0].data = &in.picture;
    params[1].data = &out.picture;
    params[1].value = 1;  // keep the output on the device: it stays mapped
    params[2].data = &rotation;
    ASSERT_EQ(wrapper->Prepare(1, params, 3), 0);
    ASSERT_EQ(wrapper->Run(1), 0);
    vmkParam query[1];
    query[0].data = &out.picture;
    ASSERT_EQ(wrapper->Map(1, query, 1, 2, 0), 0);
    ASSERT_NE(out.picture.mapped[0], nullptr);
    EXPECT_EQ(out.picture.mapped[1] - out.picture.mapped[0], 640 * 360);
    EXPECT_EQ(out.picture.mapped[2] - out.picture.mapped[0], 2 * 640 * 360);
    // Through the method's own map as well.
    ASSERT_EQ(wrapper->Map(1, query, 1, 3, 0), 0);
    // Once unmapped (a new Run unmaps before it launches, a Remove releases)
    // there are no plane pointers to give: all null and an error.
    params[1].value = 0;
    ASSERT_EQ(wrapper->Prepare(1, params, 3), 0);
    ASSERT_EQ(wrapper->Run(1), 0);
    EXPECT_NE(wrapper->Map(1, query, 1, 2, 0), 0);
    EXPECT_EQ(out.picture.mapped[0], nullptr);
    EXPECT_EQ(out.picture.mapped[1], nullptr);
    EXPECT_EQ(out.picture.mapped[2], nullptr);
    // A picture the wrapper does not hold: all null.
    planes stranger;
    stranger.make(RGBP, 64, 64, 64);
    query[0].data = &stranger.picture;
    EXPECT_EQ(wrapper->Map(1, query, 1, 2, 0), 0);
    EXPECT_EQ(stranger.picture.mapped[0], nullptr);
}

TEST_F(Wrapper, SlowLaunchesFailAfterThirty) {
    ASSERT_EQ(wrapper->Init(1), 0);
    planes in, out;
    in.make(I420, 640, 360, 640, 320);
    out.make(RGBP, 640, 360, 640);
    wrapper->SetSlowMsForTest(0.0f);  // every launch counts as slow
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(convert(in, out, 0), 0) << "launch " << i;
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, 0)), 0xfef9ffc9u);
    EXPECT_EQ(static_cast<uint32_t>(convert(in, out, 0)), 0xfef9ffc9u);
    EXPECT_TRUE(pocl->sink.has_prefix("[G];E;261;-17104951,31"));
    wrapper->SetSlowMsForTest(1e9f);  // a fast launch resets the count
    EXPECT_EQ(convert(in, out, 0), 0);
    wrapper->SetSlowMsForTest(0.0f);
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(convert(in, out, 0), 0) << "launch " << i << " after the reset";
}

}  // namespace

namespace {

// A method that counts its releases.
class CountingMethod : public vmkMethod {
public:
    CountingMethod(int id, int* releases) : vmkMethod(id), releases_(releases) {}
    rvcResult Release() override {
        ++*releases_;
        return 0;
    }

private:
    int* releases_;
};

}  // namespace

// The method list: found by id, removed by id with a release, all released
// when the list ends.
TEST(VmkMethodList, FindRemoveAndRelease) {
    int releases = 0;
    {
        vmkMethodList list;
        EXPECT_EQ(list.Find(0), nullptr);
        vmkMethod* a = list.Add(std::make_unique<CountingMethod>(0, &releases));
        vmkMethod* b = list.Add(std::make_unique<CountingMethod>(1, &releases));
        EXPECT_EQ(list.Find(0), a);
        EXPECT_EQ(list.Find(1), b);
        EXPECT_EQ(list.Find(2), nullptr);
        EXPECT_EQ(list.Count(), 2u);
        list.Remove(0);
        EXPECT_EQ(releases, 1);
        EXPECT_EQ(list.Find(0), nullptr);
        EXPECT_EQ(list.Find(1), b);
        list.Remove(7);  // none of that id
        EXPECT_EQ(releases, 1);
        list.Add(std::make_unique<CountingMethod>(0, &releases));
    }
    EXPECT_EQ(releases, 3);
}

// The conversion table: the index rule (the code below 0x100, else
// (code >> 8) + 15) and the four conversions that have a kernel; every other
// pair, the reversed directions and codes beyond the table have none.
TEST(VmkConversionTable, IndexRuleAndKernelKinds) {
    const struct {
        int32_t format;
        int index;
    } indices[] = {{0, 0},      {10, 10},    {13, 13},    {0xff, -1},   {0x100, 16},  {0x500, 20},
                   {0x700, 22}, {0x800, 23}, {0x900, 24}, {0x1000, 31}, {0x1100, -1}, {-1, -1}};
    for (const auto& c : indices) EXPECT_EQ(vmkFormatIndex(c.format), c.index) << std::hex << c.format;

    const vmkConversionTable table;
    // The four kernels: I420, NV12, NV21 and YUYV to planar RGB.
    EXPECT_EQ(table.Lookup(0x500, 13), 4);
    EXPECT_EQ(table.Lookup(0x800, 13), 5);
    EXPECT_EQ(table.Lookup(0x900, 13), 6);
    EXPECT_EQ(table.Lookup(0x700, 13), 8);
    // Reversed directions, pairs without a kernel, and codes outside the table.
    const int32_t no_kernel[][2] = {{13, 0x500},  {13, 0x700},     {0x500, 10}, {0x500, 0x500}, {10, 13},
                                    {0x200, 13},  {0x600, 13},     {0xa00, 13}, {0x100, 13},    {0x300, 13},
                                    {0x1500, 13}, {0x500, 0x1d00}, {-5, 13}};
    for (const auto& c : no_kernel) EXPECT_EQ(table.Lookup(c[0], c[1]), -1) << std::hex << c[0] << " " << c[1];
    int supported = 0;
    for (const auto& row : table.kinds)
        for (int8_t kind : row) supported += kind >= 0 ? 1 : 0;
    EXPECT_EQ(supported, 4);
}
