// Analysis elements per frame, one thread of the caller: the NDI render's
// video path (CConvert2I420 at 1280 x 720 from NV12, YUY2 and BGRA) beside
// libyuv's NV12ToI420, YUY2ToI420 and ARGBToI420; the pass-through cost of a
// 1080p frame through the idle filter and through the face detector,
// gesture and Tessel elements without their module, beside libyuv's
// I420Copy of that frame.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <random>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/analysis_elements.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"
#include "orrery/orrery/source/elements/video_hand_gesture.h"
#include "orrery/orrery/source/elements/video_tessel_splitter.h"

namespace {

using namespace Orrery;

// Prepares noise pictures and frames outside the timed loops, then measures either one conversion
// or one Receive call per iteration. The generator's seed is fixed, so an element and its libyuv
// counterpart work on the same bytes in every run. The graph benchmarks bring the shared CContent
// instance up with Init before they create elements and take it down with Uninit at the end. In
// the pass-through case a frame enters at the element's IVideoInput and leaves through its
// IVideoOutput to a sink that ignores it.
std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Wraps a copy of the bytes in a container, so the source vector may die afterwards. The bytes
// must already have the layout and size that format, w and h call for; nothing here checks that.
com_ptr<IContainer> Frame(int32_t format, int w, int h, const std::vector<uint8_t>& bytes, int32_t stamp = 1) {
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), format);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), stamp);
    SetFrameBuffer(f.get(), buffer.get());
    // Follows the last setter; a new attribute belongs above this call.
    f->LockStore();
    return f;
}

// Ends the chain at almost no cost: Receive returns ok without looking at the frame, so the figure
// is the element's own work plus one virtual call.
class NullSink : public CKplUnknown, public IVideoInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // Both ids get the same IVideoInput pointer, so the object shows one identity whichever is
        // asked for.
        if (iid == IID_IKplUnknown || iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer*) override { return err::ok; }
};

// Has no reference count and lives on the stack of pass_through, declared ahead of the element's
// pointer so that it is still there when input is reset.
class QuietSink : public IVideoHandGestureSink {
public:
    void OnHandGesture(int32_t) override {}
};

constexpr int NW = 1280, NH = 720;

void ndi_convert(benchmark::State& state, int32_t format, size_t bytes) {
    CContent::Instance(0)->Init();
    const auto picture = Noise(bytes);
    auto frame = Frame(format, NW, NH, picture);
    CConvert2I420 converter("bench.convert");
    for (auto _ : state) {
        // A fresh pointer each time, so the converted frame is released at the end of the
        // iteration and that release is timed too.
        com_ptr<IContainer> out;
        converter.Convert(frame.get(), 0, true, out.put());
        benchmark::DoNotOptimize(out.get());
    }
    CContent::Instance(0)->Uninit();
}

void libyuv_convert(benchmark::State& state, int32_t format, size_t bytes) {
    const auto picture = Noise(bytes);
    // I420 takes one and a half bytes a pixel: 1280 x 720 gives 1,382,400. Y fills the first
    // 921,600, U starts there, and V starts at 1,152,000.
    std::vector<uint8_t> out(NW * NH * 3 / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + NW * NH;
    uint8_t* v = u + NW * NH / 4;
    for (auto _ : state) {
        if (format == kFormatNV12) {
            // The chroma stride equals the full width, since a row holds 640 interleaved U and V
            // pairs of two bytes.
            libyuv::NV12ToI420(picture.data(), NW, picture.data() + NW * NH, NW, y, NW, u, NW / 2, v, NW / 2, NW, NH);
        } else if (format == kFormatYUY2) {
            libyuv::YUY2ToI420(picture.data(), NW * 2, y, NW, u, NW / 2, v, NW / 2, NW, NH);
        } else {
            // libyuv names ARGB after the little-endian word; in memory the order is B, G, R, A,
            // which is the BGRA picture's layout.
            libyuv::ARGBToI420(picture.data(), NW * 4, y, NW, u, NW / 2, v, NW / 2, NW, NH);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The last argument is the picture's byte count and must fit the format: 1.5 bytes a pixel for
// NV12, 2 for YUY2 and 4 for BGRA. A smaller count would let the conversions read past the noise.
BENCHMARK_CAPTURE(ndi_convert, nv12, kFormatNV12, NW * NH * 3 / 2);
BENCHMARK_CAPTURE(libyuv_convert, nv12, kFormatNV12, NW * NH * 3 / 2);
BENCHMARK_CAPTURE(ndi_convert, yuy2, kFormatYUY2, NW * NH * 2);
BENCHMARK_CAPTURE(libyuv_convert, yuy2, kFormatYUY2, NW * NH * 2);
BENCHMARK_CAPTURE(ndi_convert, bgra, kFormatBGRA32, NW * NH * 4);
BENCHMARK_CAPTURE(libyuv_convert, bgra, kFormatBGRA32, NW * NH * 4);

constexpr int W = 1920, H = 1080;

void pass_through(benchmark::State& state, FactorySlot slot) {
    CContent::Instance(0)->Init();
    RegisterAnalysisElements();
    QuietSink gestures;
    CreateArgs args;
    args.pointers[0] = &gestures;
    // The first pointer argument carries the gesture sink for the other slots; this slot is
    // created with null there.
    if (slot == FactorySlot::VideoSmartGalleryViewSplitter) args.pointers[0] = nullptr;
    com_ptr<IVideoInput> input;
    CContent::Instance(0)->CreateElement(slot, args, IID_IVideoInput, reinterpret_cast<void**>(input.put()));
    com_ptr<IVideoOutput> output;
    NullSink* sink = new NullSink();
    // The benchmark holds its own reference, so the sink outlives the connection and is let go
    // only after Disconnect.
    sink->AddRef();
    // output stays null when the element or its output interface is not available, which is why
    // Disconnect is guarded below.
    if (input && input->QueryInterface(IID_IVideoOutput, reinterpret_cast<void**>(output.put())) == err::ok) {
        output->Connect(sink);
    }
    auto frame = Frame(kFormatI420, W, H, Noise(W * H * 3 / 2));
    // The same frame goes in each time, so building it costs nothing inside the loop.
    for (auto _ : state) benchmark::DoNotOptimize(input->Receive(frame.get()));
    if (output) output->Disconnect();
    input.reset();
    sink->Release();
    CContent::Instance(0)->Uninit();
}

void i420_copy(benchmark::State& state) {
    const auto picture = Noise(W * H * 3 / 2);
    std::vector<uint8_t> out(picture.size());
    for (auto _ : state) {
        // For 1920 x 1080 the U plane starts at byte 2,073,600 and V at 2,592,000, a quarter of
        // the luma size further on; chroma rows are 960 bytes.
        libyuv::I420Copy(picture.data(), W, picture.data() + W * H, W / 2, picture.data() + W * H * 5 / 4, W / 2,
                         out.data(), W, out.data() + W * H, W / 2, out.data() + W * H * 5 / 4, W / 2, W, H);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK_CAPTURE(pass_through, idle_filter, FactorySlot::VideoFilter);
BENCHMARK_CAPTURE(pass_through, gesture_without_module, FactorySlot::VideoHandGestureRecognitionLum);
BENCHMARK_CAPTURE(pass_through, tessel_without_module, FactorySlot::VideoSmartGalleryViewSplitter);
BENCHMARK(i420_copy);

}  // namespace

BENCHMARK_MAIN();
