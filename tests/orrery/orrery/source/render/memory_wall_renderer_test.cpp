// The memory wall renderer: the wall of inner windows composed into I420
// frames on its output pin. libyuv composes the expected pictures (scaled
// I420 windows, a converted BGRA screen); the process clock is a manual one,
// so time stamps and pacing are read off it.
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/render/memory_wall_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;
using window_test::wait_until;

namespace {

// A downstream input that keeps what it is given.
class recording_input final : public CKplUnknown, public IVideoInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // The wall's worker delivers here while the test thread polls, so adding and reading both take
    // the lock. Holding a reference to each frame leaves its pixels in place for the test to read
    // later.
    ErrorCode Receive(IContainer* frame) override {
        std::lock_guard<std::mutex> g(lock);
        frames.emplace_back(frame);
        return err::ok;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    // The caller gets its own reference, so it can examine the frame after the lock is gone and
    // more pictures arrive. An empty list gives an empty pointer, which a polling caller has to
    // check.
    com_ptr<IContainer> last() {
        std::lock_guard<std::mutex> g(lock);
        return frames.empty() ? com_ptr<IContainer>() : frames.back();
    }
    std::mutex lock;
    std::vector<com_ptr<IContainer>> frames;
};

// QueryInterface has already counted a reference for the caller, so attach takes that one over
// instead of adding another. A refusal gives an empty pointer, which lets tests check for an
// absent interface with EXPECT_FALSE.
template <class I>
com_ptr<I> query(IKplUnknown* from, const IID& iid) {
    void* raw = nullptr;
    com_ptr<I> out;
    if (from->QueryInterface(iid, &raw) == err::ok) out.attach(static_cast<I*>(raw));
    return out;
}

// The waves stay inside a byte, luma from 40 to 200 and chroma from 78 to 178, and change slowly,
// so scalers with slightly different filters still agree closely. Different phases make pictures
// that can be told apart. Both sides must be even for the planes to fit.
std::vector<uint8_t> smooth_i420(int w, int h, double phase) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t* u = p.data() + w * h;
    uint8_t* v = u + w * h / 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(120 + 80 * std::sin(x / 40.0 + phase) * std::cos(y / 30.0));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[y * w / 2 + x] = static_cast<uint8_t>(128 + 50 * std::sin(y / 20.0 + phase));
            v[y * w / 2 + x] = static_cast<uint8_t>(128 + 50 * std::cos(x / 25.0 - phase));
        }
    return p;
}

// The buffer is as long as pixels, so the vector must hold exactly w x h x 3 / 2 bytes.
com_ptr<IContainer> i420_frame(int w, int h, const std::vector<uint8_t>& pixels) {
    auto buffer = make_buffer(static_cast<uint32_t>(pixels.size()));
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, pixels.data(), pixels.size());
    auto f = make_frame(kFormatI420, w, h, buffer.get());
    f->LockStore();
    return f;
}

// n / sum is the inverse of the mean squared error: being off by 2 everywhere gives about 42 dB.
// Equal inputs would divide by zero, so they count as 99.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

class MemoryWall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CContent::Instance(0)->Init(); }
    static void TearDownTestSuite() { CContent::Instance(0)->Uninit(); }
    // output_ is an interface of the wall and holds a reference to it, so both have to be dropped.
    // gtest runs this before the members are destroyed, while the manual clock is still installed.
    // The null check lets a test call it by hand between two walls and gtest call it again at the
    // end.
    void TearDown() override {
        if (output_) output_->Disconnect();
        output_.reset();
        wall_.reset();
    }
    // The wall composes from its creation on, so pictures finished before Connect reach nobody. An
    // ASSERT in here leaves this helper, not the calling test.
    void make(OrreryRect rect, bool connect = true) {
        ASSERT_EQ(CreateMemoryWallRenderer(&rect, wall_.put()), err::ok);
        output_ = query<IVideoOutput>(wall_.get(), IID_IVideoOutput);
        ASSERT_TRUE(output_);
        if (connect) {
            ASSERT_EQ(output_->Connect(sink_.get()), err::ok);
        }
    }
    CMemoryWallRenderer* impl() { return static_cast<CMemoryWallRenderer*>(wall_.get()); }
    com_ptr<IWallSubRenderer> sub(int32_t kind) {
        com_ptr<IWallSubRenderer> s;
        EXPECT_EQ(wall_->CreateSubRenderer(kind, s.put()), err::ok);
        return s;
    }
    // Locks the wall and waits until the worker sleeps with nothing to do
    // (moving the clock on, so that a paced wait ends).
    void settle_locked() {
        wall_->SetLocked(1);
        ASSERT_TRUE(wait_until([&] {
            // One step of 33 ms is the pacing interval. Idle is asked again after each step
            // because the worker may need several rounds to settle.
            clock_.advance_ms(33);
            return impl()->Idle();
        }));
    }
    // Waits until a picture beyond the first `count` arrived and the worker
    // sleeps with nothing to do (a moving clock wakes it without drawing).
    bool delivered_and_idle(size_t count) {
        return wait_until([&] {
            clock_.advance_ms(33);
            // Both conditions are needed: a new picture alone could be followed by another still
            // in the making, and an idle worker alone may not have noticed the request yet.
            return sink_->count() > count && impl()->Idle();
        });
    }

    // The order of declaration matters: the clock exists before it is installed, and it is
    // installed before there is a wall; destruction runs the other way. Starting at 5000 lets the
    // stamp test tell a reading of this clock from a plain zero.
    compat::manual_clock clock_{5000};
    compat::scoped_clock_source use_clock_{clock_};
    com_ptr<recording_input> sink_{new recording_input};
    com_ptr<IWallRenderer> wall_;
    com_ptr<IVideoOutput> output_;
};

TEST_F(MemoryWall, FramesHaveTheWallSizeWithTheOriginAtZero) {
    struct size_case {
        OrreryRect rect;
        int32_t width, height;
    } cases[] = {
        {{10, 20, 640, 360}, 640, 360},
        {{0, 0, 641, 361}, 640, 360},  // the canvas rounds down to even
    };
    for (const auto& c : cases) {
        make(c.rect);
        // WallRect keeps the odd 641 x 361 that was asked for; the rounding to even shows in the
        // frame alone.
        EXPECT_TRUE(impl()->WallRect().Equals({0, 0, c.rect.width, c.rect.height}));
        // Pictures composed before the input was connected were dropped.
        ASSERT_TRUE(wait_until([&] {
            clock_.advance_ms(33);
            return sink_->count() > 0;
        }));
        auto frame = sink_->last();
        EXPECT_EQ(GetFrameFormatValue(frame.get()), kFormatI420);
        EXPECT_TRUE(GetFrameSize(frame.get()).Equals({c.width, c.height}));
        EXPECT_TRUE(IsValidVideoFrame(frame.get(), 1));
        // This goes before the clear, so the sink is disconnected when its list is emptied without
        // the lock. The list has to be empty because the next case waits for count() > 0 and would
        // otherwise examine an old frame.
        TearDown();
        sink_->frames.clear();
    }
    // SetRect moves the origin to (0, 0) too and the next pictures follow.
    make({0, 0, 320, 180});
    const OrreryRect moved{7, 9, 160, 90};
    // A resize waits for the worker, which may be pacing on the test clock.
    std::atomic<bool> resized{false};
    // Called directly, SetRect could wait for ever, since the test's own thread is the one that
    // moves the clock. The flag tells the loop below when to stop stepping and join.
    std::thread resize([&] {
        EXPECT_EQ(wall_->SetRect(&moved), err::ok);
        resized = true;
    });
    ASSERT_TRUE(wait_until([&] {
        clock_.advance_ms(33);
        return resized.load();
    }));
    resize.join();
    EXPECT_TRUE(impl()->WallRect().Equals({0, 0, 160, 90}));
    clock_.advance_ms(40);
    // Pictures of the old 320 x 180 size may still be the last in the list, so the wait is for the
    // new size and not for one more picture.
    ASSERT_TRUE(wait_until([&] {
        clock_.advance_ms(33);
        auto f = sink_->last();
        return f && GetFrameSize(f.get()).Equals({160, 90});
    }));
}

TEST_F(MemoryWall, VideoAndShareWindowsWithCursorComposeLikeLibyuv) {
    constexpr int W = 640, H = 360;
    make({0, 0, W, H});
    const OrreryColor root{16, 128, 200, 255};
    wall_->SetBgClr(&root);
    settle_locked();

    // Two video windows: one unscaled, one halved; a share window of a BGRA screen.
    const auto first = smooth_i420(320, 180, 0.0), second = smooth_i420(320, 180, 1.3);
    // The three areas do not overlap, and their origins and sizes are even, so chroma lands on
    // whole samples.
    const OrreryRect ra{0, 0, 320, 180}, rb{320, 0, 160, 90}, rs{80, 200, 240, 140};
    auto a = sub(0), b = sub(0), s = sub(1);
    a->MoveWnd(&ra);
    b->MoveWnd(&rb);
    s->MoveWnd(&rs);
    ASSERT_EQ(query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer)->Receive(i420_frame(320, 180, first).get()),
              err::ok);
    ASSERT_EQ(query<IVideoWallSubRenderer>(b.get(), IID_IVideoWallSubRenderer)->Receive(i420_frame(320, 180, second).get()),
              err::ok);
    std::vector<uint8_t> screen(240 * 140 * 4);
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 240; ++x) {
            uint8_t* p = &screen[(static_cast<size_t>(y) * 240 + x) * 4];
            p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y + 60), p[2] = static_cast<uint8_t>(200 - x / 2);
            p[3] = 255;
        }
    auto share = query<IASWallSubRenderer>(s.get(), IID_IASWallSubRenderer);
    ASSERT_EQ(share->ReceiveASData(as_test::make_screen(240, 140, screen).get()), err::ok);
    // An opaque 16 x 16 cursor at (40, 20) of the screen.
    as_test::cursor_spec cursor;
    cursor.position = {40, 20};
    cursor.color.resize(16 * 64);
    for (size_t i = 0; i < cursor.color.size(); i += 4)
        cursor.color[i] = 20, cursor.color[i + 1] = 220, cursor.color[i + 2] = 30, cursor.color[i + 3] = 255;
    ASSERT_EQ(share->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);

    // The commands above compose pictures of their own even on a locked wall, and one may still
    // arrive after this count. That is why the wait also asks for an idle worker: the last picture
    // then has the windows, their frames and the cursor in it.
    const size_t before = sink_->count();
    wall_->Redraw();
    ASSERT_TRUE(delivered_and_idle(before));
    auto frame = sink_->last();
    ASSERT_TRUE(GetFrameSize(frame.get()).Equals({W, H}));
    const uint8_t* got = GetFrameData(frame.get());
    ASSERT_NE(got, nullptr);

    // The expected picture: the root colour, then each window.
    std::vector<uint8_t> want(static_cast<size_t>(W) * H * 3 / 2);
    uint8_t* wy = want.data();
    uint8_t* wu = wy + W * H;
    uint8_t* wv = wu + W * H / 4;
    std::vector<uint8_t> fill(static_cast<size_t>(W) * H * 4);
    for (size_t i = 0; i < fill.size(); i += 4) fill[i] = root.b, fill[i + 1] = root.g, fill[i + 2] = root.r, fill[i + 3] = 255;
    libyuv::ARGBToI420(fill.data(), W * 4, wy, W, wu, W / 2, wv, W / 2, W, H);
    // A window of its source's size is copied, and the halved one is averaged by the box filter.
    // The chroma offset halves both position and stride: the share at (80, 200) starts at 100 x
    // 320 + 40 = 32040.
    const auto place = [&](const uint8_t* y, const uint8_t* u, const uint8_t* v, int sw, int sh, const OrreryRect& r) {
        libyuv::I420Scale(y, sw, u, sw / 2, v, sw / 2, sw, sh, wy + r.y * W + r.x, W, wu + r.y / 2 * (W / 2) + r.x / 2,
                          W / 2, wv + r.y / 2 * (W / 2) + r.x / 2, W / 2, r.width, r.height, libyuv::kFilterBox);
    };
    place(first.data(), first.data() + 320 * 180, first.data() + 320 * 180 * 5 / 4, 320, 180, ra);
    place(second.data(), second.data() + 320 * 180, second.data() + 320 * 180 * 5 / 4, 320, 180, rb);
    // The cursor goes into the BGRA screen before the conversion, so its edges take part in the
    // chroma averaging like the screen's own pixels. Its colour is uniform, so its first pixel
    // serves for each place.
    for (int y = 20; y < 36; ++y)
        for (int x = 40; x < 56; ++x) std::memcpy(&screen[(static_cast<size_t>(y) * 240 + x) * 4], cursor.color.data(), 4);
    std::vector<uint8_t> share_i420(240 * 140 * 3 / 2);
    libyuv::ARGBToI420(screen.data(), 240 * 4, share_i420.data(), 240, share_i420.data() + 240 * 140, 120,
                       share_i420.data() + 240 * 140 * 5 / 4, 120, 240, 140);
    place(share_i420.data(), share_i420.data() + 240 * 140, share_i420.data() + 240 * 140 * 5 / 4, 240, 140, rs);

    const double luma = psnr(got, wy, static_cast<size_t>(W) * H);
    const double chroma = psnr(got + W * H, wu, static_cast<size_t>(W) * H / 2);
    EXPECT_GE(luma, 40.0);
    EXPECT_GE(chroma, 40.0);
    // The cursor is there: its own block matches too.
    std::vector<uint8_t> block_got, block_want;
    // The cursor's (40, 20) moved by the share's origin gives (120, 220). The block needs its own
    // check because its 256 pixels are 1/900 of the luma plane: an error of about 76 steps across
    // them would still leave the whole near 40 dB.
    for (int y = 220; y < 236; ++y)
        for (int x = 120; x < 136; ++x) {
            block_got.push_back(got[y * W + x]);
            block_want.push_back(wy[y * W + x]);
        }
    EXPECT_GE(psnr(block_got.data(), block_want.data(), block_got.size()), 40.0);
}

TEST_F(MemoryWall, TimeStampsFollowTheClockAndPacingKeeps33Ms) {
    make({0, 0, 64, 36});
    // Pictures composed before the input was connected were dropped; the
    // worker now paces on the test clock.
    ASSERT_TRUE(wait_until([&] {
        clock_.advance_ms(33);
        return sink_->count() >= 1;
    }));
    // The clock moves once per step and the wait does not touch it, so a single 33 ms must be
    // enough to bring a picture. With the first one, four steps make at least five stamps.
    for (int step = 0; step < 4; ++step) {
        const size_t at = sink_->count();
        clock_.advance_ms(33);
        ASSERT_TRUE(wait_until([&] { return sink_->count() > at; }));
    }
    std::vector<int32_t> stamps;
    {
        std::lock_guard<std::mutex> g(sink_->lock);
        for (const auto& f : sink_->frames) stamps.push_back(GetFrameInt_69DF7BB1(f.get()));
    }
    ASSERT_GE(stamps.size(), 5u);
    EXPECT_GE(stamps.front(), 5000);
    EXPECT_LE(stamps.back(), static_cast<int32_t>(compat::tick_count()));
    // Each picture carries the clock read after its own drawing. Pacing
    // readings are 33 ms apart, but a picture drawn right after a pacing
    // that found the time already passed shares its predecessor's reading:
    // so stamps never fall, and any two pictures apart are 33 ms apart.
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i], stamps[i - 1]) << i;
    // Stamps such as 5033, 5033, 5066 pass, while three equal ones in a row fail.
    for (size_t i = 2; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 2], 33) << i;
}

TEST_F(MemoryWall, LockedWallComposesOnlyAfterCommandsOrRedraw) {
    make({0, 0, 64, 36});
    settle_locked();
    const size_t base = sink_->count();
    auto a = sub(0);
    const OrreryRect r{0, 0, 32, 18};
    a->MoveWnd(&r);
    ASSERT_TRUE(delivered_and_idle(base));
    const size_t after_commands = sink_->count();
    // Time alone composes nothing while locked.
    for (int i = 0; i < 5; ++i) clock_.advance_ms(100);
    // The clock steps may wake the worker, so it gets the chance to compose before the counts are
    // compared.
    ASSERT_TRUE(wait_until([&] { return impl()->Idle(); }));
    EXPECT_EQ(sink_->count(), after_commands);
    wall_->Redraw();
    ASSERT_TRUE(delivered_and_idle(after_commands));
    // A single Redraw makes exactly one picture; the request must not stay pending.
    EXPECT_EQ(sink_->count(), after_commands + 1);
    // Unlocking resumes composing with the clock.
    wall_->SetLocked(0);
    ASSERT_TRUE(wait_until([&] {
        clock_.advance_ms(33);
        // The redraw accounts for one of the four, so at least three have to come from the clock.
        return sink_->count() >= after_commands + 4;
    }));
}

TEST_F(MemoryWall, WithoutAnInputPicturesAreComposedAndDropped) {
    make({0, 0, 64, 36}, false);
    const uint32_t drawn = impl()->FramesDrawn();
    clock_.advance_ms(33);
    ASSERT_TRUE(wait_until([&] {
        clock_.advance_ms(33);
        // Two further pictures are asked for, which catches a worker that stalls after composing
        // one with nowhere to send it.
        return impl()->FramesDrawn() > drawn + 1;
    }));
    EXPECT_EQ(sink_->count(), 0u);
    com_ptr<IVideoInput> connected;
    ASSERT_EQ(output_->GetConnectedInput(connected.put()), err::ok);
    EXPECT_FALSE(connected);
}

TEST_F(MemoryWall, SubRenderersTakeFramesInMemoryOnly) {
    make({0, 0, 64, 36});
    auto a = sub(0);
    EXPECT_FALSE(query<IVideoAccelInput>(a.get(), IID_IVideoAccelInput));
    EXPECT_TRUE(query<IVideoRendererAdvanced>(a.get(), IID_IVideoRendererAdvanced));
    auto input = query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer);
    // A hardware frame: the accelerated-frame item and no pixels in memory.
    auto hardware = make_frame(kFormatNV12, 64, 36, nullptr);
    com_ptr<IContainer> accel;
    CreateContainer(accel.put());
    hardware->SetUnknown(key::video_accel_frame, accel.get());
    EXPECT_EQ(input->Receive(hardware.get()), err::invalid_argument);
    EXPECT_FALSE(impl()->GetFrame(a.get()));
    auto frame = i420_frame(64, 36, smooth_i420(64, 36, 0.5));
    EXPECT_EQ(input->Receive(frame.get()), err::ok);
    // The window keeps the very container it was given and not a copy.
    EXPECT_EQ(impl()->GetFrame(a.get()).get(), frame.get());
    auto s = sub(1);
    EXPECT_TRUE(query<IASWallSubRenderer>(s.get(), IID_IASWallSubRenderer));
    EXPECT_EQ(wall_->CreateSubRenderer(2, s.put()), err::invalid_argument);
}

TEST_F(MemoryWall, FactorySlotAndInterfaces) {
    RegisterMemoryWallRendererElement();
    CreateArgs args;
    args.rect = {0, 0, 128, 72};
    args.has_rect = true;
    com_ptr<IWallRenderer> made;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::MemoryWallRenderer, args, IID_IWallRenderer,
                                                    made.put_void()),
              err::ok);
    EXPECT_TRUE(query<IVideoOutput>(made.get(), IID_IVideoOutput));
    EXPECT_FALSE(query<IWallSnapshot>(made.get(), IID_IWallSnapshot));
    // A non-null start proves that a refusal clears the out pointer; from null the check would
    // pass without any write.
    void* raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(made->QueryInterface(IID_IWallRendererWin, &raw), err::no_interface);
    EXPECT_EQ(raw, nullptr);
    made.reset();
    EXPECT_EQ(CreateMemoryWallRenderer(&args.rect, nullptr), err::invalid_argument);
}

}  // namespace
