/*
 * Draws through the Direct3D 11 presenter into headless windows, reads the windows' pixels back
 * and compares them with two references: the GDI presenter drawing the same scene, and libyuv's
 * conversion of the same picture. The fixture's Open adds a window and its presenter together, so
 * Shown(i) reads what presenter i drew. Scoped machine models and switches on the modelled GPU
 * bring about the failures: missing modules, refused devices, occlusion and device removal. A
 * model has to stay in scope until the first draw, because the device is made then and not when
 * the presenter is.
 */
#include "orrery/orrery/source/windows/presenter_d3d11.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/presenter_gdi.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gdi = compat::win::gdi;
namespace gpu = compat::gpu;

constexpr const char* kClass = "D3d11PresenterTest";
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// BT.601 through libyuv (limited range I420ToARGB, full range J420ToARGB).
class LibyuvConverter final : public IFrameConverter {
public:
    // Status 0 means success and 1 failure. It is set to failure first, so a destination other
    // than 32-bit RGB counts as failed without a pixel being written. The flag l picks limited or
    // full range.
    void Planar420ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp,
                        int32_t cp, uint8_t* dst, int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = 1;
        if (d != rgbdest::rgb32) return;
        const int r = l ? libyuv::I420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h))
                        : libyuv::J420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h));
        *s = r == 0 ? 0 : 1;
    }
    // This conversion and the ones below only report failure, so a drawing path that came to need
    // one would show up as a failed conversion instead of as wrong colours.
    void Planar444ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t,
                        uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void YUY2ToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void UYVYToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void NV12ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t,
                   int32_t* s) override {
        *s = 1;
    }
    void Planar420ToYUY2(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
    void Planar420ToUYVY(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
};

// An I420 picture with luma varying from pixel to pixel and chroma flat over
// 8 x 8 blocks (the GPU interpolates chroma, libyuv repeats it: both agree
// away from block edges), and libyuv's ARGB of it.
struct TestPicture {
    // Holds a full luma plane and two quarter-size chroma planes: 64 x 64 takes 4096 + 1024 + 1024
    // = 6144 bytes. Width and height must be even, or the chroma planes do not fill the buffer as
    // laid out here.
    TestPicture(int32_t width, int32_t height, bool yv12 = false)
        : w(width), h(height), yuv(size_t(w) * h * 3 / 2), argb(size_t(w) * h) {
        uint8_t* y = yuv.data();
        uint8_t* u = y + w * h;
        uint8_t* v = u + (w / 2) * (h / 2);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>(40 + (c * 7 + r * 3) % 170);
        for (int32_t r = 0; r < h / 2; ++r)
            for (int32_t c = 0; c < w / 2; ++c) {
                // Four chroma samples span eight pixels, so the divisions by 4 give the flat 8 x 8
                // blocks that Interior relies on.
                u[r * (w / 2) + c] = static_cast<uint8_t>(60 + ((c / 4) * 37 + (r / 4) * 11) % 140);
                v[r * (w / 2) + c] = static_cast<uint8_t>(70 + ((c / 4) * 13 + (r / 4) * 29) % 120);
            }
        // Converted while the planes are still in I420 order, which is what u and v point at. The
        // YV12 form is the same picture, so it shares this result.
        libyuv::J420ToARGB(y, w, u, w / 2, v, w / 2, reinterpret_cast<uint8_t*>(argb.data()), w * 4, w, h);
        if (yv12) {
            std::vector<uint8_t> swapped(yuv);
            // Swaps the two chroma planes through a copy, since YV12 stores V before U.
            const size_t q = size_t(w / 2) * (h / 2);
            std::memcpy(swapped.data() + size_t(w) * h, v, q);
            std::memcpy(swapped.data() + size_t(w) * h + q, u, q);
            yuv.swap(swapped);
        }
        format = yv12 ? presfmt::yv12 : presfmt::i420;
    }
    // The frame borrows the pixel buffer: the picture must outlive it, and the buffer must not be
    // resized while the frame is in use. Overwriting the bytes in place is fine, and some tests do
    // so.
    RenderFrameDesc Frame() const {
        RenderFrameDesc f;
        f.data = yuv.data();
        f.format = format;
        f.width = static_cast<uint32_t>(w);
        f.height = static_cast<uint32_t>(h);
        f.valid = R(0, 0, w, h);
        return f;
    }
    uint32_t At(int32_t x, int32_t y) const { return argb[size_t(y) * w + x] & 0xFFFFFF; }
    // Keeps columns and rows 2 to 5 of each block, 16 of its 64 pixels, away from the edges where
    // chroma is interpolated. The range is symmetric, as 7 - 2 = 5, so the same test still holds
    // after mirroring or a quarter turn of a 64 x 64 picture.
    static bool Interior(int32_t x, int32_t y) { return x % 8 >= 2 && x % 8 <= 5 && y % 8 >= 2 && y % 8 <= 5; }
    // The width and height must stay declared before the two vectors: members are initialized in
    // this order, and the vector sizes are computed from them.
    int32_t w, h;
    uint32_t format;
    std::vector<uint8_t> yuv;
    std::vector<uint32_t> argb;
};

// Gives the largest difference in one colour channel and ignores the top byte. 0x102030 against
// 0x112530 differs by 1, 5 and 0, so the answer is 5.
int MaxDiff(uint32_t a, uint32_t b) {
    int m = 0;
    for (int k = 0; k < 24; k += 8) m = std::max(m, std::abs(int((a >> k) & 0xFF) - int((b >> k) & 0xFF)));
    return m;
}

// Makes a bitmap of one colour, or answers null when the section cannot be created. The caller
// deletes it, after the presenters that draw it have let go of it.
gdi::hbitmap MakeBitmap(int32_t bits_pixel, int32_t w, int32_t h, uint32_t bgra) {
    gdi::bitmap_info info;
    info.header.width = w;
    // A negative height makes the rows run from top to bottom.
    info.header.height = -h;
    info.header.bit_count = static_cast<uint16_t>(bits_pixel);
    void* bits = nullptr;
    gdi::hbitmap b = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    if (!b) return nullptr;
    // Rows are padded to whole groups of 4 bytes: 4 pixels of 24 bits are 96 bits, (96 + 31) / 32
    // = 3, which gives 12 bytes.
    const int32_t pitch = ((bits_pixel * w + 31) / 32) * 4;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(static_cast<uint8_t*>(bits) + y * pitch + x * (bits_pixel / 8), &bgra,
                        static_cast<size_t>(bits_pixel / 8));
    return b;
}

// 8 x 8, left half opaque white, right half transparent (1 bit per pixel).
struct MonoCursor {
    MonoCursor() {
        for (int r = 0; r < 8; ++r) {
            // In the left four pixels a mask bit of 0 with a colour bit of 1 gives white. In the
            // right four a mask bit of 1 with a colour bit of 0 leaves the screen as it is. Rows
            // are 2 bytes apart although 8 pixels fill only one, hence the index r * 2.
            and_mask[r * 2] = 0x0F;
            xor_bits[r * 2] = 0xF0;
        }
        shape.id = 7;
        shape.width = 8;
        shape.height = 8;
        shape.row_bytes = 2;
        shape.bits_pixel = 1;
        // The shape points into this very object, so a copied MonoCursor would still refer to the
        // arrays of the one it was copied from.
        shape.and_mask = and_mask;
        shape.xor_bits = xor_bits;
    }
    uint8_t and_mask[16] = {};
    uint8_t xor_bits[16] = {};
    RenderCursorShape shape;
};

class D3d11Presenter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The headless backend is chosen before the class is registered or a window is created.
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void TearDown() override {
        // Presenters go before their windows, so none is left holding a window that has been
        // destroyed. Tests that already released them leave null pointers here, which do no harm.
        for (auto& p : presenters_) p.reset();
        for (win::hwnd w : windows_) win::destroy_window(w);
    }
    // A window at (x, 0) and a presenter on it made by `maker`.
    CRenderObject* Open(PresenterMaker maker, int32_t x, int32_t w, int32_t h, bool set_target = true,
                        const PresenterOptions& options = PresenterOptions{}) {
        // Callers space the windows along x so that they do not cover one another.
        win::hwnd window =
            win::create_window(0, kClass, u"presenter", win::WS_POPUP | win::WS_VISIBLE, x, 0, w, h, nullptr, nullptr);
        if (!window) return nullptr;
        windows_.push_back(window);
        // The slot is added even when the maker answers null, which keeps the two vectors in step.
        // The caller has to check the returned pointer.
        presenters_.emplace_back(maker(window, &converter_, options));
        CRenderObject* p = presenters_.back().get();
        const OrreryRect target = R(0, 0, w, h);
        // Tests that look at the time before the first target, or expect setting it to fail, pass
        // false and set it themselves.
        if (p && set_target) {
            EXPECT_EQ(p->SetTargetRect(&target), 1);
        }
        return p;
    }
    win::surface Shown(size_t i) {
        win::surface s;
        EXPECT_TRUE(win::read_window_pixels(windows_[i], s));
        return s;
    }

    // Declared before the presenters, which are given its address, so it is destroyed after them.
    LibyuvConverter converter_;
    std::vector<win::hwnd> windows_;
    std::vector<std::unique_ptr<CRenderObject>> presenters_;
};

TEST_F(D3d11Presenter, FactoriesChooseItOnTheSoftwareDevice) {
    win::hwnd window =
        win::create_window(0, kClass, u"presenter", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 32, nullptr, nullptr);
    windows_.push_back(window);
    // These presenters are locals, so they are gone before TearDown destroys the window they
    // share.
    std::unique_ptr<CRenderObject> p(CreateD3dRenderObjectWithScalingFilters(window, &converter_));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->IsAccelerated(), 1);
    std::unique_ptr<CRenderObject> g(CreateGdiRenderObject(window, &converter_));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->IsAccelerated(), 0);
    // Without the modules the Direct3D 11 back-end declines.
    gpu::machine_model m = gpu::default_machine_model();
    m.d3d11_absent = true;
    gpu::scoped_machine_model model(m);
    EXPECT_EQ(MakeD3d11Presenter(window, &converter_, PresenterOptions{}), nullptr);
}

TEST_F(D3d11Presenter, DrawsAsTheGdiPresenterAndLibyuv) {
    TestPicture pic(64, 64);
    const RenderFrameDesc frame = pic.Frame();
    CRenderObject* d3d = Open(&MakeD3d11Presenter, 0, 64, 64);
    CRenderObject* soft = Open(&MakeGdiPresenter, 100, 64, 64);
    ASSERT_TRUE(d3d && soft);
    gdi::hbitmap red = MakeBitmap(24, 4, 4, 0x00FF0000);
    gdi::hbitmap green = MakeBitmap(32, 4, 4, 0x80008000);
    RenderOverlayDesc a;
    a.bitmap = red;
    // Both corners belong to the overlay: 2 to 9 across and 34 to 41 down is 8 x 8 pixels, so the
    // 4 x 4 bitmap is drawn at twice its size.
    a.x1 = 2, a.y1 = 34, a.x2 = 9, a.y2 = 41;
    a.alpha = 128;
    RenderOverlayDesc b;
    b.bitmap = green;
    b.flags = 1 | 2;
    // With these flags the x values count from the right edge: 63 - 9 = 54 to 63 - 2 = 61. The
    // first is therefore the larger one.
    b.x1 = 9, b.x2 = 2, b.y1 = 20, b.y2 = 27;
    RenderOverlayDesc hidden = a;
    // Moved to columns 40 to 47, where the comparison with libyuv is active in the upper rows, so
    // a hidden overlay that was drawn would be caught.
    hidden.flags = kOverlayHidden;
    hidden.x1 = 40, hidden.x2 = 47;
    MonoCursor cursor;
    // The cursor is placed in a space of 128 x 128 while the window is 64 x 64, so positions and
    // sizes are halved: 16 x 16 at 8, 8 covers 4 to 11 on both axes.
    const int32_t space[2] = {128, 128};
    OrreryRect at = R(8, 8, 16, 16);
    for (CRenderObject* p : {d3d, soft}) {
        p->SetPic(1, &a);
        p->SetPic(2, &b);
        p->SetPic(3, &hidden);
        p->SetCursor(&cursor.shape, &at);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, space), 1);
    }
    // Measures two things over the interior pixels: how far the presenters differ from each other,
    // overlays and cursor included, and how far this one is from libyuv where only the picture
    // shows. A difference of up to 2 per channel is allowed for rounding.
    auto compare = [&](const char* what) {
        const win::surface one = Shown(0), two = Shown(1);
        int worst_between = 0, worst_oracle = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                if (!TestPicture::Interior(x, y)) continue;
                worst_between = std::max(worst_between, MaxDiff(one.pixel(x, y), two.pixel(x, y)));
                // The areas left out for libyuv are the two visible overlays and both places the
                // cursor takes during the test. They are the same in each call, which is why the
                // old cursor place is checked separately after the move.
                const bool covered = (x >= 2 && x < 10 && y >= 34 && y < 42) || (x >= 54 && x < 62 && y >= 20 && y < 28) ||
                                     (x >= 4 && x < 12 && y >= 4 && y < 12) || (x >= 40 && x < 48 && y >= 40 && y < 48);
                if (!covered) worst_oracle = std::max(worst_oracle, MaxDiff(one.pixel(x, y), pic.At(x, y)));
            }
        EXPECT_LE(worst_between, 2) << what;
        EXPECT_LE(worst_oracle, 2) << what;
        return std::make_pair(one, two);
    };
    auto [first, unused] = compare("first draw");
    EXPECT_EQ(first.pixel(5, 6) & 0xFFFFFF, 0xFFFFFFu) << "cursor";
    EXPECT_TRUE(static_cast<CRenderObject_Direct3D11*>(d3d)->HasIntermediate()) << "a cursor draws through it";

    // The cursor moves: no trace where it was.
    at = R(80, 80, 16, 16);
    for (CRenderObject* p : {d3d, soft}) {
        p->SetCursor(&cursor.shape, &at);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, space), 1);
    }
    auto [moved, unused2] = compare("moved cursor");
    for (int32_t y = 4; y < 12; ++y)
        for (int32_t x = 4; x < 12; ++x)
            if (TestPicture::Interior(x, y)) {
                EXPECT_LE(MaxDiff(moved.pixel(x, y), pic.At(x, y)), 2) << x << "," << y;
            }
    // The new place is 80 / 2 = 40, so column 41 lies in the cursor's white left half.
    EXPECT_EQ(moved.pixel(41, 41) & 0xFFFFFF, 0xFFFFFFu);

    // Without a cursor the intermediate target goes.
    for (CRenderObject* p : {d3d, soft}) {
        p->DelCursor();
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, space), 1);
    }
    EXPECT_FALSE(static_cast<CRenderObject_Direct3D11*>(d3d)->HasIntermediate());
    compare("no cursor");

    // Redraw: the background and the overlays, not the frame.
    for (CRenderObject* p : {d3d, soft}) {
        // The background colour has red in its lowest byte, while pixels read back have blue
        // there: 0x203040 therefore shows as 0x403020.
        p->SetBgClr(0x00203040);
        ASSERT_EQ(p->Redraw(), 1);
    }
    const win::surface one = Shown(0), two = Shown(1);
    int worst = 0;
    // No picture is drawn here, so there are no chroma edges to avoid and each pixel is compared.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) worst = std::max(worst, MaxDiff(one.pixel(x, y), two.pixel(x, y)));
    EXPECT_LE(worst, 2) << "redraw";
    EXPECT_EQ(one.pixel(30, 30) & 0xFFFFFF, 0x403020u);
    EXPECT_NE(one.pixel(5, 37) & 0xFFFFFF, 0x403020u) << "the overlay is there";
    // The presenters still refer to the bitmaps through their overlays, so they are released
    // before the bitmaps are deleted.
    for (auto& p : presenters_) p.reset();
    gdi::delete_object(red);
    gdi::delete_object(green);
}

TEST_F(D3d11Presenter, Yv12AndRotationsMatchTheGdiPresenter) {
    // One picture in two plane orders. The presenter under test gets YV12 and the GDI one I420, so
    // chroma planes taken in the wrong order would show as a colour difference.
    TestPicture i420(64, 64), yv12(64, 64, true);
    CRenderObject* d3d = Open(&MakeD3d11Presenter, 0, 64, 64);
    CRenderObject* soft = Open(&MakeGdiPresenter, 100, 64, 64);
    ASSERT_TRUE(d3d && soft);
    for (int32_t rotation = 0; rotation < 4; ++rotation)
        for (int32_t mirror = 0; mirror < 2; ++mirror) {
            RenderFrameDesc a = yv12.Frame(), b = i420.Frame();
            a.rotation = b.rotation = rotation;
            // Mirroring is kept by the presenter and must be set again for each case, while the
            // rotation travels with the frame.
            d3d->SetMirror(mirror, 0);
            soft->SetMirror(mirror, 0);
            ASSERT_EQ(d3d->Draw(&a, nullptr, 0, nullptr), 1);
            ASSERT_EQ(soft->Draw(&b, nullptr, 0, nullptr), 1);
            const win::surface one = Shown(0), two = Shown(1);
            int worst = 0;
            for (int32_t y = 0; y < 64; ++y)
                for (int32_t x = 0; x < 64; ++x)
                    if (TestPicture::Interior(x, y)) worst = std::max(worst, MaxDiff(one.pixel(x, y), two.pixel(x, y)));
            EXPECT_LE(worst, 2) << "rotation " << rotation << " mirror " << mirror;
        }
}

TEST_F(D3d11Presenter, AForeignThreadSkipsAndInvalidates) {
    TestPicture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame();
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 32, 32, false));
    ASSERT_NE(d3d, nullptr);
    EXPECT_FALSE(d3d->HasDevice()) << "validation makes no device";
    EXPECT_EQ(IsOnWindowThread(*d3d), 1);
    // Clears the update area left by creating the window, so an update found later must come from
    // the foreign thread's calls.
    win::validate_rect(windows_[0], nullptr);
    // -1 is an answer none of the checks expects, so a call that never ran cannot pass for one
    // that did.
    int32_t target_result = -1, draw_result = -1, on_window_thread = -1;
    std::thread other([&] {
        on_window_thread = IsOnWindowThread(*d3d);
        const OrreryRect target = R(0, 0, 32, 32);
        target_result = d3d->SetTargetRect(&target);
        draw_result = d3d->Draw(&frame, nullptr, 0, nullptr);
    });
    // The join comes before the results are read, as the other thread writes them through
    // references.
    other.join();
    EXPECT_EQ(on_window_thread, 0);
    // A foreign thread gets a success answer although nothing was drawn and no device was made.
    // The caller cannot tell from the result that the work was put off.
    EXPECT_EQ(target_result, 1);
    EXPECT_EQ(draw_result, 1);
    EXPECT_FALSE(d3d->HasDevice());
    win::rect update;
    EXPECT_TRUE(win::get_update_rect(windows_[0], update)) << "the window's own thread is asked to repaint";
    // No target is set on this thread, so the draw uses the one handed over from the other thread.
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(d3d->HasDevice());
    EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2);
    // A resize asked from the foreign thread waits for the window's thread too.
    std::thread resize([&] {
        const OrreryRect target = R(0, 0, 16, 16);
        target_result = d3d->SetTargetRect(&target);
        draw_result = d3d->Draw(&frame, nullptr, 0, nullptr);
    });
    resize.join();
    EXPECT_EQ(target_result, 1);
    EXPECT_EQ(draw_result, 1);
    // The check itself carries out the waiting resize and then reports ready.
    EXPECT_EQ(d3d->CheckDevice(), presenterdevice::ready) << "resized on the window's thread";
}

TEST_F(D3d11Presenter, OcclusionSkipsUntilATestPresentPasses) {
    TestPicture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame();
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 32, 32));
    ASSERT_NE(d3d, nullptr);
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
    gpu::set_window_occluded(windows_[0], true);
    // Drawing is what discovers the occlusion, so this call has to come between covering the
    // window and the check. It still counts as a success.
    EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1) << "the present reports occlusion";
    EXPECT_EQ(d3d->CheckDevice(), presenterdevice::skip);
    gpu::set_window_occluded(windows_[0], false);
    // Once the window is visible the check alone leaves the skipping state, with no draw needed.
    EXPECT_EQ(d3d->CheckDevice(), presenterdevice::ready);
}

TEST_F(D3d11Presenter, CustomDownscaleRows) {
    PresenterOptions options;
    options.custom_downscale = 1;
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 64, 36, true, options));
    ASSERT_NE(d3d, nullptr);
    struct Row {
        const char* what;
        int32_t w, h, rotation, high_quality;
        bool used;
    };
    // Ratios are taken against the 64 x 36 target: 192 / 64 = 3 and 320 / 64 = 5. The turned
    // picture of 108 x 192 shows as 192 x 108, which gives 3 again. The rows share one presenter,
    // so each sets the quality switch anew.
    const Row rows[] = {
        {"ratio 3", 192, 108, 0, 1, true},
        {"ratio 3, switch off", 192, 108, 0, 0, false},
        {"ratio 5", 320, 180, 0, 1, false},
        {"1:1", 64, 36, 0, 1, false},
        {"quarter turn, ratio 3 along the texture's axes", 108, 192, 1, 1, true},
    };
    for (const Row& row : rows) {
        TestPicture pic(row.w, row.h);
        RenderFrameDesc frame = pic.Frame();
        frame.rotation = row.rotation;
        d3d->SetHighQualityScaling(row.high_quality);
        ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1) << row.what;
        EXPECT_EQ(d3d->UsedCustomDownscale(), row.used) << row.what;
        // The intermediate target is expected in each row, including those that do not use the
        // kernel.
        EXPECT_TRUE(d3d->HasIntermediate()) << row.what;
    }
    // A flat picture stays flat through the kernel (its weights sum to one).
    TestPicture flat(192, 108);
    std::memset(flat.yuv.data(), 120, size_t(192) * 108);
    // Fills both chroma planes with 128, the neutral value, so luma 120 must come out as the grey
    // 0x787878. The picture's own ARGB copy no longer matches, hence the fixed colour in the
    // comparison.
    std::memset(flat.yuv.data() + size_t(192) * 108, 128, size_t(96) * 54 * 2);
    const RenderFrameDesc frame = flat.Frame();
    d3d->SetHighQualityScaling(1);
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_TRUE(d3d->UsedCustomDownscale());
    const win::surface shown = Shown(0);
    // With a flat picture there are no block edges, so the whole window is checked, borders
    // included.
    for (int32_t y = 0; y < 36; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_LE(MaxDiff(shown.pixel(x, y), 0x787878), 1) << x << "," << y;
}

TEST_F(D3d11Presenter, LumaDoublingOncePerUploadedFrame) {
    PresenterOptions options;
    options.luma_doubling = 1;
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 128, 72, true, options));
    // A second presenter without the option draws the same frame by plain sampling and serves as
    // the reference.
    auto* plain = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 200, 128, 72));
    ASSERT_TRUE(d3d && plain);
    // A horizontal luma ramp with flat chroma: doubling and bilinear sampling agree inside.
    TestPicture pic(64, 36);
    // The ramp runs from 30 to 30 + 3 * 63 = 219 and so stays within a byte.
    for (int32_t y = 0; y < 36; ++y)
        for (int32_t x = 0; x < 64; ++x) pic.yuv[size_t(y) * 64 + x] = static_cast<uint8_t>(30 + 3 * x);
    std::memset(pic.yuv.data() + 64 * 36, 128, 32 * 18 * 2);
    RenderFrameDesc frame = pic.Frame();
    frame.luma_doubling = 1;
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_EQ(plain->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(d3d->UsedLumaDoubling());
    EXPECT_FALSE(plain->UsedLumaDoubling()) << "option off";
    EXPECT_EQ(d3d->Doublings(), 1);
    const win::surface one = Shown(0), two = Shown(1);
    int worst = 0;
    // Leaves out 4 rows and 8 columns at each border, where the two ways of sampling need not
    // agree.
    for (int32_t y = 4; y < 68; ++y)
        for (int32_t x = 8; x < 120; ++x) worst = std::max(worst, MaxDiff(one.pixel(x, y), two.pixel(x, y)));
    EXPECT_LE(worst, 3);
    // No dirty rectangle: no upload, no new doubling; one: both.
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(d3d->Doublings(), 1);
    // One small rectangle is enough to count as a new frame. The counter runs over the presenter's
    // whole life, hence 1, 1 and then 2.
    const OrreryRect dirty = R(0, 0, 4, 4);
    ASSERT_EQ(d3d->Draw(&frame, &dirty, 1, nullptr), 1);
    EXPECT_EQ(d3d->Doublings(), 2);
    // The frame may refuse it.
    frame.luma_doubling = 0;
    ASSERT_EQ(d3d->Draw(&frame, &dirty, 1, nullptr), 1);
    EXPECT_FALSE(d3d->UsedLumaDoubling());
    // Not enlarged: not doubled.
    frame.luma_doubling = 1;
    // The target now equals the picture's 64 x 36. The dirty rectangle is passed again so that a
    // missing upload cannot be the reason for not doubling.
    const OrreryRect small = R(0, 0, 64, 36);
    ASSERT_EQ(d3d->SetTargetRect(&small), 1);
    ASSERT_EQ(d3d->Draw(&frame, &dirty, 1, nullptr), 1);
    EXPECT_FALSE(d3d->UsedLumaDoubling());
}

// Luma doubling is for small pictures: a frame of 720 x 720 (518,400 pixels)
// enlarged is doubled, one of 722 x 720 is not.
TEST_F(D3d11Presenter, LumaDoublingStopsAboveTheLargestArea) {
    PresenterOptions options;
    options.luma_doubling = 1;
    // The window is larger than both pictures, so both are enlarged and only the area decides: 722
    // x 720 is 519,840 pixels, above the limit.
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 760, 740, true, options));
    ASSERT_NE(d3d, nullptr);
    for (const int32_t width : {720, 722}) {
        TestPicture pic(width, 720);
        RenderFrameDesc frame = pic.Frame();
        frame.luma_doubling = 1;
        // The presenter is reused for a different picture, so the whole of it is named as changed.
        // Without a dirty rectangle nothing would be uploaded.
        const OrreryRect dirty = R(0, 0, width, 720);
        ASSERT_EQ(d3d->Draw(&frame, &dirty, 1, nullptr), 1);
        EXPECT_EQ(d3d->UsedLumaDoubling(), width == 720) << width << " x 720";
    }
}

// After the device is removed every present fails: Draw answers 0 from
// then on and the presenter does not make a new device by itself; a new
// presenter (what the caller does) draws again.
TEST_F(D3d11Presenter, AfterDeviceRemovalDrawFailsUntilANewPresenter) {
    auto* first = Open(&MakeD3d11Presenter, 0, 64, 36);
    ASSERT_NE(first, nullptr);
    TestPicture pic(64, 36);
    RenderFrameDesc frame = pic.Frame();
    ASSERT_EQ(first->Draw(&frame, nullptr, 0, nullptr), 1);
    gpu::remove_devices(nullptr);
    const OrreryRect dirty = R(0, 0, 8, 8);
    // Fails on the first draw after the removal and goes on failing, also for Redraw, so 0 is the
    // caller's signal to replace the presenter.
    EXPECT_EQ(first->Draw(&frame, &dirty, 1, nullptr), 0);
    EXPECT_EQ(first->Draw(&frame, &dirty, 1, nullptr), 0) << "no new device by itself";
    EXPECT_EQ(first->Redraw(), 0);
    auto* second = Open(&MakeD3d11Presenter, 100, 64, 36);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Draw(&frame, nullptr, 0, nullptr), 1);
    // Pixel 10, 10 is the third of its block on both axes, since 10 % 8 = 2, and so lies away from
    // the chroma edges.
    EXPECT_LE(MaxDiff(Shown(1).pixel(10, 10), pic.argb[10 * 64 + 10]), 2);
}

TEST_F(D3d11Presenter, PixelAndComputeDoublingAgree) {
    PresenterOptions options;
    options.luma_doubling = 1;
    auto* compute = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 128, 96, true, options));
    ASSERT_NE(compute, nullptr);
    TestPicture pic(64, 48);
    RenderFrameDesc frame = pic.Frame();
    frame.luma_doubling = 1;
    // Draws before the model below changes, so this presenter already has its compute program.
    ASSERT_EQ(compute->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_TRUE(compute->UsedLumaDoubling());
    // Without the compute program the three pixel passes run.
    gpu::machine_model m = gpu::get_machine_model();
    m.unbuildable_programs.push_back("orrery.d3d11.cs.upsample");
    gpu::scoped_machine_model model(m);
    auto* pixel = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 200, 128, 96, true, options));
    ASSERT_NE(pixel, nullptr);
    ASSERT_EQ(pixel->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_TRUE(pixel->UsedLumaDoubling());
    const win::surface one = Shown(0), two = Shown(1);
    int worst = 0;
    int64_t off = 0;
    for (int32_t y = 0; y < 96; ++y)
        for (int32_t x = 0; x < 128; ++x) {
            const int d = MaxDiff(one.pixel(x, y), two.pixel(x, y));
            worst = std::max(worst, d);
            off += d > 2;
        }
    // The two forms differ only where weak, balanced gradients pick another mean.
    EXPECT_LE(off, 128 * 96 / 500) << "worst " << worst;
}

TEST_F(D3d11Presenter, DeviceCreationRows) {
    TestPicture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame();
    {
        // The only adapter is the software renderer: the factory still answers
        // the presenter (validation makes no device), every creation fails.
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].description = u"Microsoft Basic Render Driver";
        gpu::scoped_machine_model model(m);
        // Opened without a target because Open expects setting one to succeed, and here it must
        // fail: that is the first moment a device is needed.
        auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 32, 32, false));
        ASSERT_NE(d3d, nullptr);
        const OrreryRect target = R(0, 0, 32, 32);
        EXPECT_EQ(d3d->SetTargetRect(&target), 0);
        EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 0);
        EXPECT_FALSE(d3d->HasDevice());
    }
    {
        // A driver refusing level 11.1 gets a second attempt without it.
        gpu::machine_model m = gpu::default_machine_model();
        m.level_11_1_refused = true;
        gpu::scoped_machine_model model(m);
        auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 100, 32, 32));
        ASSERT_NE(d3d, nullptr);
        EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
        EXPECT_TRUE(d3d->HasDevice());
    }
    // A window off every monitor: nothing drawn, no failure.
    win::hwnd far = win::create_window(0, kClass, u"far", win::WS_POPUP | win::WS_VISIBLE, 90000, 90000, 32, 32, nullptr,
                                       nullptr);
    ASSERT_NE(far, nullptr);
    windows_.push_back(far);
    presenters_.emplace_back(MakeD3d11Presenter(far, &converter_, PresenterOptions{}));
    auto* off = static_cast<CRenderObject_Direct3D11*>(presenters_.back().get());
    const OrreryRect target = R(0, 0, 32, 32);
    // Unlike a refused device, a window no monitor shows is not an error: the calls answer 1 and
    // simply make no device.
    EXPECT_EQ(off->SetTargetRect(&target), 1);
    EXPECT_EQ(off->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_FALSE(off->HasDevice());
}

TEST_F(D3d11Presenter, BadFramesFailWithoutDrawing) {
    TestPicture pic(32, 32);
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 32, 32));
    ASSERT_NE(d3d, nullptr);
    RenderFrameDesc frame = pic.Frame();
    // The rectangle ends at 4 + 30 = 34, two columns past the picture's width of 32.
    frame.valid = R(4, 0, 30, 32);
    EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 0) << "valid rectangle past the buffer";
    // Each case starts from a fresh frame, so exactly one thing is wrong at a time.
    frame = pic.Frame();
    frame.format = 99;
    EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 0) << "unlisted format";
    frame = pic.Frame();
    RenderOverlayDesc bogus;
    bogus.bitmap = reinterpret_cast<gdi::hbitmap>(uintptr_t{0x1234});
    bogus.x2 = bogus.y2 = 3;
    d3d->SetPic(1, &bogus);
    EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 0) << "an overlay that is no bitmap";
    d3d->DelPic(1);
    // Drawing works again once the bad overlay is gone, so a refused draw leaves the presenter
    // usable.
    EXPECT_EQ(d3d->Draw(&frame, nullptr, 0, nullptr), 1);
}

TEST_F(D3d11Presenter, UninitTearsDownOnceAndTheDestructorFindsNothingLeft) {
    TestPicture pic(32, 32);
    auto* d3d = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 0, 32, 32));
    ASSERT_NE(d3d, nullptr);
    MonoCursor cursor;
    // The space used below equals the window's 32 x 32, so the cursor is drawn at this place
    // without scaling.
    const OrreryRect at = R(2, 2, 8, 8);
    d3d->SetCursor(&cursor.shape, &at);
    gdi::hbitmap bitmap = MakeBitmap(32, 4, 4, 0x80FF0000u);
    ASSERT_NE(bitmap, nullptr);
    RenderOverlayDesc overlay;
    overlay.bitmap = bitmap;
    overlay.x2 = overlay.y2 = 3;
    d3d->SetPic(1, &overlay);
    const RenderFrameDesc frame = pic.Frame();
    const int32_t space[2] = {32, 32};
    ASSERT_EQ(d3d->Draw(&frame, nullptr, 0, space), 1);
    // These checks make sure there is something to tear down, as the ones after Uninit would
    // otherwise prove nothing.
    ASSERT_TRUE(d3d->HasDevice());
    ASSERT_NE(d3d->WindowThread(), 0u);
    ASSERT_NE(d3d->Cursor(), nullptr);

    d3d->Uninit();
    EXPECT_FALSE(d3d->HasDevice());
    EXPECT_FALSE(d3d->HasIntermediate());
    EXPECT_EQ(d3d->WindowThread(), 0u) << "the window's thread is forgotten";
    EXPECT_EQ(d3d->Cursor(), nullptr) << "the cursor is removed";
    EXPECT_TRUE(d3d->Overlays().empty()) << "the overlays are released and forgotten";
    d3d->Uninit();  // a second teardown (the destructor's) finds nothing left
    // The presenter itself is still alive here, but Uninit has dropped its overlays, so nothing
    // refers to the bitmap any more.
    gdi::delete_object(bitmap);
}

}  // namespace
