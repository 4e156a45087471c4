// Hardware frames on the software device: the frame pool, the shared-texture
// helper and copies, the draw context's cache of opened textures and the
// hardware-frame drawers against their system-memory twins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d11_accel.h"
#include "orrery/orrery/source/windows/shared_texture_helper.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

// A device of its own, as a decoder has.
struct Decoder {
    // GetDevice hands out a reference of its own, which the destructor gives back. When no helper
    // can be made both pointers stay null, so a test checks `device` or `helper` before it relies
    // on them.
    Decoder() {
        helper = CreateSharedHandleHelperOnDefaultAdapter();
        if (helper) helper->GetDevice(&device);
    }
    // The device goes before the helper it came from. Either pointer may be null here, since the
    // constructor can leave both unset.
    ~Decoder() {
        if (device) device->Release();
        if (helper) helper->Release();
    }
    // A texture of the device with the given bytes (NV12: Y rows then UV rows).
    gpu::ID3D11Texture2D* Texture(gpu::DXGI_FORMAT format, int w, int h, const std::vector<uint8_t>* bytes = nullptr,
                                  bool shared = false) {
        // The caller owns the returned texture and must release it before the Decoder goes out of
        // scope, as each test does by hand. A null return means the creation failed.
        gpu::D3D11_TEXTURE2D_DESC d;
        d.Width = static_cast<gpu::UINT>(w);
        d.Height = static_cast<gpu::UINT>(h);
        d.Format = format;
        d.MiscFlags = shared ? gpu::UINT{gpu::D3D11_RESOURCE_MISC_SHARED} : gpu::UINT{0};
        gpu::D3D11_SUBRESOURCE_DATA init;
        if (bytes) {
            init.pSysMem = bytes->data();
            // The pitch counts bytes, not pixels: a 96-wide BGRA row takes 384 bytes. An NV12 row
            // takes 96, in the Y plane and in the half-height UV plane alike, because a UV pair
            // covers two pixels.
            init.SysMemPitch = static_cast<gpu::UINT>(format == gpu::DXGI_FORMAT_B8G8R8A8_UNORM ? w * 4 : w);
        }
        gpu::ID3D11Texture2D* t = nullptr;
        device->CreateTexture2D(&d, bytes ? &init : nullptr, &t);
        return t;
    }
    CD3d11SharedHandleHelper* helper = nullptr;
    gpu::ID3D11Device* device = nullptr;
};

// Copies a texture into a staging twin and returns its rows packed without padding, so the result
// compares directly with the bytes a texture was made from. `code` is the helper's own format
// number, 10 for NV12 and 1 for BGRA, and must match the texture. The result is empty when mapping
// fails, which then shows up as a mismatch in the caller.
std::vector<uint8_t> ReadBack(CD3d11SharedHandleHelper* helper, gpu::ID3D11Texture2D* texture, int code, int w, int h) {
    const int32_t size[2] = {w, h};
    gpu::ID3D11Texture2D* staging = nullptr;
    EXPECT_EQ(helper->CreateStagingTexture(code, size, &staging), err::ok);
    gpu::ID3D11Device* device = nullptr;
    helper->GetDevice(&device);
    gpu::ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    // CopyResource needs both textures on the context's device with equal size and format. The
    // helper passed in must therefore be the one whose device holds `texture`.
    context->CopyResource(staging, texture);
    void* data = nullptr;
    uint32_t pitch = 0;
    std::vector<uint8_t> out;
    if (helper->MapForRead(staging, &data, &pitch) == err::ok) {
        // NV12 has h rows of Y and h / 2 rows of UV, each w bytes, hence h * 3 / 2 rows. A 32 x 16
        // BGRA picture gives 16 rows of 128 bytes, 2048 in all.
        const int row = code == 10 ? w : w * 4, rows = code == 10 ? h * 3 / 2 : h;
        for (int y = 0; y < rows; ++y) {
            // The mapped pitch may be larger than the row, so each row is found by the pitch and
            // cut to its own length.
            const auto* p = static_cast<const uint8_t*>(data) + static_cast<size_t>(y) * pitch;
            out.insert(out.end(), p, p + row);
        }
        helper->UnmapResource(staging);
    }
    context->Release();
    device->Release();
    staging->Release();
    return out;
}

// A plain B8G8R8A8 texture on a helper's device; null on failure.
gpu::ID3D11Texture2D* BgraTexture(CD3d11SharedHandleHelper* helper, int w, int h) {
    gpu::ID3D11Device* device = nullptr;
    if (helper->GetDevice(&device) != err::ok) return nullptr;
    gpu::D3D11_TEXTURE2D_DESC td;
    td.Width = static_cast<gpu::UINT>(w);
    td.Height = static_cast<gpu::UINT>(h);
    td.Format = gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    gpu::ID3D11Texture2D* texture = nullptr;
    if (gpu::FAILED(device->CreateTexture2D(&td, nullptr, &texture))) texture = nullptr;
    // Drops the reference GetDevice added. The texture keeps its device alive by itself, so the
    // caller has just the texture to release.
    device->Release();
    return texture;
}

// The shared handle of a texture made shareable; null when it has none.
gpu::HANDLE SharedHandleOf(gpu::ID3D11Texture2D* texture) {
    // The handle is not a reference and is not closed by anyone here. It is good for as long as
    // the texture lives, so the tests keep the texture until they are done with the handle.
    gpu::IDXGIResource* resource = nullptr;
    gpu::HANDLE handle = nullptr;
    if (gpu::SUCCEEDED(texture->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(&resource)))) {
        resource->GetSharedHandle(&handle);
        resource->Release();
    }
    return handle;
}

// Repeatable test bytes that differ by position and by seed. With seed 1, byte 0 is 7, byte 1 is
// 38 and byte 97 is (3007 + 7 + 1) & 0xFF = 199. Without the i / 97 term the bytes would repeat
// every 256, so in a BGRA picture 32 pixels wide every second row would be equal and a copy from
// the wrong row could pass.
std::vector<uint8_t> Pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 97) & 0xFF);
    return v;
}

// Plays a stream that switches between two sizes and checks that the pool ends up with one frame
// for each, then checks what it refuses and who keeps it alive.
TEST(VideoAccelFrames, AlternatingSizesReuseFramesAndOtherFormatsAreRefused) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source scoped(clock);
    Decoder dec;
    ASSERT_NE(dec.device, nullptr);
    CVideoAccelFrameAllocator_D3d11* pool = CreateVideoAccelFrameAllocator_D3d11(dec.device);
    ASSERT_NE(pool, nullptr);
    gpu::ID3D11Texture2D* big = dec.Texture(gpu::DXGI_FORMAT_NV12, 1920, 1080);
    gpu::ID3D11Texture2D* small = dec.Texture(gpu::DXGI_FORMAT_NV12, 1280, 720);
    gpu::ID3D11Texture2D* rgba = dec.Texture(gpu::DXGI_FORMAT_R8G8B8A8_UNORM, 16, 16);
    ASSERT_TRUE(big && small && rgba);
    // Round 0 makes the 1920 x 1080 frame and round 1 the 1280 x 720 one. Rounds 2 to 7 must each
    // find the pooled frame of the right size, although the other size was the last to come back.
    for (int i = 0; i < 8; ++i) {
        IVideoAccelFrame* frame = nullptr;
        ASSERT_EQ(pool->AllocateFrame(i % 2 ? small : big, &frame), err::ok);
        IAccelFrameInternal* internal = nullptr;
        ASSERT_EQ(frame->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal)), err::ok);
        int32_t kind = -1;
        void* surface = nullptr;
        internal->GetSurface(&kind, &surface);
        EXPECT_EQ(kind, 0);
        gpu::D3D11_TEXTURE2D_DESC d;
        static_cast<gpu::ID3D11Texture2D*>(surface)->GetDesc(&d);
        EXPECT_EQ(d.Width, i % 2 ? 1280u : 1920u);
        // The source textures were made without the shared flag, so the frame cannot simply repeat
        // the source's description: the pool has to add the flag itself.
        EXPECT_EQ(d.MiscFlags & gpu::D3D11_RESOURCE_MISC_SHARED, gpu::D3D11_RESOURCE_MISC_SHARED);
        gpu::HANDLE handle = nullptr;
        frame->GetSharedHandle(&handle);
        EXPECT_NE(handle, nullptr);
        internal->Release();
        // Zero shows that the caller held the last reference, and it is this release that sends
        // the frame back to the pool. The interface pointer from QueryInterface had to be released
        // first, or the frame would still be out.
        EXPECT_EQ(frame->Release(), 0u);
        clock.advance_ms(40);
    }
    EXPECT_EQ(pool->Created(), 2) << "from the third allocation on every frame is reused";
    EXPECT_EQ(pool->Pooled(), 2u);
    // Starts at a value that is not null, so the check below proves that a refused call writes
    // null and doesn't leave the caller's pointer as it was.
    IVideoAccelFrame* refused = reinterpret_cast<IVideoAccelFrame*>(1);
    EXPECT_EQ(pool->AllocateFrame(rgba, &refused), err::failed);
    EXPECT_EQ(refused, nullptr);
    void* unknown = nullptr;
    IVideoAccelFrame* frame = nullptr;
    ASSERT_EQ(pool->AllocateFrame(big, &frame), err::ok);
    // A frame answers for its own interfaces, not for those of the pool that made it.
    EXPECT_EQ(frame->QueryInterface(IID_IVideoAccelFrameAllocator, &unknown), err::no_interface);
    EXPECT_EQ(unknown, nullptr);
    // The creator's reference goes; the frame out keeps the pool alive.
    EXPECT_EQ(pool->Release(), 1u);
    // The pool's count of 1 above came from this frame, while the small frame lying in the pool
    // added nothing. Pooled frames must not hold a reference, or the pool would keep itself alive.
    // After this line `pool` may no longer be used.
    EXPECT_EQ(frame->Release(), 0u);
    big->Release();
    small->Release();
    rgba->Release();
}

// Idle time must come from an unsigned 32-bit difference of ticks. Here the counter goes from
// 0xFFFFFFFF - 15000 to 14999, and the difference is still 30000, whereas a plain comparison of
// the two would put the later moment first.
TEST(VideoAccelFrames, IdleFramesAreTrimmedAcrossTheTickWrap) {
    // 15 s before the 32-bit tick counter wraps.
    compat::manual_clock clock(0xFFFFFFFFull - 15000);
    compat::scoped_clock_source scoped(clock);
    Decoder dec;
    CVideoAccelFrameAllocator_D3d11* pool = CreateVideoAccelFrameAllocator_D3d11(dec.device);
    gpu::ID3D11Texture2D* a = dec.Texture(gpu::DXGI_FORMAT_NV12, 64, 32);
    gpu::ID3D11Texture2D* b = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32);
    IVideoAccelFrame* fa = nullptr;
    IVideoAccelFrame* fb = nullptr;
    ASSERT_EQ(pool->AllocateFrame(a, &fa), err::ok);
    ASSERT_EQ(pool->AllocateFrame(b, &fb), err::ok);
    // `fb` stays out for now, so that its return can later be the event that starts a trim.
    fa->Release();  // pooled at T
    EXPECT_EQ(pool->Pooled(), 1u);
    clock.advance_ms(30000);  // past the wrap; nothing comes back meanwhile
    EXPECT_EQ(pool->Pooled(), 1u) << "a pool that receives nothing keeps its frames";
    // Trimming runs when a frame comes back, not on a timer. The returning frame has no idle time
    // yet and stays, so one frame is discarded and one remains.
    fb->Release();  // 30 s later, 30 s since the last trim: the idle frame goes
    EXPECT_EQ(pool->Discarded(), 1);
    EXPECT_EQ(pool->Pooled(), 1u);
    IVideoAccelFrame* again = nullptr;
    clock.advance_ms(9000);
    // Takes the frame `fb` was, which is why the count of created frames stays at 2 below.
    ASSERT_EQ(pool->AllocateFrame(b, &again), err::ok);
    again->Release();  // 9 s idle and within the trim interval: kept
    EXPECT_EQ(pool->Discarded(), 1);
    EXPECT_EQ(pool->Created(), 2);
    pool->Release();
    a->Release();
    b->Release();
}

// The creation functions: a standalone frame is deleted at its last release,
// a pooled one comes back to its pool; null out pointers are refused.
TEST(VideoAccelFrames, CreationFunctionsMakeStandaloneAndPooledFrames) {
    Decoder dec;
    ASSERT_NE(dec.device, nullptr);
    EXPECT_EQ(CreateVideoAccelFrameAllocator_D3d11(dec.device, static_cast<IVideoAccelFrameAllocator**>(nullptr)),
              err::invalid_argument);
    IVideoAccelFrameAllocator* allocator = nullptr;
    ASSERT_EQ(CreateVideoAccelFrameAllocator_D3d11(dec.device, &allocator), err::ok);
    // The tests' counters are on the concrete class, so the interface pointer is cast down. It is
    // the same object with the same single reference, released once through `allocator`.
    auto* pool = static_cast<CVideoAccelFrameAllocator_D3d11*>(allocator);
    EXPECT_EQ(CreateVideoAccelFrame_D3d11(dec.device, gpu::DXGI_FORMAT_NV12, 64, 32, nullptr, nullptr),
              err::invalid_argument);
    IVideoAccelFrame* alone = nullptr;
    // The two failures differ: a null out pointer is an invalid argument, while a null device is a
    // plain failure that still sets the out pointer to null.
    EXPECT_EQ(CreateVideoAccelFrame_D3d11(nullptr, gpu::DXGI_FORMAT_NV12, 64, 32, nullptr, &alone), err::failed);
    EXPECT_EQ(alone, nullptr);
    ASSERT_EQ(CreateVideoAccelFrame_D3d11(dec.device, gpu::DXGI_FORMAT_NV12, 64, 32, nullptr, &alone), err::ok);
    void* handle = nullptr;
    alone->GetSharedHandle(&handle);
    EXPECT_NE(handle, nullptr);
    int32_t kind = -1;
    void* texture = nullptr;
    IAccelFrameInternal* internal = nullptr;
    ASSERT_EQ(alone->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal)), err::ok);
    internal->GetSurface(&kind, &texture);
    internal->Release();
    EXPECT_EQ(kind, 0);
    gpu::D3D11_TEXTURE2D_DESC d;
    static_cast<gpu::ID3D11Texture2D*>(texture)->GetDesc(&d);
    EXPECT_EQ(d.Width, 64u);
    EXPECT_EQ(d.Format, gpu::DXGI_FORMAT_NV12);
    EXPECT_EQ(d.MiscFlags, gpu::UINT{gpu::D3D11_RESOURCE_MISC_SHARED});
    alone->Release();  // deleted: the sanitizer sees no leak
    IVideoAccelFrame* pooled = nullptr;
    // The pool did not make this frame through AllocateFrame, yet the last release must still find
    // its way there by the pool given at creation.
    ASSERT_EQ(CreateVideoAccelFrame_D3d11(dec.device, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, pool, &pooled), err::ok);
    pooled->Release();
    EXPECT_EQ(pool->Pooled(), 1u) << "a frame made for the pool comes back to it";
    gpu::ID3D11Texture2D* source = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16);
    IVideoAccelFrame* reused = nullptr;
    ASSERT_EQ(pool->AllocateFrame(source, &reused), err::ok);
    // Same size and format as the pooled frame, so the very same object comes out again. `pooled`
    // no longer holds a reference and serves just as an address to compare.
    EXPECT_EQ(reused, pooled);
    EXPECT_EQ(pool->Pooled(), 0u);
    reused->Release();
    source->Release();
    allocator->Release();
}

// Several threads allocate and release against one pool at the same time, so a frame lost or
// handed to two threads at once would disturb the counts at the end.
TEST(VideoAccelFrames, FramesComeBackOnAnyThread) {
    Decoder dec;
    CVideoAccelFrameAllocator_D3d11* pool = CreateVideoAccelFrameAllocator_D3d11(dec.device);
    ASSERT_NE(pool, nullptr);
    gpu::ID3D11Texture2D* source = dec.Texture(gpu::DXGI_FORMAT_NV12, 32, 16);
    ASSERT_NE(source, nullptr);
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                IVideoAccelFrame* frame = nullptr;
                if (pool->AllocateFrame(source, &frame) != err::ok) {
                    // Failures are counted and checked after the join, since a fatal assertion in
                    // here would leave the thread's function and not the test.
                    ++failures;
                    continue;
                }
                // The extra reference makes the first release a step from 2 to 1, which must not
                // return the frame. If it did, another thread could get it while this one still
                // holds it.
                frame->AddRef();
                frame->Release();
                frame->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread holds at most one frame at a time, so a new one is needed only while the other
    // three are out: four at most, over 800 allocations.
    EXPECT_LE(pool->Created(), kThreads) << "never more frames than were out at once";
    EXPECT_EQ(static_cast<int>(pool->Pooled()), pool->Created());
    // All frames are back, so none holds a reference to the pool and this is the last one.
    EXPECT_EQ(pool->Release(), 0u);
    source->Release();
}

// Uses two helpers on one adapter, each with its own device, to tell apart what works within a
// device and what needs a shared handle to cross between devices.
TEST(SharedTextureHelper, OpensCopiesAndStages) {
    Decoder dec;
    ASSERT_NE(dec.helper, nullptr);
    gpu::LUID luid;
    ASSERT_EQ(dec.helper->GetAdapterLuid(&luid), err::ok);
    // The default adapter is the first in the machine model.
    EXPECT_TRUE(luid == gpu::get_machine_model().adapters[0].luid);
    CD3d11SharedHandleHelper* on = CreateSharedHandleHelperOnAdapter(&luid);
    ASSERT_NE(on, nullptr);
    gpu::LUID nowhere{0x5150, 7};
    EXPECT_EQ(CreateSharedHandleHelperOnAdapter(&nowhere), nullptr);
    // The creation results: a null out pointer, an adapter no one has, and
    // both initialisers with one reference handed out.
    ID3d11SharedHandleHelper* made = reinterpret_cast<ID3d11SharedHandleHelper*>(1);
    EXPECT_EQ(CreateSharedHandleHelperOnAdapter(&luid, static_cast<ID3d11SharedHandleHelper**>(nullptr)),
              err::invalid_argument);
    EXPECT_EQ(CreateSharedHandleHelperOnAdapter(&nowhere, &made), err::failed);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(CreateSharedHandleHelperOnAdapter(&luid, &made), err::ok);
    gpu::LUID made_luid{};
    made->GetAdapterLuid(&made_luid);
    EXPECT_TRUE(made_luid == luid);
    EXPECT_EQ(made->Release(), 0u);
    ASSERT_EQ(CreateSharedHandleHelperOnDefaultAdapter(&made), err::ok);
    EXPECT_EQ(made->Release(), 0u);

    const std::vector<uint8_t> bytes = Pattern(32 * 16 * 4, 1);
    gpu::ID3D11Texture2D* shared = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 32, 16, &bytes, true);
    ASSERT_NE(shared, nullptr);
    const gpu::HANDLE handle = SharedHandleOf(shared);
    ASSERT_NE(handle, nullptr);

    // Opened on the other helper's device: the same pixels.
    gpu::ID3D11Texture2D* opened = nullptr;
    ASSERT_EQ(on->OpenSharedTexture(handle, &opened), err::ok);
    EXPECT_EQ(ReadBack(on, opened, 1, 32, 16), bytes);
    opened->Release();
    // No texture has this handle, so opening it must fail and not hand back something stale.
    EXPECT_EQ(on->OpenSharedTexture(reinterpret_cast<gpu::HANDLE>(0x7777), &opened), err::failed);

    const int32_t size[2] = {32, 16};
    gpu::ID3D11Texture2D* staging = nullptr;
    ASSERT_EQ(on->CreateStagingTexture(10, size, &staging), err::ok);
    gpu::D3D11_TEXTURE2D_DESC d;
    staging->GetDesc(&d);
    EXPECT_EQ(d.Format, gpu::DXGI_FORMAT_NV12);
    EXPECT_EQ(d.Usage, gpu::D3D11_USAGE_STAGING);
    staging->Release();
    ASSERT_EQ(on->CreateStagingTexture(1, size, &staging), err::ok);
    staging->GetDesc(&d);
    EXPECT_EQ(d.Format, gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
    // A null region copies the whole subresource across devices.
    ASSERT_EQ(on->CopySharedRegionToTexture(handle, 0, nullptr, staging), err::ok);
    void* data = nullptr;
    uint32_t pitch = 0;
    ASSERT_EQ(on->MapForRead(staging, &data, &pitch), err::ok);
    // Compares the first row, 32 pixels of 4 bytes. Row 0 starts at the mapped pointer whatever
    // the pitch is.
    EXPECT_EQ(std::memcmp(data, bytes.data(), 32 * 4), 0);
    on->UnmapResource(staging);
    staging->Release();

    // Two textures of one device copy directly: the source needs no handle.
    gpu::ID3D11Texture2D* plain = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 32, 16, &bytes, false);
    gpu::ID3D11Texture2D* target = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 8, 4);
    // Left 4, top 2, 8 wide, 4 high, the exact size of the target. Target row 0 thus comes from
    // source byte (2 * 32 + 4) * 4 = 272 and row 3 from byte (5 * 32 + 4) * 4 = 656, with 32 bytes
    // in each row.
    const OrreryRect region{4, 2, 8, 4};
    ASSERT_TRUE(CopyTextureRegion(plain, &region, target));
    const std::vector<uint8_t> got = ReadBack(dec.helper, target, 1, 8, 4);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(std::memcmp(got.data() + y * 32, bytes.data() + ((y + 2) * 32 + 4) * 4, 32), 0) << "row " << y;
    // Across devices without a shared handle there is no way.
    gpu::ID3D11Texture2D* foreign = BgraTexture(on, 8, 4);
    ASSERT_NE(foreign, nullptr);
    // `plain` was made without the shared flag, so the other device has nothing to open it by. The
    // same call with `shared` succeeds on the next line.
    EXPECT_FALSE(CopyTextureRegion(plain, &region, foreign));
    EXPECT_TRUE(CopyTextureRegion(shared, &region, foreign)) << "through the shared handle";
    foreign->Release();
    plain->Release();
    target->Release();
    shared->Release();
    on->Release();
}

// A helper asked for an adapter the machine no longer has is not made and
// keeps neither binding; a shared texture is copied whole into a texture of
// another device.
TEST(SharedTextureHelper, ARemovedAdapterLeavesNothingAndASharedTextureCopiesWhole) {
    Decoder dec;
    ASSERT_NE(dec.helper, nullptr);
    gpu::machine_model m = gpu::get_machine_model();
    // The second adapter is a copy of the first under another LUID, so the LUID alone decides
    // which one a helper gets.
    m.adapters.push_back(m.adapters[0]);
    m.adapters.back().luid = {0x6161, 0};
    gpu::scoped_machine_model two(m);
    const gpu::LUID second{0x6161, 0};
    // Made while the adapter is still there. It stays in use after the removal, as the target side
    // of the copies below.
    CD3d11SharedHandleHelper* on_second = CreateSharedHandleHelperOnAdapter(&second);
    ASSERT_NE(on_second, nullptr);

    // The second adapter is removed: no helper, no binding held, no device left.
    m.adapters.pop_back();
    gpu::set_machine_model(m);
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    // The counts are taken after `on_second` exists, so its own bindings are already in them.
    // Equal counts after the failed creation mean that it gave back whatever it had acquired on
    // the way.
    const int32_t d3d11 = runtime.UseCount(RuntimeSlot::d3d11_loader),
                  dxgi = runtime.UseCount(RuntimeSlot::dxgi_loader);
    EXPECT_EQ(CreateSharedHandleHelperOnAdapter(&second), nullptr);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d11_loader), d3d11);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::dxgi_loader), dxgi);

    const std::vector<uint8_t> bytes = Pattern(16 * 8 * 4, 3);
    gpu::ID3D11Texture2D* shared = dec.Texture(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 16, 8, &bytes, true);
    ASSERT_NE(shared, nullptr);
    const gpu::HANDLE handle = SharedHandleOf(shared);
    ASSERT_NE(handle, nullptr);
    gpu::ID3D11Texture2D* target = BgraTexture(on_second, 16, 8);
    ASSERT_NE(target, nullptr);
    // Source and target live on different devices, so the copy goes through the handle. It takes
    // no region, so the sizes have to match, here 16 x 8 on both sides.
    EXPECT_EQ(on_second->CopySharedToTexture(handle, target), err::ok);
    EXPECT_EQ(ReadBack(on_second, target, 1, 16, 8), bytes);
    EXPECT_EQ(on_second->CopySharedToTexture(reinterpret_cast<gpu::HANDLE>(0x7777), target), err::failed);
    target->Release();
    shared->Release();
    EXPECT_EQ(on_second->Release(), 0u);
}

// Walks one cache through its age limit step by step. Calling the start T, h1/5 is used at T, T +
// 9999 and T + 20000, h1/6 at T alone and h2/1 at T + 10001. An entry goes when it has been idle
// for more than 10 000 ms.
TEST(SharedTextureCache, EntriesKeyOnHandleAndTickAndAgeOut) {
    compat::manual_clock clock(0xFFFFFFFFull - 5000);  // the tick counter wraps during the test
    compat::scoped_clock_source scoped(clock);
    Decoder dec;
    gpu::ID3D11Texture2D* one = dec.Texture(gpu::DXGI_FORMAT_NV12, 16, 16, nullptr, true);
    gpu::ID3D11Texture2D* two = dec.Texture(gpu::DXGI_FORMAT_NV12, 16, 16, nullptr, true);
    auto handle_of = [](gpu::ID3D11Texture2D* t) {
        gpu::IDXGIResource* r = nullptr;
        t->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(&r));
        gpu::HANDLE h = nullptr;
        r->GetSharedHandle(&h);
        r->Release();
        return h;
    };
    const gpu::HANDLE h1 = handle_of(one), h2 = handle_of(two);
    CSharedTextureCache cache(dec.device);
    gpu::ID3D11Texture2D* out = nullptr;
    // The caller gets a reference of its own while the cache keeps another, so releasing `out`
    // each time leaves the entry in place.
    ASSERT_TRUE(cache.LookupSharedTexture(h1, 5, &out));
    out->Release();
    ASSERT_TRUE(cache.LookupSharedTexture(h1, 6, &out));
    out->Release();
    // A repeat of the first key must find the existing entry and add none, so the count stays at
    // two after three lookups.
    ASSERT_TRUE(cache.LookupSharedTexture(h1, 5, &out));
    out->Release();
    EXPECT_EQ(cache.Count(), 2u) << "one handle with two ticks: two entries";
    // A handle that can't be opened gives false and null and leaves no entry behind, or the next
    // count would be three.
    EXPECT_FALSE(cache.LookupSharedTexture(reinterpret_cast<gpu::HANDLE>(0x9999), 1, &out));
    EXPECT_EQ(out, nullptr);

    // h1/5 is refreshed every 9 999 ms, h1/6 never again: it goes after 10 001 ms.
    clock.advance_ms(9999);
    ASSERT_TRUE(cache.LookupSharedTexture(h1, 5, &out));
    out->Release();
    EXPECT_EQ(cache.Count(), 2u);
    clock.advance_ms(2);
    // One entry goes and one comes: h1/6 is released and h2/1 is added, so the count is two as
    // before.
    ASSERT_TRUE(cache.LookupSharedTexture(h2, 1, &out));
    out->Release();
    EXPECT_EQ(cache.Count(), 2u) << "h1/6 idle 10 001 ms is released at the next lookup";
    clock.advance_ms(9999);
    // h1/5 was last used at T + 9999 and it is now T + 20000, so it is 10 001 ms old as the lookup
    // begins. It stays because being looked up renews it. h2/1 is 9999 ms old and inside the
    // limit.
    ASSERT_TRUE(cache.LookupSharedTexture(h1, 5, &out));
    out->Release();
    EXPECT_EQ(cache.Count(), 2u) << "refreshed before the purge, across the wrap";
    clock.advance_ms(10000);
    cache.PurgeSharedTextures(compat::tick_count());
    EXPECT_EQ(cache.Count(), 1u) << "h2 idle 19 999 ms goes; h1/5 idle exactly 10 000 ms stays";
    clock.advance_ms(1);
    // One more millisecond takes h1/5 from exactly 10 000 to 10 001 ms and over the limit, which
    // pins the comparison as "greater than".
    cache.PurgeSharedTextures(compat::tick_count());
    EXPECT_EQ(cache.Count(), 0u);
    one->Release();
    two->Release();
}

constexpr const char* kClass = "AccelDrawTest";
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

class AccelDrawers : public ::testing::Test {
protected:
    // Runs once before all tests of the fixture. The backend is chosen before the first window is
    // made, and the class must be registered before SetUp creates a window of it.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        // A popup has no caption or border, so window pixel (x, y) is picture pixel (x, y) for the
        // 96 x 64 pictures drawn here.
        window_ = win::create_window(0, kClass, u"accel", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 96, 64, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { win::destroy_window(window_); }

    // Draws one picture 1:1 and reads the window back.
    bool Draw(IDrawContext* c, IDrawPicture* p, const uint8_t* data, int w, int h, win::surface& shown) {
        // The order is fixed: the picture is updated and drawn between BeginDraw and Present, and
        // the window is read after Present, when the result is on it.
        if (c->BeginDraw() != err::ok) return false;
        const OrreryRect clip{0, 0, 96, 64};
        c->SetClipRect(&clip);
        // What `data` points to depends on the picture: pixel bytes for a system-memory picture,
        // an AccelFrameRef for a hardware one.
        p->UpdateData(data);
        const OrreryRect src{0, 0, w, h};
        // Source and destination are the same rectangle, so nothing is scaled and no filtering can
        // blur the comparison.
        p->SetDest(&src, 0, false, false, 255, &src);
        p->Draw();
        return c->Present() == err::ok && win::read_window_pixels(window_, shown);
    }

    win::hwnd window_ = nullptr;
};

// Draws the same bytes twice, once uploaded from memory and once through a pooled frame opened by
// its shared handle, and expects equal windows. The system-memory picture serves as the reference,
// so no expected colours are written down.
TEST_F(AccelDrawers, EqualTheirSystemMemoryTwinsPixelForPixel) {
    const int W = 96, H = 64;
    OrreryRect rect{0, 0, W, H};
    IDrawContext* raw = nullptr;
    ASSERT_TRUE(MakeDrawCtxD3d11(window_, &rect, 0, 0, &raw));
    // Takes over the reference MakeDrawCtxD3d11 handed out without adding one, so `raw` must not
    // be released as well.
    auto c = com_ptr<IDrawContext>::adopt(raw);
    com_ptr<IDrawContextAccel> accel;
    ASSERT_EQ(c.query(IID_IDrawContextAccel, accel), err::ok);

    // A decoder's frames, delivered through the pool.
    Decoder dec;
    // The pool works on the decoder's device, not the draw context's. That is why a picture is
    // passed on as a handle and not as a texture pointer.
    CVideoAccelFrameAllocator_D3d11* pool = CreateVideoAccelFrameAllocator_D3d11(dec.device);
    const int32_t size[2] = {W, H};
    struct Case {
        int32_t format, range;
        gpu::DXGI_FORMAT dxgi;
        size_t bytes;
    };
    // For 96 x 64 an NV12 picture has 9216 bytes and a BGRX one 24 576. NV12 comes twice, to
    // compare the drawers for two range values.
    const Case cases[] = {{drawfmt::nv12, 2, gpu::DXGI_FORMAT_NV12, size_t(W) * H * 3 / 2},
                          {drawfmt::nv12, 0, gpu::DXGI_FORMAT_NV12, size_t(W) * H * 3 / 2},
                          {drawfmt::bgrx32, 0, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, size_t(W) * H * 4}};
    for (const Case& k : cases) {
        std::vector<uint8_t> bytes = Pattern(k.bytes, k.format + k.range);
        // The fourth byte of a BGRX pixel carries no colour. Setting it to 255 keeps pattern bytes
        // out of the alpha channel, as the texture on the hardware side is B8G8R8A8 and has one.
        if (k.format == drawfmt::bgrx32)
            for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
        gpu::ID3D11Texture2D* decoded = dec.Texture(k.dxgi, W, H, &bytes);
        ASSERT_NE(decoded, nullptr);
        IVideoAccelFrame* frame = nullptr;
        ASSERT_EQ(pool->AllocateFrame(decoded, &frame), err::ok);
        ASSERT_TRUE(CopyToAccelFrame(decoded, 0, frame));
        AccelFrameRef ref;
        frame->GetSharedHandle(&ref.handle);
        IAccelFrameInternal* internal = nullptr;
        frame->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal));
        // The handle and the creation tick together are the key of the draw context's texture
        // cache, so both must describe the same frame.
        ref.tick = static_cast<int32_t>(internal->GetCreationTick());
        internal->Release();

        com_ptr<IDrawPicture> system, hardware;
        ASSERT_EQ(c->CreatePicture(k.format, k.range, size, nullptr, 1, 0, system.put()), err::ok);
        ASSERT_EQ(accel->CreateAccelPicture(k.format, k.range, size, nullptr, 3, hardware.put()), err::ok);
        win::surface want, got;
        ASSERT_TRUE(Draw(c.get(), system.get(), bytes.data(), W, H, want));
        ASSERT_TRUE(Draw(c.get(), hardware.get(), reinterpret_cast<const uint8_t*>(&ref), W, H, got));
        int differing = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) differing += want.pixel(x, y) != got.pixel(x, y);
        EXPECT_EQ(differing, 0) << "format " << k.format << " range " << k.range;

        // A handle that cannot be opened: the update succeeds and the last picture stays.
        AccelFrameRef closed{reinterpret_cast<gpu::HANDLE>(0x4242), 1};
        // `got` equalled `want` just before, so comparing with `want` again tells whether the
        // earlier picture is still the one shown.
        ASSERT_TRUE(Draw(c.get(), hardware.get(), reinterpret_cast<const uint8_t*>(&closed), W, H, got));
        int still = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) still += want.pixel(x, y) != got.pixel(x, y);
        EXPECT_EQ(still, 0);
        int32_t state = -1;
        EXPECT_EQ(static_cast<CDrawCtx_D3d11*>(c.get())->GetDeviceState(&state), err::ok);
        EXPECT_EQ(state, d3d11state::drawable);
        // Back to the pool before the next round, so that the second NV12 case gets this frame
        // again with the same handle and tick.
        frame->Release();
        decoded->Release();
    }
    // Three cases leave two entries because both NV12 cases used one pooled frame and so one key.
    // The handle that could not be opened added nothing.
    EXPECT_EQ(static_cast<CDrawCtx_D3d11*>(c.get())->SharedTextures()->Count(), 2u) << "one NV12, one BGRA frame";

    com_ptr<IDrawPicture> none;
    // There is no hardware drawer for I420, and a null out pointer is refused even for a format
    // that has one.
    EXPECT_EQ(accel->CreateAccelPicture(drawfmt::i420, 0, size, nullptr, 0, none.put()), err::invalid_argument);
    EXPECT_EQ(accel->CreateAccelPicture(drawfmt::nv12, 0, size, nullptr, 0, nullptr), err::invalid_argument);
    pool->Release();
}

// The draw context purges its cache when a pass starts: an entry idle for
// 10 001 ms goes at the next BeginDraw, one idle for 10 000 ms stays.
TEST_F(AccelDrawers, APassStartReleasesIdleCacheEntries) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    OrreryRect rect{0, 0, 96, 64};
    IDrawContext* raw = nullptr;
    ASSERT_TRUE(MakeDrawCtxD3d11(window_, &rect, 0, 0, &raw));
    auto c = com_ptr<IDrawContext>::adopt(raw);
    CSharedTextureCache* cache = static_cast<CDrawCtx_D3d11*>(c.get())->SharedTextures();
    ASSERT_NE(cache, nullptr);
    Decoder dec;
    gpu::ID3D11Texture2D* decoded = dec.Texture(gpu::DXGI_FORMAT_NV12, 16, 16, nullptr, true);
    ASSERT_NE(decoded, nullptr);
    gpu::IDXGIResource* resource = nullptr;
    ASSERT_TRUE(gpu::SUCCEEDED(decoded->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(&resource))));
    gpu::HANDLE handle = nullptr;
    resource->GetSharedHandle(&handle);
    resource->Release();
    gpu::ID3D11Texture2D* opened = nullptr;
    // The 7 is just part of the key. The entry's age counts from the clock at this lookup, which
    // reads 1000, so at 11 000 it is exactly 10 000 ms old and still stays.
    ASSERT_TRUE(cache->LookupSharedTexture(handle, 7, &opened));
    opened->Release();
    clock.advance_ms(10000);
    ASSERT_EQ(c->BeginDraw(), err::ok);
    // Nothing is drawn: the pass is closed so that the next BeginDraw can start a new one.
    EXPECT_EQ(c->Present(), err::ok);
    EXPECT_EQ(cache->Count(), 1u);
    clock.advance_ms(1);
    ASSERT_EQ(c->BeginDraw(), err::ok);
    EXPECT_EQ(c->Present(), err::ok);
    EXPECT_EQ(cache->Count(), 0u);
    decoded->Release();
}

}  // namespace

#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/windows/software_device_modules.h"

namespace {

// Checks that each loader finds its module and the expected entry point, that a module marked
// absent can't be loaded, and that the runtime's slot gives a create function that works. The
// modules must be registered before any of the loaders runs.
TEST(SoftwareDeviceModules, TheLoadersHandOutTheSoftwareDevice) {
    ASSERT_TRUE(Orrery::RegisterSoftwareDeviceModules());
    // `absent` points to the flag of the machine model that hides the row's module, so one loop
    // body can switch off a different module in each round.
    struct Row {
        const Orrery::LoaderSpec& spec;
        bool gpu::machine_model::*absent;
        void* entry;
    };
    const Row rows[] = {
        {Orrery::Direct3D11Spec(), &gpu::machine_model::d3d11_absent, reinterpret_cast<void*>(&gpu::D3D11CreateDevice)},
        {Orrery::DxgiSpec(), &gpu::machine_model::dxgi_absent, reinterpret_cast<void*>(&gpu::CreateDXGIFactory)},
        {Orrery::DirectCompositionSpec(), &gpu::machine_model::dcomp_absent,
         reinterpret_cast<void*>(&gpu::DCompositionCreateDevice)},
    };
    for (const Row& row : rows) {
        Orrery::CModuleLoader loader(row.spec);
        ASSERT_TRUE(loader.Load()) << row.spec.modules[0];
        EXPECT_EQ(loader.Entry(0), row.entry) << row.spec.modules[0];
        // Starts from the default model in every round, so just this row's module is missing.
        gpu::machine_model m = gpu::default_machine_model();
        m.*row.absent = true;
        gpu::scoped_machine_model scoped(m);
        // The same loader object has already loaded once. It must look at the machine again and
        // not answer from that first success.
        EXPECT_FALSE(loader.Load()) << row.spec.modules[0] << " marked absent";
    }
    // Through the runtime's slot, as the draw code acquires it.
    Orrery::COrreryRuntime& runtime = Orrery::COrreryRuntime::Instance();
    // Every acquired loader has to be given back to the same slot, as the last line of the test
    // does.
    Orrery::CModuleLoader* d3d11 = runtime.AcquireLoader(Orrery::RuntimeSlot::d3d11_loader);
    ASSERT_NE(d3d11, nullptr);
    auto create = d3d11->EntryAs<gpu::PFN_D3D11_CREATE_DEVICE>(0);
    gpu::ID3D11Device* device = nullptr;
    gpu::ID3D11DeviceContext* context = nullptr;
    const gpu::D3D_FEATURE_LEVEL level = gpu::D3D_FEATURE_LEVEL_11_0;
    ASSERT_EQ(create(nullptr, gpu::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, 7, &device, nullptr, &context),
              gpu::S_OK);
    // The context and device go before the loader, because their code comes from the module the
    // loader stands for.
    context->Release();
    device->Release();
    runtime.ReleaseLoader(Orrery::RuntimeSlot::d3d11_loader, d3d11);
}

}  // namespace
