// Steady state of the extractor and the replacer's black frames: after a
// warm-up, a thousand frames allocate no picture-sized block, and their
// pictures come back from the shared frame pool (a handful of blocks in
// turn). What a frame still allocates is its container and items.
#include <gtest/gtest.h>

#include <set>

#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/support/allocation_counter.h"

namespace {

using namespace Orrery;
using test_support::AllocationCount;

// A downstream that keeps nothing but the picture block of each frame.
class Blocks final : public CKplUnknown, public IVideoInput, public IVideoInputGuard, private CVideoInputGuard {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Receive(IContainer* frame) override {
        last = GetFrameData(frame);
        ++count;
        return err::ok;
    }
    const uint8_t* last = nullptr;
    size_t count = 0;
};

class SteadyState : public bg_test::ElementTest {
protected:
    void Run(IVideoInput* element_input, IVideoOutput* output, uint32_t picture_bytes) {
        com_ptr<Blocks> blocks(new Blocks());
        output->Disconnect();
        ASSERT_EQ(output->Connect(blocks.get()), err::ok);
        bg_test::FrameSpec spec = bg_test::Spec(1, 640, 360);
        spec.timestamp = 0;  // the rate gate lets every frame through
        auto frame = bg_test::MakeFrame(spec, bg_test::Noise(640 * 360 * 3 / 2, 1));
        for (int i = 0; i < 5; ++i) element_input->Receive(frame.get());
        std::set<const uint8_t*> seen;
        AllocationCount steady;
        for (int i = 0; i < 1000; ++i) {
            element_input->Receive(frame.get());
            seen.insert(blocks->last);
        }
        steady.stop();
        EXPECT_LT(steady.largest(), picture_bytes / 4);
        EXPECT_LE(seen.size(), 4u);
        EXPECT_EQ(blocks->count, 1005u);
        output->Disconnect();
    }
};

TEST_F(SteadyState, ExtractorResults) {
    vpp().Accept({14});
    auto extractor = Make<IVideoBackgroundExtractor>(FactorySlot::VideoBackgroundExtractor, {},
                                                     IID_IVideoBackgroundExtractor);
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(extractor.query(IID_IVideoOutput, output), err::ok);
    Run(input.get(), output.get(), 640 * 368 * 3 / 2);
}

TEST_F(SteadyState, ReplacerBlackFrames) {
    CreateArgs args;
    args.ints[0] = 1;
    auto replacer =
        Make<IVideoBackgroundReplacer>(FactorySlot::VideoBackgroundReplacer, args, IID_IVideoBackgroundReplacer);
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(replacer.query(IID_IVideoOutput, output), err::ok);
    Run(input.get(), output.get(), 640 * 360 * 3 / 2);
}

}  // namespace
