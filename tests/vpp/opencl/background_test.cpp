// Background extraction on PoCL: keying, the caller's border fill and
// compositing through the wrapper, against the plain C++ reference, on a
// green-screen frame made by ffmpeg (testsrc2 laid over a green backdrop).
#include "tests/support/child_process.h"
#include "tests/vpp/opencl/background_reference.h"
#include "tests/vpp/opencl/opencl_support.h"

#include "compat/clock/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace ns_vmk;
using vmk_test::alpha_map;
using vmk_test::extra_info;
using vmk_test::param_set;
using vmk_test::planes;

namespace {

constexpr int32_t I420 = 0x500, RGBP = 13;
constexpr int W = 640, H = 360;

class Background : public ::testing::Test {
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
        ASSERT_EQ(wrapper->Init(0), 0);
        ASSERT_EQ(wrapper->Init(1), 0);
        // PoCL compiles each kernel at its first launch, which takes longer
        // than the half second a run may take: these tests judge results.
        wrapper->SetRunLimitUsForTest(60'000'000);
        camera.make(I420, W, H, W, W / 2);
        working.make(RGBP, W, H, W);
        p.make(I420, W, H, W, W / 2);
        q.make(RGBP, W, H, W);
        map.make(W, H);
        flags.assign(static_cast<std::size_t>((W + 15) / 16) * ((H + 15) / 16), 0x77);
        blocks[0].host = map.bytes.data();
        blocks[0].kind = 2;
        blocks[0].width = static_cast<uint32_t>(map.pitch);
        blocks[0].height = static_cast<uint32_t>(map.rows);
        blocks[0].pitch = static_cast<uint32_t>(map.pitch);
        blocks[1].host = flags.data();
        blocks[1].kind = 1;
        blocks[1].width = static_cast<uint32_t>(flags.size());
        blocks[1].pitch = static_cast<uint32_t>(flags.size());
        // The replacement background: a gradient.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                q.plane(0)[y * W + x] = static_cast<uint8_t>(x * 255 / W);
                q.plane(1)[y * W + x] = static_cast<uint8_t>(y * 255 / H);
                q.plane(2)[y * W + x] = static_cast<uint8_t>((x + y) & 255);
            }
    }
    void TearDown() override {
        if (wrapper) {
            wrapper->Remove(0);
            wrapper->Remove(1);
            wrapper.reset();
        }
    }

    // The camera frame: testsrc2 on a green backdrop, through the colour
    // conversion into the planar RGB working picture (which stays registered
    // on the device as the keying input).
    void load_green_screen() {
        auto r = test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                            "color=c=green:s=640x360:d=1", "-f", "lavfi", "-i",
                                            "testsrc2=s=320x200:d=1", "-filter_complex", "[0][1]overlay=160:80",
                                            "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
        ASSERT_EQ(r.out.size(), static_cast<std::size_t>(W * H * 3 / 2)) << r.err;
        std::memcpy(camera.plane(0), r.out.data(), W * H);
        std::memcpy(camera.plane(1), r.out.data() + W * H, W * H / 4);
        std::memcpy(camera.plane(2), r.out.data() + W * H * 5 / 4, W * H / 4);
        convert_camera();
    }
    void convert_camera() {
        int32_t rotation = 0;
        vmkParam params[3];
        params[0].data = &camera.picture;
        params[1].data = &working.picture;
        params[2].data = &rotation;
        ASSERT_EQ(wrapper->Prepare(1, params, 3), 0);
        ASSERT_EQ(wrapper->Run(1), 0);
    }
    vmk_test::rgb_view view(planes& pl) { return {pl.plane(0), pl.plane(1), pl.plane(2), pl.picture.strides[0]}; }

    // Mode 1 keying of the working picture over a fitted table of 361 x 181
    // entries: the device's alpha map and block flags, and the plain formulas'.
    struct table_keying {
        std::vector<uint8_t> got_map, got_flags, want_flags;
        alpha_map want;
    };
    void key_by_table(param_set& ps, std::vector<uint32_t>& fitted, table_keying& out) {
        vmkBufferDesc table;
        table.host = reinterpret_cast<uint8_t*>(fitted.data());
        table.kind = 1;
        table.width = static_cast<uint32_t>(fitted.size());
        table.pitch = static_cast<uint32_t>(fitted.size() * 4);
        ASSERT_EQ(key(1, ps, &table), 0) << ::testing::PrintToString(pocl->sink.texts());
        read_key_results(out.got_map, out.got_flags);
        out.want.make(W, H);
        vmk_test::reference_key(view(working), W, H, ps, fitted.data(), out.want, out.want_flags);
    }
    rvcResult key(int32_t mode, param_set& ps, vmkBufferDesc* table, int32_t input_keep = 1) {
        vmkParam list[7];
        list[0] = {0, &mode, 0};
        list[1] = {1, &working.picture, input_keep};
        list[2] = {2, &p.picture, 0};
        list[3] = {3, &q.picture, 0};
        list[4] = {4, &ps, 0};
        list[5] = {5, blocks, 0};
        unsigned count = 6;
        if (table != nullptr) list[count++] = {6, table, 0};
        if (rvcResult rc = wrapper->Prepare(0, list, count); rc != 0) return rc;
        return wrapper->Run(0);
    }
    // The keyed alpha map and flags, read through the wrapper's mapping.
    void read_key_results(std::vector<uint8_t>& got_map, std::vector<uint8_t>& got_flags) {
        vmkBufferDesc a = blocks[0], b = blocks[1];
        vmkParam qa[1] = {{0, &a, 0}}, qb[1] = {{0, &b, 0}};
        ASSERT_EQ(wrapper->Map(0, qa, 1, 1, 0), 0);
        ASSERT_EQ(wrapper->Map(0, qb, 1, 1, 0), 0);
        ASSERT_NE(a.mapped, nullptr);
        ASSERT_NE(b.mapped, nullptr);
        got_map.assign(a.mapped, a.mapped + map.bytes.size());
        got_flags.assign(b.mapped, b.mapped + flags.size());
    }
    // The caller's border fill, made in the mapped alpha map.
    void fill_mapped_border(alpha_map& mine) {
        vmkBufferDesc a = blocks[0];
        vmkParam qa[1] = {{0, &a, 0}};
        ASSERT_EQ(wrapper->Map(0, qa, 1, 1, 0), 0);
        ASSERT_NE(a.mapped, nullptr);
        alpha_map device;
        device.pitch = map.pitch;
        device.rows = map.rows;
        device.bytes.assign(a.mapped, a.mapped + map.bytes.size());
        vmk_test::fill_border(device, W, H);
        std::memcpy(a.mapped, device.bytes.data(), device.bytes.size());
        mine = device;
    }
    rvcResult composite(int32_t mode, const void* block) {
        vmkParam list[6];
        list[0] = {0, &mode, 0};
        list[1] = {1, &working.picture, 1};
        list[2] = {2, &p.picture, 0};
        list[3] = {3, &q.picture, 1};
        list[4] = {4, const_cast<void*>(block), 0};
        list[5] = {5, blocks, 0};
        if (rvcResult rc = wrapper->Prepare(0, list, 6); rc != 0) return rc;
        return wrapper->Run(0);
    }
    static param_set thresholds(const planes& w) {
        param_set ps{};
        float key[3];
        for (int i = 0; i < 3; ++i) key[i] = static_cast<float>(w.storage[i][planes::guard]);
        const float values[9] = {-8, 8, 6, 40, -40, 40, key[0], key[1], key[2]};
        for (int i = 0; i < 9; ++i) ps.p[i] = values[i];
        return ps;
    }
    static int compare_map(const std::vector<uint8_t>& got, alpha_map& want, int* max_diff) {
        int differing = 0;
        *max_diff = 0;
        const int bw = (W + 15) / 16 * 16, bh = (H + 15) / 16 * 16;
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x) {
                const int d = std::abs(got[static_cast<std::size_t>((y + 4) * want.pitch + 16 + x)] - want.at(x, y));
                *max_diff = std::max(*max_diff, d);
                differing += d != 0;
            }
        return differing;
    }
    void expect_composite(const alpha_map& filled, const extra_info* extra, int tolerance) {
        planes want;
        want.make(I420, W, H, W, W / 2);
        alpha_map m = filled;
        vmk_test::reference_composite(view(working), view(q), m, W, H, extra, want.plane(0), W, want.plane(1),
                                      want.plane(2), W / 2);
        int worst = 0;
        for (int i = 0; i < 3; ++i)
            for (uint32_t k = 0; k < p.picture.plane_sizes[i]; ++k)
                worst = std::max(worst, std::abs(p.plane(i)[k] - want.plane(i)[k]));
        EXPECT_LE(worst, tolerance);
        EXPECT_TRUE(p.canaries_intact());
    }

    static vmk_test::pocl_platform* pocl;
    std::unique_ptr<vmkWrapper> wrapper;
    planes camera, working, p, q;
    alpha_map map;
    std::vector<uint8_t> flags;
    vmkBufferDesc blocks[2];
};
vmk_test::pocl_platform* Background::pocl = nullptr;

TEST_F(Background, ThresholdKeyingThenCompositing) {
    load_green_screen();
    param_set ps = thresholds(working);
    ASSERT_EQ(key(0, ps, nullptr), 0) << ::testing::PrintToString(pocl->sink.texts());
    std::vector<uint8_t> got_map, got_flags;
    read_key_results(got_map, got_flags);
    alpha_map want;
    want.make(W, H);
    std::vector<uint8_t> want_flags;
    vmk_test::reference_key(view(working), W, H, ps, nullptr, want, want_flags);
    int worst = 0;
    const int differing = compare_map(got_map, want, &worst);
    EXPECT_EQ(differing, 0) << "worst " << worst;
    EXPECT_EQ(got_flags, want_flags);
    // The backdrop (the key colour itself) is background, the test pattern foreground.
    EXPECT_EQ(got_map[static_cast<std::size_t>(4 * want.pitch + 16)], 0);
    EXPECT_EQ(got_flags[0], 1);
    EXPECT_EQ(got_flags[static_cast<std::size_t>(8 * ((W + 15) / 16) + 20)], 0);

    alpha_map filled;
    fill_mapped_border(filled);
    ASSERT_EQ(composite(2, &ps), 0) << ::testing::PrintToString(pocl->sink.texts());
    expect_composite(filled, nullptr, 0);
}

TEST_F(Background, TableKeyingAndSpillRemoval) {
    load_green_screen();
    param_set ps = thresholds(working);
    std::vector<uint32_t> fitted(361 * 181, 10u | (50u << 16));
    table_keying k;
    key_by_table(ps, fitted, k);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t>& got_map = k.got_map;
    alpha_map& want = k.want;
    int worst = 0;
    compare_map(got_map, want, &worst);
    EXPECT_LE(worst, 1);
    EXPECT_EQ(got_map[static_cast<std::size_t>(4 * want.pitch + 16)], 0);  // the key colour

    alpha_map filled;
    fill_mapped_border(filled);
    extra_info extra{};
    extra.w[0] = 120;                       // key hue
    extra.w[1] = 40 | (40 << 16);           // tolerances
    extra.w[2] = (-128 & 0xffff) | (256 << 16);
    extra.w[3] = -128 & 0xffff;
    extra.w[4] = 100 | (50 << 16);
    extra.w[5] = 50 | (100 << 16);
    extra.w[6] = 81;
    ASSERT_EQ(composite(3, &extra), 0) << ::testing::PrintToString(pocl->sink.texts());
    expect_composite(filled, &extra, 1);
}

// The fitted table is indexed by hue index and grey angle: with entries that
// change along both (20 per hue step, 5 per angle step, over a 300-wide
// ramp), a kernel that swaps, drops or shifts either index gives other
// alphas than the plain formulas. Only a result of the device's native root
// or division that lands on the other side of a rounding step may differ.
TEST_F(Background, TableKeyingFollowsHueAndGreyAngle) {
    load_green_screen();
    param_set ps = thresholds(working);
    std::vector<uint32_t> fitted(361 * 181);
    for (uint32_t h = 0; h <= 360; ++h)
        for (uint32_t a = 0; a <= 180; ++a) {
            const uint32_t lo = 20 * (h % 8) + 5 * (a % 4);
            fitted[h * 181 + a] = lo | ((lo + 300) << 16);
        }
    table_keying k;
    key_by_table(ps, fitted, k);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t>& got_map = k.got_map;
    alpha_map& want = k.want;
    int far = 0, ramp = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int w = want.at(x, y);
            ramp += w > 0 && w < 255;
            far += std::abs(got_map[static_cast<std::size_t>((y + 4) * want.pitch + 16 + x)] - w) > 1;
        }
    EXPECT_GT(ramp, W * H / 20);  // the picture exercises the ramp, not only 0 and 255
    EXPECT_LE(far, W * H / 1000) << "of " << ramp << " ramp pixels";
    EXPECT_EQ(k.got_flags, k.want_flags);
}

TEST_F(Background, BlockFlagThreshold) {
    load_green_screen();
    param_set ps = thresholds(working);
    for (int background : {192, 193}) {
        // Block 0 white (foreground) except `background` pixels of the key colour.
        for (int i = 0; i < 256; ++i) {
            const int at = (i / 16) * W + (i % 16);
            const bool key_pixel = i < background;
            working.plane(0)[at] = key_pixel ? static_cast<uint8_t>(ps.p[6]) : 255;
            working.plane(1)[at] = key_pixel ? static_cast<uint8_t>(ps.p[7]) : 255;
            working.plane(2)[at] = key_pixel ? static_cast<uint8_t>(ps.p[8]) : 255;
        }
        ASSERT_EQ(key(0, ps, nullptr, 0), 0);  // upload the changed working picture
        std::vector<uint8_t> got_map, got_flags;
        read_key_results(got_map, got_flags);
        EXPECT_EQ(got_flags[0], background > 192 ? 1 : 0) << background;
    }
}

TEST_F(Background, OpaqueWhiteOverBlack) {
    // Every pixel white: foreground everywhere (alpha 255); over a black
    // background an opaque 255 comes out as 254 (the blend divides by 256),
    // so Y = 254 and U = V = 128.
    load_green_screen();
    param_set ps = thresholds(working);
    for (int i = 0; i < 3; ++i) std::memset(working.plane(i), 255, working.picture.plane_sizes[i]);
    for (int i = 0; i < 3; ++i) std::memset(q.plane(i), 0, q.picture.plane_sizes[i]);
    ASSERT_EQ(key(0, ps, nullptr, 0), 0);
    alpha_map filled;
    fill_mapped_border(filled);
    EXPECT_EQ(filled.at(100, 100), 255);
    ASSERT_EQ(composite(2, &ps), 0);
    const std::vector<uint8_t> y(p.plane(0), p.plane(0) + W * H);
    EXPECT_EQ(std::count(y.begin(), y.end(), 254), W * H);
    EXPECT_EQ(std::count(p.plane(1), p.plane(1) + W * H / 4, 128), W * H / 4);
    EXPECT_EQ(std::count(p.plane(2), p.plane(2) + W * H / 4, 128), W * H / 4);
}

TEST_F(Background, SpillRemovalKnownAnswers) {
    extra_info e{};
    e.w[0] = 120;
    e.w[1] = 40 | (40 << 16);
    e.w[2] = (-128 & 0xffff) | (256 << 16);
    e.w[3] = -128 & 0xffff;
    e.w[4] = 100 | (50 << 16);
    e.w[5] = 50 | (100 << 16);
    e.w[6] = 81;
    // q <= word 6: never changed (grey-ish green).
    int r = 100, g = 112, b = 100;
    vmk_test::remove_spill(r, g, b, e);
    EXPECT_EQ(r, 100);
    EXPECT_EQ(g, 112);
    EXPECT_EQ(b, 100);
    // A boundary parallel to the key vector (D = 0): nothing changes, nothing divides.
    e.w[4] = 256 | (-128 << 16);
    r = 60, g = 200, b = 60;
    vmk_test::remove_spill(r, g, b, e);
    EXPECT_EQ(g, 200);
}

TEST_F(Background, MethodRules) {
    load_green_screen();
    param_set ps = thresholds(working);
    // P's crop other than the input's: refused before any transfer.
    planes small;
    small.make(I420, W, H, W, W / 2);
    small.picture.cropWidth = W - 16;
    int32_t mode = 0;
    vmkParam list[6] = {{0, &mode, 0}, {1, &working.picture, 1}, {2, &small.picture, 0},
                        {3, &q.picture, 0}, {4, &ps, 0}, {5, blocks, 0}};
    ASSERT_EQ(wrapper->Prepare(0, list, 6), 0);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Run(0)), 0xff99ffbau);
    // Entries without data, an unknown mode, an input not on the device.
    vmkParam holes[2] = {{0, &mode, 0}, {2, nullptr, 0}};
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(0, holes, 2)), 0xfefaffbfu);
    int32_t bad_mode = 4;
    vmkParam odd[1] = {{0, &bad_mode, 0}};
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(0, odd, 1)), 0xfef2ffbau);
    planes stranger;
    stranger.make(RGBP, W, H, W);
    vmkParam unknown[2] = {{0, &mode, 0}, {1, &stranger.picture, 1}};
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Prepare(0, unknown, 2)), 0xfeebffbfu);
    // An alpha map without room for the border the compositing reads.
    vmkBufferDesc short_blocks[2] = {blocks[0], blocks[1]};
    std::vector<uint8_t> short_map(static_cast<std::size_t>(map.pitch) * (map.rows - 8));
    short_blocks[0].host = short_map.data();
    short_blocks[0].height = static_cast<uint32_t>(map.rows - 8);
    vmkParam narrow[6] = {{0, &mode, 0}, {1, &working.picture, 1}, {2, &p.picture, 0},
                          {3, &q.picture, 0}, {4, &ps, 0}, {5, short_blocks, 0}};
    ASSERT_EQ(wrapper->Prepare(0, narrow, 6), 0);
    EXPECT_EQ(static_cast<uint32_t>(wrapper->Run(0)), 0xff98ffbau);
}

// A recording entry table: the parameter block's size, and a launch that takes 0.6 s.
struct recording {
    static inline decltype(&::clSetKernelArg) real_set = nullptr;
    static inline decltype(&::clEnqueueNDRangeKernel) real_launch = nullptr;
    static inline std::vector<std::pair<cl_uint, size_t>> args;
    static inline compat::manual_clock* clock = nullptr;
    static cl_int set(cl_kernel k, cl_uint index, size_t size, const void* value) {
        args.emplace_back(index, size);
        return real_set(k, index, size, value);
    }
    static cl_int launch(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset, const size_t* global,
                         const size_t* local, cl_uint n, const cl_event* wait, cl_event* event) {
        if (clock != nullptr) clock->advance_ms(600);
        return real_launch(q, k, dims, offset, global, local, n, wait, event);
    }
};

TEST_F(Background, ParameterBlockSizesAndRunLimit) {
    load_green_screen();
    wrapper->Remove(0);
    wrapper->Remove(1);
    wrapper.reset();
    vmkEntryPoints* table = pocl->state().EntryPoints();
    recording::real_set = table->clSetKernelArg;
    recording::real_launch = table->clEnqueueNDRangeKernel;
    table->clSetKernelArg = recording::set;
    table->clEnqueueNDRangeKernel = recording::launch;
    {
        unsigned result = 1;
        wrapper.reset(vmkWrapper::Create(pocl->platform, &result));
        ASSERT_EQ(wrapper->Init(0), 0);
        ASSERT_EQ(wrapper->Init(1), 0);
        wrapper->SetRunLimitUsForTest(60'000'000);
        convert_camera();
        param_set ps = thresholds(working);
        recording::args.clear();
        ASSERT_EQ(key(0, ps, nullptr), 0);
        auto block_size = [] {
            size_t size = 0;
            for (auto& a : recording::args)
                if (a.first == 14) size = a.second;
            return size;
        };
        EXPECT_EQ(block_size(), 48u);
        alpha_map filled;
        fill_mapped_border(filled);
        extra_info extra{};
        recording::args.clear();
        ASSERT_EQ(composite(3, &extra), 0);
        EXPECT_EQ(block_size(), 28u);
        // A run that takes longer than half a second fails, so the caller leaves the device.
        wrapper->SetRunLimitUsForTest(500'000);
        compat::manual_clock clock(1000);
        compat::scoped_clock_source installed(clock);
        recording::clock = &clock;
        EXPECT_EQ(static_cast<uint32_t>(composite(2, &ps)), 0xff0fffc9u);
        EXPECT_TRUE(pocl->sink.has_prefix("[G];E;239;600000"));
        recording::clock = nullptr;
        wrapper->Remove(0);
        wrapper->Remove(1);
        wrapper.reset();
    }
    table->clSetKernelArg = recording::real_set;
    table->clEnqueueNDRangeKernel = recording::real_launch;
}

}  // namespace
