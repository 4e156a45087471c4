// The screen-share grabbers: frames and cursors always pass; the data
// grabber hands its sink the changed rectangles (a peer's count held to the
// list that is there), the cursor picture built once per shape and its
// rectangle on the screen; malformed cursors reach no sink.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/as_grabbers.h"

namespace {

using namespace Orrery;

// Stands downstream of the grabber and only counts what arrives, so a test can tell a container
// that passed through from one that also reached the sink.
class as_counter final : public CKplUnknown, public IASInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // Both ids get the IASInput pointer, so a caller asking for either holds the same address.
        if (iid == IID_IKplUnknown || iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ReceiveCursorData(IContainer*) override {
        ++cursors;
        return err::ok;
    }
    ErrorCode ReceiveASData(IContainer*) override {
        ++frames;
        return err::ok;
    }
    int cursors = 0, frames = 0;
};

// Copies out each argument it keeps, because the tests look at them after the call has returned.
// It carries no reference count: the fixture owns it by value and has to outlive the grabber's use
// of it.
class recording_sink final : public IASDataGrabberSink {
public:
    int32_t OnCursorData(int32_t shape, const void* pixels, uint32_t length, const uint32_t bitmap[2],
                         const OrreryRect* rect, int32_t time_stamp) override {
        ++cursor_calls;
        last_shape = shape, cursor_length = length, cursor_rect = *rect, cursor_time = time_stamp;
        bitmap_size[0] = bitmap[0], bitmap_size[1] = bitmap[1];
        picture.assign(static_cast<const uint8_t*>(pixels), static_cast<const uint8_t*>(pixels) + length);
        return 0;
    }
    int32_t OnScreenData(int32_t id, const void*, uint32_t length, const ASDataDesc* desc, const OrreryRect*,
                         const OrreryRect* r, uint32_t count, const uint32_t screen[2], int32_t) override {
        ++screen_calls;
        frame_id = id, screen_length = length, last_desc = *desc;
        // Replaces the previous frame's list. A count of 0 with a null pointer is an empty range,
        // so the old rectangles go and nothing is read.
        rects.assign(r, r + count);
        if (count == 0) {
            EXPECT_EQ(r, nullptr);
        }
        screen_size[0] = screen[0], screen_size[1] = screen[1];
        return 0;
    }
    int cursor_calls = 0, screen_calls = 0;
    int32_t last_shape = 0, cursor_time = 0, frame_id = 0;
    uint32_t cursor_length = 0, screen_length = 0, bitmap_size[2] = {}, screen_size[2] = {};
    OrreryRect cursor_rect;
    ASDataDesc last_desc;
    std::vector<uint8_t> picture;
    std::vector<OrreryRect> rects;
};

com_ptr<IMemoryBuffer> Buffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> b;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 16, b.put()), err::ok);
    uint8_t* d = nullptr;
    b->GetData(&d);
    std::memcpy(d, bytes.data(), bytes.size());
    b->SetLength(static_cast<uint32_t>(bytes.size()));
    return b;
}

// A 32 x 32 cursor of `depth` bits drawn at 64 x 64 with its hot spot (4, 4) at (100, 100).
com_ptr<IContainer> MakeCursor(int32_t shape, int32_t depth, uint8_t colour) {
    com_ptr<IContainer> c(new CContainer());
    SetFrameInt_62D4F9C0(c.get(), shape);
    SetFrameInt_62BCF985(c.get(), 77);
    SetContainerSizePair(c.get(), key::cursor_hot_spot, 4, 4);
    SetContainerSizePair(c.get(), key::cursor_shape_size, 32, 32);
    // 128, that is 32 pixels of four bytes. It stays 128 when `depth` is 24, so a 24-bit cursor
    // from here differs from a good one in its stated depth alone.
    SetFrameInt_B2F3410C(c.get(), 32 * 4);
    SetFrameInt_33A172FE(c.get(), 1);
    c->SetInt32(key::cursor_bits_per_pixel, depth);
    SetContainerSizePair(c.get(), key::cursor_display_size, 64, 64);
    SetContainerSizePair(c.get(), key::cursor_position, 100, 100);
    SetFrameBuffer_D4B67E0D(c.get(), Buffer(std::vector<uint8_t>(32 * 4, 0)).get());
    // 4096 bytes of one value, so the first byte of the sink's picture tells which cursor it was
    // built from.
    SetFrameBuffer_A88B0B42(c.get(), Buffer(std::vector<uint8_t>(32 * 32 * 4, colour)).get());
    c->LockStore();
    return c;
}

// `count` and `listed` are set apart from each other so that they can disagree. INT32_MIN leaves
// the count attribute out altogether, and a `listed` of 0 leaves the rectangle blob out.
com_ptr<IContainer> MakeScreen(int32_t count, size_t listed) {
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), 12);
    SetASFrameFormat(f.get(), 1);
    SetContainerSizePairSigned(f.get(), key::as_size, 64, 48);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, 1920, 1080);
    SetASFrameBuffer(f.get(), Buffer(std::vector<uint8_t>(64 * 48 * 3 / 2, 1)).get());
    if (listed != 0) {
        std::vector<OrreryRect> list(listed, OrreryRect{0, 0, 640, 360});
        // The blob is measured in bytes, not in rectangles: two listed rectangles give 2 *
        // sizeof(OrreryRect).
        f->SetBlob(key::as_changed_rects, list.data(), static_cast<uint32_t>(listed * sizeof(OrreryRect)));
    }
    if (count != INT32_MIN) SetAttributeInt(f.get(), key::as_changed_count, count);
    f->LockStore();
    return f;
}

class ASGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The content object is initialised and the AS elements registered before the factory is
        // asked for a grabber.
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterASElements();
        CreateArgs args;
        args.pointers[0] = static_cast<IASDataGrabberSink*>(&sink);
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASDataGrabber, args, IID_IKplUnknown,
                                                       grabber.put_void()),
                  err::ok);
        // Input and output are two interfaces of the one grabber, each with its own reference;
        // TearDown has to drop both as well as `grabber`.
        ASSERT_EQ(grabber->QueryInterface(IID_IASInput, input.put_void()), err::ok);
        ASSERT_EQ(grabber->QueryInterface(IID_IASOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(downstream.get()), err::ok);
    }
    // Undoes SetUp backwards: the connection goes while the output is still held, then every
    // reference to the grabber, and Uninit comes last so that the fixture holds no element past
    // it.
    void TearDown() override {
        output->Disconnect();
        output.reset();
        input.reset();
        grabber.reset();
        CContent::Instance(0)->Uninit();
    }

    // Declared first and so destroyed last, after the pointers to the grabber that was given its
    // address.
    recording_sink sink;
    com_ptr<IKplUnknown> grabber;
    com_ptr<IASInput> input;
    com_ptr<IASOutput> output;
    com_ptr<as_counter> downstream{new as_counter()};
};

// The count is held to the list: 1 listed gives 1, a missing count none, a
// count of 5 over 2 listed gives 2, a negative count none.
TEST_F(ASGrabberTest, ChangedRectanglesFollowTheList) {
    const struct {
        int32_t count;
        size_t listed;
        // The last two cases cover a zero count over a filled list and a count of 2 with no list
        // at all; both give none.
        size_t want;
    } cases[] = {{1, 1, 1}, {INT32_MIN, 1, 0}, {5, 2, 2}, {-3, 2, 0}, {0, 2, 0}, {2, 0, 0}};
    for (const auto& c : cases) {
        // The sink's record is read straight after this returns, so the test relies on the grabber
        // calling the sink within the call.
        ASSERT_EQ(input->ReceiveASData(MakeScreen(c.count, c.listed).get()), err::ok);
        ASSERT_EQ(sink.rects.size(), c.want) << c.count << " over " << c.listed;
        if (c.want != 0) {
            EXPECT_TRUE(sink.rects[0].Equals({0, 0, 640, 360}));
        }
    }
    // One grabber serves all six cases, so the counters add up. Frames with a missing or negative
    // count still reach both the sink and the consumer downstream.
    EXPECT_EQ(sink.screen_calls, 6);
    EXPECT_EQ(downstream->frames, 6);
    EXPECT_EQ(sink.frame_id, 12);
    EXPECT_EQ(sink.last_desc.width, 64);
    EXPECT_EQ(sink.screen_size[0], 1920u);
    EXPECT_EQ(sink.screen_length, 64u * 48 * 3 / 2);
}

// Hot spot (4, 4) of a 32 x 32 bitmap shown at 64 x 64 at (100, 100): the
// rectangle is {92, 92, 64, 64}; the same shape and size reuse the picture;
// a 24-bit cursor reaches no sink but still passes.
TEST_F(ASGrabberTest, CursorsArePicturesOnTheScreen) {
    ASSERT_EQ(input->ReceiveCursorData(MakeCursor(5, 32, 0x40).get()), err::ok);
    ASSERT_EQ(sink.cursor_calls, 1);
    // The bitmap is shown at 64 / 32 = 2 times its size, so the hot spot lies 4 * 2 = 8 pixels in,
    // and 100 - 8 = 92 on each axis.
    EXPECT_TRUE(sink.cursor_rect.Equals({92, 92, 64, 64}));
    // The picture keeps the bitmap's own 32 x 32 size; only the rectangle carries the 64 x 64 of
    // the screen.
    EXPECT_EQ(sink.cursor_length, 32u * 32 * 4);
    EXPECT_EQ(sink.cursor_time, 77);
    EXPECT_EQ(sink.picture[0], 0x40);
    // Same shape number, other colour: the sink is called again but gets the picture made before.
    // New pixels under an old shape number therefore don't show.
    ASSERT_EQ(input->ReceiveCursorData(MakeCursor(5, 32, 0x90).get()), err::ok);
    EXPECT_EQ(sink.picture[0], 0x40);  // not rebuilt
    // A new shape number forces a rebuild, and the 0x90 bytes come through.
    ASSERT_EQ(input->ReceiveCursorData(MakeCursor(6, 32, 0x90).get()), err::ok);
    EXPECT_EQ(sink.picture[0], 0x90);
    ASSERT_EQ(input->ReceiveCursorData(MakeCursor(7, 24, 0x90).get()), err::ok);
    // Shapes 5, 5 and 6 reached the sink and shape 7 did not, while all four went downstream.
    EXPECT_EQ(sink.cursor_calls, 3);
    EXPECT_EQ(downstream->cursors, 4);
}

}  // namespace
