// The video grabbers: a callback drops or replaces frames; the data grabbers
// unpack valid frames for their sinks (invalid ones still pass); the
// toolkit's picture replaces the frame, sized by its format, once a call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "orrery/orrery/source/elements/video_grabbers.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// Builds a 16 x 8 I420 frame by default, 192 bytes of 0x33. The time stamp doubles as the frame's
// identity in these tests, and the rectangle, rotation and rate take values that differ from the
// defaults, so a lost attribute would be noticed.
com_ptr<IContainer> MakeFrame(int32_t time_stamp, int w = 16, int h = 8) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(w * h * 3 / 2, 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, 0x33, w * h * 3 / 2);
    buffer->SetLength(w * h * 3 / 2);
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), kFormatI420);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    const OrreryRect rect{2, 2, 8, 4};
    SetFrameRect(f.get(), &rect);
    SetFrameRotation(f.get(), 90);
    SetFrameInt_69DF7BB1(f.get(), time_stamp);
    f->SetFloat(key::video_frame_rate, 24.0f);
    SetFrameBuffer(f.get(), buffer.get());
    // Locked once every attribute and the buffer are in.
    f->LockStore();
    return f;
}

// Chooses by time stamp among the three outcomes a callback has: a nonzero answer drops the frame,
// zero with a replacement sends that on instead, and zero alone lets the frame itself through.
class drop_or_replace final : public IVideoFrameCB_RealTime {
public:
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override {
        ++calls;
        if (GetFrameInt_69DF7BB1(frame) == 1) return 1;  // dropped
        if (GetFrameInt_69DF7BB1(frame) == 2) {
            // The reference given out through replacement belongs to the caller, so one is added
            // here; substitute keeps its own and can be compared after the test's frames have
            // passed.
            substitute->AddRef();
            *replacement = substitute.get();
        }
        return 0;
    }
    int calls = 0;
    com_ptr<IContainer> substitute = MakeFrame(99);
};

class GrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        // Fills the factory slots the tests create from, so it must precede every CreateElement
        // here.
        RegisterVideoElements();
    }
    void TearDown() override { CContent::Instance(0)->Uninit(); }

    // Connects the grabber's output to `sink` and answers its input.
    com_ptr<IVideoInput> Wire(IKplUnknown* grabber, recording_input* sink) {
        com_ptr<IVideoOutput> output;
        EXPECT_EQ(grabber->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        EXPECT_EQ(output->Connect(sink), err::ok);
        com_ptr<IVideoInput> input;
        EXPECT_EQ(grabber->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        return input;
    }
    // Takes the sink off the grabber's output. The tests drop their input pointer first, so
    // nothing is sent while the two are parted.
    static void Unwire(IKplUnknown* grabber) {
        com_ptr<IVideoOutput> output;
        grabber->QueryInterface(IID_IVideoOutput, output.put_void());
        output->Disconnect();
    }
};

TEST_F(GrabberTest, FrameCallbackDropsOrReplaces) {
    // Declared before the grabber, and so destroyed after it: the grabber calls it through the
    // plain pointer passed in args.
    drop_or_replace callback;
    CreateArgs args;
    // The slot carries an untyped pointer, so the cast to the exact interface has to be made on
    // this side.
    args.pointers[0] = static_cast<IVideoFrameCB_RealTime*>(&callback);
    com_ptr<IKplUnknown> grabber;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoFrameGrabber, args, IID_IKplUnknown,
                                                   grabber.put_void()),
              err::ok);
    auto sink = recording_input::make();
    auto input = Wire(grabber.get(), sink.get());
    // Held by the test so that its address can be compared with what the sink received; stamp 3
    // meets neither branch of the callback.
    auto kept = MakeFrame(3);
    ASSERT_EQ(input->Receive(MakeFrame(1).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(2).get()), err::ok);
    ASSERT_EQ(input->Receive(kept.get()), err::ok);
    EXPECT_EQ(callback.calls, 3);
    const auto frames = sink->frames();
    // Three frames went in and the one stamped 1 was dropped, which leaves the substitute for
    // stamp 2 and then the kept frame, in that order.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].get(), callback.substitute.get());
    EXPECT_EQ(frames[1].get(), kept.get());
    input.reset();
    Unwire(grabber.get());
    // Without a callback nothing is made. The factory makes no check of a
    // null out for this slot: the grabber's creation ends in its final query.
    com_ptr<IKplUnknown> none;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoFrameGrabber, CreateArgs{}, IID_IKplUnknown,
                                                   none.put_void()),
              err::failed);
    // The arguments are valid here, so the answer comes from the null out pointer alone.
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoFrameGrabber, args, IID_IKplUnknown, nullptr),
              err::null_out);
    EXPECT_EQ(CVideoFrameGrabber::Create(&callback, nullptr, nullptr), err::null_out);
}

class data_sink final : public IVideoDataGrabberSink {
public:
    int32_t OnVideoData(const void* d, uint32_t l, const VideoDataDesc* desc, const OrreryRect* rect, int32_t r,
                        int32_t ts) override {
        ++calls;
        // The descriptor and rectangle are copied because they are read after the call has
        // returned. Of the picture only the address is kept, which the test may compare since it
        // still holds the frame.
        data = d, length = l, last = *desc, valid = *rect, rotation = r, time_stamp = ts;
        return 0;
    }
    int calls = 0;
    const void* data = nullptr;
    uint32_t length = 0;
    VideoDataDesc last;
    OrreryRect valid;
    int32_t rotation = 0, time_stamp = 0;
};

TEST_F(GrabberTest, DataGrabberUnpacksValidFramesAndPassesAll) {
    data_sink sink_cb;
    CreateArgs args;
    args.pointers[0] = static_cast<IVideoDataGrabberSink*>(&sink_cb);
    com_ptr<IKplUnknown> grabber;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoDataGrabber, args, IID_IKplUnknown,
                                                   grabber.put_void()),
              err::ok);
    auto sink = recording_input::make();
    auto input = Wire(grabber.get(), sink.get());
    auto frame = MakeFrame(5);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink_cb.calls, 1);
    // The sink is shown the frame's own bytes, not a copy of them.
    EXPECT_EQ(sink_cb.data, GetFrameData(frame.get()));
    // 16 * 8 luma bytes and half as many for chroma, 192 in all.
    EXPECT_EQ(sink_cb.length, 16u * 8 * 3 / 2);
    EXPECT_EQ(sink_cb.last.format, kFormatI420);
    EXPECT_EQ(sink_cb.last.width, 16);
    EXPECT_TRUE(sink_cb.valid.Equals({2, 2, 8, 4}));
    EXPECT_EQ(sink_cb.rotation, 90);
    EXPECT_EQ(sink_cb.time_stamp, 5);
    // A frame without a picture: the sink is not called, the frame still passes.
    com_ptr<IContainer> empty(new CContainer());
    SetFrameInt_69DF7BB1(empty.get(), 6);
    empty->LockStore();
    ASSERT_EQ(input->Receive(empty.get()), err::ok);
    EXPECT_EQ(sink_cb.calls, 1);
    EXPECT_EQ(sink->count(), 2u);
    input.reset();
    Unwire(grabber.get());
    com_ptr<IKplUnknown> none;
    // Without a sink in the arguments nothing is made.
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoDataGrabber, CreateArgs{}, IID_IKplUnknown,
                                                   none.put_void()),
              err::failed);
}

class picture_sink final : public IVideoDataGrabber2Sink {
public:
    int32_t OnVideoData(const void*, uint32_t, const VideoDataDesc*, const OrreryRect*, int32_t, int32_t,
                        IVideoDataGrabber2Toolkit* toolkit) override {
        const uint32_t size[2] = {640, 480};
        const OrreryRect rect{0, 0, 640, 480};
        void* data = nullptr;
        // A toolkit grants one output picture per call of the sink. This first request takes it;
        // the two after it are there to be refused.
        first = toolkit->AllocOutputPicture(kFormatRGB24, 0, size, &rect, 0, &data, &length);
        // data and length can be relied on only when the request succeeded.
        if (first == err::ok) std::memset(data, 0x5A, length);
        // Differs from the first request only in leaving out the length.
        second = toolkit->AllocOutputPicture(kFormatRGB24, 0, size, &rect, 0, &data, nullptr);
        const uint32_t odd[2] = {641, 480};
        const OrreryRect odd_rect{0, 0, 641, 480};
        odd_nv12 = toolkit->AllocOutputPicture(kFormatNV12, 0, odd, &odd_rect, 0, &data, nullptr);
        return 0;
    }
    // Start at -1 so that a sink that was never called cannot pass for one that got err::ok.
    ErrorCode first = -1, second = -1, odd_nv12 = -1;
    uint32_t length = 0;
};

// The sink's picture replaces the frame: 921600 bytes for 640 x 480 RGB24, a
// second allocation refused, the frame's time stamp and rate carried.
TEST_F(GrabberTest, DataGrabber2PictureReplacesTheFrame) {
    picture_sink sink_cb;
    CreateArgs args;
    args.pointers[0] = static_cast<IVideoDataGrabber2Sink*>(&sink_cb);
    com_ptr<IKplUnknown> grabber;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoDataGrabber2, args, IID_IKplUnknown,
                                                   grabber.put_void()),
              err::ok);
    auto sink = recording_input::make();
    auto input = Wire(grabber.get(), sink.get());
    ASSERT_EQ(input->Receive(MakeFrame(7).get()), err::ok);
    EXPECT_EQ(sink_cb.first, err::ok);
    // 640 * 480 * 3 = 921600: three bytes a pixel and no padding at the row ends.
    EXPECT_EQ(sink_cb.length, 921600u);
    EXPECT_EQ(sink_cb.second, err::failed);
    EXPECT_EQ(sink_cb.odd_nv12, err::failed);  // still the second call
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatRGB24);
    ASSERT_EQ(GetFrameDataLength(out), 921600u);
    // The last byte of the picture, so the sink's whole fill came through and the length is not
    // short.
    EXPECT_EQ(GetFrameData(out)[921599], 0x5A);
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 7);
    // The source frame was marked 90. The new picture does not inherit this, unlike the time stamp
    // above and the frame rate below.
    EXPECT_EQ(GetFrameRotationValue(out), 0);
    float rate = 0;
    EXPECT_EQ(out->GetFloat(key::video_frame_rate, &rate), err::ok);
    EXPECT_EQ(rate, 24.0f);
    // Four bytes a pixel, 3 * 3 * 4 = 36; odd sizes are fine for this format.
    EXPECT_EQ(CVideoDataGrabber2::OutputPictureBytes(kFormatBGRA32, 3, 3), 36u);
    // Zero is the answer for a format in which no output picture can be sized.
    EXPECT_EQ(CVideoDataGrabber2::OutputPictureBytes(kFormatI420A, 4, 4), 0u);
    input.reset();
    Unwire(grabber.get());
}

}  // namespace
