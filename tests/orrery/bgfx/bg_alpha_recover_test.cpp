// The alpha recover: the join of an I420 frame's valid rectangle with the
// alpha plane of the format-13 source equals a numpy model of the same crop
// exactly; frames that do not match the source, and sources that are no
// picture in memory, are dropped; the query rule of the family.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orrery/orrery/source/bgfx/bg_alpha_recover.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using lum_test::MakeFrame;
using lum_test::Noise;

// Reads the I420 frame and then the I420A source from stdin. For the 96x64 frame the planes start
// at 0, 6144 and 7680; in the 80x40 source the alpha plane is bytes 4800 to 7999, after luma and
// chroma. Chroma is cut at half the coordinates, so x from 10 to 58 becomes 5 to 29. One w and h
// serve both crops, because the rectangles have the same size.
const char* const kModel = R"(
import sys, numpy as np
W, H, x, y, Wa, Ha, xa, ya, w, h = map(int, sys.argv[1:])
d = np.frombuffer(sys.stdin.buffer.read(), np.uint8)
a, s = d[:W * H * 3 // 2], d[W * H * 3 // 2:]
Y = a[:W * H].reshape(H, W)
U = a[W * H:W * H * 5 // 4].reshape(H // 2, W // 2)
V = a[W * H * 5 // 4:W * H * 3 // 2].reshape(H // 2, W // 2)
A = s[Wa * Ha * 3 // 2:Wa * Ha * 5 // 2].reshape(Ha, Wa)
c = lambda p: p[y // 2:(y + h) // 2, x // 2:(x + w) // 2].ravel()
out = np.concatenate([Y[y:y + h, x:x + w].ravel(), c(U), c(V), A[ya:ya + h, xa:xa + w].ravel()])
sys.stdout.buffer.write(out.tobytes())
)";

// The numbers must come in the order the script unpacks them: frame size, frame corner, source
// size, source corner, then the common width and height. A script that fails is reported with its
// error text, and the comparison in the caller then fails as well.
Bytes Model(const Bytes& in, const Bytes& source, std::vector<int> numbers) {
    std::vector<std::string> args;
    for (int n : numbers) args.push_back(std::to_string(n));
    test_support::run_options options;
    options.capture_err = true;
    options.input.assign(in.begin(), in.end());
    options.input.append(source.begin(), source.end());
    const auto r = test_support::run_python(kModel, args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

// Every test gets a new element with its sink connected, and all interfaces are queried from that
// one object. The runtime is declared first, so it is destroyed after the pointers below it.
class AlphaRecover : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CVideoAlphaRecover::Create(unknown.put()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoAlphaRecover, recover.put_void()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        sink = element_test::recording_input::make();
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        // The output can be null here, either because SetUp stopped early or because the test
        // released it itself.
        if (output) output->Disconnect();
    }

    bg_test::Runtime runtime;
    com_ptr<IKplUnknown> unknown;
    com_ptr<IVideoAlphaRecover> recover;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<element_test::recording_input> sink;
};

TEST_F(AlphaRecover, JoinEqualsTheNumpyCrop) {
    // The rectangle r lies in the camera frame and ra in the alpha source. They may sit at
    // different places but must have the same size, or the frame would be dropped.
    struct Case {
        const char* name;
        int W, H;
        OrreryRect r;
        int Wa, Ha;
        OrreryRect ra;
    };
    // The third case starts at (2, 2), which puts the chroma corner at (1, 1) and makes the chroma
    // crop 15x13. Odd numbers in the half-size planes show rounding mistakes that the other cases
    // would miss.
    const Case cases[] = {
        {"whole frames", 64, 36, {0, 0, 64, 36}, 64, 36, {0, 0, 64, 36}},
        {"rectangles at other places", 96, 64, {10, 6, 48, 30}, 80, 40, {22, 4, 48, 30}},
        {"source larger, odd chroma corner", 64, 48, {2, 2, 30, 26}, 128, 72, {60, 40, 30, 26}},
    };
    int32_t stamp = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case lets the test expect a count of exactly 1 and look at the first
        // frame. The old one is disconnected before the next is connected.
        sink = element_test::recording_input::make();
        output->Disconnect();
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
        const Bytes in = Noise(static_cast<size_t>(c.W) * c.H * 3 / 2, 1 + stamp);
        const Bytes source = Noise(static_cast<size_t>(c.Wa) * c.Ha * 5 / 2, 2 + stamp);
        ++stamp;
        // Both frames carry the same stamp and rotation, since a difference in either would drop
        // the frame before any joining.
        auto in_frame = MakeFrame(kFormatI420, c.W, c.H, in, &c.r, 90, nullptr, stamp);
        auto source_frame = MakeFrame(kFormatI420A, c.Wa, c.Ha, source, &c.ra, 90, nullptr, stamp);
        ASSERT_EQ(recover->SetAlphaFrame(source_frame.get()), err::ok);
        ASSERT_EQ(input->Receive(in_frame.get()), err::ok);
        ASSERT_EQ(sink->count(), 1u);
        IContainer* out = sink->frames()[0].get();
        // The join only copies bytes, so the comparison is exact and needs no tolerance.
        EXPECT_EQ(lum_test::BytesOf(out),
                  Model(in, source, {c.W, c.H, c.r.x, c.r.y, c.Wa, c.Ha, c.ra.x, c.ra.y, c.r.width, c.r.height}));
        EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
        EXPECT_EQ(GetFrameSize(out).width, c.r.width);
        EXPECT_EQ(GetFrameSize(out).height, c.r.height);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), stamp);
        EXPECT_EQ(GetFrameRotationValue(out), 90);
        int32_t type = 0;
        // The output is the crop itself, so its size already says everything and no valid
        // rectangle may be left on it.
        EXPECT_EQ(out->GetItemType(key::video_rect, &type), err::item_not_found);
        EXPECT_EQ(out->LockStore(), err::ok);
    }
}

// Every mismatch drops the frame; the source stays usable for a matching one.
TEST_F(AlphaRecover, MismatchesAreDropped) {
    const OrreryRect rect{0, 0, 32, 16};
    const Bytes i420 = Noise(32 * 16 * 3 / 2, 5);
    const Bytes i420a = Noise(32 * 16 * 5 / 2, 6);
    // The source has stamp 7, rotation 0 and a 32x16 rectangle. Each case below departs from a
    // matching frame in one respect, so a drop can be put down to that one thing.
    auto source = MakeFrame(kFormatI420A, 32, 16, i420a, &rect, 0, nullptr, 7);
    // A width of 30 is even, so this frame is dropped for differing from the source's 32 and not
    // for an odd size.
    const OrreryRect smaller{0, 0, 30, 16};
    struct Case {
        const char* name;
        com_ptr<IContainer> frame;
    };
    const Case cases[] = {
        {"another time stamp", MakeFrame(kFormatI420, 32, 16, i420, &rect, 0, nullptr, 8)},
        {"another rotation", MakeFrame(kFormatI420, 32, 16, i420, &rect, 180, nullptr, 7)},
        {"another rectangle size", MakeFrame(kFormatI420, 32, 16, i420, &smaller, 0, nullptr, 7)},
        {"NV12", MakeFrame(kFormatNV12, 32, 16, i420, &rect, 0, nullptr, 7)},
        {"format 13 itself", MakeFrame(kFormatI420A, 32, 16, i420a, &rect, 0, nullptr, 7)},
        {"buffer too short", MakeFrame(kFormatI420, 32, 16, Bytes(100, 1), &rect, 0, nullptr, 7)},
    };
    // The source is set once for all the cases. The matching frame after the loop passes without
    // setting it again, so dropped frames do not use it up.
    ASSERT_EQ(recover->SetAlphaFrame(source.get()), err::ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input->Receive(c.frame.get()), err::ok) << "the grabber answers 0 whatever it drops";
        EXPECT_EQ(sink->count(), 0u);
    }
    auto good = MakeFrame(kFormatI420, 32, 16, i420, &rect, 0, nullptr, 7);
    ASSERT_EQ(input->Receive(good.get()), err::ok);
    EXPECT_EQ(sink->count(), 1u);

    // An I420 source is refused and the previous one stays; null clears it.
    auto plain = MakeFrame(kFormatI420, 32, 16, i420, &rect, 0, nullptr, 7);
    EXPECT_EQ(recover->SetAlphaFrame(plain.get()), err::invalid_argument);
    ASSERT_EQ(input->Receive(good.get()), err::ok);
    EXPECT_EQ(sink->count(), 2u);
    EXPECT_EQ(recover->SetAlphaFrame(source.get()), err::ok) << "the same source again";
    EXPECT_EQ(recover->SetAlphaFrame(nullptr), err::ok);
    ASSERT_EQ(input->Receive(good.get()), err::ok);
    // The same frame that passed twice is dropped once the source is cleared, so the count stays
    // at 2.
    EXPECT_EQ(sink->count(), 2u);
}

// A source that says format 13 but whose buffer cannot hold the picture, or
// whose rectangle leaves the picture, is no alpha source: nothing is read
// from it.
TEST_F(AlphaRecover, SourceIsCheckedAsAPictureInMemory) {
    const OrreryRect rect{0, 0, 32, 16};
    const OrreryRect outside{8, 0, 32, 16};
    auto in = MakeFrame(kFormatI420, 32, 16, Noise(32 * 16 * 3 / 2, 9), &rect, 0, nullptr, 3);
    // The buffer has 768 bytes, enough for an I420 picture, while format 13 at this size needs
    // 1280 because of the alpha plane.
    auto short_source = MakeFrame(kFormatI420A, 32, 16, Bytes(32 * 16 * 3 / 2, 1), &rect, 0, nullptr, 3);
    // This buffer is long enough, but the rectangle runs from column 8 to column 40 in a picture
    // 32 wide. Stamp, rotation and rectangle size all match the input, so nothing else can cause
    // the drop.
    auto wide_source = MakeFrame(kFormatI420A, 32, 16, Noise(32 * 16 * 5 / 2, 2), &outside, 0, nullptr, 3);
    for (IContainer* source : {short_source.get(), wide_source.get()}) {
        // Setting such a source succeeds, unlike setting one of another format. It shows only when
        // a frame arrives and nothing comes out.
        ASSERT_EQ(recover->SetAlphaFrame(source), err::ok);
        ASSERT_EQ(input->Receive(in.get()), err::ok);
        EXPECT_EQ(sink->count(), 0u);
    }
}

TEST_F(AlphaRecover, QueryRule) {
    const IID unknown_iid{0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // The pointer starts non-null so that the check below proves the failed query wrote null to
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(unknown_iid, &out), err::no_interface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(unknown->QueryInterface(IID_IVideoAlphaRecover, nullptr), err::null_out);
    for (const IID* iid : {&IID_IVideoInput, &IID_IVideoInputGuard, &IID_IVideoOutput, &IID_IKplUnknown,
                           &IID_IVideoAlphaRecover}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(unknown->QueryInterface(*iid, part.put_void()), err::ok);
        EXPECT_NE(part.get(), nullptr);
    }
    // The pins count on the element: holding only the input keeps it alive.
    com_ptr<IVideoInput> kept = input;
    output->Disconnect();
    output = nullptr;
    recover = nullptr;
    unknown = nullptr;
    input = nullptr;
    auto frame = MakeFrame(kFormatI420, 32, 16, Noise(32 * 16 * 3 / 2, 1), nullptr, 0, nullptr, 1);
    // With every other reference gone, the call still has an element to reach. No alpha source was
    // set, so the frame is dropped, and the answer is 0 all the same.
    EXPECT_EQ(kept->Receive(frame.get()), err::ok);
}

}  // namespace
