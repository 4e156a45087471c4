// The gesture recognisers (reports on change only, frames passed at once
// while the worker is slow, the library form never reporting) and the Tessel
// splitter (pins, crops, the status callback, the rate window, the snapshot).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/analysis_elements.h"
#include "orrery/orrery/source/elements/video_hand_gesture.h"
#include "orrery/orrery/source/elements/video_tessel_splitter.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using namespace lum_test;
using element_test::recording_input;

// Waits (at most 20 s) until `done` holds.
template <class Done>
bool Eventually(Done done) {
    // The predicate is tested before the clock, so it runs at least once and a condition that
    // already holds returns without sleeping. The deadline is looked at only between calls, so a
    // predicate that blocks is not interrupted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gestures arrive on the recogniser's worker thread while the test thread reads them, so both
// methods take the lock. Gestures() returns a copy, which the test can compare after the lock is
// released.
class RecordingSink final : public IVideoHandGestureSink {
public:
    void OnHandGesture(int32_t gesture) override {
        std::lock_guard<std::mutex> hold(lock_);
        gestures_.push_back(gesture);
    }
    std::vector<int32_t> Gestures() {
        std::lock_guard<std::mutex> hold(lock_);
        return gestures_;
    }

private:
    std::mutex lock_;
    std::vector<int32_t> gestures_;
};

// Shared fixture for the gesture and Tessel tests. It puts RecordingVpp in place after the base
// runtime is up and takes it out again before the base runtime goes down.
class Analysis : public LumRuntime {
protected:
    void SetUp() override {
        LumRuntime::SetUp();
        RegisterAnalysisElements();
        RecordingVpp::Instance().Install();
    }
    void TearDown() override {
        RecordingVpp::Instance().Uninstall();
        LumRuntime::TearDown();
    }
    // Builds the recogniser for the given slot with its sink in pointers[0], then connects a
    // recording input behind it so the test can look at the frames passed on. The sink goes in as
    // a plain pointer, so it must outlive the returned element; the tests declare it first for
    // that reason.
    com_ptr<IVideoInput> MakeGesture(FactorySlot slot, IVideoHandGestureSink* sink, com_ptr<recording_input>& out) {
        CreateArgs args;
        args.pointers[0] = sink;
        com_ptr<IVideoInput> input;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(slot, args, IID_IVideoInput,
                                                       reinterpret_cast<void**>(input.put())),
                  err::ok);
        out = recording_input::make();
        com_ptr<IVideoOutput> output;
        input->QueryInterface(IID_IVideoOutput, reinterpret_cast<void**>(output.put()));
        EXPECT_EQ(output->Connect(out.get()), err::ok);
        return input;
    }
};

TEST_F(Analysis, GestureIsReportedOnlyWhenItChanges) {
    RecordingSink sink;
    com_ptr<recording_input> downstream;
    auto input = MakeGesture(FactorySlot::VideoHandGestureRecognitionLum, &sink, downstream);
    // One answer for each of the five frames: 1, 1, 1, 2, 2.
    for (uint8_t g : {1, 1, 1, 2, 2}) Fake().Read(0xF0003, {g});
    const Bytes picture = Noise(64 * 48 * 3 / 2, 1);
    const Bytes faces(1004, 7);
    for (int i = 0; i < 5; ++i) {
        // Only the first frame carries a face list, which is compared with what the module
        // received at the end of the test.
        auto frame = MakeFrame(kFormatI420, 64, 48, picture, nullptr, 0, i == 0 ? &faces : nullptr, i);
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        // Waits until the worker has asked for this frame's result before sending the next one.
        // Without the wait a newer frame could replace one still waiting, and the five answers
        // would no longer match the five frames.
        ASSERT_TRUE(Fake().WaitCalls("GetParam:0xF0003", static_cast<size_t>(i + 1)));
    }
    EXPECT_TRUE(Eventually([&] { return sink.Gestures().size() >= 2; }));
    input.reset();  // joins the worker
    // The answers 1, 1, 1, 2, 2 shrink to 1, 2. The exact comparison is made after the worker has
    // been joined, so a late report cannot slip in behind it.
    EXPECT_EQ(sink.Gestures(), (std::vector<int32_t>{1, 2}));
    const auto lists = Fake().Calls("SetParam");
    ASSERT_GE(lists.size(), 2u);
    // For each frame the rotation is set first and the face list second, so index 1 is the face
    // list of the first frame.
    EXPECT_EQ(lists[1].id, 0xF0002u);
    EXPECT_EQ(lists[1].bytes, faces) << "the upstream detector's face list";
}

TEST_F(Analysis, GestureFramesLeaveAtOnceWhileTheWorkerIsSlow) {
    RecordingSink sink;
    com_ptr<recording_input> downstream;
    auto input = MakeGesture(FactorySlot::VideoHandGestureRecognitionLum, &sink, downstream);
    Fake().Read(0xF0003, {1});
    // Keeps recognition from finishing, so the frames below are all received while the worker is
    // busy.
    Fake().HoldProcess(true);
    const Bytes picture = Noise(64 * 48 * 3 / 2, 2);
    std::vector<com_ptr<IContainer>> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(MakeFrame(kFormatI420, 64, 48, picture, nullptr, 0, nullptr, i));
        ASSERT_EQ(input->Receive(sent.back().get()), err::ok);
    }
    // A rotation of 45 is refused with an error and the frame is not passed on, which is why only
    // four frames are expected downstream.
    auto turned = MakeFrame(kFormatI420, 64, 48, picture, nullptr, 45);
    EXPECT_EQ(input->Receive(turned.get()), err::invalid_argument);
    const auto frames = downstream->frames();
    ASSERT_EQ(frames.size(), 4u) << "every frame left before any recognition ended";
    // Compares the container pointers: downstream gets the very objects that were sent, not
    // copies.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].get(), sent[i].get()) << "unchanged";
    EXPECT_TRUE(sink.Gestures().empty());
    // The hold must end before the reset, because the reset joins the worker and a worker still
    // held in Process could not finish.
    Fake().HoldProcess(false);
    input.reset();  // teardown with a pending frame
    // At most one frame is in Process and one is waiting. If frame 0 is being processed, frames 1
    // and 2 are replaced by frame 3. Fewer calls are allowed, since the teardown may come before
    // the waiting frame is taken.
    EXPECT_LE(Fake().Calls("Process").size(), 2u) << "only the newest of the waiting frames is recognised";

    CreateArgs none;
    com_ptr<IVideoInput> refused;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoHandGestureRecognitionLum, none,
                                                   IID_IVideoInput, reinterpret_cast<void**>(refused.put())),
              err::failed)
        << "no sink";
}

TEST_F(Analysis, LibraryGestureRecogniserNeverReportsHere) {
    RecordingSink sink;
    com_ptr<recording_input> downstream;
    auto input = MakeGesture(FactorySlot::VideoHandGestureRecognition, &sink, downstream);
    const Bytes picture = Noise(64 * 48 * 2, 3);
    auto frame = MakeFrame(kFormatYUY2, 64, 48, picture);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    // Waits for the worker's first library call; a reset straight after Receive could end the
    // worker before it had tried anything.
    ASSERT_TRUE(Eventually([] { return !RecordingVpp::Instance().Calls().empty(); }));
    input.reset();
    EXPECT_TRUE(sink.Gestures().empty()) << "the library refuses the classifier";
    const auto calls = RecordingVpp::Instance().Names();
    EXPECT_EQ(calls, (std::vector<std::string>{"S:0x1000022"})) << "refused at its first call";

    // With the classifier accepted, its class is reported.
    RecordingVpp::Instance().Clear();
    // 34 is 0x22, the low part of each id in the call list expected below.
    RecordingVpp::Instance().Accept({34});
    RecordingVpp::Instance().Answer(0x02000022, {2});
    input = MakeGesture(FactorySlot::VideoHandGestureRecognition, &sink, downstream);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    EXPECT_TRUE(Eventually([&] { return !sink.Gestures().empty(); }));
    input.reset();
    EXPECT_EQ(sink.Gestures(), (std::vector<int32_t>{2}));
    // After acceptance the worker goes on past the first call: a second S call, then P, then G,
    // whose answer of 2 is the class handed to the sink. The record was cleared above, so it holds
    // the second recogniser's calls only.
    EXPECT_EQ(RecordingVpp::Instance().Names(),
              (std::vector<std::string>{"S:0x1000022", "S:0x22", "P:0x22", "G:0x2000022"}));
}

// ------------------------------------------------------------------ Tessel

class CountingCallback final : public IVideoTesselViewCallback {
public:
    void OnTrackingStatusChanged() override { ++count; }
    int count = 0;  // delivering thread only
};

// Copied byte for byte into the track list, so the order and the four-byte size of the fields are
// part of the layout. The position and size are fractions of the valid rectangle.
struct Entry {
    int32_t id;
    float x, y, w, h;
};

// The library's track list: 16 entries of 48 bytes (six values used), the count.
Bytes TrackList(const std::vector<Entry>& entries, int32_t count) {
    // 16 entries of 48 bytes make 768, and the four-byte count after them brings the list to 772.
    Bytes list(772, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // More than 16 entries would run over the count. The count is a separate argument, so a
        // test can state one that does not match the entries.
        std::memcpy(list.data() + i * 48, &entries[i], sizeof(Entry));
    }
    std::memcpy(list.data() + 768, &count, 4);
    return list;
}

// The library's placement answer: crop fractions at 32-47 of each entry.
Bytes Placement(const std::vector<std::array<float, 4>>& crops) {
    Bytes list(772, 0);
    // The crop for entry 1, for example, lies at bytes 80 to 95. Crops are matched to tracked
    // entries by index, not by id.
    for (size_t i = 0; i < crops.size(); ++i) std::memcpy(list.data() + i * 48 + 32, crops[i].data(), 16);
    return list;
}

class Tessel : public Analysis {
protected:
    // Creates the splitter with a three-byte model and the callback in pointers[0]. The model
    // array is static, so it stays valid after this helper returns.
    com_ptr<IVideoTesselViewSplitter> Make(IVideoTesselViewCallback* callback) {
        CreateArgs args;
        static const uint8_t model[3] = {1, 2, 3};
        args.data = model;
        args.size = 3;
        args.pointers[0] = callback;
        com_ptr<IVideoTesselViewSplitter> splitter;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoSmartGalleryViewSplitter, args,
                                                       IID_IVideoTesselViewSplitter,
                                                       reinterpret_cast<void**>(splitter.put())),
                  err::ok);
        return splitter;
    }
    static ErrorCode Send(IVideoTesselViewSplitter* splitter, IContainer* frame) {
        com_ptr<IVideoInput> input;
        splitter->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put()));
        return input->Receive(frame);
    }
    // Creates a pin for the tracked id and connects a fresh recording input to it. A null size
    // leaves the pin without an output size, a state in which it receives no views.
    com_ptr<IVideoTesselViewSplitterOutputPin> Pin(IVideoTesselViewSplitter* splitter, int32_t id,
                                                   com_ptr<recording_input>& sink, const int32_t* size) {
        com_ptr<IVideoTesselViewSplitterOutputPin> pin;
        EXPECT_EQ(splitter->CreateOutputPin(id, pin.put()), err::ok);
        sink = recording_input::make();
        EXPECT_EQ(pin->Connect(sink.get()), err::ok);
        if (size != nullptr) {
            EXPECT_EQ(pin->SetOutputSize(size), err::ok);
        }
        return pin;
    }
};

TEST_F(Tessel, PinsGetTheFrameAtTheirCrop) {
    auto& vpp = RecordingVpp::Instance();
    vpp.Accept({30});
    // Two tracked entries, ids 5 and 9, with a matching count. The placement answer below gives
    // their crops in the same order.
    vpp.Answer(0x0300001E, TrackList({{5, 0.1f, 0.2f, 0.3f, 0.4f}, {9, 0.5f, 0.5f, 0.2f, 0.2f}}, 2));
    vpp.Answer(0x0400001E, Placement({{0.25f, 0.5f, 0.5f, 0.25f}, {0.9f, 0.9f, 0.5f, 0.5f}}));
    // The detection rate the module reports. The stamps below rise by one per frame, so the rate
    // is set high to let detections follow each other closely.
    Fake().Read(0xE0003, Pack("<i", {1000}));
    Fake().Read(0xE0002, Bytes(4804, 1));
    CountingCallback callback;
    auto splitter = Make(&callback);
    com_ptr<recording_input> sink5, sink9, sink5b;
    const int32_t size[2] = {320, 240};
    auto pin5 = Pin(splitter.get(), 5, sink5, size);
    auto pin9 = Pin(splitter.get(), 9, sink9, nullptr);
    EXPECT_EQ(pin5->IsActive(), err::ok);
    int32_t got[2];
    EXPECT_EQ(pin9->GetOutputSize(got), err::nothing);

    constexpr int W = 640, H = 480;
    const Bytes picture = Noise(W * H * 3 / 2, 4);
    // The valid rectangle is smaller than the 640 by 480 picture and does not start at its corner,
    // so a crop worked out from the full picture would give different numbers below.
    const OrreryRect valid{40, 20, 400, 300};
    IVideoTesselViewTrackingStatus* none = nullptr;
    EXPECT_EQ(splitter->SnapshotTrackingStatus(&none), 1u) << "no status yet";
    // Frames until the worker's first detection lands; before it nothing is delivered.
    int32_t stamp = 1000;
    com_ptr<IContainer> frame;
    // Detection runs on a worker, so it is not known which frame will be the first to produce a
    // view. The frame is declared outside the loop to keep the one that did, for the pointer check
    // below.
    ASSERT_TRUE(Eventually([&] {
        frame = MakeFrame(kFormatI420, W, H, picture, &valid, 90, nullptr, stamp++);
        EXPECT_EQ(Send(splitter.get(), frame.get()), err::ok);
        return sink5->count() > 0;
    }));
    // Several frames may have been sent by now, but the tracking status has changed only once.
    EXPECT_EQ(callback.count, 1);
    EXPECT_EQ(sink9->count(), 0u) << "a pin without a size gets nothing";
    IContainer* view = sink5->frames().back().get();
    EXPECT_EQ(GetFrameData(view), GetFrameData(frame.get())) << "no pixels are copied";
    const OrreryRect crop = GetFrameRect(view);
    EXPECT_EQ(crop.x, 140);  // trunc(400 * 0.25 + 40), even
    EXPECT_EQ(crop.y, 170);  // trunc(300 * 0.5 + 20), even
    EXPECT_EQ(crop.width, 200);
    EXPECT_EQ(crop.height, 74);  // trunc(75), lowest bit cleared
    // The source frame carried a rotation of 90, but the view handed to the pin reports 0.
    EXPECT_EQ(GetFrameRotationValue(view), 0);

    // The same status again: no callback.
    auto again = MakeFrame(kFormatI420, W, H, picture, &valid, 0, nullptr, stamp++);
    EXPECT_EQ(Send(splitter.get(), again.get()), err::ok);
    EXPECT_EQ(callback.count, 1);

    IVideoTesselViewTrackingStatus* raw = nullptr;
    ASSERT_EQ(splitter->SnapshotTrackingStatus(&raw), 0u);
    // The snapshot call hands over a reference, so the pointer is adopted and released with the
    // smart pointer.
    auto snapshot = com_ptr<IVideoTesselViewTrackingStatus>::adopt(raw);
    int32_t id = 0, rect[4];
    EXPECT_EQ(snapshot->GetEntry(2, &id, rect), err::nothing) << "index at the count";
    ASSERT_EQ(snapshot->GetEntry(0, &id, rect), err::ok);
    EXPECT_EQ(id, 5);
    // Rectangles in the snapshot are measured from the corner of the valid rectangle: x is 400 *
    // 0.1 = 40, without the offset of 40 that the crops include.
    EXPECT_EQ(rect[0], 40);   // 400 * 0.1
    EXPECT_EQ(rect[1], 60);   // 300 * 0.2
    EXPECT_EQ(rect[2], 120);  // 400 * 0.3
    EXPECT_EQ(rect[3], 120);  // 300 * 0.4
    EXPECT_EQ(snapshot->GetRectById(9, rect), err::ok);
    EXPECT_EQ(snapshot->GetRectById(4, rect), err::nothing);

    // A second pin on id 5 takes over; a crop outside the frame is clipped.
    const int32_t small[2] = {64, 64};
    auto pin5b = Pin(splitter.get(), 5, sink5b, small);
    EXPECT_EQ(pin5->IsActive(), err::nothing);
    EXPECT_EQ(pin5b->IsActive(), err::ok);
    vpp.Answer(0x0400001E, Placement({{0.9f, 0.9f, 0.5f, 0.5f}}));
    // The first pin has already received views, so the count is noted here and must not grow.
    const size_t before = sink5->count();
    auto third = MakeFrame(kFormatI420, W, H, picture, &valid, 0, nullptr, stamp++);
    EXPECT_EQ(Send(splitter.get(), third.get()), err::ok);
    EXPECT_EQ(sink5->count(), before) << "the first pin is unbound";
    ASSERT_EQ(sink5b->count(), 1u);
    const OrreryRect clipped = GetFrameRect(sink5b->frames()[0].get());
    EXPECT_EQ(clipped.x, 400);  // trunc(400 * 0.9 + 40)
    EXPECT_EQ(clipped.y, 290);
    // The crop asks for a width of 400 * 0.5 = 200 from x = 400, but the valid rectangle ends at
    // 40 + 400 = 440, so 40 remain. In the same way the height drops from 150 to 30.
    EXPECT_EQ(clipped.x + clipped.width, 440) << "kept inside the valid rectangle";
    EXPECT_EQ(clipped.y + clipped.height, 320);

    // Id 5 leaves the status: its pin is deactivated; a negative count reads as none.
    vpp.Answer(0x0300001E, TrackList({{9, 0.5f, 0.5f, 0.2f, 0.2f}}, 1));
    auto fourth = MakeFrame(kFormatI420, W, H, picture, &valid, 0, nullptr, stamp++);
    EXPECT_EQ(Send(splitter.get(), fourth.get()), err::ok);
    EXPECT_EQ(pin5b->IsActive(), err::nothing);
    EXPECT_EQ(callback.count, 2);
    vpp.Answer(0x0300001E, TrackList({{9, 0.5f, 0.5f, 0.2f, 0.2f}}, -3));
    auto fifth = MakeFrame(kFormatI420, W, H, picture, &valid, 0, nullptr, stamp++);
    EXPECT_EQ(Send(splitter.get(), fifth.get()), err::ok);
    // The status now exists but is empty, so the call returns 0 with an object, unlike the 1 it
    // returned before the first detection.
    ASSERT_EQ(splitter->SnapshotTrackingStatus(&raw), 0u);
    snapshot = com_ptr<IVideoTesselViewTrackingStatus>::adopt(raw);
    EXPECT_EQ(snapshot->GetEntry(0, &id, rect), err::nothing);
}

TEST_F(Tessel, OnTheRealLibraryEveryFrameAfterTheFirstDetectionFails) {
    // Takes out the recorder that SetUp installed, so the library calls are no longer answered by
    // it. TearDown calls Uninstall again, which must therefore tolerate a second call.
    RecordingVpp::Instance().Uninstall();
    Fake().Read(0xE0003, Pack("<i", {1000}));
    CountingCallback callback;
    auto splitter = Make(&callback);
    com_ptr<recording_input> sink;
    const int32_t size[2] = {64, 64};
    auto pin = Pin(splitter.get(), 1, sink, size);
    const Bytes picture = Noise(64 * 48 * 3 / 2, 5);
    int32_t stamp = 1000;
    ASSERT_TRUE(Eventually([&] {
        auto frame = MakeFrame(kFormatI420, 64, 48, picture, nullptr, 0, nullptr, stamp++);
        const ErrorCode r = Send(splitter.get(), frame.get());
        // Frames succeed until the first detection lands and fail from then on. Which frame is the
        // first to fail depends on the worker, so both answers are accepted until then.
        EXPECT_TRUE(r == err::ok || r == err::failed);
        return r == err::failed;
    }));
    // One more frame shows that the failure stays. No status is stored on the way, so there is no
    // callback, no view and no snapshot.
    auto frame = MakeFrame(kFormatI420, 64, 48, picture, nullptr, 0, nullptr, stamp++);
    EXPECT_EQ(Send(splitter.get(), frame.get()), err::failed);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(callback.count, 0);
    IVideoTesselViewTrackingStatus* raw = nullptr;
    EXPECT_EQ(splitter->SnapshotTrackingStatus(&raw), 1u);
}

// TakeInWindow keeps its state in the caller's start and count, so the rate rule can be tested
// without a splitter, a worker or a real clock.
TEST(TesselWindow, RateLimitsDetections) {
    struct Step {
        uint32_t stamp;
        bool detect;
    };
    struct Case {
        const char* name;
        int32_t rate;
        std::vector<Step> steps;
    };
    // Stamps are in milliseconds: at 10 per second a detection is due every 100, so 1050 is too
    // early and 1100 is taken.
    const Case cases[] = {
        {"rate 0: only the first", 0, {{1000, true}, {1100, false}, {9000, false}, {60000, false}}},
        {"an earlier stamp restarts", 0, {{1000, true}, {1500, false}, {900, true}, {950, false}}},
        {"10 per second", 10, {{1000, true}, {1050, false}, {1100, true}, {1150, false}, {1200, true}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case starts from zeroed state, which then carries over from step to step.
        uint32_t start = 0, count = 0;
        for (const Step& s : item.steps) {
            EXPECT_EQ(CVideoTesselViewSplitter::TakeInWindow(s.stamp, item.rate, &start, &count), s.detect) << s.stamp;
        }
    }
    // After 60 detections the window starts over.
    uint32_t start = 0, count = 0;
    // At a rate of 100 a detection is due every 10, which is exactly the spacing of the stamps
    // 1000 to 1600, so all 61 calls are taken.
    for (uint32_t i = 0; i < 61; ++i) EXPECT_TRUE(CVideoTesselViewSplitter::TakeInWindow(1000 + i * 10, 100, &start, &count));
    // The last call is still granted but leaves both values at zero, the same state a new window
    // starts from.
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(count, 0u);
}

}  // namespace
