// Media services per 1080p frame, one thread of the caller: the video
// coordinator scaling into a 1280x720 limit (its aspect-keeping path) beside
// libyuv's I420Scale (bilinear) and libswscale (bicubic), cropping a 1280x720
// valid rect beside libyuv's I420Copy; the media player's NV12 to I420
// conversion beside libyuv's NV12ToI420.
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/media/media_elements.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace {

using namespace Orrery;

// Both sizes are 16:9 (1920 / 1280 = 1080 / 720 = 1.5), so fitting the frame into the limit with
// its aspect kept gives the full 1280x720, the same output size the library calls are given.
constexpr int W = 1920, H = 1080, TW = 1280, TH = 720;

// The fixed seed makes each call return the same bytes, so the benchmarks that are compared read
// identical pictures.
std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A downstream input limited to 1280 x 720 that drops what it gets.
class LimitedSink : public CKplUnknown, public IVideoInput, public IVideoInputQuery {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // IKplUnknown is answered through the IVideoInput base, so both ids lead to the same
        // pointer; IVideoInputQuery needs its own cast because it is a different base subobject.
        if (iid == IID_IKplUnknown || iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IVideoInputQuery) return Answer(static_cast<IVideoInputQuery*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Returns without touching the frame, so the sink adds next to nothing to the measured time.
    ErrorCode Receive(IContainer*) override { return err::ok; }
    // Width goes first, then height.
    ErrorCode QueryLimits(uint32_t limits[2]) override {
        limits[0] = TW;
        limits[1] = TH;
        return err::ok;
    }
};

// The coordinator with a 1080p frame whose valid rect is `rect`.
void coordinator(benchmark::State& state, OrreryRect rect) {
    GContent* content = CContent::Instance(0);
    RegisterMediaElements();
    content->Init();
    {
        // This block closes before Uninit, so the com_ptrs let go of the element, sink, buffer and
        // frame while the content is still initialised.
        com_ptr<IKplUnknown> element;
        content->CreateElement(FactorySlot::VideoCoordinator, CreateArgs{}, IID_IKplUnknown, element.put_void());
        com_ptr<IVideoInput> input;
        com_ptr<IVideoOutput> output;
        element->QueryInterface(IID_IVideoInput, input.put_void());
        element->QueryInterface(IID_IVideoOutput, output.put_void());
        com_ptr<LimitedSink> sink(new LimitedSink());
        // Connected before the first frame goes in, as the sink's limits are what the coordinator
        // has to scale to.
        output->Connect(sink.get());
        com_ptr<IMemoryBufferAllocator> allocator;
        content->CreateMemoryBufferAllocator(true, 64, allocator.put());
        com_ptr<IMemoryBuffer> buffer;
        allocator->Alloc(W * H * 3 / 2, buffer.put());
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        const std::vector<uint8_t> pixels = Noise(W * H * 3 / 2);
        std::memcpy(data, pixels.data(), pixels.size());
        // The bytes were written through the raw pointer, so the buffer has to be told how many of
        // them are valid.
        buffer->SetLength(W * H * 3 / 2);
        com_ptr<IContainer> frame;
        content->CreateContainer(frame.put());
        const OrrerySize size{W, H};
        SetFrameBuffer(frame.get(), buffer.get());
        SetFrameFormat(frame.get(), kFormatI420);
        SetFrameSize(frame.get(), &size);
        SetFrameRect(frame.get(), &rect);
        // One frame with one timestamp is built here and sent again on each pass, which keeps its
        // making out of the timing.
        frame->SetInt32(key::video_timestamp, 1);
        for (auto _ : state) benchmark::DoNotOptimize(input->Receive(frame.get()));
        // The com_ptrs are destroyed in reverse order, the sink's before the output's, so the link
        // between the two is cut by hand first.
        output->Disconnect();
    }
    content->Uninit();
    // One item is one frame, so the reported items per second read as frames per second.
    state.SetItemsProcessed(state.iterations());
}

void coordinator_scale(benchmark::State& state) { coordinator(state, {0, 0, W, H}); }
// The rect is x, y, width, height, centred in the frame: (1920 - 1280) / 2 = 320 and (1080 - 720)
// / 2 = 180. It already meets the sink's limit, so no scaling is called for and the plain copy in
// libyuv_crop is its match.
void coordinator_crop(benchmark::State& state) { coordinator(state, {320, 180, TW, TH}); }

void libyuv_scale(benchmark::State& state) {
    const std::vector<uint8_t> in = Noise(W * H * 3 / 2);
    // The smaller picture has its U plane at 921600 and its V plane at 1152000, and ends at
    // 1382400 bytes.
    std::vector<uint8_t> out(TW * TH * 3 / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(libyuv::I420Scale(in.data(), W, in.data() + W * H, W / 2, in.data() + W * H * 5 / 4,
                                                   W / 2, W, H, out.data(), TW, out.data() + TW * TH, TW / 2,
                                                   out.data() + TW * TH * 5 / 4, TW / 2, TW, TH,
                                                   libyuv::kFilterBilinear));
    }
    state.SetItemsProcessed(state.iterations());
}

void swscale_scale(benchmark::State& state) {
    const std::vector<uint8_t> in = Noise(W * H * 3 / 2);
    std::vector<uint8_t> out(TW * TH * 3 / 2);
    // Made once, outside the loop: setting up a context computes the filter tables, which would
    // otherwise swamp the time per frame.
    SwsContext* c = sws_getContext(W, H, AV_PIX_FMT_YUV420P, TW, TH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
    const uint8_t* sp[3] = {in.data(), in.data() + W * H, in.data() + W * H * 5 / 4};
    const int ss[3] = {W, W / 2, W / 2};
    uint8_t* dp[3] = {out.data(), out.data() + TW * TH, out.data() + TW * TH * 5 / 4};
    const int ds[3] = {TW, TW / 2, TW / 2};
    // Slice start 0 with height H hands over the whole picture in a single call.
    for (auto _ : state) benchmark::DoNotOptimize(sws_scale(c, sp, ss, 0, H, dp, ds));
    sws_freeContext(c);
    state.SetItemsProcessed(state.iterations());
}

void libyuv_crop(benchmark::State& state) {
    const std::vector<uint8_t> in = Noise(W * H * 3 / 2);
    std::vector<uint8_t> out(TW * TH * 3 / 2);
    // Cropping only moves the start pointers: the strides stay those of the full frame, so each
    // row steps over the part outside the rect. The Y offset is 180 * 1920 + 320 = 345920. Chroma
    // halves both coordinates, 90 * 960 + 160 = 86560 into each plane, which is exact only because
    // 320 and 180 are even.
    const uint8_t* y = in.data() + 180 * W + 320;
    const uint8_t* u = in.data() + W * H + 90 * (W / 2) + 160;
    const uint8_t* v = in.data() + W * H * 5 / 4 + 90 * (W / 2) + 160;
    for (auto _ : state) {
        benchmark::DoNotOptimize(libyuv::I420Copy(y, W, u, W / 2, v, W / 2, out.data(), TW, out.data() + TW * TH,
                                                  TW / 2, out.data() + TW * TH * 5 / 4, TW / 2, TW, TH));
    }
    state.SetItemsProcessed(state.iterations());
}

void process_nv12(benchmark::State& state) {
    CContent::Instance(0)->Init();
    {
        const std::vector<uint8_t> in = Noise(W * H * 3 / 2);
        std::vector<uint8_t> out(W * H * 3 / 2);
        // Lives in the inner block so that it is destroyed before Uninit.
        CVideoProcess process;
        for (auto _ : state) {
            // NV12 keeps U and V interleaved in one plane after Y. A chroma row holds 960 pairs,
            // 1920 bytes, so the single source stride W serves both planes; the output has
            // separate U and V planes of stride W / 2.
            benchmark::DoNotOptimize(process.ConvertColor_500_800(in.data(), in.data() + W * H, W, out.data(),
                                                                  out.data() + W * H, out.data() + W * H * 5 / 4, W,
                                                                  W / 2, W, H));
        }
    }
    CContent::Instance(0)->Uninit();
    state.SetItemsProcessed(state.iterations());
}

void libyuv_nv12(benchmark::State& state) {
    const std::vector<uint8_t> in = Noise(W * H * 3 / 2);
    std::vector<uint8_t> out(W * H * 3 / 2);
    for (auto _ : state) {
        // Here the source stride is passed twice, once for each plane, with the same value as
        // above.
        benchmark::DoNotOptimize(libyuv::NV12ToI420(in.data(), W, in.data() + W * H, W, out.data(), W,
                                                    out.data() + W * H, W / 2, out.data() + W * H * 5 / 4, W / 2, W,
                                                    H));
    }
    state.SetItemsProcessed(state.iterations());
}

// Each media path is registered just before the library calls it is compared with, so they stand
// together in the report.
BENCHMARK(coordinator_scale)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_scale)->Unit(benchmark::kMicrosecond);
BENCHMARK(swscale_scale)->Unit(benchmark::kMicrosecond);
BENCHMARK(coordinator_crop)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_crop)->Unit(benchmark::kMicrosecond);
BENCHMARK(process_nv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_nv12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
