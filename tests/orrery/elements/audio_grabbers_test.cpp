// The audio grabbers: the frame passes after the callback; the data sink
// gets the samples and the frame's numbers in their order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/audio_grabbers.h"
#include "orrery/orrery/source/elements/video_elements.h"

namespace {

using namespace Orrery;

// Takes the place of the element after the grabber. It appends 'd' to a vector shared with the
// sink, which appends 's', so the vector's content shows who was called first.
class audio_counter final : public CKplUnknown, public IAudioInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // Both ids are answered with the IAudioInput pointer, so a caller gets the same address
        // whichever of the two it asks for.
        if (iid == IID_IKplUnknown || iid == IID_IAudioInput) return Answer(static_cast<IAudioInput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer*) override {
        order.push_back('d');
        return err::ok;
    }
    std::vector<char>& order;
    explicit audio_counter(std::vector<char>& o) : order(o) {}
};

class sink_of_samples final : public IAudioDataGrabberSink {
public:
    explicit sink_of_samples(std::vector<char>& o) : order(o) {}
    int32_t OnAudioData(const void* d, uint32_t l, const int32_t p[4], int32_t v) override {
        order.push_back('s');
        data = d, length = l, value = v;
        // The size is taken from the member array, 4 x 4 = 16 bytes; the parameter p has decayed
        // to a pointer, so sizeof p would give the size of an address.
        std::memcpy(params, p, sizeof params);
        return 0;
    }
    std::vector<char>& order;
    const void* data = nullptr;
    uint32_t length = 0;
    int32_t params[4] = {}, value = 0;
};

TEST(AudioGrabbers, SinkSeesTheFrameBeforeItPasses) {
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    RegisterVideoElements();
    std::vector<char> order;
    // A stack object that the grabber is given by raw pointer. It is declared before the com_ptr
    // of the grabber, so it is still alive when that pointer is destroyed, even if an assertion
    // leaves the test early.
    sink_of_samples sink(order);
    CreateArgs args;
    args.pointers[0] = static_cast<IAudioDataGrabberSink*>(&sink);
    com_ptr<IKplUnknown> grabber;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::AudioDataGrabber, args, IID_IKplUnknown,
                                                   grabber.put_void()),
              err::ok);
    com_ptr<IAudioInput> input;
    com_ptr<IAudioOutput> output;
    ASSERT_EQ(grabber->QueryInterface(IID_IAudioInput, input.put_void()), err::ok);
    ASSERT_EQ(grabber->QueryInterface(IID_IAudioOutput, output.put_void()), err::ok);
    com_ptr<audio_counter> downstream(new audio_counter(order));
    ASSERT_EQ(output->Connect(downstream.get()), err::ok);

    com_ptr<IMemoryBuffer> samples;
    ASSERT_EQ(CMemoryBuffer::Create(960, 16, samples.put()), err::ok);
    samples->SetLength(960);
    com_ptr<IContainer> frame(new CContainer());
    SetFrameBuffer_561D9C5A(frame.get(), samples.get());
    SetAttributeInt(frame.get(), key::audio_channels, 2);
    SetAttributeInt(frame.get(), key::audio_rate, 48000);
    SetAttributeInt(frame.get(), key::audio_bits, 16);
    SetAttributeInt(frame.get(), key::audio_layout, 0);
    SetAttributeInt(frame.get(), key::audio_timestamp, 1234);
    frame->LockStore();
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    // One frame gives exactly one call on each side, with the sink first; 'd' before 's' would
    // mean the frame passed before the callback.
    EXPECT_EQ(order, (std::vector<char>{'s', 'd'}));
    EXPECT_EQ(sink.length, 960u);
    EXPECT_EQ(sink.params[0], 2);
    EXPECT_EQ(sink.params[1], 48000);
    EXPECT_EQ(sink.params[2], 16);
    EXPECT_EQ(sink.value, 1234);
    uint8_t* data = nullptr;
    samples->GetData(&data);
    // Equal addresses show that the sink is handed the frame's own sample memory, not a copy.
    EXPECT_EQ(sink.data, data);

    // The link and the pointers to the grabber are given up before Uninit ends the test.
    output->Disconnect();
    output.reset();
    input.reset();
    grabber.reset();
    // Default arguments carry no sink, and creation must fail instead of giving a grabber without
    // one.
    com_ptr<IKplUnknown> none;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::AudioDataGrabber, CreateArgs{}, IID_IKplUnknown,
                                                   none.put_void()),
              err::failed);
    CContent::Instance(0)->Uninit();
}

}  // namespace
