// Background effects per frame with one and two cores (bench_cores.h), at
// 1280 x 720 and 1920 x 1080,
// each beside libyuv (the ratio anchor):
// - alpha recovery (an I420 frame joined with a format-13 source's alpha
//   plane into a new pooled frame) against I420Copy plus a plane copy;
// - the fixed-mask eraser into the fixed mixer (person blended over a
//   background of the frame's size) against I420Scale (bilinear, the
//   background prepared per frame) plus I420Blend;
// - the fixed-mask eraser into the blur.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bgfx/bench_cores.h"
#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_alpha_recover.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/wiring.h"

namespace {

using namespace Orrery;
namespace gdi = compat::win::gdi;

// A linear congruential generator fills the vector, so one seed gives the same bytes in every run
// and both sides of a comparison can be fed alike. The unsigned multiply wraps, and each byte
// comes from bits 16 to 23 of the new state: seed 1 becomes 1103527590, shifted 16838, so the
// first byte is 198.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

// Copies `bytes` into a new buffer and hangs it on a container with its format and size. The loops
// below build a frame once and send the same one on every pass, so this copy is never timed.
com_ptr<IContainer> Frame(int32_t format, int32_t w, int32_t h, const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    const OrrerySize size{w, h};
    SetFrameBuffer(f.get(), buffer.get());
    SetFrameFormat(f.get(), format);
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 0);
    f->LockStore();
    return f;
}

// A downstream that lets every frame go and counts them.
class counting_input final : public CKplUnknown, public IVideoInput {
public:
    // IVideoInput has to be answered here, with the pointer cast to that base; other ids go to
    // CKplUnknown.
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Both bases declare the reference calls; forwarding them to CKplUnknown gives the object one
    // count whichever interface is held.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer*) override {
        ++frames;
        return err::ok;
    }
    // Compared with state.iterations() after the loop, so a Receive added outside the timed loop
    // would make that check fail.
    int64_t frames = 0;
};

com_ptr<IVideoInput> InputOf(IKplUnknown* element) {
    com_ptr<IVideoInput> input;
    element->QueryInterface(IID_IVideoInput, input.put_void());
    return input;
}

void Connect(IKplUnknown* from, IKplUnknown* to) { Wiring<VideoPins>::Connect(from, to); }

void BM_AlphaRecover(benchmark::State& state) {
    // Made first, so the CPU limit holds before the element exists, and destroyed last, after the
    // locals below are released.
    bgfx_bench::Cores cores(state.range(2));
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    com_ptr<IKplUnknown> recover;
    CVideoAlphaRecover::Create(recover.put());
    com_ptr<IVideoAlphaRecover> own;
    recover->QueryInterface(IID_IVideoAlphaRecover, own.put_void());
    com_ptr<counting_input> sink(new counting_input());
    Connect(recover.get(), static_cast<IVideoInput*>(sink.get()));
    // I420 takes 3/2 bytes a pixel, and the alpha source 5/2 because a full-size alpha plane
    // follows: 1382400 and 2304000 bytes at 1280 x 720.
    auto in = Frame(kFormatI420, w, h, Bytes(size_t(w) * h * 3 / 2, 1));
    auto source = Frame(kFormatI420A, w, h, Bytes(size_t(w) * h * 5 / 2, 2));
    // Set once before the loop, so every timed frame is joined with the same alpha plane.
    own->SetAlphaFrame(source.get());
    com_ptr<IVideoInput> input = InputOf(recover.get());
    for (auto _ : state) input->Receive(in.get());
    // A frame that never reached the sink would make the time look too good, so a mismatch turns
    // the row into an error. It counts on delivery being finished when the loop ends.
    if (sink->frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frame dropped");
    Wiring<VideoPins>::DisconnectAll(recover.get());
}

void BM_Libyuv_I420CopyPlusPlane(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto src = Bytes(size_t(w) * h * 5 / 2, 1);
    std::vector<uint8_t> dst(src.size());
    // Plane offsets follow from the area: U at area, V at 5/4, alpha at 3/2. At 1280 x 720 these
    // are 921600, 1152000 and 1382400.
    const size_t area = size_t(w) * h;
    for (auto _ : state) {
        libyuv::I420Copy(src.data(), w, src.data() + area, w / 2, src.data() + area * 5 / 4, w / 2, dst.data(), w,
                         dst.data() + area, w / 2, dst.data() + area * 5 / 4, w / 2, w, h);
        libyuv::CopyPlane(src.data() + area * 3 / 2, w, dst.data() + area * 3 / 2, w, w, h);
        benchmark::ClobberMemory();
    }
}

gdi::hbitmap MaskBitmap(int w, int h) {
    gdi::bitmap_info info;
    info.header.width = w;
    // A negative height makes the bitmap top-down, so row 0 comes first in memory.
    info.header.height = -h;
    info.header.bit_count = 32;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap == nullptr || pixels == nullptr) return bitmap;
    auto* p = static_cast<uint8_t*>(pixels);
    for (int y = 0; y < h; ++y) {
        // Only the fourth byte of a pixel, its alpha, is written. Both bounds are strict: at width
        // 320, columns 81 to 239 get 255 and the rest 0.
        for (int x = 0; x < w; ++x) p[(y * w + x) * 4 + 3] = (x > w / 4 && x < 3 * w / 4) ? 255 : 0;
    }
    return bitmap;
}

// The fixed-mask eraser in front of `stage`, fed camera frames.
void RunEraserInto(benchmark::State& state, IKplUnknown* stage) {
    bgfx_bench::Cores cores(state.range(2));
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    // The mask is a quarter of the frame each way, 320 x 180 for 1280 x 720, so its size differs
    // from the camera frame's.
    gdi::hbitmap bitmap = MaskBitmap(w / 4, h / 4);
    com_ptr<IKplUnknown> eraser;
    if (CreateVideoBackgroundSillyEraser(bitmap, eraser.put()) != err::ok) {
        state.SkipWithError("no eraser");
        return;
    }
    // The handle goes before the first frame, which relies on the eraser having taken what it
    // needs during creation.
    gdi::delete_object(bitmap);
    com_ptr<counting_input> sink(new counting_input());
    Connect(eraser.get(), stage);
    Connect(stage, static_cast<IVideoInput*>(sink.get()));
    auto camera = Frame(kFormatI420, w, h, Bytes(size_t(w) * h * 3 / 2, 3));
    com_ptr<IVideoInput> input = InputOf(eraser.get());
    for (auto _ : state) input->Receive(camera.get());
    if (sink->frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frame dropped");
    // `stage` belongs to the caller and outlives this function, while the sink and eraser are
    // local, so the links are cut here.
    Wiring<VideoPins>::DisconnectAll(stage);
    Wiring<VideoPins>::DisconnectAll(eraser.get());
}

void BM_EraserThenFixedMixer(benchmark::State& state) {
    com_ptr<IKplUnknown> mixer;
    CVideoBackgroundFixedMixer::Create(mixer.put());
    com_ptr<IVideoBackgroundFixedMixer> fixed;
    mixer->QueryInterface(IID_IVideoBackgroundFixedMixer, fixed.put_void());
    // The background stays 1920 x 1080 in both rows: larger than the camera frame at 720p, equal
    // to it at 1080p.
    auto background = Frame(kFormatI420, 1920, 1080, Bytes(1920 * 1080 * 3 / 2, 4));
    fixed->SetBackground(background.get());
    RunEraserInto(state, mixer.get());
}

void BM_EraserThenBlur(benchmark::State& state) {
    com_ptr<IKplUnknown> blur;
    CVideoBackgroundBlur::Create(blur.put());
    RunEraserInto(state, blur.get());
}

void BM_Libyuv_I420ScalePlusBlend(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto bg = Bytes(1920 * 1080 * 3 / 2, 4);
    const auto fg = Bytes(size_t(w) * h * 3 / 2, 3);
    const auto alpha = Bytes(size_t(w) * h, 5);
    std::vector<uint8_t> scaled(size_t(w) * h * 3 / 2), out(scaled.size());
    const size_t area = size_t(w) * h, bg_area = 1920 * 1080;
    for (auto _ : state) {
        // Scaling sits inside the loop, so its cost is paid per frame; at 1920 x 1080 source and
        // target sizes match and nothing needs resampling.
        libyuv::I420Scale(bg.data(), 1920, bg.data() + bg_area, 960, bg.data() + bg_area * 5 / 4, 960, 1920, 1080,
                          scaled.data(), w, scaled.data() + area, w / 2, scaled.data() + area * 5 / 4, w / 2, w, h,
                          libyuv::kFilterBilinear);
        // Alpha 255 keeps the foreground and 0 the scaled background. One full-size alpha plane
        // serves the chroma planes too.
        libyuv::I420Blend(fg.data(), w, fg.data() + area, w / 2, fg.data() + area * 5 / 4, w / 2, scaled.data(), w,
                          scaled.data() + area, w / 2, scaled.data() + area * 5 / 4, w / 2, alpha.data(), w,
                          out.data(), w, out.data() + area, w / 2, out.data() + area * 5 / 4, w / 2, w, h);
        benchmark::ClobberMemory();
    }
}

// Passes no core count, so only benchmarks that never read state.range(2) may use it.
void Sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 720})->Args({1920, 1080}); }
// Ours with one and two cores (wall-clock time).
void SizesAndCores(benchmark::internal::Benchmark* b) {
    for (int cores : {1, 2}) b->Args({1280, 720, cores})->Args({1920, 1080, cores});
    // Wall-clock time is needed because the main thread's CPU time would leave out work done on
    // worker threads.
    b->ArgNames({"w", "h", "cores"})->UseRealTime();
}

BENCHMARK(BM_AlphaRecover)->Apply(SizesAndCores)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_I420CopyPlusPlane)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraserThenFixedMixer)->Apply(SizesAndCores)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraserThenBlur)->Apply(SizesAndCores)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_I420ScalePlusBlend)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
