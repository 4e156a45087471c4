// Two picture elements per frame on one thread, each beside libyuv (the ratio
// anchor):
// - the screen-share converter taking a new 1920 x 1080 BGRA screen picture
//   with a 64 x 64 colour cursor (stored as upright 24-bit rows, copied into
//   a pooled frame, cursor blended, delivered), against ARGBToRGB24 of the
//   picture plus ARGBBlend of the cursor;
// - the video mixer composing four new 640 x 360 I420 pictures into a
//   1280 x 720 background in trigger mode (the port frames received, the
//   worker woken, the composed frame delivered), against four I420Scale
//   calls into the quadrants.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/as_video_converter.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_mixer.h"

namespace {

using namespace Orrery;

// Builds synthetic screen, cursor and camera frames, pushes them through a real converter or
// mixer, and times the same amount of picture work done by libyuv. The byte generator depends only
// on its seed, so equal seeds give both sides of a pair equal pictures. Delivered frames end in
// counting_input; the mixer benchmark waits on its count because composition happens on a worker
// thread, while the converter benchmark just checks each call's result. Elements live in an inner
// block so that their pointers are released before Uninit on the normal path.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

// The bytes are copied, so callers can pass a temporary vector. The length is set after the copy
// and equals the vector's size.
com_ptr<IMemoryBuffer> MakeBuffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// A downstream that lets every frame go and counts them.
class counting_input final : public CKplUnknown,
                             public IVideoInput,
                             public IVideoInputGuard,
                             private CVideoInputGuard {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // The cast matters: with several bases each interface sits at its own address inside the
        // object, so the pointer must be the one for the requested interface.
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // The public interface method is routed to the privately inherited guard, which supplies the
    // behaviour.
    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Receive(IContainer*) override {
        // Frames can arrive on the mixer's worker while the benchmark thread waits, so the count
        // changes only under the lock.
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        arrived_.notify_all();
        return err::ok;
    }
    // n is a total since construction, not a number of further frames: wait_for(3) returns at once
    // if three have already come. False means ten seconds passed without reaching it.
    bool wait_for(uint64_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate is tested before sleeping and after each wake, so a frame that arrived
        // before the wait began is not missed.
        return arrived_.wait_for(hold, std::chrono::seconds(10), [&] { return count_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    uint64_t count_ = 0;
};

// ------------------------------------------------------------ AS converter

constexpr int32_t kScreenW = 1920, kScreenH = 1080, kCursor = 64;

// The three size pairs and the rectangle all describe the full 1920 x 1080 picture, and the buffer
// has four bytes a pixel, 8,294,400 in all. LockStore is not called here, as the benchmark goes on
// changing an item in this container.
com_ptr<IContainer> MakeScreen() {
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), 1);
    SetASFrameInt_9C24D870(f.get(), 0);
    SetASFrameFormat(f.get(), 2);
    SetContainerSizePairSigned(f.get(), key::as_size, kScreenW, kScreenH);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, kScreenW, kScreenH);
    SetContainerSizePairSigned(f.get(), key::as_source_size, kScreenW, kScreenH);
    const OrreryRect whole{0, 0, kScreenW, kScreenH};
    SetASFrameRect(f.get(), &whole);
    SetASFrameBuffer(f.get(), MakeBuffer(Bytes(size_t{kScreenW} * kScreenH * 4, 1)).get());
    return f;
}

com_ptr<IContainer> MakeCursor() {
    com_ptr<IContainer> f(new CContainer());
    SetFrameInt_62D4F9C0(f.get(), 5);
    SetFrameInt_62BCF985(f.get(), 77);
    SetContainerSizePairSigned(f.get(), key::cursor_hot_spot, 0, 0);
    SetContainerSizePairSigned(f.get(), key::cursor_shape_size, kCursor, kCursor);
    // Bytes per row of the colour picture: 64 pixels of four bytes, 256. It has to agree with the
    // buffer of 16,384 bytes set below.
    SetFrameInt_B2F3410C(f.get(), kCursor * 4);
    SetFrameInt_33A172FE(f.get(), 0);
    SetFrameInt_0AE2E556(f.get(), 32);
    SetContainerSizePairSigned(f.get(), key::cursor_display_size, kCursor, kCursor);
    // With a hot spot of 0, 0 the cursor covers columns 900 to 963 and rows 500 to 563, wholly
    // inside the screen. The libyuv benchmark blends at the same place.
    SetContainerSizePairSigned(f.get(), key::cursor_position, 900, 500);
    // One bit a pixel: 64 / 8 = 8 bytes a row, 512 for the 64 rows, all zero.
    SetFrameBuffer_D4B67E0D(f.get(), MakeBuffer(std::vector<uint8_t>(size_t{kCursor} / 8 * kCursor, 0)).get());
    SetFrameBuffer_A88B0B42(f.get(), MakeBuffer(Bytes(size_t{kCursor} * kCursor * 4, 9)).get());
    return f;
}

void BM_ASConverter_BGRAWithCursor(benchmark::State& state) {
    CContent::Instance(0)->Init();
    {
        com_ptr<IKplUnknown> element;
        if (CASData2VideoFrameConverter::Create(element.put()) != err::ok) {
            state.SkipWithError("no converter");
            return;
        }
        com_ptr<IASInput> input;
        com_ptr<IVideoOutput> output;
        // Input and output are two interfaces of the one element, so what goes in through the
        // first comes out at the sink connected to the second.
        element->QueryInterface(IID_IASInput, input.put_void());
        element->QueryInterface(IID_IVideoOutput, output.put_void());
        com_ptr<counting_input> sink(new counting_input());
        output->Connect(sink.get());
        // Sent once ahead of the loop, so the timed calls carry screen pictures only.
        input->ReceiveCursorData(MakeCursor().get());
        com_ptr<IContainer> screen = MakeScreen();
        // MakeScreen already uses 1 and the loop increments before use, so the first timed picture
        // carries 2 and no id repeats.
        int32_t id = 1;
        for (auto _ : state) {
            // A new picture id: the whole picture is stored and sent again.
            SetASFrameInt_EFBF65FB(screen.get(), ++id);
            // A refused frame ends the run with an error; otherwise the figure would be the cost
            // of a quick refusal.
            if (const ErrorCode code = input->ReceiveASData(screen.get()); code != err::ok) {
                std::fprintf(stderr, "frame refused: %08x\n", static_cast<unsigned>(code));
                state.SkipWithError("frame refused");
                break;
            }
        }
        output->Disconnect();
    }
    CContent::Instance(0)->Uninit();
}

void BM_Libyuv_ARGBToRGB24PlusBlend(benchmark::State& state) {
    // Seeds 1 and 9 are those of MakeScreen and MakeCursor, so the pixels are the same as in the
    // element's run.
    const std::vector<uint8_t> screen = Bytes(size_t{kScreenW} * kScreenH * 4, 1);
    const std::vector<uint8_t> cursor = Bytes(size_t{kCursor} * kCursor * 4, 9);
    std::vector<uint8_t> under(size_t{kCursor} * kCursor * 4);
    std::vector<uint8_t> out(size_t{kScreenW} * kScreenH * 3);
    for (auto _ : state) {
        libyuv::ARGBToRGB24(screen.data(), kScreenW * 4, out.data(), kScreenW * 3, kScreenW, kScreenH);
        // The offset is (500 * 1920 + 900) * 4 = 3,843,600 bytes, the cursor's top left pixel. The
        // result goes to a separate buffer, which leaves the screen unchanged for the next
        // iteration.
        libyuv::ARGBBlend(cursor.data(), kCursor * 4, screen.data() + (size_t{500} * kScreenW + 900) * 4,
                          kScreenW * 4, under.data(), kCursor * 4, kCursor, kCursor);
        benchmark::ClobberMemory();
    }
}

// ------------------------------------------------------------------- mixer

constexpr int32_t kW = 640, kH = 360;

void BM_VideoMixer_FourPictures(benchmark::State& state) {
    compat::manual_clock clock{1'000'000};  // stands still: only triggers compose
    // Declared ahead of the mixer so that the fixed clock is in place when it is created and
    // remains until after it is gone.
    compat::scoped_clock_source use_clock{clock};
    CContent::Instance(0)->Init();
    RegisterPictureElements();
    {
        com_ptr<IVideoMixer> mixer;
        if (CContent::Instance(0)->CreateElement(FactorySlot::VideoMixer, CreateArgs{}, IID_IVideoMixer,
                                                 mixer.put_void()) != err::ok) {
            state.SkipWithError("no mixer");
            return;
        }
        com_ptr<IVideoOutput> output;
        mixer->QueryInterface(IID_IVideoOutput, output.put_void());
        com_ptr<counting_input> sink(new counting_input());
        output->Connect(sink.get());
        // Four tiles of 640 x 360 make 1280 x 720, so this is one I420 picture of 1,382,400 bytes.
        const std::vector<uint8_t> background = Bytes(size_t{4} * kW * kH * 3 / 2, 3);
        mixer->SetBackground(background.data(), 2 * kW, 2 * kH);
        mixer->SetTriggerMode(true);
        std::vector<com_ptr<IVideoMixerInputPort>> ports(4);
        // Two frames a port, alternated, so that every composition is new.
        std::vector<com_ptr<IContainer>> pictures;
        for (int i = 0; i < 4; ++i) {
            mixer->CreateInputPort(ports[i].put());
            VideoMixerLayout layout;
            layout.visible = 1;
            // Ports fill the quadrants row by row: port 1 is top right, port 2 bottom left, and
            // port 3 spans 640 to 1280 across and 360 to 720 down. Right and bottom are exclusive,
            // so neighbours touch without overlapping.
            layout.left = (i % 2) * kW, layout.top = (i / 2) * kH;
            layout.right = layout.left + kW, layout.bottom = layout.top + kH;
            ports[i]->SetLayout(&layout);
        }
        // Frames 0 to 3 form the first set and 4 to 7 the second, one for each port; the seeds 1
        // to 8 make all of them differ.
        for (int i = 0; i < 8; ++i) {
            com_ptr<IContainer> f(new CContainer());
            SetFrameFormat(f.get(), kFormatI420);
            const OrrerySize size{kW, kH};
            SetFrameSize(f.get(), &size);
            SetFrameInt_69DF7BB1(f.get(), 1);
            SetFrameBuffer(f.get(), MakeBuffer(Bytes(size_t{kW} * kH * 3 / 2, static_cast<uint32_t>(i + 1))).get());
            f->LockStore();
            pictures.push_back(f);
        }
        // Started only when the background, trigger mode, ports and layouts are in place, so the
        // first composition already has its final arrangement.
        mixer->Start();
        uint64_t n = 0;
        for (auto _ : state) {
            // Equal ports: the front one (port 0) drives, so it receives last.
            const size_t set = (n & 1) * 4;
            for (int p = 3; p >= 0; --p) ports[p]->Receive(pictures[set + p].get());
            // Each round waits for its own composition before sending more, so the time runs from
            // the first Receive to delivery and rounds do not pile up. This relies on one delivery
            // a round; extra ones would let later waits return early.
            if (!sink->wait_for(++n)) {
                state.SkipWithError("no composition");
                break;
            }
        }
        // The mixer is stopped while its sink is still connected, and the connection is undone
        // afterwards.
        mixer->Stop();
        output->Disconnect();
    }
    CContent::Instance(0)->Uninit();
}

void BM_Libyuv_FourI420Scale(benchmark::State& state) {
    std::vector<uint8_t> out(size_t{4} * kW * kH * 3 / 2);
    std::vector<std::vector<uint8_t>> pictures;
    // Seeds 1 to 4 repeat the pictures of the mixer's first set.
    for (int i = 0; i < 4; ++i) pictures.push_back(Bytes(size_t{kW} * kH * 3 / 2, static_cast<uint32_t>(i + 1)));
    const int32_t W = 2 * kW, H = 2 * kH;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            const uint8_t* s = pictures[i].data();
            const int32_t x = (i % 2) * kW, y = (i / 2) * kH;
            // Worked for i = 3, with x = 640 and y = 360: luma starts at 360 * 1280 + 640 =
            // 461,440, U at 921,600 + 180 * 640 + 320 = 1,037,120, and V 230,400 bytes after U.
            uint8_t* dy = out.data() + size_t(y) * W + x;
            uint8_t* du = out.data() + size_t(W) * H + size_t(y / 2) * (W / 2) + x / 2;
            uint8_t* dv = du + size_t(W) * H / 4;
            // Source and target are both 640 x 360, so the pictures are placed without a change of
            // size, as in the mixer's layout.
            libyuv::I420Scale(s, kW, s + kW * kH, kW / 2, s + kW * kH * 5 / 4, kW / 2, kW, kH, dy, W, du, W / 2, dv,
                              W / 2, kW, kH, libyuv::kFilterBilinear);
        }
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_ASConverter_BGRAWithCursor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_ARGBToRGB24PlusBlend)->Unit(benchmark::kMicrosecond);
// Real time is needed here: the composing runs on the worker while this thread sleeps in wait_for,
// and the CPU time of the calling thread would leave that work out.
BENCHMARK(BM_VideoMixer_FourPictures)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Libyuv_FourI420Scale)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
