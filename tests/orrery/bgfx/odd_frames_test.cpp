// Frames whose items disagree with their buffers (random formats, sizes,
// rectangles, lengths and rotations) through the extractor, the key helper,
// the image helper and the replacers over the real video-processing
// library: nothing is read outside a buffer (ASan), nothing crashes, and
// every frame is answered.
#include <gtest/gtest.h>

#include <random>

#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_image_helper.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"

namespace {

using namespace Orrery;

class OddFrames : public bg_test::ElementTest {};

TEST_F(OddFrames, NothingIsReadOutsideABuffer) {
    vpp().Uninstall();  // the library itself reads the pictures
    auto extractor = Make<IVideoBackgroundExtractor>(FactorySlot::VideoBackgroundExtractor, {},
                                                     IID_IVideoBackgroundExtractor);
    com_ptr<IVideoInput> extractor_input = input;
    BackgroundColorKey key{0, {30, 190, 60}, 255};
    extractor->SetKeyColor(&key);
    CreateArgs black;
    black.ints[0] = 1;
    com_ptr<IVideoBackgroundReplacer> replacer;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundReplacer, black,
                                                   IID_IVideoBackgroundReplacer, replacer.put_void()),
              err::ok);
    auto black_sink = element_test::recording_input::make();
    com_ptr<IVideoOutput> replacer_output;
    com_ptr<IVideoInput> replacer_input;
    ASSERT_EQ(replacer.query(IID_IVideoOutput, replacer_output), err::ok);
    ASSERT_EQ(replacer.query(IID_IVideoInput, replacer_input), err::ok);
    ASSERT_EQ(replacer_output->Connect(black_sink.get()), err::ok);
    com_ptr<IVideoBackgroundExtractHelper> helper;
    ASSERT_EQ(CreateVideoBackgroundExtractHelper(helper.put()), err::ok);
    CVideoBackgroundImageHelper image_helper("test::odd");
    image_helper.SetImageFrame(bg_test::MakeFrame(bg_test::Spec(10, 3, 2), bg_test::Noise(24, 1)).get());

    std::mt19937 rng(2024);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t rotations[] = {0, 90, 180, 270, 45};
    for (int i = 0; i < 300; ++i) {
        bg_test::FrameSpec s = bg_test::Spec(pick(1, 13), pick(1, 72), pick(1, 56));
        if (pick(0, 1) != 0) s.rect = {pick(-2, 40), pick(-2, 30), pick(0, 72), pick(0, 56)};
        s.rotation = rotations[pick(0, 4)];
        s.range = pick(0, 1);
        s.timestamp = 0;
        const uint32_t full = std::max<uint32_t>(bg_test::PictureLength(s.format, s.width, s.height), 1);
        s.length = pick(0, 3) == 0 ? std::max<int>(1, static_cast<int>(full) - pick(1, 64)) : full;
        auto frame = bg_test::MakeFrame(s, bg_test::Noise(s.length, static_cast<uint32_t>(i)));
        SCOPED_TRACE(testing::Message() << "format " << s.format << " " << s.width << "x" << s.height << " rect "
                                        << s.rect.x << "," << s.rect.y << "," << s.rect.width << ","
                                        << s.rect.height << " length " << s.length << " rotation " << s.rotation);
        EXPECT_EQ(extractor_input->Receive(frame.get()), err::ok);
        EXPECT_EQ(replacer_input->Receive(frame.get()), err::ok);
        BackgroundColorKey k;
        helper->DetectKeyColor(frame.get(), &k);
        helper->PickKeyColor(frame.get(), 1.0f, 1.0f, &k);
        IContainer* prepared = nullptr;
        image_helper.PrepareBackground(frame.get(), &prepared);
        if (prepared != nullptr) prepared->Release();
    }
    // The extractor answers every frame (its result or the frame itself); the
    // replacer a black frame for every frame with a usable rectangle.
    EXPECT_EQ(sink->count(), 300u);
    EXPECT_GT(black_sink->count(), 100u);
    EXPECT_LE(black_sink->count(), 300u);
    replacer_output->Disconnect();
}

}  // namespace
