// Without the media-AI module beside the program every sub-host operation
// fails at once, and nothing is tried a second time.
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/analysis_elements.h"
#include "orrery/orrery/source/elements/video_filter_base.h"
#include "orrery/orrery/source/elements/video_tessel_splitter.h"
#include "orrery/orrery/source/elements/lum_process_avatar.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/elements/lum_process_filter.h"
#include "orrery/orrery/source/elements/lum_process_ndi.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;

// Exercises the processors directly and then the elements built on them, to pin down what a caller
// sees when no processor can be made. The direct calls use small stack buffers and expect a plain
// false; the elements come from the factory, are connected to a recording sink and take I420
// frames. The fixture brings the content singleton up before each test and takes it down after it,
// and a test that creates elements registers the analysis elements first.
class LumAbsent : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), 0); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

TEST_F(LumAbsent, EveryOperationFails) {
    // One zeroed block serves as all planes of both input and output: 8 x 4 luma needs 32 bytes,
    // so 64 is ample, and overlap does not matter because no picture is processed.
    uint8_t px[64] = {}, faces[1004] = {}, record[256] = {};
    const LumImageBlock source = LumPicture_I420(px, px, px, 8, 4, 8, 4);
    const LumOutput out{px, px, px, 8, 4, 8, 4};
    const int32_t size[2] = {8, 4}, region[4] = {0, 0, 8, 4}, pair[2] = {0, 0};

    CLumProcess_BGR bgr;
    // This call needs no processor to succeed, unlike the ones after it.
    EXPECT_TRUE(bgr.SetBackground(1, faces, 4)) << "kept for a later creation";
    // The first call here that needs a processor. The flag read next shows that the failed attempt
    // is remembered, and the calls below it run with that attempt already spent.
    EXPECT_FALSE(bgr.Replace(0, source, out));
    EXPECT_TRUE(bgr.CreationAttempted());
    EXPECT_FALSE(bgr.Enable());
    EXPECT_FALSE(bgr.Segment(0, source, size, region, 0, pair, out, record));
    EXPECT_FALSE(bgr.UpdateFaceList(faces, faces));

    CLumProcess_Filter filter;
    EXPECT_FALSE(filter.SetFilter(0, 0, nullptr, 0));
    EXPECT_FALSE(filter.Apply(nullptr, 0, source, out));

    CLumProcess_FD fd;
    // Status starts at 0, so the 3 expected below must have been written by Detect even though it
    // returned false.
    int32_t result = 0, status = 0, detail = 0;
    EXPECT_FALSE(fd.Detect(0, source, &result, &status, &detail));
    EXPECT_EQ(status, 3) << "no processor";
    EXPECT_FALSE(CLumProcess_FD::QueryModuleValue(&result));

    CLumProcess_GestureRecognition gesture;
    // The -1 is a sentinel: a failed recognition has to leave the caller's value untouched.
    int32_t value = -1;
    EXPECT_FALSE(gesture.Recognize(faces, 0, source, size, &value));
    EXPECT_EQ(value, -1);

    CLumProcess_TesselDetector tessel;
    EXPECT_FALSE(tessel.Detect(source, size, record));
    CLumProcess_ThreeDAvatar avatar;
    EXPECT_FALSE(avatar.SetModel("m", 1));

    CLumProcess_NDI ndi;
    EXPECT_FALSE(ndi.Open(0, 0));
    EXPECT_FALSE(ndi.SendVideo(px, px, px, 8, 4, 8, 4, 0));
}

// Without the module (media-AI filter) or on the real library (which lacks
// the filter algorithm), commands change nothing and frames pass as they came.
TEST_F(LumAbsent, FiltersPassFramesUnchanged) {
    RegisterAnalysisElements();
    // Both filter kinds go through the same steps, so a difference between them in return codes or
    // delivery fails here.
    for (FactorySlot slot : {FactorySlot::VideoFilterLum, FactorySlot::VideoFilter}) {
        com_ptr<IVideoFilter> filter;
        ASSERT_EQ(CContent::Instance(0)->CreateElement(slot, CreateArgs(), IID_IVideoFilter,
                                                       reinterpret_cast<void**>(filter.put())),
                  err::ok);
        auto sink = element_test::recording_input::make();
        com_ptr<IVideoOutput> output;
        filter->QueryInterface(IID_IVideoOutput, reinterpret_cast<void**>(output.put()));
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
        const uint8_t data[4] = {1, 2, 3, 4};
        VideoFilterDesc desc{0, 1, data, 4};
        // An ok from these two commands means only that they were accepted; the checks at the end
        // of the loop show that neither became active.
        EXPECT_EQ(filter->SetFilter(&desc), err::ok);
        EXPECT_EQ(filter->AddEffect(1, 0, data, 4, 200, OrreryColor{1, 2, 3, 0}), err::ok);

        com_ptr<IMemoryBuffer> buffer;
        // 64 x 48 in I420 takes 4608 bytes: 3072 of luma and 768 for each of the two chroma
        // planes.
        ASSERT_EQ(CMemoryBuffer::Create(64 * 48 * 3 / 2, 64, buffer.put()), err::ok);
        buffer->SetLength(64 * 48 * 3 / 2);
        com_ptr<IContainer> frame(new CContainer());
        SetFrameFormat(frame.get(), kFormatI420);
        const OrrerySize size{64, 48};
        SetFrameSize(frame.get(), &size);
        SetFrameInt_69DF7BB1(frame.get(), 1);
        SetFrameBuffer(frame.get(), buffer.get());
        // The attributes are all in place before the store is locked and the frame is handed over.
        frame->LockStore();
        com_ptr<IVideoInput> input;
        filter->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put()));
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        ASSERT_EQ(sink->count(), 1u);
        // Comparing the pointers proves that the very same container came out, not an equal copy.
        EXPECT_EQ(sink->frames()[0].get(), frame.get());
        // The cast is unchecked and relies on both slots creating classes derived from
        // CVideoFilterBase; a slot added to the list must do so too.
        auto* base = static_cast<CVideoFilterBase*>(filter.get());
        EXPECT_FALSE(base->FilterActive());
        EXPECT_FALSE(base->EffectSlot(1).active);
    }
}

// Without the module the Tessel splitter's worker ends at once: no frame is
// ever delivered and every frame answers 0.
TEST_F(LumAbsent, TesselSplitterDeliversNothing) {
    RegisterAnalysisElements();
    CreateArgs args;
    com_ptr<IVideoTesselViewSplitter> splitter;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoSmartGalleryViewSplitter, args,
                                                   IID_IVideoTesselViewSplitter,
                                                   reinterpret_cast<void**>(splitter.put())),
              err::ok);
    com_ptr<IVideoTesselViewSplitterOutputPin> pin;
    ASSERT_EQ(splitter->CreateOutputPin(3, pin.put()), err::ok);
    auto sink = element_test::recording_input::make();
    ASSERT_EQ(pin->Connect(sink.get()), err::ok);
    const int32_t size[2] = {32, 32};
    pin->SetOutputSize(size);
    com_ptr<IVideoInput> input;
    splitter->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put()));
    // The loop goes well past a single frame so that Receive is also tested after the worker has
    // ended: it must keep answering ok and not block or report an error.
    for (int32_t i = 0; i < 20; ++i) {
        com_ptr<IMemoryBuffer> buffer;
        ASSERT_EQ(CMemoryBuffer::Create(64 * 48 * 3 / 2, 64, buffer.put()), err::ok);
        buffer->SetLength(64 * 48 * 3 / 2);
        com_ptr<IContainer> frame(new CContainer());
        SetFrameFormat(frame.get(), kFormatI420);
        const OrrerySize frame_size{64, 48};
        SetFrameSize(frame.get(), &frame_size);
        SetFrameInt_69DF7BB1(frame.get(), 1000 + i);
        SetFrameBuffer(frame.get(), buffer.get());
        frame->LockStore();
        EXPECT_EQ(input->Receive(frame.get()), err::ok);
    }
    EXPECT_EQ(sink->count(), 0u);
    IVideoTesselViewTrackingStatus* status = nullptr;
    EXPECT_EQ(splitter->SnapshotTrackingStatus(&status), 1u);
}

}  // namespace
