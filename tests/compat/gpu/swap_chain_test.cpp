// DXGI of the software device: outputs on the display model's monitors,
// swap chains and their creation rules, Present into the window (test
// presents, occlusion, device removal), ResizeBuffers, composition chains.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace gputest;
namespace win = compat::win;

// Runs the software DXGI device against headless windows and compares pixels on both sides of a
// present. The base fixture gives each test a borderless 32 x 24 window, a device and a factory;
// the tests build a chain from a common description, draw into buffer 0, present, then read the
// window back. The derived fixture keeps chain, buffer and view as members, so several drawings
// can run through one comparison. Some tests swap in a changed machine or display model for a
// scope, to reach faults, other creation rules or a second adapter.
constexpr const char* kClass = "GpuSwapChainTest";

// Leaves each message to the default handling; the tests only need a window that exists and holds
// pixels.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

class SwapChain : public ::testing::Test {
protected:
    // The backend is chosen before the first class or window is made. SwapChainFrames inherits
    // this function, so it runs once for that suite too.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    // The window is a popup of exactly the size desc() gives the buffers, so back buffer texel (x,
    // y) and window pixel (x, y) correspond. A fatal failure here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"chain", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 24, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(d_.make());
        ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory2, factory_.put_void()), S_OK);
    }
    // Occlusion is lifted while the handle still names the window. window_ is whichever window the
    // test made last, as some tests replace it. The device and factory are members and so outlive
    // the window.
    void TearDown() override {
        set_window_occluded(window_, false);
        win::destroy_window(window_);
    }

    // The description names the current window_, so a test that replaces the window must call this
    // again afterwards. The buffer count goes in unchecked, because the creation tests pass counts
    // that must be refused.
    DXGI_SWAP_CHAIN_DESC desc(DXGI_SWAP_EFFECT effect, UINT buffers) const {
        DXGI_SWAP_CHAIN_DESC s;
        s.BufferDesc.Width = 32;
        s.BufferDesc.Height = 24;
        s.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        s.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        s.BufferCount = buffers;
        s.OutputWindow = window_;
        s.SwapEffect = effect;
        return s;
    }

    // The buffer and view references are local and gone on return, so this leaves none of its own
    // on the chain's buffers. A failed ASSERT leaves only this helper; the calling test goes on.
    void clear(IDXGISwapChain* chain, const float rgba[4]) {
        com<ID3D11Texture2D> back;
        ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
        com<ID3D11RenderTargetView> rtv;
        ASSERT_EQ(d_.device->CreateRenderTargetView(back.get(), nullptr, rtv.put()), S_OK);
        d_.context->ClearRenderTargetView(rtv.get(), rgba);
    }

    win::hwnd window_ = nullptr;
    device_set d_;
    com<IDXGIFactory2> factory_;
};


TEST_F(SwapChain, PresentCopiesTheBackBufferIntoTheWindow) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    const float colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    clear(chain.get(), colour);
    ASSERT_EQ(chain->Present(0, 0), S_OK);
    win::surface shown;
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    ASSERT_EQ(shown.width(), 32);
    // 0.5 * 255 = 127.5 rounds to 0x80 and 0.25 * 255 = 63.75 to 0x40, so the colour reads
    // 0xFF8040. The mask drops alpha, and the two opposite corners show that the whole window was
    // covered.
    EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0xFF8040u);
    EXPECT_EQ(shown.pixel(31, 23) & 0xFFFFFF, 0xFF8040u);
    // A test present draws nothing.
    const float blue[4] = {0, 0, 1, 1};
    // The buffer now differs from the window, so a test present that did copy would turn the pixel
    // blue.
    clear(chain.get(), blue);
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), S_OK);
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    EXPECT_EQ(shown.pixel(3, 3) & 0xFFFFFF, 0xFF8040u);
    // DXGI takes sync intervals 0 to 4, so 5 is refused.
    EXPECT_EQ(chain->Present(5, 0), DXGI_ERROR_INVALID_CALL);
}

// The window shows every presented frame exactly, alpha made opaque, whichever
// way it gets there: the discard effects trade the back buffer for the
// window's pixels (the buffer then holds what the window showed before; its
// texels are made the window's where they are, unless the device knows them
// to be opaque B8G8R8A8 already), the sequential effects keep their buffer.
class SwapChainFrames : public SwapChain {
protected:
    // One row of the frame test: how to make the chain, which member function draws the frame, and
    // what the buffer must hold afterwards.
    struct frame_case {
        const char* what;
        DXGI_SWAP_EFFECT effect;
        UINT buffers;
        DXGI_FORMAT format;
        void (SwapChainFrames::*draw)();
        // The expected outcome, not a setting: true when the buffer should come back with the
        // window's earlier pixels, false when it should still hold the frame.
        bool traded;
    };

    void SetUp() override {
        SwapChain::SetUp();
        ASSERT_TRUE(d_.make());
    }
    // Fills chain_, back_ and rtv_ as a set. The drawing helpers reach the chain only through
    // back_ and rtv_, and the tests go on using the same view after a present, so it must stay
    // usable when the pixels behind it are traded.
    void make_chain(DXGI_SWAP_EFFECT effect, UINT buffers, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
        auto s = desc(effect, buffers);
        s.BufferDesc.Format = format;
        ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain_.put()), S_OK);
        ASSERT_EQ(chain_->GetBuffer(0, IID_ID3D11Texture2D, back_.put_void()), S_OK);
        ASSERT_EQ(d_.device->CreateRenderTargetView(back_.get(), nullptr, rtv_.put()), S_OK);
    }
    // A 32 x 24 texture like the back buffer, cleared to `c`.
    com<ID3D11Texture2D> cleared_texture(const float c[4]) {
        auto t = make_target(d_.device.get(), 32, 24, DXGI_FORMAT_B8G8R8A8_UNORM);
        com<ID3D11RenderTargetView> view;
        if (t && SUCCEEDED(d_.device->CreateRenderTargetView(t.get(), nullptr, view.put())))
            d_.context->ClearRenderTargetView(view.get(), c);
        return t;
    }
    // Draws `program` in `colour` over pixels (4, 2)-(20, 14) of the back buffer.
    void draw_rect(const char* program, const float colour[4], ID3D11BlendState* blend = nullptr) {
        // The rectangle stops short of every edge: 16 x 12 = 192 of the 768 texels are drawn and
        // the others keep the clear beneath, so one frame holds both kinds.
        draw_area(program, colour, 4, 2, 20, 14, blend);
    }
    // Draws one quad with the same colour at its four corners. Buffers, shader, viewport and
    // target are set anew on each call, so draws may follow clears and copies in any order; rtv_
    // stays bound afterwards.
    void draw_area(const char* program, const float colour[4], float x0, float y0, float x1, float y1,
                   ID3D11BlendState* blend = nullptr) {
        auto ps = d_.pixel_shader(program);
        ASSERT_TRUE(ps);
        vertex v[4];
        quad(v, x0, y0, x1, y1, 32, 24, 0, 0, 1, 1, colour);
        auto buffer = d_.vertices(v, 4);
        ID3D11Buffer* b = buffer.get();
        const UINT stride = sizeof(vertex), offset = 0;
        d_.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
        d_.context->PSSetShader(ps.get(), nullptr, 0);
        const D3D11_VIEWPORT vp{0, 0, 32, 24, 0, 1};
        d_.context->RSSetViewports(1, &vp);
        ID3D11RenderTargetView* view = rtv_.get();
        d_.context->OMSetRenderTargets(1, &view, nullptr);
        // A null state means the D3D11 default: blending off and all four channels written.
        d_.context->OMSetBlendState(blend, nullptr, 0xFFFFFFFF);
        d_.context->Draw(4, 0);
        // Puts the default back, so a blend state passed for one draw does not reach the next.
        d_.context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    }
    // Colour is set to source alpha over destination; callers vary only the alpha factors, the
    // mask and the switch. With enable false the factors have no effect, but the write mask still
    // applies.
    com<ID3D11BlendState> blend_state(uint8_t write_mask, bool enable, D3D11_BLEND src_alpha, D3D11_BLEND dst_alpha) {
        D3D11_BLEND_DESC bd;
        bd.RenderTarget[0].BlendEnable = enable;
        bd.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
        bd.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
        bd.RenderTarget[0].SrcBlendAlpha = src_alpha;
        bd.RenderTarget[0].DestBlendAlpha = dst_alpha;
        bd.RenderTarget[0].RenderTargetWriteMask = write_mask;
        com<ID3D11BlendState> state;
        EXPECT_EQ(d_.device->CreateBlendState(&bd, state.put()), S_OK);
        return state;
    }

public:  // the cases' drawings, taken by address in the test
    void opaque_clear() { d_.context->ClearRenderTargetView(rtv_.get(), kOpaque); }
    void translucent_clear() { d_.context->ClearRenderTargetView(rtv_.get(), kTranslucent); }
    // The vertex colour has alpha 0.5 here too. No drawing states its expected result: run() reads
    // the finished buffer back and takes that as the reference.
    void opaque_program() {
        opaque_clear();
        draw_rect("test.ps.opaque_color", kTranslucent);
    }
    void translucent_colour() {
        opaque_clear();
        draw_rect("test.ps.color", kTranslucent);
    }
    // Mask 7 is red, green and blue, so the drawn texels keep the alpha 1 of the clear. The
    // temporary blend state lives until the end of the full statement, which covers the draw.
    void translucent_colour_alpha_not_written() {
        opaque_clear();
        draw_rect("test.ps.color", kTranslucent, blend_state(7, false, D3D11_BLEND_ONE, D3D11_BLEND_ZERO).get());
    }
    // Alpha factors ONE and ZERO store the source alpha as it is, whatever the destination held.
    void opaque_program_source_alpha_blend() {
        opaque_clear();
        draw_rect("test.ps.opaque_color", kTranslucent,
                  blend_state(0xF, true, D3D11_BLEND_ONE, D3D11_BLEND_ZERO).get());
    }
    // Stored alpha is a * a + d * (1 - a). Over d = 1, a source alpha of 1 gives 1, but 0.5 would
    // give 0.25 + 0.5 = 0.75, so an opaque destination alone does not keep the result opaque.
    void opaque_program_alpha_blended() {
        opaque_clear();
        draw_rect("test.ps.opaque_color", kTranslucent,
                  blend_state(0xF, true, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA).get());
    }
    // The box covers the single texel (5, 6). In B8G8R8A8 the bytes are blue 10, green 20, red 30,
    // alpha 0, so the window must show 0xFF1E140A there: one clear texel in an otherwise opaque
    // frame.
    void texel_updated_transparent() {
        opaque_clear();
        const uint8_t texel[4] = {10, 20, 30, 0};
        const D3D11_BOX box{5, 6, 0, 6, 7, 1};
        d_.context->UpdateSubresource(back_.get(), 0, &box, texel, 4, 4);
    }
    // Copies 8 x 8 texels to (3, 3)-(11, 11), which leaves 64 texels of alpha 0.5 inside an opaque
    // buffer.
    void region_copied_from_translucent() {
        opaque_clear();
        auto source = cleared_texture(kTranslucent);
        const D3D11_BOX box{0, 0, 0, 8, 8, 1};
        d_.context->CopySubresourceRegion(back_.get(), 0, 3, 3, 0, source.get(), 0, &box);
    }
    // The buffer starts translucent and becomes opaque only through the copy. CopyResource needs
    // matching formats and sizes, and cleared_texture makes B8G8R8A8, so the whole-copy cases use
    // that format.
    void whole_copy_of_opaque() {
        translucent_clear();
        d_.context->CopyResource(back_.get(), cleared_texture(kOpaque).get());
    }
    // The reverse order: whatever was known of the buffer from the opaque clear no longer holds
    // after the copy.
    void whole_copy_of_translucent() {
        opaque_clear();
        d_.context->CopyResource(back_.get(), cleared_texture(kTranslucent).get());
    }

protected:
    // Runs a case: the window must show the frame with opaque alpha, and the
    // back buffer hold what the window showed before (traded) or the frame.
    void run(const frame_case& c) {
        SCOPED_TRACE(c.what);
        make_chain(c.effect, c.buffers, c.format);
        (this->*c.draw)();
        // The window and the frame are both read between the draw and the present. Later is too
        // late, since a trade puts the frame in the window and the window's pixels in the buffer.
        win::surface before;
        ASSERT_TRUE(win::read_window_pixels(window_, before));
        const std::vector<uint8_t> frame = read_back(d_, back_.get());
        ASSERT_EQ(frame.size(), size_t{32} * 24 * 4);
        ASSERT_EQ(chain_->Present(0, 0), S_OK);
        win::surface shown;
        ASSERT_TRUE(win::read_window_pixels(window_, shown));
        ASSERT_EQ(shown.width(), 32);
        ASSERT_EQ(shown.height(), 24);
        // The read-back bytes follow the buffer's format: t[0] is red for R8G8B8A8 and blue for
        // B8G8R8A8. The expected alpha is 255 whatever t[3] holds.
        const bool rgba = c.format == DXGI_FORMAT_R8G8B8A8_UNORM;
        int wrong = 0;
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 32; ++x) {
                const uint8_t* t = &frame[(size_t(y) * 32 + size_t(x)) * 4];
                const uint32_t expected = rgba ? win::argb(255, t[0], t[1], t[2]) : win::argb(255, t[2], t[1], t[0]);
                // The count rises only on a mismatch, since && stops before it otherwise. The
                // first three are printed in full, and the check after the loop gives the total.
                if (shown.pixel(x, y) != expected && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << shown.pixel(x, y) << " for "
                                  << expected;
            }
        EXPECT_EQ(wrong, 0);
        const std::vector<uint8_t> after = read_back(d_, back_.get());
        // Takes the window's earlier pixels as raw bytes, as many as the buffer has, with no
        // channel swap for the R8G8B8A8 cases. This relies on the surface's rows lying one after
        // another without padding.
        const std::vector<uint8_t> previous(reinterpret_cast<const uint8_t*>(before.data()),
                                            reinterpret_cast<const uint8_t*>(before.data()) + after.size());
        if (c.traded)
            EXPECT_EQ(after, previous) << "the buffer holds what the window showed";
        else
            EXPECT_EQ(after, frame) << "the buffer is kept";
    }

    static constexpr DXGI_FORMAT kBgra = DXGI_FORMAT_B8G8R8A8_UNORM, kRgba = DXGI_FORMAT_R8G8B8A8_UNORM;
    static constexpr float kOpaque[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    // Alpha lies below 1, so a window pixel that took the buffer's alpha unchanged would differ
    // from the expected 255.
    static constexpr float kTranslucent[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    com<IDXGISwapChain> chain_;
    com<ID3D11Texture2D> back_;
    com<ID3D11RenderTargetView> rtv_;
};

TEST_F(SwapChainFrames, TheWindowShowsEveryFrameAndTheBufferFollowsItsSwapEffect) {
    using F = SwapChainFrames;
    // The flip effects get two buffers, as creation refuses them with one. The last column is true
    // for both discard effects and false for both sequential ones, whatever is drawn.
    const frame_case cases[] = {
        {"discard, opaque clear", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::opaque_clear, true},
        {"flip discard, opaque clear", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, kBgra, &F::opaque_clear, true},
        {"sequential, opaque clear", DXGI_SWAP_EFFECT_SEQUENTIAL, 1, kBgra, &F::opaque_clear, false},
        {"flip sequential, opaque clear", DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL, 2, kBgra, &F::opaque_clear, false},
        {"sequential, translucent clear", DXGI_SWAP_EFFECT_SEQUENTIAL, 1, kBgra, &F::translucent_clear, false},
        {"translucent clear", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::translucent_clear, true},
        {"opaque program over an opaque clear", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::opaque_program, true},
        {"translucent colour drawn", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, kBgra, &F::translucent_colour, true},
        {"translucent colour, alpha not written", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra,
         &F::translucent_colour_alpha_not_written, true},
        {"opaque program, blend takes the source alpha", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra,
         &F::opaque_program_source_alpha_blend, true},
        {"opaque program, alpha blended", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::opaque_program_alpha_blended, true},
        {"texel updated transparent", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::texel_updated_transparent, true},
        {"region copied from a translucent texture", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra,
         &F::region_copied_from_translucent, true},
        {"whole copy of an opaque texture", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::whole_copy_of_opaque, true},
        {"whole copy of a translucent texture", DXGI_SWAP_EFFECT_DISCARD, 1, kBgra, &F::whole_copy_of_translucent,
         true},
        {"RGBA, discard, opaque clear", DXGI_SWAP_EFFECT_DISCARD, 1, kRgba, &F::opaque_clear, true},
        {"RGBA, discard, translucent colour", DXGI_SWAP_EFFECT_DISCARD, 1, kRgba, &F::translucent_colour, true},
        {"RGBA, sequential, translucent colour", DXGI_SWAP_EFFECT_SEQUENTIAL, 1, kRgba, &F::translucent_colour, false},
    };
    for (const frame_case& c : cases) {
        // Each case starts from a window of its own pixels.
        win::destroy_window(window_);
        // Must come before run(), since make_chain takes window_ from desc(). A fatal failure
        // inside run() ends only that case, while a missing window ends the test.
        window_ =
            win::create_window(0, kClass, u"chain", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 24, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        run(c);
    }
}

// An R8G8B8A8 buffer of a discard effect that an opaque program covers whole
// is drawn in the window's form and shown without a reorder pass; whatever
// comes after that draw (another draw over part of it, blended or not, a
// clear, a read-back) must see the texels in R, G, B, A order. The sequential
// effect, which never takes that form, is the oracle: both show and read
// back the same pixels, frame after frame (the second drawn into the traded
// buffer).
TEST_F(SwapChainFrames, WindowFormDrawsShowAndReadAsTheFormatsOrder) {
    // Red, green and blue differ in both colours, so exchanged channels show: kRed reads
    // 0xFFFF4080, and with red and blue swapped it would read 0xFF8040FF.
    static constexpr float kRed[4] = {1.0f, 0.25f, 0.5f, 1.0f};
    static constexpr float kGreen[4] = {0.1f, 0.9f, 0.3f, 1.0f};
    struct step_case {
        const char* what;
        std::function<void()> after;
    };
    const step_case cases[] = {
        {"whole buffer only", [] {}},
        {"then a part drawn opaque", [this] { draw_area("test.ps.opaque_color", kGreen, 3, 5, 17, 9); }},
        {"then a part blended",
         [this] {
             // Blending reads the texels already there, so their order matters. If the program
             // gives out the colour it is passed, red over kRed is 0.2 * 0.5 + 1.0 * 0.5 = 0.6,
             // but 0.35 if kRed's blue were taken for red.
             draw_area("test.ps.color", kTranslucent, 2, 2, 30, 20,
                       blend_state(0xF, true, D3D11_BLEND_ONE, D3D11_BLEND_ZERO).get());
         }},
        {"then the whole buffer again", [this] { draw_area("test.ps.opaque_color", kGreen, 0, 0, 32, 24); }},
        {"then a clear", [this] { d_.context->ClearRenderTargetView(rtv_.get(), kOpaque); }},
        {"then a texel updated",
         [this] {
             // This chain is R8G8B8A8, so here the first byte, 10, is red, and the texel must show
             // as 0xFF0A141E.
             const uint8_t texel[4] = {10, 20, 30, 255};
             const D3D11_BOX box{5, 6, 0, 6, 7, 1};
             d_.context->UpdateSubresource(back_.get(), 0, &box, texel, 4, 4);
         }},
    };
    for (const step_case& c : cases)
        for (bool read_first : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (read_first ? ", read back before the present" : ""));
            std::vector<uint32_t> shown[2];
            std::vector<uint8_t> read[2];
            // Run 0 is the sequential oracle and run 1 the flip discard chain; both go through the
            // same two frames on a new window.
            for (int k = 0; k < 2; ++k) {
                win::destroy_window(window_);
                window_ = win::create_window(0, kClass, u"chain", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 24,
                                             nullptr, nullptr);
                ASSERT_NE(window_, nullptr);
                make_chain(k == 0 ? DXGI_SWAP_EFFECT_SEQUENTIAL : DXGI_SWAP_EFFECT_FLIP_DISCARD, k == 0 ? 1 : 2, kRgba);
                for (int frame = 0; frame < 2; ++frame) {
                    // Covers the whole buffer first, so what a trade left in it cannot reach the
                    // second frame, and the oracle's different leftovers do not matter.
                    draw_area("test.ps.opaque_color", frame ? kGreen : kRed, 0, 0, 32, 24);
                    c.after();
                    if (read_first) {
                        const auto bytes = read_back(d_, back_.get());
                        read[k].insert(read[k].end(), bytes.begin(), bytes.end());
                    }
                    ASSERT_EQ(chain_->Present(0, 0), S_OK);
                    win::surface pixels;
                    ASSERT_TRUE(win::read_window_pixels(window_, pixels));
                    shown[k].insert(shown[k].end(), pixels.data(), pixels.data() + 32 * 24);
                }
                // Releases this run's chain before the next pass destroys the window it presents
                // to.
                chain_.reset();
                back_.reset();
                rtv_.reset();
            }
            // Compared as one truth value, so a failure does not print two lists of 2 * 768 = 1536
            // pixels.
            EXPECT_TRUE(shown[0] == shown[1]) << "the window shows other pixels";
            // Without read_first both lists are empty and this holds trivially; it tests something
            // only in the second pass.
            EXPECT_TRUE(read[0] == read[1]) << "the buffer reads back in another order";
            if (&c == &cases[0]) {
                // Two chains wrong in the same way would still agree, so one pixel is also checked
                // against a fixed value.
                EXPECT_EQ(shown[1][0], 0xFFFF4080u) << "the first frame's red";
            }
        }
}

// After a trade the next frame is drawn into the window's former pixels and
// shown in turn; a chain in a child window (not the whole of the pixels it is
// drawn into) copies, leaving its parent's pixels around it alone.
TEST_F(SwapChainFrames, TradedBuffersAndChildWindows) {
    make_chain(DXGI_SWAP_EFFECT_DISCARD, 1);
    const float colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    const uint32_t shown_as[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    // Frame 2 is drawn over the window's original pixels and frame 3 over frame 1, all through the
    // same view. The three colours differ, so a stale buffer would show.
    for (int k = 0; k < 3; ++k) {
        d_.context->ClearRenderTargetView(rtv_.get(), colours[k]);
        ASSERT_EQ(chain_->Present(0, 0), S_OK);
        win::surface shown;
        ASSERT_TRUE(win::read_window_pixels(window_, shown));
        EXPECT_EQ(shown.pixel(0, 0), shown_as[k]) << k;
        EXPECT_EQ(shown.pixel(31, 23), shown_as[k]) << k;
    }
    chain_.reset();
    back_.reset();
    rtv_.reset();

    // The child covers parent pixels x 8 to 23 and y 4 to 15. The chain on the parent is released
    // by now, but the parent keeps its last, blue frame.
    win::hwnd child =
        win::create_window(0, kClass, u"child", win::WS_CHILD | win::WS_VISIBLE, 8, 4, 16, 12, window_, nullptr);
    ASSERT_NE(child, nullptr);
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    s.BufferDesc.Width = 16;
    s.BufferDesc.Height = 12;
    s.OutputWindow = child;
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain_.put()), S_OK);
    ASSERT_EQ(chain_->GetBuffer(0, IID_ID3D11Texture2D, back_.put_void()), S_OK);
    ASSERT_EQ(d_.device->CreateRenderTargetView(back_.get(), nullptr, rtv_.put()), S_OK);
    d_.context->ClearRenderTargetView(rtv_.get(), kOpaque);
    ASSERT_EQ(chain_->Present(0, 0), S_OK);
    win::surface parent;
    ASSERT_TRUE(win::read_window_pixels(window_, parent));
    // The parent's surface is read, not the child's: two opposite corners just inside the child
    // must have the new colour, and two pixels just outside it must still be blue.
    EXPECT_EQ(parent.pixel(8, 4), 0xFFFF8040u);
    EXPECT_EQ(parent.pixel(23, 15), 0xFFFF8040u);
    EXPECT_EQ(parent.pixel(7, 4), 0xFF0000FFu) << "the parent's last frame around the child";
    EXPECT_EQ(parent.pixel(24, 16), 0xFF0000FFu);
    std::vector<uint8_t> kept = read_back(d_, back_.get());
    ASSERT_EQ(kept.size(), size_t{16} * 12 * 4);
    // Byte 0 is blue in B8G8R8A8, and 0x40 is kOpaque's 0.25, so the frame is still in the buffer
    // after the present.
    EXPECT_EQ(kept[0], 0x40);  // the buffer copied, not traded
    EXPECT_EQ(kept[3], 0xFF);
    chain_.reset();
    back_.reset();
    rtv_.reset();
    win::destroy_window(child);
}

TEST_F(SwapChain, OcclusionAndRemovalReachPresent) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    set_window_occluded(window_, true);
    EXPECT_EQ(chain->Present(1, 0), DXGI_STATUS_OCCLUDED);
    // A test present reports occlusion as well, so a caller can poll with it until the window is
    // visible again.
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), DXGI_STATUS_OCCLUDED);
    set_window_occluded(window_, false);
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), S_OK);
    // A raising present is the caller's to catch.
    machine_model m = get_machine_model();
    m.faults = {{"IDXGISwapChain::Present", E_FAIL, true, 1}};
    {
        scoped_machine_model scoped(m);
        // The fault is used up by the first present; the second succeeds although the changed
        // model is still in force.
        EXPECT_THROW(chain->Present(0, 0), driver_fault);
        EXPECT_EQ(chain->Present(0, 0), S_OK);
    }
    com<IDXGIDevice> dxgi;
    ASSERT_EQ(d_.device->QueryInterface(IID_IDXGIDevice, dxgi.put_void()), S_OK);
    com<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(adapter.put()), S_OK);
    DXGI_ADAPTER_DESC ad;
    ASSERT_EQ(adapter->GetDesc(&ad), S_OK);
    // Devices are removed by adapter LUID, hence the way from device to adapter above. This comes
    // last because the device and its chain stay unusable afterwards.
    remove_devices(&ad.AdapterLuid);
    EXPECT_EQ(chain->Present(0, 0), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(d_.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
    com<ID3D11Texture2D> t;
    D3D11_TEXTURE2D_DESC td;
    td.Width = td.Height = 4;
    td.Format = DXGI_FORMAT_R8_UNORM;
    // The description is an ordinary one, so the refusal comes from the removal: creation reports
    // it as well as Present.
    EXPECT_EQ(d_.device->CreateTexture2D(&td, nullptr, t.put()), DXGI_ERROR_DEVICE_REMOVED);
}

TEST_F(SwapChain, CreationRulesOfTheSwapEffects) {
    struct row {
        const char* what;
        DXGI_SWAP_EFFECT effect;
        UINT buffers;
        bool flip_discard_unknown;
        HRESULT expected;
    };
    // Each refused row has an accepted neighbour that differs in one respect: the buffer count,
    // whether flip discard is known, or the flip effect asked for.
    const row rows[] = {
        {"discard, one buffer", DXGI_SWAP_EFFECT_DISCARD, 1, false, S_OK},
        {"discard, no buffer", DXGI_SWAP_EFFECT_DISCARD, 0, false, DXGI_ERROR_INVALID_CALL},
        {"flip discard", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, false, S_OK},
        {"flip discard, one buffer", DXGI_SWAP_EFFECT_FLIP_DISCARD, 1, false, DXGI_ERROR_INVALID_CALL},
        {"flip discard unknown", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, true, DXGI_ERROR_INVALID_CALL},
        {"flip sequential where flip discard is unknown", DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL, 2, true, S_OK},
    };
    for (const row& r : rows) {
        machine_model m = get_machine_model();
        m.flip_discard_unknown = r.flip_discard_unknown;
        // The model is restored at the end of each pass, so one row's flip_discard_unknown does
        // not reach the next.
        scoped_machine_model scoped(m);
        com<IDXGISwapChain> chain;
        auto s = desc(r.effect, r.buffers);
        EXPECT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), r.expected) << r.what;
    }
    // Composition chains: flip models with a size, and no window.
    DXGI_SWAP_CHAIN_DESC1 c;
    // There is no window to take a size from, so the description must give one.
    c.Width = 16;
    c.Height = 8;
    c.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    c.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    c.BufferCount = 2;
    c.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    c.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
    com<IDXGISwapChain1> comp;
    EXPECT_EQ(factory_->CreateSwapChainForComposition(d_.device.get(), &c, nullptr, comp.put()), S_OK);
    EXPECT_EQ(comp->Present(0, 0), S_OK);
    // Only the effect changes from the accepted description, so the refusal is due to it.
    c.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    EXPECT_EQ(factory_->CreateSwapChainForComposition(d_.device.get(), &c, nullptr, comp.put()),
              DXGI_ERROR_INVALID_CALL);
}

TEST_F(SwapChain, ResizeBuffersWantsNoOtherReferenceToTheBuffers) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    com<ID3D11Texture2D> back;
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
    com<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(d_.device->CreateRenderTargetView(back.get(), nullptr, rtv.put()), S_OK);
    // Dropping the texture pointer is not enough: the view still holds a reference to the buffer,
    // so the first resize must fail. Once the view goes too, the same call succeeds.
    back.reset();
    EXPECT_EQ(chain->ResizeBuffers(0, 40, 30, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    rtv.reset();
    // A count of 0 and DXGI_FORMAT_UNKNOWN mean keep the present ones, which the checks on GetDesc
    // below confirm: one buffer, still B8G8R8A8.
    EXPECT_EQ(chain->ResizeBuffers(0, 40, 30, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
    D3D11_TEXTURE2D_DESC td;
    back->GetDesc(&td);
    EXPECT_EQ(td.Width, 40u);
    EXPECT_EQ(td.Height, 30u);
    DXGI_SWAP_CHAIN_DESC got;
    ASSERT_EQ(chain->GetDesc(&got), S_OK);
    EXPECT_EQ(got.BufferCount, 1u);
    EXPECT_EQ(got.BufferDesc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    // The chain has one buffer, so index 0 is the only valid one.
    EXPECT_EQ(chain->GetBuffer(1, IID_ID3D11Texture2D, back.put_void()), DXGI_ERROR_INVALID_CALL);
}

TEST_F(SwapChain, OutputsShowTheMonitorsTheirAdapterDrives) {
    win::display_model two;
    two.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
    two.monitors.push_back({{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, 96, "two"});
    win::scoped_display_model displays(two);
    machine_model m = get_machine_model();
    m.adapters.resize(1);
    // The numbers are positions in the display model's monitor list. The second adapter is a copy
    // of the first with its own LUID and monitor 1, so each drives exactly one monitor.
    m.adapters[0].monitors = {0};
    adapter_model second = m.adapters[0];
    second.luid = {0x2222, 0};
    second.monitors = {1};
    m.adapters.push_back(second);
    scoped_machine_model scoped(m);
    for (UINT a = 0; a < 2; ++a) {
        com<IDXGIAdapter> adapter;
        // The factory dates from SetUp, before the model changed, yet it must list both adapters
        // of the model now in force.
        ASSERT_EQ(factory_->EnumAdapters(a, adapter.put()), S_OK);
        com<IDXGIOutput> output, none;
        ASSERT_EQ(adapter->EnumOutputs(0, output.put()), S_OK);
        // Outputs are numbered within their adapter: each has just output 0, even though the
        // desktop has two monitors.
        EXPECT_EQ(adapter->EnumOutputs(1, none.put()), DXGI_ERROR_NOT_FOUND);
        DXGI_OUTPUT_DESC od;
        ASSERT_EQ(output->GetDesc(&od), S_OK);
        // Point (2000, 10) lies on the second monitor, which spans x 1920 to 3199, so the handle
        // expected comes from the window side and must match the one DXGI gives.
        const win::hmonitor expected = win::monitor_from_point(a == 0 ? win::point{10, 10} : win::point{2000, 10}, 0);
        EXPECT_EQ(od.Monitor, expected) << a;
        EXPECT_EQ(od.DesktopCoordinates.left, a == 0 ? 0 : 1920);
    }
}

}  // namespace
