// Direct3D 9Ex hardware frames on the software device: the pool's reuse by
// size, refused source formats, trimming across the tick wrap, frames coming
// back on other threads, standalone frames, and StretchToAccelFrame copying
// an A8R8G8B8 surface exactly and converting an NV12 one as libyuv does.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/video_accel_frames_d3d9ex.h"
#include "tests/orrery/orrery/source/windows/log_capture.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

constexpr const char* kClass = "D3d9ExFramesTest";
// The window exists only to give the device something to attach to, so all messages get default
// handling.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

using windows_test::log_capture;

class D3d9ExFrames : public ::testing::Test {
protected:
    // Runs once for the suite. The headless backend has to be chosen before the first window is
    // created, and the class must be registered before SetUp uses its name.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    // Builds a fresh window and device for each test, in that order because the device needs the
    // window handle. An assertion that fails here leaves the later pointers null.
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"frames", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 64, 36, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(gpu::Direct3DCreate9Ex(gpu::D3D_SDK_VERSION, &d3d_), gpu::D3D_OK);
        gpu::D3DPRESENT_PARAMETERS p;
        p.Windowed = 1;
        p.hDeviceWindow = window_;
        ASSERT_EQ(d3d_->CreateDeviceEx(0, gpu::D3DDEVTYPE_HAL, window_, gpu::D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                       nullptr, &device_),
                  gpu::D3D_OK);
    }
    // Releases in reverse order of creation. The null checks cover a SetUp that stopped halfway.
    void TearDown() override {
        if (device_) device_->Release();
        if (d3d_) d3d_->Release();
        win::destroy_window(window_);
    }
    // Returns a surface that the caller must release, or null if creation failed, since the result
    // code is dropped here.
    gpu::IDirect3DSurface9* Surface(gpu::D3DFORMAT format, int w, int h) {
        gpu::IDirect3DSurface9* s = nullptr;
        device_->CreateOffscreenPlainSurface(static_cast<gpu::UINT>(w), static_cast<gpu::UINT>(h), format,
                                             gpu::D3DPOOL_DEFAULT, &s, nullptr);
        return s;
    }
    // Fetches the texture behind a frame through its internal interface. The reference from
    // QueryInterface is given back before returning, so the count is unchanged. Tests don't
    // release the texture and use it only while they still hold the frame.
    static gpu::IDirect3DTexture9* TextureOf(IVideoAccelFrame* frame, int32_t* kind = nullptr) {
        IAccelFrameInternal* internal = nullptr;
        if (frame->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal)) != err::ok)
            return nullptr;
        int32_t k = -1;
        void* surface = nullptr;
        internal->GetSurface(&k, &surface);
        internal->Release();
        if (kind) *kind = k;
        return static_cast<gpu::IDirect3DTexture9*>(surface);
    }

    win::hwnd window_ = nullptr;
    gpu::IDirect3D9Ex* d3d_ = nullptr;
    gpu::IDirect3DDevice9Ex* device_ = nullptr;
};

TEST_F(D3d9ExFrames, AlternatingSizesReuseFramesAndOtherFormatsAreRefused) {
    // The clock only moves by hand: 8 rounds of 40 ms make 320 ms, so idle trimming plays no part
    // in this test.
    compat::manual_clock clock(1000);
    compat::scoped_clock_source scoped(clock);
    CVideoAccelFrameAllocator_D3d9Ex* pool = CreateVideoAccelFrameAllocator_D3d9Ex(device_);
    ASSERT_NE(pool, nullptr);
    // NV12 is a four-character code rather than a named format value, hence the cast.
    gpu::IDirect3DSurface9* big = Surface(static_cast<gpu::D3DFORMAT>(gpu::kFourccNV12), 1920, 1080);
    gpu::IDirect3DSurface9* small = Surface(gpu::D3DFMT_A8R8G8B8, 1280, 720);
    gpu::IDirect3DSurface9* xrgb = Surface(gpu::D3DFMT_X8R8G8B8, 16, 16);
    ASSERT_TRUE(big && small && xrgb);
    // Shared handles tell textures apart. Eight allocations yielding two distinct handles means
    // that the textures themselves are reused, not just the counters.
    std::set<gpu::HANDLE> handles;
    for (int i = 0; i < 8; ++i) {
        IVideoAccelFrame* frame = nullptr;
        // Even rounds ask for the NV12 size and odd rounds for the RGB size. Each frame takes its
        // size from the source, but its format is A8R8G8B8 either way.
        ASSERT_EQ(pool->AllocateFrame(i % 2 ? small : big, &frame), err::ok);
        int32_t kind = -1;
        gpu::IDirect3DTexture9* texture = TextureOf(frame, &kind);
        EXPECT_EQ(kind, 1);
        ASSERT_NE(texture, nullptr);
        gpu::D3DSURFACE_DESC d;
        texture->GetLevelDesc(0, &d);
        EXPECT_EQ(d.Width, i % 2 ? 1280u : 1920u);
        EXPECT_EQ(d.Format, gpu::D3DFMT_A8R8G8B8);
        EXPECT_EQ(d.Usage, gpu::DWORD{gpu::D3DUSAGE_RENDERTARGET});
        EXPECT_EQ(d.Pool, gpu::D3DPOOL_DEFAULT);
        gpu::HANDLE handle = nullptr;
        frame->GetSharedHandle(&handle);
        EXPECT_NE(handle, nullptr);
        handles.insert(handle);
        // The count reaches 0, yet the frame is not destroyed: it goes back to the pool, which the
        // next round of the same size draws on.
        EXPECT_EQ(frame->Release(), 0u);
        clock.advance_ms(40);
    }
    EXPECT_EQ(pool->Created(), 2) << "from the third allocation on every frame is reused";
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_EQ(pool->Pooled(), 2u);
    // A non-null starting value shows that a refused allocation clears the output pointer and
    // doesn't merely leave it alone.
    IVideoAccelFrame* refused = reinterpret_cast<IVideoAccelFrame*>(1);
    EXPECT_EQ(pool->AllocateFrame(xrgb, &refused), err::failed);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(pool->AllocateFrame(nullptr, &refused), err::failed);
    // The creator's reference goes; the frame out keeps the pool alive.
    IVideoAccelFrame* frame = nullptr;
    ASSERT_EQ(pool->AllocateFrame(big, &frame), err::ok);
    // One reference remains, held by the frame that is still out. Releasing that frame afterwards
    // is what finally lets the pool go.
    EXPECT_EQ(pool->Release(), 1u);
    EXPECT_EQ(frame->Release(), 0u);
    big->Release();
    small->Release();
    xrgb->Release();
}

TEST_F(D3d9ExFrames, IdleFramesAreTrimmedAcrossTheTickWrap) {
    // Starts 15 s before the 32-bit tick limit. After 30 s the tick reads 14999, smaller than when
    // the frame came back, so only an unsigned difference still gives the true age of 30000 ms.
    compat::manual_clock clock(0xFFFFFFFFull - 15000);
    compat::scoped_clock_source scoped(clock);
    CVideoAccelFrameAllocator_D3d9Ex* pool = CreateVideoAccelFrameAllocator_D3d9Ex(device_);
    gpu::IDirect3DSurface9* a = Surface(gpu::D3DFMT_A8R8G8B8, 64, 32);
    gpu::IDirect3DSurface9* b = Surface(gpu::D3DFMT_A8R8G8B8, 32, 16);
    IVideoAccelFrame* fa = nullptr;
    IVideoAccelFrame* fb = nullptr;
    ASSERT_EQ(pool->AllocateFrame(a, &fa), err::ok);
    ASSERT_EQ(pool->AllocateFrame(b, &fb), err::ok);
    // This frame goes idle just before the wrap, while the other one stays out. That leaves the
    // pool with exactly one candidate for trimming.
    fa->Release();
    clock.advance_ms(30000);
    EXPECT_EQ(pool->Pooled(), 1u) << "a pool that receives nothing keeps its frames";
    // Trimming happens when a frame comes back, not when time passes. The returning frame is
    // pooled itself, so the count stays at 1 while the older frame is discarded.
    fb->Release();  // 30 s later, past the wrap: the idle frame goes
    EXPECT_EQ(pool->Discarded(), 1);
    EXPECT_EQ(pool->Pooled(), 1u);
    IVideoAccelFrame* again = nullptr;
    // Nine seconds of idling is not enough to be trimmed, so the frame is handed out again and the
    // created count stays at 2.
    clock.advance_ms(9000);
    ASSERT_EQ(pool->AllocateFrame(b, &again), err::ok);
    again->Release();
    EXPECT_EQ(pool->Discarded(), 1);
    EXPECT_EQ(pool->Created(), 2);
    // With no frame out, the creator's reference is the last one and the count drops straight to
    // 0.
    EXPECT_EQ(pool->Release(), 0u);
    a->Release();
    b->Release();
}

TEST_F(D3d9ExFrames, FramesComeBackOnAnyThread) {
    CVideoAccelFrameAllocator_D3d9Ex* pool = CreateVideoAccelFrameAllocator_D3d9Ex(device_);
    gpu::IDirect3DSurface9* source = Surface(gpu::D3DFMT_A8R8G8B8, 32, 16);
    ASSERT_TRUE(pool && source);
    // Frames are made on this thread; they come back on others.
    constexpr int kFrames = 64;
    std::vector<IVideoAccelFrame*> frames(kFrames);
    // All 64 frames are out at the same time, so none can be a reused one and the pool has to take
    // back 64 separate frames.
    for (auto*& f : frames) ASSERT_EQ(pool->AllocateFrame(source, &f), err::ok);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t releases frames t, t + 4, t + 8 and so on, 16 each. No frame is released
            // twice, so the threads compete only for the pool itself.
            for (int i = t; i < kFrames; i += 4) frames[size_t(i)]->Release();
        });
    // All threads must finish before the pool is counted. A return lost to a race would leave
    // fewer than 64 pooled.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pool->Pooled(), uint32_t{kFrames});
    EXPECT_EQ(pool->Release(), 0u);
    source->Release();
}

TEST_F(D3d9ExFrames, StandaloneFramesAndStretchCopies) {
    constexpr int W = 48, H = 20;
    IVideoAccelFrame* frame = nullptr;
    // A missing output pointer and a zero width are told apart by their error codes. In the second
    // case the output must also stay null.
    EXPECT_EQ(CreateVideoAccelFrame_D3d9Ex(device_, W, H, nullptr, nullptr), err::invalid_argument);
    EXPECT_EQ(CreateVideoAccelFrame_D3d9Ex(device_, 0, H, nullptr, &frame), err::failed);
    EXPECT_EQ(frame, nullptr);
    ASSERT_EQ(CreateVideoAccelFrame_D3d9Ex(device_, W, H, nullptr, &frame), err::ok);
    gpu::IDirect3DTexture9* texture = TextureOf(frame);
    ASSERT_NE(texture, nullptr);

    // A8R8G8B8: the bytes themselves.
    std::vector<uint8_t> argb(size_t{W} * H * 4);
    // The multiplier is odd, so any 256 bytes in a row all differ and a shifted copy can't match.
    for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 37 + 11);
    gpu::IDirect3DSurface9* rgb = Surface(gpu::D3DFMT_A8R8G8B8, W, H);
    gpu::D3DLOCKED_RECT l;
    ASSERT_EQ(rgb->LockRect(&l, nullptr, 0), gpu::D3D_OK);
    // Rows are copied one by one because the locked surface's pitch may be larger than W * 4.
    for (int y = 0; y < H; ++y) std::memcpy(static_cast<uint8_t*>(l.pBits) + y * l.Pitch, &argb[size_t(y) * W * 4], W * 4);
    rgb->UnlockRect();
    ASSERT_TRUE(StretchToAccelFrame(rgb, frame));
    // The whole byte array is compared, alpha included, so a plain copy must not force pixels
    // opaque.
    EXPECT_EQ(gpu::d3d9_texture_bytes(texture, 0), argb);

    // NV12: converted as libyuv's NV12ToARGB converts.
    std::vector<uint8_t> nv12(size_t{W} * H * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>((i * 53 + 7) ^ (i >> 3));
    gpu::IDirect3DSurface9* yuv = Surface(static_cast<gpu::D3DFORMAT>(gpu::kFourccNV12), W, H);
    ASSERT_NE(yuv, nullptr);
    // Gives the pitch and the start of the chroma plane inside the locked surface. The test data
    // is packed tightly, so both planes have to be copied row by row into this layout.
    const gpu::d3d9_fourcc_layout layout = gpu::describe_fourcc(gpu::kFourccNV12, W, H);
    ASSERT_EQ(yuv->LockRect(&l, nullptr, 0), gpu::D3D_OK);
    auto* bits = static_cast<uint8_t*>(l.pBits);
    for (int y = 0; y < H; ++y) std::memcpy(bits + size_t(y) * layout.pitch, &nv12[size_t(y) * W], W);
    // Chroma has half the rows, but each is still W bytes: 24 interleaved U and V pairs for 48
    // pixels.
    for (int y = 0; y < H / 2; ++y)
        std::memcpy(bits + layout.u_offset + size_t(y) * layout.chroma_pitch, &nv12[size_t(W) * H + size_t(y) * W], W);
    yuv->UnlockRect();
    // Draws into the same frame as before, so the new picture must replace the RGB one completely.
    ASSERT_TRUE(StretchToAccelFrame(yuv, frame));
    std::vector<uint8_t> want(size_t{W} * H * 4);
    libyuv::NV12ToARGB(nv12.data(), W, nv12.data() + W * H, W, want.data(), W * 4, W, H);
    const auto got = gpu::d3d9_texture_bytes(texture, 0);
    ASSERT_EQ(got.size(), want.size());
    // Keeps the largest difference over all bytes. A difference of 1 is accepted as rounding,
    // anything more is a different conversion.
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(frame->Release(), 0u);  // deleted: nothing pools a standalone frame
    rgb->Release();
    yuv->Release();
    EXPECT_FALSE(StretchToAccelFrame(nullptr, nullptr));
}

// A texture creation that faults is a failed allocation, logged with the
// frame pool's line.
TEST_F(D3d9ExFrames, AFaultingTextureCreationFailsTheAllocationAndIsLogged) {
    CVideoAccelFrameAllocator_D3d9Ex* pool = CreateVideoAccelFrameAllocator_D3d9Ex(device_);
    ASSERT_NE(pool, nullptr);
    gpu::IDirect3DSurface9* source = Surface(gpu::D3DFMT_A8R8G8B8, 32, 32);
    ASSERT_NE(source, nullptr);
    {
        // Starts from the current model and adds only the fault. It applies until the scoped
        // object is destroyed at the end of this block, so the allocation further down runs
        // without it.
        gpu::machine_model m = gpu::get_machine_model();
        m.faults = {{"IDirect3DDevice9::CreateTexture", gpu::E_FAIL, true, 1}};
        gpu::scoped_machine_model scoped(m);
        // Captures only what is logged inside this block, which makes the count of exactly one
        // line meaningful.
        log_capture log;
        IVideoAccelFrame* frame = nullptr;
        EXPECT_NE(pool->AllocateFrame(source, &frame), err::ok);
        EXPECT_EQ(frame, nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        // The full text is compared, so the function name, file tag and line tag in the message
        // are part of what must stay unchanged.
        EXPECT_EQ(log.lines[0],
                  "1/4 Orrery::SafeCreateTexture() occur an exception! f[orrery/orrery/source/windows/videoaccelframe] "
                  "l[43]");
    }
    // A failed creation must leave the pool usable: the same source now gets a frame, which is
    // handed back before the pool is released.
    IVideoAccelFrame* frame = nullptr;
    EXPECT_EQ(pool->AllocateFrame(source, &frame), err::ok) << "the next creation works";
    if (frame) frame->Release();
    source->Release();
    pool->Release();
}

}  // namespace
