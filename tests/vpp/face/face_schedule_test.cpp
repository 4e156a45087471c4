// The detector's frame scheduling on a test clock and a described
// processor: detection, tracking and pacing, the published list, the
// processor classes and the parameters.
#include "vpp/face/face_detect.h"

#include "compat/clock/clock.h"
#include "tests/vpp/face/face_models_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ns_vpp;
using face_test::bright_square;
using face_test::i420_picture;
using face_test::model_builder;
using face_test::scoped_model;
using face_test::square_params;

struct events : ns_util::rvcIEventCallBack {
    std::vector<std::string> texts;
    int32_t OnEvent(int32_t type, void* data) override {
        if (type == ns_util::rvcEventTypeText) texts.emplace_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        return 0;
    }
};

rvcFaceDetectResult result_of(rvcCFaceDetect& d) {
    rvcFaceDetectResult r{};
    EXPECT_EQ(d.GetParam(rvcCFaceDetect::kParamFaceList, &r), 0);
    return r;
}

// Squares of 80 work pixels placed where exactly one first-level window
// holds each (work positions multiples of 16).
void add_square(i420_picture& pic, int32_t work_x, int32_t work_y) { pic.fill_rect(2 * work_x, 2 * work_y, 160, 160, 255); }

square_params confident() {
    square_params p;
    p.b3 = -6;  // stage 3 above 0.999
    return p;
}

TEST(FaceSchedule, SingleUnconfirmedFaceWaitsForThreeFrames) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    rvcCFaceDetect d(0u);
    i420_picture pic(1280, 720, 0);
    add_square(pic, 160, 160);
    // Frame 0 always detects; the face (score below 0.999) is not confirmed,
    // so it is not published and frame 1 detects again.
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    ASSERT_EQ(d.faces().size(), 1u);
    const float score = d.faces()[0].score;
    EXPECT_GT(score, 0.5f);
    EXPECT_LE(score, 0.999f);
    EXPECT_EQ(d.detect_count(), 1u);
    EXPECT_EQ(result_of(d).count, 0);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);
    EXPECT_EQ(result_of(d).count, 0);
    // The third frame above 0.5 confirms it: tracker id 0, score + 1.
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.detect_count(), 3u);
    const rvcFaceDetectResult r = result_of(d);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.face[0].id, 0u);
    ASSERT_NE(d.tracker(0), nullptr);
    EXPECT_TRUE(d.tracker(0)->active());
    EXPECT_EQ(d.frame_interval(), 3);
    // The next frames track: no detection, the tracker's box is published.
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.detect_count(), 3u);
    const rvcFaceDetectResult t = result_of(d);
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(t.face[0].id, 0u);
    EXPECT_NEAR(t.face[0].left, r.face[0].left, 0.01f);
    EXPECT_NEAR(t.face[0].top, r.face[0].top, 0.01f);
}

TEST(FaceSchedule, SixFacesGetSixIdsFiveTrackersAndTheNextFrameDetects) {
    model_builder m;
    bright_square(m, confident());
    scoped_model use(m);
    rvcCFaceDetect d(0u);
    i420_picture pic(1280, 720, 0);
    for (int32_t x : {32, 240, 448})
        for (int32_t y : {32, 208}) add_square(pic, x, y);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    ASSERT_EQ(d.faces().size(), 6u);
    for (const rvcFdFace& f : d.faces()) EXPECT_GT(f.score, 0.999f);
    const rvcFaceDetectResult r = result_of(d);
    ASSERT_EQ(r.count, 6);
    std::set<uint32_t> ids;
    for (int32_t i = 0; i < 6; ++i) ids.insert(r.face[i].id);
    EXPECT_EQ(ids, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
    for (int32_t i = 0; i < rvcCFaceDetect::kMaxTrackers; ++i) {
        ASSERT_NE(d.tracker(i), nullptr) << i;
        EXPECT_TRUE(d.tracker(i)->active()) << i;
    }
    EXPECT_EQ(d.frame_interval(), 0);  // no slot for the sixth
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);
}

TEST(FaceSchedule, AFaceThatJumpsIsLostByItsTrackerAndDetectedAgainOnTheSameFrame) {
    model_builder m;
    bright_square(m, confident());
    scoped_model use(m);
    rvcCFaceDetect d(0u);
    i420_picture pic(1280, 720, 0);
    add_square(pic, 160, 160);  // input (320, 320), 160 x 160
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    const rvcFaceDetectResult first = result_of(d);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.face[0].id, 0u);
    ASSERT_EQ(d.frame_interval(), 3);
    // A small move is tracked: no detection, the published box follows.
    i420_picture moved(1280, 720, 0);
    moved.fill_rect(332, 312, 160, 160, 255);
    ASSERT_EQ(d.Process(&moved.desc, &moved.desc), 0);
    EXPECT_EQ(d.detect_count(), 1u);
    rvcFaceDetectResult r = result_of(d);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.face[0].id, 0u);
    EXPECT_NEAR(r.face[0].left * 1280, first.face[0].left * 1280 + 12, 4.0f);
    EXPECT_NEAR(r.face[0].top * 720, first.face[0].top * 720 - 8, 4.0f);
    // A jump far beyond the search region: the tracker loses the face, which
    // turns this frame into a full detection; the face is found at its new
    // place and tracked under a new id in the freed slot.
    i420_picture jumped(1280, 720, 0);
    add_square(jumped, 448, 96);  // input (896, 192)
    ASSERT_EQ(d.Process(&jumped.desc, &jumped.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);
    r = result_of(d);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.face[0].id, 1u);
    EXPECT_NEAR(r.face[0].left * 1280, first.face[0].left * 1280 + 576, 4.0f);
    EXPECT_NEAR(r.face[0].top * 720, first.face[0].top * 720 - 128, 4.0f);
    ASSERT_NE(d.tracker(0), nullptr);
    EXPECT_TRUE(d.tracker(0)->active());
    EXPECT_EQ(d.tracker(0)->box().id, 1u);
    EXPECT_EQ(d.tracker(1), nullptr);
    EXPECT_EQ(d.frame_interval(), 3);  // lost: 0, then the detection's + 3
}

TEST(FaceSchedule, TwoTrackersOnOneBoxAreBothStopped) {
    model_builder m;
    bright_square(m, confident());
    scoped_model use(m);
    rvcCFaceDetect d(0u);
    i420_picture pic(1280, 720, 0);
    add_square(pic, 160, 160);
    add_square(pic, 400, 160);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    ASSERT_EQ(result_of(d).count, 2);
    ASSERT_NE(d.tracker(1), nullptr);
    // Tracker 1 is moved onto tracker 0's face.
    rvcFaceBox box = d.tracker(0)->box();
    box.id = d.tracker(1)->box().id;
    ASSERT_EQ(d.tracker(1)->SetParam(rvcCTrack::kParamBox, &box), 0);
    ASSERT_EQ(d.tracker(1)->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), 0);
    ASSERT_EQ(d.frame_interval(), 3);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);  // the overlap forced a detection
    const rvcFaceDetectResult r = result_of(d);
    ASSERT_EQ(r.count, 2);
    // Both old trackers were off, so both faces got new ids.
    EXPECT_EQ((std::set<uint32_t>{r.face[0].id, r.face[1].id}), (std::set<uint32_t>{2, 3}));
}

TEST(FaceSchedule, WithoutTrackingTheListIsRepublishedWithinTheInterval) {
    compat::manual_clock clock(10'000);
    compat::scoped_clock_source use_clock(clock);
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    rvcFdHost h;
    h.brand_read = true;
    h.brand = "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz";
    h.cores = 4;
    rvcCFaceDetect d(0u, &h);
    int32_t off = 0;
    ASSERT_EQ(d.SetParam(rvcCFaceDetect::kParamTracking, &off), 0);
    i420_picture pic(1280, 720, 0);
    add_square(pic, 160, 160);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.cpu_class(), 2);
    EXPECT_EQ(d.detect_count(), 1u);
    const rvcFaceDetectResult first = result_of(d);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.face[0].id, 0u);  // no ids while tracking is off
    i420_picture empty(1280, 720, 0);
    clock.advance_ms(199);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 1u);
    EXPECT_EQ(d.frame_count(), 2u);
    EXPECT_EQ(result_of(d).count, 1);  // the same list again
    clock.advance_ms(1);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);
    EXPECT_EQ(result_of(d).count, 0);
    // The budget factor stretches the interval.
    int32_t factor = 3;
    ASSERT_EQ(d.SetParam(rvcCFaceDetect::kParamBudget, &factor), 0);
    clock.advance_ms(599);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 2u);
    clock.advance_ms(1);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 3u);
    // A factor whose product with 200 ms leaves int32 saturates at the
    // largest interval (about 35 minutes) instead of wrapping to a negative
    // one that would detect every frame.
    factor = 0x7FFFFFFF;
    ASSERT_EQ(d.SetParam(rvcCFaceDetect::kParamBudget, &factor), 0);
    clock.advance_ms(1000);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 3u);
    clock.advance_ms(int64_t{INT32_MAX} / 1000 + 1);
    ASSERT_EQ(d.Process(&empty.desc, &empty.desc), 0);
    EXPECT_EQ(d.detect_count(), 4u);
}

TEST(FaceSchedule, PublishedBoxesAreSortedClampedAndOutsideOnesDropped) {
    compat::manual_clock clock(10'000);
    compat::scoped_clock_source use_clock(clock);
    events sink;
    ns_util::rvcCErrHelp help(&sink);
    rvcCFaceDetect d(0u);
    ASSERT_EQ(d.SetParam(vppparam::err_help, &help), 0);
    std::vector<rvcFdFace> list = {
        {0.9f, 0.1f, 0.1f, 0.2f, 0.2f, 0, 1},
        {0.9f, -1.5f, 0.2f, 0.5f, 0.6f, 0, 2},
        {0.9f, 1.2f, 0.1f, 1.5f, 0.3f, 0, 3},   // wholly right of the picture
        {0.9f, 0.5f, 0.5f, 2.5f, 0.9f, 0, 4},
    };
    d.PublishForTest(list);
    rvcFaceDetectResult r = result_of(d);
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.face[0].id, 2u);
    EXPECT_EQ(r.face[0].left, -1.0f);
    EXPECT_EQ(r.face[0].right, 0.5f);
    EXPECT_EQ(r.face[1].id, 4u);
    EXPECT_EQ(r.face[1].right, 2.0f);
    EXPECT_EQ(r.face[2].id, 1u);
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], "[FD] FD-OverBound, (1.200,1.500,0.100,0.300)");
    d.PublishForTest(list);
    EXPECT_EQ(sink.texts.size(), 1u);  // at most once per 5 s
    clock.advance_ms(5001);
    d.PublishForTest(list);
    EXPECT_EQ(sink.texts.size(), 2u);
    // Entries beyond the count keep what an earlier list left.
    d.PublishForTest({list[0]});
    r = result_of(d);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.face[1].id, 4u);
}

TEST(FaceSchedule, ProcessorClasses) {
    struct row {
        const char* brand;
        int32_t cores, processors;
        float ghz;
        int32_t cls;
    } rows[] = {
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 6, 12, 3.2f, 1},
        {"Intel(R) Core(TM) i7-7500U CPU @ 2.70GHz", 4, 4, 2.7f, 1},
        {"Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz", 2, 4, 2.5f, 2},
        {"Intel(R) Core(TM) i3-7100 CPU @ 3.90GHz", 2, 4, 3.9f, 3},
        {"Intel(R) Core(TM) m3-7Y30 CPU @ 1.00GHz", 2, 4, 1.0f, 4},   // low power: y after the dash
        {"Intel(R) Core(TM) i7-7Y75 CPU @ 1.30GHz", 2, 4, 1.3f, 4},
        {"Intel(R) Atom(TM) x5-Z8350 CPU @ 1.44GHz", 4, 4, 1.4f, 4},
        {"Intel(R) Celeron(R) CPU N3060 @ 1.60GHz", 2, 2, 1.6f, 4},
        {"AMD Ryzen 7 5800X 8-Core Processor", 8, 16, 3.8f, 1},
        {"AMD EPYC 7B13", 1, 2, 2.1f, 4},                              // the test machine's kind
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 3.6f, 1},
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 2.7f, 2},
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 2.2f, 3},
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 1.9f, 4},
        {"AMD A10-7850K", 4, 4, 3.7f, 3},
        {"AMD A10-7850K", 4, 4, 1.7f, 4},
        {"AMD Athlon", 1, 1, 3.0f, 4},
    };
    for (const row& r : rows) {
        rvcFdHost h;
        h.brand_read = true;
        h.brand = r.brand;
        h.cores = r.cores;
        h.processors = r.processors;
        h.ghz = r.ghz;
        EXPECT_EQ(rvcCFaceDetect::CpuClass(h), r.cls) << r.brand << " " << r.processors << " " << r.ghz;
    }
    rvcFdHost unread;
    EXPECT_EQ(rvcCFaceDetect::CpuClass(unread), 4);
}

TEST(FaceSchedule, Parameters) {
    rvcCFaceDetect d(0u);
    int32_t v = 2;
    EXPECT_EQ(d.SetParam(rvcCFaceDetect::kParamRotation, nullptr), rvcCFaceDetect::kNullValue);
    EXPECT_EQ(d.GetParam(rvcCFaceDetect::kParamFaceList, nullptr), rvcCFaceDetect::kNullOut);
    EXPECT_EQ(d.SetParam(rvcCFaceDetect::kParamRotation, &v), 0);
    for (int32_t bad : {-1, 4, 0x7fffffff}) EXPECT_EQ(d.SetParam(rvcCFaceDetect::kParamRotation, &bad), rvcCFaceDetect::kBadRotation);
    // The rotation kept is still 2: a 1280 x 720 picture works on 640 x 360.
    i420_picture pic(1280, 720, 0);
    ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d.work_width(), 640);
    rvcCFaceDetect turned(0u);
    v = 1;
    ASSERT_EQ(turned.SetParam(rvcCFaceDetect::kParamRotation, &v), 0);
    ASSERT_EQ(turned.Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(turned.work_width(), 360);
    uint8_t untouched[sizeof(rvcFaceDetectResult)];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(d.GetParam(7, untouched), 0);
    EXPECT_EQ(untouched[0], 0xAB);
    EXPECT_EQ(d.SetParam(99, &v), 0);
    // Control 3 reaches the auto framing: before any list, a zero-size crop.
    rvcFramingRequest req{0, 0, 1280, 720, 0, 0, 1280, 720, 0};
    int32_t out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t* outp = out;
    ASSERT_EQ(d.Control(rvcCFaceDetect::kOpFraming, &req, &outp), 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(d.Control(1, nullptr, nullptr), 0);
}

}  // namespace

namespace {

TEST(FaceSchedule, TheFrontDoorBuildsAlgorithm23) {
    std::unique_ptr<ns_vpp::rvcIVppAlgoBase> a(ns_vpp::rvcCreateVppAlgorithm(23));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 23);
    EXPECT_NE(dynamic_cast<ns_vpp::rvcCFaceDetect*>(a.get()), nullptr);
    ns_vpp::rvcFaceDetectResult r{};
    r.count = 7;
    EXPECT_EQ(a->GetParam(ns_vpp::rvcCFaceDetect::kParamFaceList, &r), 0);
    EXPECT_EQ(r.count, 0);
}

}  // namespace
