// The draw-API choice and the smart render context's fallback and recovery,
// with scripted Direct3D draw contexts.
#include <gtest/gtest.h>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/render_context.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;

namespace {

// What the makers do: succeed (and hand out a fake) or fail, logging the try.
struct script {
    // The order of the three flags matters: the tests fill them by position, so {false, true,
    // false} lets only the Direct3D 9Ex maker succeed.
    bool d3d11 = false, d3d9ex = false, d3d9 = false;
    // Borrowed pointer to the last fake handed out, usable only while the render context still
    // holds it. Assigning a new script sets it back to null.
    fake_draw* made = nullptr;
};
script g_script;

// Logs the try before looking at the outcome, so failed tries show up in the journal too. On
// failure *out is left untouched.
bool make(int api, bool ok, const char* name, IDrawContext** out) {
    journal().push_back(std::string("try ") + name);
    if (!ok) return false;
    auto* d = new fake_draw(api);
    // This one reference goes to the caller through *out; g_script.made takes none of its own.
    d->AddRef();
    g_script.made = d;
    *out = d;
    return true;
}
bool make11(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    return make(11, g_script.d3d11, "d3d11", out);
}
bool make9ex(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    // The number 90 marks a 9Ex device: fake_draw then answers IDrawContextD3d9 and reports 1 from
    // IsDeviceEx, where 9 reports 0.
    return make(90, g_script.d3d9ex, "d3d9ex", out);
}
bool make9(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    return make(9, g_script.d3d9, "d3d9", out);
}

// A device object of a list that logs its release and restore.
class logged_object final : public IRenderObjWin {
public:
    explicit logged_object(std::string n) : name(std::move(n)) {}
    // The name goes into the journal entry, so a test can check the order in which the lists are
    // released and restored, not just that it happened.
    void ReleaseDeviceObjects() override { journal().push_back("release " + name); }
    bool RestoreDeviceObjects() override {
        journal().push_back("restore " + name);
        return true;
    }
    std::string name;
};

class SmartContext : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = {};
        DirectDrawMakers makers{&make11, &make9ex, &make9};
        SetDirectDrawMakers(&makers);
        SetDrawApiFactsForTest(&facts);
        // The journal lives as long as the process, so entries left by an earlier test are dropped
        // here.
        take_journal();
    }
    void TearDown() override {
        // Makers and facts are process-wide. Both overrides are taken back so that later tests
        // choose from the machine model again.
        RestoreDefaultDirectDrawMakers();
        SetDrawApiFactsForTest(nullptr);
    }
    com_ptr<CRenderContextWin_Smart> smart() {
        // Tests change the facts member after SetUp, so it is handed over again just before Init
        // makes its choice.
        SetDrawApiFactsForTest(&facts);
        com_ptr<CRenderContextWin_Smart> c(new CRenderContextWin_Smart);
        const OrreryRect rect{0, 0, 64, 48};
        // Init has to succeed even when every scripted maker fails, because the context then draws
        // with GDI.
        EXPECT_TRUE(c->Init(nullptr, &rect, 0));
        return c;
    }
    static int32_t accelerated(CRenderContextWin_Smart* c) {
        // Starts at -1 so that a call that writes nothing matches neither 0 (GDI) nor 1
        // (Direct3D).
        int32_t a = -1;
        c->IsAccelerated(&a);
        return a;
    }

    DrawApiFacts facts;
};

TEST_F(SmartContext, ChoiceFollowsSettingsSessionAndProcessor) {
    struct choice_case {
        DrawApiFacts facts;
        int32_t api;
    };
    // Result 2 starts with Direct3D 11, 1 with the Direct3D 9 pair and 0 means GDI. A remote
    // session gives 0 even with a third number of 2. That 2 also outranks the processor name: the
    // Pentium Dual-Core row with it gives 2, while the one with 0 there gives 1.
    const choice_case cases[] = {
        {{false, 0, 0, 0, "AMD Ryzen 7"}, 2},
        {{true, 0, 2, 0, ""}, 0},
        {{false, 2, 2, 0, ""}, 0},
        {{false, 1, 1, 0, ""}, 1},
        {{false, 0, 2, 0, "Pentium(R) Dual-Core"}, 2},
        {{false, 0, 0, 0, "Pentium(R) Dual-Core  CPU E5200"}, 1},
        {{false, 0, 0, 0, "Intel(R) Core(TM)2 Duo CPU"}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseDrawApi(c.facts), c.api) << c.facts.cpu_name;
}

TEST_F(SmartContext, WithoutDirect3DTheChoiceEndsWithGdi) {
    SetDirectDrawMakers(nullptr);  // this build: no Direct3D device
    auto c = smart();
    EXPECT_EQ(accelerated(c.get()), 0);
    // Usages 0, 1 and 2 map to kinds 1, 4 and 2, and the number 7 gives 0. Kind 4 for usage 1 is
    // also what the frame test expects for hint 0.
    EXPECT_EQ(c->GetPictureKind(7), 0);
    EXPECT_EQ(c->GetPictureKind(0), 1);
    EXPECT_EQ(c->GetPictureKind(1), 4);
    EXPECT_EQ(c->GetPictureKind(2), 2);
}

TEST_F(SmartContext, FallbackOrderFromEachChoice) {
    struct order_case {
        DrawApiFacts facts;
        script outcome;
        std::vector<std::string> tries;
        int32_t accelerated;
    };
    // The walk only goes down from the chosen API and stops at the first success. In the Pentium
    // row Direct3D 11 would succeed but is not tried, so two failed Direct3D 9 tries end in GDI.
    // In the last row GDI is the choice itself, so no maker is called.
    const order_case cases[] = {
        {{}, {false, false, false}, {"try d3d11", "try d3d9ex", "try d3d9"}, 0},
        {{}, {false, true, false}, {"try d3d11", "try d3d9ex"}, 1},
        {{}, {true, true, true}, {"try d3d11"}, 1},
        {{false, 0, 1, 0, ""}, {true, false, true}, {"try d3d9ex", "try d3d9"}, 1},
        {{false, 0, 0, 0, "Pentium(R) Dual-Core"}, {true, false, false}, {"try d3d9ex", "try d3d9"}, 0},
        {{false, 2, 0, 0, ""}, {true, true, true}, {}, 0},
    };
    for (const auto& c : cases) {
        facts = c.facts;
        g_script = c.outcome;
        // Must come before smart(), because Init is what logs the tries compared below.
        take_journal();
        auto ctx = smart();
        EXPECT_EQ(take_journal(), c.tries);
        EXPECT_EQ(accelerated(ctx.get()), c.accelerated);
    }
}

TEST_F(SmartContext, DisplayChangeKeepsDirect3D11AndRetriesFromGdi) {
    g_script = {true, false, false};
    auto c = smart();
    take_journal();
    c->OnDisplayChange();
    // A context already on Direct3D 11 calls no maker on a display change and keeps its device.
    EXPECT_TRUE(take_journal().empty());

    g_script = {false, false, false};
    auto gdi = smart();
    EXPECT_EQ(accelerated(gdi.get()), 0);
    // Direct3D 11 becomes available only after this context has settled on GDI, which is what the
    // display change has to discover.
    g_script = {true, false, false};
    take_journal();
    gdi->OnDisplayChange();
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"try d3d11"}));
    EXPECT_EQ(accelerated(gdi.get()), 1);

    // Render method 0 is GDI alone, 1 tries again.
    gdi->SetRenderMethod(0);
    // The script still lets Direct3D 11 succeed, so the 0 comes from the render method and not
    // from a failed try.
    EXPECT_EQ(accelerated(gdi.get()), 0);
    gdi->SetRenderMethod(1);
    EXPECT_EQ(accelerated(gdi.get()), 1);
}

TEST_F(SmartContext, ObjectListsIgnoreUnknownNumbers) {
    auto c = smart();
    logged_object o("x");
    // Lists are numbered 0 to 2, so 3 and -1 lie just outside either end and must leave all three
    // counts at zero.
    c->RegisterObject(3, &o);
    c->RegisterObject(-1, &o);
    EXPECT_EQ(c->ObjectCount(0) + c->ObjectCount(1) + c->ObjectCount(2), 0u);
    c->RegisterObject(2, &o);
    EXPECT_EQ(c->ObjectCount(2), 1u);
    c->UnregisterObject(2, &o);
    EXPECT_EQ(c->ObjectCount(2), 0u);
}

TEST_F(SmartContext, Direct3D11Recovery) {
    struct recovery_case {
        std::deque<int32_t> states;
        ErrorCode result;
        std::vector<std::string> steps;
        int32_t accelerated_after;
    };
    // Frames are released first although they are list 1 and pictures list 0, so the order is not
    // that of the numbers. Everything is released before the device is re-created and restored
    // after it.
    const std::vector<std::string> recreate = {"release frames", "release pictures", "release colours",
                                               "recreate device", "restore frames",  "restore pictures",
                                               "restore colours"};
    // Going to GDI runs the same release and restore but never re-creates the device, and no maker
    // is tried on the way.
    const std::vector<std::string> to_gdi = {"release frames", "release pictures", "release colours",
                                             "restore frames", "restore pictures", "restore colours"};
    // The first list is taken by value, so appending to it leaves the shared recreate list as it
    // was for the other rows.
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // After a re-creation the state is read again and decides the result. With {2, 3} the device
    // is re-created, then reports 3, so the objects are released and restored a second time for
    // GDI. State 1 gives err::nothing and leaves the objects alone; 7 takes no steps and counts as
    // ok.
    const recovery_case cases[] = {
        {{0}, err::ok, {}, 1},
        {{1}, err::nothing, {}, 1},
        {{2, 0}, err::ok, recreate, 1},
        {{2, 1}, err::nothing, recreate, 1},
        {{2, 3}, err::ok, concat(recreate, to_gdi), 0},
        {{3}, err::ok, to_gdi, 0},
        {{7, 0}, err::ok, {}, 1},
    };
    for (const auto& c : cases) {
        g_script = {true, false, false};
        auto ctx = smart();
        logged_object frames("frames"), pictures("pictures"), colours("colours");
        ctx->RegisterObject(0, &pictures);
        ctx->RegisterObject(1, &frames);
        ctx->RegisterObject(2, &colours);
        // Scripted only after Init, since each read of the state uses up one entry.
        g_script.made->states = c.states;
        take_journal();
        EXPECT_EQ(ctx->Recover(), c.result);
        EXPECT_EQ(take_journal(), c.steps);
        EXPECT_EQ(accelerated(ctx.get()), c.accelerated_after);
        // The logged objects are declared after ctx and so die before it. They must leave the
        // lists first, or the context would be left pointing at dead objects.
        ctx->UnregisterObject(0, &pictures);
        ctx->UnregisterObject(1, &frames);
        ctx->UnregisterObject(2, &colours);
    }
}

TEST_F(SmartContext, Direct3D9Recovery) {
    struct recovery_case {
        bool ex;
        std::deque<int32_t> states;
        ErrorCode result;
        std::vector<std::string> steps;
        int32_t accelerated_after;
    };
    const std::vector<std::string> recreate = {"release frames", "release pictures", "release colours",
                                               "recreate device", "restore frames",  "restore pictures",
                                               "restore colours"};
    const std::vector<std::string> to_gdi = {"release frames", "release pictures", "release colours",
                                             "restore frames", "restore pictures", "restore colours"};
    // State 3 means a reset here, not the step to GDI it is for Direct3D 11; that is state 4. A
    // 9Ex device resets with its objects kept, while plain 9 releases and restores the frames list
    // around the reset. {2, 2} is re-created once, and a second 2 returns err::nothing instead of
    // looping.
    const recovery_case cases[] = {
        {true, {0}, err::ok, {}, 1},
        {false, {1}, err::nothing, {}, 1},
        {true, {3, 0}, err::ok, {"reset device"}, 1},
        {false, {3, 0}, err::ok, {"release frames", "reset device", "restore frames"}, 1},
        {false, {2, 0}, err::ok, recreate, 1},
        {false, {2, 2}, err::nothing, recreate, 1},
        {true, {4}, err::ok, to_gdi, 0},
        {true, {3, 4}, err::ok, {"reset device", "release frames", "release pictures", "release colours",
                                 "restore frames", "restore pictures", "restore colours"}, 0},
    };
    for (const auto& c : cases) {
        facts.d3d_version = 1;
        // Exactly one of the two Direct3D 9 makers succeeds. With ex false the 9Ex try fails first
        // and the plain device is made after it.
        g_script = {false, c.ex, !c.ex};
        auto ctx = smart();
        logged_object frames("frames"), pictures("pictures"), colours("colours");
        ctx->RegisterObject(0, &pictures);
        ctx->RegisterObject(1, &frames);
        ctx->RegisterObject(2, &colours);
        g_script.made->states = c.states;
        take_journal();
        EXPECT_EQ(ctx->Recover(), c.result);
        EXPECT_EQ(take_journal(), c.steps);
        EXPECT_EQ(accelerated(ctx.get()), c.accelerated_after);
        ctx->UnregisterObject(0, &pictures);
        ctx->UnregisterObject(1, &frames);
        ctx->UnregisterObject(2, &colours);
    }
}

TEST_F(SmartContext, DeviceStatesAsTheRendererReadsThem) {
    g_script = {true, false, false};
    auto ctx = smart();
    // 0 and 1 pass through unchanged; the other values tried, 2, 3 and 9, all read as 2.
    for (auto [raw, mapped] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {9, 2}}) {
        g_script.made->states = {raw};
        int32_t state = -1;
        ctx->GetDeviceState(&state);
        EXPECT_EQ(state, mapped) << raw;
    }
    // Present's 1 (re-create me) reaches the caller of a Windows context.
    g_script.made->present_result = 1;
    EXPECT_EQ(ctx->Present(), 1);
}

TEST_F(SmartContext, FlipModeNeedsDirect3D11OnARecentSystem) {
    g_script = {true, true, true};
    CRenderContextWin_FlipMode flip;
    // The object lives on the stack, so this extra reference keeps paired AddRef and Release calls
    // from bringing its count to zero.
    flip.AddRef();
    const OrreryRect rect{0, 0, 8, 8};
    // A system before Windows 10: the flip model is refused before any draw
    // context is tried.
    compat::gpu::machine_model m = compat::gpu::default_machine_model();
    m.os_major = 6;
    m.os_minor = 3;
    {
        // The inner block ends this model before the recent one is set up, so the two overrides do
        // not overlap.
        compat::gpu::scoped_machine_model older(m);
        EXPECT_FALSE(flip.Init(nullptr, &rect, 0, 0));
        EXPECT_TRUE(take_journal().empty());
    }
    m.os_major = 10;
    m.os_minor = 0;
    compat::gpu::scoped_machine_model recent(m);
    EXPECT_TRUE(flip.Init(nullptr, &rect, 0, 0));
    EXPECT_EQ(take_journal(), std::vector<std::string>{"try d3d11"});
}

}  // namespace

namespace {

compat::win::lresult plain_proc(compat::win::hwnd w, uint32_t m, compat::win::wparam wp, compat::win::lparam lp) {
    return compat::win::def_window_proc(w, m, wp, lp);
}

// The process's own makers: the software device's Direct3D 11, then 9Ex and 9 draw contexts,
// chosen by the machine model's facts, with GDI as the last resort.
TEST(DefaultDrawApi, TheSoftwareDeviceIsChosenWhereTheMachineAllowsIt) {
    namespace win = compat::win;
    namespace gpu = compat::gpu;
    win::select_backend(win::backend_choice::headless);
    win::register_class({"DefaultDrawApiTest", 0, &plain_proc, 0});
    win::hwnd window = win::create_window(0, "DefaultDrawApiTest", u"choice", win::WS_POPUP | win::WS_VISIBLE, 0, 0,
                                          64, 48, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    RestoreDefaultDirectDrawMakers();
    // With the override gone, CurrentDrawApiFacts can follow each row's machine model.
    SetDrawApiFactsForTest(nullptr);
    const gpu::machine_model base = gpu::default_machine_model();
    struct row {
        const char* what;
        bool remote, basic_adapter, d3d11_absent;
        std::string cpu;
        int32_t accelerated;
        bool d3d9_absent = false;
    };
    // The last column tells Direct3D (1) from GDI (0), not which Direct3D version was made.
    // Without the d3d11 module 9Ex still gives 1; only when the d3d9 module is absent too does it
    // drop to 0.
    const row rows[] = {
        {"default machine", false, false, false, "", 1},
        {"remote session", true, false, false, "", 0},
        {"software renderer adapter only", false, true, false, "", 0},
        {"no d3d11 module: Direct3D 9Ex", false, false, true, "", 1},
        {"no d3d11 and no d3d9 module: GDI", false, false, true, "", 0, true},
        {"Core2 Duo: Direct3D 9 only", false, false, false, "Intel(R) Core(TM)2 Duo CPU", 1},
    };
    for (const row& r : rows) {
        gpu::machine_model m = base;
        m.remote_session = r.remote;
        m.d3d11_absent = r.d3d11_absent;
        m.d3d9_absent = r.d3d9_absent;
        if (!r.cpu.empty()) m.cpu_brand = r.cpu;
        if (r.basic_adapter) {
            m.adapters[0].vendor = gpu::kBasicRenderVendor;
            m.adapters[0].device = gpu::kBasicRenderDevice;
        }
        // Must be in force before the facts are read and stay so through Init, since the makers
        // run against the modelled machine.
        gpu::scoped_machine_model scoped(m);
        DrawApiFacts facts = CurrentDrawApiFacts();
        facts.cpu_name = m.cpu_brand;  // the runtime's processor name, where it has one, would come first
        SetDrawApiFactsForTest(&facts);
        EXPECT_EQ(facts.remote_session, r.remote) << r.what;
        com_ptr<CRenderContextWin_Smart> c(new CRenderContextWin_Smart);
        const OrreryRect rect{0, 0, 64, 48};
        ASSERT_TRUE(c->Init(window, &rect, 0));
        int32_t accelerated = -1;
        c->IsAccelerated(&accelerated);
        EXPECT_EQ(accelerated, r.accelerated) << r.what;
        // Drops the override before facts goes out of scope and before the next row reads its own.
        SetDrawApiFactsForTest(nullptr);
    }
    win::destroy_window(window);
}

}  // namespace

namespace {

// The version checks on the modelled system, at the boundaries of each.
TEST(RenderUtilities, VersionChecksFollowTheModelledSystem) {
    namespace gpu = compat::gpu;
    struct row {
        uint32_t major, minor;
        bool vista, win8, win10, v60, v62;
    };
    // Version 10.0 must pass the 6.2 check although its minor number 0 is below 2, so the major
    // number has to be compared first. 6.1 and 6.2 stand on either side of the Windows 8 boundary.
    const row rows[] = {
        {5, 1, false, false, false, false, false}, {6, 0, true, false, false, true, false},
        {6, 1, true, false, false, true, false},    {6, 2, true, true, false, true, true},
        {6, 3, true, true, false, true, true},      {10, 0, true, true, true, true, true},
    };
    for (const row& r : rows) {
        gpu::machine_model m = gpu::default_machine_model();
        m.os_major = r.major;
        m.os_minor = r.minor;
        m.os_build = 1234;
        gpu::scoped_machine_model scoped(m);
        const std::string what = std::to_string(r.major) + "." + std::to_string(r.minor);
        EXPECT_EQ(IsWindowsVistaOrGreater(), r.vista) << what;
        EXPECT_EQ(IsWindows8OrGreater(), r.win8) << what;
        EXPECT_EQ(IsWindows10OrGreater(), r.win10) << what;
        EXPECT_EQ(IsWindowsVersion60OrGreater(), r.v60) << what;
        EXPECT_EQ(IsWindowsVersion62OrGreater(), r.v62) << what;
        OsVersionInfo info;
        ASSERT_TRUE(GetOsVersion(&info)) << what;
        EXPECT_EQ(info.major, r.major);
        EXPECT_EQ(info.minor, r.minor);
        EXPECT_EQ(info.build, 1234u);
    }
    EXPECT_FALSE(GetOsVersion(nullptr));
}

}  // namespace
