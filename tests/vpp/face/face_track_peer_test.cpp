// Our face tracker beside OpenCV's KCF tracker on one synthetic sequence
// (face_blob_support.py): a textured blob moved by known offsets of a few
// pixels a frame, then made to jump far beyond the search region. Both must
// follow the blob within 2 pixels of its true place; at the jump ours must
// switch itself off (its confidence falls below 0.3, so the face detector
// detects again), as KCF reports the loss. Skipped with a message where numpy
// or OpenCV is missing; KCF's half only where OpenCV lacks the contrib
// trackers.
#include "vpp/face/face_track.h"

#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ns_vpp;

struct kcf_box {
    int32_t ok = -1;  // -1: KCF is not available
    float x = 0, y = 0, w = 0, h = 0;
};

struct blob_sequence {
    int32_t w = 0, h = 0, n = 0, side = 0, jump = 0;
    std::vector<uint8_t> frames;
    std::vector<std::pair<int32_t, int32_t>> truth;
    std::vector<kcf_box> kcf;
    std::string skip;

    rvcVppPicDesc frame(int32_t k) const {
        rvcVppPicDesc d{};
        const int32_t luma = w * h;
        uint8_t* base = const_cast<uint8_t*>(frames.data()) + static_cast<size_t>(luma) * 3 / 2 * k;
        d.plane[0] = base;
        d.plane[1] = base + luma;
        d.plane[2] = base + luma + luma / 4;
        d.planeSize[0] = luma;
        d.planeSize[1] = d.planeSize[2] = luma / 4;
        d.stride[0] = w;
        d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.format = ns_util::VIDEOFMT_I420;
        return d;
    }
};

blob_sequence make_sequence() {
    blob_sequence s;
    char dir[] = "/tmp/vantor-blob-XXXXXX";
    if (!mkdtemp(dir)) {
        s.skip = "no temporary folder";
        return s;
    }
    const std::string path = std::string(dir) + "/blob.yuv";
    const auto r = test_support::run_python_file(test_support::source_path("tests/vpp/face/face_blob_support.py"), {path});
    std::istringstream in(r.out);
    std::string word;
    in >> word;
    if (r.status != 0 || word == "skip") {
        std::getline(in, s.skip);
        s.skip = r.status != 0 ? "the sequence script failed" : "missing:" + s.skip;
        std::remove(path.c_str());
        rmdir(dir);
        return s;
    }
    in >> s.w >> s.h >> s.n >> s.side >> s.jump;
    for (int32_t k = 0; k < s.n; ++k) {
        int32_t idx, x, y;
        std::string truth, kcf;
        kcf_box b;
        in >> word >> idx >> truth >> x >> y >> kcf >> b.ok;
        if (b.ok >= 0) in >> b.x >> b.y >> b.w >> b.h;
        s.truth.emplace_back(x, y);
        s.kcf.push_back(b);
    }
    std::ifstream f(path, std::ios::binary);
    s.frames.resize(static_cast<size_t>(s.w) * s.h * 3 / 2 * s.n);
    f.read(reinterpret_cast<char*>(s.frames.data()), static_cast<std::streamsize>(s.frames.size()));
    if (!in || !f) s.skip = "short sequence output";
    std::remove(path.c_str());
    rmdir(dir);
    return s;
}

const blob_sequence& blob() {
    static const blob_sequence s = make_sequence();
    return s;
}

class FaceTrackPeer : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Words, FaceTrackPeer, ::testing::Values(0u, 0x1u));

TEST_P(FaceTrackPeer, BothTrackersFollowTheBlobAndLoseItWhenItJumps) {
    const blob_sequence& s = blob();
    if (!s.skip.empty()) VANTOR_SKIP_OR_FAIL() << s.skip;
    ASSERT_GT(s.jump, 1);
    ASSERT_EQ(s.n, s.jump + 2);
    std::unique_ptr<rvcCTrack> t(rvcCTrack::Create(GetParam()));
    const auto [x0, y0] = s.truth[0];
    rvcFaceBox box{static_cast<float>(x0) / s.w, static_cast<float>(y0) / s.h, static_cast<float>(x0 + s.side) / s.w,
                   static_cast<float>(y0 + s.side) / s.h, 3};
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &box), 0);
    rvcVppPicDesc f0 = s.frame(0);
    ASSERT_EQ(t->Control(rvcCTrack::kOpStart, &f0, nullptr), 0);
    const bool with_kcf = s.kcf[0].ok >= 0;
    for (int32_t k = 1; k < s.jump; ++k) {
        rvcVppPicDesc f = s.frame(k);
        ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &f, nullptr), 0) << k;
        ASSERT_TRUE(t->active()) << "frame " << k << " confidence " << t->confidence();
        const rvcFaceBox& b = t->box();
        EXPECT_NEAR(b.left * s.w, s.truth[k].first, 2.0f) << "frame " << k;
        EXPECT_NEAR(b.top * s.h, s.truth[k].second, 2.0f) << "frame " << k;
        EXPECT_NEAR((b.right - b.left) * s.w, s.side, 0.01f);
        EXPECT_EQ(b.id, 3u);
        if (with_kcf) {
            EXPECT_EQ(s.kcf[k].ok, 1) << "KCF lost the blob on frame " << k;
            EXPECT_NEAR(s.kcf[k].x, s.truth[k].first, 2.0f) << "KCF, frame " << k;
            EXPECT_NEAR(s.kcf[k].y, s.truth[k].second, 2.0f) << "KCF, frame " << k;
        }
    }
    // The jump: the search region now shows the flat background only. The
    // step itself succeeds, but the tracker switches off, so the detector's
    // next frame is a full detection.
    rvcVppPicDesc fj = s.frame(s.jump);
    ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &fj, nullptr), 0);
    EXPECT_LT(t->confidence(), 0.3f);
    EXPECT_FALSE(t->active());
    // Its box does not claim the blob's new place.
    EXPECT_GT(std::fabs(t->box().left * s.w - s.truth[s.jump].first), 2.0f * s.side);
    rvcVppPicDesc fa = s.frame(s.jump + 1);
    EXPECT_EQ(t->Control(rvcCTrack::kOpStep, &fa, nullptr), rvcCTrack::kNotActive);
    if (with_kcf) {
        EXPECT_EQ(s.kcf[s.jump].ok, 0) << "KCF still reports the blob after the jump";
    } else {
        std::printf("OpenCV's KCF tracker is not available: only ours was checked\n");
    }
}

}  // namespace
