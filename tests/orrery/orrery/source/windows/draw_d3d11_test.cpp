// The Direct3D 11 draw context on the software device: creation and its
// fallbacks, device states (occlusion, another adapter's monitor, faults),
// processing reductions and driver switches, bad inputs, the picture
// geometry, and YUV frames drawn 1:1 against libyuv.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_span.h"
#include "orrery/orrery/source/windows/draw_d3d11_packed.h"
#include "orrery/orrery/source/windows/draw_d3d11_picture.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

constexpr const char* kClass = "D3d11DrawContextTest";

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Installs itself as the process's log sink for its lifetime, with every bit of the first mask
// set. The destructor sets a null sink and does not bring back an earlier one, so a second capture
// inside the life of the first would end both.
class log_capture final : public ILogSink {
public:
    log_capture() { SetLogSink(0xFFFFFFFF, this); }
    ~log_capture() { SetLogSink(0, nullptr); }
    // The text is copied into a string, so the lines can be read after the caller's buffer is
    // gone.
    void OnLog(uint32_t, uint32_t, uint32_t, const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Base of the fixtures below. It owns the window and the matching rectangle, and each test makes
// its own contexts on them, usually after it has put a changed machine model in place, because
// creation depends on that model.
class D3d11Context : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override { open_window(64, 36); }
    void TearDown() override {
        // The occlusion mark belongs to the window handle, so it is cleared while the handle still
        // exists, even if a test stopped halfway.
        gpu::set_window_occluded(window_, false);
        win::destroy_window(window_);
    }
    // Replaces the current window, so a test that needs another size must call this before make():
    // a context is bound to the window and rectangle it was created with. On the first call, from
    // SetUp, there is no window to destroy yet.
    void open_window(int w, int h) {
        if (window_) win::destroy_window(window_);
        window_ = win::create_window(0, kClass, u"d3d11", win::WS_POPUP | win::WS_VISIBLE, 0, 0, w, h, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        rect_ = {0, 0, w, h};
    }
    // The flip argument picks the kind of swap chain: 0 is the plain one, 1 a flip-model one and 2
    // a composition chain. A refused creation gives an empty pointer, which some tests expect.
    com_ptr<IDrawContext> make(int32_t flip = 0) {
        IDrawContext* raw = nullptr;
        if (!MakeDrawCtxD3d11(window_, &rect_, 0, flip, &raw)) return {};
        return com_ptr<IDrawContext>::adopt(raw);
    }
    // The pointer borrows from c and adds no reference. The downcast holds because the contexts
    // here come from make().
    static CDrawCtx_D3d11* impl(const com_ptr<IDrawContext>& c) { return static_cast<CDrawCtx_D3d11*>(c.get()); }
    // This is more than a read. Asking for the state also revalidates the context, which is how a
    // context that skips or waits becomes drawable again before the next Present. The start value
    // of -1 keeps an unanswered query from looking like a real state by chance of memory.
    static int32_t state(const com_ptr<IDrawContext>& c) {
        int32_t s = -1;
        impl(c)->GetDeviceState(&s);
        return s;
    }

    // Two monitors side by side; the second adapter (LUID 0x5151) drives the second one.
    static win::display_model TwoMonitors() {
        win::display_model two;
        two.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
        two.monitors.push_back({{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96, "two"});
        return two;
    }
    // The second adapter is a copy of the first that differs only in its LUID and its monitor, so
    // tests can tell the two apart by the LUID alone. The copy is taken before push_back, which
    // may move the vector's elements.
    static gpu::machine_model AdapterPerMonitor() {
        gpu::machine_model m = gpu::get_machine_model();
        m.adapters.resize(1);
        m.adapters[0].monitors = {0};
        gpu::adapter_model second = m.adapters[0];
        second.luid = {0x5151, 0};
        second.monitors = {1};
        m.adapters.push_back(second);
        return m;
    }

    win::hwnd window_ = nullptr;
    // Follows window_: open_window sets both, make() passes the rectangle to the context and many
    // tests use it as the clip.
    OrreryRect rect_;
};

// The context takes its entry points from the runtime's dxgi and d3d11
// bindings (and dcomp for a composition chain) and holds them while it lives.
TEST_F(D3d11Context, HoldsTheRuntimesBindingsWhileItLives) {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    const RuntimeSlot slots[] = {RuntimeSlot::d3d11_loader, RuntimeSlot::dxgi_loader, RuntimeSlot::dcomp_loader};
    int32_t before[3];
    // The runtime is shared by the whole process and may have other users, so the test compares
    // with the counts found at the start instead of with zero.
    for (int i = 0; i < 3; ++i) before[i] = runtime.UseCount(slots[i]);
    {
        // Both contexts need d3d11 and dxgi, hence two more uses of each. They live in an inner
        // block so that its end releases them before the counts are read again.
        auto plain = make(0);
        auto composition = make(2);
        ASSERT_TRUE(plain && composition);
        EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d11_loader), before[0] + 2);
        EXPECT_EQ(runtime.UseCount(RuntimeSlot::dxgi_loader), before[1] + 2);
        EXPECT_EQ(runtime.UseCount(RuntimeSlot::dcomp_loader), before[2] + 1) << "only the composition chain's";
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime.UseCount(slots[i]), before[i]);
}

TEST_F(D3d11Context, CreatesOnTheModelsAdapterAndRefusesTheSoftwareRenderer) {
    auto c = make();
    ASSERT_TRUE(c);
    uint32_t high = 1, low = 0;
    EXPECT_EQ(impl(c)->GetAdapterLuid(&high, &low), err::ok);
    const gpu::machine_model m = gpu::get_machine_model();
    EXPECT_EQ(low, m.adapters[0].luid.LowPart);
    EXPECT_EQ(high, static_cast<uint32_t>(m.adapters[0].luid.HighPart));
    EXPECT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), err::ok);
    EXPECT_EQ(state(c), d3d11state::drawable);

    gpu::machine_model basic = m;
    // Vendor and device together identify the software renderer. The rest of the adapter is
    // unchanged, so these two values alone must cause the refusal.
    basic.adapters[0].vendor = gpu::kBasicRenderVendor;
    basic.adapters[0].device = gpu::kBasicRenderDevice;
    gpu::scoped_machine_model scoped(basic);
    EXPECT_FALSE(make());
    // Starts again from m and not from basic, so that only the absence of Direct3D 11 can explain
    // this second refusal.
    gpu::machine_model absent = m;
    absent.d3d11_absent = true;
    gpu::set_machine_model(absent);
    EXPECT_FALSE(make());
}

TEST_F(D3d11Context, RefusedLevel111GetsTheSecondAttemptAndFlipModelsFallBack) {
    gpu::machine_model m = gpu::get_machine_model();
    // The two limits are set together and all three chain kinds must still be created: the device
    // falls back from feature level 11.1, and the flip models from the unknown discard effect.
    m.level_11_1_refused = true;
    m.flip_discard_unknown = true;
    gpu::scoped_machine_model scoped(m);
    auto c0 = make(0);
    ASSERT_TRUE(c0);
    auto c1 = make(1);
    ASSERT_TRUE(c1);
    auto c2 = make(2);
    ASSERT_TRUE(c2);
    EXPECT_EQ(c1->BeginDraw(), err::ok);
    EXPECT_EQ(c1->Present(), err::ok);
    // The composition chain is the content of a topmost target's root visual.
    const gpu::composition_record composed = gpu::committed_composition(window_);
    EXPECT_TRUE(composed.has_target);
    EXPECT_TRUE(composed.topmost);
    EXPECT_TRUE(composed.root_has_content);
    // DirectComposition shows nothing until the device commits, so a target with content alone
    // would not be enough.
    EXPECT_GE(composed.commits, 1u);
    // Without dcomp the composition chain is refused outright instead of being replaced by another
    // kind, while the flip-model chain does not need it and is still created.
    m.dcomp_absent = true;
    gpu::set_machine_model(m);
    EXPECT_FALSE(make(2));
    EXPECT_TRUE(make(1));
}

TEST_F(D3d11Context, OcclusionSkipsUntilATestPresentPasses) {
    auto c = make();
    ASSERT_TRUE(c);
    gpu::set_window_occluded(window_, true);
    c->BeginDraw();
    // An occluded window is no error: Present answers nothing, and the context keeps working once
    // the window shows again.
    EXPECT_EQ(c->Present(), err::nothing);
    EXPECT_EQ(c->Present(), err::nothing);  // sticky
    EXPECT_EQ(state(c), d3d11state::skip);
    // Asking twice shows that the query itself does not end the skipping while the window is still
    // covered.
    EXPECT_EQ(state(c), d3d11state::skip);
    gpu::set_window_occluded(window_, false);
    // The order matters: the state is asked first, which tries the window again and lifts the
    // skip, and only then does Present go through.
    EXPECT_EQ(state(c), d3d11state::drawable);
    EXPECT_EQ(c->Present(), err::ok);
}

// Two monitors side by side with an adapter each (the window on the first).
class D3d11TwoAdapters : public D3d11Context {
protected:
    // Members are built in this order before SetUp opens the window: first the displays, then the
    // model, then the object that installs it, which needs model_ to exist already. They are
    // destroyed in the reverse order.
    win::scoped_display_model displays_{TwoMonitors()};
    gpu::machine_model model_ = AdapterPerMonitor();
    gpu::scoped_machine_model scoped_{model_};
};

TEST_F(D3d11TwoAdapters, AWindowOnAnotherAdaptersMonitorRecreatesTheDevice) {
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Present(), err::ok);
    // SWP_NOSIZE makes the call ignore the two zeros for the size. The new x of 2000 lies between
    // 1920 and 3840, on the monitor of the second adapter.
    win::set_window_pos(window_, nullptr, 2000, 100, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    // Present only notices the move and shows nothing; it does not rebuild the device itself. The
    // caller reads recreate from the state and calls RecreateDevice, after which the LUID is that
    // of the second adapter.
    EXPECT_EQ(c->Present(), err::nothing);
    EXPECT_EQ(state(c), d3d11state::recreate);
    EXPECT_EQ(impl(c)->RecreateDevice(), err::ok);
    uint32_t high = 0, low = 0;
    ASSERT_EQ(impl(c)->GetAdapterLuid(&high, &low), err::ok);
    EXPECT_EQ(low, 0x5151u);
    EXPECT_EQ(state(c), d3d11state::drawable);
    // Off every monitor: skip.
    win::set_window_pos(window_, nullptr, 9000, 9000, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    // At (9000, 9000) no adapter could do better, so the answer is skip and not recreate.
    EXPECT_EQ(state(c), d3d11state::skip);
}

// Presents on one monitor keep the answer that the device's adapter shows it
// (asking the adapters allocates) until the machine or display model moves:
// then they ask again.
TEST_F(D3d11TwoAdapters, AnAdapterThatStopsShowingTheMonitorIsNoticedAtTheNextPresent) {
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Present(), err::ok);
    // The second Present on an unchanged window runs with the adapter's answer already known, so
    // the swap below has to overturn a kept answer.
    EXPECT_EQ(c->Present(), err::ok);
    // The window stays; its monitor moves to the other adapter.
    gpu::machine_model m = model_;
    // Only the monitor lists are exchanged, so the LUIDs stay put: the device's adapter now shows
    // monitor 1 while the window is still on monitor 0.
    std::swap(m.adapters[0].monitors, m.adapters[1].monitors);
    gpu::set_machine_model(m);
    EXPECT_EQ(c->Present(), err::nothing);
    EXPECT_EQ(state(c), d3d11state::recreate);
}

TEST_F(D3d11Context, ARaisingPresentFailsForGoodAndAbandonsTheDevice) {
    auto c = make();
    ASSERT_TRUE(c);
    gpu::ID3D11Device* device = impl(c)->Device();
    // The test's own reference keeps the device alive after the context is gone, so its objects
    // can still be counted. It is given back on the last line.
    device->AddRef();
    const int64_t live = gpu::live_device_objects(device);
    gpu::machine_model m = gpu::get_machine_model();
    // The fault makes Present raise instead of returning an error code, so the context has to
    // catch it and turn it into a failed result.
    m.faults = {{"IDXGISwapChain::Present", gpu::S_OK, true, 1}};
    gpu::scoped_machine_model scoped(m);
    // Declared after the context was created, so messages from creation are not captured; the
    // check below looks at the last line only.
    log_capture log;
    c->BeginDraw();
    EXPECT_EQ(c->Present(), err::failed);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().find("Orrery::SafePresent() occur an exception!"), std::string::npos);
    EXPECT_NE(log.lines.back().find("l[88]"), std::string::npos);
    // The failure is permanent: a further Present, the state, BeginDraw and the LUID query all
    // answer failed, though the device object itself still exists.
    EXPECT_EQ(c->Present(), err::failed);
    EXPECT_EQ(state(c), d3d11state::failed);
    EXPECT_EQ(c->BeginDraw(), err::failed);
    uint32_t high, low;
    EXPECT_EQ(impl(c)->GetAdapterLuid(&high, &low), err::failed);
    c.reset();  // objects are abandoned, not released
    // The count is the same as before the fault, which shows that dropping the context released
    // none of its objects on a device that had raised.
    EXPECT_EQ(gpu::live_device_objects(device), live);
    device->Release();
}

TEST_F(D3d11Context, ProcessingIsReducedToWhatTheMachineHas) {
    gpu::machine_model m = gpu::get_machine_model();
    m.unbuildable_programs = {"orrery.d3d11.ps.custom_blit"};
    gpu::scoped_machine_model scoped(m);
    auto c = make();
    ASSERT_TRUE(c);
    // Kind 3 is the blit alone and falls to 0, while kind 4 also contains the mipmaps and falls to
    // 2. Kinds 0, 1 and 2 do not use the blit program and stay as asked.
    const struct {
        int32_t request, expected;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 2}};
    for (const auto& r : rows) EXPECT_EQ(impl(c)->ResolveProcessing(r.request), r.expected) << r.request;
    // Now the upsampling programs, the pixel shader and the compute shader, cannot be built and
    // the blit can: kind 1 falls to 0 and kind 3 stays. A second context is made so that it starts
    // from the changed model.
    m.unbuildable_programs = {"orrery.d3d11.ps.upsample_double", "orrery.d3d11.cs.upsample"};
    gpu::set_machine_model(m);
    auto d = make();
    ASSERT_TRUE(d);
    EXPECT_EQ(impl(d)->ResolveProcessing(1), 0);
    EXPECT_EQ(impl(d)->ResolveProcessing(3), 3);
}

TEST_F(D3d11Context, DriverSwitchesBeforeWindows8) {
    const struct {
        const char16_t* name;
        uint16_t version[4];
        bool dcc, mipmap;
    } rows[] = {
        {u"Intel(R) HD Graphics 4000", {8, 15, 10, 2702}, false, true},
        {u"Intel(R) HD Graphics 4000", {9, 17, 10, 1}, true, true},
        {u"Intel(R) HD Graphics 4000", {8, 14, 11, 1}, true, true},
        {u"Intel(R) HD Graphics", {8, 15, 10, 1749}, false, false},
        {u"Intel(R) Iris(R) Graphics", {8, 15, 10, 1749}, true, false},
        {u"Other Graphics", {8, 15, 10, 1749}, true, true},
    };
    for (const auto& r : rows) {
        gpu::machine_model m = gpu::get_machine_model();
        // Version 6.1 is Windows 7; the switches under test apply before Windows 8, which is 6.2.
        m.os_major = 6;
        m.os_minor = 1;
        m.adapters[0].description = r.name;
        // An array cannot be assigned, so the four 16-bit parts are copied as bytes; the model's
        // array must have the same element type and length.
        std::memcpy(m.adapters[0].driver_version, r.version, sizeof(r.version));
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c);
        EXPECT_EQ(impl(c)->DccUpsampleAllowed(), r.dcc) << r.version[0] << "." << r.version[3];
        EXPECT_EQ(impl(c)->MipmapAllowed(), r.mipmap) << r.version[3];
        // The custom filter has no column of its own because it follows the mipmap switch in each
        // row.
        EXPECT_EQ(impl(c)->CustomFilterAllowed(), r.mipmap);
    }
}

// Packed 4:2:2 frames go through the two-view drawer on drivers dated 2017 or
// earlier, through the packed texture format otherwise.
TEST_F(D3d11Context, PackedFramesPickTheirDrawerByTheDriversYear) {
    // The rows 2017 and 2018 pin the boundary itself; 2012 and 2024 lie well to either side.
    const struct {
        int year;
        bool legacy;
    } rows[] = {{2012, true}, {2017, true}, {2018, false}, {2024, false}};
    for (const auto& r : rows) {
        gpu::machine_model m = gpu::get_machine_model();
        m.adapters[0].driver_year = r.year;
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c) << r.year;
        for (const int32_t format : {drawfmt::yuy2, drawfmt::uyvy}) {
            const int32_t size[2] = {64, 36};
            const OrreryRect valid{0, 0, 64, 36};
            com_ptr<IDrawPicture> p;
            ASSERT_EQ(c->CreatePicture(format, 0, size, &valid, 1, 0, p.put()), err::ok);
            // The two checks together also require that neither drawer class derives from the
            // other, since a derived object would pass both casts.
            EXPECT_EQ(dynamic_cast<CDrawPic_D3d11_YUV422Packed_Legacy*>(p.get()) != nullptr, r.legacy)
                << r.year << " format " << format;
            EXPECT_EQ(dynamic_cast<CDrawPic_D3d11_YUV422Packed*>(p.get()) != nullptr, !r.legacy)
                << r.year << " format " << format;
        }
    }
}

TEST_F(D3d11Context, BadPictureRequestsAreRefusedBeforeAnyObject) {
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {64, 36};
    const OrreryRect valid{0, 0, 64, 36};
    // An address that cannot be a real object marks the output as untouched: after the refusals
    // below it must still hold 0x1. It is compared and never dereferenced.
    IDrawPicture* p = reinterpret_cast<IDrawPicture*>(0x1);
    // The live count is taken before the requests, so a refusal that had first built an object and
    // kept it would show up here.
    const int32_t before = CKplUnknown::GetLiveObjectCount();
    // Valid formats in these tests run from 1 to 12, so 0 and 13 are the nearest values on either
    // side.
    for (int32_t code : {0, 13, -1}) EXPECT_EQ(c->CreatePicture(code, 0, size, &valid, 1, 0, &p), err::invalid_argument);
    // One argument is wrong at a time: first the update mode, which knows 0 and 1, then the
    // processing kind, which ends at 4, then the output pointer.
    EXPECT_EQ(c->CreatePicture(6, 0, size, &valid, 2, 0, &p), err::invalid_argument);
    EXPECT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 5, &p), err::invalid_argument);
    EXPECT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 0, nullptr), err::invalid_argument);
    EXPECT_EQ(p, reinterpret_cast<IDrawPicture*>(0x1));
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), before);
    auto* mask = static_cast<IDrawContext_AlphaMaskSupport*>(impl(c));
    // The alpha-mask entry accepts fewer formats than CreatePicture: format 7 is drawn by other
    // tests without a mask but is refused here.
    EXPECT_EQ(mask->CreateAlphaMaskPicture(7, 0, size, &valid, 1, &p), err::invalid_argument);
    void* none = reinterpret_cast<void*>(0x1);
    // QueryInterface clears its output on failure, unlike CreatePicture, which left its output
    // alone above.
    EXPECT_EQ(c->QueryInterface(IID_IDrawPicture, &none), err::no_interface);
    EXPECT_EQ(none, nullptr);
}

TEST_F(D3d11Context, AZeroWidthFrameGivesADrawerAndAFailedPresent) {
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {0, 36};
    const OrreryRect valid{0, 0, 0, 36};
    com_ptr<IDrawPicture> p;
    // Here the request counts as valid, so a drawer is returned with ok, but the textures for a
    // width of 0 cannot be made. The context remembers that and reports it at Present, so the
    // result of CreatePicture alone does not tell whether the picture can be drawn.
    ASSERT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 0, p.put()), err::ok);
    ASSERT_TRUE(p);
    EXPECT_EQ(c->Present(), err::failed);
}

TEST_F(D3d11Context, AFrameShorterThanItsLayoutFailsTheUpload) {
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {64, 36};
    const OrreryRect valid{0, 0, 64, 36};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 0, p.put()), err::ok);
    auto* base = dynamic_cast<CDrawPic_D3d11_Base*>(p.get());
    ASSERT_NE(base, nullptr);
    // Format 6 has one luma byte per pixel and two quarter-size chroma planes: 64 * 36 * 3 / 2 =
    // 3456 bytes.
    EXPECT_EQ(base->FrameBytes(), 64u * 36 * 3 / 2);
    // One byte less than the layout needs, 3455, is the smallest shortfall. The sized upload can
    // see it, whereas UpdateData gets a bare pointer.
    std::vector<uint8_t> frame(64 * 36 * 3 / 2 - 1, 128);
    base->UpdateDataSized(frame.data(), frame.size());
    EXPECT_EQ(c->Present(), err::failed);
}

// Default usage goes through staging twins, dynamic usage straight into the
// textures: both show the same frame, and in both a texture that cannot be
// mapped fails the upload and latches the failed state.
TEST_F(D3d11Context, BothUpdateModesShowTheSameFrameAndAFailingMapFailsTheUpload) {
    constexpr int W = 64, H = 36;
    std::vector<uint8_t> frame(W * H * 3 / 2);
    // The values run from 16 to 215 and neighbours differ, so a wrong row pitch or a shifted plane
    // would change the picture.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(16 + (i * 7) % 200);
    const int32_t size[2] = {W, H};
    const OrreryRect valid{0, 0, W, H};
    win::surface shown[2];
    // The mode is also the index into shown, so it has to stay 0 and 1.
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto c = make();
        ASSERT_TRUE(c);
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(6, 2, size, &valid, mode, 0, p.put()), err::ok);
        ASSERT_EQ(c->BeginDraw(), err::ok);
        p->UpdateData(frame.data());
        p->SetDest(&valid, 0, false, false, 255, &valid);
        p->Draw();
        ASSERT_EQ(c->Present(), err::ok);
        ASSERT_TRUE(win::read_window_pixels(window_, shown[mode]));
        gpu::machine_model m = gpu::get_machine_model();
        // The fault is installed only after one frame has been shown, so creation and the first
        // upload succeeded. This time just BeginDraw and UpdateData run before Present, so its
        // failure comes from the mapping in the upload.
        m.faults = {{"ID3D11DeviceContext::Map", gpu::E_FAIL, false, 1}};
        gpu::scoped_machine_model scoped(m);
        ASSERT_EQ(c->BeginDraw(), err::ok);
        p->UpdateData(frame.data());
        EXPECT_EQ(c->Present(), err::failed);
    }
    // Both uploads feed the same shaders, so the pictures must be identical, with no tolerance.
    EXPECT_TRUE(shown[0] == shown[1]);
}

TEST_F(D3d11Context, ChromaAlignmentOfTheValidRectangle) {
    auto c = make();
    ASSERT_TRUE(c);
    // On a subsampled axis the origin rounds down to even and the far edge rounds up. For {3, 5,
    // 100, 100} the edges 3 and 103 become 2 and 104, so the width is 102 and the offset 3 - 2 =
    // 1; vertically 5 and 105 become 4 and 106. Formats 6 and 10 align both axes, and format 11
    // aligns neither.
    const struct {
        int32_t format;
        int32_t frame[2];
        OrreryRect valid;
        int32_t origin[2], size[2], offset[2];
    } rows[] = {
        {6, {640, 360}, {1, 1, 639, 359}, {0, 0}, {640, 360}, {1, 1}},
        {6, {1280, 720}, {3, 5, 100, 100}, {2, 4}, {102, 102}, {1, 1}},
        {10, {640, 480}, {0, 0, 640, 480}, {0, 0}, {640, 480}, {0, 0}},
        {11, {64, 36}, {3, 3, 11, 9}, {3, 3}, {11, 9}, {0, 0}},
        // 4:2:2 aligns columns only (101 columns round up to 102); RGB not at all.
        {8, {640, 360}, {3, 3, 100, 50}, {2, 3}, {102, 50}, {1, 0}},
        {9, {640, 360}, {4, 3, 99, 51}, {4, 3}, {100, 51}, {0, 0}},
        {1, {64, 36}, {3, 3, 11, 9}, {3, 3}, {11, 9}, {0, 0}},
    };
    for (const auto& r : rows) {
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(r.format, 0, r.frame, &r.valid, 1, 0, p.put()), err::ok);
        auto* base = dynamic_cast<CDrawPic_D3d11_Base*>(p.get());
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->aligned_origin_[0], r.origin[0]);
        EXPECT_EQ(base->aligned_origin_[1], r.origin[1]);
        EXPECT_EQ(base->aligned_size_[0], r.size[0]);
        EXPECT_EQ(base->aligned_size_[1], r.size[1]);
        EXPECT_EQ(base->align_offset_[0], r.offset[0]);
        EXPECT_EQ(base->align_offset_[1], r.offset[1]);
    }
    // No creation above may have put the shared context into its failed state, not even for the
    // odd rectangles.
    EXPECT_EQ(c->Present(), err::ok);
}

// ---- drawing ----------------------------------------------------------------

// ffmpeg's testsrc2 at 160 x 90 in the wanted layout, then scaled x8 by nearest
// neighbour: flat 8 x 8 blocks in every plane.
std::vector<uint8_t> TestFrame(const char* pix_fmt) {
    // The pixel format is fixed before the scaling, so chroma is enlarged by repetition like luma
    // and not resampled afterwards. An empty result stands for a failed run, and callers check the
    // size before use.
    const auto r = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc2=s=160x90:d=1", "-frames:v", "1", "-vf",
                                              std::string("format=") + pix_fmt + ",scale=1280:720:flags=neighbor",
                                              "-pix_fmt", pix_fmt, "-f", "rawvideo", "pipe:1"});
    if (r.status != 0) return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// Range 2 selects limited range and 0 full range. The name is more than a label: a name that
// contains 2017 also makes the test run with a driver of that year.
struct DrawCase {
    const char* name;
    int32_t format;
    int32_t range;
    bool crop;
};

TEST_F(D3d11Context, YuvFramesDrawnOneToOneMatchLibyuvInsideTheBlocks) {
    constexpr int W = 1280, H = 720;
    const auto i420 = TestFrame("yuv420p");
    const auto i444 = TestFrame("yuv444p");
    if (i420.size() != W * H * 3 / 2 || i444.size() != W * H * 3)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the frames";
    // Called before any context is made, because the default 64 x 36 window is too small for the
    // frame.
    open_window(W, H);
    // The planes lie one after another without padding: 921600 bytes of Y, then 230400 of U and
    // 230400 of V.
    const uint8_t* y = i420.data();
    const uint8_t* u = y + W * H;
    const uint8_t* v = u + W * H / 4;
    std::vector<uint8_t> yv12(i420);
    // YV12 stores the same planes with V before U, so only the two chroma planes are copied
    // crosswise.
    std::memcpy(yv12.data() + W * H, v, W * H / 4);
    std::memcpy(yv12.data() + W * H + W * H / 4, u, W * H / 4);
    std::vector<uint8_t> nv12(i420.begin(), i420.begin() + W * H);
    // NV12 keeps the Y plane and then alternates U and V bytes in a single plane.
    for (int i = 0; i < W * H / 4; ++i) {
        nv12.push_back(u[i]);
        nv12.push_back(v[i]);
    }
    // The packed frames are packed here from one planar 4:2:2 frame.
    const auto i422 = TestFrame("yuv422p");
    // Planar 4:2:2 has chroma at half width and full height, so U and V together take as much as
    // Y. Ffmpeg has already worked twice at this point, hence a failure and not a skip.
    ASSERT_EQ(i422.size(), size_t{W} * H * 2);
    std::vector<uint8_t> yuy2, uyvy;
    for (int row = 0; row < H; ++row)
        for (int x = 0; x < W; x += 2) {
            // Two neighbouring pixels share one U and one V. The U plane starts at W * H and the V
            // plane W * H / 2 bytes later, and both have rows of W / 2 bytes.
            const uint8_t y0 = i422[row * W + x], y1 = i422[row * W + x + 1];
            const uint8_t cu = i422[W * H + row * W / 2 + x / 2], cv = i422[W * H + W * H / 2 + row * W / 2 + x / 2];
            // YUY2 begins each group of four bytes with luma, UYVY with chroma; the same four
            // samples go into both.
            yuy2.insert(yuy2.end(), {y0, cu, y1, cv});
            uyvy.insert(uyvy.end(), {cu, y0, cv, y1});
        }
    const DrawCase cases[] = {{"YUY2 limited", 8, 2, false}, {"UYVY full", 9, 0, false},
                              {"YUY2 full through two views (driver of 2017)", 8, 0, false},
                              {"UYVY limited through two views (driver of 2017)", 9, 2, false},{"I420 limited", 6, 2, false}, {"I420 full", 6, 0, false}, {"YV12 limited", 7, 2, false},
                              {"NV12 full", 10, 0, false},   {"NV12 limited", 10, 2, false}, {"I444 limited", 11, 2, false},
                              {"I444 full", 11, 0, false},   {"I420 cropped at an odd origin", 6, 2, true}};
    for (const DrawCase& dc : cases) {
        SCOPED_TRACE(dc.name);
        const bool limited = dc.range == 2;
        // The limited cases use libyuv's BT.601 studio-range matrix and the full ones its JPEG
        // matrix, which has the same primaries over 0 to 255.
        const libyuv::YuvConstants* m = limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
        gpu::machine_model model = gpu::get_machine_model();
        // The driver year decides which drawer the packed formats get, so dropping 2017 from a
        // case's name would silently move it to the other drawer.
        const bool legacy = std::string(dc.name).find("2017") != std::string::npos;
        model.adapters[0].driver_year = legacy ? 2017 : 2024;
        gpu::scoped_machine_model scoped(model);
        // The reference covers the whole frame even for the cropped case; the comparison adds the
        // crop's origin when it looks a pixel up.
        std::vector<uint8_t> want(W * H * 4);
        if (dc.format == 8 || dc.format == 9)
            libyuv::I422ToARGBMatrix(i422.data(), W, i422.data() + W * H, W / 2, i422.data() + W * H + W * H / 2, W / 2,
                                     want.data(), W * 4, m, W, H);
        else if (dc.format == 11)
            libyuv::I444ToARGBMatrix(i444.data(), W, i444.data() + W * H, W, i444.data() + 2 * W * H, W, want.data(),
                                     W * 4, m, W, H);
        else
            libyuv::I420ToARGBMatrix(y, W, u, W / 2, v, W / 2, want.data(), W * 4, m, W, H);
        // YV12 and NV12 hold the I420 samples in another order, so they share the I420 reference,
        // and a drawer that mixed up the planes would differ from it.
        const std::vector<uint8_t>& frame = dc.format == 7    ? yv12
                                            : dc.format == 8  ? yuy2
                                            : dc.format == 9  ? uyvy
                                            : dc.format == 10 ? nv12
                                            : dc.format == 11 ? i444
                                                              : i420;
        auto c = make();
        ASSERT_TRUE(c);
        const int32_t size[2] = {W, H};
        // The odd origin (9, 7) is aligned to (8, 6) in the texture, so the picture is right only
        // if the drawer skips one column and one row again.
        const OrreryRect valid = dc.crop ? OrreryRect{9, 7, 1200, 700} : OrreryRect{0, 0, W, H};
        com_ptr<IDrawPicture> p;
        ASSERT_EQ(c->CreatePicture(dc.format, dc.range, size, &valid, 1, 0, p.put()), err::ok);
        ASSERT_EQ(c->BeginDraw(), err::ok);
        // The rasteriser state scissors: nothing is drawn outside the clip rectangle.
        const OrreryRect clip{0, 0, W, H};
        ASSERT_EQ(c->SetClipRect(&clip), err::ok);
        p->UpdateData(frame.data());
        // The source is given relative to the valid rectangle and not to the frame, so it starts
        // at (0, 0) even when cropped.
        const OrreryRect src{0, 0, valid.width, valid.height};
        const OrreryRect dst{0, 0, valid.width, valid.height};
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
        ASSERT_EQ(c->Present(), err::ok);
        win::surface shown;
        ASSERT_TRUE(win::read_window_pixels(window_, shown));
        const int tolerance = limited ? 3 : 2;
        int worst = 0, checked = 0, worst_at[2] = {0, 0};
        for (int py = 0; py < valid.height; ++py)
            for (int px = 0; px < valid.width; ++px) {
                // The blocks are aligned to the frame, so the crop's origin is added first. Of
                // each 8 x 8 cell only columns and rows 2 to 5 count: with the origin at x = 9 the
                // first column compared is px = 1, which is frame column 10.
                const int fx = px + valid.x, fy = py + valid.y;
                // Inside the blocks only (bilinear chroma blends across block edges).
                if (fx % 8 < 2 || fx % 8 > 5 || fy % 8 < 2 || fy % 8 > 5) continue;
                const uint32_t got = shown.pixel(px, py);
                const uint8_t* w = &want[(static_cast<size_t>(fy) * W + fx) * 4];  // B, G, R, A
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = std::abs(int((got >> (8 * ch)) & 0xFF) - int(w[ch]));
                    if (d > worst) {
                        worst = d;
                        worst_at[0] = px;
                        worst_at[1] = py;
                    }
                }
                ++checked;
            }
        // An uncropped frame compares 1280 * 720 / 4 = 230400 pixels. The bound makes sure that
        // the loop did not pass by skipping nearly all of them.
        EXPECT_GT(checked, 10000);
        EXPECT_LE(worst, tolerance) << "at (" << worst_at[0] << ", " << worst_at[1] << ")";
    }
}

}  // namespace

namespace {

// A flat frame drawn 1:1 into the window's top-left w x h; the pixel in the middle.
class D3d11Drawers : public D3d11Context {
protected:
    // Returns 0 when the context, the picture, the mask interface or Present fails. With keep, a
    // context already held there is used again, and an empty one receives the context made here. A
    // mask switches creation to the alpha-mask interface, and the mask must then hold w * h bytes.
    // The window must be at least w x h.
    uint32_t DrawFlat(int32_t format, int32_t range, const std::vector<uint8_t>& frame, int w, int h, bool blend = false,
                      com_ptr<IDrawContext>* keep = nullptr, const std::vector<uint8_t>* mask = nullptr) {
        auto c = keep && *keep ? *keep : make();
        if (!c) return 0;
        const int32_t size[2] = {w, h};
        const OrreryRect valid{0, 0, w, h};
        com_ptr<IDrawPicture> p;
        if (mask) {
            auto* support = static_cast<IDrawContext_AlphaMaskSupport*>(impl(c));
            if (support->CreateAlphaMaskPicture(format, range, size, &valid, 1, p.put()) != err::ok) return 0;
        } else if (c->CreatePicture(format, range, size, &valid, 0, 0, p.put()) != err::ok) {
            return 0;
        }
        c->BeginDraw();
        c->SetClipRect(&rect_);
        p->SetBlend(blend);
        p->UpdateData(frame.data());
        // The mask is uploaded through a second interface of the same picture, so it is asked for
        // here and let go again at the end of the block, before Draw uses the mask.
        if (mask) {
            com_ptr<IDrawPicture_AlphaMask> m;
            void* raw = nullptr;
            if (p->QueryInterface(IID_IDrawPicture_AlphaMask, &raw) != err::ok) return 0;
            m.attach(static_cast<IDrawPicture_AlphaMask*>(raw));
            m->UpdateAlphaMask(mask->data());
        }
        p->SetDest(&valid, 0, false, false, 255, &valid);
        p->Draw();
        if (c->Present() != err::ok) return 0;
        win::surface shown;
        win::read_window_pixels(window_, shown);
        if (keep) *keep = c;
        // The middle of a flat frame is far from every edge, so filtering at the border cannot
        // influence the value.
        return shown.pixel(w / 2, h / 2);
    }
};

// The chroma arguments are named by position because their meaning depends on the format: U then V
// for format 6, V then U for format 7.
std::vector<uint8_t> Planar420(int w, int h, uint8_t y, uint8_t second, uint8_t third) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h, y);
    f.insert(f.end(), static_cast<size_t>(w) * h / 4, second);
    f.insert(f.end(), static_cast<size_t>(w) * h / 4, third);
    return f;
}

TEST_F(D3d11Drawers, KnownAnswersOfThePlanarDrawers) {
    // Y 235, U = V 128: near white with the limited-range programs, about 92 % grey with the full-range ones.
    const auto grey = Planar420(32, 16, 235, 128, 128);
    const uint32_t limited = DrawFlat(6, 2, grey, 32, 16);
    // In limited range Y 235 is nominal white, but the conversion may round one level short of
    // 255.
    EXPECT_GE(limited & 0xFF, 254u);
    // Chroma 128 lies 0.5 above the centre 127.5. Full range therefore gives R = 235 + 1.402 * 0.5
    // = 235.7, G = 235 - (0.344 + 0.714) * 0.5 = 234.5 and B = 235 + 1.772 * 0.5 = 235.9.
    EXPECT_EQ(DrawFlat(6, 0, grey, 32, 16), 0xFFECEAECu);  // R and B 236 (chroma 128 is just above 0.5), G 234
    // The same bytes as YV12 exchange U and V.
    const uint32_t i420 = DrawFlat(6, 0, Planar420(32, 16, 120, 60, 200), 32, 16);
    // With the chroma values exchanged the YV12 frame means the same colour as the I420 one. The
    // next check keeps the order and must differ, which rules out a drawer that treats both
    // formats alike.
    EXPECT_EQ(DrawFlat(7, 0, Planar420(32, 16, 120, 200, 60), 32, 16), i420);
    EXPECT_NE(DrawFlat(7, 0, Planar420(32, 16, 120, 60, 200), 32, 16), i420);
    // Format 12: the alpha plane follows the chroma planes; blended as straight alpha over black.
    auto with_alpha = Planar420(32, 16, 235, 128, 128);
    // The alpha plane has full resolution, 32 * 16 bytes. White at 102 / 255 = 0.4 over black
    // gives 0.4 * 255 = 102.
    with_alpha.insert(with_alpha.end(), 32 * 16, 102);  // 0.4
    const uint32_t blended = DrawFlat(12, 2, with_alpha, 32, 16, true);
    EXPECT_NEAR(static_cast<int>(blended & 0xFF), 102, 1);
    // With blending off the same frame must look like the one without an alpha plane, so the plane
    // alone does not darken the colour.
    EXPECT_EQ(DrawFlat(12, 2, with_alpha, 32, 16, false) & 0xFF, limited & 0xFF);
    // A mask of zeros leaves what was drawn below.
    com_ptr<IDrawContext> c;
    std::vector<uint8_t> zeros(32 * 16, 0);
    const uint32_t masked = DrawFlat(6, 2, grey, 32, 16, false, &c, &zeros);
    EXPECT_EQ(masked & 0xFFFFFF, 0u);  // the cleared (black) target shows through
}

}  // namespace

namespace {

TEST_F(D3d11Drawers, RgbFormatsAndTheirBlends) {
    // Format 5, alpha 128, an opaque image: half strength over the black canvas.
    std::vector<uint8_t> white(32 * 16 * 4, 255);
    com_ptr<IDrawContext> c = make();
    ASSERT_TRUE(c);
    // All calls share the context c but make a new picture each time. The lambda returns the whole
    // surface, so the caller chooses the pixel; the source is drawn at its own size into the
    // top-left corner.
    auto draw = [&](int32_t format, const std::vector<uint8_t>& frame, bool blend, uint8_t alpha, int w = 32, int h = 16) {
        const int32_t size[2] = {w, h};
        const OrreryRect valid{0, 0, w, h};
        com_ptr<IDrawPicture> p;
        EXPECT_EQ(c->CreatePicture(format, 0, size, &valid, 1, 0, p.put()), err::ok);
        c->BeginDraw();
        c->SetClipRect(&rect_);
        p->SetBlend(blend);
        p->UpdateData(frame.data());
        p->SetDest(&valid, 0, false, false, alpha, &valid);
        p->Draw();
        EXPECT_EQ(c->Present(), err::ok);
        win::surface shown;
        win::read_window_pixels(window_, shown);
        return shown;
    };
    // White at a picture alpha of 128 over black is 255 * 128 / 255 = 128.
    EXPECT_NEAR(static_cast<int>(draw(5, white, true, 128).pixel(5, 5) & 0xFF), 128, 1);
    // Format 1 ignores the blend switch: the vertex alpha scales the colour, nothing blends.
    std::vector<uint8_t> half(32 * 16 * 4, 200);
    EXPECT_EQ(draw(1, half, true, 255).pixel(5, 5) & 0xFFFFFF, 0xC8C8C8u);
    // BGR24 rows of width 3 are 12 bytes apart; format 3 shows the last row in memory on top.
    std::vector<uint8_t> bgr(12 * 2, 0);
    bgr[0] = 10, bgr[1] = 20, bgr[2] = 30;     // row 0, pixel 0: B, G, R
    bgr[12] = 40, bgr[13] = 50, bgr[14] = 60;  // row 1
    // The bytes 10, 20, 30 in the order B, G, R read as 0x1E140A in a window pixel. Format 3 has
    // the same bytes but puts row 1, 0x3C3228, on top and row 0 beneath it.
    EXPECT_EQ(draw(2, bgr, false, 255, 3, 2).pixel(0, 0) & 0xFFFFFF, 0x1E140Au);
    EXPECT_EQ(draw(3, bgr, false, 255, 3, 2).pixel(0, 0) & 0xFFFFFF, 0x3C3228u);
    EXPECT_EQ(draw(3, bgr, false, 255, 3, 2).pixel(0, 1) & 0xFFFFFF, 0x1E140Au);
}

}  // namespace

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

namespace {

// Flat 8 x 8 blocks of random colours: an image that shows every turn and mirror.
std::vector<uint8_t> BlockFrame(int w, int h, uint32_t seed) {
    // The layout is I420. Width and height must be multiples of 8, otherwise the strip beyond the
    // last whole block stays zero.
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    uint32_t s = seed;
    // A small generator with defined 32-bit wrap-around, so the frame depends on the seed alone.
    // The top byte is used because the low bits of such generators repeat quickly.
    auto next = [&] { return static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24); };
    for (int by = 0; by < h / 8; ++by)
        for (int bx = 0; bx < w / 8; ++bx) {
            // One colour covers 8 x 8 luma samples and the 4 x 4 samples at the same place in each
            // chroma plane, so blocks are flat in all three planes.
            const uint8_t y = next(), u = next(), v = next();
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) f[(by * 8 + j) * w + bx * 8 + i] = y;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    f[w * h + (by * 4 + j) * (w / 2) + bx * 4 + i] = u;
                    f[w * h + w * h / 4 + (by * 4 + j) * (w / 2) + bx * 4 + i] = v;
                }
        }
    return f;
}

TEST_F(D3d11Drawers, RotationsAndMirrorsMatchLibyuv) {
    constexpr int W = 64, H = 48;
    const auto frame = BlockFrame(W, H, 99);
    std::vector<uint8_t> argb(W * H * 4);
    libyuv::I420ToARGBMatrix(frame.data(), W, frame.data() + W * H, W / 2, frame.data() + W * H + W * H / 4, W / 2,
                             argb.data(), W * 4, &libyuv::kYuvI601Constants, W, H);
    // A quarter turn of 64 x 48 is 48 x 64, which would not fit into the default window with its
    // 36 rows.
    open_window(64, 64);
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {W, H};
    const OrreryRect valid{0, 0, W, H};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(6, 2, size, &valid, 1, 0, p.put()), err::ok);
    const libyuv::RotationMode modes[4] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180, libyuv::kRotate270};
    // After 3 the step is 4, so the loop visits 0, 1, 2, 3 and 7 and then ends. The value 7 must
    // draw as no rotation, which is why its reference uses modes[0].
    for (int rotation = 0; rotation < 8; rotation += (rotation == 3 ? 4 : 1))  // 0..3 and 7 (as 0)
        for (int flips = 0; flips < 4; ++flips) {
            const bool rows = flips & 1, columns = flips & 2;
            const bool turned = rotation == 1 || rotation == 3;  // 7 draws as 0
            // A quarter turn exchanges the sides, and both the reference buffers and the
            // destination rectangle need the exchanged size.
            const int dw = turned ? H : W, dh = turned ? W : H;
            std::vector<uint8_t> want(size_t(dw) * dh * 4), tmp(want.size());
            // The reference is turned first and mirrored afterwards, which fixes the order in
            // which SetDest has to combine them: the flips apply to the rows and columns of the
            // picture as shown.
            libyuv::ARGBRotate(argb.data(), W * 4, tmp.data(), dw * 4, W, H, modes[rotation == 7 ? 0 : rotation]);
            if (rows)
                for (int y = 0; y < dh; ++y) std::memcpy(&want[size_t(y) * dw * 4], &tmp[size_t(dh - 1 - y) * dw * 4], dw * 4);
            else
                want = tmp;
            if (columns) {
                // The mirror writes into tmp and not in place, and the result is then copied back.
                // In this branch tmp is only scratch, since want already holds the turned picture
                // with its rows in order.
                libyuv::ARGBMirror(want.data(), dw * 4, tmp.data(), dw * 4, dw, dh);
                want = tmp;
            }
            c->BeginDraw();
            c->SetClipRect(&rect_);
            p->UpdateData(frame.data());
            const OrreryRect dst{0, 0, dw, dh};
            p->SetDest(&valid, rotation, rows, columns, 255, &dst);
            p->Draw();
            ASSERT_EQ(c->Present(), err::ok);
            win::surface shown;
            ASSERT_TRUE(win::read_window_pixels(window_, shown));
            int worst = 0;
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) {
                    // Both sides are multiples of 8, so the block grid stays in place under each
                    // turn and mirror. The kept columns 2 to 5 are symmetric too, since 7 - 2 = 5,
                    // so the filter near block edges is left out in every orientation.
                    if (x % 8 < 2 || x % 8 > 5 || y % 8 < 2 || y % 8 > 5) continue;
                    const uint8_t* w = &want[(size_t(y) * dw + x) * 4];
                    const uint32_t got = shown.pixel(x, y);
                    for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int((got >> (8 * ch)) & 0xFF) - w[ch]));
                }
            EXPECT_LE(worst, 3) << "rotation " << rotation << " rows " << rows << " columns " << columns;
        }
}

}  // namespace

namespace {

// The floats of a device buffer of `bytes`, read through a staging copy.
std::vector<float> BufferFloats(CDrawCtx_D3d11* c, gpu::ID3D11Buffer* buffer, uint32_t bytes) {
    gpu::D3D11_BUFFER_DESC d;
    d.ByteWidth = bytes;
    d.Usage = gpu::D3D11_USAGE_STAGING;
    d.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
    gpu::ID3D11Buffer* staging = nullptr;
    if (gpu::FAILED(c->Device()->CreateBuffer(&d, nullptr, &staging))) return {};
    c->Immediate()->CopyResource(staging, buffer);
    gpu::D3D11_MAPPED_SUBRESOURCE m;
    std::vector<float> out(bytes / sizeof(float));
    if (gpu::SUCCEEDED(c->Immediate()->Map(staging, 0, gpu::D3D11_MAP_READ, 0, &m))) {
        std::memcpy(out.data(), m.pData, bytes);
        c->Immediate()->Unmap(staging, 0);
    }
    staging->Release();
    return out;
}

// The 40-byte vertices of a picture: position, colour, texture coordinate.
std::vector<float> Vertices(CDrawCtx_D3d11* c, CDrawPic_D3d11_Base* p) {
    return BufferFloats(c, p->VertexBuffer(), 160);
}

TEST_F(D3d11Context, SetDestCornersFollowTheAlignedTexture) {
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {640, 360};
    const OrreryRect valid{1, 1, 639, 359};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 0, p.put()), err::ok);
    auto* base = dynamic_cast<CDrawPic_D3d11_Base*>(p.get());
    // The source is relative to the valid rectangle, whose origin (1, 1) sits one texel inside the
    // aligned 640 x 360 texture. So u runs from (1 + 0) / 640 to (1 + 639) / 640 = 1, and v from 1
    // / 360 to 1.
    const OrreryRect src{0, 0, 639, 359}, dst{10, 20, 100, 50};
    p->SetDest(&src, 0, false, false, 255, &dst);
    auto v = Vertices(impl(c), base);
    ASSERT_EQ(v.size(), 40u);
    // top-left (uL, vT), bottom-right (uR, vB); colour 1; positions of the unit quad.
    EXPECT_FLOAT_EQ(v[8], 1.0f / 640);
    EXPECT_FLOAT_EQ(v[9], 1.0f / 360);
    EXPECT_FLOAT_EQ(v[38], 1.0f);
    EXPECT_FLOAT_EQ(v[39], 1.0f);
    EXPECT_FLOAT_EQ(v[4], 1.0f);
    EXPECT_FLOAT_EQ(v[0], -1.0f);
    EXPECT_FLOAT_EQ(v[31], -1.0f);
    // Rotation 1 without flips: the top-left corner samples the bottom-left; rotation 2 with both flips is upright;
    // rotation 7 is rotation 0; alpha 0 gives colour 0.
    p->SetDest(&src, 1, false, false, 0, &dst);
    v = Vertices(impl(c), base);
    EXPECT_FLOAT_EQ(v[8], 1.0f / 640);
    EXPECT_FLOAT_EQ(v[9], 1.0f);
    EXPECT_FLOAT_EQ(v[4], 0.0f);
    // Half a turn and both mirrors cancel out, so this must give the same 40 floats as rotation 7,
    // which draws like rotation 0. The vector is kept as the reference for the last check as well.
    p->SetDest(&src, 2, true, true, 255, &dst);
    const auto upright = Vertices(impl(c), base);
    p->SetDest(&src, 7, false, false, 255, &dst);
    EXPECT_EQ(Vertices(impl(c), base), upright);
    // The picture's cbPicInfo holds the destination: posPic, then sizePic.
    EXPECT_EQ(BufferFloats(impl(c), base->PictureConstants(), 16), (std::vector<float>{10, 20, 100, 50}));
    // Once the context failed, SetDest leaves the vertices alone.
    impl(c)->SetFailed();
    // Rotation, flip and alpha all differ from the last call, so any write to the vertex buffer
    // would be seen.
    p->SetDest(&src, 1, true, false, 9, &dst);
    EXPECT_EQ(Vertices(impl(c), base), upright);
}

// The canvas's cbCanvasInfo follows the target: the size it was made for,
// then every resize. A zero-sized rectangle (a minimised window's client
// area) leaves the chain at the window's own size and the context only
// waiting for revalidation; a negative one fails it.
TEST_F(D3d11Context, SetRectKeepsTheCanvasSizeAndAZeroSizeKeepsTheContext) {
    auto c = make();
    ASSERT_TRUE(c);
    // Asks the context for its buffer at each call instead of keeping a pointer, so a buffer
    // replaced by SetRect would still be read. Only the first two floats carry the size; the other
    // two fill the constant buffer up to 16 bytes, the unit Direct3D 11 requires.
    auto canvas = [&] { return BufferFloats(impl(c), impl(c)->CanvasConstants(), 16); };
    EXPECT_EQ(canvas(), (std::vector<float>{64, 36, 0, 0}));
    const OrreryRect smaller{0, 0, 40, 20};
    ASSERT_EQ(c->SetRect(&smaller), err::ok);
    EXPECT_EQ(canvas(), (std::vector<float>{40, 20, 0, 0}));

    // A flat green picture over the whole target, drawn at every size.
    const int32_t size[2] = {8, 8};
    const OrreryRect valid{0, 0, 8, 8};
    std::vector<uint8_t> green(8 * 8 * 4);
    // Byte 1 is green. Alpha stays 0, which does not hide the picture because format 1 is drawn
    // without blending.
    for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 0xFF;
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(1, 0, size, &valid, 1, 0, p.put()), err::ok);
    // The 8 x 8 picture is stretched over whatever target is given, and the clip follows it. The
    // result of Present is returned, because the empty target expects a different one.
    auto draw = [&](const OrreryRect& target) {
        EXPECT_EQ(c->BeginDraw(), err::ok);
        c->SetClipRect(&target);
        p->UpdateData(green.data());
        p->SetDest(&valid, 0, false, false, 255, &target);
        p->Draw();
        return c->Present();
    };
    const OrreryRect none{0, 0, 0, 0};
    // A zero size must be accepted here: treating it as an error would lose the context each time
    // the window is minimised.
    ASSERT_EQ(c->SetRect(&none), err::ok);
    EXPECT_EQ(canvas(), (std::vector<float>{0, 0, 0, 0}));
    // An empty target lies on no monitor: revalidation, and the render
    // context skips drawing until the size comes back.
    EXPECT_EQ(draw(none), err::nothing);
    EXPECT_EQ(state(c), d3d11state::skip);

    // Back to the window's size: drawable, and the picture shows again.
    ASSERT_EQ(c->SetRect(&rect_), err::ok);
    // Asking for the state does the revalidation, so it comes before the next draw; without it the
    // context would still be skipping.
    EXPECT_EQ(state(c), d3d11state::drawable);
    EXPECT_EQ(canvas(), (std::vector<float>{64, 36, 0, 0}));
    ASSERT_EQ(draw(rect_), err::ok);
    win::surface shown;
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    // The first and the last pixel of the 64 x 36 target together show that the picture covers it
    // again from corner to corner, and not merely the 40 x 20 of the earlier size.
    EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(shown.pixel(63, 35) & 0xFFFFFF, 0x00FF00u);

    const OrreryRect negative{0, 0, -4, 20};
    // A negative size is the opposite case: the context is put into its failed state, as the
    // following Present confirms.
    EXPECT_EQ(c->SetRect(&negative), err::failed);
    EXPECT_EQ(c->Present(), err::failed);
}

}  // namespace

namespace {

// The span form of the conversions (whole rows in fixed point, on row
// threads) against the pixel-by-pixel form, on noise so that every chroma
// weight matters: the whole frame, and a crop at an odd origin whose rows
// are no multiple of the vector steps (16 and 32 pixels) and start between
// two chroma texels.
TEST_F(D3d11Drawers, RowSpansAgreeWithPixelByPixelShading) {
    constexpr int W = 320, H = 256;
    open_window(W, H);
    std::vector<uint8_t> i420(W * H * 3 / 2);
    uint32_t seed = 5;
    // A fixed seed and wrap-around arithmetic make the same noise in every run; the top byte is
    // the best mixed one.
    for (auto& b : i420) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> nv12(i420.begin(), i420.begin() + W * H);
    // The NV12 frame holds the same samples as the I420 one, with the two chroma planes
    // interleaved.
    for (int i = 0; i < W * H / 4; ++i) {
        nv12.push_back(i420[W * H + i]);
        nv12.push_back(i420[W * H + W * H / 4 + i]);
    }
    struct crop {
        OrreryRect source, destination;
    };
    // The second crop is 315 x 253 pixels: 315 = 19 * 16 + 11, so each row ends in a remainder
    // after the vector steps. Source and destination have the same size, which keeps the draw 1:1.
    const crop crops[] = {{{0, 0, W, H}, {0, 0, W, H}}, {{3, 1, W - 5, H - 3}, {0, 0, W - 5, H - 3}}};
    for (const crop& cut : crops)
    for (int32_t format : {6, 10})
        for (int32_t range : {0, 2}) {
            win::surface forms[3];
            // Form 0 shades pixel by pixel and is the reference, form 1 draws spans on one thread
            // and form 2 spans on three. The context is made anew each time, after the model is
            // installed.
            for (int form = 0; form < 3; ++form) {
                gpu::machine_model m = gpu::get_machine_model();
                m.pixel_by_pixel = form == 0;
                m.row_threads = form == 2 ? 3 : 1;
                gpu::scoped_machine_model scoped(m);
                auto c = make();
                ASSERT_TRUE(c);
                const int32_t size[2] = {W, H};
                const OrreryRect valid{0, 0, W, H};
                com_ptr<IDrawPicture> p;
                ASSERT_EQ(c->CreatePicture(format, range, size, &valid, 1, 0, p.put()), err::ok);
                c->BeginDraw();
                c->SetClipRect(&rect_);
                p->UpdateData(format == 6 ? i420.data() : nv12.data());
                p->SetDest(&cut.source, 0, false, false, 255, &cut.destination);
                p->Draw();
                ASSERT_EQ(c->Present(), err::ok);
                ASSERT_TRUE(win::read_window_pixels(window_, forms[form]));
            }
            int worst = 0, differing = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // Counts pixels that differ at all, while worst keeps the largest distance in
                    // one channel. Both are needed: the forms have to differ somewhere, but by no
                    // more than one level.
                    differing += forms[0].pixel(x, y) != forms[1].pixel(x, y);
                    for (int ch = 0; ch < 3; ++ch)
                        worst = std::max(worst, std::abs(int((forms[0].pixel(x, y) >> (8 * ch)) & 0xFF) -
                                                         int((forms[1].pixel(x, y) >> (8 * ch)) & 0xFF)));
                }
            // The fixed-point rows round some pixels the other way: proof that they drew.
            EXPECT_GT(differing, 0) << "format " << format << " range " << range << ": the rows were not drawn as spans";
            EXPECT_LE(worst, 1) << "format " << format << " range " << range << " crop at " << cut.source.x;
            // Splitting the rows among threads must not change a single bit, so this comparison
            // has no tolerance.
            EXPECT_TRUE(forms[1] == forms[2]) << "row threads change the picture";
        }
}

}  // namespace

namespace {

// Scaled draws (a picture fitted into a window of another size) take the
// scaled span form: the same noise frame drawn pixel by pixel and as spans,
// enlarged and reduced by several factors into odd sizes, from the whole
// frame and from a crop at an odd origin, I420 and NV12, both ranges. The
// spans sample as the device's sampler does (reductions read the luma with
// the minification filter, the chroma with the magnification one), so every
// pixel agrees within 1; one and three row threads draw the same picture.
TEST_F(D3d11Drawers, ScaledSpansAgreeWithPixelByPixelShading) {
    constexpr int W = 96, H = 64, kWindow = 260;
    // The window is larger than the largest destination, 257 x 171 and 47 x 199 included, so no
    // scene is cut off at its edge.
    open_window(kWindow, kWindow);
    std::vector<uint8_t> i420(W * H * 3 / 2);
    uint32_t seed = 11;
    for (auto& b : i420) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> nv12(i420.begin(), i420.begin() + W * H);
    for (int i = 0; i < W * H / 4; ++i) {
        nv12.push_back(i420[W * H + i]);
        nv12.push_back(i420[W * H + W * H / 4 + i]);
    }
    struct scene {
        OrreryRect source;
        int dw, dh;
    };
    // The last two scenes take a 91 x 61 crop and scale the axes in opposite directions: 131 x 37
    // enlarges by 1.44 across and reduces by 0.61 down, while 47 x 199 reduces by 0.52 across and
    // enlarges by 3.26 down.
    const scene scenes[] = {
        {{0, 0, W, H}, 257, 171},     // x 2.68
        {{0, 0, W, H}, 145, 97},      // x 1.51
        {{0, 0, W, H}, 61, 41},       // x 0.64
        {{0, 0, W, H}, 33, 23},       // x 0.34
        {{3, 1, W - 5, H - 3}, 131, 37},  // wider, flatter
        {{3, 1, W - 5, H - 3}, 47, 199},  // narrower, taller
    };
    for (const scene& sc : scenes)
        for (int32_t format : {6, 10})
            for (int32_t range : {0, 2}) {
                const OrreryRect destination{0, 0, sc.dw, sc.dh};
                win::surface forms[3];
                uint64_t rows[3] = {0, 0, 0};
                for (int form = 0; form < 3; ++form) {
                    gpu::machine_model m = gpu::get_machine_model();
                    m.pixel_by_pixel = form == 0;
                    m.row_threads = form == 2 ? 3 : 1;
                    gpu::scoped_machine_model scoped(m);
                    auto c = make();
                    ASSERT_TRUE(c);
                    const int32_t size[2] = {W, H};
                    const OrreryRect valid{0, 0, W, H};
                    com_ptr<IDrawPicture> p;
                    ASSERT_EQ(c->CreatePicture(format, range, size, &valid, 1, 0, p.put()), err::ok);
                    c->BeginDraw();
                    c->SetClipRect(&rect_);
                    p->UpdateData(format == 6 ? i420.data() : nv12.data());
                    p->SetDest(&sc.source, 0, false, false, 255, &destination);
                    // The counter runs on through all draws, so it is read right before and after
                    // Draw and only the difference is used.
                    const uint64_t before = d3d11_shaders::ScaledSpanRows();
                    p->Draw();
                    rows[form] = d3d11_shaders::ScaledSpanRows() - before;
                    ASSERT_EQ(c->Present(), err::ok);
                    ASSERT_TRUE(win::read_window_pixels(window_, forms[form]));
                }
                const std::string what = "format " + std::to_string(format) + " range " + std::to_string(range) +
                                         " into " + std::to_string(sc.dw) + " x " + std::to_string(sc.dh);
                // The reference must not use the spans at all, or the comparison below would set
                // the span form against itself.
                EXPECT_EQ(rows[0], 0u) << what;
                // Every destination row has to come from the scaled spans. Without this check a
                // fallback to pixel-by-pixel drawing would pass the tolerance with a difference of
                // 0.
                EXPECT_GE(rows[1], static_cast<uint64_t>(sc.dh)) << what << ": the rows were not drawn as scaled spans";
                int worst = 0;
                // The whole window is compared, not just the destination, so a span that wrote
                // past the picture's edge would be found too.
                for (int y = 0; y < kWindow; ++y)
                    for (int x = 0; x < kWindow; ++x)
                        for (int ch = 0; ch < 3; ++ch)
                            worst = std::max(worst, std::abs(int((forms[0].pixel(x, y) >> (8 * ch)) & 0xFF) -
                                                             int((forms[1].pixel(x, y) >> (8 * ch)) & 0xFF)));
                EXPECT_LE(worst, 1) << what;
                EXPECT_TRUE(forms[1] == forms[2]) << what << ": row threads change the picture";
            }
}

}  // namespace
