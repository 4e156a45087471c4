// Steady state of the video renderer on the delivering thread (present mode
// 0, a headless window, the Direct3D 11 draw context): after a warm-up, new
// pictures of one size (a new buffer each time, as a decoder hands them on)
// are uploaded, converted, drawn and presented without any allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/video_renderer.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"
#include "tests/support/allocation_counter.h"

using namespace Orrery;
using namespace render_fakes;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

TEST(VideoRendererSteadyState, PicturesOfOneSizeAllocateNoPictureOrRowAfterWarmUp) {
    constexpr int32_t kW = 640, kH = 360;
    win::select_backend(win::backend_choice::headless);
    win::register_class({"VantorRendererAlloc", 0, &proc, 0});
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    win::hwnd window = win::create_window(0, "VantorRendererAlloc", u"alloc", win::WS_POPUP | win::WS_VISIBLE, 0, 0,
                                          kW, kH, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    {
        // Rows drawn on this thread alone: which row helper runs its first band
        // (and makes its own row buffers) when is up to the scheduler.
        compat::gpu::machine_model model = compat::gpu::get_machine_model();
        model.row_threads = 1;
        compat::gpu::scoped_machine_model one_row_thread(model);
        com_ptr<IVideoRenderer> renderer;
        ASSERT_EQ(CreateVideoRenderer(window, 0, nullptr, renderer.put()), err::ok);
        // Two pictures taking turns: every frame brings another buffer.
        std::vector<com_ptr<IContainer>> frames;
        for (int i = 0; i < 2; ++i) {
            const uint32_t bytes = kW * kH * 3 / 2;
            auto buffer = make_buffer(bytes);
            uint8_t* data = nullptr;
            buffer->GetData(&data);
            for (uint32_t k = 0; k < bytes; ++k) data[k] = static_cast<uint8_t>((k * 7 + i * 13) & 0xFF);
            frames.push_back(make_frame(kFormatI420, kW, kH, buffer.get()));
        }
        for (int i = 0; i < 4; ++i) ASSERT_EQ(renderer->Receive(frames[i & 1].get()), err::ok);
        test_support::AllocationCount steady;
        for (int i = 0; i < 10; ++i) ASSERT_EQ(renderer->Receive(frames[i & 1].get()), err::ok);
        steady.stop();
        EXPECT_LT(steady.largest(), size_t{kW}) << steady.count() << " allocations";
        // Nothing at all: a draw keeps its work space, presenting keeps its
        // clip, and the adapter is asked about the monitor again only when the
        // machine or display model moves (52 a frame once, when every draw
        // made its work space and started row threads; then 14, the present's
        // bookkeeping).
        EXPECT_EQ(steady.count(), 0);
    }
    win::destroy_window(window);
    window_test::pump();
    CContent::Instance(0)->Uninit();
}

}  // namespace
