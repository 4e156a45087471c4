// Steady state of the background chains: after a warm-up, a thousand frames
// through the fixed-mask eraser into fixed mixer 2, and into blur 2, allocate
// no picture-sized block, the same few small objects per frame (the frame
// containers), and their pixel blocks come back from the elements' pools.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/wiring.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/support/allocation_counter.h"

namespace {

using namespace Orrery;
using test_support::AllocationCount;
namespace gdi = compat::win::gdi;

// Keeps nothing: notes each frame's pixel block and lets the frame go.
class discarding_input final : public CKplUnknown, public IVideoInput {
public:
    // Only the video input's id is answered here and any other goes to the base. The null check
    // comes first because both paths take the out pointer.
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer* frame) override {
        // The address is kept only to be compared later. It is not read through, since the frame
        // may be gone once this call returns.
        last = GetFrameData(frame);
        ++count;
        return err::ok;
    }
    const uint8_t* last = nullptr;
    size_t count = 0;
};

// The negative height makes the rows run top-down. The caller owns the returned bitmap and must
// delete it.
gdi::hbitmap Mask(int w, int h) {
    gdi::bitmap_info info;
    info.header.width = w;
    info.header.height = -h;
    info.header.bit_count = 32;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap != nullptr && pixels != nullptr) {
        auto* p = static_cast<uint8_t*>(pixels);
        // Only alpha is written. At w = 32, columns 0 to 15 of each row get 255 and columns 16 to
        // 31 get 0.
        for (int i = 0; i < w * h; ++i) p[i * 4 + 3] = (i % w) < w / 2 ? 255 : 0;
    }
    return bitmap;
}

// Chains eraser, stage and sink, then measures frames pushed into the eraser's input. A stage that
// needs a background must have it before this call.
void RunSteady(IKplUnknown* stage) {
    const int32_t W = 320, H = 180;
    gdi::hbitmap bitmap = Mask(32, 18);
    com_ptr<IKplUnknown> eraser;
    ASSERT_EQ(CreateVideoBackgroundSillyEraser(bitmap, eraser.put()), err::ok);
    // The handle goes before the first frame, so the whole run must work without it.
    gdi::delete_object(bitmap);
    com_ptr<discarding_input> sink(new discarding_input());
    ASSERT_TRUE(Wiring<VideoPins>::Connect(eraser.get(), stage));
    ASSERT_TRUE(Wiring<VideoPins>::Connect(stage, static_cast<IVideoInput*>(sink.get())));
    com_ptr<IVideoInput> input;
    ASSERT_EQ(eraser->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
    // I420 needs 320 * 180 * 3 / 2 = 86400 bytes. The one frame is reused, so building input adds
    // nothing to the counts.
    auto camera = lum_test::MakeFrame(kFormatI420, W, H, lum_test::Noise(W * H * 3 / 2, 1));
    // These frames let the pools fill before counting starts.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(input->Receive(camera.get()), err::ok);
    ASSERT_EQ(sink->count, 10u);

    std::set<const uint8_t*> blocks;
    AllocationCount steady;
    long most = 0;
    for (int i = 0; i < 1000; ++i) {
        const long before = steady.count();
        input->Receive(camera.get());
        // The worst single frame is kept, so one costly frame cannot hide in an average. The set
        // insert comes after this reading and stays out of it.
        most = std::max(most, steady.count() - before);
        blocks.insert(sink->last);
    }
    // Counting stops before the expectations, which may allocate themselves.
    steady.stop();
    EXPECT_EQ(sink->count, 1010u);
    EXPECT_LE(most, 40) << "a frame's objects only";
    // The limit is 640 bytes, while the luma plane alone takes 57600.
    EXPECT_LT(steady.largest(), size_t(W) * 2) << "no picture-sized block";
    EXPECT_LE(blocks.size(), 2u) << "pixel blocks are recycled";
    Wiring<VideoPins>::DisconnectAll(stage);
    Wiring<VideoPins>::DisconnectAll(eraser.get());
}

TEST(SteadyState, EraserIntoFixedMixer2) {
    // Declared first and so destroyed last: the elements are released before the runtime is
    // uninitialised.
    bg_test::Runtime runtime;
    com_ptr<IKplUnknown> mixer;
    ASSERT_EQ(CVideoBackgroundFixedMixer2::Create(mixer.put()), err::ok);
    com_ptr<IVideoBackgroundFixedMixer> fixed;
    ASSERT_EQ(mixer->QueryInterface(IID_IVideoBackgroundFixedMixer, fixed.put_void()), err::ok);
    // Twice the camera's width and height, so the background does not match the frame size.
    auto background = lum_test::MakeFrame(kFormatI420, 640, 360, lum_test::Noise(640 * 360 * 3 / 2, 2));
    ASSERT_EQ(fixed->SetBackground(background.get()), err::ok);
    RunSteady(mixer.get());
}

TEST(SteadyState, EraserIntoBlur2) {
    bg_test::Runtime runtime;
    com_ptr<IKplUnknown> blur;
    ASSERT_EQ(CVideoBackgroundBlur2::Create(blur.put()), err::ok);
    RunSteady(blur.get());
}

}  // namespace
