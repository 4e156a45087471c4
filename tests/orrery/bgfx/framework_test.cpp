// The background elements' framework: what every query answers, the slot
// steps, the output pin and guard, the inner input and chain, the result
// frame rules, the rate gate and the plane addressing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/rate_counter.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// A pin-only element whose initialisation answers as told.
class PassElement final : public CBackgroundVideoElement {
public:
    // The answer comes straight from the caller. CreateBackgroundElement passes its last argument
    // on to this method, which lets a test choose between a finished and a failed creation.
    bool Init(bool ok) { return ok; }
    // Hands the frame to whatever the output pin is connected to and reports success in either
    // case. Tests therefore judge delivery by what the recording input has seen.
    ErrorCode Receive(IContainer* frame) override {
        DeliverVideo(frame);
        return err::ok;
    }
};

// Reads the reference count by taking one reference and giving it back: a count of 1 goes to 2,
// and Release returns 1. The value is exact as long as no other thread touches the object
// meanwhile.
uint32_t CountOf(IKplUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The name is more than a label for failures: expected answers are looked up by this string, so it
// has to be spelled the same in the lists of the query tests.
struct NamedIID {
    const char* name;
    IID iid;
};

// Built on first use and shared by the query checks. An interface left out of this list is not
// asked for, so a new one has to be added here to be covered.
const std::vector<NamedIID>& AllIids() {
    static const std::vector<NamedIID> all = {
        {"IKplUnknown", IID_IKplUnknown},
        {"IVideoInput", IID_IVideoInput},
        {"IVideoInputGuard", IID_IVideoInputGuard},
        {"IVideoOutput", IID_IVideoOutput},
        {"IASInput", IID_IASInput},
        {"IASInputGuard", IID_IASInputGuard},
        {"IASOutput", IID_IASOutput},
        {"IContainer", IID_IContainer},
        {"IMemoryBuffer", IID_IMemoryBuffer},
        {"IVideoBackgroundExtractHelper", IID_IVideoBackgroundExtractHelper},
        {"IVideoBackgroundExtractor", IID_IVideoBackgroundExtractor},
        {"IVideoBackgroundReplacer", IID_IVideoBackgroundReplacer},
        {"IVirtualASBackgroundHandler", IID_IVirtualASBackgroundHandler},
        {"IVideoBackgroundEraser", IID_IVideoBackgroundEraser},
        {"IVideoBackgroundDisplacer", IID_IVideoBackgroundDisplacer},
        {"IVideoBackgroundGamer", IID_IVideoBackgroundGamer},
        {"IVirtualBackgroundExtractCalculator", IID_IVirtualBackgroundExtractCalculator},
        {"IVirtualBackgroundGamer", IID_IVirtualBackgroundGamer},
        {"IVideoBackgroundMixer", IID_IVideoBackgroundMixer},
        {"IVideoAlphaRecover", IID_IVideoAlphaRecover},
        {"IVideoBackgroundFixedMixer", IID_IVideoBackgroundFixedMixer},
    };
    return all;
}

// Every id of AllIids: answered (with a reference) when listed, else
// 0x80000005 with the out pointer cleared; a null out gives 0x80000006 and
// no reference. The count is the same afterwards.
void CheckQueryRow(const char* object, IKplUnknown* unknown, const std::vector<std::string>& answered) {
    SCOPED_TRACE(object);
    // Taken before the first query, so that a reference kept by any of them shows up at the end.
    const uint32_t before = CountOf(unknown);
    for (const NamedIID& id : AllIids()) {
        SCOPED_TRACE(id.name);
        const bool listed = std::find(answered.begin(), answered.end(), id.name) != answered.end();
        // A pointer that is neither null nor valid. If the object leaves it untouched on a refused
        // query, the null check below fails; starting from null would hide that.
        void* out = reinterpret_cast<void*>(0x1);
        const ErrorCode r = unknown->QueryInterface(id.iid, &out);
        if (listed) {
            ASSERT_EQ(r, err::ok);
            ASSERT_NE(out, nullptr);
            // Gives back the reference that the successful query took. Otherwise each listed
            // interface would raise the final count by one.
            static_cast<IKplUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(static_cast<uint32_t>(r), 0x80000005u);
            EXPECT_EQ(out, nullptr);
        }
        // Asked for listed and unlisted ids alike, so a missing out pointer is reported ahead of
        // an unknown interface.
        EXPECT_EQ(static_cast<uint32_t>(unknown->QueryInterface(id.iid, nullptr)), 0x80000006u);
    }
    EXPECT_EQ(CountOf(unknown), before);
}

// The owner of inner pins in the tests.
class InnerOwner final : public CVideoInnerInput::CCallback {
public:
    uint32_t AddRef() override { return ++count; }
    uint32_t Release() override { return --count; }
    ErrorCode OnInnerReceive(IContainer*) override {
        ++received;
        return answer;
    }
    uint32_t count = 1;
    int received = 0;
    // An error by default, so a test can tell the owner's answer passed on from a success made up
    // by the pin.
    ErrorCode answer = static_cast<ErrorCode>(0x80000003);
};

class BackgroundFramework : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed initialisation leaves SetUp at once, so the elements are not registered with a
        // content that is not ready.
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterBackgroundElements();
    }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

TEST_F(BackgroundFramework, QueryTableOfThePinsAndInnerPins) {
    auto* element = new PassElement();
    // The test's own reference, given back at the end. It keeps the element in place while the
    // query checks add and drop theirs.
    element->AddRef();
    // The element has several interfaces, each leading to IKplUnknown. The cast picks one of these
    // paths, as the direct conversion would be ambiguous.
    CheckQueryRow("pin-only element", static_cast<IVideoInput*>(element),
                  {"IKplUnknown", "IVideoInput", "IVideoInputGuard", "IVideoOutput"});

    InnerOwner owner;
    CVideoInnerInput inner(&owner);
    // The inner pins live on the stack. They offer the input and its guard but no output, which
    // separates them from a full element.
    CheckQueryRow("inner input", static_cast<IVideoInput*>(&inner), {"IKplUnknown", "IVideoInput", "IVideoInputGuard"});
    CVideoInnerChain chain(&element->Output());
    CheckQueryRow("inner chain", static_cast<IVideoInput*>(&chain), {"IKplUnknown", "IVideoInput", "IVideoInputGuard"});
    element->Release();
}

TEST_F(BackgroundFramework, QueryTableOfTheSlotElements) {
    struct Row {
        FactorySlot slot;
        const char* name;
        std::vector<std::string> answered;
    };
    const std::vector<std::string> standard = {"IKplUnknown", "IVideoInput", "IVideoInputGuard", "IVideoOutput"};
    // Copies the four common interfaces and adds the element's own, so the shared list stays as it
    // is for the next row.
    auto with = [&](const char* own) {
        auto all = standard;
        all.push_back(own);
        return all;
    };
    const Row rows[] = {
        {FactorySlot::VideoBackgroundExtractHelper, "extract helper",
         {"IKplUnknown", "IVideoBackgroundExtractHelper"}},
        {FactorySlot::VideoBackgroundExtractor, "extractor", with("IVideoBackgroundExtractor")},
        {FactorySlot::VideoBackgroundReplacer, "replacer", with("IVideoBackgroundReplacer")},
        {FactorySlot::VideoBackgroundReplacerLum, "media-AI replacer", with("IVideoBackgroundReplacer")},
    };
    for (const Row& row : rows) {
        CreateArgs args;
        // One argument set is used for all the rows, including slots that may not read this value.
        args.floats[0] = 24.0f;
        com_ptr<IKplUnknown> element;
        ASSERT_EQ(CContent::Instance(0)->CreateElement(row.slot, args, IID_IKplUnknown, element.put_void()), err::ok)
            << row.name;
        CheckQueryRow(row.name, element.get(), row.answered);
        // Creation has to leave exactly the caller's reference. A higher count would mean that the
        // element is never freed when the pointer goes.
        EXPECT_EQ(CountOf(element.get()), 1u) << row.name;
    }
}

TEST_F(BackgroundFramework, SlotsBeforeInitAndWithoutOutPointer) {
    const FactorySlot slots[] = {FactorySlot::VideoBackgroundExtractHelper,
                                 FactorySlot::VideoBackgroundExtractor,
                                 FactorySlot::VideoBackgroundReplacer,
                                 FactorySlot::VideoBackgroundReplacerLum,
                                 FactorySlot::VirtualASBackgroundHandler,
                                 FactorySlot::VirtualASBackgroundMixer,
                                 FactorySlot::VirtualASBackgroundWinder,
                                 FactorySlot::VideoBackgroundEraserAgent,
                                 FactorySlot::VideoBackgroundDisplacerAgent,
                                 FactorySlot::VideoBackgroundGamer,
                                 FactorySlot::VirtualBackgroundExtractCalculator,
                                 FactorySlot::VirtualBackgroundGamer};
    GContent* content = CContent::Instance(0);
    CreateArgs args;
    for (FactorySlot slot : slots) {
        SCOPED_TRACE(static_cast<int>(slot));
        void* out = nullptr;
        // Asked while the content is initialised, so the missing out pointer is the one thing
        // wrong with the call.
        EXPECT_EQ(static_cast<uint32_t>(content->CreateElement(slot, args, IID_IKplUnknown, nullptr)), 0x80000003u);
        // Taking the content down shows the other refusal: the code changes to 0x80000007 and out
        // stays null.
        content->Uninit();
        EXPECT_EQ(static_cast<uint32_t>(content->CreateElement(slot, args, IID_IKplUnknown, &out)), 0x80000007u);
        EXPECT_EQ(out, nullptr);
        // Needed for the next slot's first check and for TearDown, which takes the content down
        // once more.
        ASSERT_EQ(content->Init(), err::ok);
    }
}

TEST_F(BackgroundFramework, CreationStepsReleaseAFailedElement) {
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    void* out = reinterpret_cast<void*>(0x1);
    // The false reaches Init, and the creation fails with 0x80000001. The live count shows that
    // the element already built was freed again.
    EXPECT_EQ(static_cast<uint32_t>(CreateBackgroundElement<PassElement>(IID_IVideoInput, &out, false)), 0x80000001u);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);

    out = nullptr;
    ASSERT_EQ(CreateBackgroundElement<PassElement>(IID_IVideoInput, &out, true), err::ok);
    // adopt takes over the reference that creation handed out without adding one, hence the count
    // of 1 right after.
    auto input = com_ptr<IVideoInput>::adopt(static_cast<IVideoInput*>(out));
    EXPECT_EQ(CountOf(input.get()), 1u);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live + 1);
    // An interface the element lacks: the creation reference goes, nothing stays.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(static_cast<uint32_t>(CreateBackgroundElement<PassElement>(IID_IASInput, &out, true)), 0x80000005u);
    EXPECT_EQ(out, nullptr);
    // One more than at the start is the element still held by input. The second element, refused
    // for its missing interface, has left nothing behind.
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live + 1);
    input.reset();
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
}

TEST_F(BackgroundFramework, OutputPinAndGuard) {
    void* out = nullptr;
    ASSERT_EQ(CreateBackgroundElement<PassElement>(IID_IVideoOutput, &out, true), err::ok);
    auto output = com_ptr<IVideoOutput>::adopt(static_cast<IVideoOutput*>(out));
    auto a = recording_input::make();
    auto b = recording_input::make();
    EXPECT_EQ(static_cast<uint32_t>(output->Connect(nullptr)), 0x80000003u);
    ASSERT_EQ(output->Connect(a.get()), err::ok);
    // Measured after the first connection, so it includes whatever the output pin holds and can
    // show whether the repeated call adds to it.
    const uint32_t held = CountOf(static_cast<IVideoInput*>(a.get()));
    // Connecting the same input again is no error but answers 1 instead of ok, and no second
    // reference is taken.
    EXPECT_EQ(output->Connect(a.get()), 1);
    EXPECT_EQ(CountOf(static_cast<IVideoInput*>(a.get())), held);
    // A different input is refused while one is connected. It is let in further down, after
    // Disconnect has freed the pin.
    EXPECT_EQ(static_cast<uint32_t>(output->Connect(b.get())), 0x80000101u);
    com_ptr<IVideoInput> connected;
    EXPECT_EQ(static_cast<uint32_t>(output->GetConnectedInput(nullptr)), 0x80000003u);
    ASSERT_EQ(output->GetConnectedInput(connected.put()), err::ok);
    EXPECT_EQ(connected.get(), static_cast<IVideoInput*>(a.get()));
    connected.reset();
    EXPECT_EQ(output->Disconnect(), err::ok);
    EXPECT_EQ(output->Connect(b.get()), err::ok);

    // The element's own input lets one upstream in at a time.
    com_ptr<IVideoInputGuard> guard;
    // The guard is reached from the output pin, since both belong to one element. Its state is
    // separate from the output's connection, so the steps above do not affect it.
    ASSERT_EQ(output.query(IID_IVideoInputGuard, guard), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(guard->OnConnect()), 0x80000101u);
    EXPECT_EQ(guard->OnDisconnect(), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::ok);
}

TEST_F(BackgroundFramework, InnerInputForwardsCountAndFrames) {
    InnerOwner owner;
    CVideoInnerInput inner(&owner);
    // The pin has no count of its own: the owner goes from 1 to 2 and the pin returns that number.
    // A reference to the pin therefore keeps the owner alive.
    EXPECT_EQ(inner.AddRef(), 2u);
    EXPECT_EQ(owner.count, 2u);
    EXPECT_EQ(inner.Release(), 1u);
    // The code here is the owner's default answer, not a check made by the pin. The next call
    // shows it: once the owner answers ok, a null frame succeeds too, and both calls are counted.
    EXPECT_EQ(static_cast<uint32_t>(inner.Receive(nullptr)), 0x80000003u);
    owner.answer = err::ok;
    EXPECT_EQ(inner.Receive(nullptr), err::ok);
    EXPECT_EQ(owner.received, 2);
    EXPECT_EQ(inner.OnConnect(), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(inner.OnConnect()), 0x80000101u);
    EXPECT_EQ(inner.OnDisconnect(), err::ok);
}

TEST_F(BackgroundFramework, InnerChainRunsStagesIntoTheOwnersOutput) {
    void* out = nullptr;
    ASSERT_EQ(CreateBackgroundElement<PassElement>(IID_IKplUnknown, &out, true), err::ok);
    auto owner_unknown = com_ptr<IKplUnknown>::adopt(static_cast<IKplUnknown*>(out));
    com_ptr<IVideoOutput> owner_output;
    ASSERT_EQ(owner_unknown.query(IID_IVideoOutput, owner_output), err::ok);
    auto sink = recording_input::make();
    ASSERT_EQ(owner_output->Connect(sink.get()), err::ok);
    // Goes from the interface down to the shared base class and from there to PassElement. Both
    // steps are unchecked casts, valid because this test created the object as a PassElement.
    auto* owner = static_cast<PassElement*>(static_cast<CBackgroundVideoElement*>(
        static_cast<IVideoOutput*>(owner_output.get())));

    // The chain ends in the owner's output pin, which is already connected to the sink. Whatever
    // the last stage delivers therefore arrives there as if the owner had sent it.
    CVideoInnerChain chain(&owner->Output());
    auto frame = bg_test::MakeFrame(bg_test::Spec(1, 16, 16), bg_test::Noise(384, 1));
    chain.Push(frame.get());  // no stages: goes nowhere
    EXPECT_EQ(sink->count(), 0u);

    void* stage_out = nullptr;
    ASSERT_EQ(CreateBackgroundElement<PassElement>(IID_IKplUnknown, &stage_out, true), err::ok);
    auto stage = com_ptr<IKplUnknown>::adopt(static_cast<IKplUnknown*>(stage_out));
    // One element serves as both first and last stage. Push gives it the frame, its Receive
    // delivers through its output, and the chain passes that on to the owner's output and the
    // sink.
    ASSERT_TRUE(chain.SetStages(stage.get(), stage.get()));
    chain.Push(frame.get());
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->frames()[0].get(), frame.get());

    // A head without a video input keeps the stages as they were.
    com_ptr<IContainer> not_an_element;
    ASSERT_EQ(CreateContainer(not_an_element.put()), err::ok);
    // A container has no video input, so the change is refused as a whole. The next push still
    // runs through the earlier stage and brings the sink to two frames.
    EXPECT_FALSE(chain.SetStages(not_an_element.get(), stage.get()));
    chain.Push(frame.get());
    EXPECT_EQ(sink->count(), 2u);

    // After this a pushed frame goes nowhere, as before the first SetStages, and the sink stays at
    // two.
    chain.ClearStages();
    chain.Push(frame.get());
    EXPECT_EQ(sink->count(), 2u);
    // The stage's output was let go of.
    com_ptr<IVideoOutput> stage_output;
    ASSERT_EQ(stage.query(IID_IVideoOutput, stage_output), err::ok);
    com_ptr<IVideoInput> left;
    // Asking an unconnected output succeeds and yields null, so the empty pointer and not the
    // return code shows that the chain disconnected the stage.
    ASSERT_EQ(stage_output->GetConnectedInput(left.put()), err::ok);
    EXPECT_FALSE(left);
}

TEST_F(BackgroundFramework, ResultFrameRules) {
    bg_test::FrameSpec spec = bg_test::Spec(11, 640, 360, {2, 2, 638, 358});
    spec.timestamp = 1234;
    spec.rotation = 90;
    spec.range = 1;
    auto input = bg_test::MakeFrame(spec, bg_test::Noise(640 * 360 * 3 / 2, 2), false);
    // An id that the frame rules do not know. It stands for attributes set by others, which have
    // to survive into the result.
    const IID custom{0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    input->SetInt32(custom, 77);
    // The counterpart to the custom value: this flag belongs to the input frame and must be
    // missing from the result.
    input->SetBool(key::deliver_adaptor_flag, true);
    // Attributes have to be in place before this call, because a locked store takes no more of
    // them, as the result frame shows at the end of its checks.
    input->LockStore();

    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    com_ptr<IMemoryBuffer> buffer;
    I420Layout layout;
    // 638 x 358 is rounded up to 640 x 368. Luma takes 235520 bytes, u starts there, and v follows
    // 58880 bytes later, for 353280 bytes in all.
    ASSERT_TRUE(AllocPaddedI420(allocator.get(), 638, 358, &buffer, &layout));
    EXPECT_EQ(layout.width, 640u);
    EXPECT_EQ(layout.height, 368u);
    EXPECT_EQ(layout.bytes, 640u * 368 * 3 / 2);
    EXPECT_EQ(layout.u - layout.y, 640 * 368);
    EXPECT_EQ(layout.v - layout.u, 320 * 184);
    uint32_t length = 0;
    buffer->GetLength(&length);
    EXPECT_EQ(length, 640u * 368 * 3 / 2);

    // The result combines three sources: attributes from the input, pixels and padded size from
    // the layout, and the visible size from the last two arguments. Its format becomes 1 although
    // the input had 11.
    auto result = LockedI420Result(input.get(), buffer.get(), 1, layout, 638, 358);
    ASSERT_TRUE(result);
    EXPECT_EQ(GetFrameFormatValue(result.get()), 1);
    EXPECT_EQ(GetFrameInt_27A82BF8(result.get()), 1);
    EXPECT_EQ(GetFrameSize(result.get()).width, 640);
    EXPECT_EQ(GetFrameSize(result.get()).height, 368);
    const OrreryRect rect = GetFrameRect(result.get());
    // The input's rectangle began at 2, 2. The result's buffer holds the cropped picture alone, so
    // its rectangle begins at the origin.
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 0);
    EXPECT_EQ(rect.width, 638);
    EXPECT_EQ(rect.height, 358);
    EXPECT_EQ(GetFrameRotationValue(result.get()), 90);
    EXPECT_EQ(GetFrameInt_69DF7BB1(result.get()), 1234);
    int32_t v = 0;
    EXPECT_EQ(result->GetInt32(custom, &v), err::ok);
    EXPECT_EQ(v, 77);
    bool flag = false;
    // 0x80000201 is the answer for an attribute that is not there, which is different from one
    // that is present and false.
    EXPECT_EQ(static_cast<uint32_t>(result->GetBool(key::deliver_adaptor_flag, &flag)), 0x80000201u);
    // Locked: nothing more goes in.
    EXPECT_NE(result->SetInt32(custom, 1), err::ok);

    uint32_t pw = 0, ph = 0;
    EXPECT_FALSE(PaddedI420Size(0, 16, &pw, &ph));
    // 0x10000 x 0x10000 is 2 to the power of 32, one more than 32 bits can hold. Such a size is
    // refused rather than wrapped to a small buffer length.
    EXPECT_FALSE(PaddedI420Size(0x10000, 0x10000, &pw, &ph));
    ASSERT_TRUE(PaddedI420Size(1, 1, &pw, &ph));
    EXPECT_EQ(pw, 32u);
    EXPECT_EQ(ph, 16u);
}

// The rate gate: (stamp, passes) rows.
struct GateRow {
    uint32_t stamp;
    bool passes;
};

// All rows go through one gate, so each result depends on the rows before it and their order
// matters. tick answers true for a frame to be dropped, hence the negation.
void RunGate(float fps, const std::vector<GateRow>& rows) {
    rate_counter_t gate(fps);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "fps " << fps << " row " << i << " stamp " << rows[i].stamp);
        EXPECT_EQ(!gate.tick(rows[i].stamp), rows[i].passes);
    }
}

TEST(BackgroundRateGate, TwentyFourFramesASecond) {
    std::vector<GateRow> rows;
    for (uint32_t t = 1000; t <= 1140; t += 10) {
        // A frame passes once elapsed ms x 24 / 1000 reaches the number already passed. 40 ms give
        // 0.96 and fail, 50 give 1.2 and pass; then 90 give 2.16 for the second and 130 give 3.12
        // for the third.
        rows.push_back({t, t == 1000 || t == 1050 || t == 1090 || t == 1130});
    }
    RunGate(24.0f, rows);
}

TEST(BackgroundRateGate, StampZeroAlwaysPassesAndAnEarlierStampRestarts) {
    // A start of 0 means that no window is open, so a frame stamped 0 opens one that counts as
    // none, and the next frame opens another.
    RunGate(24.0f, {{0, true}, {0, true}, {0, true}});
    // The restart keeps the count: 4050 is short of the second pass.
    RunGate(24.0f, {{5000, true}, {5010, false}, {4000, true}, {4010, false}, {4050, false}, {4090, true}});
}

TEST(BackgroundRateGate, SixtyOnePassesOpenANewWindow) {
    rate_counter_t gate(30.0f);
    uint32_t t = 10000;
    int passed = 0;
    // At 30 fps with a frame every 1000/30 ms (rounded up) each passes.
    for (int i = 0; i < 61; ++i, t += 34) passed += gate.tick(t) ? 0 : 1;
    EXPECT_EQ(passed, 61);
    // The 61st pass clears both fields, which is the state of a gate without a window.
    EXPECT_EQ(gate.hold_start, 0u);
    EXPECT_EQ(gate.hold_count, 0u);
    // The next frame starts a new window whatever its distance.
    EXPECT_FALSE(gate.tick(t - 30));
    EXPECT_EQ(gate.hold_start, t - 30);
}

TEST(BackgroundRateGate, FifteenAndThirtyFramesASecondRows) {
    // 10 ms frames: at 15 fps every 1000/15 ms, at 30 every 1000/30.
    for (float fps : {15.0f, 30.0f}) {
        rate_counter_t gate(fps);
        std::vector<uint32_t> passed;
        // The frames come faster than either rate, so each pass falls on the first multiple of 10
        // ms that reaches the count: at 15 fps 60 ms give 0.9 and 70 give 1.05, while 200 give
        // exactly 3.
        for (uint32_t t = 2000; t < 2400; t += 10)
            if (!gate.tick(t)) passed.push_back(t);
        const std::vector<uint32_t> expected =
            fps == 15.0f
                ? std::vector<uint32_t>{2000, 2070, 2140, 2200, 2270, 2340}
                : std::vector<uint32_t>{2000, 2040, 2070, 2100, 2140, 2170, 2200, 2240, 2270, 2300, 2340, 2370};
        EXPECT_EQ(passed, expected) << fps;
    }
}

TEST(BackgroundRateGate, StampsCompareAsUnsignedNumbersAcrossTheClockWrap) {
    // Stamps are unsigned: the first one after the wrap (0) lies below the
    // window's start and opens a new window (count 3); that window starts at
    // 0, which means none, so 10 opens another (count 4). From there 60 is
    // 50 ms on (1.2 < 4), 176 is 166 ms on (3.984 < 4), 177 is 167 ms (4.008).
    RunGate(24.0f, {{0xFFFFFFC4u, true},
                    {0xFFFFFFCEu, false},
                    {0xFFFFFFEAu, false},
                    {0xFFFFFFF6u, true},
                    {0, true},
                    {10, true},
                    {20, false},
                    {60, false},
                    {176, false},
                    {177, true}});
}

TEST(BackgroundRateGate, ShareOfTheRateIsWorkedOutInSinglePrecision) {
    // At 30000/1001 frames a second (as a float), 1001 ms give exactly 30.0
    // in single precision (29.9999998 in double): with 30 frames counted the
    // frame at 1001 ms passes.
    const float ntsc = 30000.0f / 1001.0f;
    rate_counter_t gate(ntsc);
    std::vector<uint32_t> passed;
    for (uint32_t t = 1000; t <= 2002; ++t) {
        if (!gate.tick(t)) passed.push_back(t);
    }
    // An assertion that ends the test, because the two lines below read entries 29 and 30 and need
    // at least 31 passes.
    ASSERT_GE(passed.size(), 31u);
    EXPECT_EQ(passed[29], 1968u) << "the 30th frame: 968 x rate / 1000 first reaches 29";
    EXPECT_EQ(passed[30], 2001u);
    // Rows by rate: (rate, count already passed, ms since the start, passes).
    struct Row {
        float fps;
        uint32_t counted;
        uint32_t ms;
        bool passes;
    };
    // The 24 fps rows sit on the border: 125 ms give exactly 3.0, and reaching the count is
    // enough, while 124 ms give 2.976. At 15 fps 3999 ms give 59.985, just short of 60.
    for (const Row& row : {Row{ntsc, 30, 1001, true}, Row{ntsc, 30, 1000, false}, Row{24.0f, 3, 125, true},
                           Row{24.0f, 3, 124, false}, Row{15.0f, 60, 3999, false}}) {
        rate_counter_t g(row.fps);
        // The state is set by hand to avoid ticking up to it. The start must not be 0, since that
        // would open a new window and let each row pass.
        g.hold_start = 5000;
        g.hold_count = row.counted;
        EXPECT_EQ(!g.tick(5000 + row.ms), row.passes) << row.fps << " " << row.counted << " " << row.ms;
    }
}

}  // namespace
