// The background extractor (slot 38) per frame on the real library, at
// 1280 x 720 and 1920 x 1080, with the machine's cores limited to one and to
// two (the process's CPU affinity, which the extraction's stripes follow),
// wall-clock time: a noisy green screen with an ellipse in front of it, the
// key detected from the first frame, a background picture of the frame's
// size. Beside it OpenCV's chroma-key pipeline from I420 to I420
// (opencv_chroma_key.py: cvtColor, inRange, GaussianBlur, blendLinear) with
// one and two threads. The goal: 30 frames a second at 720p on two cores.
//
// The OpenCL row: the same extractor with SetOpenCL(true) over the runtime's
// OpenCL binding on PoCL's processor device (this program keeps a private
// registry with "VmkDevicePolicy" = "any" and its own PoCL cache), timed once
// the platform is ready and ten frames have warmed the kernels (fifteen frames
// are timed: see the slow-launch rule at the row). PoCL stands
// in for a GPU here; its figures say what the hand-over costs on a
// processor, not what a GPU would do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bgfx/bench_cores.h"
#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/runtime.h"
#include "compat/registry/registry.h"
#include "vpp/opencl/platform.h"

namespace {

using namespace Orrery;

class Keep final : public CKplUnknown, public IVideoInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer* frame) override {
        last = frame;
        return err::ok;
    }
    IContainer* last = nullptr;  // compared only, never read
};

com_ptr<IContainer> Frame(int32_t format, int32_t w, int32_t h, const std::vector<uint8_t>& bytes) {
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
    SetFrameInt_69DF7BB1(f.get(), 0);
    SetFrameBuffer(f.get(), buffer.get());
    f->LockStore();
    return f;
}

// The green screen in I420 (BT.601 studio range): key R 40, G 180, B 50 with
// noise, an ellipse of R 200, G 60, B 90 in front of it.
std::vector<uint8_t> GreenScreen(int32_t w, int32_t h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> jitter(-6, 6);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double dx = (x - w / 2.0) / (0.2 * w), dy = (y - 0.7 * h) / (0.5 * h);
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            if (dx * dx + dy * dy < 1) {
                p[0] = 200, p[1] = 60, p[2] = 90;
            } else {
                p[0] = static_cast<uint8_t>(40 + jitter(rng));
                p[1] = static_cast<uint8_t>(180 + jitter(rng));
                p[2] = static_cast<uint8_t>(50 + jitter(rng));
            }
        }
    }
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
    uint8_t* u = i420.data() + size_t(w) * h;
    uint8_t* v = u + size_t(w / 2) * (h / 2);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            i420[size_t(y) * w + x] = static_cast<uint8_t>(16 + (66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256);
            if ((x | y) & 1) continue;
            const size_t c = size_t(y / 2) * (w / 2) + x / 2;
            u[c] = static_cast<uint8_t>(128 + (-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) / 256);
            v[c] = static_cast<uint8_t>(128 + (112 * p[0] - 94 * p[1] - 18 * p[2] + 128) / 256);
        }
    }
    return i420;
}

// Waits up to a minute for the runtime's OpenCL platform; false when it
// never gets ready (no device).
bool OpenClReady() {
    CRvcVmkWrapper* binding = COrreryRuntime::Instance().AcquireRvcVmkWrapper();
    if (binding == nullptr) return false;
    auto* platform = static_cast<ns_vmk::vmkPlatform*>(binding->Platform());
    bool ready = false;
    for (int i = 0; i < 600 && platform != nullptr && !(ready = platform->IsReady() == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding);
    return ready;
}

void Extract(benchmark::State& state, bool opencl) {
    const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    bgfx_bench::Cores cores(state.range(2));
    CContent::Instance(0)->Init();
    RegisterBackgroundElements();
    {
        com_ptr<Keep> sink(new Keep());
        com_ptr<IVideoBackgroundExtractor> extractor;
        CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundExtractor, {}, IID_IVideoBackgroundExtractor,
                                             extractor.put_void());
        com_ptr<IVideoOutput> output;
        com_ptr<IVideoInput> input, background;
        extractor.query(IID_IVideoOutput, output);
        extractor.query(IID_IVideoInput, input);
        output->Connect(sink.get());
        if (opencl) extractor->SetOpenCL(true);
        extractor->SetKeyColor(nullptr);
        extractor->GetBackgroundInput(background.put());
        std::vector<uint8_t> blue(size_t(w) * h * 4);
        for (size_t i = 0; i < blue.size(); i += 4) blue[i] = 200, blue[i + 1] = 40, blue[i + 2] = 40, blue[i + 3] = 255;
        background->Receive(Frame(10, w, h, blue).get());
        auto frame = Frame(1, w, h, GreenScreen(w, h));
        input->Receive(frame.get());
        if (sink->last == frame.get()) state.SkipWithError("the extractor passed the camera frame");
        if (opencl) {
            if (!OpenClReady()) state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
            for (int i = 0; i < 10; ++i) input->Receive(frame.get());
        }
        for (auto _ : state) input->Receive(frame.get());
        if (sink->last == frame.get()) state.SkipWithError("the extractor stopped composing");
        output->Disconnect();
    }
    CContent::Instance(0)->Uninit();
}

void Extractor(benchmark::State& state) { Extract(state, false); }
void ExtractorOnPoCL(benchmark::State& state) { Extract(state, true); }

// Seconds a call of OpenCV's pipeline takes, as opencv_chroma_key.py measures it.
void OpenCvChromaKey(benchmark::State& state) {
    const std::string cmd = std::string("/usr/bin/python3 ") + BGFX_OPENCV_CHROMA_KEY + " " +
                            std::to_string(state.range(0)) + " " + std::to_string(state.range(1)) + " " +
                            std::to_string(state.range(2));
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1;
        if (p != nullptr) {
            if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
            if (pclose(p) != 0) seconds = -1;
        }
        if (seconds < 0) {
            state.SkipWithError("python3-opencv failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int cores : {1, 2}) b->Args({1280, 720, cores})->Args({1920, 1080, cores});
    b->ArgNames({"w", "h", "cores"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Extractor)->Apply(Sizes)->UseRealTime();
// Fifteen frames after the ten of the warm-up: the layer leaves the device
// once a kernel has taken 15 ms or more more than 30 times in a row, which
// PoCL's do at these sizes; later frames would be the processor path's.
BENCHMARK(ExtractorOnPoCL)->Apply(Sizes)->UseRealTime()->Iterations(15);
BENCHMARK(OpenCvChromaKey)->Apply(Sizes)->UseManualTime()->Iterations(1);

// A private registry asking for any OpenCL device, and a PoCL cache of this
// run, before the runtime makes its OpenCL platform.
int main(int argc, char** argv) {
    char pattern[] = "/tmp/extractor_bench_XXXXXX";
    const std::string folder = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("POCL_CACHE_DIR", (folder + "/pocl").c_str(), 1);
    std::filesystem::create_directories(folder + "/config");
    std::filesystem::create_directories(folder + "/pocl");
    {
        compat::registry::key key;
        key.create(compat::registry::root{}, "Software\\Tarnweb");
        key.set_string("VmkDevicePolicy", u"any");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
