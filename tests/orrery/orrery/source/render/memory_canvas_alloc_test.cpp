// Steady state of the memory canvas: after a warm-up, a scene (new canvas,
// new picture data, a turned and faded draw, a blended one-pixel draw)
// allocates nothing; buffers come back from the recycling allocators.
#include <gtest/gtest.h>

#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/memory_draw_context.h"
#include "tests/support/allocation_counter.h"

namespace {

using namespace Orrery;

TEST(MemoryCanvasSteadyState, ScenesAllocateNothingAfterWarmUp) {
    constexpr int32_t kW = 64, kH = 48;
    const OrreryRect canvas{0, 0, kW, kH};
    com_ptr<IDrawContext> draw;
    ASSERT_EQ(CMemoryDrawCtx_I420::Create(&canvas, draw.put()), err::ok);
    const int32_t size[2] = {32, 32};
    const OrreryRect whole{0, 0, 32, 32}, one{0, 0, 1, 1};
    com_ptr<IDrawPicture> picture, pixel;
    ASSERT_EQ(draw->CreatePicture(4, 0, size, &whole, 0, 1, picture.put()), err::ok);
    ASSERT_EQ(draw->CreatePicture(4, 0, size, &one, 0, 1, pixel.put()), err::ok);
    std::vector<uint8_t> bgra(32 * 32 * 4, 200);
    const OrreryRect dest{8, 8, 32, 32}, dot{0, 0, 6, 6};
    auto scene = [&](int i) {
        draw->BeginDraw();
        draw->SetClipRect(&canvas);
        bgra[0] = static_cast<uint8_t>(i);
        picture->UpdateData(bgra.data());
        picture->SetBlend(true);
        picture->SetDest(&whole, 1, false, true, 200, &dest);
        picture->Draw();
        pixel->UpdateData(bgra.data());
        pixel->SetDest(&one, 0, false, false, 100, &dot);
        pixel->Draw();
    };
    for (int i = 0; i < 3; ++i) scene(i);
    {
        test_support::AllocationCount steady;
        for (int i = 0; i < 5; ++i) scene(i);
        steady.stop();
        EXPECT_EQ(steady.count(), 0);
    }
    // The count sees allocations: taking the canvas out makes a container.
    com_ptr<IMemoryDrawContext> memory;
    ASSERT_EQ(draw.query(IID_IMemoryDrawContext, memory), err::ok);
    com_ptr<IContainer> frame;
    test_support::AllocationCount taking;
    ASSERT_EQ(memory->GetFrame(frame.put()), err::ok);
    taking.stop();
    EXPECT_GT(taking.count(), 0);
}

}  // namespace
