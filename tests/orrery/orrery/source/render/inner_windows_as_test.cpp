// Application-share inner windows: where the shared frame lands for each
// present mode, scale and viewport origin, where the cursor lands, and the
// embedded video region cut out of the frame (with the masks and reference
// sizes a peer may get wrong).
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/render/inner_windows.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace as_test;

namespace {

// Checks application-share windows by building a small window tree, giving it a frame and reading
// back the computed rectangles; nothing is drawn. Windows are looked up by the addresses of
// variables such as k_root and k_as, whose values do not matter. Each test creates the root first,
// then the share window under it, and then sets the frame and the modes before asking for a
// layout. The embedded video test also hangs a video and its mask on the frame and asks the window
// itself for the region.
int k_root, k_as;

// Answers a fixed rectangle and keeps the sizes it was given, so a test can check both what the
// window passes in and what it does with the answer.
class fixed_place final : public ICustomizedDrawToCallback {
public:
    ErrorCode GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) override {
        seen_frame[0] = frame_size[0], seen_frame[1] = frame_size[1];
        seen_window[0] = window_size[0], seen_window[1] = window_size[1];
        *dst = {5, 6, 70, 80};
        return err::ok;
    }
    int32_t seen_frame[2] = {0, 0}, seen_window[2] = {0, 0};
};

// One window setup and the destination rectangle it must give. The fitting mode counts when the
// scaled frame fits the window on both sides, otherwise the overflowing mode does.
struct layout_case {
    const char* what;
    int32_t frame_w, frame_h;
    OrreryRect window;  // relative to the root at {0, 0}
    float scale;
    int32_t fitting, overflowing;
    OrreryPoint viewport;
    OrreryRect expected;
};

TEST(InnerWindowsAs, FrameLandsByPresentModeScaleAndViewport) {
    // Clamping limits the origin to 0 up to frame minus window: x 2000 becomes 1920 - 1280 = 640
    // and y -5 becomes 0. Letterboxing 1920 x 1080 into 1000 x 1000 gives a height of 562.5,
    // expected as 563, and a top of 218. In the last row the width fits but the height does not,
    // so x is centred at (1280 - 1000) / 2 = 140 while y follows the viewport.
    const layout_case cases[] = {
        {"larger frame, viewport clamped", 1920, 1080, {0, 0, 1280, 720}, 1.0f, 0, 0, {2000, -5}, {-640, 0, 1920, 1080}},
        {"larger frame, viewport inside", 1920, 1080, {0, 0, 1280, 720}, 1.0f, 0, 0, {100, 50}, {-100, -50, 1920, 1080}},
        {"window offset", 1920, 1080, {40, 30, 1280, 720}, 1.0f, 0, 0, {0, 0}, {40, 30, 1920, 1080}},
        {"fits: centred", 640, 360, {0, 0, 1280, 720}, 1.0f, 0, 0, {500, 500}, {320, 180, 640, 360}},
        {"fits after scale: centred", 640, 360, {0, 0, 1280, 720}, 1.5f, 0, 0, {0, 0}, {160, 90, 960, 540}},
        {"scaled beyond: viewport", 640, 360, {0, 0, 1280, 720}, 2.5f, 0, 0, {100, 0}, {-100, 0, 1600, 900}},
        {"fits: stretched", 640, 360, {0, 0, 1280, 720}, 1.0f, 1, 0, {0, 0}, {0, 0, 1280, 720}},
        {"fits: letterboxed", 640, 480, {0, 0, 1280, 720}, 1.0f, 2, 0, {0, 0}, {160, 0, 960, 720}},
        {"overflows: letterboxed", 1920, 1080, {0, 0, 1000, 1000}, 1.0f, 0, 2, {0, 0}, {0, 218, 1000, 563}},
        {"overflows: stretched", 1920, 1080, {0, 0, 1000, 1000}, 1.0f, 0, 1, {0, 0}, {0, 0, 1000, 1000}},
        // One side fitting is not enough: the second mode applies.
        {"one side spare", 1000, 400, {0, 0, 1280, 300}, 1.0f, 1, 0, {0, 0}, {140, 0, 1000, 400}},
    };
    for (const auto& c : cases) {
        // A manager accepts a single root, so each row starts with a new one.
        CInnerWndMgr m;
        const OrreryRect root{0, 0, 4000, 4000};
        ASSERT_TRUE(m.CreateWnd(nullptr, &k_root, &root, 0));
        ASSERT_TRUE(m.CreateWnd(&k_root, &k_as, &c.window, kInnerWndAs));
        // The layout needs only the sizes stored in the frame, so the pixels are left empty.
        auto screen = make_screen(c.frame_w, c.frame_h, {});
        ASSERT_TRUE(m.SetASFrame(&k_as, screen.get()));
        m.SetScaleFactor(&k_as, c.scale);
        m.SetASPresentMode(&k_as, c.fitting, c.overflowing);
        m.SetViewportOrg(&k_as, &c.viewport);
        OrreryRect src, dst;
        ASSERT_TRUE(m.GetASLayout(&k_as, &src, &dst));
        // The source stays the whole frame in its own pixels; scale and viewport show up in the
        // destination alone.
        EXPECT_TRUE(src.Equals({0, 0, c.frame_w, c.frame_h})) << c.what;
        EXPECT_TRUE(dst.Equals(c.expected)) << c.what << ": " << dst.x << "," << dst.y << " " << dst.width << "x"
                                            << dst.height;
    }
}

TEST(InnerWindowsAs, CallbackPlacesRelativeToTheWindowAndKindsAreKept) {
    CInnerWndMgr m;
    const OrreryRect root{0, 0, 800, 600}, w{100, 50, 320, 240};
    ASSERT_TRUE(m.CreateWnd(nullptr, &k_root, &root, 0));
    ASSERT_TRUE(m.CreateWnd(&k_root, &k_as, &w, kInnerWndAs));
    fixed_place place;
    m.SetASCustomizedDrawToCallback(&k_as, &place);
    // Mode 3 hands placement to the callback. Setting it for both cases makes the choice
    // independent of whether the frame fits.
    m.SetASPresentMode(&k_as, 3, 3);
    auto screen = make_screen(160, 120, {});
    m.SetASFrame(&k_as, screen.get());
    OrreryRect src, dst;
    ASSERT_TRUE(m.GetASLayout(&k_as, &src, &dst));
    // The callback's {5, 6} is moved by the window's corner (100, 50); its size is kept.
    EXPECT_TRUE(dst.Equals({105, 56, 70, 80}));
    EXPECT_EQ(place.seen_frame[0], 160);
    EXPECT_EQ(place.seen_window[1], 240);

    // Without a frame both rectangles are empty; plain and video windows
    // refuse the application-share operations.
    m.ClearASData(&k_as);
    // The call still succeeds after clearing, so callers have to look at the rectangles to learn
    // that there is no frame.
    ASSERT_TRUE(m.GetASLayout(&k_as, &src, &dst));
    EXPECT_TRUE(src.IsEmpty() && dst.IsEmpty());
    EXPECT_FALSE(m.SetASFrame(&k_root, screen.get()));
    int k_video;
    ASSERT_TRUE(m.CreateWnd(&k_root, &k_video, &w, kInnerWndVideo));
    EXPECT_FALSE(m.SetScaleFactor(&k_video, 2.0f));
    EXPECT_FALSE(m.SetAspectRatio(&k_as, 1));

    // ClearASCursor empties the cursor rectangle too.
    const OrreryRect cr{1, 2, 3, 4};
    m.SetASCursorRect(&k_as, &cr);
    m.ClearASCursor(&k_as);
    // Starts non-empty, so the check passes only if the call really writes an empty rectangle.
    OrreryRect now{9, 9, 9, 9};
    m.GetASCursorRect(&k_as, &now);
    EXPECT_TRUE(now.IsEmpty());
}

// An embedded video (I420 w x h) with its mask buffer: 80 header bytes, then
// one byte per pixel.
com_ptr<IContainer> embed_video(IContainer* screen, int32_t w, int32_t h, const uint32_t region[4], uint32_t ref_w,
                                uint32_t ref_h, size_t mask_pixels) {
    // I420 holds a full luma plane and two quarter-size chroma planes, w * h * 3 / 2 bytes: 86400
    // for 320 x 180.
    auto video = render_fakes::make_frame(kFormatI420, w, h,
                                          render_fakes::make_buffer(static_cast<uint32_t>(w * h * 3 / 2)).get());
    std::vector<uint8_t> mask(kASMaskHeaderBytes + mask_pixels, 255);
    // The header starts with the region as four 32-bit values and has the reference size at bytes
    // 56 and 60; the rest of it keeps the fill value 255.
    std::memcpy(mask.data(), region, 16);
    std::memcpy(mask.data() + 56, &ref_w, 4);
    std::memcpy(mask.data() + 60, &ref_h, 4);
    // The mask hangs on the video and the video on the screen, so handing over the screen frame
    // delivers all three.
    video->SetUnknown(key::as_embedded_region, bytes_buffer(mask).get());
    screen->SetUnknown(key::as_embedded_video, video.get());
    return video;
}

TEST(InnerWindowsAs, EmbeddedVideoRegionIsScaledAndBadMasksAreSkipped) {
    // The 640 x 360 frame is a third of the reference, so the region becomes {320, 180, 160, 90}
    // in frame pixels.
    const uint32_t region[4] = {960, 540, 480, 270};  // in a 1920 x 1080 reference
    struct mask_case {
        const char* what;
        uint32_t ref_w, ref_h;
        size_t mask_pixels;
        bool usable;
    } cases[] = {
        {"whole mask", 1920, 1080, 320 * 180, true},
        {"reference width 0", 0, 1080, 320 * 180, false},
        {"reference height 0", 1920, 0, 320 * 180, false},
        {"mask shorter than the picture", 1920, 1080, 320 * 180 - 1, false},
        {"header only", 1920, 1080, 0, false},
    };
    for (const auto& c : cases) {
        CInnerWndMgr m;
        const OrreryRect root{0, 0, 1280, 720}, w{0, 0, 1280, 720};
        ASSERT_TRUE(m.CreateWnd(nullptr, &k_root, &root, 0));
        ASSERT_TRUE(m.CreateWnd(&k_root, &k_as, &w, kInnerWndAs));
        auto screen = make_screen(640, 360, {});
        embed_video(screen.get(), 320, 180, region, c.ref_w, c.ref_h, c.mask_pixels);
        m.SetASPresentMode(&k_as, 1, 1);  // stretched: frame pixels x 2
        m.SetASFrame(&k_as, screen.get());
        // The cast holds because this window was created with kInnerWndAs; Find returns the base
        // type.
        auto* as = static_cast<CInnerWndForAs2*>(m.Find(&k_as));
        IContainer* video = nullptr;
        IMemoryBuffer* mask = nullptr;
        OrreryRect vsrc, vdst;
        const bool usable = as->VideoRegion(w, &video, &mask, &vsrc, &vdst);
        EXPECT_EQ(usable, c.usable) << c.what;
        // A refused region hands out no references, so there is nothing to release.
        if (!usable) continue;
        // {320, 180, 160, 90} in the 640 x 360 frame, doubled into the window.
        EXPECT_TRUE(vdst.Equals({640, 360, 320, 180})) << c.what;
        // The source is the whole video picture, whatever the size of the region it is drawn into.
        EXPECT_TRUE(vsrc.Equals({0, 0, 320, 180})) << c.what;
        // On success VideoRegion returns raw pointers with a reference each, which the caller has
        // to give back.
        video->Release();
        mask->Release();
    }
}

}  // namespace
