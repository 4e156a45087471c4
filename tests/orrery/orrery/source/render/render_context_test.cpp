// The draw-API choice and the smart render context's fallback and recovery,
// with scripted Direct3D draw contexts.
#include <gtest/gtest.h>

#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/render_context.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;

namespace {

// What the makers do: succeed (and hand out a fake) or fail, logging the try.
struct script {
    bool d3d11 = false, d3d9ex = false, d3d9 = false;
    fake_draw* made = nullptr;
};
script g_script;

bool make(int api, bool ok, const char* name, IDrawContext** out) {
    journal().push_back(std::string("try ") + name);
    if (!ok) return false;
    auto* d = new fake_draw(api);
    d->AddRef();
    g_script.made = d;
    *out = d;
    return true;
}
bool make11(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    return make(11, g_script.d3d11, "d3d11", out);
}
bool make9ex(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    return make(90, g_script.d3d9ex, "d3d9ex", out);
}
bool make9(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    return make(9, g_script.d3d9, "d3d9", out);
}

// A device object of a list that logs its release and restore.
class logged_object final : public IRenderObjWin {
public:
    explicit logged_object(std::string n) : name(std::move(n)) {}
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
        take_journal();
    }
    void TearDown() override {
        SetDirectDrawMakers(nullptr);
        SetDrawApiFactsForTest(nullptr);
    }
    com_ptr<CRenderContextWin_Smart> smart() {
        SetDrawApiFactsForTest(&facts);
        com_ptr<CRenderContextWin_Smart> c(new CRenderContextWin_Smart);
        const OrreryRect rect{0, 0, 64, 48};
        EXPECT_TRUE(c->Init(nullptr, &rect, 0));
        return c;
    }
    static int32_t accelerated(CRenderContextWin_Smart* c) {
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
    EXPECT_TRUE(take_journal().empty());

    g_script = {false, false, false};
    auto gdi = smart();
    EXPECT_EQ(accelerated(gdi.get()), 0);
    g_script = {true, false, false};
    take_journal();
    gdi->OnDisplayChange();
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"try d3d11"}));
    EXPECT_EQ(accelerated(gdi.get()), 1);

    // Render method 0 is GDI alone, 1 tries again.
    gdi->SetRenderMethod(0);
    EXPECT_EQ(accelerated(gdi.get()), 0);
    gdi->SetRenderMethod(1);
    EXPECT_EQ(accelerated(gdi.get()), 1);
}

TEST_F(SmartContext, ObjectListsIgnoreUnknownNumbers) {
    auto c = smart();
    logged_object o("x");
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
    const std::vector<std::string> recreate = {"release frames", "release pictures", "release colours",
                                               "recreate device", "restore frames",  "restore pictures",
                                               "restore colours"};
    const std::vector<std::string> to_gdi = {"release frames", "release pictures", "release colours",
                                             "restore frames", "restore pictures", "restore colours"};
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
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
    flip.AddRef();
    const OrreryRect rect{0, 0, 8, 8};
    // This system does not report Windows 10, so the flip model is refused
    // before any draw context is tried.
    EXPECT_FALSE(flip.Init(nullptr, &rect, 0, 0));
    EXPECT_TRUE(take_journal().empty());
}

}  // namespace
