// Contrast equalisation (algorithm 9): the flat-picture figures, one and two
// stripes alike, the easing from picture to picture, OpenCV's CLAHE (one
// tile) as a directional peer, and the refused descriptors.
#include "vpp/clahe.h"
#include "vpp/vpp_interface.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Runs the equaliser on synthetic I420 pictures and checks its return codes, output planes, curve
// and stripe count. A picture owns its three planes and a descriptor pointing into them; a test
// fills the input, passes both descriptors to Process, then reads the output vectors directly.
// Random content comes from fixed seeds, so each run sees the same samples. The curve outlives a
// call, so tests that need a first picture start with a new object, while the easing test reuses
// one.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// The descriptor holds raw pointers into p, so a copied picture still points at the source's
// planes until they are set again. The fill 0xA5 marks output samples that nothing has written.
struct i420 {
    std::vector<uint8_t> p[3];
    rvcVppPicDesc d;
    i420(int w, int h, uint8_t fill = 0xA5) {
        for (int i = 0; i < 3; ++i) {
            const int64_t stride = i ? w / 2 : w;
            p[i].assign(static_cast<size_t>(stride * (i ? h / 2 : h)), fill);
            d.plane[i] = p[i].data();
            d.stride[i] = stride;
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

// A low-contrast picture: a gradient 100..140 with a little noise.
void low_contrast(i420& pic, std::mt19937& rng) {
    const int w = pic.d.width, h = pic.d.height;
    // Indexing by y * w + x relies on the stride being equal to the width. At 320x240 the integer
    // gradient reaches 40 * 558 / 560 = 39, so samples span 100 to 143 with the noise.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pic.p[0][static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(100 + 40 * (x + y) / (w + h) + rng() % 5);
}

// Population deviation, as the root of the mean square less the squared mean. An empty vector
// would divide by zero.
double stddev(const std::vector<uint8_t>& v) {
    double sum = 0, sq = 0;
    for (uint8_t b : v) sum += b, sq += static_cast<double>(b) * b;
    const double mean = sum / static_cast<double>(v.size());
    return std::sqrt(sq / static_cast<double>(v.size()) - mean * mean);
}

}  // namespace

TEST(VppClahe, FlatPictureIsUnchanged) {
    for (int cores : {1, 8}) {
        rvcCCLAHE clahe;
        clahe.SetCoresForTest(cores);
        i420 in(1280, 720, 128), out(1280, 720);
        // Differs from the output's fill, so equal chroma below proves that the plane was written.
        for (auto& b : in.p[1]) b = 90;
        ASSERT_EQ(clahe.Process(&in.d, &out.d), 0);
        EXPECT_EQ(clahe.stripes(), cores == 1 ? 1 : 2);
        EXPECT_EQ(clahe.clip_level(), 418);
        // 418 + 229982 = 230400, a quarter of the 1280x720 samples: with a single grey level, the
        // excess is what its bin holds above the clip level.
        EXPECT_EQ(clahe.excess(), 229982);
        EXPECT_EQ(clahe.curve()[16], 16);
        EXPECT_EQ(clahe.curve()[128], 128);
        EXPECT_EQ(clahe.curve()[235], 235);
        EXPECT_EQ(out.p[0], in.p[0]);
        EXPECT_EQ(out.p[1], in.p[1]);
    }
}

TEST(VppClahe, OneAndTwoStripesAgreeAndStayInVideoRange) {
    std::mt19937 rng(5);
    i420 in(1280, 720);
    // Columns give 0 to 255, beyond video range at both ends, so the range check below has
    // something to catch. In the last five columns 255 + 1 wraps to 0.
    for (size_t i = 0; i < in.p[0].size(); ++i)
        in.p[0][i] = static_cast<uint8_t>((i % 1280) / 5 + (rng() % 3 == 0 ? rng() % 2 : 0));  // gradient with steps of 1
    i420 one(1280, 720), two(1280, 720);
    rvcCCLAHE a, b;
    a.SetCoresForTest(1);
    b.SetCoresForTest(8);
    ASSERT_EQ(a.Process(&in.d, &one.d), 0);
    ASSERT_EQ(b.Process(&in.d, &two.d), 0);
    EXPECT_EQ(a.stripes(), 1);
    EXPECT_EQ(b.stripes(), 2);
    EXPECT_EQ(one.p[0], two.p[0]);
    EXPECT_TRUE(std::equal(a.curve(), a.curve() + 256, b.curve()));
    for (uint8_t v : one.p[0]) {
        ASSERT_GE(v, 16);
        ASSERT_LE(v, 235);
    }
    // A small picture runs in one pass.
    i420 small(640, 360), small_out(640, 360);
    // Still eight cores, so the single stripe comes from the picture's size.
    b.SetCoresForTest(8);
    ASSERT_EQ(b.Process(&small.d, &small_out.d), 0);
    EXPECT_EQ(b.stripes(), 1);
}

TEST(VppClahe, EasesInOverTime) {
    std::mt19937 rng(6);
    i420 first(320, 240), out(320, 240);
    low_contrast(first, rng);
    rvcCCLAHE clahe;
    ASSERT_EQ(clahe.Process(&first.d, &out.d), 0);
    std::vector<int32_t> kept(clahe.curve(), clahe.curve() + 256);
    // Nearly the same picture: the curve in use stays.
    i420 second = first;
    // Without this, Process would read the first picture again and the edits below would go
    // unseen.
    second.d.plane[0] = second.p[0].data(), second.d.plane[1] = second.p[1].data(), second.d.plane[2] = second.p[2].data();
    // Flips the lowest bit of 792 of the 76800 samples, moving each by one level.
    for (size_t i = 0; i < second.p[0].size(); i += 97) second.p[0][i] ^= 1;
    ASSERT_EQ(clahe.Process(&second.d, &out.d), 0);
    EXPECT_EQ(std::vector<int32_t>(clahe.curve(), clahe.curve() + 256), kept);
}

TEST(VppClahe, WidensLowContrastLikeOpenCv) {
    std::mt19937 rng(7);
    i420 in(320, 240), out(320, 240);
    low_contrast(in, rng);
    // A temporary object has no earlier picture to ease from.
    ASSERT_EQ(rvcCCLAHE().Process(&in.d, &out.d), 0);
    const double before = stddev(in.p[0]), ours = stddev(out.p[0]);
    test_support::run_options opt;
    opt.input.assign(in.p[0].begin(), in.p[0].end());
    const auto r = test_support::run_python(R"PY(
import sys, cv2, numpy as np
img = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(240, 320)
out = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(1, 1)).apply(img)
print(float(out.std()))
)PY",
                                            {}, opt);
    // Also guards std::stod, which throws when the script printed nothing.
    ASSERT_EQ(r.status, 0);
    const double theirs = std::stod(r.out);
    // Shows that the input is one the peer widens too; the two deviations are not compared with
    // each other.
    EXPECT_GT(theirs, before);
    EXPECT_GT(ours, before);
    for (uint8_t v : out.p[0]) {
        ASSERT_GE(v, 16);
        ASSERT_LE(v, 235);
    }
}

TEST(VppClahe, ParametersAndRefusals) {
    rvcCCLAHE clahe;
    int32_t v = 0;
    EXPECT_EQ(clahe.GetParam(rvcCCLAHE::kParamEnabled, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(clahe.GetParam(rvcCCLAHE::kParamEnabled, nullptr), code(0xFD46FFBF));
    EXPECT_EQ(clahe.GetParam(1, &v), code(0xFD3AFFBB));
    EXPECT_EQ(clahe.SetParam(vppparam::share_threads, nullptr), code(0xFD5CFFBF));
    EXPECT_EQ(clahe.SetParam(1, &v), code(0xFD4FFFBB));
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // Each case spoils a valid 64x16 pair. Width 642 also exceeds the 64-sample picture yet
    // expects its own code, so that check must come before the bounds check, which cropX 4 trips
    // with 4 + 64 > 64.
    const bad_case cases[] = {
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 8; }, 0xFB80FFBD},
        {"width 642", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 642; }, 0xFB7AFFBD},
        {"zero crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropHeight = out.cropHeight = 0; }, 0xFB79FFBD},
        {"crop outside", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 4; }, 0xFB78FFBD},
        {"null luma", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[0] = nullptr; }, 0xFB77FFBF},
        {"null chroma", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[2] = nullptr; }, 0xFB77FFBF},
        {"short stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 32; }, 0xFB76FFBD},
    };
    for (const auto& c : cases) {
        // New pictures for each case keep one spoiled descriptor from affecting the next.
        i420 in(64, 16, 50), out(64, 16);
        c.spoil(in.d, out.d);
        EXPECT_EQ(clahe.Process(&in.d, &out.d), code(c.code)) << c.what;
        // A refusal must come before any write. The vectors stay readable even where the
        // descriptor's pointer was nulled.
        for (const auto& pl : out.p)
            for (uint8_t b : pl) ASSERT_EQ(b, 0xA5) << c.what;
    }
}

TEST(VppClahe, ThroughTheInterfaceOnItsPool) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    std::mt19937 rng(9);
    i420 in(1280, 720), out(1280, 720);
    low_contrast(in, rng);
    // No core count is forced here, so only the widening is checked, not the stripes.
    ASSERT_EQ(vpp->Process(rvcCCLAHE::kTypeId, &in.d, &out.d), 0);
    EXPECT_GT(stddev(out.p[0]), stddev(in.p[0]));
    EXPECT_EQ(vpp->Uninit(), 0);
}
