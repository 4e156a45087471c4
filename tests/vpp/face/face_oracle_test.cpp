// Our face tracker on a real face beside the outside peers: OpenCV's
// frontal-face Haar cascade gives the face's box in every frame of a panned
// picture (scikit-image's astronaut), and OpenCV's KCF tracker follows it
// from the first frame's box as ours does. Skipped with a message where
// OpenCV, its data or scikit-image are missing.
#include "vpp/face/face_detect.h"
#include "vpp/face/face_track.h"

#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ns_vpp;

struct rect {
    float x, y, w, h;
    bool valid() const { return w > 0 && h > 0; }
};

float iou(const rect& a, const rect& b) {
    const float ix = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const float iy = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    const float inter = ix * iy;
    return inter / (a.w * a.h + b.w * b.h - inter);
}

struct sequence {
    int32_t w = 0, h = 0, n = 0;
    std::vector<uint8_t> frames;
    std::vector<rect> haar, kcf;
    std::string skip;
};

sequence make_sequence() {
    sequence s;
    char dir[] = "/tmp/vantor-face-XXXXXX";
    if (!mkdtemp(dir)) {
        s.skip = "no temporary folder";
        return s;
    }
    const std::string path = std::string(dir) + "/pan.yuv";
    const auto r = test_support::run_python_file(test_support::source_path("tests/vpp/face/face_oracle_support.py"),
                                                 {path});
    if (r.status != 0) {
        s.skip = "the sequence script failed";
        return s;
    }
    std::istringstream in(r.out);
    std::string word;
    in >> word;
    if (word == "skip") {
        std::getline(in, s.skip);
        s.skip = "missing:" + s.skip;
        return s;
    }
    in >> s.w >> s.h >> s.n;
    for (int32_t k = 0; k < s.n; ++k) {
        int32_t idx;
        rect a, b;
        std::string haar, kcf;
        in >> word >> idx >> haar >> a.x >> a.y >> a.w >> a.h >> kcf >> b.x >> b.y >> b.w >> b.h;
        s.haar.push_back(a);
        s.kcf.push_back(b);
    }
    std::ifstream f(path, std::ios::binary);
    s.frames.resize(static_cast<size_t>(s.w) * s.h * 3 / 2 * s.n);
    f.read(reinterpret_cast<char*>(s.frames.data()), static_cast<std::streamsize>(s.frames.size()));
    if (!f) s.skip = "short sequence file";
    std::remove(path.c_str());
    rmdir(dir);
    return s;
}

const sequence& pan() {
    static const sequence s = make_sequence();
    return s;
}

rvcVppPicDesc frame_of(const sequence& s, int32_t k) {
    rvcVppPicDesc d{};
    uint8_t* base = const_cast<uint8_t*>(s.frames.data()) + static_cast<size_t>(s.w) * s.h * 3 / 2 * k;
    const int32_t luma = s.w * s.h;
    d.plane[0] = base;
    d.plane[1] = base + luma;
    d.plane[2] = base + luma + luma / 4;
    d.planeSize[0] = luma;
    d.planeSize[1] = d.planeSize[2] = luma / 4;
    d.stride[0] = s.w;
    d.stride[1] = d.stride[2] = s.w / 2;
    d.width = d.cropWidth = s.w;
    d.height = d.cropHeight = s.h;
    d.format = ns_util::VIDEOFMT_I420;
    return d;
}

TEST(FaceOracle, TrackerFollowsARealFaceAsTheHaarCascadeSeesIt) {
    const sequence& s = pan();
    if (!s.skip.empty()) VANTOR_SKIP_OR_FAIL() << s.skip;
    ASSERT_TRUE(s.haar[0].valid()) << "the Haar cascade found no face on the first frame";
    std::unique_ptr<rvcCTrack> t(rvcCTrack::Create(0u));
    const rect& h0 = s.haar[0];
    rvcFaceBox box{h0.x / s.w, h0.y / s.h, (h0.x + h0.w) / s.w, (h0.y + h0.h) / s.h, 0};
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &box), 0);
    rvcVppPicDesc f0 = frame_of(s, 0);
    ASSERT_EQ(t->Control(rvcCTrack::kOpStart, &f0, nullptr), 0);
    int32_t compared = 0, kcf_compared = 0;
    for (int32_t k = 1; k < s.n; ++k) {
        rvcVppPicDesc f = frame_of(s, k);
        ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &f, nullptr), 0) << k;
        ASSERT_TRUE(t->active()) << "frame " << k << " confidence " << t->confidence();
        const rvcFaceBox& b = t->box();
        const rect ours{b.left * s.w, b.top * s.h, (b.right - b.left) * s.w, (b.bottom - b.top) * s.h};
        if (!s.haar[k].valid()) continue;
        ++compared;
        EXPECT_GE(iou(ours, s.haar[k]), 0.6f) << "frame " << k;
        if (s.kcf[k].valid()) {
            ++kcf_compared;
            EXPECT_GE(iou(s.kcf[k], s.haar[k]), 0.6f) << "KCF, frame " << k;
        }
    }
    EXPECT_GE(compared, s.n / 2);
    if (kcf_compared == 0) std::printf("OpenCV's KCF tracker is not available: only ours was compared\n");
}

// Our detector against the Haar cascade needs a trained table of our
// networks' layout, which no package ships: the case exists only in a build
// that embeds one (-DVANTOR_FACE_MODEL=<table>, which defines
// VANTOR_FACE_MODEL_EMBEDDED for this file too). Elsewhere it is left out
// rather than skipped, so that no run reports it as skipped or passed; the
// stand-in table's silence is checked by face_cascade_test.
#ifdef VANTOR_FACE_MODEL_EMBEDDED
TEST(FaceOracle, DetectionsMatchTheHaarCascade) {
    ASSERT_TRUE(rvcBuiltInFaceModelIsTrained()) << "the embedded face table reads as the all-zero stand-in";
    const sequence& s = pan();
    if (!s.skip.empty()) VANTOR_SKIP_OR_FAIL() << s.skip;
    int32_t off = 0;
    int32_t matched = 0, compared = 0;
    for (int32_t k = 0; k < s.n; k += 10) {
        rvcVppPicDesc f = frame_of(s, k);
        rvcCFaceDetect fresh(0u);
        ASSERT_EQ(fresh.SetParam(rvcCFaceDetect::kParamTracking, &off), 0);
        ASSERT_EQ(fresh.Process(&f, &f), 0);
        rvcFaceDetectResult r{};
        ASSERT_EQ(fresh.GetParam(rvcCFaceDetect::kParamFaceList, &r), 0);
        if (!s.haar[k].valid()) continue;
        ++compared;
        for (int32_t i = 0; i < r.count; ++i) {
            const rect ours{r.face[i].left * s.w, r.face[i].top * s.h, (r.face[i].right - r.face[i].left) * s.w,
                            (r.face[i].bottom - r.face[i].top) * s.h};
            if (iou(ours, s.haar[k]) >= 0.5f) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_EQ(matched, compared);
}
#endif

}  // namespace
