// Background elements per frame, one thread of the caller:
// - the replacer's black frame (slot 39 without its engine) at 720p and
//   1080p, beside libyuv's I420Rect filling a picture of that size;
// - the extractor (slot 38) with a key set, over the video-processing
//   library, on a noise picture (no screen in it: the extraction finds no key
//   region and converts the picture through), beside libyuv's I420Copy of the
//   frame; extractor_bench.cpp times it composing a green screen.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <random>
#include <vector>

#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace {

using namespace Orrery;

// Times a background element as one stage of a pipeline: Element creates it through CContent and
// connects its output to a Discard, which accepts each frame and drops it, and the loop hands the
// same prepared Frame to the element's input again and again. CContent must be initialised and the
// elements registered before one is created, and Uninit closes each run. The libyuv benchmarks
// fill or copy a plain buffer of the same picture size for comparison.
class Discard final : public CKplUnknown, public IVideoInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Both overrides forward to CKplUnknown, so references taken through either base class share
    // one count.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer*) override { return err::ok; }
};

com_ptr<IContainer> Frame(int w, int h) {
    // Planar 4:2:0 needs one byte per pixel for luma and a quarter of that for each chroma plane:
    // 1280x720 gives 921600 * 3 / 2 = 1382400 bytes.
    const uint32_t bytes = static_cast<uint32_t>(w * h * 3 / 2);
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(bytes, 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // The fixed seed gives the same noise in every run, so results from different runs compare.
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(rng());
    buffer->SetLength(bytes);
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), 1);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 0);
    SetFrameBuffer(f.get(), buffer.get());
    // The store is locked last, once the format, size and buffer are set; a new attribute belongs
    // above this call.
    f->LockStore();
    return f;
}

// Creates the element in own, then asks that same object for its output and input sides. The iid
// must be the one of Interface, since put_void passes the pointer untyped. The caller keeps own
// for settings such as the key colour and feeds frames through the returned input.
template <class Interface>
com_ptr<IVideoInput> Element(FactorySlot slot, const CreateArgs& args, const IID& iid, com_ptr<Interface>* own,
                             Discard* sink) {
    CContent::Instance(0)->CreateElement(slot, args, iid, own->put_void());
    com_ptr<IVideoOutput> output;
    com_ptr<IVideoInput> input;
    own->query(IID_IVideoOutput, output);
    own->query(IID_IVideoInput, input);
    output->Connect(sink);
    return input;
}

void BM_BlackFrame(benchmark::State& state) {
    CContent::Instance(0)->Init();
    RegisterBackgroundElements();
    com_ptr<Discard> sink(new Discard());
    com_ptr<IVideoBackgroundReplacer> replacer;
    CreateArgs args;
    args.ints[0] = 1;
    auto input = Element(FactorySlot::VideoBackgroundReplacer, args, IID_IVideoBackgroundReplacer, &replacer,
                         sink.get());
    auto frame = Frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) input->Receive(frame.get());
    // Both references to the element are dropped by hand, because the smart pointers would
    // otherwise release them at the end of the scope, after Uninit.
    input = nullptr;
    replacer = nullptr;
    CContent::Instance(0)->Uninit();
}
BENCHMARK(BM_BlackFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420Rect(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // Widening w first makes the whole product size_t arithmetic.
    std::vector<uint8_t> picture(size_t(w) * h * 3 / 2);
    for (auto _ : state) {
        // The U plane starts at w * h and the V plane a quarter picture later, at w * h * 5 / 4:
        // for 1280x720 these are 921600 and 1152000. Luma 0 with both chroma values at the neutral
        // 128 is black.
        libyuv::I420Rect(picture.data(), w, picture.data() + w * h, w / 2, picture.data() + w * h * 5 / 4, w / 2, 0,
                         0, w, h, 0, 128, 128);
        benchmark::DoNotOptimize(picture.data());
    }
}
BENCHMARK(BM_LibyuvI420Rect)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_ExtractorFramePath(benchmark::State& state) {
    CContent::Instance(0)->Init();
    RegisterBackgroundElements();
    com_ptr<Discard> sink(new Discard());
    com_ptr<IVideoBackgroundExtractor> extractor;
    auto input = Element(FactorySlot::VideoBackgroundExtractor, {}, IID_IVideoBackgroundExtractor, &extractor,
                         sink.get());
    BackgroundColorKey key{0, {30, 190, 60}, 255};
    // The key is set once, before the first frame, so the loop times Receive alone.
    extractor->SetKeyColor(&key);
    auto frame = Frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) input->Receive(frame.get());
    input = nullptr;
    extractor = nullptr;
    CContent::Instance(0)->Uninit();
}
BENCHMARK(BM_ExtractorFramePath)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420Copy(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // Both vectors are written when they are built, so the first touch of their memory is not in
    // the measured time.
    std::vector<uint8_t> a(size_t(w) * h * 3 / 2, 7), b(a.size());
    for (auto _ : state) {
        // All three planes are copied; at 1920x1080 that is 3110400 bytes per iteration.
        libyuv::I420Copy(a.data(), w, a.data() + w * h, w / 2, a.data() + w * h * 5 / 4, w / 2, b.data(), w,
                         b.data() + w * h, w / 2, b.data() + w * h * 5 / 4, w / 2, w, h);
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_LibyuvI420Copy)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
