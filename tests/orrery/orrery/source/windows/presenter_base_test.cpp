/*
 * Exercises the parts of the presenters that need no graphics device: the tracker of dirty
 * rectangles, the overlay and cursor records of the base class, the layout step and the factories
 * that pick a back-end. CountingPresenter stands in for a real presenter and counts the releases
 * of records that hold device state. For the factories, scripted makers and fixed facts are
 * installed through global setters, and Candidate leaves its trace in g_tried and g_options. Those
 * setters are given addresses of locals, so each test that uses one passes nullptr again before it
 * returns.
 */
#include "orrery/orrery/source/windows/presenter_base.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/render/draw_api_choice.h"

namespace {

using namespace Orrery;

OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// Lets a temporary from R() be passed where a pointer is wanted. The temporary dies at the end of
// the full expression, so the result is good within one call and must not be stored.
const OrreryRect* P(const OrreryRect& r) { return &r; }

// A presenter that counts the releases of its device records.
class CountingPresenter : public CRenderObjectBaseImp {
public:
    CountingPresenter() : CRenderObjectBaseImp(nullptr, nullptr) {}
    int32_t Draw(const RenderFrameDesc*, const OrreryRect*, uint32_t, const int32_t*) override { return 1; }
    int32_t Redraw() override { return 1; }
    // Counts a release only when the record still holds device state. The reset makes a second
    // release of the same record count nothing, and the totals compared below rely on that.
    void ReleaseOverlayResources(OverlayRecord* record) override {
        if (record->device) ++overlay_releases;
        record->device.reset();
    }
    void ReleaseCursorResources(CursorRecord* record) override {
        if (record->device) ++cursor_releases;
        record->device.reset();
    }
    int overlay_releases = 0, cursor_releases = 0;
};

// Covered pixels of a 64 x 64 field.
std::vector<bool> Mask(const std::vector<OrreryRect>& rects) {
    // Clamping to 0..63 keeps rectangles with negative origins or far edges inside the vector. A
    // cell covered twice is still one true, so the mask describes the union and says nothing about
    // overlaps.
    std::vector<bool> m(64 * 64, false);
    for (const OrreryRect& r : rects)
        for (int32_t y = std::max(r.y, 0); y < std::min(r.y + r.height, 64); ++y)
            for (int32_t x = std::max(r.x, 0); x < std::min(r.x + r.width, 64); ++x) m[y * 64 + x] = true;
    return m;
}

// The steps build on each other: each one starts from the region the step before it left, so they
// cannot be reordered.
TEST(UpdateTracker, MergesAsTheRulesSay) {
    CUpdateTracker t;
    t.SetClientRect(R(0, 0, 100, 80));
    // Starts at 9 so that the check for 0 proves the empty answer writes the count instead of
    // leaving it alone.
    uint32_t n = 9;
    OrreryRect bounds;
    EXPECT_EQ(t.GetUpdateRects(&n, &bounds), nullptr);
    EXPECT_EQ(n, 0u);

    const OrreryRect first = R(10, 10, 20, 20);
    t.AddUpdateRects(&first, 1);
    const OrreryRect inside = R(12, 12, 5, 5);
    t.AddUpdateRects(&inside, 1);
    const OrreryRect* got = t.GetUpdateRects(&n, &bounds);
    ASSERT_EQ(n, 1u);
    EXPECT_TRUE(got[0].Equals(first)) << "a rectangle inside the update rectangle changes nothing";

    const OrreryRect cover = R(5, 5, 40, 40);
    t.AddUpdateRects(&cover, 1);
    got = t.GetUpdateRects(&n, &bounds);
    ASSERT_EQ(n, 1u);
    EXPECT_TRUE(got[0].Equals(cover)) << "a covering rectangle replaces it";

    const OrreryRect outside = R(200, 200, 5, 5);
    t.AddUpdateRects(&outside, 1);
    got = t.GetUpdateRects(&n, &bounds);
    ASSERT_EQ(n, 1u);
    EXPECT_TRUE(got[0].Equals(cover)) << "a lone rectangle outside the picture is dropped";

    // The first rectangle spans 5 to 45 on both axes, this one 60 to 70 across and 50 to 60 down.
    // The bounds therefore run from 5 to 70 and from 5 to 60, which is 65 wide and 55 high.
    const OrreryRect apart = R(60, 50, 10, 10);
    t.AddUpdateRects(&apart, 1);
    got = t.GetUpdateRects(&n, &bounds);
    ASSERT_EQ(n, 2u) << "two disjoint rectangles become a region";
    EXPECT_TRUE(bounds.Equals(R(5, 5, 65, 55)));

    t.ResetUpdateRegion();
    EXPECT_EQ(t.GetUpdateRects(&n, &bounds), nullptr);
    // Gives the tracker something to lose, so that the empty answer after the new client rectangle
    // means something.
    t.AddUpdateRects(&first, 1);
    t.SetClientRect(R(0, 0, 50, 50));
    EXPECT_EQ(t.GetUpdateRects(&n, &bounds), nullptr) << "new bounds reset the dirty area";
    // A null array with a count and a valid array with a count of zero are both accepted and add
    // nothing.
    t.AddUpdateRects(nullptr, 3);
    t.AddUpdateRects(&first, 0);
    EXPECT_EQ(t.GetUpdateRects(&n, &bounds), nullptr);
}

// Compares the tracker with a plain pixel mask over 200 rounds. The fixed seed lets a failing
// round be run again.
TEST(UpdateTracker, RectanglesCoverExactlyTheClippedUnion) {
    std::mt19937 random(25);
    // Positions from -10 to 60 against a client area of 48 x 40 give rectangles partly or wholly
    // outside it, and sizes from -3 give empty and negative ones.
    std::uniform_int_distribution<int32_t> pos(-10, 60), size(-3, 30), count(1, 5);
    for (int round = 0; round < 200; ++round) {
        CUpdateTracker t;
        t.SetClientRect(R(0, 0, 48, 40));
        std::vector<OrreryRect> clipped_input;
        const int batches = count(random);
        for (int b = 0; b < batches; ++b) {
            std::vector<OrreryRect> batch(static_cast<size_t>(count(random)));
            for (OrreryRect& r : batch) {
                r = R(pos(random), pos(random), size(random), size(random));
                // Empty and negative rectangles still go to the tracker with the batch, but are
                // left out of the expected input, so the tracker has to ignore them.
                if (r.width > 0 && r.height > 0) {
                    // Clips by edges: x = -10 with width 30 runs from -10 to 20 and becomes 0 to
                    // 20. A rectangle with nothing left after clipping is not expected in the
                    // result.
                    const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
                    const int32_t x1 = std::min(r.x + r.width, 48), y1 = std::min(r.y + r.height, 40);
                    if (x1 > x0 && y1 > y0) clipped_input.push_back(R(x0, y0, x1 - x0, y1 - y0));
                }
            }
            t.AddUpdateRects(batch.data(), static_cast<uint32_t>(batch.size()));
        }
        uint32_t n = 0;
        OrreryRect bounds;
        const OrreryRect* got = t.GetUpdateRects(&n, &bounds);
        // With no update area the pointer is null and n is 0, which makes an empty range. The mask
        // comparison further down then demands that the expected input was empty too.
        std::vector<OrreryRect> out(got, got + n);
        // The rectangles never overlap: their areas add up to the union's.
        int64_t area = 0;
        for (const OrreryRect& r : out) area += int64_t{r.width} * r.height;
        const std::vector<bool> want = Mask(clipped_input), have = Mask(out);
        int64_t covered = 0;
        for (bool b : want) covered += b;
        // A single rectangle is held only to containment: it may cover more than came in, but may
        // miss nothing.
        if (n == 1) {
            // One update rectangle may be a covering rectangle of what came in.
            for (size_t i = 0; i < want.size(); ++i)
                if (want[i]) {
                    ASSERT_TRUE(have[i]) << "round " << round;
                }
        } else {
            // Equal masks prove the right pixels are covered, and equal areas prove each is
            // covered once. Two rectangles sharing 10 pixels would pass the first check and exceed
            // the second by 10.
            ASSERT_EQ(have, want) << "round " << round;
            ASSERT_EQ(area, covered) << "round " << round;
        }
    }
}

TEST(PresenterBase, OverlaysAndCursorKeepOrReleaseTheirDeviceRecords) {
    CountingPresenter p;
    RenderOverlayDesc d;
    // The handles 0x10 and 0x20 name no real bitmap. The stub draws nothing, so all that matters
    // is that they differ.
    d.bitmap = reinterpret_cast<compat::win::gdi::hbitmap>(0x10);
    d.alpha = 200;
    p.SetPic(7, &d);
    ASSERT_EQ(p.Overlays().size(), 1u);
    EXPECT_EQ(p.Overlays()[7].device, nullptr);
    p.Overlays()[7].device = std::make_unique<PresenterDeviceRecord>();
    d.alpha = 128;
    d.x1 = 5;
    p.SetPic(7, &d);
    EXPECT_EQ(p.overlay_releases, 0);
    EXPECT_NE(p.Overlays()[7].device, nullptr) << "new alpha and placement keep the record";
    EXPECT_EQ(p.Overlays()[7].desc.alpha, 128);
    d.bitmap = reinterpret_cast<compat::win::gdi::hbitmap>(0x20);
    p.SetPic(7, &d);
    EXPECT_EQ(p.overlay_releases, 1) << "a new bitmap releases the record first";
    EXPECT_EQ(p.Overlays()[7].device, nullptr);
    p.Overlays()[7].device = std::make_unique<PresenterDeviceRecord>();
    p.SetPic(3, &d);
    p.Overlays()[3].device = std::make_unique<PresenterDeviceRecord>();
    // An argument of 0 releases the two device records, taking the count from 1 to 3, but keeps
    // both overlays. The call with 1 further down forgets the overlays as well.
    p.ReleaseObjects(0);
    EXPECT_EQ(p.overlay_releases, 3);
    EXPECT_EQ(p.Overlays().size(), 2u);
    p.DelPic(3);
    // Deleting an id that was never set is harmless.
    p.DelPic(99);
    EXPECT_EQ(p.Overlays().size(), 1u);
    p.ReleaseObjects(1);
    EXPECT_TRUE(p.Overlays().empty());

    // A 2 x 2 shape with 8 bytes per row needs 16 bytes. The checks on xor_bits below compare
    // addresses, not contents: the kept shape points into these arrays, so they have to live as
    // long as the cursor.
    uint8_t bits_a[16] = {}, bits_b[16] = {0xFF};
    RenderCursorShape shape;
    shape.id = 1;
    shape.width = shape.height = 2;
    shape.row_bytes = 8;
    shape.xor_bits = bits_a;
    p.SetCursor(&shape, P(R(1, 2, 2, 2)));
    ASSERT_NE(p.Cursor(), nullptr);
    p.Cursor()->device = std::make_unique<PresenterDeviceRecord>();
    // Other bits under the same id: the position is taken over, while the old bits and the device
    // record stay. A changed picture needs a new id to be noticed.
    shape.xor_bits = bits_b;
    p.SetCursor(&shape, P(R(5, 6, 2, 2)));
    EXPECT_EQ(p.cursor_releases, 0);
    EXPECT_EQ(p.Cursor()->shape.xor_bits, bits_a) << "the same id is not re-read";
    EXPECT_TRUE(p.Cursor()->position.Equals(R(5, 6, 2, 2)));
    shape.id = 2;
    p.SetCursor(&shape, P(R(5, 6, 2, 2)));
    EXPECT_EQ(p.cursor_releases, 1);
    EXPECT_EQ(p.Cursor()->shape.xor_bits, bits_b);
    p.Cursor()->device = std::make_unique<PresenterDeviceRecord>();
    p.DelCursor();
    EXPECT_EQ(p.cursor_releases, 2);
    EXPECT_EQ(p.Cursor(), nullptr);
}

TEST(PresenterBase, LayoutNeedsATarget) {
    CountingPresenter p;
    const int32_t picture[2] = {100, 50};
    // The fillers -7 and 9 show that a refused layout leaves its outputs untouched.
    int32_t target[2] = {-7, -7};
    OrreryRect source = R(9, 9, 9, 9), destination = R(9, 9, 9, 9);
    EXPECT_FALSE(p.GetLayout(picture, target, &source, &destination));
    EXPECT_EQ(target[0], -7);
    EXPECT_TRUE(source.Equals(R(9, 9, 9, 9)));
    EXPECT_EQ(p.SetTargetRect(P(R(20, 30, 400, 300))), 1);
    p.SetScaleMode(scalemode::natural, 0);
    ASSERT_TRUE(p.GetLayout(picture, target, &source, &destination));
    EXPECT_EQ(target[0], 400);
    EXPECT_EQ(target[1], 300);
    // Natural size centres the picture: (400 - 100) / 2 = 150 and (300 - 50) / 2 = 125. The
    // target's origin of 20, 30 does not enter.
    EXPECT_TRUE(destination.Equals(R(150, 125, 100, 50))) << "laid out in the target's own coordinates";
    int32_t max[2] = {0, 0};
    p.GetMaxTextureSize(max);
    EXPECT_EQ(max[0], -1);
    EXPECT_EQ(max[1], -1);
    EXPECT_EQ(p.IsAccelerated(), 0);
}

// Scripted back-ends: each records its turn and answers a presenter or not.
std::vector<char> g_tried;
// Globals, because the maker lambdas capture nothing and have no other way to receive the script
// or report back.
bool g_d3d11_works = true, g_d3d9ex_works = true;
PresenterOptions g_options;

// Notes the name before deciding, so a back-end that fails still shows up in the order of
// attempts. The caller owns the presenter it gets.
CRenderObject* Candidate(char name, bool works, const PresenterOptions& options) {
    g_tried.push_back(name);
    g_options = options;
    return works ? new CountingPresenter : nullptr;
}

TEST(PresenterFactories, ChoiceRows) {
    PresenterMakers makers;
    makers.d3d11 = [](compat::win::hwnd, IFrameConverter*, const PresenterOptions& o) {
        return Candidate('b', g_d3d11_works, o);
    };
    makers.d3d9ex = [](compat::win::hwnd, IFrameConverter*, const PresenterOptions& o) {
        return Candidate('x', g_d3d9ex_works, o);
    };
    makers.d3d9 = [](compat::win::hwnd, IFrameConverter*, const PresenterOptions& o) { return Candidate('9', true, o); };
    SetPresenterMakers(&makers);

    struct Row {
        const char* what;
        DrawApiFacts facts;
        bool d3d11_works, d3d9ex_works;
        std::vector<char> tried;
        bool made;
    };
    auto facts = [](int32_t method, int32_t api, bool remote, const char* cpu) {
        DrawApiFacts f;
        f.render_method = method;
        f.d3d_version = api;
        f.remote_session = remote;
        f.cpu_name = cpu;
        return f;
    };
    // An empty list with no presenter means GDI was chosen, so the Direct3D factories try nothing.
    // The remote row asks for version 11 and still gets GDI, so the session outranks the setting.
    // The processor names skip version 11 only while the version is left at 0: with an explicit 2
    // the same Core2 Duo tries it.
    const Row rows[] = {
        {"default machine", facts(0, 0, false, "Vantor Virtual CPU"), true, true, {'b'}, true},
        {"Direct3D 11 fails", facts(0, 0, false, ""), false, true, {'b', 'x'}, true},
        {"all but 9 fail", facts(0, 0, false, ""), false, false, {'b', 'x', '9'}, true},
        {"method gdi", facts(2, 0, false, ""), true, true, {}, false},
        {"remote session", facts(0, 2, true, ""), true, true, {}, false},
        {"Core2 Duo skips 11", facts(0, 0, false, "Intel(R) Core(TM)2 Duo CPU E8400"), true, true, {'x'}, true},
        {"Pentium Dual-Core skips 11", facts(0, 0, false, "Pentium(R) Dual-Core E5200"), true, true, {'x'}, true},
        {"d3dapi 11 on a Core2 Duo", facts(0, 2, false, "Intel(R) Core(TM)2 Duo CPU E8400"), true, true, {'b'}, true},
        {"d3dapi 9", facts(1, 1, false, ""), true, true, {'x'}, true},
    };
    for (const Row& row : rows) {
        SetDrawApiFactsForTest(&row.facts);
        for (auto factory : {CreateD3dRenderObjectWithLumaDoubling, CreateD3dRenderObjectWithScalingFilters}) {
            // Both factories must follow the same order, so the trace is cleared for each of them.
            g_tried.clear();
            g_d3d11_works = row.d3d11_works;
            g_d3d9ex_works = row.d3d9ex_works;
            CRenderObject* made = factory(nullptr, nullptr);
            EXPECT_EQ(g_tried, row.tried) << row.what;
            EXPECT_EQ(made != nullptr, row.made) << row.what;
            delete made;
        }
    }
    SetDrawApiFactsForTest(nullptr);
    SetPresenterMakers(nullptr);
    EXPECT_EQ(CreateD3dRenderObjectWithLumaDoubling(nullptr, nullptr), nullptr) << "no back-end installed";
    EXPECT_EQ(CreateGdiRenderObject2(nullptr, nullptr), nullptr);
}

TEST(PresenterFactories, OptionsFollowTheVariant) {
    PresenterMakers makers;
    makers.d3d11 = [](compat::win::hwnd, IFrameConverter*, const PresenterOptions& o) {
        return Candidate('b', true, o);
    };
    SetPresenterMakers(&makers);
    DrawApiFacts f;
    SetDrawApiFactsForTest(&f);
    // No settings file: every switch is unset, which enables it.
    delete CreateD3dRenderObjectWithLumaDoubling(nullptr, nullptr);
    // Compares with the settings functions rather than with a fixed 1, so both sides follow the
    // same switch.
    EXPECT_EQ(g_options.luma_doubling, IsDccUpsampleEnabled() ? 1 : 0);
    EXPECT_EQ(g_options.mipmap, 0);
    EXPECT_EQ(g_options.custom_downscale, 0);
    delete CreateD3dRenderObjectWithScalingFilters(nullptr, nullptr);
    EXPECT_EQ(g_options.luma_doubling, 0);
    EXPECT_EQ(g_options.mipmap, IsMipmapEnabled() ? 1 : 0);
    EXPECT_EQ(g_options.custom_downscale, IsCustomBltEnabled() ? 1 : 0);
    SetDrawApiFactsForTest(nullptr);
    SetPresenterMakers(nullptr);
}

TEST(PresenterFactories, MachineQueriesShareTheModel) {
    compat::gpu::machine_model m = compat::gpu::default_machine_model();
    m.os_major = 5;
    m.os_minor = 1;
    m.remote_session = true;
    {
        // Version 5.1 comes before Vista, which is 6.0. The inner scope ends this model before the
        // next one is installed.
        compat::gpu::scoped_machine_model scoped(m);
        EXPECT_FALSE(IsWindowsVistaOrLater());
        EXPECT_FALSE(IsWindowsVistaOrGreater());
        EXPECT_TRUE(IsRemoteSession());
        EXPECT_EQ(ChooseDrawApi(), drawapi::gdi) << "a remote session draws with GDI";
    }
    m.os_major = 6;
    m.os_minor = 0;
    m.remote_session = false;
    compat::gpu::scoped_machine_model scoped(m);
    // 6.0 is the lowest version that counts as Vista, and it lies below 6.2, which is Windows 8.
    EXPECT_TRUE(IsWindowsVistaOrLater());
    EXPECT_FALSE(IsWindows8OrGreater());
    EXPECT_FALSE(IsRemoteSession());
}

}  // namespace
