// Face beautification (algorithm 15): strength and refused descriptors
// (canaries intact), lists that hold no faces, the luma outside the skin
// mask, tracking and dropping of faces, the noise estimate and settings
// rows, and the smoothing against OpenCV's guided filter on a noisy face.
#include "vpp/face_beauty.h"
#include "vpp/face_beauty_kernels.h"
#include "vpp/vpp_algo_base.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

struct picture {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    picture(int32_t width, int32_t height, uint8_t fill = 0)
        : w(width), h(height), y(size_t(width) * height, fill), u(size_t(width / 2) * (height / 2), 128),
          v(u.size(), 128) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.width = w, d.height = h, d.cropWidth = w, d.cropHeight = h;
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.format = ns_util::VIDEOFMT_I420;
    }
    picture(const picture& o) : picture(o.w, o.h) {
        y = o.y, u = o.u, v = o.v;
        d = o.d;
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
    }
};

// An extension block carrying a face list at byte 32.
struct face_ext {
    rvcVppFaceList list{};
    uint8_t block[40] = {};
    explicit face_ext(int32_t count) {
        list.count = count;
        const void* p = &list;
        std::memcpy(block + 32, &p, sizeof p);
    }
    void add(float l, float t, float r, float b, uint32_t id) {
        list.face[list.count++] = {l, t, r, b, id};
    }
    void attach(rvcVppPicDesc& d) {
        d.ext = block;
        d.extSize = sizeof block;
    }
};

// A skin-toned ellipse with noise of sigma 6 over a dark textured
// background (luma 20..120, so nothing above 128 outside the face).
picture face_scene(int32_t w, int32_t h, uint32_t seed, int dy = 0, int du = 0, int dv = 0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 6);
    std::uniform_int_distribution<int> bg(20, 120);
    picture p(w, h);
    const double cx = w / 2.0, cy = h / 2.0, rx = w / 5.0, ry = h / 3.0;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const double ex = (c - cx) / rx, ey = (r - cy) / ry;
            const bool in = ex * ex + ey * ey <= 1;
            const double val = in ? 160 + dy + noise(rng) : bg(rng);
            p.y[size_t(r) * w + c] = static_cast<uint8_t>(std::clamp(std::lround(val), 0L, 255L));
        }
    for (int32_t r = 0; r < h / 2; ++r)
        for (int32_t c = 0; c < w / 2; ++c) {
            const double ex = (2 * c - cx) / rx, ey = (2 * r - cy) / ry;
            const bool in = ex * ex + ey * ey <= 1;
            p.u[size_t(r) * (w / 2) + c] = static_cast<uint8_t>(in ? 110 + du : 128);
            p.v[size_t(r) * (w / 2) + c] = static_cast<uint8_t>(in ? 155 + dv : 128);
        }
    return p;
}

// The face list entry of face_scene's ellipse.
void add_scene_face(face_ext& e, uint32_t id = 1) { e.add(0.3f, 1 / 6.0f, 0.7f, 5 / 6.0f, id); }

std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

}  // namespace

TEST(VppFaceBeautification, StrengthIsStoredOrRefused) {
    rvcCFaceBeautification fb(0);
    EXPECT_EQ(fb.strength(), 0.01);
    struct row {
        double in;
        uint32_t want;
        double stored;
    };
    const row rows[] = {{0.005, 0, 0.01}, {1.0, 0, 1.0}, {0.5, 0, 0.5}, {1.5, 0xFEFDFFBA, 0.5}, {-0.1, 0xFEFDFFBA, 0.5},
                        {std::numeric_limits<double>::quiet_NaN(), 0xFEFDFFBA, 0.5}};
    for (const auto& r : rows) {
        double s = r.in;
        EXPECT_EQ(fb.SetParam(0, &s), code(r.want)) << r.in;
        EXPECT_EQ(fb.strength(), r.stored) << r.in;
    }
    EXPECT_EQ(fb.SetParam(0, nullptr), code(0xFF07FFBF));
    double s = 0.5;
    EXPECT_EQ(fb.SetParam(1, &s), code(0xFEF4FFBB));
}

TEST(VppFaceBeautification, RefusesBadDescriptorsAndLeavesTheOutput) {
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t want;
    };
    const bad_case cases[] = {
        {"NV12 input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_NV12; }, 0xFEE9FFBA},
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 196; }, 0xFEE3FFBD},
        {"176x144",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             in.cropWidth = out.cropWidth = 176, in.cropHeight = out.cropHeight = 144;
         },
         0xFEDCFFBD},
        {"182x180",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             in.cropWidth = out.cropWidth = 182, in.cropHeight = out.cropHeight = 180;
         },
         0xFED6FFBD},
        {"negative crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = -240; },
         0xFEDCFFBD},
        {"NV12 output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = ns_util::VIDEOFMT_NV12; }, 0xFEE8FFBB},
        {"crop outside input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 4; }, 0xFED1FFBD},
        {"crop outside output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropY = 4; }, 0xFED1FFBD},
        {"odd origin", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropX = 1, in.cropWidth = out.cropWidth = 236; },
         0xFED1FFBD},
        {"null chroma", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[2] = nullptr; }, 0xFED1FFBD},
        {"null output luma", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[0] = nullptr; }, 0xFED1FFBD},
        {"short luma stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 239; }, 0xFED1FFBD},
        {"chroma strides differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[2] = 100; }, 0xFED1FFBD},
    };
    const picture in = face_scene(240, 200, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        picture src = in;
        picture out(240, 200, 0xA5);
        std::fill(out.u.begin(), out.u.end(), 0x5A);
        const picture canary = out;
        face_ext e(0);
        add_scene_face(e);
        e.attach(src.d);
        c.spoil(src.d, out.d);
        rvcCFaceBeautification fb(0);
        EXPECT_EQ(fb.Process(&src.d, &out.d), code(c.want));
        EXPECT_EQ(out.y, canary.y);
        EXPECT_EQ(out.u, canary.u);
        EXPECT_EQ(out.v, canary.v);
    }
    rvcCFaceBeautification fb(0);
    picture out(240, 200);
    EXPECT_EQ(fb.Process(nullptr, &out.d), code(0xFED1FFBD));
}

TEST(VppFaceBeautification, ListsWithoutUsableFacesCopyThePicture) {
    const picture in = face_scene(240, 200, 4);
    struct row {
        const char* what;
        void (*make)(face_ext& e);
        int32_t extSize;  // 0: no extension block
    };
    const row rows[] = {
        {"count 0", [](face_ext&) {}, 40},
        {"count 51", [](face_ext& e) { add_scene_face(e); e.list.count = 51; }, 40},
        {"count -1", [](face_ext& e) { add_scene_face(e); e.list.count = -1; }, 40},
        {"no extension: the detector finds none", [](face_ext& e) { add_scene_face(e); }, 0},
        {"extension of 36 bytes: the detector", [](face_ext& e) { add_scene_face(e); }, 36},
        {"NaN coordinate", [](face_ext& e) { e.add(0.3f, std::numeric_limits<float>::quiet_NaN(), 0.7f, 0.8f, 1); }, 40},
        {"huge coordinate", [](face_ext& e) { e.add(0.3f, 0.2f, 3e9f, 0.8f, 1); }, 40},
        {"inverted box", [](face_ext& e) { e.add(0.7f, 0.8f, 0.3f, 0.2f, 1); }, 40},
        // 240 wide: 60 quarter samples, 6 wide gives a mask region of 15.
        {"mask region of 15", [](face_ext& e) { e.add(0.5f, 0.3f, 0.5f + 5.9f / 60, 0.7f, 1); }, 40},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        picture src = in;
        face_ext e(0);
        r.make(e);
        if (r.extSize) {
            e.attach(src.d);
            src.d.extSize = r.extSize;
        }
        picture out(240, 200, 0xA5);
        rvcCFaceBeautification fb(0);
        double s = 1.0;
        fb.SetParam(0, &s);
        ASSERT_EQ(fb.Process(&src.d, &out.d), 0);
        EXPECT_TRUE(fb.faces().empty());
        EXPECT_EQ(out.y, in.y);
        EXPECT_EQ(out.u, in.u);
        EXPECT_EQ(out.v, in.v);
    }
}

TEST(VppFaceBeautification, SmoothsTheFaceAndLeavesTheRestAlmostAlone) {
    const int32_t w = 320, h = 240;
    const picture in = face_scene(w, h, 5);
    picture src = in;
    face_ext e(0);
    add_scene_face(e);
    e.attach(src.d);
    picture out(w, h);
    rvcCFaceBeautification fb(0);
    double s = 1.0;
    ASSERT_EQ(fb.SetParam(0, &s), 0);
    ASSERT_EQ(fb.Process(&src.d, &out.d), 0);
    ASSERT_EQ(fb.faces().size(), 1u);
    EXPECT_EQ(out.u, in.u);
    EXPECT_EQ(out.v, in.v);

    // Outside every skin-mask region (and 8 samples away from it) the skin
    // mask is 0: the luma loses at most 1, and nothing where it is at most
    // 128 (the background is 20..120).
    const auto& f = fb.faces()[0];
    const int32_t x0 = 4 * f.mask[0] - 8, x1 = 4 * (f.mask[0] + f.mask[2]) + 8;
    const int32_t y0 = 4 * f.mask[1] - 8, y1 = 4 * (f.mask[1] + f.mask[3]) + 8;
    int64_t outside = 0;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            if (c >= x0 && c < x1 && r >= y0 && r < y1) continue;
            ++outside;
            ASSERT_EQ(out.y[size_t(r) * w + c], in.y[size_t(r) * w + c]) << r << "," << c;
        }
    EXPECT_GT(outside, 1000);

    // Inside the face's skin the picture comes closer to OpenCV's guided
    // filter of the input (radius 4, eps 400) than the input is.
    const int32_t bx0 = w * 4 / 10, bx1 = w * 6 / 10, by0 = h * 4 / 10, by1 = h * 6 / 10;
    test_support::run_options opt;
    opt.input = hex(in.y) + "\n" + hex(out.y) + "\n";
    const auto py = test_support::run_python(R"PY(
import sys
import numpy as np, cv2
W, H, x0, x1, y0, y1 = map(int, sys.argv[1:7])
lines = sys.stdin.read().split()
I = np.frombuffer(bytes.fromhex(lines[0]), dtype=np.uint8).reshape(H, W)
O = np.frombuffer(bytes.fromhex(lines[1]), dtype=np.uint8).reshape(H, W)
G = cv2.ximgproc.guidedFilter(I, I, 4, 400.0).astype(np.float64)
def psnr(a, b):
    d = (a[y0:y1, x0:x1].astype(np.float64) - b[y0:y1, x0:x1]) ** 2
    return 10 * np.log10(255.0 ** 2 / max(d.mean(), 1e-9))
print('%.3f %.3f' % (psnr(I, G), psnr(O, G)))
)PY",
                                             {std::to_string(w), std::to_string(h), std::to_string(bx0),
                                              std::to_string(bx1), std::to_string(by0), std::to_string(by1)},
                                             opt);
    ASSERT_EQ(py.status, 0) << py.err;
    double input_db = 0, output_db = 0;
    ASSERT_EQ(std::sscanf(py.out.c_str(), "%lf %lf", &input_db, &output_db), 2) << py.out;
    RecordProperty("input_psnr_vs_guided", std::to_string(input_db));
    RecordProperty("output_psnr_vs_guided", std::to_string(output_db));
    EXPECT_GT(output_db, input_db + 0.25) << py.out;
    // The skin mask covers the middle of the face.
    const uint8_t* mask = fb.skin_mask();
    const int64_t qs = w / 4 + 2;
    EXPECT_EQ(mask[(h / 8) * qs + w / 8], 128);
}

TEST(VppFaceBeautification, WritesI444ChromaByRepetition) {
    const picture in = face_scene(240, 200, 6);
    picture src = in;
    face_ext e(0);
    add_scene_face(e);
    e.attach(src.d);
    std::vector<uint8_t> y(240 * 200), u(240 * 200), v(240 * 200);
    rvcVppPicDesc out = src.d;
    out.format = ns_util::VIDEOFMT_I444;
    out.plane[0] = y.data(), out.plane[1] = u.data(), out.plane[2] = v.data();
    out.stride[1] = out.stride[2] = 240;
    out.ext = nullptr;
    rvcCFaceBeautification fb(0);
    ASSERT_EQ(fb.Process(&src.d, &out), 0);
    for (int32_t r = 0; r < 200; ++r)
        for (int32_t c = 0; c < 240; ++c) {
            ASSERT_EQ(u[size_t(r) * 240 + c], in.u[size_t(r / 2) * 120 + c / 2]);
            ASSERT_EQ(v[size_t(r) * 240 + c], in.v[size_t(r / 2) * 120 + c / 2]);
        }
}

TEST(VppFaceBeautification, TracksFacesByIdentifierAndDropsLostOnesThatChange) {
    const int32_t w = 240, h = 200;
    const picture first = face_scene(w, h, 7);
    const picture later = face_scene(w, h, 8, 20, 10, 10);

    // The same identifier in the next picture: the model moves 1/32 of the
    // way towards the new picture's model.
    rvcCFaceBeautification tracker(0), fresh(0);
    picture a = first, b = later, out(w, h);
    face_ext ea(0), eb(0);
    add_scene_face(ea, 9);
    add_scene_face(eb, 9);
    ea.attach(a.d);
    eb.attach(b.d);
    ASSERT_EQ(tracker.Process(&a.d, &out.d), 0);
    const auto old_model = tracker.faces().at(0);
    ASSERT_EQ(tracker.Process(&b.d, &out.d), 0);
    ASSERT_EQ(fresh.Process(&b.d, &out.d), 0);
    const auto& moved = tracker.faces().at(0);
    const auto& target = fresh.faces().at(0);
    EXPECT_TRUE(moved.tracked);
    EXPECT_FALSE(target.tracked);
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(moved.model[i], (target.model[i] - old_model.model[i]) / 32 + old_model.model[i]) << i;

    // Listed once, then never again while its colour has moved away: it is
    // carried through 31 changed pictures and gone at the 32nd, whose
    // picture is copied.
    rvcCFaceBeautification fb(0);
    picture c = first;
    face_ext ec(0);
    add_scene_face(ec, 3);
    ec.attach(c.d);
    ASSERT_EQ(fb.Process(&c.d, &out.d), 0);
    picture d = later;
    face_ext none(0);
    none.attach(d.d);
    for (int k = 1; k <= 31; ++k) {
        ASSERT_EQ(fb.Process(&d.d, &out.d), 0);
        ASSERT_EQ(fb.faces().size(), 1u) << k;
        EXPECT_TRUE(fb.faces()[0].carried);
    }
    ASSERT_EQ(fb.Process(&d.d, &out.d), 0);
    EXPECT_TRUE(fb.faces().empty());
    EXPECT_EQ(out.y, later.y);
}

// A face of the previous picture is carried unless it overlaps a listed
// one: centres ((c + g) / 2 of the quarter-resolution columns c..g, in whole
// samples) at most half the summed sizes (m = g - c + 1) apart, in whole
// samples too. On a 320x240 picture (80x60 at quarter resolution) face A
// of one picture and face B of another identifier in the next, both on rows
// 10..40.
TEST(VppFaceBeautification, CarriedFacesOverlapInWholeSamples) {
    struct overlap_case {
        int32_t ac, ag, bc, bg;
        size_t faces;  // after B's picture
    };
    const overlap_case cases[] = {
        {10, 29, 30, 50, 2u},  // centres 19 and 40, 21 apart; (20 + 21) / 2 = 20: A carried
        {10, 29, 29, 50, 1u},  // centres 19 and 39, 20 apart; (20 + 22) / 2 = 21: overlap
        {10, 29, 30, 49, 1u},  // centres 19 and 39, 20 apart; (20 + 20) / 2 = 20: overlap
        {40, 59, 11, 39, 1u},  // centres 49 and 25, 24 apart; (20 + 29) / 2 = 24: overlap
        {40, 59, 12, 38, 2u},  // centres 49 and 25, 24 apart; (20 + 27) / 2 = 23: A carried
    };
    const picture scene = face_scene(320, 240, 11);
    for (const overlap_case& k : cases) {
        SCOPED_TRACE(std::to_string(k.ac) + ".." + std::to_string(k.ag) + " then " + std::to_string(k.bc) + ".." +
                     std::to_string(k.bg));
        rvcCFaceBeautification fb(0);
        picture a = scene, b = scene, out(320, 240);
        face_ext ea(0), eb(0);
        ea.add(float(k.ac) / 80.0f, 10 / 60.0f, float(k.ag) / 80.0f, 40 / 60.0f, 1);
        eb.add(float(k.bc) / 80.0f, 10 / 60.0f, float(k.bg) / 80.0f, 40 / 60.0f, 2);
        ea.attach(a.d);
        eb.attach(b.d);
        ASSERT_EQ(fb.Process(&a.d, &out.d), 0);
        ASSERT_EQ(fb.faces().size(), 1u);
        EXPECT_EQ(fb.faces()[0].cx, float((k.ac + k.ag) / 2));
        ASSERT_EQ(fb.Process(&b.d, &out.d), 0);
        ASSERT_EQ(fb.faces().size(), k.faces);
        EXPECT_EQ(fb.faces()[0].id, 2u);
        EXPECT_EQ(fb.faces()[0].box[0], k.bc);
        if (k.faces == 2) {
            EXPECT_TRUE(fb.faces()[1].carried);
            EXPECT_EQ(fb.faces()[1].id, 1u);
        }
    }
}

TEST(VppFaceBeautification, NoiseEstimateAndSettingsRows) {
    // A uniform face box: every variance root in bin 0.
    uint32_t hist[256] = {};
    hist[0] = 500;
    EXPECT_EQ(rvcCFaceBeautification::noise_estimate(hist, 500), (std::array<int32_t, 2>{2, 4}));
    // Half the samples at 10 and half at 20: c = 0 <= 375, the mean bin 15,
    // bins 7..15 add 250 samples at 10 (o = 8), r = (2500 + 125) / 251 + 2
    // = 12; x = ((250 + 4) / 8) x 0.00333 + 0.33333 = 0.43656; v = 5.
    uint32_t spread[256] = {};
    spread[10] = 250, spread[20] = 250;
    EXPECT_EQ(rvcCFaceBeautification::noise_estimate(spread, 500), (std::array<int32_t, 2>{5, 10}));

    const auto weak = rvcCFaceBeautification::derive(2, 4, 0.01, 80, 60);
    EXPECT_EQ(weak.flat_threshold, 16);
    EXPECT_NEAR(weak.eps, 12 * 0.0125 * 0.0125 * 6, 1e-6);
    EXPECT_EQ(weak.slope, -512 / 4);
    EXPECT_EQ(weak.offset, 768);
    const int32_t n80 = static_cast<int32_t>(16 * std::exp(-std::sqrt(2.0) / 1.6) + 0.5);
    EXPECT_EQ(weak.h1, 128 * n80);
    EXPECT_EQ(weak.v1, 128 * n80);  // heights under 80 count as 80

    const auto strong = rvcCFaceBeautification::derive(3, 6, 1.0, 480, 270);
    EXPECT_FLOAT_EQ(strong.eps, 12.0f * 3 * 4);
    EXPECT_FLOAT_EQ(strong.scale, 1.2f * 256);
    const int32_t nh = static_cast<int32_t>(16 * std::exp(-std::sqrt(2.0) / 9.6) + 0.5);
    EXPECT_EQ(strong.h2, 4 * nh);
    EXPECT_EQ(strong.slope, static_cast<int32_t>(-256 * 0.5 / 6));
    EXPECT_EQ(strong.offset, 384);
}

TEST(VppFaceBeautification, NoiseHistoryAveragesSixteenPictures) {
    // Sixteen noisy pictures fill the history with one estimate R; a
    // seventeenth with a uniform face (estimate 2, 4) then moves the
    // average by one sixteenth: (15 R + 2 + 8) >> 4.
    const int32_t w = 240, h = 200;
    picture noisy = face_scene(w, h, 12);
    std::mt19937 rng(13);
    for (auto& b : noisy.y) b = static_cast<uint8_t>(std::clamp<int>(b + int(rng() % 41) - 20, 0, 255));
    picture flat = face_scene(w, h, 12);
    std::fill(flat.y.begin(), flat.y.end(), 160);
    face_ext e(0);
    add_scene_face(e);
    e.attach(noisy.d);
    e.attach(flat.d);
    picture out(w, h);
    rvcCFaceBeautification fb(0);
    ASSERT_EQ(fb.Process(&noisy.d, &out.d), 0);
    const auto first = fb.last_estimate();
    ASSERT_GT(first[0], 2);
    for (int k = 1; k < 16; ++k) {
        ASSERT_EQ(fb.Process(&noisy.d, &out.d), 0);
        ASSERT_EQ(fb.last_estimate(), first);
        ASSERT_EQ(fb.current_settings().r, first[0]);
        ASSERT_EQ(fb.current_settings().t, first[1]);
    }
    ASSERT_EQ(fb.Process(&flat.d, &out.d), 0);
    EXPECT_EQ(fb.last_estimate(), (std::array<int32_t, 2>{2, 4}));
    EXPECT_EQ(fb.current_settings().r, (15 * first[0] + 2 + 8) >> 4);
    EXPECT_EQ(fb.current_settings().t, (15 * first[1] + 4 + 8) >> 4);
}

TEST(VppFaceBeautification, VectorFormsStayCloseToThePlainOnes) {
    // The best forms the machine runs differ from the plain ones only where
    // the 3x3 mean and variance round instead of truncating: the same faces,
    // the same chroma, luma within a few levels.
    const int32_t w = 320, h = 240;
    picture in = face_scene(w, h, 21);
    face_ext e(0);
    add_scene_face(e);
    e.attach(in.d);
    picture plain_out(w, h), best_out(w, h);
    rvcCFaceBeautification plain(0), best(0xFFFFFFFFu);
    double s = 0.7;
    plain.SetParam(0, &s);
    best.SetParam(0, &s);
    ASSERT_EQ(plain.Process(&in.d, &plain_out.d), 0);
    ASSERT_EQ(best.Process(&in.d, &best_out.d), 0);
    ASSERT_EQ(plain.faces().size(), best.faces().size());
    EXPECT_EQ(plain_out.u, best_out.u);
    EXPECT_EQ(plain_out.v, best_out.v);
    int worst = 0;
    for (size_t i = 0; i < plain_out.y.size(); ++i) worst = std::max(worst, std::abs(plain_out.y[i] - best_out.y[i]));
    RecordProperty("largest_luma_difference", worst);
    EXPECT_LE(worst, 8);
}

TEST(VppFaceBeautification, HistogramWindowRows) {
    // A narrow peak: the window spans it, one bin either side.
    float h[256] = {};
    h[100] = 10, h[101] = 30, h[102] = 10;
    auto s = rvcCFaceBeautification::histogram_window(h);
    EXPECT_LE(s.low, 99);
    EXPECT_GE(s.high, 103);
    EXPECT_EQ(s.mean, 101);
    EXPECT_EQ(s.below, 1);
    EXPECT_EQ(s.above, 1);
    // Everything in bin 0: the window grows upwards only.
    float z[256] = {};
    z[0] = 5;
    s = rvcCFaceBeautification::histogram_window(z);
    EXPECT_EQ(s.low, 0);
    EXPECT_EQ(s.mean, 0);
    EXPECT_EQ(s.below, 0);
    struct window_case {
        const char* what;
        std::vector<std::pair<int, float>> bins;
        rvcCFaceBeautification::window_stats want;  // low, high, mean, below, above
    };
    const window_case cases[] = {
        // The mean bin 6.5 is truncated to 6, so the windows of width 3 start
        // from 3 to 6; the first of the heaviest (both samples) starts at 4,
        // and the window 4..7 is widened to 3..8. Its own mean is rounded.
        {"one sample at 6 and one at 7", {{6, 1}, {7, 1}}, {3, 8, 7, 1, 0}},
        // The heaviest window of width 15 is 1..16 (14 of 19, less than three
        // quarters). Its start has room for one bin, so both ends look one bin
        // ahead; neither bin 0 nor 17 adds weight and the window stays,
        // leaving 19 outside: mean 77 / 14 rounded to 6.
        {"9, 5, 5 at 3, 10, 19", {{3, 9}, {10, 5}, {19, 5}}, {0, 17, 6, 3, 4}},
    };
    for (const window_case& c : cases) {
        float bins[256] = {};
        for (const auto& [bin, weight] : c.bins) bins[bin] = weight;
        const auto got = rvcCFaceBeautification::histogram_window(bins);
        EXPECT_EQ((std::array<int32_t, 5>{got.low, got.high, got.mean, got.below, got.above}),
                  (std::array<int32_t, 5>{c.want.low, c.want.high, c.want.mean, c.want.below, c.want.above}))
            << c.what;
    }
}

TEST(VppFaceBeautification, FactoryBuildsIt) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(15));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 15);
}

TEST(VppFaceBeautification, AveragingKernelsReadUnsignedSixteenBitValues) {
    // Slot 14: (F + S + 1) >> 1 transposed; slot 15: min((F + S + 128) >> 8, 255),
    // both over unsigned 16-bit values, whatever the sum.
    struct average_case {
        uint16_t f, s, mean, narrow;
    };
    const average_case cases[] = {
        {0, 0, 0, 0},
        {127, 0, 64, 0},
        {128, 0, 64, 1},
        {32640, 32640, 32640, 255},
        {60000, 50000, 55000, 255},
        {65535, 65535, 65535, 255},
        {40000, 1, 20001, 156},
        {255, 128, 192, 1},
    };
    const int32_t w = 40, h = 9;  // whole vector steps and tiles, then the rest
    for (const auto& f : kernels::beauty::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.f);
            std::vector<int16_t> x(size_t(w) * h, static_cast<int16_t>(c.f)), y(x.size(), static_cast<int16_t>(c.s));
            std::vector<int16_t> t(x.size(), 7);
            std::vector<uint8_t> n(x.size(), 7);
            f.fn->averageTranspose(x.data(), y.data(), w, w, h, t.data(), h);
            f.fn->averageTo8(x.data(), y.data(), w, w, h, n.data(), w);
            EXPECT_EQ(t, std::vector<int16_t>(x.size(), static_cast<int16_t>(c.mean)));
            EXPECT_EQ(n, std::vector<uint8_t>(x.size(), static_cast<uint8_t>(c.narrow)));
        }
    }
}

TEST(VppFaceBeautification, DetailAddScalesByTheGain) {
    // Slot 7: clamp(((Y + D - 128) gain) >> 6, 0, 255), arithmetic shift.
    struct detail_case {
        uint8_t y, d;
        int32_t gain;
        uint8_t want;
    };
    const detail_case cases[] = {
        {77, 128, 64, 77},   {200, 128, 64, 200}, {200, 200, 64, 255}, {10, 20, 64, 0}, {200, 128, 32, 100},
        {201, 128, 32, 100}, {100, 128, 80, 125}, {100, 128, -10, 0},  {0, 129, 64, 1}, {255, 255, 0, 0},
    };
    const int32_t w = 40, h = 3;
    for (const auto& f : kernels::beauty::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            std::vector<uint8_t> y(size_t(w) * h, c.y), d(y.size(), c.d), out(y.size(), 7);
            f.fn->addDetail(y.data(), w, d.data(), w, out.data(), w, w, h, c.gain);
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), c.want)) << int{c.y} << " " << int{c.d} << " " << c.gain;
        }
    }
}

TEST(VppFaceBeautification, MaskAndFilterKernelsKnownAnswersInEveryForm) {
    const int32_t w = 40, h = 3;
    const size_t n = size_t(w) * h;
    for (const auto& f : kernels::beauty::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        const kernels::beauty::table& t = *f.fn;
        std::vector<uint8_t> out(n, 7);
        // Slot 8: q = I gives 128 whatever the weight; with M = I the weight
        // is min(max(offset, 0), 256): 256 passes q - I whole, 128 half.
        struct weight_case {
            uint8_t q, i, m;
            int32_t slope, offset;
            uint8_t want;
        };
        for (const weight_case c :
             {weight_case{90, 90, 10, -100, 1000, 128}, weight_case{150, 100, 100, -50, 1000, 178},
              weight_case{150, 100, 100, -50, 128, 153}, weight_case{150, 100, 100, -50, -5, 128},
              weight_case{20, 100, 100, 0, 256, 48}, weight_case{100, 120, 110, -25, 300, 124}}) {
            const std::vector<uint8_t> q(n, c.q), i(n, c.i), m(n, c.m);
            t.detailWeight(q.data(), i.data(), m.data(), w, out.data(), w, w, h, c.slope, c.offset);
            EXPECT_EQ(out, std::vector<uint8_t>(n, c.want)) << int{c.q} << " " << int{c.i} << " " << c.offset;
        }
        // Slot 9: the face model (k1 = floor(m3), k2 = -ceil(m4), k3 = m5,
        // k4 = m6, k5 = m7, gain m8) at Y 0, U 128, V 128: every term at or
        // below 0 gives 128; T = 10 adds k1 + 10 = 15 violations, 128 - 8 x 15.
        struct skin_case {
            float k3;
            uint8_t want;
        };
        for (const skin_case c : {skin_case{27.0f, 128}, skin_case{37.0f, 8}, skin_case{60.0f, 0}}) {
            const float model[9] = {0, 0, 0, 5.0f, 10.0f, c.k3, -200.0f, 50.0f, -8.0f};
            const std::vector<uint8_t> y(n, 0), u(n, 128), v(n, 128);
            t.skinProbability(y.data(), u.data(), v.data(), w, out.data(), w, w, h, model);
            EXPECT_EQ(out, std::vector<uint8_t>(n, c.want)) << c.k3;
        }
        // Slot 10: weights adding to 128 or less take the likelihood whole,
        // 384 or more leave the mask; a likelihood below the mask never lowers it.
        struct falloff_case {
            int32_t col, row;
            uint8_t prob, mask, want;
        };
        for (const falloff_case c : {falloff_case{60, 68, 100, 0, 100}, falloff_case{200, 184, 128, 9, 9},
                                     falloff_case{128, 128, 128, 0, 64}, falloff_case{0, 0, 20, 50, 50}}) {
            const std::vector<uint8_t> prob(n, c.prob);
            const std::vector<int32_t> cols(size_t(w), c.col), rows(size_t(h), c.row);
            std::vector<uint8_t> mask(n, c.mask);
            t.maskFalloff(prob.data(), w, cols.data(), rows.data(), mask.data(), w, w, h);
            EXPECT_EQ(mask, std::vector<uint8_t>(n, c.want)) << c.col << " " << c.row;
        }
        // Slot 11: mask 0 gives gain 255 and offset 0; mask 128 with variance 0
        // gives gain 0 and offset S x 255 >> 8.
        for (const uint8_t skin : {uint8_t{0}, uint8_t{128}}) {
            const std::vector<uint16_t> var(n, 0);
            const std::vector<uint8_t> mask(n, skin), smooth(n, 200);
            std::vector<uint8_t> a(n, 7), b(n, 7);
            t.guidedCoefficients(var.data(), mask.data(), smooth.data(), w, a.data(), b.data(), w, w, h, 300.0f, 12.0f);
            EXPECT_EQ(a, std::vector<uint8_t>(n, skin ? 0 : 255));
            EXPECT_EQ(b, std::vector<uint8_t>(n, skin ? 199 : 0));
        }
        // Slot 13 over rows 2560 then 12800: one row changes nothing; a guide
        // step of +8 stops the pull, -1 gives the full e = 16 (slope 0: the
        // weight is the base, 1920 x 16 / 32768 of the step); a weight below 0
        // counts as 0.
        struct pass_case {
            uint8_t g0, g1;
            int32_t base, slope, rows;
            int16_t want;
        };
        for (const pass_case c : {pass_case{50, 50, 1920, 0, 1, 12800}, pass_case{50, 58, 1920, 0, 2, 12800},
                                  pass_case{50, 49, 1920, 0, 2, 3200}, pass_case{50, 51, 1920, 100, 2, 4837},
                                  pass_case{50, 53, 1024, 64, 2, 10200}, pass_case{50, 51, 100, 200, 2, 12800}}) {
            std::vector<int16_t> vals(size_t(w) * 2, 0);
            std::fill(vals.begin(), vals.begin() + w, int16_t{2560});
            std::fill(vals.begin() + w, vals.end(), int16_t{12800});
            std::vector<uint8_t> guide(size_t(w) * 2, c.g0);
            std::fill(guide.begin() + w, guide.end(), c.g1);
            t.edgeRecursive(vals.data(), w, guide.data(), w, w, c.rows, c.base, c.slope, 1);
            EXPECT_EQ(std::vector<int16_t>(vals.begin() + w, vals.end()), std::vector<int16_t>(size_t(w), c.want))
                << int{c.g1} << " " << c.base << " " << c.slope;
            EXPECT_EQ(std::vector<int16_t>(vals.begin(), vals.begin() + w), std::vector<int16_t>(size_t(w), 2560));
        }
    }
}
