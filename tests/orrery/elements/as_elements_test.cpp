// The screen-share elements: the AS frame check, the coordinator that fits
// I420 pictures to its downstream, and the converter into video frames with
// the cursor blended in. libyuv is the pixel oracle.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/elements/as_coordinator.h"
#include "orrery/orrery/source/elements/as_deliver_adaptor.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/elements/as_video_converter.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// An AS input that records frames and cursors and may answer size limits.
class as_recorder final : public CKplUnknown, public IASInput, public IASInputQuery {
public:
    // The base is picked by cast before answering, because each interface is a separate subobject
    // of this class. With `answers` false, IID_IASInputQuery falls through to the refusal like an
    // unknown id, and `*out` is cleared so that a caller holds no stale pointer.
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IKplUnknown || iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        if (iid == IID_IASInputQuery && answers) return Answer(static_cast<IASInputQuery*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    // Both interface bases inherit the counting methods, so one override sends them to the single
    // count kept by CKplUnknown.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // The cursor and the calling thread's id are stored under one lock, so `cursors[i]` and
    // `cursor_threads[i]` describe the same call. Nothing is notified here: the tests expect
    // cursors to arrive before the sender's call returns.
    ErrorCode ReceiveCursorData(IContainer* cursor) override {
        std::lock_guard<std::mutex> g(lock);
        cursors.emplace_back(cursor);
        cursor_threads.push_back(std::this_thread::get_id());
        return err::ok;
    }
    // May run on a worker thread, as it does behind the deliver adaptor. The inner scope drops the
    // lock before the notify, so a woken waiter does not block on a mutex that is still held.
    ErrorCode ReceiveASData(IContainer* frame) override {
        {
            std::lock_guard<std::mutex> g(lock);
            frames.emplace_back(frame);
        }
        arrived.notify_all();
        return err::ok;
    }
    // Waits (at most 20 s) for `n` frames.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        // The predicate covers frames that came before the wait began as well as spurious
        // wake-ups. The result is false when the time runs out with fewer than `n` frames.
        return arrived.wait_for(g, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
    ErrorCode QueryLimits(uint32_t out[2]) override {
        out[0] = limits[0];
        out[1] = limits[1];
        return err::ok;
    }
    // Cleared by a test to play a downstream that does not offer IASInputQuery at all.
    bool answers = true;
    // Largest width, then largest height, in pixels. A pair of zeros counts as no limit in the
    // coordinator test.
    uint32_t limits[2] = {1280, 720};
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<com_ptr<IContainer>> frames, cursors;
    // Runs parallel to `cursors`, one id per cursor.
    std::vector<std::thread::id> cursor_threads;
};

// Wraps the bytes in a buffer whose stated length equals the vector's size. That is what lets a
// test make a frame one byte short: the length follows the vector, not the picture's dimensions.
com_ptr<IMemoryBuffer> MakeBuffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// The tests fill this by position, as in {1, 64, 48, {0, 0, 64, 48}, 9, 100}, so the order of the
// fields is part of its use. Inserting or moving a field would silently change the meaning of
// those lists.
struct ASFrameSpec {
    // As the tests use it: 1 is I420, 2 is 32-bit BGRA top-down, 3 is the same bottom-up, 6 is
    // planar I444 and 7 is NV12. 4 serves as a format that the frame check refuses.
    int32_t format = 1;
    int32_t width = 0, height = 0;
    OrreryRect rect;
    // Two frames with the same id and no changed list count as the same picture for the converter
    // and the frame helper, so a test that wants a new picture must change the id or set
    // `changed`.
    int32_t id = 1;
    int32_t timestamp = 0;
    int32_t changed = -1;  // -1: no changed-rectangle items
};

// Builds a frame that owns its pixels through a buffer. The sizes and the byte count are taken as
// given and are not checked against each other, so that malformed frames can be made too.
com_ptr<IContainer> MakeASFrame(const ASFrameSpec& s, const std::vector<uint8_t>& bytes) {
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), s.id);
    SetASFrameInt_9C24D870(f.get(), s.timestamp);
    SetASFrameFormat(f.get(), s.format);
    SetContainerSizePairSigned(f.get(), key::as_size, s.width, s.height);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, s.width, s.height);
    SetContainerSizePairSigned(f.get(), key::as_source_size, s.width, s.height);
    SetASFrameRect(f.get(), &s.rect);
    SetASFrameBuffer(f.get(), MakeBuffer(bytes).get());
    if (s.changed >= 0) {
        const OrreryRect all{0, 0, s.width, s.height};
        // The blob holds exactly one rectangle, whatever count is stated next. A `changed` of 1 is
        // therefore consistent, and 2 claims more than the list holds.
        f->SetBlob(key::as_changed_rects, &all, sizeof all);
        SetAttributeInt(f.get(), key::as_changed_count, s.changed);
    }
    return f;
}

// The fixed seed makes the bytes repeatable, since the standard defines the output of mt19937.
// Noise suits the exact comparisons: a row or column taken from the wrong place will not match by
// chance.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A smooth I420 picture (diagonal ramps), for the scaler comparisons.
std::vector<uint8_t> SmoothI420(int w, int h) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3 / 2);
    // Luma rises by one for 12 steps of x + 2y. The cast wraps modulo 256: the last pixel of a
    // 1920 x 1080 picture gives (1919 + 2158) / 12 = 339, stored as 83.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + 2 * y) / 12);
    uint8_t* u = v.data() + static_cast<size_t>(w) * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            // The chroma ramps do not wrap at 1920 x 1080: U ends at 64 + 959 / 8 = 183 and V at
            // 90 + 539 / 6 = 179.
            u[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(64 + x / 8);
            // V follows U, which takes w x h / 4 bytes, so both planes can be written from the
            // same base pointer.
            u[static_cast<size_t>(w) * h / 4 + static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(90 + y / 6);
        }
    return v;
}

// Takes a copy, so the result outlives the frame. The stated data length sets how much is read, so
// this is for frames whose length is true.
std::vector<uint8_t> ASBytes(IContainer* f) {
    const uint8_t* d = GetASFrameData(f);
    return std::vector<uint8_t>(d, d + GetASFrameDataLength(f));
}

// Has room for one rectangle, which fits as_rect and a changed list of one entry. The result of
// GetBlob is dropped, so a missing item is not reported here.
OrreryRect RectOf(IContainer* f, const IID& key) {
    uint32_t n = 0;
    OrreryRect r;
    f->GetBlob(key, &r, sizeof r, &n);
    return r;
}

bool SameRect(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The w x h I420 block at (x, y) of a W-wide picture, planes packed.
std::vector<uint8_t> SliceI420(const std::vector<uint8_t>& p, int W, int H, int x, int y, int w, int h) {
    // x, y, w and h must be even, because the chroma planes are cut at half of each. An odd value
    // would be truncated and shift the chroma against the luma.
    std::vector<uint8_t> out;
    for (int r = 0; r < h; ++r) out.insert(out.end(), &p[size_t(y + r) * W + x], &p[size_t(y + r) * W + x] + w);
    for (int plane = 0; plane < 2; ++plane) {
        // U starts at W x H and V a quarter of W x H later, both with rows of W / 2 bytes.
        const uint8_t* c = p.data() + size_t(W) * H + size_t(plane) * W * H / 4;
        for (int r = 0; r < h / 2; ++r) {
            const uint8_t* row = c + size_t(y / 2 + r) * (W / 2) + x / 2;
            out.insert(out.end(), row, row + w / 2);
        }
    }
    return out;
}

// Peak signal-to-noise ratio in dB over whole pictures, planes together. `b` must be at least as
// long as `a`, whose size sets the loop.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Equal pictures have no error, which would divide by zero, so 99 stands for a perfect match.
    // For scale, 40 dB is a mean squared error of 255 x 255 / 10000, about 6.5.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Gives each test a freshly initialised content instance 0. The ASSERT in SetUp makes gtest skip
// the test body when Init fails, while TearDown still runs.
class ASElementsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

// ---------------------------------------------------------------- frame check

TEST_F(ASElementsTest, FrameCheckRefusesPeerFramesThatDoNotHoldTheirPicture) {
    // Each row is aimed at one rule, with the other properties kept plausible, so that a wrong
    // verdict points to the rule named in the row.
    struct Case {
        const char* name;
        ASFrameSpec spec;
        // Length of the buffer handed over, independent of what the picture needs.
        size_t bytes;
        bool valid;
    };
    // A 64 x 48 I420 picture needs 4608 bytes. The odd-width row has 9216, so lack of data cannot
    // be why it is refused. In the rectangle rows 10 + 60 = 70 passes 64, and INT32_MAX + 2 would
    // overflow a 32-bit sum. For the sizes, -4 x -4 x 4 is exactly the 64 bytes supplied, and
    // 0x40000000 squared times 4 is 0 in 32 bits, so neither may be judged by a plain 32-bit
    // product. Format 4 has its full 256 bytes and falls on the format alone.
    const Case cases[] = {
        {"I420 exact", {1, 64, 48, {0, 0, 64, 48}}, 64 * 48 * 3 / 2, true},
        {"I420 one byte short", {1, 64, 48, {0, 0, 64, 48}}, 64 * 48 * 3 / 2 - 1, false},
        {"I420 odd width", {1, 63, 48, {0, 0, 63, 48}}, 64 * 48 * 3, false},
        {"NV12 short", {7, 64, 48, {0, 0, 64, 48}}, 64 * 48, false},
        {"BGRA exact", {2, 33, 17, {0, 0, 33, 17}}, 33 * 17 * 4, true},
        {"BGRA short", {3, 33, 17, {0, 0, 33, 17}}, 33 * 17 * 4 - 1, false},
        {"I444 short", {6, 31, 9, {0, 0, 31, 9}}, 31 * 9 * 3 - 1, false},
        {"rectangle past the right edge", {1, 64, 48, {10, 0, 60, 48}}, 64 * 48 * 3 / 2, false},
        {"rectangle wrapping around", {1, 64, 48, {INT32_MAX, 0, 2, 48}}, 64 * 48 * 3 / 2, false},
        {"negative size", {2, -4, -4, {0, 0, 4, 4}}, 64, false},
        {"huge size", {2, 0x40000000, 0x40000000, {0, 0, 4, 4}}, 64, false},
        {"format 4", {4, 8, 8, {0, 0, 8, 8}}, 8 * 8 * 4, false},
    };
    for (const Case& c : cases) {
        auto frame = MakeASFrame(c.spec, std::vector<uint8_t>(c.bytes, 0));
        EXPECT_EQ(IsValidASFrame(frame.get()), c.valid) << c.name;
    }
    // A dirty count larger than its list.
    ASFrameSpec s{1, 64, 48, {0, 0, 64, 48}};
    // The picture and its buffer agree, so the refusal can come only from the count: two
    // rectangles stated, one stored.
    s.changed = 2;
    EXPECT_FALSE(IsValidASFrame(MakeASFrame(s, std::vector<uint8_t>(64 * 48 * 3 / 2)).get()));
    // Raw pixels whose stated length is short of the picture.
    std::vector<uint8_t> raw(64 * 48 * 3 / 2);
    // Built by hand because MakeASFrame attaches a buffer, and here the pixels are given by
    // pointer and length. No valid rectangle is set either, and the frame is still accepted once
    // its length is right, so that item is optional.
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), 1);
    SetASFrameInt_9C24D870(f.get(), 0);
    SetASFrameFormat(f.get(), 1);
    SetContainerSizePairSigned(f.get(), key::as_size, 64, 48);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, 64, 48);
    SetContainerSizePairSigned(f.get(), key::as_source_size, 64, 48);
    SetASFramePointer(f.get(), raw.data());
    // States 4606 bytes where the picture needs 4608.
    SetASFrameDataLength(f.get(), static_cast<int32_t>(raw.size()) - 2);
    EXPECT_FALSE(IsValidASFrame(f.get()));
    // Correcting the length alone turns the verdict, which shows that nothing else in this frame
    // was the cause.
    SetASFrameDataLength(f.get(), static_cast<int32_t>(raw.size()));
    EXPECT_TRUE(IsValidASFrame(f.get()));
}

// ---------------------------------------------------------------- coordinator

struct CoordinatorRig {
    // A coordinator wired to a recorder. Frames are handed on within ReceiveASData, so the tests
    // read `down->frames` right after the call without waiting.
    com_ptr<IKplUnknown> element;
    com_ptr<IASInput> input;
    com_ptr<IASOutput> output;
    com_ptr<as_recorder> down{new as_recorder()};
    CoordinatorRig() {
        EXPECT_EQ(CASCoordinator::Create(element.put()), err::ok);
        element->QueryInterface(IID_IASInput, input.put_void());
        element->QueryInterface(IID_IASOutput, output.put_void());
        EXPECT_EQ(output->Connect(down.get()), err::ok);
    }
    // Unhooks the recorder while it still exists. Members are destroyed in reverse order, so
    // `down` goes before the element that would otherwise still be connected to it.
    ~CoordinatorRig() { output->Disconnect(); }
};

// The limits are the recorder's default 1280 x 720. They have the same shape as 1920 x 1080, so
// both sides shrink by 2/3 and no border or rounding enters the expected size.
TEST_F(ASElementsTest, CoordinatorScalesAFullScreenIntoTheLimits) {
    CoordinatorRig rig;
    const auto picture = SmoothI420(1920, 1080);
    auto frame = MakeASFrame({1, 1920, 1080, {0, 0, 1920, 1080}}, picture);
    ASSERT_EQ(rig.input->ReceiveASData(frame.get()), err::ok);
    ASSERT_EQ(rig.down->frames.size(), 1u);
    IContainer* copy = rig.down->frames[0].get();
    // The result must be a new container, as the sender's frame may be shared with others and
    // keeps its full size.
    ASSERT_NE(copy, frame.get());
    EXPECT_EQ(GetASFrameSize(copy).width, 1280);
    EXPECT_EQ(GetASFrameSize(copy).height, 720);
    // Both rectangles have to be restated in the scaled picture's coordinates. The old {0, 0,
    // 1920, 1080} would reach past a 1280 x 720 frame.
    EXPECT_TRUE(SameRect(RectOf(copy, key::as_rect), {0, 0, 1280, 720}));
    EXPECT_TRUE(SameRect(RectOf(copy, key::as_changed_rects), {0, 0, 1280, 720}));
    EXPECT_EQ(GetAttributeIntValue(copy, key::as_changed_count), 1);
    EXPECT_NE(copy->SetInt32(key::as_format, 2), err::ok) << "the copy is handed out locked";
    std::vector<uint8_t> expected(1280 * 720 * 3 / 2);
    const uint8_t* s = picture.data();
    uint8_t* d = expected.data();
    // The reference is computed straight from the source. The I420 planes start at 0, W x H and W
    // x H x 5 / 4, with chroma strides of half the width.
    libyuv::I420Scale(s, 1920, s + 1920 * 1080, 960, s + 1920 * 1080 * 5 / 4, 960, 1920, 1080, d, 1280,
                      d + 1280 * 720, 640, d + 1280 * 720 * 5 / 4, 640, 1280, 720, libyuv::kFilterBilinear);
    // Compared by closeness and not byte for byte, so the scaler may round differently from
    // libyuv's bilinear filter.
    EXPECT_GE(Psnr(ASBytes(copy), expected), 40.0);
}

// A valid rectangle within the limits is cut out at full resolution and not scaled. Chroma covers
// 2 x 2 pixels, so the cut must start and end on even coordinates.
TEST_F(ASElementsTest, CoordinatorCutsAValidRectangleThatFitsFromItsEvenCorner) {
    struct Case {
        OrreryRect rect;
        // Size of the cut picture. `valid` is the wanted rectangle within it, no longer in screen
        // coordinates.
        int32_t cw, ch;
        OrreryRect valid;
    };
    // In the second row the corner 101, 51 moves back to 100, 50. The rectangle then ends 641
    // columns and 481 rows further on, which is rounded up to 642 x 482, and the wanted part sits
    // at 1, 1 inside the cut.
    const Case cases[] = {
        {{100, 100, 640, 480}, 640, 480, {0, 0, 640, 480}},
        {{101, 51, 640, 480}, 642, 482, {1, 1, 640, 480}},
    };
    const auto picture = Noise(1920 * 1080 * 3 / 2, 7);
    for (const Case& c : cases) {
        CoordinatorRig rig;
        auto frame = MakeASFrame({1, 1920, 1080, c.rect}, picture);
        ASSERT_EQ(rig.input->ReceiveASData(frame.get()), err::ok);
        ASSERT_EQ(rig.down->frames.size(), 1u);
        IContainer* copy = rig.down->frames[0].get();
        EXPECT_EQ(GetASFrameSize(copy).width, c.cw);
        EXPECT_EQ(GetASFrameSize(copy).height, c.ch);
        EXPECT_TRUE(SameRect(RectOf(copy, key::as_rect), c.valid));
        uint32_t blob = 0;
        EXPECT_EQ(copy->GetBlobSize(key::as_changed_rects, &blob), err::item_not_found) << "a cut carries no list";
        // Since nothing is scaled, the noise must come through byte for byte. `& ~1` repeats the
        // step back to the even corner.
        EXPECT_EQ(ASBytes(copy), SliceI420(picture, 1920, 1080, c.rect.x & ~1, c.rect.y & ~1, c.cw, c.ch));
    }
}

TEST_F(ASElementsTest, CoordinatorPassesWhatItNeedNotOrCannotReduce) {
    {  // Not I420.
        // 1600 x 900 is over the 1280 x 720 limits, so the format is what lets this frame through.
        // Comparing pointers proves that the very same container was passed on.
        CoordinatorRig rig;
        auto frame = MakeASFrame({2, 1600, 900, {0, 0, 1600, 900}}, std::vector<uint8_t>(1600 * 900 * 4));
        rig.input->ReceiveASData(frame.get());
        ASSERT_EQ(rig.down->frames.size(), 1u);
        EXPECT_EQ(rig.down->frames[0].get(), frame.get());
    }
    {  // A downstream that does not answer the limits query, or answers 0.
        // In the first round the interface is refused, so the zeros are not even asked for. In the
        // second the query succeeds and returns 0 x 0, which must not be taken as a size to scale
        // to.
        for (bool answers : {false, true}) {
            CoordinatorRig rig;
            rig.down->answers = answers;
            rig.down->limits[0] = rig.down->limits[1] = 0;
            auto frame = MakeASFrame({1, 1920, 1080, {0, 0, 1920, 1080}}, std::vector<uint8_t>(1920 * 1080 * 3 / 2));
            rig.input->ReceiveASData(frame.get());
            ASSERT_EQ(rig.down->frames.size(), 1u);
            EXPECT_EQ(rig.down->frames[0].get(), frame.get());
        }
    }
    {  // Malformed frames go nowhere; cursors pass straight through.
        CoordinatorRig rig;
        // 1000 bytes where 1920 x 1080 needs 3,110,400. The check has to come before any scaling,
        // which would read past the end of the buffer.
        auto shortFrame = MakeASFrame({1, 1920, 1080, {0, 0, 1920, 1080}}, std::vector<uint8_t>(1000));
        EXPECT_EQ(rig.input->ReceiveASData(shortFrame.get()), err::invalid_argument);
        EXPECT_TRUE(rig.down->frames.empty());
        // An empty container is enough, because the coordinator hands cursors on without needing
        // anything in them.
        com_ptr<IContainer> cursor(new CContainer());
        EXPECT_EQ(rig.input->ReceiveCursorData(cursor.get()), err::ok);
        ASSERT_EQ(rig.down->cursors.size(), 1u);
        EXPECT_EQ(rig.down->cursors[0].get(), cursor.get());
    }
}

// ------------------------------------------------------------------ converter

struct ConverterRig {
    com_ptr<IKplUnknown> element;
    com_ptr<IASInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> down = recording_input::make();
    // Borrowed: `element` keeps the object alive. It is needed for CursorRect, which the tests
    // call on the class itself.
    CASData2VideoFrameConverter* converter = nullptr;
    ConverterRig() {
        EXPECT_EQ(CASData2VideoFrameConverter::Create(element.put()), err::ok);
        element->QueryInterface(IID_IASInput, input.put_void());
        element->QueryInterface(IID_IVideoOutput, output.put_void());
        // The cast goes down in two steps, from the interface to CKplUnknown and from there to the
        // class. It holds because `element` was filled by this class's own Create.
        converter = static_cast<CASData2VideoFrameConverter*>(static_cast<CKplUnknown*>(element.get()));
        EXPECT_EQ(output->Connect(down.get()), err::ok);
    }
    // Must run before the members are destroyed, as `down` goes before `output` and `element`.
    ~ConverterRig() { output->Disconnect(); }
    // Needs at least one delivered frame: back() on an empty vector is undefined.
    IContainer* last() { return down->frames().back().get(); }
};

// Returns the rows with their padding. For 24-bit pictures the callers must step by the padded
// stride and not by width x 3.
std::vector<uint8_t> VideoBytes(IContainer* f) {
    const uint8_t* d = GetFrameData(f);
    return std::vector<uint8_t>(d, d + GetFrameDataLength(f));
}

struct CursorSpec {
    // The defaults describe a well-formed opaque white cursor: a 32 x 32 shape of 32 bits per
    // pixel, shown at twice its size. A test changes just the field it is about.
    int32_t id = 5;
    int32_t depth = 32;
    // The stride is in bytes: 32 pixels of 4 bytes make 128.
    int32_t width = 32, height = 32, stride = 128;
    // OrrerySize doubles as a point here, with width as x and height as y. The hot spot is in
    // shape pixels and the position in picture pixels.
    OrrerySize hot{16, 16}, display{64, 64}, position{100, 100};
    size_t mask_bytes = 0, color_bytes = 0;  // 0: what the shape needs
    uint8_t fill = 0xFF;                     // colour bytes (depth 32) or XOR mask bytes (depth 1)
};

// Writes the items of a cursor with its AND mask and its colour or XOR data. Contradictory specs
// are written as they stand, so the same builder makes the malformed cursors.
com_ptr<IContainer> MakeCursor(const CursorSpec& c) {
    com_ptr<IContainer> f(new CContainer());
    SetFrameInt_62D4F9C0(f.get(), c.id);
    SetFrameInt_62BCF985(f.get(), 77);
    SetContainerSizePairSigned(f.get(), key::cursor_hot_spot, c.hot.width, c.hot.height);
    SetContainerSizePairSigned(f.get(), key::cursor_shape_size, c.width, c.height);
    SetFrameInt_B2F3410C(f.get(), c.stride);
    SetFrameInt_33A172FE(f.get(), 0);
    SetFrameInt_0AE2E556(f.get(), c.depth);
    SetContainerSizePairSigned(f.get(), key::cursor_display_size, c.display.width, c.display.height);
    SetContainerSizePairSigned(f.get(), key::cursor_position, c.position.width, c.position.height);
    // Mask rows hold one bit per pixel and are padded to 4 bytes: width 32 takes 4 bytes, width 33
    // would take 8.
    const size_t mask_row = size_t((c.width + 31) / 32) * 4;
    const size_t mask = c.mask_bytes ? c.mask_bytes : mask_row * c.height;
    // At depth 1 the second buffer is another mask with the mask's row size. Otherwise it follows
    // the stride, so the default is 128 x 32 = 4096 bytes.
    const size_t color = c.color_bytes ? c.color_bytes : (c.depth == 1 ? mask_row : size_t(c.stride)) * c.height;
    SetFrameBuffer_D4B67E0D(f.get(), MakeBuffer(std::vector<uint8_t>(mask, 0)).get());  // AND 0: drawn
    SetFrameBuffer_A88B0B42(f.get(), MakeBuffer(std::vector<uint8_t>(color, c.fill)).get());
    return f;
}

// I444 holds full-size chroma planes, so 9216 bytes go in and 4608 come out. Noise makes the way
// chroma is averaged visible, and the result has to equal libyuv's exactly.
TEST_F(ASElementsTest, ConverterStoresI444AsI420LikeLibyuv) {
    ConverterRig rig;
    const int W = 64, H = 48;
    const auto planes = Noise(size_t(W) * H * 3, 3);
    ASSERT_EQ(rig.input->ReceiveASData(MakeASFrame({6, W, H, {0, 0, W, H}, 1, 500}, planes).get()), err::ok);
    ASSERT_EQ(rig.down->count(), 1u);
    IContainer* f = rig.last();
    std::vector<uint8_t> expected(size_t(W) * H * 3 / 2);
    const uint8_t* s = planes.data();
    uint8_t* d = expected.data();
    libyuv::I444ToI420(s, W, s + W * H, W, s + 2 * W * H, W, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, H);
    EXPECT_EQ(VideoBytes(f), expected);
    EXPECT_EQ(GetFrameFormatValue(f), kFormatI420);
    // The time given in the spec must reach the video frame unchanged.
    EXPECT_EQ(GetFrameInt_69DF7BB1(f), 500);
    bool sharp = false;
    EXPECT_EQ(f->GetBool(key::video_keep_sharp, &sharp), err::ok);
    EXPECT_TRUE(sharp);
}

// NV12 and I420 hold the same samples. Only the interleaved U and V bytes are pulled apart, so the
// match can be exact.
TEST_F(ASElementsTest, ConverterStoresNV12AsI420LikeLibyuv) {
    ConverterRig rig;
    const int W = 64, H = 48;
    const auto nv12 = Noise(size_t(W) * H * 3 / 2, 13);
    ASSERT_EQ(rig.input->ReceiveASData(MakeASFrame({7, W, H, {0, 0, W, H}}, nv12).get()), err::ok);
    ASSERT_EQ(rig.down->count(), 1u);
    std::vector<uint8_t> expected(size_t(W) * H * 3 / 2);
    const uint8_t* s = nv12.data();
    uint8_t* d = expected.data();
    // The interleaved chroma rows are W bytes long, while the separate planes have rows of W / 2.
    libyuv::NV12ToI420(s, W, s + W * H, W, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, H);
    EXPECT_EQ(VideoBytes(rig.last()), expected);
    EXPECT_EQ(GetFrameFormatValue(rig.last()), kFormatI420);
}

TEST_F(ASElementsTest, ConverterTurnsBGRAEitherWayUpIntoUpright24Bit) {
    const int W = 33, H = 17;
    // Rows are padded to 4 bytes: (33 x 24 + 31) / 8 = 102, cut to 100, for 99 bytes of pixels.
    // The odd width is chosen so that there is padding at all.
    const int stride24 = ((W * 24 + 31) / 8) & ~3;
    const auto bgra = Noise(size_t(W) * H * 4, 11);
    for (int32_t format : {2, 3}) {
        ConverterRig rig;
        ASSERT_EQ(rig.input->ReceiveASData(MakeASFrame({format, W, H, {0, 0, W, H}}, bgra).get()), err::ok);
        ASSERT_EQ(rig.down->count(), 1u);
        IContainer* f = rig.last();
        EXPECT_EQ(GetFrameFormatValue(f), kFormatBGR24);
        std::vector<uint8_t> expected(size_t(stride24) * H, 0);
        // A bottom-up picture is read from its last row with a negative stride, which gives the
        // upright rows that both formats must produce.
        const uint8_t* src = format == 2 ? bgra.data() : bgra.data() + size_t(H - 1) * W * 4;
        libyuv::ARGBToRGB24(src, format == 2 ? W * 4 : -W * 4, expected.data(), stride24, W, H);
        const auto got = VideoBytes(f);
        ASSERT_EQ(got.size(), expected.size());
        // Compares 99 bytes of each 100-byte row, because the content of the padding byte is not
        // part of the picture.
        for (int y = 0; y < H; ++y)
            EXPECT_EQ(0, std::memcmp(&got[size_t(y) * stride24], &expected[size_t(y) * stride24], size_t(W) * 3))
                << "format " << format << " row " << y;
    }
}

// The three frames share id 9 and the same pixels. They differ in time, and the last also states a
// changed rectangle.
TEST_F(ASElementsTest, ConverterRepeatsAnUnchangedPictureWithTheSameBuffer) {
    ConverterRig rig;
    const auto picture = Noise(64 * 48 * 3 / 2, 5);
    rig.input->ReceiveASData(MakeASFrame({1, 64, 48, {0, 0, 64, 48}, 9, 100}, picture).get());
    rig.input->ReceiveASData(MakeASFrame({1, 64, 48, {0, 0, 64, 48}, 9, 140}, picture).get());
    rig.input->ReceiveASData(MakeASFrame({1, 64, 48, {0, 0, 64, 48}, 9, 180, 1}, picture).get());
    const auto frames = rig.down->frames();
    ASSERT_EQ(frames.size(), 3u);
    bool repeated = false;
    EXPECT_EQ(frames[1]->GetBool(key::video_repeated, &repeated), err::ok);
    EXPECT_TRUE(repeated);
    // The repeat still carries its own time, so it is a new frame around the old pixels.
    EXPECT_EQ(GetFrameInt_69DF7BB1(frames[1].get()), 140);
    // The same address means that nothing was converted or copied again.
    EXPECT_EQ(GetFrameData(frames[1].get()), GetFrameData(frames[0].get()));
    EXPECT_NE(frames[2]->GetBool(key::video_repeated, &repeated), err::ok) << "a changed list rebuilds";
    // The first frame is still held by the recorder, so its memory cannot have been reused and a
    // different address does mean a new buffer.
    EXPECT_NE(GetFrameData(frames[2].get()), GetFrameData(frames[0].get()));
    EXPECT_EQ(VideoBytes(frames[2].get()), picture);
}

TEST_F(ASElementsTest, ConverterDrawsTheCursorAtItsHotSpotAndClipsItAtTheEdge) {
    ConverterRig rig;
    const int W = 200, H = 150;
    const int stride24 = ((W * 24 + 31) / 8) & ~3;
    // The cursor is accepted and kept although there is nothing to draw on, and it appears with
    // the first picture below.
    EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor({}).get()), err::ok);
    EXPECT_EQ(rig.down->count(), 0u) << "no picture yet";
    rig.input->ReceiveASData(MakeASFrame({2, W, H, {0, 0, W, H}}, std::vector<uint8_t>(size_t(W) * H * 4, 0)).get());
    ASSERT_EQ(rig.down->count(), 1u);
    // The hot spot scales with the shape: 16 x 64 / 32 = 32, and 100 - 32 = 68 for the left and
    // top edges.
    EXPECT_TRUE(SameRect(rig.converter->CursorRect(), {68, 68, 64, 64}));
    // An opaque white cursor pixel blends onto black as (255 x 255) >> 8 = 254.
    auto white_exactly_in = [&](IContainer* f, const OrreryRect& r) {
        // Checks the bytes of the whole picture, so it catches missing cursor pixels as well as
        // stray ones outside `r`.
        const auto px = VideoBytes(f);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool in = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                for (int k = 0; k < 3; ++k)
                    if (px[size_t(y) * stride24 + x * 3 + k] != (in ? 254 : 0)) return false;
            }
        return true;
    };
    EXPECT_TRUE(white_exactly_in(rig.last(), {68, 68, 64, 64}));
    // Moved so that it hangs over the bottom-right corner: only the inside part.
    CursorSpec moved;
    // At 190, 145 the shape starts at 158, 113, which leaves 200 - 158 = 42 columns and 150 - 113
    // = 37 rows inside. The old place must turn black again.
    moved.position = {W - 10, H - 5};
    EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor(moved).get()), err::ok);
    ASSERT_EQ(rig.down->count(), 2u);
    EXPECT_TRUE(white_exactly_in(rig.last(), {W - 42, H - 37, 42, 37}));
    // And over the top-left one.
    moved.position = {-20, -30};
    // The shape starts at -52, -62, so 64 - 52 = 12 columns and 64 - 62 = 2 rows remain. The clip
    // has to skip the source's first rows and columns too.
    EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor(moved).get()), err::ok);
    EXPECT_TRUE(white_exactly_in(rig.last(), {0, 0, 12, 2}));
    // An unchanged update costs nothing.
    EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor(moved).get()), err::ok);
    // Still three: the picture and the two moves. The identical cursor was answered with ok but
    // produced no frame.
    EXPECT_EQ(rig.down->count(), 3u);
}

// A half-transparent cursor on a 24-bit picture, drawn at its own size and
// scaled: each colour byte is (s x a >> 8) + (d x (255 - a) >> 8), the two
// products truncated apart (128 over 200 with alpha 128 gives 64 + 99).
TEST_F(ASElementsTest, ConverterBlendsTranslucentCursorsOnto24BitPictures) {
    const int W = 200, H = 150;
    const int stride24 = ((W * 24 + 31) / 8) & ~3;
    // 32 draws the shape at its own size and 64 doubles it. The shape is one flat colour, so the
    // choice of scaling filter cannot alter the expected value.
    for (int32_t shown : {32, 64}) {
        ConverterRig rig;
        rig.input->ReceiveASData(
            MakeASFrame({2, W, H, {0, 0, W, H}}, std::vector<uint8_t>(size_t(W) * H * 4, 200)).get());
        CursorSpec c;
        c.fill = 0x80;
        c.display = {shown, shown};
        // With the hot spot at the corner, the cursor's top-left pixel is the position itself.
        c.hot = {0, 0};
        c.position = {40, 30};
        ASSERT_EQ(rig.input->ReceiveCursorData(MakeCursor(c).get()), err::ok);
        ASSERT_EQ(rig.down->count(), 2u);
        const auto px = VideoBytes(rig.last());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool in = x >= 40 && x < 40 + shown && y >= 30 && y < 30 + shown;
                // Looking at the first byte of a pixel is enough, as cursor and picture are both
                // grey. The ASSERT stops at the first mismatch and avoids a message for each
                // pixel.
                ASSERT_EQ(px[size_t(y) * stride24 + x * 3], in ? 163 : 200) << shown << " at " << x << "," << y;
            }
    }
}

TEST_F(ASElementsTest, ConverterBlendsMonochromeAndColourCursorsIntoI420) {
    for (int32_t depth : {1, 32}) {
        ConverterRig rig;
        const int W = 160, H = 120;
        rig.input->ReceiveASData(
            MakeASFrame({1, W, H, {0, 0, W, H}}, std::vector<uint8_t>(size_t(W) * H * 3 / 2, 16)).get());
        CursorSpec c;
        c.depth = depth;
        // The stride must fit the depth: 32 pixels take 4 bytes at one bit each and 128 at 32
        // bits. At depth 1 the 0xFF fill is the XOR mask, which together with an AND mask of 0
        // gives white.
        c.stride = depth == 1 ? 4 : 128;
        ASSERT_EQ(rig.input->ReceiveCursorData(MakeCursor(c).get()), err::ok) << depth;
        ASSERT_EQ(rig.down->count(), 2u);
        // White over black in studio range, as libyuv converts it.
        const uint8_t white[4] = {255, 255, 255, 255};
        uint8_t y = 0, u = 0, v = 0;
        // Converting a single white pixel with libyuv gives the expected Y, U and V without
        // writing the constants down.
        libyuv::ARGBToI420(white, 4, &y, 1, &u, 1, &v, 1, 1, 1);
        const auto px = VideoBytes(rig.last());
        for (int row = 0; row < H; ++row)
            for (int col = 0; col < W; ++col) {
                const bool in = col >= 68 && col < 132 && row >= 68 && row < 132;
                ASSERT_EQ(px[size_t(row) * W + col], in ? y : 16) << depth << " at " << col << "," << row;
            }
        // Chroma sample 35, 35 covers pixels 70 and 71 both ways, well inside the cursor's 68 to
        // 131.
        EXPECT_EQ(px[size_t(W) * H + 35 * (W / 2) + 35], u);
        EXPECT_EQ(px[size_t(W) * H * 5 / 4 + 35 * (W / 2) + 35], v);
    }
}

// A cursor moved over a picture that does not change leaves no trace where it
// was: after each move the frame equals what a fresh converter makes of the
// same picture with the cursor at that place (I420 with odd and overlapping
// positions, half-transparent; 24-bit; the cursor half off the picture).
TEST_F(ASElementsTest, ConverterRedrawsAMovedCursorOverTheUntouchedPicture) {
    const int W = 160, H = 120;
    struct picture_kind {
        int32_t format;
        size_t bytes;
    } kinds[] = {{1, size_t(W) * H * 3 / 2}, {2, size_t(W) * H * 4}};
    for (const picture_kind& k : kinds) {
        std::vector<uint8_t> pixels(k.bytes);
        // The multiplier makes neighbouring bytes differ, and i / 97 keeps the pattern from
        // repeating after 256 bytes, so remains of an old cursor show up against it.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37 + i / 97) & 0xFF);
        // Sets the fourth byte of each BGRA pixel, the alpha, to opaque.
        if (k.format == 2)
            for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
        auto picture = [&] { return MakeASFrame({k.format, W, H, {0, 0, W, H}}, pixels); };
        CursorSpec c;
        c.fill = 0x90;
        // This converter gets the picture once. Later frames come from cursor moves alone, so it
        // has to restore the covered pixels from what it kept.
        ConverterRig moving;
        moving.input->ReceiveASData(picture().get());
        // The shape starts 32 pixels left of and above the position, so 40, 30 already hangs over
        // the top edge, 47, 33 starts at the odd point 15, 1, and 150, 115 runs past the
        // bottom-right corner. The last two differ by a single row, so old and new area overlap
        // almost fully.
        for (OrrerySize at : {OrrerySize{40, 30}, OrrerySize{47, 33}, OrrerySize{61, 40}, OrrerySize{150, 115},
                              OrrerySize{5, 3}, OrrerySize{5, 4}}) {
            c.position = at;
            ASSERT_EQ(moving.input->ReceiveCursorData(MakeCursor(c).get()), err::ok);
            ConverterRig fresh;
            // The cursor goes in first here, so the reference is drawn in one pass and no earlier
            // cursor can have touched its picture.
            ASSERT_EQ(fresh.input->ReceiveCursorData(MakeCursor(c).get()), err::ok);
            fresh.input->ReceiveASData(picture().get());
            ASSERT_FALSE(fresh.down->frames().empty());
            EXPECT_EQ(VideoBytes(moving.last()), VideoBytes(fresh.last()))
                << "format " << k.format << ", cursor at " << at.width << "," << at.height;
        }
    }
}

TEST_F(ASElementsTest, ConverterRefusesMalformedCursorsAndFrames) {
    ConverterRig rig;
    // A picture is set first, so that a cursor accepted by mistake would produce a second frame
    // and show in the count.
    rig.input->ReceiveASData(MakeASFrame({1, 64, 48, {0, 0, 64, 48}}, std::vector<uint8_t>(64 * 48 * 3 / 2)).get());
    struct Case {
        const char* name;
        CursorSpec spec;
    };
    CursorSpec short_mask;
    short_mask.depth = 1;
    short_mask.stride = 4;
    // One byte under the 4 x 32 = 128 that a 32 x 32 mask needs.
    short_mask.mask_bytes = 4 * 32 - 1;
    CursorSpec depth24;
    depth24.depth = 24;
    CursorSpec short_stride;
    // One byte under 32 x 4. MakeCursor sizes the colour data by this stride, so the data agrees
    // with it and the stride itself is what is wrong.
    short_stride.stride = 127;
    CursorSpec short_colour;
    short_colour.color_bytes = 128 * 32 - 1;
    CursorSpec no_width;
    no_width.width = 0;
    // Without these sizes a zero width would give empty masks. With ample data in place, the width
    // is left as the reason to refuse.
    no_width.mask_bytes = no_width.color_bytes = 4096;
    const Case cases[] = {{"short mask", short_mask},
                          {"depth 24", depth24},
                          {"stride under 4 x width", short_stride},
                          {"short colour", short_colour},
                          {"zero width", no_width}};
    for (const Case& c : cases)
        EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor(c.spec).get()), err::failed) << c.name;
    EXPECT_EQ(rig.down->count(), 1u);
    // A frame whose buffer is short of its picture.
    EXPECT_EQ(
        rig.input->ReceiveASData(MakeASFrame({1, 640, 480, {0, 0, 640, 480}, 2}, std::vector<uint8_t>(640)).get()),
        err::invalid_argument);
    // The refused frame needs 460,800 bytes and has 640. Nothing of it may reach the downstream.
    EXPECT_EQ(rig.down->count(), 1u);
}

TEST_F(ASElementsTest, ConverterForgetsThePictureWhenItsUpstreamLeaves) {
    ConverterRig rig;
    com_ptr<IInputGuard> guard;
    rig.element->QueryInterface(IID_IASInputGuard, guard.put_void());
    // The test calls the guard by hand in the upstream's place.
    ASSERT_EQ(guard->OnConnect(), err::ok);
    rig.input->ReceiveASData(MakeASFrame({1, 64, 48, {0, 0, 64, 48}}, std::vector<uint8_t>(64 * 48 * 3 / 2)).get());
    ASSERT_EQ(rig.down->count(), 1u);
    guard->OnDisconnect();
    // The cursor is still accepted, but the earlier picture is gone, so there is nothing to redraw
    // and the count stays at 1.
    EXPECT_EQ(rig.input->ReceiveCursorData(MakeCursor({}).get()), err::ok);
    EXPECT_EQ(rig.down->count(), 1u);
}

// A placement context that answers a set rectangle and records its calls.
struct fixed_placement final : IASPlacementContext {
    // `size` is that of the frame's valid rectangle, and the answer is relative to its corner.
    // `position` and `cursor` are null when no cursor is known, so both are tested before a call
    // counts as having one.
    ErrorCode GetPlacement(const uint32_t size[2], const int32_t position[2], const OrreryRect* cursor,
                           OrreryRect* out) override {
        sizes.push_back({size[0], size[1]});
        with_cursor.push_back(position != nullptr && cursor != nullptr);
        *out = answer;
        return result;
    }
    // Odd values on purpose, to show the rounding for I420.
    OrreryRect answer{11, 21, 33, 17};
    ErrorCode result = err::ok;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::vector<bool> with_cursor;
};

TEST_F(ASElementsTest, ConverterShowsThePartItsPlacementContextChooses) {
    // Lives on the stack and is handed over by address. It is declared before `element` so that it
    // is destroyed after it.
    fixed_placement place;
    com_ptr<IKplUnknown> element;
    EXPECT_EQ(CreateASData2VideoFrameConverter(&place, nullptr), static_cast<ErrorCode>(0x80000003));
    ASSERT_EQ(CreateASData2VideoFrameConverter(&place, element.put()), err::ok);
    com_ptr<IASInput> input;
    com_ptr<IVideoOutput> output;
    element->QueryInterface(IID_IASInput, input.put_void());
    element->QueryInterface(IID_IVideoOutput, output.put_void());
    auto down = recording_input::make();
    ASSERT_EQ(output->Connect(down.get()), err::ok);
    const std::vector<uint8_t> picture(64 * 48 * 3 / 2, 50);
    // A missing item counts as not changed, just like a stored false.
    auto layout_changed = [](IContainer* f) {
        bool v = false;
        return f->GetBool(key::video_layout_changed, &v) == err::ok && v;
    };
    // The ids run from 1 to 4 so that none of these frames is taken as a repeat of the one before.
    input->ReceiveASData(MakeASFrame({1, 64, 48, {2, 4, 60, 40}, 1}, picture).get());
    input->ReceiveASData(MakeASFrame({1, 64, 48, {2, 4, 60, 40}, 2}, picture).get());
    place.answer = {0, 0, 32, 16};  // within 80 of the last: not a layout change
    input->ReceiveASData(MakeASFrame({1, 64, 48, {2, 4, 60, 40}, 3}, picture).get());
    // From here on the context reports failure although `answer` still holds a rectangle, which
    // must then be ignored.
    place.result = err::failed;
    input->ReceiveASData(MakeASFrame({1, 64, 48, {2, 4, 60, 40}, 4}, picture).get());
    const auto frames = down->frames();
    ASSERT_EQ(frames.size(), 4u);
    // I420 placements are made even, and taken inside the valid rectangle.
    EXPECT_TRUE(SameRect(GetFrameRect(frames[0].get()), {12, 24, 32, 16}));
    EXPECT_TRUE(layout_changed(frames[0].get()));
    EXPECT_FALSE(layout_changed(frames[1].get()));
    // The offset 0, 0 lands on the valid rectangle's corner 2, 4 and not on the picture's. The
    // move from 12, 24 is 10 and 20 pixels.
    EXPECT_TRUE(SameRect(GetFrameRect(frames[2].get()), {2, 4, 32, 16}));
    EXPECT_FALSE(layout_changed(frames[2].get()));
    EXPECT_TRUE(SameRect(GetFrameRect(frames[3].get()), {2, 4, 60, 40})) << "a failed answer shows it all";
    ASSERT_EQ(place.sizes.size(), 4u);
    // The context is told the 60 x 40 of the valid rectangle, not the 64 x 48 of the picture.
    EXPECT_EQ(place.sizes[0], (std::pair<uint32_t, uint32_t>{60, 40}));
    EXPECT_FALSE(place.with_cursor[0]);
    // No rig does this here, so the test must cut the link itself before `down` goes out of scope.
    output->Disconnect();
}

TEST_F(ASElementsTest, FactorySlotsMakeTheScreenShareElements) {
    // Has to come before CreateElement, which finds the elements by their slots.
    RegisterASElements();
    GContent* content = CContent::Instance(0);
    com_ptr<IASInput> converter;
    ASSERT_EQ(content->CreateElement(FactorySlot::ASData2VideoFrameConverter, CreateArgs{}, IID_IASInput,
                                     converter.put_void()),
              err::ok);
    com_ptr<IVideoOutput> video;
    // The same element must offer its output side as well, or it could not be linked into a chain.
    EXPECT_EQ(converter->QueryInterface(IID_IVideoOutput, video.put_void()), err::ok);
    com_ptr<IASOutput> coordinator;
    EXPECT_EQ(content->CreateElement(FactorySlot::ASCoordinator, CreateArgs{}, IID_IASOutput, coordinator.put_void()),
              err::ok);
}

// ------------------------------------------------------ frame helper, adaptor

// A frame whose pixels are only referenced by pointer, valid during the call.
com_ptr<IContainer> MakeRawASFrame(const ASFrameSpec& s, std::vector<uint8_t>* pixels) {
    // Stores the address of the caller's vector and no buffer. The vector must stay alive and must
    // not be resized while the frame may still be read.
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), s.id);
    SetASFrameInt_9C24D870(f.get(), s.timestamp);
    SetASFrameFormat(f.get(), s.format);
    SetContainerSizePairSigned(f.get(), key::as_size, s.width, s.height);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, s.width, s.height);
    SetContainerSizePairSigned(f.get(), key::as_source_size, s.width, s.height);
    SetASFrameRect(f.get(), &s.rect);
    SetASFramePointer(f.get(), pixels->data());
    SetASFrameDataLength(f.get(), static_cast<int32_t>(pixels->size()));
    if (s.changed >= 0) {
        const OrreryRect all{0, 0, s.width, s.height};
        f->SetBlob(key::as_changed_rects, &all, sizeof all);
        SetAttributeInt(f.get(), key::as_changed_count, s.changed);
    }
    return f;
}

TEST_F(ASElementsTest, FrameHelperCopiesPointerPixelsAndKeepsUnchangedFrames) {
    CAsFrameHelper helper("test::m_asFrameHelper", CAsFrameHelper::kCopyMode);
    auto pixels = Noise(64 * 48 * 3 / 2, 21);
    // A second copy to compare with, since `pixels` is wiped below.
    const auto original = pixels;
    auto raw = MakeRawASFrame({1, 64, 48, {0, 0, 64, 48}, 3}, &pixels);
    com_ptr<IContainer> first;
    ASSERT_TRUE(helper.PrepareFrame(raw.get(), first.put()));
    ASSERT_NE(first.get(), raw.get());
    std::fill(pixels.begin(), pixels.end(), 0);  // the producer reuses its memory
    EXPECT_EQ(ASBytes(first.get()), original);
    void* pointer = nullptr;
    // The copy must not carry the producer's address along, because that memory is not the frame's
    // own.
    EXPECT_EQ(first->GetPointer(key::as_pointer, &pointer), err::item_not_found);
    EXPECT_TRUE(IsValidASFrame(first.get()));
    EXPECT_NE(first->SetInt32(key::as_format, 2), err::ok) << "handed out locked";
    com_ptr<IContainer> again;
    // By now the memory behind `raw` is zeroed, and still the first copy comes back. The id and
    // the absent changed list decide this, not the pixels.
    ASSERT_TRUE(helper.PrepareFrame(raw.get(), again.put()));
    EXPECT_EQ(again.get(), first.get()) << "same id, nothing changed";
    // The same id 3 with one changed rectangle, which is enough to force a new copy.
    auto changed = MakeRawASFrame({1, 64, 48, {0, 0, 64, 48}, 3, 0, 1}, &pixels);
    com_ptr<IContainer> fresh;
    ASSERT_TRUE(helper.PrepareFrame(changed.get(), fresh.put()));
    EXPECT_NE(fresh.get(), first.get());
    // A frame that already holds a buffer is used as it is.
    auto buffered = MakeASFrame({1, 64, 48, {0, 0, 64, 48}, 4}, original);
    com_ptr<IContainer> same;
    // Its pixels are already kept alive by the buffer, so copying them would gain nothing.
    ASSERT_TRUE(helper.PrepareFrame(buffered.get(), same.put()));
    EXPECT_EQ(same.get(), buffered.get());
}

TEST_F(ASElementsTest, FrameHelperConvertsToI420AndCutsOddSizesToEven) {
    CAsFrameHelper helper("test::m_asFrameHelper", CAsFrameHelper::kConvertMode);
    // I444 may have odd sides and I420 may not, so the last column and the last row are dropped:
    // 65 x 49 becomes 64 x 48.
    const int W = 65, H = 49;
    const auto planes = Noise(size_t(W) * H * 3, 8);
    ASFrameSpec spec{6, W, H, {1, 1, 64, 48}};
    spec.changed = 1;
    com_ptr<IContainer> out;
    ASSERT_TRUE(helper.PrepareFrame(MakeASFrame(spec, planes).get(), out.put()));
    EXPECT_EQ(GetASFrameFormatValue(out.get()), 1);
    EXPECT_EQ(GetASFrameSize(out.get()).width, 64);
    EXPECT_EQ(GetASFrameSize(out.get()).height, 48);
    // The source rectangle ends at 65, 49. Clipped to 64 x 48 it keeps its corner and loses one
    // column and one row.
    EXPECT_TRUE(SameRect(RectOf(out.get(), key::as_rect), {1, 1, 63, 47}));
    int32_t count = 0;
    // The list stated in the source is not carried over to the converted frame.
    EXPECT_EQ(out->GetInt32(key::as_changed_count, &count), err::item_not_found);
    std::vector<uint8_t> expected(64 * 48 * 3 / 2);
    const uint8_t* s = planes.data();
    uint8_t* d = expected.data();
    // The source strides stay at 65 while 64 x 48 pixels are converted. Using 64 as the stride
    // would shear the picture.
    libyuv::I444ToI420(s, W, s + W * H, W, s + 2 * W * H, W, d, 64, d + 64 * 48, 32, d + 64 * 48 * 5 / 4, 32, 64, 48);
    EXPECT_EQ(ASBytes(out.get()), expected);
    // NV12 against libyuv.
    const auto nv12 = Noise(64 * 48 * 3 / 2, 9);
    com_ptr<IContainer> converted;
    ASSERT_TRUE(helper.PrepareFrame(MakeASFrame({7, 64, 48, {0, 0, 64, 48}, 2}, nv12).get(), converted.put()));
    s = nv12.data();
    libyuv::NV12ToI420(s, 64, s + 64 * 48, 64, d, 64, d + 64 * 48, 32, d + 64 * 48 * 5 / 4, 32, 64, 48);
    EXPECT_EQ(ASBytes(converted.get()), expected);
    // A short picture converts nothing and keeps the prepared frame.
    com_ptr<IContainer> refused;
    // 64 bytes where 4608 are needed. The failure must leave the helper's earlier result in place,
    // which GetPreparedFrame shows next.
    EXPECT_FALSE(helper.PrepareFrame(MakeASFrame({7, 64, 48, {0, 0, 64, 48}, 3}, std::vector<uint8_t>(64)).get(),
                                     refused.put()));
    com_ptr<IContainer> kept;
    helper.GetPreparedFrame(kept.put());
    EXPECT_EQ(kept.get(), converted.get());
}

// 32-bit screen pictures in convert mode: B, G, R, A (ARGB in libyuv's
// naming), top-down and bottom-up, into video-range I420 (luma exact, chroma
// within 1 of libyuv), reported as range 0; R, G, B, A pictures are refused
// by the frame check.
TEST_F(ASElementsTest, FrameHelperConvertsThirtyTwoBitPicturesForVideoRange) {
    CAsFrameHelper helper("test::m_asFrameHelper", CAsFrameHelper::kConvertMode);
    const int W = 66, H = 50;
    const auto pixels = Noise(size_t(W) * H * 4, 12);
    using ToI420 = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
    const struct {
        int32_t format;
        ToI420 oracle;
        bool bottom_up;
    } cases[] = {{2, libyuv::ARGBToI420, false}, {3, libyuv::ARGBToI420, true}};
    for (const auto& c : cases) {
        // The ids come out as 12 and 13. With a shared id the second picture would be taken for
        // the first, as nothing is marked as changed.
        ASFrameSpec spec{c.format, W, H, {0, 0, W, H}, 10 + c.format};
        com_ptr<IContainer> frame = MakeASFrame(spec, pixels);
        SetASFrameInt_35CB1BE2(frame.get(), 1);
        com_ptr<IContainer> out;
        ASSERT_TRUE(helper.PrepareFrame(frame.get(), out.put())) << c.format;
        EXPECT_EQ(GetASFrameFormatValue(out.get()), 1);
        EXPECT_EQ(GetASFrameInt_35CB1BE2(out.get()), 0);
        std::vector<uint8_t> want(size_t(W) * H * 3 / 2);
        uint8_t* d = want.data();
        // A negative height tells libyuv to read the source from the bottom up.
        c.oracle(pixels.data(), W * 4, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, c.bottom_up ? -H : H);
        const auto got = ASBytes(out.get());
        ASSERT_EQ(got.size(), want.size());
        int worst_y = 0, worst_c = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            // The first W x H bytes are luma and the rest chroma, so the two worst differences are
            // kept apart for their different tolerances.
            int& worst = i < size_t(W) * H ? worst_y : worst_c;
            worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        }
        EXPECT_EQ(worst_y, 0) << c.format;
        EXPECT_LE(worst_c, 1) << c.format;
    }
    com_ptr<IContainer> refused;
    // The buffer holds the full 66 x 50 x 4 = 13,200 bytes, so the format alone is the reason.
    EXPECT_FALSE(helper.PrepareFrame(MakeASFrame({4, W, H, {0, 0, W, H}, 20}, pixels).get(), refused.put()));
}

TEST_F(ASElementsTest, DeliverAdaptorHandsOnOwnedCopiesFromItsWorker) {
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CASDeliverAdaptor::Create(element.put()), err::ok);
    com_ptr<IASInput> input;
    com_ptr<IASOutput> output;
    element->QueryInterface(IID_IASInput, input.put_void());
    element->QueryInterface(IID_IASOutput, output.put_void());
    com_ptr<as_recorder> down(new as_recorder());
    ASSERT_EQ(output->Connect(down.get()), err::ok);
    EXPECT_EQ(input->ReceiveASData(nullptr), err::invalid_argument);
    auto pixels = Noise(64 * 48 * 3 / 2, 30);
    const auto original = pixels;
    // The frame points at `pixels`, which are wiped in the next statement. The adaptor therefore
    // has to take its copy before this call returns, even though it delivers later from another
    // thread.
    ASSERT_EQ(input->ReceiveASData(MakeRawASFrame({1, 64, 48, {0, 0, 64, 48}, 1}, &pixels).get()), err::ok);
    std::fill(pixels.begin(), pixels.end(), 0);
    // Delivery comes from the worker, so the test must wait before it looks.
    ASSERT_TRUE(down->wait_for(1));
    {
        // The recorder's vectors are written on the worker thread, so they are read under its
        // lock.
        std::lock_guard<std::mutex> g(down->lock);
        EXPECT_EQ(ASBytes(down->frames[0].get()), original);
    }
    com_ptr<IContainer> cursor(new CContainer());
    // Cursors skip the worker: the recorder must have been called on this very thread by the time
    // the call returns.
    EXPECT_EQ(input->ReceiveCursorData(cursor.get()), err::ok);
    {
        std::lock_guard<std::mutex> g(down->lock);
        ASSERT_EQ(down->cursors.size(), 1u) << "before the call returns";
        EXPECT_EQ(down->cursor_threads[0], std::this_thread::get_id());
    }
    // Ends the link before `down` is released, as the locals are destroyed in reverse order and
    // the recorder goes first.
    output->Disconnect();
}

}  // namespace
