// The rules every graph element shares: the factory's answers before its
// initialisation and for a null out (the frame-grabber slots check no out
// and end in their final query), QueryInterface's two failure codes, and the
// pin rules (one input per output, one upstream per input, a destroyed
// element lets its downstream go).
#include <gtest/gtest.h>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/as_grabbers.h"
#include "orrery/orrery/source/elements/audio_grabbers.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace {

using namespace Orrery;

class callbacks final : public IVideoFrameCB_RealTime, public IASFrameCB_RealTime, public IAudioFrameCB_RealTime {
public:
    uint32_t OnVideoFrameCB(IContainer*, IContainer**) override { return 0; }
    uint32_t OnASCursorCB(IContainer*) override { return 0; }
    uint32_t OnASFrameCB(IContainer*) override { return 0; }
    uint32_t OnAudioFrameCB(IContainer*) override { return 0; }
};

// Each slot through its create operation, with the slot's arguments.
struct SlotCase {
    const char* name;
    ErrorCode (*create)(GContent* content, callbacks* cb, IKplUnknown** out);
    ErrorCode null_out;  // with the slot's arguments but a null out
};

const SlotCase kSlots[] = {
    {"VideoTee", [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateVideoTee(out); },
     err::invalid_argument},
    {"VideoDeliverAdaptor",
     [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateVideoDeliverAdaptor(out); },
     err::invalid_argument},
    {"VantorVideoSource",
     [](GContent* c, callbacks*, IKplUnknown** out) {
         return c->CreateVantorVideoSource(nullptr, nullptr, reinterpret_cast<IVantorVideoSource**>(out));
     },
     err::invalid_argument},
    {"ASTee", [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateASTee(out); }, err::invalid_argument},
    {"ASCoordinator", [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateASCoordinator(out); },
     err::invalid_argument},
    {"ASData2VideoFrameConverter",
     [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateASData2VideoFrameConverter(nullptr, out); },
     err::invalid_argument},
    {"ASDeliverAdaptor", [](GContent* c, callbacks*, IKplUnknown** out) { return c->CreateASDeliverAdaptor(out); },
     err::invalid_argument},
    {"VideoFrameGrabber",
     [](GContent* c, callbacks* cb, IKplUnknown** out) { return c->CreateVideoFrameGrabber(cb, out); }, err::null_out},
    {"ASFrameGrabber", [](GContent* c, callbacks* cb, IKplUnknown** out) { return c->CreateASFrameGrabber(cb, out); },
     err::null_out},
    {"AudioFrameGrabber",
     [](GContent* c, callbacks* cb, IKplUnknown** out) { return c->CreateAudioFrameGrabber(cb, out); }, err::null_out},
};

class ElementSkeleton : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterVideoElements();
        RegisterASElements();
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    }
    void TearDown() override { CContent::Instance(0)->Uninit(); }

    static com_ptr<IKplUnknown> Make(FactorySlot slot) {
        com_ptr<IKplUnknown> element;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(slot, {}, IID_IKplUnknown, element.put_void()), err::ok);
        return element;
    }
};

TEST_F(ElementSkeleton, FactorySlotsBeforeInitialisationAndWithANullOut) {
    callbacks cb;
    GContent* content = CContent::Instance(0);
    content->Uninit();
    for (const SlotCase& c : kSlots) {
        com_ptr<IKplUnknown> out;
        EXPECT_EQ(c.create(content, &cb, out.put()), err::not_initialised) << c.name;
        EXPECT_FALSE(out) << c.name;
    }
    ASSERT_EQ(content->Init(), err::ok);
    for (const SlotCase& c : kSlots) {
        EXPECT_EQ(c.create(content, &cb, nullptr), c.null_out) << c.name;
        com_ptr<IKplUnknown> out;
        if (c.null_out == err::null_out) {
            EXPECT_EQ(c.create(content, &cb, out.put()), err::ok) << c.name;
            EXPECT_TRUE(out) << c.name;
        }
    }
    // A frame grabber without its callback fails its initialisation first,
    // out or no out.
    EXPECT_EQ(content->CreateVideoFrameGrabber(nullptr, nullptr), err::failed);
    EXPECT_EQ(content->CreateASFrameGrabber(nullptr, nullptr), err::failed);
    EXPECT_EQ(content->CreateAudioFrameGrabber(nullptr, nullptr), err::failed);
    // So does a data grabber without its callback, leaving nothing behind.
    com_ptr<IKplUnknown> grabber;
    EXPECT_EQ(content->CreateVideoDataGrabber(nullptr, grabber.put()), err::failed);
    EXPECT_FALSE(grabber);
}

TEST_F(ElementSkeleton, QueryInterfaceFailureCodes) {
    static constexpr IID kUnknown{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (FactorySlot slot : {FactorySlot::VideoTee, FactorySlot::VideoDeliverAdaptor, FactorySlot::ASTee,
                             FactorySlot::ASCoordinator, FactorySlot::ASDeliverAdaptor}) {
        com_ptr<IKplUnknown> element = Make(slot);
        ASSERT_TRUE(element);
        EXPECT_EQ(element->QueryInterface(IID_IKplUnknown, nullptr), err::null_out);
        EXPECT_EQ(element->QueryInterface(kUnknown, nullptr), err::null_out);
        void* out = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(element->QueryInterface(kUnknown, &out), err::no_interface);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(ElementSkeleton, OneInputPerOutputAndOneUpstreamPerInput) {
    com_ptr<IKplUnknown> adaptor = Make(FactorySlot::VideoDeliverAdaptor);
    com_ptr<IKplUnknown> other = Make(FactorySlot::VideoDeliverAdaptor);
    com_ptr<IKplUnknown> tee = Make(FactorySlot::VideoTee);
    com_ptr<IVideoOutput> output, other_output;
    com_ptr<IVideoInput> tee_input;
    ASSERT_EQ(adaptor->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
    ASSERT_EQ(other->QueryInterface(IID_IVideoOutput, other_output.put_void()), err::ok);
    ASSERT_EQ(tee->QueryInterface(IID_IVideoInput, tee_input.put_void()), err::ok);

    // Nothing connected: Disconnect answers 0, GetConnectedInput a null input.
    EXPECT_EQ(output->Disconnect(), err::ok);
    IVideoInput* connected = tee_input.get();
    EXPECT_EQ(output->GetConnectedInput(&connected), err::ok);
    EXPECT_EQ(connected, nullptr);
    EXPECT_EQ(output->Connect(nullptr), err::invalid_argument);
    EXPECT_EQ(output->GetConnectedInput(nullptr), err::invalid_argument);

    // The same input twice: 1, and no second reference.
    ASSERT_EQ(output->Connect(tee_input.get()), err::ok);
    tee_input->AddRef();
    const uint32_t held = tee_input->Release();
    EXPECT_EQ(output->Connect(tee_input.get()), err::nothing);
    tee_input->AddRef();
    EXPECT_EQ(tee_input->Release(), held);

    // A second upstream is refused and its output stays free.
    EXPECT_EQ(other_output->Connect(tee_input.get()), err::already_connected);
    ASSERT_EQ(other_output->GetConnectedInput(&connected), err::ok);
    EXPECT_EQ(connected, nullptr);

    // Destroying the upstream tells the input's guard: it can be connected again at once.
    output = nullptr;
    adaptor = nullptr;
    EXPECT_EQ(other_output->Connect(tee_input.get()), err::ok);
    EXPECT_EQ(other_output->Disconnect(), err::ok);
}

}  // namespace
