// Rotate (algorithm 2) and mirror (algorithm 21): byte for byte against
// libyuv's plain C path (I420Rotate, RotatePlane, I420Mirror, MirrorPlane)
// under every CPU word, the known answers, and the refused descriptors,
// which leave the output untouched.
#include "vpp/rotate_mirror.h"
#include "vpp/vpp_interface.h"

#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
// The picture below gives this format plane 0 only, and leaves planes 1 and 2 out of the
// descriptor.
constexpr int32_t kSinglePlane = 0xd00;
// The words given to the constructors, from no bit set to all bits set. The output must be the
// same under each of them.
const uint32_t kWords[] = {0, 0x1, 0x1 | 0x4, 0xFFFFFFFFu};

// A plane at a 16-byte boundary with canary bytes before and after it.
struct plane_buf {
    // Everything starts as 0xA5, the usable bytes too, so a test can tell an output that was never
    // written.
    std::vector<uint8_t> store;
    uint8_t* data;
    size_t size;
    // The store has three times this many spare bytes: one part for the front guard, and the rest
    // for the alignment shift and the back guard.
    static constexpr size_t kGuard = 64;
    // Moves past the front guard and rounds up to a multiple of 16, because rotation refuses a
    // plane off that boundary. With the store at 0x1008 the data starts at 0x1050, which leaves 72
    // bytes in front and 120 behind. The pointer refers to the object's own vector, so a copy
    // would point into the other object's bytes.
    explicit plane_buf(size_t n) : store(n + 3 * kGuard, 0xA5), size(n) {
        uintptr_t p = reinterpret_cast<uintptr_t>(store.data()) + kGuard;
        p = (p + 15) & ~uintptr_t{15};
        data = reinterpret_cast<uint8_t*>(p);
    }
    // Sees writes outside the plane on either side. Writes into the gap between rows lie inside
    // data and are caught by comparing bytes().
    bool guards_intact() const {
        for (const uint8_t* p = store.data(); p < data; ++p)
            if (*p != 0xA5) return false;
        for (const uint8_t* p = data + size; p < store.data() + store.size(); ++p)
            if (*p != 0xA5) return false;
        return true;
    }
};

struct picture {
    // Width and height of planes 1 and 2 in samples: half of the luma size for I420, the full size
    // for other formats.
    int w, h, cw, ch;
    // All three buffers are allocated for every format, so randomize and guards_intact can visit
    // them without asking how many planes are in use.
    std::unique_ptr<plane_buf> p[3];
    rvcVppPicDesc d;
    // The padding is added to the stride of each plane alike. An I420 picture 48 wide with a
    // padding of 16 gets strides of 64 and 40.
    picture(int w_, int h_, int32_t format, int64_t stride_pad = 0) : w(w_), h(h_) {
        const bool half = format == ns_util::VIDEOFMT_I420;
        cw = half ? w / 2 : w, ch = half ? h / 2 : h;
        const int planes = format == kSinglePlane ? 1 : 3;
        for (int i = 0; i < 3; ++i) {
            const int64_t stride = (i ? cw : w) + stride_pad;
            const int rows = i ? ch : h;
            p[i] = std::make_unique<plane_buf>(static_cast<size_t>(stride * rows));
            if (i < planes) {
                d.plane[i] = p[i]->data;
                d.stride[i] = stride;
            }
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = format;
    }
    // Fills the gaps between rows as well but not the guards, so a routine that copies input
    // padding into the output changes bytes that should have kept their canary.
    void randomize(std::mt19937& rng) {
        for (auto& b : p)
            for (size_t i = 0; i < b->size; ++i) b->data[i] = static_cast<uint8_t>(rng());
    }
    bool guards_intact() const { return p[0]->guards_intact() && p[1]->guards_intact() && p[2]->guards_intact(); }
    // Copies a plane with its stride gaps, so two planes compare equal only if they have the same
    // padding and the same untouched gaps.
    std::vector<uint8_t> bytes(int i) const { return {p[i]->data, p[i]->data + p[i]->size}; }
};

// Turns the angle codes 1, 2 and 3 into 90, 180 and 270 degrees. Any other value would come out as
// 270, so callers keep to the three codes.
libyuv::RotationMode mode_of(int angle) {
    return angle == 1 ? libyuv::kRotate90 : angle == 2 ? libyuv::kRotate180 : libyuv::kRotate270;
}

// The libyuv CPU mask is shared by the whole process. Setting it to 1 turns off the CPU-specific
// paths, and setting it to 0 makes libyuv detect the CPU again, so later tests in the same program
// are not left on the C path.
class VppRotate : public ::testing::Test {
protected:
    void SetUp() override { libyuv::MaskCpuFlags(1); }
    void TearDown() override { libyuv::MaskCpuFlags(0); }
};

}  // namespace

TEST_F(VppRotate, I420AndSinglePlaneEqualLibyuv) {
    std::mt19937 rng(7);
    // Sides are multiples of 16, as rotation requires. The sizes that are not square show up a mix
    // of width and height.
    const int sizes[][2] = {{16, 16}, {32, 16}, {48, 80}, {176, 144}, {320, 240}};
    for (uint32_t word : kWords) {
        rvcCRotate rot(word);
        for (int angle = 1; angle <= 3; ++angle) {
            ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
            for (const auto& s : sizes) {
                const int w = s[0], h = s[1];
                const bool turned = angle != 2;
                // Quarter turns exchange the sides, so 48x80 becomes 80x48, while 180 degrees
                // keeps them.
                const int ow = turned ? h : w, oh = turned ? w : h;
                for (int32_t format : {ns_util::VIDEOFMT_I420, kSinglePlane}) {
                    SCOPED_TRACE(testing::Message() << "word " << word << " angle " << angle << " " << w << "x" << h
                                                    << " format " << format);
                    // Input and output have different padding, so using one stride for the other
                    // fails. The expected picture has the same padding as the output because
                    // bytes() compares the gaps too. At width 48 the input chroma stride is 40, so
                    // the multiple-of-16 rule seen in the refusals does not hold for chroma
                    // strides.
                    picture in(w, h, format, 16), out(ow, oh, format, 32), want(ow, oh, format, 32);
                    in.randomize(rng);
                    ASSERT_EQ(rot.Process(&in.d, &out.d), 0);
                    if (format == ns_util::VIDEOFMT_I420) {
                        // libyuv is given the size of the source, not of the turned picture.
                        ASSERT_EQ(libyuv::I420Rotate(in.d.plane[0], in.d.stride[0], in.d.plane[1], in.d.stride[1],
                                                     in.d.plane[2], in.d.stride[2], want.d.plane[0], want.d.stride[0],
                                                     want.d.plane[1], want.d.stride[1], want.d.plane[2],
                                                     want.d.stride[2], w, h, mode_of(angle)),
                                  0);
                    } else {
                        libyuv::RotatePlane(in.d.plane[0], in.d.stride[0], want.d.plane[0], want.d.stride[0], w, h,
                                            mode_of(angle));
                    }
                    // The stride gaps of the output keep their canaries too.
                    for (int i = 0; i < (format == ns_util::VIDEOFMT_I420 ? 3 : 1); ++i)
                        EXPECT_EQ(out.bytes(i), want.bytes(i));
                    EXPECT_TRUE(out.guards_intact());
                }
            }
        }
    }
}

TEST_F(VppRotate, I444AndPlanarRgbTurnEveryPlaneAtFullSize) {
    std::mt19937 rng(3);
    for (int32_t format : {ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_RGB_PLANAR}) {
        rvcCRotate rot(0xFFFFFFFFu);
        int angle = 3;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        picture in(32, 48, format), out(48, 32, format), want(48, 32, format);
        in.randomize(rng);
        ASSERT_EQ(rot.Process(&in.d, &out.d), 0);
        for (int i = 0; i < 3; ++i) {
            // All three planes have the same size and no padding in these formats, so the stride
            // of plane 1 serves for each of them.
            libyuv::RotatePlane(in.d.plane[i], in.d.stride[1], want.d.plane[i], want.d.stride[1], 32, 48,
                                libyuv::kRotate270);
            EXPECT_EQ(out.bytes(i), want.bytes(i)) << "plane " << i;
        }
    }
}

TEST_F(VppRotate, KnownAnswers) {
    for (uint32_t word : kWords) {
        rvcCRotate rot(word);
        picture in(16, 16, kSinglePlane), out(16, 16, kSinglePlane);
        // The sample at column x of row y is 16 * y + x, so each value tells where it came from.
        for (int i = 0; i < 256; ++i) in.p[0]->data[i] = static_cast<uint8_t>(i);
        int angle = 1;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        ASSERT_EQ(rot.Process(&in.d, &out.d), 0);
        // A clockwise quarter turn makes the left column, read from the bottom up, the top row:
        // 240, 224 and so on down to 0.
        for (int x = 0; x < 16; ++x) EXPECT_EQ(out.p[0]->data[x], 240 - 16 * x);
        angle = 3;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        ASSERT_EQ(rot.Process(&in.d, &out.d), 0);
        // At 270 degrees the top row is the right column read from the top down: 15, 31 and so on
        // up to 255. The same object is used, so the new angle must replace the old one.
        for (int x = 0; x < 16; ++x) EXPECT_EQ(out.p[0]->data[x], 15 + 16 * x);
        // 32x16 by 90: a 16x32 plane whose top-right sample is the input's top-left.
        picture wide(32, 16, kSinglePlane), tall(16, 32, kSinglePlane);
        std::mt19937 rng(1);
        wide.randomize(rng);
        angle = 1;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        ASSERT_EQ(rot.Process(&wide.d, &tall.d), 0);
        EXPECT_EQ(tall.p[0]->data[15], wide.p[0]->data[0]);
        // 180 twice restores the input; 90 then 270 too.
        picture back(32, 16, kSinglePlane);
        angle = 3;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        // Turning by 270 undoes the 90 already in tall, which also brings the picture back to
        // 32x16.
        ASSERT_EQ(rot.Process(&tall.d, &back.d), 0);
        EXPECT_EQ(back.bytes(0), wide.bytes(0));
        picture half(32, 16, kSinglePlane);
        angle = 2;
        ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);
        ASSERT_EQ(rot.Process(&wide.d, &half.d), 0);
        // The second half turn overwrites back, which still holds the right picture from the step
        // before. It is compared again after the pass.
        ASSERT_EQ(rot.Process(&half.d, &back.d), 0);
        EXPECT_EQ(back.bytes(0), wide.bytes(0));
    }
}

TEST_F(VppRotate, ParametersAndRefusalsLeaveTheOutputUntouched) {
    rvcCRotate rot(0xFFFFFFFFu);
    // A null value, an unknown parameter and a value out of range each have their own result code.
    EXPECT_EQ(rot.SetParam(rvcCRotate::kParamAngle, nullptr), code(0xFFA2FFBF));
    int angle = 1;
    EXPECT_EQ(rot.SetParam(1, &angle), code(0xFF97FFBB));
    for (int bad : {0, 4, -1, 1 << 30}) EXPECT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &bad), code(0xFF96FFBB)) << bad;
    // None of the refused calls may leave a value behind. 0 is the state before any angle is set,
    // and it is not an angle that SetParam takes.
    EXPECT_EQ(rot.angle(), 0);
    {
        picture in(32, 32, ns_util::VIDEOFMT_I420), out(32, 32, ns_util::VIDEOFMT_I420);
        EXPECT_EQ(rot.Process(&in.d, &out.d), code(0xFF7EFFBA));  // no angle yet
    }
    // From here on the angle is valid, so each refusal below comes from the descriptors.
    ASSERT_EQ(rot.SetParam(rvcCRotate::kParamAngle, &angle), 0);

    struct bad_case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer. Each changes one thing
        // in a pair that would otherwise be accepted.
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // The base pair is 32x48 turned into 48x32. The values are picked to reach one particular
    // check: an input stride of 40 is long enough but not a multiple of 16, while an output stride
    // of 16 is a multiple but shorter than the 48 needed, and the two give different codes.
    const bad_case cases[] = {
        {"width 24", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.width = 24; }, 0xFF84FFBD},
        {"height 8", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.height = 8; }, 0xFF84FFBD},
        {"zero width", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.width = 0; }, 0xFF84FFBD},
        {"negative height", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.height = -16; }, 0xFF84FFBD},
        {"input stride 40", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 40; }, 0xFF84FFBD},
        {"output plane off 16", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[0] += 1; }, 0xFF84FFBD},
        {"null input plane 0", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[0] = nullptr; }, 0xFF7CFFBF},
        {"null output plane 2", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[2] = nullptr; }, 0xFF7CFFBF},
        {"NV12", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_NV12; }, 0xFF7DFFBB},
        {"BGRA", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_BGRA; }, 0xFF7DFFBB},
        {"short output stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[0] = 16; }, 0xFF7BFFBD},
        {"short chroma stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[1] = 8; }, 0xFF7BFFBD},
        // Plane 2 is stepped by its own stride, so a short one is refused too.
        {"short output plane-2 stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[2] = 8; }, 0xFF7BFFBD},
        // The output is written in the input's layout.
        {"I444 output of I420", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = ns_util::VIDEOFMT_I444; },
         0xFF7DFFBB},
        {"output too small", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.height = 16; }, 0xFF7AFFBD},
    };
    for (const auto& c : cases) {
        picture in(32, 48, ns_util::VIDEOFMT_I420), out(48, 32, ns_util::VIDEOFMT_I420);
        std::mt19937 rng(5);
        in.randomize(rng);
        c.spoil(in.d, out.d);
        // The descriptors must be checked in full before the first write, since an error found
        // after plane 0 was done would show in the scan that follows.
        EXPECT_EQ(rot.Process(&in.d, &out.d), code(c.code)) << c.what;
        for (int i = 0; i < 3; ++i)
            for (size_t k = 0; k < out.p[i]->size; ++k) ASSERT_EQ(out.p[i]->data[k], 0xA5) << c.what;
        EXPECT_TRUE(out.guards_intact()) << c.what;
    }
    picture in(32, 32, ns_util::VIDEOFMT_I420);
    // A missing input descriptor gives the same code as a missing plane.
    EXPECT_EQ(rot.Process(nullptr, &in.d), code(0xFF7CFFBF));
}

TEST_F(VppRotate, MirrorEqualsLibyuv) {
    std::mt19937 rng(11);
    // Mirroring needs even sides but not multiples of 16. The sizes go down to a single chroma
    // sample for 2x2, and 66x2 and 318x8 have odd chroma widths of 33 and 159.
    const int sizes[][2] = {{2, 2}, {6, 4}, {34, 10}, {66, 2}, {176, 144}, {318, 8}};
    for (uint32_t word : kWords) {
        rvcCMirror mir(word);
        for (const auto& s : sizes) {
            for (int32_t format : {ns_util::VIDEOFMT_I420, kSinglePlane}) {
                SCOPED_TRACE(testing::Message() << "word " << word << " " << s[0] << "x" << s[1] << " format " << format);
                // The paddings of 5 and 3 give odd strides, so rows start at unaligned addresses.
                // Rotation would refuse such a picture.
                picture in(s[0], s[1], format, 5), out(s[0], s[1], format, 3), want(s[0], s[1], format, 3);
                in.randomize(rng);
                ASSERT_EQ(mir.Process(&in.d, &out.d), 0);
                if (format == ns_util::VIDEOFMT_I420) {
                    ASSERT_EQ(libyuv::I420Mirror(in.d.plane[0], in.d.stride[0], in.d.plane[1], in.d.stride[1],
                                                 in.d.plane[2], in.d.stride[2], want.d.plane[0], want.d.stride[0],
                                                 want.d.plane[1], want.d.stride[1], want.d.plane[2], want.d.stride[2],
                                                 s[0], s[1]),
                              0);
                } else {
                    libyuv::MirrorPlane(in.d.plane[0], in.d.stride[0], want.d.plane[0], want.d.stride[0], s[0], s[1]);
                }
                for (int i = 0; i < (format == ns_util::VIDEOFMT_I420 ? 3 : 1); ++i)
                    EXPECT_EQ(out.bytes(i), want.bytes(i));
                EXPECT_TRUE(out.guards_intact());
            }
        }
    }
}

TEST_F(VppRotate, MirrorKnownAnswersAndRefusals) {
    rvcCMirror mir(0xFFFFFFFFu);
    {
        // 2x2 I420: the luma columns swap, the single chroma samples stay.
        picture in(2, 2, ns_util::VIDEOFMT_I420), out(2, 2, ns_util::VIDEOFMT_I420);
        const uint8_t y[] = {1, 2, 3, 4};
        std::memcpy(in.p[0]->data, y, 4);
        in.p[1]->data[0] = 50, in.p[2]->data[0] = 60;
        ASSERT_EQ(mir.Process(&in.d, &out.d), 0);
        EXPECT_EQ(out.bytes(0), (std::vector<uint8_t>{2, 1, 4, 3}));
        EXPECT_EQ(out.p[1]->data[0], 50);
        EXPECT_EQ(out.p[2]->data[0], 60);
    }
    {
        // Crop sizes are compared, the whole picture is processed.
        picture in(8, 2, kSinglePlane), out(8, 2, kSinglePlane);
        for (int i = 0; i < 16; ++i) in.p[0]->data[i] = static_cast<uint8_t>(i);
        // With a crop of 2 a routine that followed it would put 1 in the first sample. The
        // expected 7 is the end of the full row of 8, and the 8 at index 15 is the start of the
        // second row.
        in.d.cropWidth = out.d.cropWidth = 2;
        ASSERT_EQ(mir.Process(&in.d, &out.d), 0);
        EXPECT_EQ(out.p[0]->data[0], 7);
        EXPECT_EQ(out.p[0]->data[15], 8);
    }
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // The base pair is 16x8 on both sides, and each entry departs from it in one respect. The I444
    // case sets both formats alike, so it is refused for the layout itself and not for a mismatch,
    // though the code is the same.
    const bad_case cases[] = {
        {"odd width", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.width = 15; }, 0xFFB8FFBD},
        {"odd height", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.height = 7; }, 0xFFB8FFBD},
        {"zero width", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.width = 0; }, 0xFFB8FFBD},
        {"negative height", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.height = -2; }, 0xFFB8FFBD},
        {"crop differs", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropWidth = 14; }, 0xFFB4FFBD},
        {"null output plane 1", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[1] = nullptr; }, 0xFFAEFFBF},
        {"null input plane 0", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[0] = nullptr; }, 0xFFAEFFBF},
        {"formats differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = kSinglePlane; }, 0xFFA9FFBB},
        {"I444", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.format = out.format = ns_util::VIDEOFMT_I444; },
         0xFFA9FFBB},
        {"output smaller", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.height = 4; }, 0xFFB3FFBD},
        {"short stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 8; }, 0xFFB2FFBD},
        {"short chroma stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[2] = 4; }, 0xFFB2FFBD},
    };
    for (const auto& c : cases) {
        picture in(16, 8, ns_util::VIDEOFMT_I420), out(16, 8, ns_util::VIDEOFMT_I420);
        c.spoil(in.d, out.d);
        EXPECT_EQ(mir.Process(&in.d, &out.d), code(c.code)) << c.what;
        // Goes through all bytes of the three planes, gaps included, so a partly mirrored output
        // would be found.
        for (int i = 0; i < 3; ++i)
            for (size_t k = 0; k < out.p[i]->size; ++k) ASSERT_EQ(out.p[i]->data[k], 0xA5) << c.what;
        EXPECT_TRUE(out.guards_intact()) << c.what;
    }
}

TEST_F(VppRotate, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    // Takes over the raw pointer at once, so the object is deleted even when a later ASSERT leaves
    // the test early.
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    std::mt19937 rng(2);
    picture in(64, 32, ns_util::VIDEOFMT_I420), out(32, 64, ns_util::VIDEOFMT_I420),
        want(32, 64, ns_util::VIDEOFMT_I420);
    in.randomize(rng);
    int angle = 1;
    // One interface object serves both algorithms, and the type id selects which of them gets the
    // parameter or the picture. The angle has to be set before Process, as rotation starts without
    // one.
    ASSERT_EQ(vpp->SetParam(rvcCRotate::kTypeId, rvcCRotate::kParamAngle, &angle), 0);
    ASSERT_EQ(vpp->Process(rvcCRotate::kTypeId, &in.d, &out.d), 0);
    libyuv::I420Rotate(in.d.plane[0], in.d.stride[0], in.d.plane[1], in.d.stride[1], in.d.plane[2], in.d.stride[2],
                       want.d.plane[0], want.d.stride[0], want.d.plane[1], want.d.stride[1], want.d.plane[2],
                       want.d.stride[2], 64, 32, libyuv::kRotate90);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.bytes(i), want.bytes(i));
    picture m(64, 32, ns_util::VIDEOFMT_I420);
    // Mirroring needs no parameter first. The first sample of its output must be the last one of
    // the input's top row, at index 63.
    ASSERT_EQ(vpp->Process(rvcCMirror::kTypeId, &in.d, &m.d), 0);
    EXPECT_EQ(m.p[0]->data[0], in.p[0]->data[63]);
    EXPECT_EQ(vpp->Uninit(), 0);
}
