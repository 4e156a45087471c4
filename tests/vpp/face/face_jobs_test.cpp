// The detector's stages spread over several jobs (the multi-job switch,
// which only tests turn on): the levels and candidates are dealt as the
// detector's rules say, one pool run per job with work, and the faces are
// those that one job on the caller's thread finds.
#include "vpp/face/face_detect.h"

#include "tests/vpp/face/face_models_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

using namespace ns_vpp;
using face_test::bright_square;
using face_test::i420_picture;
using face_test::model_builder;
using face_test::scoped_model;

// A processor of class 1, so that the caps keep every square.
rvcFdHost strong_host() {
    rvcFdHost h;
    h.brand_read = true;
    h.brand = "Vendor Neutral Processor";
    h.processors = 8;
    h.ghz = 3.0f;
    return h;
}

// Three white squares of 160 input pixels (80 work pixels) on black, each
// at work coordinates that are multiples of 16, so that each one is exactly
// the window of one cell of the first level.
i420_picture three_squares() {
    i420_picture pic(1280, 720, 0);
    const int32_t at[][2] = {{64, 64}, {320, 160}, {496, 240}};
    for (const auto& p : at) pic.fill_rect(2 * p[0], 2 * p[1], 160, 160, 255);
    return pic;
}

using box = std::tuple<int32_t, int32_t, int32_t, int32_t>;

std::vector<box> valid_boxes(const std::vector<rvcFdCandidate>& list) {
    std::vector<box> out;
    for (const rvcFdCandidate& c : list)
        if (c.valid) out.emplace_back(c.x0, c.y0, c.x1, c.y1);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::tuple<float, float, float, float, float>> faces_of(const rvcCFaceDetect& d) {
    std::vector<std::tuple<float, float, float, float, float>> out;
    for (const rvcFdFace& f : d.faces()) out.emplace_back(f.x0, f.y0, f.x1, f.y1, f.score);
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<rvcCFaceDetect> untracked_detector() {
    const rvcFdHost h = strong_host();
    auto d = std::make_unique<rvcCFaceDetect>(0u, &h);
    int32_t off = 0;
    EXPECT_EQ(d->SetParam(rvcCFaceDetect::kParamTracking, &off), 0);
    return d;
}

// Runs every job inline and notes which job each run was for.
class recording_manager : public ns_util::rvcCFakeThread {
public:
    explicit recording_manager(rvcResult* rc) : rvcCFakeThread(rc) {}
    rvcResult Run(ns_util::rvcIThreadRoutine* routine, void* argument) override {
        const auto* a = static_cast<const int32_t*>(argument);  // {kind, index}
        runs.emplace_back(a[0], a[1]);
        return rvcCFakeThread::Run(routine, argument);
    }
    std::vector<std::pair<int32_t, int32_t>> runs;
};

TEST(FaceJobs, SeveralJobsOnAPoolFindWhatOneJobFinds) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    i420_picture pic = three_squares();

    auto single = untracked_detector();
    ASSERT_EQ(single->Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(single->job_count(), 1);
    ASSERT_EQ(single->faces().size(), 3u);

    for (int32_t cores : {2, 4, 8}) {
        SCOPED_TRACE(cores);
        auto spread = untracked_detector();
        spread->thread_holder().SetCoresForTest(cores);
        spread->SetThreadedForTest(1);
        ASSERT_EQ(spread->Process(&pic.desc, &pic.desc), 0);
        EXPECT_EQ(spread->job_count(), cores);
        EXPECT_EQ(valid_boxes(spread->stage1()), valid_boxes(single->stage1()));
        EXPECT_EQ(valid_boxes(spread->stage2()), valid_boxes(single->stage2()));
        EXPECT_EQ(valid_boxes(spread->stage3()), valid_boxes(single->stage3()));
        EXPECT_EQ(faces_of(*spread), faces_of(*single));
        rvcFaceDetectResult r{};
        ASSERT_EQ(spread->GetParam(rvcCFaceDetect::kParamFaceList, &r), 0);
        EXPECT_EQ(r.count, 3);
    }
}

// Stage 1: level 0 is job 0's and every other level job 1's, so two runs;
// stages 2 and 3: the three candidates go to jobs 0, 1, 2 in turn, one run
// each. With one job nothing goes through the pool at all.
TEST(FaceJobs, OneRunPerJobWithWork) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    i420_picture pic = three_squares();

    struct row {
        int32_t cores;
        std::vector<std::pair<int32_t, int32_t>> runs;  // {kind, job}
    } rows[] = {
        {1, {}},
        {4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}},
        {2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cores);
        rvcResult rc = 0;
        recording_manager manager(&rc);
        ASSERT_EQ(rc, 0);
        auto d = untracked_detector();
        d->thread_holder().SetCoresForTest(r.cores);
        d->thread_holder().UseManagerForTest(&manager);
        d->SetThreadedForTest(1);
        ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
        EXPECT_EQ(manager.runs, r.runs);
        EXPECT_EQ(d->faces().size(), 3u);
        d->thread_holder().UseManagerForTest(nullptr);
    }
}

// The thread-routine entry refuses what no stage hands it: no argument, an
// unknown kind, a job index outside the eight jobs' lists.
TEST(FaceJobs, RunRefusesArgumentsNoStageMakes) {
    auto d = untracked_detector();
    EXPECT_EQ(d->Run(nullptr), static_cast<rvcResult>(0xFE71FFBFu));
    struct row {
        int32_t kind, index;
        rvcResult want;
    } rows[] = {
        {0, 0, 0},
        {1, 7, 0},
        {2, 3, 0},  // nothing to do yet: every list is empty
        {3, 0, static_cast<rvcResult>(0xFE32FFC0u)},
        {-1, 0, static_cast<rvcResult>(0xFE32FFC0u)},
        {0, 8, static_cast<rvcResult>(0xFE32FFC0u)},
        {1, -1, static_cast<rvcResult>(0xFE32FFC0u)},
        {2, 1 << 30, static_cast<rvcResult>(0xFE32FFC0u)},
    };
    for (const row& r : rows) {
        int32_t argument[2] = {r.kind, r.index};
        EXPECT_EQ(d->Run(argument), r.want) << r.kind << " " << r.index;
    }
}

}  // namespace
