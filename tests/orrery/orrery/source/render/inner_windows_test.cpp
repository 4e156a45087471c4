// Inner windows: placement of pictures, the tree's rules, frame rectangles
// and the background drawn around a letterboxed frame.
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_context.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;

namespace {

int k1, k2, k3, k4;  // keys

TEST(InnerWindows, PicturesAreAnchoredToEitherEdge) {
    const OrreryRect w{100, 50, 640, 360};
    RenderPicDesc d;
    d.left = 10, d.top = 10, d.right = 19, d.bottom = 19;
    EXPECT_TRUE(CInnerPic::Place(d, w).Equals({110, 60, 10, 10}));
    d.anchor = 3, d.left = 19, d.top = 10, d.right = 10, d.bottom = 19;
    EXPECT_TRUE(CInnerPic::Place(d, w).Equals({720, 60, 10, 10}));
    // Edges given the other way round stay inclusive.
    d.anchor = 0, d.left = 19, d.right = 10;
    EXPECT_EQ(CInnerPic::Place(d, w).width, -10);
}

TEST(InnerWindows, TreeRules) {
    CInnerWndMgr m;
    const OrreryRect root{0, 0, 100, 100}, a{10, 10, 50, 50}, zero{0, 0, 0, 10};
    ASSERT_TRUE(m.CreateWnd(nullptr, &k1, &root, kInnerWndVideo));
    EXPECT_FALSE(m.CreateWnd(nullptr, &k2, &root, 0));  // a root exists
    EXPECT_FALSE(m.CreateWnd(&k4, &k2, &a, 0));         // no such parent
    ASSERT_TRUE(m.CreateWnd(&k1, &k2, &a, 0));
    ASSERT_TRUE(m.CreateWnd(&k1, &k3, &a, 0));
    EXPECT_FALSE(m.SetWndZOrder(&k2, &k2));
    EXPECT_TRUE(m.SetWndZOrder(&k3, &k2));
    EXPECT_EQ(m.Root()->children.front()->key, &k3);
    // The point on a window's left edge is not inside it.
    void* found = nullptr;
    const OrreryPoint edge{10, 30}, inside{11, 30};
    ASSERT_TRUE(m.HitTest(&k1, &edge, &found));
    EXPECT_EQ(found, &k1);
    ASSERT_TRUE(m.HitTest(&k1, &inside, &found));
    EXPECT_EQ(found, &k2);  // the topmost child
    // Kind-specific operations refuse plain windows.
    EXPECT_FALSE(m.SetAspectRatio(&k2, 1));
    EXPECT_TRUE(m.MoveWnd(&k3, &zero));
    EXPECT_TRUE(m.DestroyWnd(&k2));
    EXPECT_EQ(m.Find(&k2), nullptr);
    EXPECT_TRUE(m.DestroyWnd(&k1));
    EXPECT_EQ(m.Root(), nullptr);
    EXPECT_EQ(m.Find(&k3), nullptr);
}

// The registry through its plain interface: a key joins once, windows join
// when built and leave when destroyed.
TEST(InnerWindows, RegistryAddsAKeyOnceAndForgetsDestroyedWindows) {
    CInnerWndMgr m;
    const OrreryRect root{0, 0, 100, 100};
    ASSERT_TRUE(m.CreateWnd(nullptr, &k1, &root, 0));
    IInnerWndMgr* registry = &m;
    CInnerWnd* window = m.Find(&k1);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(registry->RegisterWnd(&k1, window));  // the window registered itself
    EXPECT_TRUE(registry->RegisterWnd(&k2, window));
    EXPECT_EQ(m.Find(&k2), window);
    registry->UnregisterWnd(&k2);
    EXPECT_EQ(m.Find(&k2), nullptr);
    EXPECT_TRUE(m.DestroyWnd(&k1));
    EXPECT_EQ(m.Find(&k1), nullptr);
}

// A window built under a key that another window holds is attached but not
// found by the key; its end leaves the first window's key in place.
TEST(InnerWindows, DuplicateKeyLeavesTheFirstWindowFindable) {
    CInnerWndMgr m;
    const OrreryRect root{0, 0, 100, 100}, part{0, 0, 10, 10};
    static int parent_key, shared_key;
    ASSERT_TRUE(m.CreateWnd(nullptr, &k1, &root, 0));
    ASSERT_TRUE(m.CreateWnd(&k1, &shared_key, &part, 0));
    CInnerWnd* first = m.Find(&shared_key);
    ASSERT_TRUE(m.CreateWnd(&k1, &parent_key, &part, 0));
    ASSERT_TRUE(m.CreateWnd(&parent_key, &shared_key, &part, 0));  // built, attached
    EXPECT_EQ(m.Find(&shared_key), first);
    EXPECT_EQ(m.Find(&parent_key)->children.size(), 1u);
    EXPECT_TRUE(m.DestroyWnd(&parent_key));  // takes the second with it
    EXPECT_EQ(m.Find(&shared_key), first);
    EXPECT_TRUE(m.DestroyWnd(&shared_key));
    EXPECT_EQ(m.Find(&shared_key), nullptr);
    EXPECT_EQ(m.Root()->children.size(), 0u);
}

TEST(InnerWindows, FrameRectanglesByAspectModeAndRotation) {
    CInnerWndMgr m;
    const OrreryRect w{0, 0, 640, 640};
    ASSERT_TRUE(m.CreateWnd(nullptr, &k1, &w, kInnerWndVideo));
    auto buffer = make_buffer(1280 * 720 * 3 / 2);
    auto frame = make_frame(kFormatI420, 1280, 720, buffer.get());
    m.SetFrame(&k1, frame.get());
    struct layout_case {
        int32_t mode;
        OrreryRect dst;
    };
    const layout_case cases[] = {{1, {0, 140, 640, 360}}, {0, {0, 0, 640, 640}}, {2, {-249, 0, 1138, 640}}};
    for (const auto& c : cases) {
        m.SetAspectRatio(&k1, c.mode);
        OrreryRect src, dst;
        ASSERT_TRUE(m.GetFrameLayout(&k1, &src, &dst));
        EXPECT_TRUE(src.Equals({0, 0, 1280, 720}));
        EXPECT_TRUE(dst.Equals(c.dst)) << c.mode << ": " << dst.x << "," << dst.y << "," << dst.width << "," << dst.height;
    }
    // A quarter turn: the snapshot form shows 720 x 1280; the drawing form
    // gives the source in the frame's own pixels.
    auto turned = make_frame(kFormatI420, 1280, 720, buffer.get(), nullptr, 90);
    m.SetFrame(&k1, turned.get());
    m.SetAspectRatio(&k1, 1);
    OrreryRect src, dst;
    m.GetFrameLayout(&k1, &src, &dst);
    EXPECT_TRUE(src.Equals({0, 0, 720, 1280}));
    EXPECT_TRUE(dst.Equals({140, 0, 360, 640}));
    static_cast<CInnerWndForVideo*>(m.Root())->FrameRects(w, true, &src, &dst);
    EXPECT_TRUE(src.Equals({0, 0, 1280, 720}));
    // Explicit rectangles win when both are set.
    const OrreryRect es{100, 100, 200, 100}, ed{10, 10, 100, 50};
    m.SetFrame(&k1, frame.get());
    m.SetFrameRects(&k1, &es, &ed);
    m.GetFrameLayout(&k1, &src, &dst);
    EXPECT_TRUE(src.Equals(es));
    EXPECT_TRUE(dst.Equals(ed));
}

// Draws the tree off-screen and answers the composed pixels.
std::vector<uint32_t> render(CInnerWndMgr& m, const OrreryRect& size) {
    com_ptr<IRenderContext> memory;
    EXPECT_EQ(CreateRenderContextWin_Memory(&size, memory.put()), err::ok);
    m.RenderTo(memory.get());
    com_ptr<IRenderContextMemory> result;
    memory.query(IID_IRenderContextMemory, result);
    HBITMAP bitmap = nullptr;
    result->GetBitmap(&bitmap);
    OrrerySize s;
    uint8_t* bits = GetBitmapBits(bitmap, nullptr, &s, nullptr);
    std::vector<uint32_t> out(static_cast<size_t>(s.width) * s.height);
    std::memcpy(out.data(), bits, out.size() * 4);
    ReleaseBitmapBits(bits);
    compat::win::gdi::delete_object(bitmap);
    for (auto& p : out) p &= 0xFFFFFF;
    return out;
}

TEST(InnerWindows, BackgroundFillsAroundALetterboxedFrameOnly) {
    CInnerWndMgr m;
    const OrreryRect w{0, 0, 16, 16};
    ASSERT_TRUE(m.CreateWnd(nullptr, &k1, &w, kInnerWndVideo));
    const OrreryColor red{255, 0, 0, 255};
    m.SetBgClr(&k1, &red);
    // A 16 x 8 white BGRA frame letterboxed into rows 4..11.
    auto buffer = make_buffer(16 * 8 * 4);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, 0xFF, 16 * 8 * 4);
    auto frame = make_frame(kFormatBGRA32, 16, 8, buffer.get());
    m.SetFrame(&k1, frame.get());
    m.SetAspectRatio(&k1, 1);
    auto px = render(m, w);
    EXPECT_EQ(px[0], 0xFF0000u);
    EXPECT_EQ(px[3 * 16 + 5], 0xFF0000u);
    EXPECT_EQ(px[4 * 16 + 5], 0xFFFFFFu);
    EXPECT_EQ(px[11 * 16 + 15], 0xFFFFFFu);
    EXPECT_EQ(px[12 * 16], 0xFF0000u);
    // A child window draws over its parent, clipped to it.
    const OrreryRect child{12, 12, 10, 10};
    ASSERT_TRUE(m.CreateWnd(&k1, &k2, &child, 0));
    const OrreryColor blue{0, 0, 255, 255};
    m.SetBgClr(&k2, &blue);
    px = render(m, w);
    EXPECT_EQ(px[15 * 16 + 15], 0x0000FFu);
    EXPECT_EQ(px[11 * 16 + 11], 0xFFFFFFu);
    // A zero-sized window hides its subtree.
    const OrreryRect none{12, 12, 0, 10};
    m.MoveWnd(&k2, &none);
    px = render(m, w);
    EXPECT_EQ(px[15 * 16 + 15], 0xFF0000u);
}

}  // namespace
