// The Direct3D 9 and 9Ex draw contexts on the software device's Direct3D 9
// face: the guarded calls, creation over scripted adapters, processing
// reductions, the texture-size and texture-coordinate rules, device states
// (loss and reset, occlusion, hangs, mode changes, another adapter's
// monitor, a failing Clear), bad picture requests, and a planar frame drawn
// through SubmitDraw with the table's shaders 1 and 6 against libyuv.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"
#include "orrery/orrery/source/windows/draw_d3d9_packed.h"
#include "orrery/orrery/source/windows/draw_d3d9_rgb.h"
#include "orrery/orrery/source/windows/draw_d3d9_yuv.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

// The class name ties the two halves of the fixture together: SetUpTestSuite registers it with
// proc as the window procedure, and SetUp creates each test's window from it, so both must use the
// same string.
constexpr const char* kClass = "D3d9DrawContextTest";

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Registers itself as the log sink for as long as it lives. The registration sits in the
// constructor body, when lines is already built, and is undone in the destructor body, before
// lines goes away. The destructor sets no sink instead of putting an earlier one back, so two
// captures must not overlap.
class log_capture final : public ILogSink {
public:
    log_capture() { SetLogSink(0xFFFFFFFF, this); }
    ~log_capture() { SetLogSink(0, nullptr); }
    // Copies the text into a string, so a test can read it after the logging call has returned,
    // whatever happens to the caller's buffer.
    void OnLog(uint32_t, uint32_t, uint32_t, const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Gives each test its own visible 64 x 36 window, with rect_ covering it. Contexts are locals of
// the test bodies, so they are released before TearDown destroys the window they present to.
class D3d9Context : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The backend is chosen first, because
    // registering the class and creating the windows already go through it.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        // A plain popup has no frame or caption, so its client area is the full 64 x 36. That lets
        // rect_ cover it exactly and lets pixel (x, y) read back from the window be pixel (x, y)
        // of the picture in the 1:1 tests.
        window_ = win::create_window(0, kClass, u"d3d9", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 64, 36, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
        rect_ = {0, 0, 64, 36};
    }
    // Occlusion is set on the window from outside the context, so it is cleared here for whichever
    // test ran, while the handle still names a live window.
    void TearDown() override {
        gpu::set_window_occluded(window_, false);
        win::destroy_window(window_);
    }
    // Calls the plain or the 9Ex factory with zero for both trailing arguments. A refusal comes
    // back as an empty pointer, which the creation test reads as a bool and the other tests assert
    // on. On success the returned pointer takes over the reference the factory handed out.
    com_ptr<IDrawContext> make(bool ex) {
        IDrawContext* raw = nullptr;
        if (!(ex ? MakeDrawCtxD3d9Ex : MakeDrawCtxD3d9)(window_, &rect_, 0, 0, &raw)) return {};
        return com_ptr<IDrawContext>::adopt(raw);
    }
    // The cast is unchecked. It holds because both factories produce a CDrawCtx_D3d9, the 9Ex
    // context being derived from it. The result is borrowed, so c must outlive its use.
    static CDrawCtx_D3d9* impl(const com_ptr<IDrawContext>& c) { return static_cast<CDrawCtx_D3d9*>(c.get()); }
    // Asks the context for its device state. The tests call it between a Present that returned 1
    // and the next step, since that answer decides whether to wait, reset or recreate.
    static int32_t state(const com_ptr<IDrawContext>& c) {
        int32_t s = -1;
        impl(c)->GetDeviceState(&s);
        return s;
    }

    win::hwnd window_ = nullptr;
    OrreryRect rect_;
};

// Separates two kinds of failure in the Safe wrappers: a call that raises, which is caught,
// flagged with 1 and logged, and a call that merely returns an error, which passes through with
// flag 0 and no log line.
TEST_F(D3d9Context, GuardedCallsCatchFaultsAndPassFailuresOn) {
    auto c = make(false);
    ASSERT_TRUE(c);
    gpu::IDirect3DDevice9* device = impl(c)->Device();
    gpu::machine_model m = gpu::get_machine_model();
    // The third member picks how a fault shows itself. With true, Reset raises and SafeReset turns
    // that into E_FAIL, flag 1 and a log line; with false, Present just returns D3DERR_DEVICELOST.
    m.faults = {{"IDirect3DDevice9::Reset", gpu::E_FAIL, true, 1},
                {"IDirect3DDevice9::Present", gpu::D3DERR_DEVICELOST, false, 1}};
    // Installed after make has built the device, so the scripted faults can only meet the calls
    // below and not the context's own creation.
    gpu::scoped_machine_model scoped(m);
    // Created after the context too, so messages logged during creation are not counted and the
    // expected line count starts from zero.
    log_capture log;
    // Starts at -1, a value neither outcome uses, so the later 1 and 0 both prove that the wrapper
    // wrote the flag.
    int flag = -1;
    gpu::D3DPRESENT_PARAMETERS p;
    p.hDeviceWindow = window_;
    EXPECT_EQ(SafeReset(device, &p, &flag), gpu::E_FAIL);
    EXPECT_EQ(flag, 1);
    // Must stop the test on a mismatch, because the next check indexes lines[0].
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Orrery::SafeReset() occur an exception! f[orrery/orrery/source/windows/draw_d3d9] "
                                "l[105]"),
              std::string::npos);
    EXPECT_EQ(SafePresent(device, nullptr, nullptr, &flag), gpu::D3DERR_DEVICELOST);
    EXPECT_EQ(flag, 0);
    // Still one line: the failure that Present returned added nothing to the log.
    EXPECT_EQ(log.lines.size(), 1u);

    // SafeLockRect takes level 0 as a whole.
    gpu::IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(SafeCreateTexture(device, 8, 4, 2, gpu::D3DUSAGE_DYNAMIC, gpu::D3DFMT_L8, gpu::D3DPOOL_DEFAULT, &t, &flag),
              gpu::D3D_OK);
    gpu::D3DSURFACE_DESC d;
    ASSERT_EQ(SafeGetLevelDesc(t, &d, &flag), gpu::D3D_OK);
    // The texture has two levels, 8 x 4 and 4 x 2, so a width of 8 shows that SafeGetLevelDesc
    // describes level 0.
    EXPECT_EQ(d.Width, 8u);
    gpu::D3DLOCKED_RECT l;
    ASSERT_EQ(SafeLockRect(t, &l, gpu::D3DLOCK_DISCARD, &flag), gpu::D3D_OK);
    gpu::D3DLOCKED_RECT again;
    EXPECT_EQ(t->LockRect(0, &again, nullptr, 0), gpu::D3DERR_INVALIDCALL);  // level 0 is the locked one
    EXPECT_EQ(SafeUnlockRect(t, &flag), gpu::D3D_OK);
    // A count of 0 means the test held the last reference, so none of the guarded calls above left
    // one behind.
    EXPECT_EQ(SafeRelease(t, &flag, kReleaseInDrawD3d9), 0u);
    EXPECT_EQ(flag, 0);
}

// Builds both contexts on one scripted adapter after another and checks which of them come into
// being. The rows start from a working shader model 3 adapter, and the others spoil one property,
// so a refusal points at that property.
TEST_F(D3d9Context, CreationOverScriptedAdapters) {
    struct row {
        const char* what;
        uint32_t ps_major, ps_minor;
        bool basic_render, ex_absent, all_absent, refuse_a8l8;
        bool plain_made, ex_made;
    } rows[] = {
        {"shader model 3", 3, 0, false, false, false, false, true, true},
        {"shader model 2", 2, 0, false, false, false, false, true, true},
        {"shader model 1.4", 1, 4, false, false, false, false, false, false},
        {"the software renderer", 3, 0, true, false, false, false, false, false},
        {"no 9Ex", 3, 0, false, true, false, false, true, false},
        {"no d3d9", 3, 0, false, false, true, false, false, false},
        {"no A8L8 textures", 3, 0, false, false, false, true, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each pass starts again from the default model, so a vendor, a refused format or a
        // missing library from one row cannot leak into the next.
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].d3d9.ps_major = r.ps_major;
        m.adapters[0].d3d9.ps_minor = r.ps_minor;
        // Only the vendor and device ids change. The adapter still reports pixel shader 3.0, so
        // the refusal rests on its identity and not on its capabilities.
        if (r.basic_render) {
            m.adapters[0].vendor = gpu::kBasicRenderVendor;
            m.adapters[0].device = gpu::kBasicRenderDevice;
        }
        m.d3d9ex_absent = r.ex_absent;
        m.d3d9_absent = r.all_absent;
        // An adapter that reports shader model 3 but refuses A8L8 textures gets neither context,
        // so creation depends on this format as well as on the shader version.
        if (r.refuse_a8l8) m.adapters[0].d3d9.refused_formats = {gpu::D3DFMT_A8L8};
        // Has to be in force before make, since creation reads the adapters. It is also declared
        // before the contexts, so they are released first, while the scripted machine still
        // stands.
        gpu::scoped_machine_model scoped(m);
        auto plain = make(false);
        auto ex = make(true);
        EXPECT_EQ(static_cast<bool>(plain), r.plain_made);
        EXPECT_EQ(static_cast<bool>(ex), r.ex_made);
        int32_t is_ex = -1;
        if (plain) {
            impl(plain)->IsDeviceEx(&is_ex);
            EXPECT_EQ(is_ex, 0);
            // The table holds 1..12 everywhere; 13..16 only on a ps_3_0 device.
            for (int n = 1; n <= 12; ++n) EXPECT_NE(impl(plain)->PixelShader(n), nullptr) << n;
            for (int n = 13; n <= 16; ++n) EXPECT_EQ(impl(plain)->PixelShader(n) != nullptr, r.ps_major >= 3) << n;
        }
        if (ex) {
            impl(ex)->IsDeviceEx(&is_ex);
            EXPECT_EQ(is_ex, 1);
            // The second cast is valid because ex came from the 9Ex factory. The id is compared
            // with the local model, which is the adapter the context was created over.
            EXPECT_EQ(static_cast<CDrawCtx_D3d9Ex*>(impl(ex))->AdapterLuid(), m.adapters[0].luid);
        }
    }
}

// The windowed swap chain's parameters: the back buffer of the target's
// size in the display's format, discard, the window; video, plus device
// clipping for the plain context before Vista (the draw-API choice's version
// test); the interval by the presentation flag.
TEST_F(D3d9Context, PresentParametersFollowTheSystemAndThePresentationFlag) {
    // The rows cross the system version, the kind of context and the presentation flag. Device
    // clipping appears just for the plain context on major version 5. The flag alone selects the
    // interval: default when it is set, immediate when it is clear, on both kinds of context.
    const struct {
        uint32_t os_major;
        bool ex, vblank;
        uint32_t flags, interval;
    } rows[] = {
        {5, false, false, gpu::D3DPRESENTFLAG_VIDEO | gpu::D3DPRESENTFLAG_DEVICECLIP,
         gpu::D3DPRESENT_INTERVAL_IMMEDIATE},
        {5, false, true, gpu::D3DPRESENTFLAG_VIDEO | gpu::D3DPRESENTFLAG_DEVICECLIP, gpu::D3DPRESENT_INTERVAL_DEFAULT},
        {6, false, false, gpu::D3DPRESENTFLAG_VIDEO, gpu::D3DPRESENT_INTERVAL_IMMEDIATE},
        {10, false, true, gpu::D3DPRESENTFLAG_VIDEO, gpu::D3DPRESENT_INTERVAL_DEFAULT},
        {6, true, false, gpu::D3DPRESENTFLAG_VIDEO, gpu::D3DPRESENT_INTERVAL_IMMEDIATE},
        {10, true, true, gpu::D3DPRESENTFLAG_VIDEO, gpu::D3DPRESENT_INTERVAL_DEFAULT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "os " << r.os_major << (r.ex ? " 9Ex" : " 9") << " vblank " << r.vblank);
        gpu::machine_model m = gpu::default_machine_model();
        m.os_major = r.os_major;
        m.os_minor = 0;
        gpu::scoped_machine_model scoped(m);
        IDrawContext* raw = nullptr;
        // Calls the factories directly because make fixes the presentation flag at 0, and the
        // interval under test depends on that argument.
        ASSERT_TRUE((r.ex ? MakeDrawCtxD3d9Ex : MakeDrawCtxD3d9)(window_, &rect_, r.vblank ? 1 : 0, 0, &raw));
        const auto c = com_ptr<IDrawContext>::adopt(raw);
        // A reference into the context, so c has to stay alive until the last check of the pass.
        const gpu::D3DPRESENT_PARAMETERS& p = impl(c)->PresentParams();
        EXPECT_EQ(p.Flags, r.flags);
        EXPECT_EQ(p.PresentationInterval, r.interval);
        EXPECT_EQ(p.BackBufferWidth, 64u);
        EXPECT_EQ(p.BackBufferHeight, 36u);
        EXPECT_EQ(p.SwapEffect, gpu::D3DSWAPEFFECT_DISCARD);
        EXPECT_EQ(p.hDeviceWindow, window_);
        EXPECT_NE(p.Windowed, 0);
    }
}

// Both contexts take Direct3D from the runtime's d3d9 binding and hold it
// while they live.
TEST_F(D3d9Context, ContextsHoldTheD3d9BindingWhileTheyLive) {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    // The binding is shared across the process, so the test compares with the count found here
    // instead of expecting zero. Two live contexts add one use each, and the end of the inner
    // block must take both away again.
    const int32_t before = runtime.UseCount(RuntimeSlot::d3d9_loader);
    {
        auto plain = make(false);
        auto ex = make(true);
        ASSERT_TRUE(plain && ex);
        EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d9_loader), before + 2);
    }
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d9_loader), before);
}

// Checks what a requested processing type turns into on a given adapter. The index into expected
// is the request and the value is the type used. Type 4 loses just the part the adapter cannot do:
// it becomes 2 on ps_2_0 and 3 under the mipmap exception, while types 1, 2 and 3 fall back to 0.
TEST_F(D3d9Context, ProcessingTypesFollowSwitchesAndShaders) {
    struct row {
        const char* what;
        uint32_t ps_major;
        gpu::DWORD vendor, device, subsys;
        int32_t expected[5];
    } rows[] = {
        // Without programs 13..16 (below ps_3_0) types 1 and 3 drop; 4 keeps its mipmaps.
        {"ps_3_0", 3, 0x1AF4, 0x1050, 0, {0, 1, 2, 3, 4}},
        {"ps_2_0 only", 2, 0x1AF4, 0x1050, 0, {0, 0, 2, 0, 2}},
        {"mipmap exception", 3, 0x1002, 0x6760, 0x161B103C, {0, 1, 0, 3, 3}},
        {"same device, other board", 3, 0x1002, 0x6760, 0x161B103D, {0, 1, 2, 3, 4}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].d3d9.ps_major = r.ps_major;
        m.adapters[0].vendor = r.vendor;
        m.adapters[0].device = r.device;
        // The last two rows differ in this value alone, 0x161B103C against 0x161B103D. The
        // exception applies to the first and not to the second, so it matches the board as well as
        // the vendor and device.
        m.adapters[0].subsys = r.subsys;
        gpu::scoped_machine_model scoped(m);
        auto c = make(false);
        ASSERT_TRUE(c);
        for (int32_t t = 0; t <= 4; ++t) EXPECT_EQ(impl(c)->ResolveProcessingType(t), r.expected[t]) << t;
    }
}

// Follows the size rule through the texture caps. Powers of two come first: 1000 x 500 becomes
// 1024 x 512. Square-only then takes the larger side for both, giving 1024 x 1024. The conditional
// cap lifts the power-of-two rule for textures without mipmaps, and a side of 0 is raised to 1.
TEST(D3d9Rules, TextureSizeForCaps) {
    struct row {
        gpu::DWORD caps;
        bool mipmapped;
        uint32_t w, h, want_w, want_h;
    } rows[] = {
        {0, false, 1000, 500, 1000, 500},
        {gpu::D3DPTEXTURECAPS_POW2, false, 1000, 500, 1024, 512},
        {gpu::D3DPTEXTURECAPS_POW2 | gpu::D3DPTEXTURECAPS_SQUAREONLY, false, 1000, 500, 1024, 1024},
        {gpu::D3DPTEXTURECAPS_POW2 | gpu::D3DPTEXTURECAPS_NONPOW2CONDITIONAL, false, 1000, 500, 1000, 500},
        {gpu::D3DPTEXTURECAPS_POW2 | gpu::D3DPTEXTURECAPS_NONPOW2CONDITIONAL, true, 1000, 500, 1024, 512},
        {gpu::D3DPTEXTURECAPS_SQUAREONLY, false, 1000, 500, 1000, 1000},
        {gpu::D3DPTEXTURECAPS_POW2, false, 1, 0, 1, 1},
        {gpu::D3DPTEXTURECAPS_POW2, false, 1280, 720, 2048, 1024},
    };
    for (const row& r : rows) {
        gpu::D3DCAPS9 caps;
        caps.TextureCaps = r.caps;
        uint32_t w = 0, h = 0;
        CDrawCtx_D3d9::GetTextureSizeForCaps(caps, r.mipmapped, r.w, r.h, &w, &h);
        EXPECT_EQ(w, r.want_w) << r.caps << " " << r.w;
        EXPECT_EQ(h, r.want_h) << r.caps << " " << r.h;
    }
}

TEST(D3d9Rules, QuadTexCoordsRotateThenFlip) {
    // This rectangle holds left, top, right and bottom edges, unlike OrreryRect with its width and
    // height. The bottom edge 5 lies past the 4-row texture on purpose: 5 / 4 = 1.25 shows that
    // coordinates are plain quotients and are not clamped to 1.
    const gpu::RECT src{1, 1, 7, 5};
    // Corners on an 8 x 4 texture: TL (1/8, 1/4), TR (7/8, 1/4), BL (1/8, 5/4), BR (7/8, 5/4).
    const float tl[2] = {0.125f, 0.25f}, tr[2] = {0.875f, 0.25f}, bl[2] = {0.125f, 1.25f}, br[2] = {0.875f, 1.25f};
    // The four entries of want name the source corner seen at the quad's top left, top right,
    // bottom left and bottom right. Rotation 1 puts the source's bottom left at the top left, a
    // clockwise quarter turn. Values outside 0 to 3, here 4 and -1, leave the picture unrotated.
    struct row {
        int32_t rotation;
        bool rows, columns;
        const float* want[4];
    } rows[] = {
        {0, false, false, {tl, tr, bl, br}}, {1, false, false, {bl, tl, br, tr}}, {2, false, false, {br, bl, tr, tl}},
        {3, false, false, {tr, br, tl, bl}}, {4, false, false, {tl, tr, bl, br}}, {-1, false, false, {tl, tr, bl, br}},
        {0, true, false, {bl, br, tl, tr}},  {0, false, true, {tr, tl, br, bl}},  {0, true, true, {br, bl, tr, tl}},
        {1, true, false, {br, tr, bl, tl}},
    };
    // The last row fixes the order of the steps. Rotation 1 gives BL, TL, BR, TR, and swapping the
    // rows afterwards gives BR, TR, BL, TL as expected. Flipping first and rotating second would
    // give TL, BL, TR, BR.
    for (const row& r : rows) {
        float out[8];
        CDrawCtx_D3d9::MakeQuadTexCoords(r.rotation, r.rows, r.columns, &src, 8, 4, out);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(out[2 * i], r.want[i][0]) << r.rotation << r.rows << r.columns << " corner " << i;
            EXPECT_FLOAT_EQ(out[2 * i + 1], r.want[i][1]) << r.rotation << r.rows << r.columns << " corner " << i;
        }
    }
}

// Walks the plain context through a device loss. BeginDraw keeps returning ok throughout, so the
// loss first shows in Present, which returns 1. The caller then asks for the state and must wait
// on skip until the device can be reset.
TEST_F(D3d9Context, PlainContextLossAndReset) {
    auto c = make(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), err::ok);
    EXPECT_EQ(state(c), d3d9state::ready);
    gpu::script_d3d9_devices(gpu::d3d9_event::lose);
    EXPECT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), 1);
    EXPECT_EQ(state(c), d3d9state::skip);
    EXPECT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), 1);  // sticky until the state clears
    gpu::script_d3d9_devices(gpu::d3d9_event::allow_reset);
    // The state now asks for a reset but does not perform one. The caller has to call ResetDevice,
    // and the state reads ready after that.
    EXPECT_EQ(state(c), d3d9state::reset);
    EXPECT_EQ(impl(c)->ResetDevice(), err::ok);
    EXPECT_FALSE(impl(c)->Failed());
    EXPECT_EQ(state(c), d3d9state::ready);
    EXPECT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), err::ok);
}

// Shows the three ways a 9Ex device can ask for help after Present returns 1. Occlusion means
// skipping frames until the window shows again, a mode change needs ResetDevice, and a hang needs
// RecreateDevice.
TEST_F(D3d9Context, ExContextOcclusionHangsAndModeChanges) {
    auto c = make(true);
    ASSERT_TRUE(c);
    gpu::set_window_occluded(window_, true);
    c->BeginDraw();
    EXPECT_EQ(c->Present(), 1);
    EXPECT_EQ(state(c), d3d9state::skip);
    // Asked twice in a row on purpose: querying must not use up the occluded state while the
    // window is still covered.
    EXPECT_EQ(state(c), d3d9state::skip);
    gpu::set_window_occluded(window_, false);
    // No reset is needed after occlusion. Once the window is visible the query itself reports
    // ready and the next Present succeeds.
    EXPECT_EQ(state(c), d3d9state::ready);
    c->BeginDraw();
    EXPECT_EQ(c->Present(), err::ok);

    gpu::script_d3d9_devices(gpu::d3d9_event::change_mode);
    c->BeginDraw();
    EXPECT_EQ(c->Present(), 1);
    EXPECT_EQ(state(c), d3d9state::reset);
    EXPECT_EQ(impl(c)->ResetDevice(), err::ok);
    EXPECT_EQ(state(c), d3d9state::ready);

    gpu::script_d3d9_devices(gpu::d3d9_event::hang);
    c->BeginDraw();
    EXPECT_EQ(c->Present(), 1);
    // A hang asks for a new device, where the mode change above was content with a reset of the
    // existing one.
    EXPECT_EQ(state(c), d3d9state::recreate);
    EXPECT_EQ(impl(c)->RecreateDevice(), err::ok);
    EXPECT_FALSE(impl(c)->Failed());
    EXPECT_EQ(state(c), d3d9state::ready);
    c->BeginDraw();
    EXPECT_EQ(c->Present(), err::ok);
}

// Two monitors stand side by side, each driven by its own adapter. A device belongs to one
// adapter, so moving the window to the other monitor makes Present return 1 and the state ask for
// recreation, and the new device must sit on the adapter that drives the window's monitor.
TEST_F(D3d9Context, AWindowOnAnotherAdaptersMonitorAsksForANewDevice) {
    win::display_model two;
    two.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
    two.monitors.push_back({{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96, "two"});
    win::scoped_display_model displays(two);
    gpu::machine_model m = gpu::default_machine_model();
    m.adapters[0].monitors = {0};
    // Copied after adapter 0 was given its monitor, then changed in the two fields that tell the
    // adapters apart: its id and the monitor it drives.
    gpu::adapter_model second = m.adapters[0];
    second.luid = {0x5151, 0};
    second.monitors = {1};
    m.adapters.push_back(second);
    gpu::scoped_machine_model scoped(m);
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex);
        // The previous pass left the window off both monitors, so it is brought back to the first
        // one before a context is made. SWP_NOSIZE keeps the 64 x 36 size, and the zero sizes are
        // ignored.
        win::set_window_pos(window_, nullptr, 0, 0, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
        auto c = make(ex);
        ASSERT_TRUE(c);
        c->BeginDraw();
        EXPECT_EQ(c->Present(), err::ok);
        // x = 2000 falls in the second monitor's range of 1920 to 3840, so the whole 64-pixel
        // window lies there.
        win::set_window_pos(window_, nullptr, 2000, 100, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
        c->BeginDraw();
        EXPECT_EQ(c->Present(), 1);
        EXPECT_EQ(state(c), d3d9state::recreate);
        EXPECT_EQ(impl(c)->RecreateDevice(), err::ok);
        EXPECT_EQ(impl(c)->Caps().AdapterOrdinal, 1u);
        if (ex) {
            EXPECT_EQ(static_cast<CDrawCtx_D3d9Ex*>(impl(c))->AdapterLuid().LowPart, 0x5151u);
        }
        win::set_window_pos(window_, nullptr, 9000, 9000, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
        // At (9000, 9000) the window touches neither monitor, so there is no adapter to move to.
        // The state is skip and not recreate.
        EXPECT_EQ(state(c), d3d9state::skip);
    }
}

// BeginDraw reports ok even though its Clear fails. The failure is latched in the context instead,
// where Failed, Present and the device state all show it, so a caller who checks just the result
// of BeginDraw misses it.
TEST_F(D3d9Context, AFailingClearLatchesTheFailedState) {
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex);
        auto c = make(ex);
        ASSERT_TRUE(c);
        gpu::machine_model m = gpu::get_machine_model();
        m.faults = {{"IDirect3DDevice9::Clear", gpu::D3DERR_INVALIDCALL, false, 1}};
        gpu::scoped_machine_model scoped(m);
        EXPECT_EQ(c->BeginDraw(), err::ok);
        EXPECT_TRUE(impl(c)->Failed());
        EXPECT_EQ(c->Present(), err::failed);
        EXPECT_EQ(state(c), d3d9state::failed);
        // SetRect stores the rectangle without touching the device.
        const OrreryRect r{0, 0, 32, 16};
        EXPECT_EQ(c->SetRect(&r), err::ok);
        gpu::IDirect3DSurface9* bb = nullptr;
        ASSERT_EQ(impl(c)->Device()->GetBackBuffer(0, 0, gpu::D3DBACKBUFFER_TYPE_MONO, &bb), gpu::D3D_OK);
        gpu::D3DSURFACE_DESC d;
        bb->GetDesc(&d);
        bb->Release();
        // The back buffer keeps its 64 columns although the stored rectangle is now 32 wide, which
        // proves that SetRect did not reset the device. On a healthy context the same call does
        // resize it, as the next test shows.
        EXPECT_EQ(d.Width, 64u);
        EXPECT_EQ(c->Present(), err::failed);
    }
}

TEST_F(D3d9Context, SetRectResetsTheBackBuffer) {
    auto c = make(false);
    ASSERT_TRUE(c);
    const OrreryRect r{0, 0, 40, 20};
    // One call does the whole job: the context resets its own device to the new size, without the
    // caller going through ResetDevice.
    EXPECT_EQ(c->SetRect(&r), err::ok);
    EXPECT_FALSE(impl(c)->Failed());
    gpu::IDirect3DSurface9* bb = nullptr;
    ASSERT_EQ(impl(c)->Device()->GetBackBuffer(0, 0, gpu::D3DBACKBUFFER_TYPE_MONO, &bb), gpu::D3D_OK);
    gpu::D3DSURFACE_DESC d;
    bb->GetDesc(&d);
    // GetBackBuffer hands out a reference. It is given back at once because a Direct3D 9 device
    // cannot be reset while someone still holds its back buffer.
    bb->Release();
    EXPECT_EQ(d.Width, 40u);
    EXPECT_EQ(d.Height, 20u);
}

// Every refusal here must come back as invalid_argument from the call itself, unlike a source
// rectangle outside the frame, which is accepted and latches the context as failed.
TEST_F(D3d9Context, BadPictureRequests) {
    auto c = make(false);
    ASSERT_TRUE(c);
    const int32_t size[2] = {64, 36};
    const OrreryRect src{0, 0, 64, 36};
    IDrawPicture* p = nullptr;
    // Each row spoils a single argument: an unknown update mode (2), a processing type just above
    // or below the range 0 to 4, and a format code just below or above the known ones (0 and 13).
    struct row {
        int32_t format, mode, processing;
    } rows[] = {{6, 2, 0}, {6, 0, 5}, {6, 0, -1}, {0, 0, 0}, {13, 0, 0}};
    for (const row& r : rows)
        EXPECT_EQ(c->CreatePicture(r.format, 0, size, &src, r.mode, r.processing, &p), err::invalid_argument)
            << r.format << " " << r.mode << " " << r.processing;
    EXPECT_EQ(c->CreatePicture(6, 0, size, &src, 0, 0, nullptr), err::invalid_argument);
    com_ptr<IDrawContext_AlphaMaskSupport> masks;
    ASSERT_EQ(c->QueryInterface(IID_IDrawContext_AlphaMaskSupport, reinterpret_cast<void**>(masks.put())), err::ok);
    EXPECT_EQ(masks->CreateAlphaMaskPicture(7, 0, size, &src, 0, &p), err::invalid_argument);
    EXPECT_EQ(masks->CreateAlphaMaskPicture(6, 0, size, &src, 0, nullptr), err::invalid_argument);
}

// A planar frame through SubmitDraw with shaders 1 (full range) and 6
// (limited range), presented 1:1, against libyuv's J420/I420 conversions.
TEST_F(D3d9Context, SubmitDrawConvertsPlanarFramesLikeLibyuv) {
    constexpr int W = 64, H = 36;
    auto c = make(false);
    ASSERT_TRUE(c);
    CDrawCtx_D3d9* ctx = impl(c);
    gpu::IDirect3DDevice9* device = ctx->Device();
    // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so the same
    // picture is compared on each run and platform.
    std::mt19937 rng(11);
    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(W * H), std::vector<uint8_t>(W * H / 4),
                                      std::vector<uint8_t>(W * H / 4)};
    // Smooth content: bilinear chroma at texel centres equals the nearest sample
    // only where neighbours agree, so chroma is constant per 4 x 4 block.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) planes[0][y * W + x] = static_cast<uint8_t>(rng());
    // Dividing x and y by 2 gives the same value to 2 x 2 chroma samples, which cover 4 x 4 luma
    // pixels.
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            planes[1][y * W / 2 + x] = static_cast<uint8_t>(96 + ((x / 2 + y / 2) * 13) % 64);
            planes[2][y * W / 2 + x] = static_cast<uint8_t>(110 + ((x / 2 * 7 + y / 2) * 5) % 40);
        }
    int flag = 0;
    gpu::IDirect3DTexture9* tex[3] = {};
    for (int i = 0; i < 3; ++i) {
        const int w = i ? W / 2 : W, h = i ? H / 2 : H;
        ASSERT_EQ(SafeCreateTexture(device, w, h, 1, gpu::D3DUSAGE_DYNAMIC, gpu::D3DFMT_L8, gpu::D3DPOOL_DEFAULT,
                                    &tex[i], &flag),
                  gpu::D3D_OK);
        gpu::D3DLOCKED_RECT l;
        ASSERT_EQ(SafeLockRect(tex[i], &l, gpu::D3DLOCK_DISCARD, &flag), gpu::D3D_OK);
        // Copied row by row because the locked pitch may be larger than the plane's width.
        for (int y = 0; y < h; ++y)
            std::memcpy(static_cast<uint8_t*>(l.pBits) + y * l.Pitch, planes[i].data() + y * w, size_t(w));
        SafeUnlockRect(tex[i], &flag);
    }
    // The member order is dictated by the vertex format below: a transformed position with rhw,
    // then three sets of two texture coordinates, 10 floats or 40 bytes. Changing one without the
    // other makes the device read the wrong fields.
    struct vertex {
        float x, y, z, rhw, t[3][2];
    };
    const gpu::DWORD fvf = gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX3;
    gpu::IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(SafeCreateVertexBuffer(device, 4 * sizeof(vertex), fvf, gpu::D3DPOOL_DEFAULT, &vb, &flag), gpu::D3D_OK);
    void* mem = nullptr;
    ASSERT_EQ(SafeLock(vb, 4 * sizeof(vertex), &mem, &flag), gpu::D3D_OK);
    auto* v = static_cast<vertex*>(mem);
    const gpu::RECT whole{0, 0, W, H}, half{0, 0, W / 2, H / 2};
    float luma[8], chroma[8];
    // Both calls give corners from 0 to 1, as each plane is divided by its own size. That is how
    // one quad stretches the half-size chroma planes over the full luma plane.
    CDrawCtx_D3d9::MakeQuadTexCoords(0, false, false, &whole, W, H, luma);
    CDrawCtx_D3d9::MakeQuadTexCoords(0, false, false, &half, W / 2, H / 2, chroma);
    // Direct3D 9 puts pixel centres at whole coordinates, so the quad is shifted by half a pixel.
    // Pixel 0 then lies 0.5 inside the left edge and samples u = 0.5 / 64, the centre of texel 0.
    // Without the shift linear filtering would blend neighbouring texels. The corners follow the
    // order MakeQuadTexCoords uses.
    const float px[4] = {-0.5f, W - 0.5f, -0.5f, W - 0.5f}, py[4] = {-0.5f, -0.5f, H - 0.5f, H - 0.5f};
    for (int i = 0; i < 4; ++i) {
        // The same rhw at all four corners keeps the interpolation of the texture coordinates
        // linear across the quad, whatever its value.
        v[i] = {px[i], py[i], 0.5f, 2.0f, {{luma[2 * i], luma[2 * i + 1]}, {chroma[2 * i], chroma[2 * i + 1]},
                                           {chroma[2 * i], chroma[2 * i + 1]}}};
    }
    SafeUnlock(vb, &flag);
    const D3d9SamplerState samplers[] = {
        {gpu::D3DSAMP_MAGFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_MINFILTER, gpu::D3DTEXF_LINEAR},
        {gpu::D3DSAMP_MIPFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP},
        {gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP}, {gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP}};
    // Stage n gets plane n, luma first, then U, then V, and the 6 must match the number of entries
    // in samplers. The stages hold the raw texture pointers, so the textures may be released only
    // after the last draw.
    const D3d9TextureStage stages[3] = {{0, tex[0], 6, samplers}, {1, tex[1], 6, samplers}, {2, tex[2], 6, samplers}};
    const D3d9RenderState states[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};
    for (int shader : {1, 6}) {
        SCOPED_TRACE(shader);
        // The parameters point at the stage, sampler and state arrays without owning them, so
        // these stay declared outside the loop and live through both draws.
        D3d9DrawParams p;
        p.vertex_buffer = vb;
        p.stride = sizeof(vertex);
        p.fvf = fvf;
        p.pixel_shader = ctx->PixelShader(shader);
        p.stage_count = 3;
        p.stages = stages;
        p.render_state_count = 1;
        p.render_states = states;
        ASSERT_EQ(c->BeginDraw(), err::ok);
        ASSERT_TRUE(ctx->SubmitDraw(p));
        ASSERT_EQ(c->Present(), err::ok);
        win::surface shown;
        ASSERT_TRUE(win::read_window_pixels(window_, shown));
        std::vector<uint8_t> want(W * H * 4);
        if (shader == 1)
            libyuv::J420ToARGB(planes[0].data(), W, planes[1].data(), W / 2, planes[2].data(), W / 2, want.data(),
                               W * 4, W, H);
        else
            libyuv::I420ToARGB(planes[0].data(), W, planes[1].data(), W / 2, planes[2].data(), W / 2, want.data(),
                               W * 4, W, H);
        const int tolerance = shader == 1 ? 2 : 3;
        int worst = 0;
        // Rows and columns at block edges mix neighbouring chroma: compare
        // inside the 4 x 4 blocks only.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Pixel 1 has its centre at 1.5, or 0.75 in the chroma plane, between the centres
                // of samples 0 and 1, which are equal. Pixel 3 lands at 1.75, between samples 1
                // and 2, which belong to different blocks. Pixels 1 and 2 of each group of four
                // therefore give the block's own chroma, in both directions.
                if (x % 4 == 0 || x % 4 == 3 || y % 4 == 0 || y % 4 == 3) continue;
                const uint32_t got = shown.pixel(x, y);
                // Channel 0 is blue on both sides: the low byte of the window's pixel and the
                // first byte of libyuv's ARGB in memory. Alpha is left out of the comparison.
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int((got >> (8 * k)) & 0xFF) - int(want[(y * W + x) * 4 + k])));
            }
        EXPECT_LE(worst, tolerance);
    }
    // These are raw references, so they are given back by hand, while c still holds the device
    // they were created on.
    SafeRelease(vb, &flag, kReleaseInDrawD3d9);
    for (auto* t : tex) SafeRelease(t, &flag, kReleaseInDrawD3d9);
}

// A W x H I420 frame whose chroma is constant over 2 x 2 chroma blocks, so
// the shaders' bilinear chroma equals libyuv's nearest chroma inside 4 x 4
// luma blocks.
std::vector<uint8_t> BlockFrame(int W, int H, uint32_t seed) {
    std::mt19937 rng(seed);
    // Halves round down: a 30 x 14 frame takes 420 bytes of luma and two chroma planes of 15 x 7,
    // 630 bytes in all. The three planes follow each other without padding, which the callers rely
    // on when they compute plane offsets.
    std::vector<uint8_t> f(size_t(W) * H + 2 * size_t(W / 2) * (H / 2));
    // Luma stays within 16 to 239, random per pixel, so a picture shifted by one pixel would not
    // pass unnoticed.
    for (int i = 0; i < W * H; ++i) f[size_t(i)] = static_cast<uint8_t>(16 + rng() % 224);
    uint8_t* u = f.data() + W * H;
    uint8_t* v = u + (W / 2) * (H / 2);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            // The steps differ between the two planes and directions, so swapped planes or axes
            // show up. In the first row the U samples go 64, 64, 101, 101, 138 and so on, while
            // the V samples go 64, 64, 81, 81.
            u[y * (W / 2) + x] = static_cast<uint8_t>(64 + ((x / 2) * 37 + (y / 2) * 11) % 128);
            v[y * (W / 2) + x] = static_cast<uint8_t>(64 + ((x / 2) * 17 + (y / 2) * 29) % 128);
        }
    return f;
}

// The largest channel difference inside the 4 x 4 blocks between the window and libyuv.
int WorstAgainstLibyuv(win::hwnd window, const std::vector<uint8_t>& f, int W, int H, bool limited) {
    // Expects the frame to be shown 1:1 from the window's top left corner. The limited flag picks
    // the reference: I420ToARGB for limited range, J420ToARGB for full range.
    std::vector<uint8_t> want(size_t(W) * H * 4);
    const uint8_t* u = f.data() + W * H;
    const uint8_t* v = u + (W / 2) * (H / 2);
    if (limited) libyuv::I420ToARGB(f.data(), W, u, W / 2, v, W / 2, want.data(), W * 4, W, H);
    else libyuv::J420ToARGB(f.data(), W, u, W / 2, v, W / 2, want.data(), W * 4, W, H);
    win::surface shown;
    // No channel difference can exceed 255, so 999 fails whatever tolerance the caller uses.
    if (!win::read_window_pixels(window, shown)) return 999;
    int worst = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (x % 4 == 0 || x % 4 == 3 || y % 4 == 0 || y % 4 == 3) continue;
            const uint32_t got = shown.pixel(x, y);
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int((got >> (8 * k)) & 0xFF) - int(want[(size_t(y) * W + x) * 4 + k])));
        }
    return worst;
}

TEST_F(D3d9Context, PlanarPicturesMatchLibyuvInEveryStrategy) {
    constexpr int W = 64, H = 36;
    const auto frame = BlockFrame(W, H, 5);
    // The same picture in YV12 order: the planes after luma swapped.
    std::vector<uint8_t> yv12 = frame;
    // With 2304 luma bytes, the U plane at 2304 to 2879 moves to 2880 to 3455, and the next line
    // moves V into the place it left.
    std::copy(frame.begin() + W * H, frame.begin() + W * H + W * H / 4, yv12.begin() + W * H + W * H / 4);
    std::copy(frame.begin() + W * H + W * H / 4, frame.end(), yv12.begin() + W * H);
    // Links the update mode and the device to the expected texture strategy. Without dynamic
    // textures the dynamic mode falls back to staged. A seldom updated picture is managed on plain
    // Direct3D 9 but staged on 9Ex, where the managed pool does not exist.
    struct row {
        const char* what;
        bool ex, dynamic_caps;
        int32_t mode;
        int32_t strategy;
    } rows[] = {
        {"9, dynamic", false, true, drawupdate::dynamic, d3d9strategy::dynamic},
        {"9, no dynamic textures", false, false, drawupdate::dynamic, d3d9strategy::staged},
        {"9, seldom updated", false, true, drawupdate::staged, d3d9strategy::managed},
        {"9Ex, seldom updated", true, true, drawupdate::staged, d3d9strategy::staged},
        {"9Ex, dynamic", true, true, drawupdate::dynamic, d3d9strategy::dynamic},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].d3d9.dynamic_textures = r.dynamic_caps;
        gpu::scoped_machine_model scoped(m);
        auto c = make(r.ex);
        ASSERT_TRUE(c);
        const int32_t size[2] = {W, H};
        const OrreryRect src{0, 0, W, H};
        for (int32_t format : {drawfmt::i420, drawfmt::yv12})
            for (int32_t range : {0, kColorRangeLimited}) {
                SCOPED_TRACE(testing::Message() << format << " " << range);
                com_ptr<IDrawPicture> p;
                ASSERT_EQ(c->CreatePicture(format, range, size, &src, r.mode, 0, p.put()), err::ok);
                EXPECT_EQ(static_cast<CDrawPic_D3d9_YUV420Planar*>(p.get())->Strategy(), r.strategy);
                // The data follows the format's plane order, yet the result is compared with frame
                // in both cases, because the two buffers describe the same image. Reading U and V
                // in the wrong order would fail one of the formats.
                const auto& data = format == drawfmt::i420 ? frame : yv12;
                p->UpdateDataSized(data.data(), data.size());
                p->SetDest(&src, 0, false, false, 255, &rect_);
                ASSERT_EQ(c->BeginDraw(), err::ok);
                p->Draw();
                ASSERT_EQ(c->Present(), err::ok);
                EXPECT_LE(WorstAgainstLibyuv(window_, frame, W, H, range == kColorRangeLimited),
                          range == kColorRangeLimited ? 3 : 2);
            }
    }
}

// Looks into the textures themselves instead of the window. On a power-of-two device the picture
// fills only part of a texture, and linear filtering along its right and bottom edges can reach
// the texels beyond, so those must repeat the last column and row.
TEST_F(D3d9Context, PowerOfTwoTexturesRepeatThePicturesEdges) {
    constexpr int W = 30, H = 14;
    gpu::machine_model m = gpu::default_machine_model();
    m.adapters[0].d3d9.pow2 = true;
    gpu::scoped_machine_model scoped(m);
    auto c = make(false);
    ASSERT_TRUE(c);
    const auto frame = BlockFrame(W, H, 9);
    const int32_t size[2] = {W, H};
    const OrreryRect src{0, 0, W, H};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(drawfmt::i420, 0, size, &src, drawupdate::dynamic, 0, p.put()), err::ok);
    p->UpdateDataSized(frame.data(), frame.size());
    ASSERT_FALSE(impl(c)->Failed());
    auto* pic = static_cast<CDrawPic_D3d9_YUV420Planar*>(p.get());
    // Luma: 30 x 14 in a 32 x 16 texture, two repeated columns and rows;
    // chroma: 15 x 7 in 16 x 8, one of each.
    struct plane {
        int index, w, h, tw, th;
        // Where the plane starts in the frame: 0 for luma, 420 for U and 525 for V, from 30 x 14
        // and 15 x 7.
        size_t offset;
    } planes[] = {{0, W, H, 32, 16, 0}, {1, W / 2, H / 2, 16, 8, size_t(W) * H},
                  {2, W / 2, H / 2, 16, 8, size_t(W) * H + (W / 2) * (H / 2)}};
    for (const plane& pl : planes) {
        SCOPED_TRACE(pl.index);
        // Borrowed from the picture, so it is unlocked below but not released.
        gpu::IDirect3DTexture9* t = pic->Plane(pl.index).texture;
        gpu::D3DSURFACE_DESC d;
        ASSERT_EQ(t->GetLevelDesc(0, &d), gpu::D3D_OK);
        EXPECT_EQ(int(d.Width), pl.tw);
        EXPECT_EQ(int(d.Height), pl.th);
        gpu::D3DLOCKED_RECT l;
        ASSERT_EQ(t->LockRect(0, &l, nullptr, gpu::D3DLOCK_READONLY), gpu::D3D_OK);
        for (int y = 0; y < pl.th; ++y)
            for (int x = 0; x < pl.tw; ++x) {
                // Coordinates past the picture are pulled back to its last column or row. In the
                // luma plane x = 30 and x = 31 both expect the texel at 29.
                const int sx = std::min(x, pl.w - 1), sy = std::min(y, pl.h - 1);
                ASSERT_EQ(static_cast<uint8_t*>(l.pBits)[y * l.Pitch + x], frame[pl.offset + size_t(sy) * pl.w + sx])
                    << x << "," << y;
            }
        t->UnlockRect(0);
    }
}

TEST_F(D3d9Context, PictureGeometryAndBadFrames) {
    auto c = make(false);
    ASSERT_TRUE(c);
    {
        // An odd source rectangle: aligned origin (0, 0), odd offsets (1, 1), aligned size 6 x 4.
        const int32_t size[2] = {8, 6};
        // Position and size, so it covers columns 1 to 5 and rows 1 to 3. Chroma is shared by 2 x
        // 2 pixels, which forces the start back to an even position; from 0 to the far edges 1 + 5
        // and 1 + 3 that makes 6 x 4.
        const OrreryRect src{1, 1, 5, 3};
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(drawfmt::i420, 0, size, &src, drawupdate::dynamic, 0, p.put()), err::ok);
        auto* pic = static_cast<CDrawPic_D3d9_YUV420Planar*>(p.get());
        EXPECT_EQ(pic->aligned_origin_[0], 0);
        EXPECT_EQ(pic->odd_[0], 1);
        EXPECT_EQ(pic->odd_[1], 1);
        EXPECT_EQ(pic->aligned_size_[0], 6);
        EXPECT_EQ(pic->aligned_size_[1], 4);
        // A frame one byte short of its layout fails and latches.
        const std::vector<uint8_t> frame(8 * 6 + 2 * 4 * 3, 0x80);
        p->UpdateDataSized(frame.data(), frame.size());
        EXPECT_FALSE(impl(c)->Failed());
        // The full frame is 48 + 2 x 12 = 72 bytes and has just been accepted, so 71 is the
        // largest size that must fail.
        p->UpdateDataSized(frame.data(), frame.size() - 1);
        EXPECT_TRUE(impl(c)->Failed());
        EXPECT_EQ(c->Present(), err::failed);
    }
    // A second context is needed because the short frame left the first one latched as failed, and
    // the checks below have to start from a healthy one.
    auto c2 = make(false);
    ASSERT_TRUE(c2);
    {
        // An odd-sized frame shown whole: the aligned copy stays inside the planes (ASan).
        const int32_t size[2] = {31, 15};
        const OrreryRect src{0, 0, 31, 15};
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c2->CreatePicture(drawfmt::i420, 0, size, &src, drawupdate::dynamic, 0, p.put()), err::ok);
        // Chroma planes round down to 15 x 7, so the buffer holds 465 + 2 x 105 = 675 bytes and
        // nothing more. An aligned copy that rounded up to 32 x 16 would read past its end.
        std::vector<uint8_t> frame(31 * 15 + 2 * 15 * 7, 0x70);
        p->UpdateDataSized(frame.data(), frame.size());
        EXPECT_FALSE(impl(c2)->Failed());
        // A source outside the frame latches at creation; the picture is handed out all the same.
        const OrreryRect outside{20, 0, 12, 15};
        com_ptr<IDrawPicture> q;
        ASSERT_EQ(c2->CreatePicture(drawfmt::i420, 0, size, &outside, drawupdate::dynamic, 0, q.put()), err::ok);
        // The ok above says nothing about the rectangle, so this latch is the one sign a caller
        // gets.
        EXPECT_TRUE(impl(c2)->Failed());
    }
}

TEST_F(D3d9Context, RgbPicturesReproduceTheirPixelsAndBlend) {
    constexpr int W = 64, H = 36;
    std::mt19937 rng(21);
    std::vector<uint8_t> bgra(size_t(W) * H * 4);
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
    // 24-bit rows are padded to a multiple of 4 bytes: 3 pixels take 9 bytes and get 12, 4 pixels
    // fit in 12 exactly, and the 64 used here take 192 with no padding.
    const size_t S = CDrawPic_D3d9_RGB::Rgb24Pitch(W);
    EXPECT_EQ(CDrawPic_D3d9_RGB::Rgb24Pitch(3), 12u);
    EXPECT_EQ(CDrawPic_D3d9_RGB::Rgb24Pitch(4), 12u);
    std::vector<uint8_t> bgr(S * H, 0xEE), bgr_up(S * H, 0xEE);
    // Builds two 24-bit copies of the same image. The bottom-up one stores picture row y at row 35
    // - y, so it must look identical when drawn, and a missed flip would show at once.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k) {
                bgr[S * y + 3 * x + k] = bgra[(size_t(y) * W + x) * 4 + k];
                bgr_up[S * (H - 1 - y) + 3 * x + k] = bgra[(size_t(y) * W + x) * 4 + k];
            }
    const int32_t size[2] = {W, H};
    const OrreryRect src{0, 0, W, H};
    for (bool ex : {false, true})
        for (int32_t mode : {drawupdate::dynamic, drawupdate::staged}) {
            auto c = make(ex);
            ASSERT_TRUE(c);
            struct row {
                int32_t format;
                const std::vector<uint8_t>* data;
            } rows[] = {{drawfmt::bgrx32, &bgra}, {drawfmt::bgr24, &bgr}, {drawfmt::bgr24_bottom_up, &bgr_up}};
            for (const row& r : rows) {
                SCOPED_TRACE(testing::Message() << ex << " " << mode << " " << r.format);
                com_ptr<IDrawPicture> p;
                ASSERT_EQ(c->CreatePicture(r.format, 0, size, &src, mode, 0, p.put()), err::ok);
                p->UpdateDataSized(r.data->data(), r.data->size());
                p->SetDest(&src, 0, false, false, 255, &rect_);
                ASSERT_EQ(c->BeginDraw(), err::ok);
                p->Draw();
                ASSERT_EQ(c->Present(), err::ok);
                win::surface shown;
                ASSERT_TRUE(win::read_window_pixels(window_, shown));
                // 1:1 with linear filtering: the texels exactly (the half-pixel rule).
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const uint8_t* t = &bgra[(size_t(y) * W + x) * 4];
                        // Always taken from the 32-bit original, since all three formats carry the
                        // same picture. The alpha byte is random there and is masked out, so it
                        // must not influence the colours.
                        const uint32_t want = (uint32_t{t[2]} << 16) | (uint32_t{t[1]} << 8) | t[0];
                        ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, want) << x << "," << y;
                    }
            }
        }

    // The blend rows on uniform pictures over a grey target.
    auto c = make(false);
    ASSERT_TRUE(c);
    // With blending off the picture's alpha merely darkens the colour and the target does not
    // count: the first row gives 100 over a grey of 90. With blending on, format code 4 multiplies
    // by alpha in the shader and again in the blend, hence the square.
    struct blend_row {
        const char* what;
        int32_t format;
        bool blend;
        uint8_t alpha;
        uint8_t texel[4];  // B, G, R, A
        uint8_t expected;  // every colour channel
    } rows[] = {
        // 200 x 128 / 255 = 100.4
        {"alpha 128, no blending", drawfmt::bgra32, false, 128, {200, 200, 200, 255}, 100},
        {"alpha 255 unchanged", drawfmt::bgrx32, false, 255, {200, 200, 200, 7}, 200},
        // premultiplied zero texel: the target (90) stays
        {"code 5 zero texel", drawfmt::pbgra32, true, 255, {0, 0, 0, 0}, 90},
        // 200 (128/255)^2 + 90 (1 - 128/255) = 50.4 + 44.8 = 95.2
        {"code 4 squared", drawfmt::bgra32, true, 128, {200, 200, 200, 255}, 95},
    };
    for (const blend_row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> frame(size_t(W) * H * 4);
        for (size_t i = 0; i < frame.size(); i += 4) std::memcpy(&frame[i], r.texel, 4);
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(r.format, 0, size, &src, drawupdate::dynamic, 0, p.put()), err::ok);
        p->SetBlend(r.blend);
        p->UpdateDataSized(frame.data(), frame.size());
        p->SetDest(&src, 0, false, false, r.alpha, &rect_);
        ASSERT_EQ(c->BeginDraw(), err::ok);
        const uint8_t grey[3] = {90, 90, 90};
        // Has to come after BeginDraw, which clears the target, and before Draw, so that the
        // blended rows have a known 90 underneath.
        ASSERT_EQ(c->FillRect(&rect_, grey), err::ok);
        p->Draw();
        ASSERT_EQ(c->Present(), err::ok);
        win::surface shown;
        ASSERT_TRUE(win::read_window_pixels(window_, shown));
        // The picture and the target are uniform, so one pixel stands for the whole window. The
        // tolerance of 1 covers rounding of values such as 100.4 and 95.2.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(int((shown.pixel(10, 10) >> (8 * k)) & 0xFF), r.expected, 1) << k;
    }
    EXPECT_FALSE(impl(c)->Failed());
}

TEST_F(D3d9Context, Nv12AndPackedPicturesMatchLibyuv) {
    constexpr int W = 64, H = 36;
    const auto frame = BlockFrame(W, H, 13);
    const uint8_t* u = frame.data() + W * H;
    const uint8_t* v = u + (W / 2) * (H / 2);
    std::vector<uint8_t> nv12(size_t(W) * H * 3 / 2), yuy2(size_t(W) * H * 2), uyvy(size_t(W) * H * 2);
    std::copy(frame.begin(), frame.begin() + W * H, nv12.begin());
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            // NV12 keeps the luma plane and stores chroma as U, V byte pairs, so a chroma row is
            // again W bytes long.
            nv12[size_t(W) * H + size_t(y) * W + 2 * x] = u[y * (W / 2) + x];
            nv12[size_t(W) * H + size_t(y) * W + 2 * x + 1] = v[y * (W / 2) + x];
        }
    // The packed formats have chroma on each row, so a chroma row of the frame is written to two
    // luma rows. Nothing is averaged or lost, which is why the same libyuv reference serves for
    // all three formats.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; x += 2) {
            const uint8_t y0 = frame[size_t(y) * W + x], y1 = frame[size_t(y) * W + x + 1];
            const uint8_t U = u[(y / 2) * (W / 2) + x / 2], V = v[(y / 2) * (W / 2) + x / 2];
            uint8_t* a = &yuy2[(size_t(y) * W + x) * 2];
            a[0] = y0, a[1] = U, a[2] = y1, a[3] = V;
            uint8_t* b = &uyvy[(size_t(y) * W + x) * 2];
            b[0] = U, b[1] = y0, b[2] = V, b[3] = y1;
        }
    const int32_t size[2] = {W, H};
    const OrreryRect src{0, 0, W, H};
    for (bool ex : {false, true}) {
        auto c = make(ex);
        ASSERT_TRUE(c);
        struct row {
            int32_t format;
            const std::vector<uint8_t>* data;
        } rows[] = {{drawfmt::nv12, &nv12}, {drawfmt::yuy2, &yuy2}, {drawfmt::uyvy, &uyvy}};
        for (const row& r : rows)
            for (int32_t mode : {drawupdate::dynamic, drawupdate::staged})
                for (int32_t range : {0, kColorRangeLimited}) {
                    SCOPED_TRACE(testing::Message() << ex << " " << r.format << " " << mode << " " << range);
                    com_ptr<IDrawPicture> p;
                    ASSERT_EQ(c->CreatePicture(r.format, range, size, &src, mode, 0, p.put()), err::ok);
                    p->UpdateDataSized(r.data->data(), r.data->size());
                    p->SetDest(&src, 0, false, false, 255, &rect_);
                    ASSERT_EQ(c->BeginDraw(), err::ok);
                    p->Draw();
                    ASSERT_EQ(c->Present(), err::ok);
                    EXPECT_LE(WorstAgainstLibyuv(window_, frame, W, H, range == kColorRangeLimited),
                              range == kColorRangeLimited ? 3 : 2);
                }
    }
}

// Quads drawn by rows (the planar and NV12 programs' span forms, run by
// several threads) show what pixel-by-pixel shading shows, within 1: at
// 1:1, cropped at odd offsets, scaled, and on a power-of-two device.
TEST_F(D3d9Context, RowShadedQuadsEqualPixelByPixelShading) {
    constexpr int W = 64, H = 36;
    const auto frame = BlockFrame(W, H, 21);
    std::vector<uint8_t> nv12(frame.size());
    std::copy(frame.begin(), frame.begin() + W * H, nv12.begin());
    // One flat index is enough because the chroma planes have no row padding: sample i goes to
    // bytes 2i and 2i + 1 of the NV12 chroma plane.
    for (int i = 0; i < (W / 2) * (H / 2); ++i) {
        nv12[size_t(W) * H + 2 * size_t(i)] = frame[size_t(W) * H + size_t(i)];
        nv12[size_t(W) * H + 2 * size_t(i) + 1] = frame[size_t(W) * H + (W / 2) * (H / 2) + size_t(i)];
    }
    const int32_t size[2] = {W, H};
    // picture is the part of the frame given to CreatePicture, src and dst go to SetDest. The odd
    // crop starts at (3, 1) in the frame, yet its src starts at (0, 0).
    struct row {
        const char* what;
        OrreryRect picture, src, dst;
        bool pow2;
    } rows[] = {{"1:1", {0, 0, W, H}, {0, 0, W, H}, {0, 0, W, H}, false},
                {"odd crop", {3, 1, 41, 29}, {0, 0, 41, 29}, {5, 3, 41, 29}, false},
                {"scaled", {0, 0, W, H}, {0, 0, W, H}, {0, 0, 48, 30}, false},
                {"power of two", {0, 0, W - 2, H}, {0, 0, W - 2, H}, {0, 0, W - 2, H}, true}};
    for (const row& r : rows)
        for (int32_t format : {drawfmt::i420, drawfmt::nv12})
            for (int32_t range : {0, kColorRangeLimited}) {
                SCOPED_TRACE(testing::Message() << r.what << " " << format << " " << range);
                win::surface shown[2];
                // The flag doubles as the index, so shown[0] holds the row-shaded window and
                // shown[1] the pixel-by-pixel one. The context is built anew in each pass, under
                // the model that selects the shading.
                for (bool by_pixel : {false, true}) {
                    gpu::machine_model m = gpu::default_machine_model();
                    m.adapters[0].d3d9.pow2 = r.pow2;
                    m.pixel_by_pixel = by_pixel;
                    m.row_threads = 3;
                    gpu::scoped_machine_model scoped(m);
                    auto c = make(false);
                    ASSERT_TRUE(c);
                    com_ptr<IDrawPicture> p;
                    ASSERT_EQ(c->CreatePicture(format, range, size, &r.picture, drawupdate::dynamic, 0, p.put()),
                              err::ok);
                    const auto& data = format == drawfmt::nv12 ? nv12 : frame;
                    p->UpdateDataSized(data.data(), data.size());
                    p->SetDest(&r.src, 0, false, false, 255, &r.dst);
                    ASSERT_EQ(c->BeginDraw(), err::ok);
                    p->Draw();
                    ASSERT_EQ(c->Present(), err::ok);
                    ASSERT_FALSE(impl(c)->Failed());
                    win::read_window_pixels(window_, shown[by_pixel]);
                }
                int worst = 0;
                // Covers the whole window, so pixels written outside the destination by one of the
                // two methods count as a difference as well.
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int k = 0; k < 24; k += 8)
                            worst = std::max(worst, std::abs(int((shown[0].pixel(x, y) >> k) & 0xFF) -
                                                             int((shown[1].pixel(x, y) >> k) & 0xFF)));
                EXPECT_LE(worst, 1);
            }
}

// A packed group holds two lumas and one chroma pair. Repeating the last group unchanged would
// bring its first luma back to the right of the picture's edge, so the extension repeats the last
// luma in both places and keeps the chroma.
TEST_F(D3d9Context, PackedRowsExtendWithTheirLastLuma) {
    gpu::machine_model m = gpu::default_machine_model();
    m.adapters[0].d3d9.pow2 = true;
    gpu::scoped_machine_model scoped(m);
    auto c = make(false);
    ASSERT_TRUE(c);
    // 6 x 2 frames: 8-texel pair textures, so one extension group per row.
    const int32_t size[2] = {6, 2};
    const OrreryRect src{0, 0, 6, 2};
    // In YUY2 order the last group 10, 20, 30, 40 has lumas 10 and 30, and its extension carries
    // 30 twice. UYVY has the lumas in the second and fourth bytes, so 20, 10, 40, 30 extends to
    // 20, 30, 40, 30.
    struct row {
        int32_t format;
        uint8_t last[4], extension[4];
    } rows[] = {{drawfmt::yuy2, {10, 20, 30, 40}, {30, 20, 30, 40}}, {drawfmt::uyvy, {20, 10, 40, 30}, {20, 30, 40, 30}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.format);
        std::vector<uint8_t> frame(6 * 2 * 2, 0x55);
        // A 6-pixel row takes 12 bytes in three groups of 4, and the last group starts at byte 8.
        // The others keep the 0x55 filler, so an extension taken from the wrong group is noticed.
        for (int y = 0; y < 2; ++y) std::memcpy(&frame[size_t(y) * 12 + 8], r.last, 4);
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(r.format, 0, size, &src, drawupdate::dynamic, 0, p.put()), err::ok);
        p->UpdateDataSized(frame.data(), frame.size());
        ASSERT_FALSE(impl(c)->Failed());
        auto* pic = static_cast<CDrawPic_D3d9_YUV422Packed*>(p.get());
        // Both textures of the picture must hold the same bytes: the last group at 8 to 11 and the
        // extension at 12 to 15, which fills the 8-texel row.
        for (int t = 0; t < 2; ++t) {
            gpu::IDirect3DTexture9* tex = pic->Plane(t).texture;
            gpu::D3DLOCKED_RECT l;
            ASSERT_EQ(tex->LockRect(0, &l, nullptr, gpu::D3DLOCK_READONLY), gpu::D3D_OK);
            for (int y = 0; y < 2; ++y) {
                const uint8_t* rowp = static_cast<uint8_t*>(l.pBits) + y * l.Pitch;
                EXPECT_EQ(std::memcmp(rowp + 8, r.last, 4), 0) << t;
                EXPECT_EQ(std::memcmp(rowp + 12, r.extension, 4), 0) << t;
            }
            tex->UnlockRect(0);
        }
    }
}

TEST_F(D3d9Context, AlphaPlaneAndAlphaMaskPictures) {
    constexpr int W = 64, H = 36;
    const auto frame = BlockFrame(W, H, 17);
    const int32_t size[2] = {W, H};
    const OrreryRect src{0, 0, W, H};
    const uint8_t grey[3] = {90, 90, 90};
    auto c = make(false);
    ASSERT_TRUE(c);
    // Paints the target grey before each draw, so a fully transparent picture leaves a colour that
    // differs from the cleared background and can be recognised.
    auto draw = [&](IDrawPicture* p) {
        EXPECT_EQ(c->BeginDraw(), err::ok);
        EXPECT_EQ(c->FillRect(&rect_, grey), err::ok);
        p->Draw();
        EXPECT_EQ(c->Present(), err::ok);
    };
    // 0x5A is the grey level 90 in each channel. It checks with EXPECT because the ASSERT macros
    // cannot be used in a function that returns a value.
    auto target_is_grey = [&] {
        win::surface shown;
        EXPECT_TRUE(win::read_window_pixels(window_, shown));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if ((shown.pixel(x, y) & 0xFFFFFF) != 0x5A5A5Au) return false;
        return true;
    };
    // Code 12: the alpha plane counts only with the blend flag set.
    std::vector<uint8_t> ayuv = frame;
    // The alpha plane follows the V plane and has one byte per luma pixel, which brings the buffer
    // from 3456 to 5760 bytes.
    ayuv.resize(frame.size() + size_t(W) * H, 0);  // alpha plane of zeros
    com_ptr<IDrawPicture> a;
    ASSERT_EQ(c->CreatePicture(drawfmt::i420a, 0, size, &src, drawupdate::dynamic, 0, a.put()), err::ok);
    a->UpdateDataSized(ayuv.data(), ayuv.size());
    a->SetDest(&src, 0, false, false, 255, &rect_);
    draw(a.get());
    EXPECT_LE(WorstAgainstLibyuv(window_, frame, W, H, false), 2);
    // Takes effect on the next draw without a new frame being supplied: the same zeros that were
    // ignored a moment ago now hide the picture.
    a->SetBlend(true);
    draw(a.get());
    EXPECT_TRUE(target_is_grey());

    // The mask picture: transparent before its first mask, opaque with a full one.
    com_ptr<IDrawContext_AlphaMaskSupport> masks;
    ASSERT_EQ(c->QueryInterface(IID_IDrawContext_AlphaMaskSupport, reinterpret_cast<void**>(masks.put())), err::ok);
    for (int32_t mode : {drawupdate::dynamic, drawupdate::staged}) {
        SCOPED_TRACE(mode);
        com_ptr<IDrawPicture> m;
        ASSERT_EQ(masks->CreateAlphaMaskPicture(drawfmt::i420, 0, size, &src, mode, m.put()), err::ok);
        com_ptr<IDrawPicture_AlphaMask> mask;
        // mask is a second interface of the picture m and not an object of its own, so a mask
        // supplied through one shows up when the other is drawn.
        ASSERT_EQ(m->QueryInterface(IID_IDrawPicture_AlphaMask, reinterpret_cast<void**>(mask.put())), err::ok);
        m->UpdateDataSized(frame.data(), frame.size());
        m->SetDest(&src, 0, false, false, 255, &rect_);
        draw(m.get());
        EXPECT_TRUE(target_is_grey());
        const std::vector<uint8_t> opaque(size_t(W) * H, 255);
        // The mask has one byte per pixel. It is set after the frame and without sending the frame
        // again, so the two can be updated independently.
        mask->UpdateAlphaMaskSized(opaque.data(), opaque.size());
        draw(m.get());
        EXPECT_LE(WorstAgainstLibyuv(window_, frame, W, H, false), 2);
        EXPECT_FALSE(impl(c)->Failed());
    }
    // A mask shorter than the picture fails and latches.
    com_ptr<IDrawPicture> m;
    ASSERT_EQ(masks->CreateAlphaMaskPicture(drawfmt::i420, 0, size, &src, drawupdate::dynamic, m.put()), err::ok);
    com_ptr<IDrawPicture_AlphaMask> mask;
    ASSERT_EQ(m->QueryInterface(IID_IDrawPicture_AlphaMask, reinterpret_cast<void**>(mask.put())), err::ok);
    // One byte below the 2304 needed for 64 x 36. This case stands last because it leaves the
    // context shared by the whole test latched as failed.
    const std::vector<uint8_t> short_mask(size_t(W) * H - 1, 255);
    mask->UpdateAlphaMaskSized(short_mask.data(), short_mask.size());
    EXPECT_TRUE(impl(c)->Failed());
}

}  // namespace
