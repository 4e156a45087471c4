// The wall renderer's command model, device recovery and sub-renderers, on a
// headless host window with a scripted Direct3D 11 draw context whose
// Present can be held, fail or ask for a reset.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "compat/clock/clock.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/wall_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "vpp/vpp_interface.h"

using namespace Orrery;
using namespace render_fakes;
namespace win = compat::win;
using window_test::wait_until;

namespace Orrery {
// Lives in namespace Orrery rather than the anonymous one so that argument-dependent lookup finds
// it from inside gtest's EXPECT_EQ templates.
inline bool operator==(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
}  // namespace Orrery

namespace {

constexpr const char* kHostClass = "VantorWallHost";

// A Direct3D 11 draw context for the render thread: records the fills of
// each presented frame, can hold Present until released, and answers the
// scripted Present result and device state.
class recording_picture;
// Declared ahead because gated_draw::CreatePicture must build a recording_picture, whose body in
// turn uses gated_draw's members. The return value carries a reference for the caller; raw
// receives the same object without one.
IDrawPicture* make_picture(class gated_draw* owner, recording_picture** raw);

// Shared by two threads: the render thread draws into it while the test thread scripts and
// inspects it, so the fields are guarded by lock. A frame collects in fills from BeginDraw on and
// becomes visible to filled() only when Present copies it to last_fills.
class gated_draw final : public CKplUnknown, public IDrawContext, public IDrawContextD3d11 {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // The static_cast picks the base subobject that belongs to the requested interface; with
        // several interface bases their addresses can differ.
        if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
        if (iid == IID_IDrawContextD3d11) return Answer(static_cast<IDrawContextD3d11*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // AddRef and Release are inherited from several bases, so these overrides route them all to
    // the one count in CKplUnknown.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetRect(const OrreryRect* r) override {
        std::lock_guard<std::mutex> g(lock);
        set_rects.push_back(*r);
        return err::ok;
    }
    ErrorCode CreatePicture(int32_t format, int32_t, const int32_t*, const OrreryRect*, int32_t, int32_t,
                            IDrawPicture** out) override {
        // A format outside 1 to 12 is refused before out is written or a picture is built.
        if (format < 1 || format > 12) return err::invalid_argument;
        recording_picture* p = nullptr;
        *out = make_picture(this, &p);
        std::lock_guard<std::mutex> g(lock);
        // Remembered without a reference, so the pointer is good only as long as the renderer
        // keeps that picture.
        last_picture = p;
        return err::ok;
    }
    ErrorCode FillRect(const OrreryRect* r, const uint8_t* rgb) override {
        std::lock_guard<std::mutex> g(lock);
        // The three bytes are taken in red, green, blue order and alpha is fixed at 255, the same
        // shape in which recording_picture::Draw reports, so filled() can search both kinds of
        // drawing.
        fills.push_back({*r, {rgb[0], rgb[1], rgb[2], 255}});
        return err::ok;
    }
    ErrorCode SetClipRect(const OrreryRect*) override { return err::ok; }
    ErrorCode BeginDraw() override {
        std::lock_guard<std::mutex> g(lock);
        // Only the frame under construction is emptied. last_fills keeps the previous presented
        // frame, so a test can still query it while the next one is being drawn.
        fills.clear();
        return err::ok;
    }
    // Counts entry before waiting and completion after it, so entered is ahead of presents while a
    // drawing is held. Tests use entered to learn that the thread has arrived and presents to
    // learn that a frame is finished.
    ErrorCode Present() override {
        std::unique_lock<std::mutex> g(lock);
        ++entered;
        changed.notify_all();
        // The wait gives up the lock, which lets the test thread go on reading and writing fields
        // while Present is held.
        changed.wait(g, [this] { return !hold; });
        ++presents;
        last_fills = fills;
        // Read after the hold ends, so a result scripted while the drawing is held already applies
        // to that drawing.
        return present_result;
    }
    ErrorCode GetDeviceState(int32_t* state) override {
        std::lock_guard<std::mutex> g(lock);
        // Counting the queries lets the recovery tests see that retries go on even when nothing is
        // drawn.
        ++state_queries;
        *state = device_state;
        return err::ok;
    }
    // Succeeds without doing anything, which leaves the scripted device_state and present_result
    // as the only levers for device loss.
    ErrorCode RecreateDevice() override { return err::ok; }

    void set_hold(bool h) {
        std::lock_guard<std::mutex> g(lock);
        // The flag changes under the lock and is followed by a notify; without the notify a
        // Present already waiting might not notice that hold was cleared.
        hold = h;
        changed.notify_all();
    }
    template <class T>
    T read(T gated_draw::* field) {
        // Returns a copy made under the lock, so even a vector such as set_rects can be examined
        // afterwards without racing the render thread.
        std::lock_guard<std::mutex> g(lock);
        return this->*field;
    }
    template <class T>
    void write(T gated_draw::* field, T value) {
        // T is deduced from both the field and the value, so the types must match exactly; that is
        // why a plain 1 is cast to ErrorCode before being stored in present_result. It does not
        // notify, so hold must be changed through set_hold instead.
        std::lock_guard<std::mutex> g(lock);
        this->*field = value;
    }
    // The rectangle of the last presented fill of `color`, if any.
    bool filled(const OrreryColor& color, OrreryRect* where) {
        std::lock_guard<std::mutex> g(lock);
        // Searches in drawing order and returns the first match, ignoring alpha. A fill that was
        // later painted over still counts, so a hit proves that something was drawn, not that it
        // is visible. Without a match, where is left untouched.
        for (const auto& f : last_fills)
            if (f.second.r == color.r && f.second.g == color.g && f.second.b == color.b) {
                *where = f.first;
                return true;
            }
        return false;
    }

    // Also taken by recording_picture, which stores its own data and adds its fills under it. It
    // is not recursive, so read, write, set_hold and filled must not be called while holding it.
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    int entered = 0, presents = 0, state_queries = 0;
    // Returned by each Present until a test changes it.
    ErrorCode present_result = err::ok;
    int32_t device_state = 0;
    // fills belongs to the frame being drawn, last_fills to the last one whose Present got past
    // the hold.
    std::vector<std::pair<OrreryRect, OrreryColor>> fills, last_fills;
    std::vector<OrreryRect> set_rects;
    recording_picture* last_picture = nullptr;
};

// Set by make_gated and not counted as a reference: it points to the context of the wall created
// last and is good only while that wall keeps it. TearDown clears it so that the next make()
// proves its own context was created.
gated_draw* g_draw = nullptr;

// A draw picture that reports each drawing (destination and first pixel as a
// colour, BGRA) to its draw context.
class recording_picture final : public CKplUnknown, public IDrawPicture {
public:
    // The owner is kept as a plain pointer, so the draw context must outlive any use of the
    // picture.
    explicit recording_picture(gated_draw* owner) : owner_(owner) {}
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    void UpdateData(const uint8_t* data) override {
        std::lock_guard<std::mutex> g(owner_->lock);
        // The address is stored only for comparison, so a test can tell that the picture was given
        // the frame's own memory rather than a copy.
        last_data = data;
        // Only the first pixel is copied. With null data the previous pixel stays.
        if (data) std::memcpy(first_, data, 4);
    }
    // The size is not checked; UpdateData still reads four bytes from any non-null pointer.
    void UpdateDataSized(const uint8_t* data, size_t) override { UpdateData(data); }
    void SetFlags(int32_t) override {}
    // Of all the arguments only the destination rectangle is kept, for the next Draw. It must not
    // be null.
    void SetDest(const OrreryRect*, int32_t, bool, bool, uint8_t, const OrreryRect* d) override { dst_ = *d; }
    void SetBlend(bool) override {}
    void Draw() override {
        std::lock_guard<std::mutex> g(owner_->lock);
        // Swaps the stored blue, green, red bytes into red, green, blue. A screen filled with the
        // bytes 0, 0, 200 is therefore reported as colour {200, 0, 0}, which is what filled() is
        // asked for.
        owner_->fills.push_back({dst_, {first_[2], first_[1], first_[0], 255}});
    }
    const uint8_t* last_data = nullptr;  // under the owner's lock

private:
    gated_draw* owner_;
    uint8_t first_[4] = {};
    OrreryRect dst_;
};

IDrawPicture* make_picture(gated_draw* owner, recording_picture** raw) {
    auto* p = new recording_picture(owner);
    // This is the reference the caller receives through the return value; raw gets none of its
    // own.
    p->AddRef();
    *raw = p;
    return p;
}

// Installed by SetUp as the draw context maker. It ignores the window and sizes, hands one
// reference to the renderer and leaves an uncounted pointer in g_draw for the test.
bool make_gated(win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    auto* d = new gated_draw;
    d->AddRef();
    g_draw = d;
    *out = d;
    return true;
}

class lost_counter final : public IDeviceLostSink {
public:
    void OnDeviceLost() override { ++calls; }
    // Atomic so that the test can poll it whatever thread the notification arrives on.
    std::atomic<int> calls{0};
};

// Builds an I420 frame of one brightness: a luma plane of w * h bytes filled with y, then both
// chroma planes, together half that size, at the neutral 128. For 64 x 36 that is 2304 + 1152 =
// 3456 bytes. Width and height should be even so that the chroma planes come out whole.
com_ptr<IContainer> grey(int32_t w, int32_t h, uint8_t y) {
    const uint32_t bytes = static_cast<uint32_t>(w * h * 3 / 2);
    auto buffer = make_buffer(bytes);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, y, static_cast<size_t>(w) * h);
    std::memset(data + w * h, 128, static_cast<size_t>(w) * h / 2);
    return make_frame(kFormatI420, w, h, buffer.get());
}

template <class I>
com_ptr<I> query(IKplUnknown* from, const IID& iid) {
    void* raw = nullptr;
    com_ptr<I> out;
    // attach takes over the reference that QueryInterface added, so it is not counted twice. On
    // failure the result is empty, and callers that chain a call onto it rely on the interface
    // being there.
    if (from->QueryInterface(iid, &raw) == err::ok) out.attach(static_cast<I*>(raw));
    return out;
}

int count_named(const std::vector<std::string>& names, const char* what) {
    int n = 0;
    // Adds 0 or 1 per entry by searching for a substring, so a command name is found even with
    // other text around it; a longer name that contains what would be counted as well.
    for (const auto& s : names) n += s.find(what) != std::string::npos;
    return n;
}

// Gives each test a fresh headless host window and a recording draw context. Tests stop the render
// thread in one of two ways: hold_render_thread freezes it inside Present so that queued commands
// can be counted, and settle_locked lets it run dry and sleep so that later drawings can be
// counted exactly.
class Wall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The backend is chosen first, since registering the class and creating windows go through
        // it.
        win::select_backend(win::backend_choice::headless);
        window_test::ensure_class(kHostClass, &win::def_window_proc);
        CContent::Instance(0)->Init();
    }
    static void TearDownTestSuite() { CContent::Instance(0)->Uninit(); }
    void SetUp() override {
        DirectDrawMakers makers{&make_gated, nullptr, nullptr};
        SetDirectDrawMakers(&makers);
        // Hands over the address of a member, so facts_ has to stay alive until TearDown passes
        // null.
        SetDrawApiFactsForTest(&facts_);
        host_ = win::create_window(0, kHostClass, u"wall", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 640, 360,
                                   nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        // The wall goes while its host window still exists. Messages left over on this thread are
        // pumped next, and only then is the host destroyed and the global makers and facts put
        // back.
        wall_.reset();
        window_test::pump();
        win::destroy_window(host_);
        RestoreDefaultDirectDrawMakers();
        SetDrawApiFactsForTest(nullptr);
        g_draw = nullptr;
    }
    // An ASSERT here leaves only this helper, not the test that called it. The second check relies
    // on the draw context being made before CreateWallRenderer returns.
    void make(int32_t type = 0, OrreryRect rect = {0, 0, 640, 360}) {
        ASSERT_EQ(CreateWallRenderer(host_, &rect, type, wall_.put()), err::ok);
        ASSERT_NE(g_draw, nullptr);
    }
    // Reaches the implementation's inspection methods, such as QueuedCommands and Idle. The
    // pointer holds no reference.
    CWallRenderer* impl() { return static_cast<CWallRenderer*>(wall_.get()); }
    com_ptr<IWallSubRenderer> sub(IWallSubRenderer* parent = nullptr) {
        com_ptr<IWallSubRenderer> s;
        const ErrorCode rc = parent ? parent->CreateSubRenderer(0, s.put()) : wall_->CreateSubRenderer(0, s.put());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(rc, err::ok);
        return s;
    }
    // Returns the application-share side of a type 1 sub-renderer and, on request, its window
    // side. Both refer to the same object, so it is released only when the two pointers are both
    // gone.
    com_ptr<IASWallSubRenderer> as_sub(com_ptr<IWallSubRenderer>* window = nullptr) {
        com_ptr<IWallSubRenderer> s;
        EXPECT_EQ(wall_->CreateSubRenderer(1, s.put()), err::ok);
        auto input = query<IASWallSubRenderer>(s.get(), IID_IASWallSubRenderer);
        if (window) *window = s;
        return input;
    }
    // Holds the render thread inside Present, so that queued commands stay queued.
    // Commands queued before the call may still be queued behind the held
    // drawing: then it lets that drawing go and holds the next.
    void hold_render_thread() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int before = g_draw->read(&gated_draw::entered);
            g_draw->set_hold(true);
            // A locked wall does not draw by itself, so a drawing is requested to bring the thread
            // into Present.
            wall_->Redraw();
            ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::entered) > before; }));
            // An empty queue means that earlier commands were already taken, so whatever a test
            // counts from here on was queued by the test itself.
            if (impl()->QueuedCommands() == 0) return;
            const int presents = g_draw->read(&gated_draw::presents);
            g_draw->set_hold(false);
            ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) > presents; }));
        }
        // Bounds the retries, so a queue that never drains fails the test instead of hanging it.
        FAIL() << "the queue never emptied";
    }
    // Locks the wall and waits until the render thread sleeps with nothing to do.
    void settle_locked() {
        // An unlocked wall keeps drawing at its own pace and would make drawing counts drift. Once
        // locked and idle, the counter stands still until a command or a redraw wakes the thread.
        wall_->SetLocked(1);
        ASSERT_TRUE(wait_until([&] { return impl()->Idle(); }));
    }

    DrawApiFacts facts_;
    win::hwnd host_ = nullptr;
    com_ptr<IWallRenderer> wall_;
};

TEST_F(Wall, CoalescingKeepsOneMoveAtTheTailAndTheShadowAnswersAtOnce) {
    make();
    auto a = sub();
    auto b = sub();
    hold_render_thread();
    ASSERT_EQ(impl()->QueuedCommands(), 0u);
    for (int i = 1; i <= 5; ++i) {
        const OrreryRect r{i, i, 100 + i, 50 + i};
        ASSERT_EQ(a->MoveWnd(&r), err::ok);
        // Puts another window's command behind the first move. The second move must then vanish
        // from the front and reappear at the tail, which an in-place update would not show.
        if (i == 1) b->BringWndToTop();
        OrreryRect now;
        // The render thread is held, so this answer cannot come from the live tree; it comes from
        // the shadow copy updated on the calling thread.
        a->GetWndRect(&now);
        EXPECT_EQ(now, r);
    }
    auto names = impl()->QueuedCommandNames();
    // Five moves and one z-order change leave two commands, with the surviving move last.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("CCmd_BringWndToTop"), std::string::npos);
    EXPECT_NE(names[1].find("CCmd_MoveWnd"), std::string::npos);

    // Z-order, creation, destruction and pictures never coalesce.
    b->BringWndToTop();
    b->SetWndZOrder(a.get());
    b->SetWndZOrder(a.get());
    b->DelPic(1, 7);
    b->DelPic(1, 7);
    auto c = sub();
    auto d = sub();
    // Dropping the last reference queues the window's destruction. Both creations are still queued
    // at that point, yet neither pair cancels out.
    c.reset();
    d.reset();
    names = impl()->QueuedCommandNames();
    // One from the loop above and one from this block.
    EXPECT_EQ(count_named(names, "CCmd_BringWndToTop"), 2);
    EXPECT_EQ(count_named(names, "CCmd_SetWndZOrder"), 2);
    EXPECT_EQ(count_named(names, "CCmd_DelPic"), 2);
    EXPECT_EQ(count_named(names, "CCmd_CreateWnd"), 2);
    EXPECT_EQ(count_named(names, "CCmd_DestoryWnd"), 2);

    // The live tree gets the last rectangle.
    const OrreryColor red{200, 10, 10, 255};
    // The colour serves as a marker by which filled() finds this window's rectangle among the
    // fills.
    a->SetBgClr(&red);
    g_draw->set_hold(false);
    OrreryRect drawn;
    ASSERT_TRUE(wait_until([&] { return g_draw->filled(red, &drawn); }));
    // The values of the last pass, i = 5: position 5, 5 and size 100 + 5 by 50 + 5.
    EXPECT_EQ(drawn, (OrreryRect{5, 5, 105, 55}));
}

TEST_F(Wall, LockedWallDrawsOnlyAfterCommandsOrRedraw) {
    make();
    auto a = sub();
    const OrreryRect r{0, 0, 64, 36};
    a->MoveWnd(&r);
    settle_locked();
    const int base = g_draw->read(&gated_draw::presents);
    // Taken before the frame is sent. Checking Idle alone could succeed before the thread had even
    // woken; a sleep count above this one shows that it woke, worked and went back to sleep.
    const uint32_t sleeps = impl()->IdleSleeps();
    auto input = query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer);
    ASSERT_EQ(input->Receive(grey(64, 36, 100).get()), err::ok);
    ASSERT_TRUE(wait_until([&] { return impl()->IdleSleeps() > sleeps && impl()->Idle(); }));
    // Exactly one drawing for the new frame, checked only after the thread sleeps again so that an
    // extra one would have been counted.
    EXPECT_EQ(g_draw->read(&gated_draw::presents), base + 1);

    const uint32_t sleeps2 = impl()->IdleSleeps();
    wall_->Redraw();
    ASSERT_TRUE(wait_until([&] { return impl()->IdleSleeps() > sleeps2 && impl()->Idle(); }));
    EXPECT_EQ(g_draw->read(&gated_draw::presents), base + 2);

    int32_t locked = -1;
    wall_->GetLocked(&locked);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(wall_->SetLocked(2), err::invalid_argument);
    wall_->SetLocked(0);
    // The count stood at base + 2, so reaching base + 6 takes four more drawings with no command
    // behind them: the unlocked wall runs by itself again.
    ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) >= base + 6; }));
}

TEST_F(Wall, UnlockedWallPacesOnTheClock) {
    // Time stands still unless the test advances it. The source is installed before the wall
    // exists, so the render thread never paces on the real clock.
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    make();
    // The first drawing is not paced; the second waits for 33 ms of clock.
    ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) >= 2; }));
    const int at = g_draw->read(&gated_draw::presents);
    // Each pass advances 32 + 1 = 33 ms, one frame interval, and waits for the drawing that this
    // releases before moving the clock again.
    for (int step = 1; step <= 3; ++step) {
        clock.advance_ms(32);
        clock.advance_ms(1);
        ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) >= at + step; }));
    }
    // The loop shows only that enough drawings happened. This bound shows that 99 ms of clock
    // released no more than three.
    EXPECT_LE(g_draw->read(&gated_draw::presents), at + 3);
    // Released here and not in TearDown because the manual clock is a local and must outlive the
    // render thread that waits on it.
    wall_.reset();  // the stop flag ends a paced wait
}

TEST_F(Wall, SetRectResizesTheContextOnlyWhenTheSizeChanges) {
    OrreryRect zero{0, 0, 0, 0};
    make(0, zero);
    OrreryRect wall_rect;
    impl()->GetWndRect(impl(), &wall_rect);
    // Zero width and height are each raised to 1, so the wall never has an empty size.
    EXPECT_EQ(wall_rect, (OrreryRect{0, 0, 1, 1}));
    // Forgets any resize made during creation, so that only later SetRect calls are counted.
    g_draw->write(&gated_draw::set_rects, {});
    // Only the position differs from the current 1 x 1 rectangle, so the wall moves without the
    // context being resized.
    const OrreryRect same{10, 10, 1, 1};
    ASSERT_EQ(wall_->SetRect(&same), err::ok);
    EXPECT_TRUE(g_draw->read(&gated_draw::set_rects).empty());
    impl()->GetWndRect(impl(), &wall_rect);
    EXPECT_EQ(wall_rect, same);
    const OrreryRect bigger{0, 0, 320, 0};
    ASSERT_EQ(wall_->SetRect(&bigger), err::ok);
    // Read without waiting: the context has been resized by the time SetRect returns.
    const auto rects = g_draw->read(&gated_draw::set_rects);
    ASSERT_EQ(rects.size(), 1u);
    // The zero height became 1 before the rectangle reached the context.
    EXPECT_EQ(rects[0], (OrreryRect{0, 0, 320, 1}));
}

TEST_F(Wall, ReleaseRunsQueuedCommands) {
    make();
    auto a = sub();
    // Taken with the wall and sub-renderer alive but before the frame exists. The frame and its
    // buffer outlive the wall, so a final count below this one means that more objects went away
    // than the frame added.
    const int32_t baseline = CKplUnknown::GetLiveObjectCount();
    auto frame = grey(32, 18, 60);
    hold_render_thread();
    const OrreryRect r{0, 0, 32, 18};
    a->MoveWnd(&r);
    query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer)->Receive(frame.get());
    a.reset();
    // Kept because wall_ is emptied on the other thread. The object stays alive while the held
    // Present keeps the release from finishing.
    CWallRenderer* w = impl();
    std::atomic<bool> released{false};
    // Releasing waits for the render thread, which is still held, so it has to happen on a second
    // thread while this one lifts the hold and pumps messages.
    std::thread releaser([&] {
        wall_.reset();
        released = true;
    });
    // The held drawing ends once the stop flag is up: the thread then stops
    // without taking the queue, and teardown runs it.
    ASSERT_TRUE(wait_until([&] { return w->StopRequested(); }));
    EXPECT_EQ(w->QueuedCommands(), 3u);  // move, frame and the window's destroy
    g_draw->set_hold(false);
    // The message window is destroyed on this thread, which must pump.
    ASSERT_TRUE(wait_until([&] {
        window_test::pump();
        return released.load();
    }));
    releaser.join();
    // Every command and window let go of the frame.
    EXPECT_LT(CKplUnknown::GetLiveObjectCount(), baseline);
    void* raw = nullptr;
    EXPECT_EQ(frame->QueryInterface(IID_IKplUnknown, &raw), err::ok);
    // QueryInterface added one reference and Release returns what is left. The remaining 1 is the
    // local frame pointer, so neither a queued command nor a window still holds the frame.
    EXPECT_EQ(static_cast<IKplUnknown*>(raw)->Release(), 1u);
}

TEST_F(Wall, PresentAskingForAResetPausesUntilTheMessageWindowRecovers) {
    make();
    settle_locked();
    // A result that is neither ok nor a failure code, which the wall takes as a request to reset
    // the device.
    g_draw->write(&gated_draw::present_result, static_cast<ErrorCode>(1));
    g_draw->write(&gated_draw::device_state, 1);  // cannot recover yet
    const int base = g_draw->read(&gated_draw::presents);
    wall_->Redraw();
    win::msg m{};
    const auto recover_message = [&](uint32_t flags) {
        // The message number is both ends of the filter range, so no other message is seen or
        // removed.
        return win::peek_message(m, impl()->MessageWindow(), kWallRecoverMessage, kWallRecoverMessage, flags);
    };
    // Looks without removing, so the posted message is still in the queue for the check that
    // follows.
    ASSERT_TRUE(wait_until([&] { return recover_message(win::PM_NOREMOVE); }));
    ASSERT_TRUE(recover_message(win::PM_REMOVE));
    EXPECT_EQ(m.message, kWallRecoverMessage);
    EXPECT_EQ(m.window, impl()->MessageWindow());
    // One drawing asked for the reset and no other followed it.
    EXPECT_EQ(g_draw->read(&gated_draw::presents), base + 1);
    // Cleared before recovery runs; otherwise the first drawing after it would ask for a reset
    // again.
    g_draw->write(&gated_draw::present_result, err::ok);

    // Failed recovery: nothing is drawn, the timer retries every 100 ms.
    win::dispatch_message(m);
    const int queries = g_draw->read(&gated_draw::state_queries);
    wall_->Redraw();
    // The retry timer belongs to the message window on this thread, so nothing happens without
    // pumping. Four further queries show repeated retries, while the Redraw above must not lead to
    // a drawing.
    ASSERT_TRUE(wait_until([&] {
        window_test::pump();
        return g_draw->read(&gated_draw::state_queries) >= queries + 4;
    }));
    EXPECT_EQ(g_draw->read(&gated_draw::presents), base + 1);

    // The device comes back: the next retry resumes drawing.
    g_draw->write(&gated_draw::device_state, 0);
    // No further Redraw is sent; the recovery itself has to bring the drawing back.
    ASSERT_TRUE(wait_until([&] {
        window_test::pump();
        return g_draw->read(&gated_draw::presents) >= base + 2;
    }));
}

TEST_F(Wall, FlipWallTellsTheLostSinkOnceUntilRearmed) {
    make(2);
    auto flip = query<IWallRendererWin_FlipMode>(wall_.get(), IID_IWallRendererWin_FlipMode);
    ASSERT_TRUE(flip);
    lost_counter sink;
    flip->SetDeviceLostSink(&sink);
    settle_locked();
    g_draw->write(&gated_draw::present_result, err::failed);
    g_draw->write(&gated_draw::device_state, 3);
    wall_->Redraw();
    // Recovery and its timer run through this thread's messages, so each poll pumps before it
    // tests the condition.
    const auto pumped_until = [&](auto pred) {
        return wait_until([&] {
            window_test::pump();
            return pred();
        });
    };
    ASSERT_TRUE(pumped_until([&] { return sink.calls.load() == 1; }));
    const int queries = g_draw->read(&gated_draw::state_queries);
    // Waits for three more retries, which gives a repeated notification the chance to show up
    // before the count is checked.
    ASSERT_TRUE(pumped_until([&] { return g_draw->read(&gated_draw::state_queries) >= queries + 3; }));
    EXPECT_EQ(sink.calls.load(), 1);
    // Setting a sink rearms the notification, even when it is the same sink as before.
    flip->SetDeviceLostSink(&sink);
    ASSERT_TRUE(pumped_until([&] { return sink.calls.load() == 2; }));
}

TEST_F(Wall, TypesAndFlipModeAnswers) {
    for (int32_t type : {0, 1}) {
        make(type);
        // Starts non-null so that the check below can tell that a refused QueryInterface clears
        // the output.
        void* raw = reinterpret_cast<void*>(1);
        EXPECT_EQ(wall_->QueryInterface(IID_IWallRendererWin_FlipMode, &raw), err::no_interface);
        EXPECT_EQ(raw, nullptr);
        wall_.reset();
    }
    const OrreryRect r{0, 0, 64, 64};
    com_ptr<IWallRenderer> w;
    // Three different refusals: an unknown type and a missing output pointer are invalid
    // arguments, while a missing host window counts as a failure to create.
    EXPECT_EQ(CreateWallRenderer(host_, &r, 3, w.put()), err::invalid_argument);
    EXPECT_EQ(CreateWallRenderer(host_, &r, 0, nullptr), err::invalid_argument);
    EXPECT_EQ(CreateWallRenderer(nullptr, &r, 0, w.put()), err::failed);
    SetDirectDrawMakers(nullptr);  // no Direct3D here: flip mode cannot start
    EXPECT_EQ(CreateWallRenderer(host_, &r, 2, w.put()), err::failed);
    EXPECT_EQ(w.get(), nullptr);
}

TEST_F(Wall, FactorySlotBuildsAWall) {
    RegisterWallRendererElement();
    CreateArgs args;
    args.window = host_;
    args.rect = {0, 0, 320, 180};
    args.has_rect = true;
    // The wall is requested by an interface other than its main one, and this pointer holds the
    // only reference. As a local it is released before TearDown destroys the host window.
    com_ptr<IWallSnapshot> snapshot;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::WallRenderer, args, IID_IWallSnapshot,
                                                   reinterpret_cast<void**>(snapshot.put())),
              err::ok);
    // The first integer carries the wall type, so 3 is refused just as it is by
    // CreateWallRenderer.
    args.ints[0] = 3;
    com_ptr<IWallRenderer> bad;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::WallRenderer, args, IID_IWallRenderer,
                                                   reinterpret_cast<void**>(bad.put())),
              err::invalid_argument);
}

TEST_F(Wall, RenderMethodChangePausesDrawingAndCachesTheAnswer) {
    make();
    auto win_side = query<IWallRendererWin>(wall_.get(), IID_IWallRendererWin);
    int32_t method = -1;
    ASSERT_EQ(win_side->GetRenderMethod(&method), err::ok);
    EXPECT_EQ(method, 1);
    ASSERT_EQ(win_side->SetRenderMethod(1), err::ok);  // the cached one: nothing happens
    ASSERT_EQ(win_side->SetRenderMethod(0), err::ok);  // GDI
    win_side->GetRenderMethod(&method);
    EXPECT_EQ(method, 0);
    auto a = sub();
    int32_t kind = -1;
    uint64_t adapter = 77;
    // After the switch to GDI the sub-renderer reports kind 0 to its video source.
    query<IVideoAccelInput>(a.get(), IID_IVideoAccelInput)->QueryAccel(&kind, &adapter);
    EXPECT_EQ(kind, 0);
    // The pause is lifted: the unlocked wall keeps drawing, now through GDI.
    const uint32_t drawn = impl()->FramesDrawn();
    ASSERT_TRUE(wait_until([&] { return impl()->FramesDrawn() >= drawn + 3; }));
}

TEST_F(Wall, DisplayChangePausesWhileTheContextFollowsAndThenDrawsAgain) {
    make();
    settle_locked();
    const int base = g_draw->read(&gated_draw::presents);
    // On the message window's thread: the render thread is paused around the
    // context's display change, then the lifted pause leads to one drawing.
    win::send_message(impl()->MessageWindow(), win::WM_DISPLAYCHANGE, 32, 0);
    ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) >= base + 1; }));
    // Asleep again after that drawing (the thread is awake while it presents).
    ASSERT_TRUE(wait_until([&] { return impl()->Idle(); }));
    EXPECT_EQ(g_draw->read(&gated_draw::presents), base + 1);
    int32_t method = -1;
    query<IWallRendererWin>(wall_.get(), IID_IWallRendererWin)->GetRenderMethod(&method);
    EXPECT_EQ(method, 1);  // still Direct3D
}

TEST_F(Wall, BadArgumentsAreRefused) {
    make();
    com_ptr<IWallSubRenderer> s;
    EXPECT_EQ(wall_->CreateSubRenderer(2, s.put()), err::invalid_argument);
    EXPECT_EQ(wall_->CreateSubRenderer(0, nullptr), err::invalid_argument);
    // Left at its defaults, which means a null bitmap: with a valid position and a non-null
    // pointer, the bitmap check is still reached.
    RenderPicDesc desc;
    EXPECT_EQ(wall_->AddPic(3, 1, &desc), err::invalid_argument);
    EXPECT_EQ(wall_->AddPic(0, 1, nullptr), err::invalid_argument);
    EXPECT_EQ(wall_->AddPic(0, 1, &desc), err::invalid_argument);  // null bitmap
    EXPECT_EQ(wall_->SetBgClr(nullptr), err::invalid_argument);
    EXPECT_EQ(wall_->GetPic(0, 1, nullptr), err::invalid_argument);
    EXPECT_EQ(wall_->DelPic(-1, 1), err::invalid_argument);
    auto a = sub();
    auto video = query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer);
    EXPECT_EQ(video->SetAspectRatio(3), err::invalid_argument);
    EXPECT_EQ(video->Receive(nullptr), err::invalid_argument);
    auto win_side = query<IWallRendererWin>(wall_.get(), IID_IWallRendererWin);
    EXPECT_EQ(win_side->SetRenderMethod(2), err::invalid_argument);
    EXPECT_EQ(a->GetStyle(nullptr), err::invalid_argument);
}

TEST_F(Wall, SubRendererSlots) {
    make();
    auto a = sub();
    auto child = sub(a.get());
    // A child's rectangle is relative to its parent. With a at 10, 10 and the child at 20, 20
    // inside it, the child covers 30 to 80 on both axes of the wall.
    const OrreryRect ra{10, 10, 200, 100}, rc{20, 20, 50, 50};
    a->MoveWnd(&ra);
    child->MoveWnd(&rc);

    a->SetStyle(0xFF);
    int32_t style = 4;
    ASSERT_EQ(a->GetStyle(&style), err::ok);
    // Of 0xFF only the low three bits are kept, giving 7.
    EXPECT_EQ(style, 7);

    com_ptr<IKplUnknown> parent;
    ASSERT_EQ(a->GetParent(parent.put()), err::ok);
    // Two interface pointers to one object may differ in address, so the wall is first asked for
    // its IKplUnknown, the pointer that identifies it.
    auto wall_self = query<IKplUnknown>(wall_.get(), IID_IKplUnknown);
    EXPECT_EQ(parent.get(), wall_self.get());
    parent.reset();
    ASSERT_EQ(child->GetParent(parent.put()), err::ok);
    EXPECT_EQ(static_cast<void*>(parent.get()), static_cast<void*>(a.get()));

    struct hit_case {
        OrreryPoint point;
        IWallSubRenderer* expected;
    } cases[] = {
        {{50, 50}, child.get()},  // in the child (parent coordinates 10 + 20 + ...)
        {{15, 15}, a.get()},      // in a, outside its child
        {{300, 300}, nullptr},    // outside
    };
    for (const auto& c : cases) {
        com_ptr<IWallSubRenderer> hit;
        // Finding nothing is not an error: the call still returns ok and leaves a null result.
        ASSERT_EQ(a->HitTest(&c.point, hit.put()), err::ok);
        EXPECT_EQ(hit.get(), c.expected) << c.point.x << "," << c.point.y;
    }
    // A hidden window is no longer hit, even at a point that found it a moment ago.
    a->ShowWnd(0);
    com_ptr<IWallSubRenderer> hit;
    const OrreryPoint inside{15, 15};
    a->HitTest(&inside, hit.put());
    EXPECT_EQ(hit.get(), nullptr);
    // A point inside the 640 x 360 wall but outside its windows gives null; the wall itself is
    // never reported as a hit.
    const OrreryPoint root_only{600, 300};
    wall_->HitTest(&root_only, hit.put());
    EXPECT_EQ(hit.get(), nullptr);
}

TEST_F(Wall, LaterWindowIsOnTopAndNothingIsDrawnBeforeMove) {
    make();
    auto first = sub();
    auto second = sub();
    const OrreryColor c1{10, 200, 10, 255}, c2{10, 10, 200, 255};
    first->SetBgClr(&c1);
    second->SetBgClr(&c2);
    // Lets the thread work off the creations and colours and go to sleep, so that the absence of
    // fills below is not just a matter of timing.
    settle_locked();
    OrreryRect where;
    EXPECT_FALSE(g_draw->filled(c1, &where));
    EXPECT_FALSE(g_draw->filled(c2, &where));

    const OrreryRect r{0, 0, 320, 240};
    first->MoveWnd(&r);
    second->MoveWnd(&r);
    const OrreryPoint p{100, 100};
    com_ptr<IWallSubRenderer> hit;
    wall_->HitTest(&p, hit.put());
    // Both windows have the same rectangle, so only the z-order decides. The answer comes at once,
    // without waiting for the render thread.
    EXPECT_EQ(hit.get(), second.get());
    first->BringWndToTop();
    hit.reset();
    wall_->HitTest(&p, hit.put());
    EXPECT_EQ(hit.get(), first.get());
    // Fills are listed even when covered, so this shows that the moved window is drawn; the order
    // itself is checked by the hit tests.
    ASSERT_TRUE(wait_until([&] { return g_draw->filled(c1, &where); }));
}

TEST_F(Wall, SubRenderersKeepTheWallAliveAndFramesPassByReference) {
    make();
    auto a = sub();
    const OrreryRect r{0, 0, 64, 36};
    a->MoveWnd(&r);
    auto frame = grey(64, 36, 90);
    ASSERT_EQ(query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer)->Receive(frame.get()), err::ok);
    CWallRenderer* w = impl();
    EXPECT_EQ(w->GetFrame(a.get()).get(), frame.get());
    const uint8_t* data = GetFrameData(frame.get());
    ASSERT_TRUE(wait_until([&] {
        // Fetched before the guard is taken, because read() locks the same non-recursive mutex.
        recording_picture* p = g_draw->read(&gated_draw::last_picture);
        std::lock_guard<std::mutex> g(g_draw->lock);
        // Equal addresses show that the frame's pixels reached the picture without being copied on
        // the way.
        return p && p->last_data == data;
    }));

    uint32_t size[2];
    int32_t window[2];
    OrreryRect src, dst;
    query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer)->GetVideoLayout(size, &src, window, &dst);
    EXPECT_EQ(size[0], 64u);
    EXPECT_EQ(window[1], 36);

    wall_.reset();  // the sub-renderer still holds the wall
    com_ptr<IKplUnknown> parent;
    ASSERT_EQ(a->GetParent(parent.put()), err::ok);
    EXPECT_NE(parent.get(), nullptr);
    parent.reset();
    // Releases the wall too, as the sub-renderer held the last reference to it.
    a.reset();  // the last reference: window, then wall, go
    void* raw = nullptr;
    frame->QueryInterface(IID_IKplUnknown, &raw);
    // The count left after the probe is the local pointer alone, so the wall gave the frame back.
    EXPECT_EQ(static_cast<IKplUnknown*>(raw)->Release(), 1u);
}

// ---- application-share sub-renderers ------------------------------------------------

TEST_F(Wall, ASSubRendererAnswersItsInterfaces) {
    make();
    com_ptr<IWallSubRenderer> window;
    auto as = as_sub(&window);
    ASSERT_TRUE(as);
    EXPECT_EQ(query<IASInput>(window.get(), IID_IASInput).get(), static_cast<IASInput*>(as.get()));
    EXPECT_TRUE(query<IASInputGuard>(window.get(), IID_IASInputGuard));
    // An application-share window does not pretend to take video frames.
    EXPECT_FALSE(query<IVideoWallSubRenderer>(window.get(), IID_IVideoWallSubRenderer));
    auto guard = query<IASInputGuard>(window.get(), IID_IASInputGuard);
    EXPECT_EQ(guard->OnConnect(), err::ok);
    EXPECT_NE(guard->OnConnect(), err::ok);  // one upstream at a time
    EXPECT_EQ(guard->OnDisconnect(), err::ok);
    // An application-share window nests under a video one like any other.
    auto video = sub();
    com_ptr<IWallSubRenderer> nested;
    EXPECT_EQ(video->CreateSubRenderer(1, nested.put()), err::ok);
    com_ptr<IKplUnknown> parent;
    ASSERT_EQ(nested->GetParent(parent.put()), err::ok);
    EXPECT_EQ(static_cast<void*>(parent.get()), static_cast<void*>(video.get()));
}

TEST_F(Wall, ASFramesCursorsAndSettingsCoalesceAndBadInputChangesNothing) {
    make();
    com_ptr<IWallSubRenderer> window;
    auto as = as_sub(&window);
    const OrreryRect r{0, 0, 320, 180};
    window->MoveWnd(&r);
    hold_render_thread();

    // A cursor before any screen is checked, then dropped.
    EXPECT_EQ(as->ReceiveCursorData(as_test::make_cursor({}).get()), err::ok);
    EXPECT_EQ(impl()->QueuedCommands(), 0u);

    const auto red = as_test::solid_bgra(160, 90, 0, 0, 200);
    // Three screens in a row leave one queued command, so only the newest is drawn once the thread
    // resumes.
    for (int32_t id = 1; id <= 3; ++id)
        ASSERT_EQ(as->ReceiveASData(as_test::make_screen(160, 90, red, id).get()), err::ok);
    as_test::cursor_spec cursor;
    cursor.position = {40, 30};
    ASSERT_EQ(as->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    cursor.position = {50, 30};
    ASSERT_EQ(as->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    for (int i = 0; i < 2; ++i) {
        as->SetPresentMode(0, i);
        as->SetScaleFactor(1.0f);
        as->SetViewportOrg(i, i);
        as->ASPreferenceForVideoContent(i);
    }
    auto names = impl()->QueuedCommandNames();
    for (const char* name : {"CCmd_SetASFrame", "CCmd_SetASCursor", "CCmd_SetPresentMode", "CCmd_SetScaleFactor",
                             "CCmd_SetViewportOrg", "CCmd_ASPreferenceForVideoContent"})
        EXPECT_EQ(count_named(names, name), 1) << name;
    int32_t w = 0, h = 0;
    as->GetASFrameSize(&w, &h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 90);
    int32_t fitting = -1, overflowing = -1;
    as->GetPresentMode(&fitting, &overflowing);
    EXPECT_EQ(overflowing, 1);
    // Back to plain placement for the drawing checked at the end. It replaces the mode already
    // queued, and it runs before the queue length is recorded.
    as->SetPresentMode(0, 0);

    // Refused before anything changes: peer screens whose buffer is short or
    // whose rectangle leaves the picture, and malformed cursors.
    const size_t queued = impl()->QueuedCommands();
    // Each case spoils one property of an otherwise valid cursor. Mask rows hold one bit per pixel
    // padded to four bytes, so 33 pixels need 8 bytes a row and 4 are too few. The short masks and
    // colours lack a single byte: 63 of 64 and 1023 of 1024.
    struct bad_cursor {
        const char* what;
        as_test::cursor_spec spec;
    } bad_cursors[] = {
        {"stride below 4 x width", [] { as_test::cursor_spec c; c.stride = 60; return c; }()},
        {"depth 24", [] { as_test::cursor_spec c; c.depth = 24; return c; }()},
        {"short mask", [] { as_test::cursor_spec c; c.mask_bytes = 4 * 16 - 1; return c; }()},
        {"short colour", [] { as_test::cursor_spec c; c.color_bytes = 64 * 16 - 1; return c; }()},
        {"1 bit, width 33, 4 bytes a row",
         [] { as_test::cursor_spec c; c.depth = 1, c.width = 33, c.mask_bytes = c.color_bytes = 4 * 16; return c; }()},
    };
    for (const auto& c : bad_cursors)
        EXPECT_EQ(as->ReceiveCursorData(as_test::make_cursor(c.spec).get()), err::invalid_argument) << c.what;
    as_test::cursor_spec wide;
    wide.depth = 1, wide.width = 33, wide.mask_bytes = wide.color_bytes = 8 * 16;
    EXPECT_EQ(as->ReceiveCursorData(as_test::make_cursor(wide).get()), err::ok);  // 8 bytes a row suffice
    // A 160 x 90 screen with four bytes per pixel needs 57600 bytes; this buffer has 57599.
    EXPECT_EQ(as->ReceiveASData(as_test::make_screen(160, 90, std::vector<uint8_t>(160 * 90 * 4 - 1), 9).get()),
              err::invalid_argument);
    // The rectangle ends at 100 + 61 = 161, one column beyond the 160 wide picture.
    EXPECT_EQ(as->ReceiveASData(as_test::make_screen(160, 90, red, 9, 0, 0, OrreryRect{100, 0, 61, 90}).get()),
              err::invalid_argument);
    EXPECT_EQ(as->ReceiveASData(nullptr), err::invalid_argument);
    EXPECT_EQ(as->SetPresentMode(4, 0), err::invalid_argument);
    EXPECT_EQ(as->SetPresentMode(0, -1), err::invalid_argument);
    EXPECT_EQ(as->GetScaleFactor(nullptr), err::invalid_argument);
    EXPECT_EQ(impl()->QueuedCommands(), queued);  // only the good 1-bit cursor replaced its own
    EXPECT_EQ(count_named(impl()->QueuedCommandNames(), "CCmd_SetASCursor"), 1);

    // The live tree draws the screen centred, the cursor on it.
    g_draw->set_hold(false);
    OrreryRect drawn;
    ASSERT_TRUE(wait_until([&] { return g_draw->filled({200, 0, 0, 255}, &drawn); }));
    // Centred in the 320 x 180 window: (320 - 160) / 2 = 80 and (180 - 90) / 2 = 45.
    EXPECT_EQ(drawn, (OrreryRect{80, 45, 160, 90}));

    // ClearASData drops screen and cursor.
    as->ClearASData();
    // Preset to a value that cannot be a size, so a zero afterwards must have been written by the
    // call.
    w = h = -1;
    as->GetASFrameSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(impl()->GetASFrame(window.get()).get(), nullptr);
}

TEST_F(Wall, ASFollowCursorKeepsTheCursorInsideTheMarginsAndThePicture) {
    make();
    com_ptr<IWallSubRenderer> window;
    auto as = as_sub(&window);
    const OrreryRect r{0, 0, 400, 300};
    window->MoveWnd(&r);
    // Turns the 400 x 300 frame into an 800 x 600 picture, twice the window on each axis. The
    // viewport can therefore scroll up to 400 across and 300 down.
    as->SetScaleFactor(2.0f);
    as->SetFollowCursor(0x101);  // the low byte counts
    // A 400 x 300 frame of an 800 x 600 screen, shown at 800 x 600.
    ASSERT_EQ(
        as->ReceiveASData(as_test::make_screen(400, 300, as_test::solid_bgra(400, 300, 9, 9, 9), 1, 800, 600).get()),
        err::ok);
    // Sends a cursor and reads the resulting viewport at once, without waiting for a drawing.
    const auto viewport_after = [&](int32_t x, int32_t y) {
        as_test::cursor_spec c;
        c.position = {x, y};
        EXPECT_EQ(as->ReceiveCursorData(as_test::make_cursor(c).get()), err::ok);
        OrreryPoint v{-1, -1};
        impl()->GetViewportOrg(window.get(), &v);
        return v;
    };
    // The steps build on one another, since scrolling starts from the viewport the previous step
    // left. The 15 % margins are 60 and 45, so the inner view ends at 340 and 255. Cursor x 700
    // gives 700 - 340 = 360; x 799 would give 459 and is capped at 400.
    struct step {
        OrreryPoint cursor, viewport;
    } steps[] = {
        {{100, 100}, {0, 0}},      // inside the inner 70 %: no scroll
        {{700, 100}, {360, 0}},    // right of it: the cursor sits on the right margin
        {{799, 599}, {400, 300}},  // never past the picture's edges
        {{500, 400}, {400, 300}},  // back inside the margins
        {{0, 0}, {0, 0}},
    };
    for (const auto& s : steps) {
        const OrreryPoint v = viewport_after(s.cursor.x, s.cursor.y);
        EXPECT_EQ(v.x, s.viewport.x) << s.cursor.x << "," << s.cursor.y;
        EXPECT_EQ(v.y, s.viewport.y) << s.cursor.x << "," << s.cursor.y;
    }
    int32_t vx = -1, vy = -1;
    as->GetViewportOrg(&vx, &vy);  // from the layout
    EXPECT_EQ(vx, 0);
    viewport_after(700, 500);  // 500 - 210 of the inner view, less the 45 margin
    as->GetViewportOrg(&vx, &vy);
    EXPECT_EQ(vx, 360);
    EXPECT_EQ(vy, 245);

    // With an overflowing mode other than 0 nothing scrolls.
    as->SetPresentMode(0, 2);
    // A cursor at 0, 0 would scroll back to the corner if following were still in force, so an
    // unchanged viewport shows that it is not.
    const OrreryPoint v = viewport_after(0, 0);
    EXPECT_EQ(v.x, 360);
    EXPECT_EQ(v.y, 245);
    // Follow-cursor off: nothing scrolls either.
    as->SetPresentMode(0, 0);
    // The low byte is zero here, which turns following off although the whole value is not zero.
    as->SetFollowCursor(0x100);
    EXPECT_EQ(viewport_after(10, 10).x, 360);
}

TEST_F(Wall, ASPresenterPlacesReducedStreamsThroughTheDrawToCallback) {
    make();
    com_ptr<IWallSubRenderer> window;
    auto as = as_sub(&window);
    OrreryRect r{0, 0, 1920, 1080};
    window->MoveWnd(&r);
    as->SetPresentMode(3, 3);
    // Returns only the destination rectangle; the other outputs are required by the call but not
    // checked.
    const auto layout = [&] {
        uint32_t frame[2];
        int32_t win_size[2];
        OrreryRect src, dst;
        as->GetASLayout(frame, &src, win_size, &dst);
        return dst;
    };
    int32_t id = 0;
    // Sends a w x h stream of a 1920 x 1080 screen under a fresh id, so the presenter sees a
    // reduced picture of an unchanged source.
    const auto feed = [&](int32_t w, int32_t h) {
        ASSERT_EQ(
            as->ReceiveASData(as_test::make_screen(w, h, as_test::solid_bgra(w, h, 1, 2, 3), ++id, 1920, 1080).get()),
            err::ok);
    };
    feed(800, 600);
    // Shown at 960 x 720 and centred: (1920 - 960) / 2 = 480 and (1080 - 720) / 2 = 180.
    EXPECT_EQ(layout(), (OrreryRect{480, 180, 960, 720}));
    feed(200, 150);  // below 3/8 of the limit: half size at once
    // Half of the previous 960 x 720, centred again: (1920 - 480) / 2 = 720 and (1080 - 360) / 2 =
    // 360.
    EXPECT_EQ(layout(), (OrreryRect{720, 360, 480, 360}));
    r = {0, 0, 1280, 720};
    window->MoveWnd(&r);
    feed(1920, 1080);  // its own size does not fit: fitted
    // Scaled by 2/3 on both axes, the stream fills the smaller window exactly.
    EXPECT_EQ(layout(), (OrreryRect{0, 0, 1280, 720}));
}

TEST_F(Wall, ReleasingAnASSubRendererWhileTheWallDrawsLeavesNoCallback) {
    make();
    for (int round = 0; round < 20; ++round) {
        com_ptr<IWallSubRenderer> window;
        auto as = as_sub(&window);
        const OrreryRect r{0, 0, 320, 180};
        window->MoveWnd(&r);
        as->SetPresentMode(3, 3);
        ASSERT_EQ(as->ReceiveASData(as_test::make_screen(160, 90, as_test::solid_bgra(160, 90, 5, 5, 5)).get()),
                  err::ok);
        // Waiting for one more drawing makes sure the wall is drawing while this sub-renderer
        // exists, so its release overlaps with live work.
        const int presents = g_draw->read(&gated_draw::presents);
        ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) > presents; }));
        // At least one and not exactly one, because proxies from earlier rounds may still wait for
        // their window's destroy to run.
        EXPECT_GE(impl()->DrawToProxies(), 1u);
        as.reset();
        window.reset();  // the window's destroy is queued; the wall keeps drawing
    }
    const int presents = g_draw->read(&gated_draw::presents);
    ASSERT_TRUE(wait_until([&] { return g_draw->read(&gated_draw::presents) > presents + 2; }));
    // Once the live tree has run the destroys, the proxies go too.
    ASSERT_TRUE(wait_until([&] { return impl()->DrawToProxies() == 0; }));
    // A sub-renderer created and released at once, before the worker runs
    // anything, leaves nothing behind either.
    hold_render_thread();
    {
        com_ptr<IWallSubRenderer> window;
        auto as = as_sub(&window);
        as->SetPresentMode(3, 3);
    }
    // With the thread held, neither the creation nor the destroy has run, so the proxy of the
    // released sub-renderer is still there.
    EXPECT_EQ(impl()->DrawToProxies(), 1u);
    g_draw->set_hold(false);
    ASSERT_TRUE(wait_until([&] { return impl()->DrawToProxies() == 0; }));
}

// ---- framing --------------------------------------------------------------------------

// The video-processing library as framing sees it: records each framing
// request (its mode word and window rectangle) and answers with scripted
// source and destination rectangles.
struct framing_request {
    int32_t mode;
    OrreryRect window;
};
// Guards g_framing, which is filled from inside the library call and emptied by the test.
std::mutex g_framing_lock;
std::vector<framing_request> g_framing;

// Only the framing request in Control does anything; the remaining methods return fixed codes so
// that the object can stand in for the library.
class framing_vpp final : public ns_vpp::rvcIVpp {
public:
    int32_t Init(const ns_vpp::rvcVppInitParam*, void*) override { return 0; }
    int32_t Uninit() override { return 0; }
    int32_t Process(int32_t, const ns_util::rvcVppPicDesc*, const ns_util::rvcVppPicDesc*) override { return 1; }
    int32_t SetParam(int32_t, int32_t, void*) override { return 0; }
    int32_t SetParam(int32_t, void*) override { return 0; }
    int32_t GetParam(int32_t, int32_t, void*) override { return 1; }
    int32_t GetParam(int32_t, void*) override { return 1; }
    int32_t Control(int32_t code, void* a, void* b) override {
        if (code != 0x03000017) return 1;
        int32_t in[9];
        // The argument is read as nine integers, of which the window rectangle is taken from
        // positions 4 to 7 and the mode word from position 8.
        std::memcpy(in, a, sizeof in);
        {
            std::lock_guard<std::mutex> g(g_framing_lock);
            g_framing.push_back({in[8], {in[4], in[5], in[6], in[7]}});
        }
        // The source rectangle comes first, then the destination. The test expects these same
        // numbers back as framed_src and framed_dst.
        const int32_t out[8] = {10, 20, 300, 200, 5, 6, 100, 50};
        std::memcpy(b, out, sizeof out);
        return 0;
    }
};

bool make_framing_vpp(ns_vpp::rvcIVpp** out) {
    *out = new framing_vpp();
    return true;
}

std::vector<framing_request> take_framing() {
    std::lock_guard<std::mutex> g(g_framing_lock);
    // Takes the requests and leaves an empty list in one step under the lock, so each check sees
    // only what was asked since the previous one.
    return std::exchange(g_framing, {});
}

TEST_F(Wall, FramingModesAskTheLibraryAndResetWithoutFaces) {
    // Installed before the wall is made, so that its video processing is created with the
    // recording library.
    CVideoProcess::SetVppCreatorForTest(&make_framing_vpp);
    // Discards requests left in the global list, so the first count starts from zero.
    take_framing();
    make();
    auto a = sub();
    const OrreryRect window{0, 0, 320, 180};
    a->MoveWnd(&window);
    auto input = query<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer);
    auto advanced = query<IVideoRendererAdvanced>(a.get(), IID_IVideoRendererAdvanced);
    // Builds a 640 x 360 frame, optionally with a face list of the given size and the composed
    // mark. A list of 1004 bytes is long enough for framing; one of 1003 is not.
    const auto frame_with = [&](size_t face_bytes, bool composed) {
        auto f = grey(640, 360, 80);
        if (face_bytes) f->SetUnknown(key::video_faces, make_buffer(static_cast<uint32_t>(face_bytes)).get());
        if (composed) f->SetBool(key::video_composed, true);
        return f;
    };
    const auto layout = [&] {
        OrreryRect src, dst;
        impl()->GetVideoLayout(a.get(), &src, &dst);
        return std::make_pair(src, dst);
    };
    const OrreryRect framed_src{10, 20, 300, 200}, framed_dst{5, 6, 100, 50};

    struct mode_case {
        int32_t mode, word;
    } modes[] = {{1, 0}, {2, 1}};
    for (const auto& m : modes) {
        ASSERT_EQ(advanced->SetFramingMode(m.mode), err::ok);
        ASSERT_EQ(input->Receive(frame_with(1004, false).get()), err::ok);
        // Taken without waiting, so the library was asked before Receive returned. Exactly one
        // request covers both the mode change and the new frame.
        auto asked = take_framing();
        ASSERT_EQ(asked.size(), 1u) << m.mode;
        EXPECT_EQ(asked[0].mode, m.word);
        EXPECT_EQ(asked[0].window, window);
        EXPECT_EQ(layout().first, framed_src);
        EXPECT_EQ(layout().second, framed_dst);
    }

    // A move recomputes the framing for the new window.
    const OrreryRect moved{0, 0, 200, 100};
    // No new frame is sent: the frame already held is framed again for the 200 x 100 window.
    a->MoveWnd(&moved);
    auto asked = take_framing();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].window, moved);

    // A composed frame, no face list or a short one: no framing, the whole
    // frame stretched into the window.
    struct reset_case {
        const char* what;
        size_t face_bytes;
        bool composed;
    } resets[] = {{"composed", 1004, true}, {"no faces", 0, false}, {"short face list", 1003, false}};
    // The framing mode is still 2 from the loop above, so it is the frame alone that prevents
    // framing. The layout must also drop the rectangles of the earlier framing.
    for (const auto& r : resets) {
        ASSERT_EQ(input->Receive(frame_with(r.face_bytes, r.composed).get()), err::ok);
        EXPECT_TRUE(take_framing().empty()) << r.what;
        EXPECT_EQ(layout().first, (OrreryRect{0, 0, 640, 360})) << r.what;
        EXPECT_EQ(layout().second, moved) << r.what;
    }
    // Mode 0 frames nothing either.
    advanced->SetFramingMode(0);
    // This frame has a full face list and was framed under modes 1 and 2, so only the mode can be
    // the reason that nothing is asked.
    ASSERT_EQ(input->Receive(frame_with(1004, false).get()), err::ok);
    EXPECT_TRUE(take_framing().empty());
    int32_t mode = -1;
    advanced->GetFramingMode(&mode);
    EXPECT_EQ(mode, 0);
    // All three pointers refer to the same sub-renderer, so it is released only after the last of
    // them is reset.
    a.reset();
    input.reset();
    advanced.reset();
    // The creator is global and would otherwise carry over into later tests.
    CVideoProcess::SetVppCreatorForTest(nullptr);
}

}  // namespace
