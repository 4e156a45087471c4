// The video render: frames go to the content sink first and then to the
// inner renderer, which draws on a thread of its own, so a slow draw never
// holds up the records of the frames after it; frame sizes reach the observer once per size while the main
// render runs; the render window forwards to its sink and is transparent to
// the mouse.
#include <gtest/gtest.h>

#include "as/vantor/app/video_render.h"
#include "as/vantor/app/video_render_window.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "tests/as/vantor/app/render_test_support.h"

using namespace compat::win;
using namespace render_test;
using strings = std::vector<std::string>;

namespace {

struct size_observer final : video_render_sink {
    void on_frame_size(uint32_t& w, uint32_t& h) override {
        seen.push_back({w, h});
        if (halve) {
            w /= 2;
            h /= 2;
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    bool halve = false;
};

class VideoRender : public ::testing::Test {
protected:
    void SetUp() override {
        select_backend(backend_choice::headless);
        set_window_renderer_factory(&make_renderer);
        set_video_render_content_sink(&sink_);
        refuse() = false;
        window_ = std::make_unique<video_render_window>();
        ASSERT_TRUE(window_->create(nullptr, {0, 0, 640, 360}, u"air render", WS_POPUP));
        log().take();
    }
    void TearDown() override {
        main_video_render stopper;
        stopper.stop();
        set_video_render_content_sink(nullptr);
        set_window_renderer_factory(nullptr);
        window_.reset();
    }
    recording_sink sink_;
    std::unique_ptr<video_render_window> window_;
};

TEST_F(VideoRender, EveryFrameGoesToTheSinkFirstThenToTheRenderer) {
    main_video_render render;
    fake_frame frame;
    frame.set_frame_size((uint64_t{1280} << 32) | 720);
    EXPECT_EQ(render.Receive(frame.get()), 0);  // detached: the sink only
    EXPECT_EQ(log().take(), strings{"sink frame"});

    ASSERT_TRUE(render.attach_window(window_->handle()));
    recording_renderer* r = last_made();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->background, 0xFF000000u);
    EXPECT_EQ(r->display_mode, 1);
    EXPECT_EQ(render.Receive(frame.get()), 0);
    render.wait_drawn();  // drawn on the render's own thread
    EXPECT_EQ(render.Receive(nullptr), static_cast<int32_t>(0x80000003));  // the renderer's answer
    EXPECT_EQ(log().take(), (strings{"sink frame", "renderer frame", "renderer null frame"}));

    render.start();
    render.window_moved();
    render.stop();
    EXPECT_EQ(sink_.moves.load(), 1);
    EXPECT_EQ(log().take(), (strings{"sink started", "sink stopped"}));
    EXPECT_TRUE(render.detach_window());
    EXPECT_EQ(log().take(), strings{"renderer released"});
    EXPECT_FALSE(render.attach_window(nullptr));
}

// The graph's deliver adaptor hands on only the newest frame, so a delivery
// that waited for the window's draw would lose every frame that arrived
// meanwhile. Here the window's draw is held for the whole run: every frame
// still reaches the content sink, in order, and the window then draws only
// the newest.
TEST_F(VideoRender, ASlowWindowDrawHoldsUpNoFrameRecord) {
    numbered_sink records;
    set_video_render_content_sink(&records);
    struct sink_back {
        recording_sink* fixture_sink;
        ~sink_back() { set_video_render_content_sink(fixture_sink); }
    } back{&sink_};
    draw_gate gate;
    main_video_render render;
    ASSERT_TRUE(render.attach_window(window_->handle()));
    last_made()->gate = &gate;
    {
        com_ptr<IKplUnknown> adaptor;
        ASSERT_EQ(CVideoDeliverAdaptor::Create(adaptor.put()), err::ok);
        com_ptr<IVideoInput> input;
        com_ptr<IVideoOutput> output;
        adaptor.query(IID_IVideoInput, input);
        adaptor.query(IID_IVideoOutput, output);
        ASSERT_EQ(output->Connect(render.video_input()), err::ok);

        constexpr int32_t count = 60;
        gate.close();
        input->Receive(numbered_frame(1).get());
        const bool held = gate.wait_inside();
        bool all = held;
        // Each frame is given once the one before has its record: a delivery
        // waiting for the held draw would leave the next record missing.
        for (int32_t id = 2; all && id <= count; ++id) {
            input->Receive(numbered_frame(id).get());
            all = records.records.wait_for(static_cast<size_t>(id));
        }
        gate.open();
        output->Disconnect();
        EXPECT_TRUE(held) << "the first frame was never drawn";
        ASSERT_TRUE(all) << "a frame record waited for the window's draw";
        std::vector<int32_t> expected;
        for (int32_t id = 1; id <= count; ++id) expected.push_back(id);
        EXPECT_EQ(records.records.ids(), expected);
        render.wait_drawn();
        // Once the held draw ends only the newest frame is drawn, none of
        // those that came meanwhile. The last frame's record is written just
        // before the frame reaches the renderer, so the draw may end in that
        // gap and draw the one before it first.
        const std::vector<int32_t> drawn = gate.drawn.ids();
        ASSERT_GE(drawn.size(), 2u);
        EXPECT_EQ(drawn.front(), 1);
        EXPECT_EQ(drawn.back(), count);
        for (size_t i = 1; i + 1 < drawn.size(); ++i) EXPECT_EQ(drawn[i], count - 1) << i;
        EXPECT_LE(drawn.size(), 3u);
    }
}

TEST_F(VideoRender, FrameSizesReachTheObserverOncePerSizeWhileRendering) {
    size_observer observer;
    main_video_render render(&observer);
    fake_frame frame;
    frame.set_valid({0, 0, 0, 0});
    frame.set_frame_size((uint64_t{1920} << 32) | 1080);  // width in the high half
    render.Receive(frame.get());
    EXPECT_TRUE(observer.seen.empty());  // not rendering: not even recorded
    render.start();
    ASSERT_TRUE(rendering_active());
    render.Receive(frame.get());
    render.Receive(frame.get());
    ASSERT_EQ(observer.seen.size(), 1u);
    EXPECT_EQ(observer.seen[0], (std::pair<uint32_t, uint32_t>{1920, 1080}));

    frame.set_valid({8, 8, 1280, 720});  // the valid rectangle wins when it has a size
    observer.halve = true;
    render.Receive(frame.get());
    render.Receive(frame.get());  // an adjusted size is not taken for a new one
    ASSERT_EQ(observer.seen.size(), 2u);
    EXPECT_EQ(observer.seen[1], (std::pair<uint32_t, uint32_t>{1280, 720}));
    render.reset_frame_size();
    render.Receive(frame.get());
    EXPECT_EQ(observer.seen.size(), 3u);
    render.stop();
    EXPECT_FALSE(rendering_active());
}

TEST_F(VideoRender, InterfacesAndLimits) {
    video_render render;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(render.QueryInterface(IID_IVideoInput, &out), 0);
    EXPECT_EQ(out, static_cast<IVideoInput*>(&render));
    EXPECT_EQ(render.QueryInterface(IID_IKplUnknown, &out), 0);
    EXPECT_EQ(out, static_cast<IVideoInput*>(&render));
    EXPECT_EQ(render.QueryInterface(IID_IVideoInputQuery, &out), 0);
    EXPECT_EQ(out, static_cast<IVideoInputQuery*>(&render));
    EXPECT_EQ(render.QueryInterface(IID_IVideoRendererWin, &out), static_cast<int32_t>(0x80000005));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(render.AddRef(), 1u);
    EXPECT_EQ(render.Release(), 1u);

    uint32_t limits[2] = {0, 0};
    EXPECT_EQ(render.QueryLimits(limits), 0);
    EXPECT_EQ(limits[0], kNoLimit);
    EXPECT_EQ(limits[1], kNoLimit);
    ASSERT_TRUE(render.attach_window(window_->handle()));
    render.QueryLimits(limits);
    EXPECT_EQ(limits[0], kNoLimit);  // the renderer's 0 reads as no limit
    EXPECT_EQ(limits[1], 720u);

    // No renderer from the factory: attaching fails.
    render.detach_window();
    refuse() = true;
    EXPECT_FALSE(render.attach_window(window_->handle()));
    EXPECT_FALSE(render.has_renderer());
}

TEST_F(VideoRender, WindowForwardsToItsSinkAndLetsTheMouseThrough) {
    main_video_render render;
    window_->set_sink(&render);
    ASSERT_TRUE(render.attach_window(window_->handle()));
    log().take();
    EXPECT_EQ(send_message(window_->handle(), WM_NCHITTEST, 0, 0), HTTRANSPARENT);
    EXPECT_EQ(send_message(window_->handle(), WM_ERASEBKGND, 0, 0), 1);
    send_message(window_->handle(), WM_SIZE, 0, make_lparam(320, 200));
    send_message(window_->handle(), WM_DISPLAYCHANGE, 32, 0);
    send_message(window_->handle(), WM_PAINT, 0, 0);  // not rendering: no repaint
    EXPECT_EQ(log().take(), (strings{"renderer resized", "renderer display changed"}));
    render.start();
    log().take();
    send_message(window_->handle(), WM_PAINT, 0, 0);
    render.stop();
    EXPECT_EQ(log().take(), (strings{"renderer repaint", "sink stopped"}));
    EXPECT_TRUE(render.clear_picture());
    EXPECT_EQ(log().take(), (strings{"renderer clear", "renderer repaint"}));
    window_->set_sink(nullptr);
}

}  // namespace
