// The application-sharing view on the headless window layer, with the
// screen-share module stand-in beside the program and a scripted Direct3D 11
// draw context: creation and its records (read by Python's struct module),
// failures, destruction, interfaces, geometry, frames, cursors, follow-cursor,
// device states and snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "compat/window/backend.h"
#include "compat/window/cursor.h"
#include "compat/window/focus.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/render/render_bitmaps.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/asview/as_view_support.h"
#include "tests/orrery/orrery/source/asview/kqr_fake_support.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/support/python.h"

using namespace Orrery;
using namespace asview_test;
namespace win = compat::win;

namespace {

constexpr int kViewer = fake_kqr_viewer_object;

// Two lower-case digits a byte, zero-padded, which is the form bytes.fromhex reads back in unpack;
// an empty record gives an empty string.
std::string hex(const uint8_t* bytes, uint32_t length) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Python's reading of recorded bytes with a struct format.
std::string unpack(const char* format, const fake_kqr_call& call) {
    // Format and bytes travel as arguments, not as program text, so nothing needs quoting.
    // struct.unpack raises unless the byte count matches the format exactly, so a record of the
    // wrong length fails the status check too.
    const auto r = test_support::run_python(
        "import struct, sys\n"
        "print(struct.unpack(sys.argv[1], bytes.fromhex(sys.argv[2])))\n",
        {format, hex(call.bytes, call.length)});
    EXPECT_EQ(r.status, 0) << r.err;
    // print ends its line with a newline, which has to go before the text can be compared with an
    // expected tuple.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// How many users the runtime slot of the capture loader has. A view must give its use back however
// it ends, so this is compared with 0 after failed creations and after each test.
int32_t loader_uses() { return COrreryRuntime::Instance().UseCount(RuntimeSlot::screen_capture_loader); }

class ASView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        window_test::ensure_class(kHostClass, &win::def_window_proc);
        RegisterASViewElement();
        CContent::Instance(0)->Init();
    }
    static void TearDownTestSuite() { CContent::Instance(0)->Uninit(); }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to call
        // through a null table.
        ASSERT_NE(fake_kqr::api(), nullptr) << "libkqrshare.so beside the program";
        fake_kqr::api()->reset();
        // Has to precede the creation of the view, which takes its draw context from these makers;
        // restore_draw puts the usual ones back.
        use_scripted_draw();
        host_ = win::create_window(0, kHostClass, u"host", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 1280, 720,
                                   nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        // The view goes while its parent still exists, then the pump delivers what is still
        // queued, and only then is the host destroyed. The two counts at the end are meaningful
        // only after all of that.
        view_.reset();
        window_test::pump();
        win::destroy_window(host_);
        restore_draw();
        EXPECT_EQ(fake_kqr::api()->live_objects(), 0);
        EXPECT_EQ(loader_uses(), 0);
    }
    // An ASSERT inside a helper returns from the helper alone, so a test whose make() failed still
    // carries on, with the failure recorded.
    void make(int32_t type = 0) {
        ASSERT_EQ(CreateASView(host_, type, &sink_, view_.put()), err::ok);
        // Drops slots 3 and 5 of the set-up, so a later look at the viewer shows only what the
        // test caused, for instance {6, 4, 1} after destruction.
        fake_kqr::api()->reset();  // the records after creation
    }
    void place(int32_t w, int32_t h) { ASSERT_EQ(view_->SetWindowRect(0, 0, w, h), err::ok); }
    // A solid picture of B 10, G 20, R 30, the colour that the window snapshot test looks for.
    com_ptr<IContainer> screen(int32_t w, int32_t h, int32_t ref_w = 0, int32_t ref_h = 0) {
        // Each a new picture (a repeated id without changes is a repeat).
        return as_test::make_screen(w, h, as_test::solid_bgra(w, h, 10, 20, 30), ++frame_id_, ref_w, ref_h);
    }

    win::hwnd host_ = nullptr;
    // The view gets this object's plain address. Members are destroyed in reverse order, so a sink
    // declared ahead of view_ outlives it.
    recording_sink sink_;
    com_ptr<IASView> view_;
    int32_t frame_id_ = 0;
};

// ---- creation and destruction --------------------------------------------------------

TEST_F(ASView, CreationSetsUpTheViewerWithItsTwoRecords) {
    // Called directly, since make() would throw away the very records this test reads.
    ASSERT_EQ(CreateASView(host_, 0, &sink_, view_.put()), err::ok);
    EXPECT_EQ(fake_kqr::slots(kViewer), (std::vector<int>{3, 5}));
    const auto first = fake_kqr::calls_of(kViewer, 3);
    const auto second = fake_kqr::calls_of(kViewer, 5);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // 4 + 8 + 8 + 4 + 8 bytes without padding. With natural alignment the same fields would take
    // 40, so the length alone shows that the record is packed.
    ASSERT_EQ(first[0].length, 32u);
    // {size, sharing sink, 0, 0, 444}, packed little-endian.
    const auto* sharing = static_cast<kqr_sharing_sink*>(impl(view_.get()));
    // The address wanted is that of the sharing-sink base inside the view, which under multiple
    // inheritance can differ from the address of the view itself; hence the static_cast before it
    // is turned into a number.
    const std::string want = "(32, " + std::to_string(reinterpret_cast<uintptr_t>(sharing)) + ", 0, 0, 444)";
    EXPECT_EQ(unpack("<IQQIQ", first[0]), want);
    // The first field is the record's own size again, two 4-byte integers.
    EXPECT_EQ(unpack("<ii", second[0]), "(8, 1234)");
}

TEST_F(ASView, SharingSinkAnswersItsIdsAndPassesEventsOn) {
    make();
    // Both known event ids answer 0 and hand their three arguments to the application's sink in
    // order; the unknown id must add no event, so two are counted after three firings.
    EXPECT_EQ(fake_kqr::api()->fire_sharing_event(0x10000, 1, 2, 3), 0);
    EXPECT_EQ(fake_kqr::api()->fire_sharing_event(0x10000003, 4, 5, 6), 0);
    EXPECT_EQ(fake_kqr::api()->fire_sharing_event(0x12345, 7, 8, 9), -2);  // not answered
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0], (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(sink_.events[1], (std::vector<intptr_t>{4, 5, 6}));
    CASView* v = impl(view_.get());
    void* out = nullptr;
    EXPECT_EQ(v->QueryKqrInterface(0x10001001, &out), 0);
    // Each id must yield the matching base of the view, not merely the view's address, because the
    // caller uses the pointer as that interface without converting it.
    EXPECT_EQ(out, static_cast<kqr_annotation_sink*>(v));
    EXPECT_EQ(v->QueryKqrInterface(0x10002002, &out), 0);
    EXPECT_EQ(out, static_cast<kqr_remote_control_sink*>(v));
    // The variable's own address is a recognisable value that is not null, so both clearing and
    // overwriting would show.
    out = &out;
    EXPECT_EQ(v->QueryKqrInterface(7, &out), static_cast<int32_t>(0xFFFFFFFF));
    EXPECT_EQ(out, &out);  // untouched
    // A counting pair would answer two different numbers. Here both answer 1, so what the module
    // gets back says nothing about how many references the view has.
    EXPECT_EQ(v->KqrAddRef(), 1u);
    EXPECT_EQ(v->KqrRelease(), 1u);
}

TEST_F(ASView, FailedCreationsLeaveNothingBehind) {
    struct failure {
        const char* what;
        int32_t create_result, null_viewer, slot3, slot5;
        std::vector<int> viewer_slots;  // what the viewer saw
    };
    // A viewer that exists is always wound down through 6, 4, 1, even when the creator itself
    // reported 5. A refused set-up adds the calls made up to the refusal, so a refused slot 3
    // never reaches slot 5. Without a viewer nothing is called.
    const failure cases[] = {
        {"creator fails", 5, 0, 0, 0, {6, 4, 1}},
        {"no viewer", 0, 1, 0, 0, {}},
        {"first set-up refused", 0, 0, 1, 0, {3, 6, 4, 1}},
        {"second set-up refused", 0, 0, 0, 1, {3, 5, 6, 4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the scripts and records of the row before, which would otherwise mix into this
        // one.
        fake_kqr::api()->reset();
        fake_kqr::api()->script_create(c.create_result, c.null_viewer);
        fake_kqr::api()->script(kViewer, 3, c.slot3);
        fake_kqr::api()->script(kViewer, 5, c.slot5);
        // Starts out as a non-null value, so the null expected below proves that the failing call
        // wrote it.
        IASView* out = reinterpret_cast<IASView*>(&out);
        EXPECT_EQ(CreateASView(host_, 0, &sink_, &out), err::failed);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(fake_kqr::slots(kViewer), c.viewer_slots);
        EXPECT_EQ(fake_kqr::api()->live_objects(), 0);
        EXPECT_EQ(loader_uses(), 0);
        // The child window must be gone as well, whichever step failed.
        EXPECT_TRUE(win::get_children(host_).empty());
    }
    fake_kqr::api()->reset();
}

TEST_F(ASView, BadArgumentsOfCreation) {
    IASView* out = nullptr;
    EXPECT_EQ(CreateASView(host_, 0, &sink_, nullptr), err::invalid_argument);
    // The types used in these tests run from 0 to 2; 3 and -1 are the nearest values outside.
    EXPECT_EQ(CreateASView(host_, 3, &sink_, &out), err::invalid_argument);
    EXPECT_EQ(CreateASView(host_, -1, &sink_, &out), err::invalid_argument);
    // A missing or dead window answers failed, unlike the invalid_argument for a bad type or a
    // null result pointer.
    EXPECT_EQ(CreateASView(nullptr, 0, &sink_, &out), err::failed);
    // A handle that was once valid, to show that creation looks further than a null check.
    win::hwnd gone = win::create_window(0, kHostClass, u"gone", win::WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    win::destroy_window(gone);
    EXPECT_EQ(CreateASView(gone, 0, &sink_, &out), err::failed);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ASView, ANewViewIsADisabledChildWindowOfOneByOne) {
    make();
    const win::hwnd w = impl(view_.get())->Window();
    ASSERT_TRUE(win::is_window(w));
    EXPECT_EQ(win::get_parent(w), host_);
    // Only these three bits are compared; other style bits may be set without failing the test.
    const auto style = static_cast<uint32_t>(win::get_window_long(w, win::GWL_STYLE));
    EXPECT_EQ(style & (win::WS_CHILD | win::WS_VISIBLE | win::WS_DISABLED),
              win::WS_CHILD | win::WS_VISIBLE | win::WS_DISABLED);
    EXPECT_EQ(win::get_prop(w, kASViewProp), 1);
    char name[80];
    // The class name carries the object's address, so each view has a window class of its own. It
    // is formatted here with the same %p, because what that prints depends on the C library.
    std::snprintf(name, sizeof name, "CASView_0x%p", static_cast<void*>(impl(view_.get())));
    EXPECT_EQ(win::get_class_name(w), name);
    win::window_class cls;
    ASSERT_TRUE(win::get_class_info(name, cls));
    EXPECT_EQ(cls.style, win::CS_DBLCLKS | win::CS_HREDRAW | win::CS_VREDRAW);
    EXPECT_EQ(cls.cursor, win::load_cursor(win::IDC_ARROW));
    // Both arrays start at values that differ from the expected answers, so the 0 for the frame
    // and the 1 x 1 for the window must have been written by the call.
    uint32_t frame[2] = {9, 9};
    int32_t window[2] = {0, 0};
    OrreryRect src, dst;
    ASSERT_EQ(view_->GetASLayout(frame, &src, window, &dst), err::ok);
    EXPECT_EQ(window[0], 1);
    EXPECT_EQ(window[1], 1);
    EXPECT_EQ(frame[0], 0u);
    EXPECT_EQ(view_->GetASLayout(nullptr, &src, window, &dst), err::invalid_argument);
}

TEST_F(ASView, DestructionDestroysTheWindowAndReleasesTheViewer) {
    make();
    const win::hwnd w = impl(view_.get())->Window();
    char name[80];
    std::snprintf(name, sizeof name, "CASView_0x%p", static_cast<void*>(impl(view_.get())));
    // The only reference, so the view is destroyed here, on the thread that owns its window.
    view_.reset();
    EXPECT_EQ(fake_kqr::slots(kViewer), (std::vector<int>{6, 4, 1}));
    EXPECT_FALSE(win::is_window(w));
    win::window_class cls;
    // The class has to be unregistered along with the window: a later view allocated at the same
    // address would want the same name.
    EXPECT_FALSE(win::get_class_info(name, cls));
}

TEST_F(ASView, LastReleaseOnAnotherThreadClosesTheWindowOnItsOwn) {
    make();
    const win::hwnd w = impl(view_.get())->Window();
    // detach gives up the reference without releasing it, leaving the release in the other thread
    // as the last one.
    IASView* raw = view_.detach();
    std::thread other([raw] { raw->Release(); });
    // The window's thread pumps until the other thread's close has come.
    while (win::is_window(w)) {
        win::msg m;
        if (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
        std::this_thread::yield();
    }
    // Joined only after the loop, since a thread blocked in join dispatches no messages, and a
    // close that needs this thread could then not finish.
    other.join();
    EXPECT_EQ(fake_kqr::slots(kViewer), (std::vector<int>{6, 4, 1}));
}

TEST_F(ASView, FactorySlotsMakeViews) {
    CreateArgs args;
    args.window = host_;
    args.pointers[0] = &sink_;
    com_ptr<IASView> a, b;
    // The first integer is the view type for the ASView slot. The same args serve all three calls,
    // so the 7 written next is still there for the last one, where it is refused.
    args.ints[0] = 1;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASView, args, IID_IASView, a.put_void()), err::ok);
    EXPECT_NE(a, nullptr);
    args.ints[0] = 7;  // slot 69 takes no type
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASViewDefaultType, args, IID_IASSnapshot,
                                                   b.put_void()),
              err::ok);
    EXPECT_NE(b, nullptr);
    com_ptr<IASView> c;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASView, args, IID_IASView, c.put_void()),
              err::invalid_argument);
}

TEST_F(ASView, InterfacesAreAnsweredByIid) {
    // The interfaces share one reference count, which is why every reference gained by
    // QueryInterface below can be given back through view_.
    make();
    const IID answered[] = {IID_IKplUnknown, IID_IASView,    IID_IASInput,   IID_IASViewExtension, IID_IASAnnoter,
                            IID_IASControl,  IID_IASViewWin, IID_IASSnapshot, IID_IASInputGuard};
    for (const IID& iid : answered) {
        void* out = nullptr;
        EXPECT_EQ(view_->QueryInterface(iid, &out), err::ok);
        EXPECT_NE(out, nullptr);
        view_->Release();
    }
    // An unknown id must clear the result, so it starts as something other than null.
    void* out = &out;
    EXPECT_EQ(view_->QueryInterface(IID_IVideoInput, &out), err::no_interface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(view_->QueryInterface(IID_IASView, nullptr), err::null_out);
    void* as_input = nullptr;
    view_->QueryInterface(IID_IASInput, &as_input);
    // Compared as raw addresses: a caller casts the void pointer straight to IASInput, so it has
    // to be exactly that base of the view.
    EXPECT_EQ(as_input, static_cast<void*>(static_cast<IASInput*>(view_.get())));
    view_->Release();
    auto guard = query<IASInputGuard>(view_.get(), IID_IASInputGuard);
    // The guard takes one connection at a time; the second attempt is refused and leaves the first
    // in place, so the disconnect still succeeds.
    EXPECT_EQ(guard->OnConnect(), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::already_connected);
    EXPECT_EQ(guard->OnDisconnect(), err::ok);
}

// ---- geometry ------------------------------------------------------------------------

TEST_F(ASView, SetWindowRectResizesOnlyOnANewSize) {
    make();
    // Taking the journal also empties it, so each call counts the "set rect" lines since the call
    // before.
    const auto set_rects = [] {
        int n = 0;
        for (const auto& line : render_fakes::take_journal()) n += line == "set rect";
        return n;
    };
    // Throws away what creation wrote.
    set_rects();
    view_->SetWindowRect(10, 20, 0, 0);  // the size stays 1 x 1
    EXPECT_EQ(set_rects(), 0);
    win::rect r;
    win::get_window_rect(impl(view_.get())->Window(), r);
    // The move happened although the zero size was ignored. The host stands at (0, 0), so the
    // child's position and its screen position are the same.
    EXPECT_EQ(r.left, 10);
    uint32_t frame[2];
    int32_t window[2];
    OrreryRect src, dst;
    view_->GetASLayout(frame, &src, window, &dst);
    EXPECT_EQ(window[0], 1);
    view_->SetWindowRect(5, 6, 640, 360);
    EXPECT_EQ(set_rects(), 1);
    view_->GetASLayout(frame, &src, window, &dst);
    EXPECT_EQ(window[0], 640);
    EXPECT_EQ(window[1], 360);
    view_->SetWindowRect(50, 60, 640, 360);  // a move alone
    EXPECT_EQ(set_rects(), 0);
}

TEST_F(ASView, PresentModesAreCheckedBeforeAnythingChanges) {
    make();
    EXPECT_EQ(view_->SetPresentMode(2, 1), err::ok);
    // The first value is good and the second is not. The pair read back below is still (2, 1), so
    // the good half was not stored on its own.
    EXPECT_EQ(view_->SetPresentMode(0, 4), err::invalid_argument);
    EXPECT_EQ(view_->SetPresentMode(-1, 0), err::invalid_argument);
    int32_t f = -1, o = -1;
    EXPECT_EQ(view_->GetPresentMode(&f, &o), err::ok);
    EXPECT_EQ(f, 2);
    EXPECT_EQ(o, 1);
    // Both results are optional here, unlike the single result of GetScaleFactor, where null is
    // refused.
    EXPECT_EQ(view_->GetPresentMode(nullptr, nullptr), err::ok);
    float s = 0;
    EXPECT_EQ(view_->GetScaleFactor(nullptr), err::invalid_argument);
    EXPECT_EQ(view_->GetScaleFactor(&s), err::ok);
    EXPECT_EQ(s, 1.0f);
    auto win_side = query<IASViewWin>(view_.get(), IID_IASViewWin);
    EXPECT_EQ(win_side->SetRenderMethod(2), err::invalid_argument);
    EXPECT_EQ(win_side->GetRenderMethod(nullptr), err::invalid_argument);
    int32_t accelerated = -1;
    EXPECT_EQ(win_side->GetRenderMethod(&accelerated), err::ok);
    // The scripted Direct3D context counts as accelerated; the GDI fallback further down answers
    // 0.
    EXPECT_EQ(accelerated, 1);
    EXPECT_EQ(view_->SetBgClr(nullptr), err::invalid_argument);
    EXPECT_EQ(view_->GetBgClr(nullptr), err::invalid_argument);
    EXPECT_EQ(view_->AddOverlayPic(1, nullptr), err::invalid_argument);
    RenderPicDesc desc;
    EXPECT_EQ(view_->AddUnderlayPic(1, &desc), err::invalid_argument);  // no bitmap
    EXPECT_EQ(view_->GetOverlayPic(1, nullptr), err::invalid_argument);
    // Both additions under id 1 were refused, so a well-formed question finds no picture.
    EXPECT_EQ(view_->GetOverlayPic(1, &desc), err::nothing);
}

// ---- frames and cursors --------------------------------------------------------------

TEST_F(ASView, InvalidScreenFramesChangeNothing) {
    make();
    place(640, 360);
    // 16383 bytes where 64 x 64 pixels of 4 bytes need 16384.
    auto short_buffer = as_test::make_screen(64, 64, std::vector<uint8_t>(64 * 64 * 4 - 1, 0));
    EXPECT_EQ(view_->ReceiveASData(short_buffer.get()), err::invalid_argument);
    // The rectangle is x, y, width, height: 32 + 64 ends at 96, beyond the 64 x 64 frame, in both
    // directions.
    auto outside = as_test::make_screen(64, 64, as_test::solid_bgra(64, 64, 1, 2, 3), 1, 0, 0,
                                        OrreryRect{32, 32, 64, 64});
    EXPECT_EQ(view_->ReceiveASData(outside.get()), err::invalid_argument);
    EXPECT_EQ(view_->ReceiveASData(nullptr), err::invalid_argument);
    int32_t w = -1, h = -1;
    view_->GetASFrameSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // A refused first frame must not be announced either, or the sink would hear of a size that
    // GetASFrameSize denies.
    EXPECT_TRUE(sink_.changes.empty());
}

TEST_F(ASView, InvalidCursorsAnswerFailed) {
    make();
    as_test::cursor_spec narrow_stride;
    // A 16-pixel row of 32-bit colour takes 64 bytes.
    narrow_stride.stride = 63;  // below 4 x 16
    as_test::cursor_spec depth24;
    depth24.depth = 24;
    as_test::cursor_spec short_mask;
    // 16 mask bits are 2 bytes, padded to a 4-byte row, so 16 rows need 64 bytes and this is one
    // less.
    short_mask.mask_bytes = 4 * 16 - 1;
    as_test::cursor_spec one_bit_33;  // rows of 8 bytes needed
    one_bit_33.depth = 1;
    one_bit_33.width = 33;
    // 33 bits need 5 bytes, padded to 8, so 16 rows take 128. The 64 given here would do for a
    // width of 32.
    one_bit_33.mask_bytes = 4 * 16;
    // The colour plane is long enough, which leaves the mask as the only thing wrong.
    one_bit_33.color_bytes = 8 * 16;
    for (const auto* c : {&narrow_stride, &depth24, &short_mask, &one_bit_33})
        EXPECT_EQ(view_->ReceiveCursorData(as_test::make_cursor(*c).get()), err::failed);
    // The same cursor with only its mask lengthened is accepted, so the mask was indeed the reason
    // for the refusal.
    one_bit_33.mask_bytes = 8 * 16;
    EXPECT_EQ(view_->ReceiveCursorData(as_test::make_cursor(one_bit_33).get()), err::ok);
    // A null cursor answers failed, whereas a null screen answers invalid_argument.
    EXPECT_EQ(view_->ReceiveCursorData(nullptr), err::failed);
}

TEST_F(ASView, SizeChangesAreReportedFromZeroOnTheFirstFrame) {
    make();
    place(640, 360);
    ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
    ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
    ASSERT_EQ(view_->ReceiveASData(screen(160, 100).get()), err::ok);
    // Three frames make two reports: 0 x 0 to 320 x 200, silence for the repeated size, then 320 x
    // 200 to 160 x 100.
    ASSERT_EQ(sink_.changes.size(), 2u);
    EXPECT_EQ(sink_.changes[0].old_w, 0u);
    EXPECT_EQ(sink_.changes[0].old_h, 0u);
    EXPECT_EQ(sink_.changes[0].new_w, 320u);
    EXPECT_EQ(sink_.changes[0].new_h, 200u);
    EXPECT_EQ(sink_.changes[1].old_w, 320u);
    EXPECT_EQ(sink_.changes[1].new_w, 160u);
    int32_t w = 0, h = 0;
    view_->GetASFrameSize(&w, &h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 100);
    // Clearing brings the frame size back to zero, as before the first frame.
    EXPECT_EQ(view_->ClearASData(), err::ok);
    view_->GetASFrameSize(&w, &h);
    EXPECT_EQ(w, 0);
}

// The worked example: scale 2, 1920 x 1080 frame and screen, 1280 x 720 view,
// cursor at (1200, 300) scrolls the viewport to (1312, 0).
TEST_F(ASView, FollowCursorKeepsTheCursorInsideTheMargins) {
    // A follow setting and an overflow mode, with the viewport origin they must lead to.
    struct follow_case {
        int32_t follow;
        int32_t overflowing;
        int32_t want_x, want_y;
    };
    // At scale 2 the cursor is at (2400, 600) in the enlarged picture. An origin of 1312 puts it
    // at column 1088 of the 1280, 192 short of the right edge; row 600 already fits in 720, so y
    // stays 0. Setting 2 does not scroll for this cursor, and 0x101 scrolls just as 1 does.
    const follow_case cases[] = {{1, 0, 1312, 0}, {2, 0, 0, 0}, {0x101, 0, 1312, 0}, {1, 2, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "follow " << c.follow << " overflowing " << c.overflowing);
        make();
        place(1280, 720);
        view_->SetScaleFactor(2.0f);
        view_->SetPresentMode(0, c.overflowing);
        // Set before the cursor arrives, since it is the cursor's arrival that moves the viewport.
        view_->SetFollowCursor(c.follow);
        ASSERT_EQ(view_->ReceiveASData(screen(1920, 1080).get()), err::ok);
        as_test::cursor_spec cursor;
        cursor.position = {1200, 300};
        ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
        OrreryPoint v;
        int32_t x = -1, y = -1;
        view_->GetViewportOrg(&x, &y);
        if (c.overflowing == 0) {
            EXPECT_EQ(x, c.want_x);
            EXPECT_EQ(y, c.want_y);
        } else {
            // A fitted frame has no viewport: the stored origin stays at 0.
            uint32_t frame[2];
            int32_t window[2];
            OrreryRect src, dst;
            view_->GetASLayout(frame, &src, window, &dst);
            // Frame and view are both 16:9, so the fitted picture fills the whole width whatever
            // the scale factor is.
            EXPECT_EQ(dst.width, 1280);
        }
        (void)v;
        // Each case needs a new view, or the origin scrolled to in one case would be the starting
        // point of the next.
        view_.reset();
    }
}

TEST_F(ASView, ACursorBeforeAnyFrameIsHeldAndPlacedLater) {
    make();
    place(1280, 720);
    view_->SetScaleFactor(2.0f);
    view_->SetFollowCursor(1);
    as_test::cursor_spec cursor;
    cursor.position = {1200, 300};
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    ASSERT_EQ(view_->ReceiveASData(screen(1920, 1080).get()), err::ok);
    int32_t x = -1, y = -1;
    view_->GetViewportOrg(&x, &y);
    // The frame's arrival does not act on the held cursor, so the origin has not moved.
    EXPECT_EQ(x, 0);  // nothing followed yet
    cursor.position = {1201, 300};
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    view_->GetViewportOrg(&x, &y);
    // One pixel further is two at scale 2: 2402 + 192 - 1280 = 1314.
    EXPECT_EQ(x, 1314);
}

TEST_F(ASView, AScreenWithoutItsSharersSizePlacesNoCursor) {
    make();
    place(640, 360);
    auto frame = screen(320, 200);
    // Overwrites the screen size in the finished frame with 0 x 0; there is then nothing to scale
    // the cursor's position by.
    SetContainerSizePairSigned(frame.get(), key::as_screen_size, 0, 0);
    ASSERT_EQ(view_->ReceiveASData(frame.get()), err::ok);
    as_test::cursor_spec cursor;
    EXPECT_EQ(view_->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    auto snapshot = query<IASSnapshot>(view_.get(), IID_IASSnapshot);
    HBITMAP with = nullptr;
    // Asking for the cursor is no error when it cannot be placed; the frame is still delivered.
    ASSERT_EQ(snapshot->SnapshotFrame(true, &with), err::ok);
    ASSERT_NE(with, nullptr);
    // The snapshot's bitmap belongs to the caller.
    compat::win::gdi::delete_object(with);
}

// ---- device states -------------------------------------------------------------------

TEST_F(ASView, ALostDeviceOffTheWindowThreadIsRecoveredByThePaint) {
    make();
    place(640, 360);
    render_fakes::fake_draw* draw = last_draw();
    ASSERT_NE(draw, nullptr);
    // Lets the paints still due from creation and resizing happen, then the update region and the
    // journal are emptied, so whatever appears afterwards comes from the frame.
    window_test::pump();
    win::validate_rect(impl(view_.get())->Window(), nullptr);
    render_fakes::take_journal();
    // The entries are answered one after another, and last_state once they have run out.
    draw->states = {2};  // lost once, then the recovery finds it well
    draw->last_state = 0;
    // The frame comes in on a thread that does not own the window. There the view may only ask for
    // a repaint; the device is recreated by the paint on the window's own thread.
    std::thread other([&] { EXPECT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok); });
    // Joined before anything is inspected, so the frame has been fully handled by then.
    other.join();
    win::rect update;
    EXPECT_TRUE(win::get_update_rect(impl(view_.get())->Window(), update));  // invalidated, nothing drawn
    EXPECT_EQ(render_fakes::take_journal(), std::vector<std::string>{});
    draw->states = {2, 2, 0};  // WM_PAINT: lost, recreated, well
    window_test::pump();
    const auto journal = render_fakes::take_journal();
    // Only the presence of the line matters, as the paint journals its drawing too.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "recreate device"), journal.end());
}

// A device that cannot draw now skips the frame; the next one draws.
TEST_F(ASView, ADeviceThatCannotDrawNowSkipsTheFrame) {
    make();
    place(640, 360);
    render_fakes::fake_draw* draw = last_draw();
    ASSERT_NE(draw, nullptr);
    draw->states = {1};
    draw->last_state = 1;
    render_fakes::take_journal();
    // The caller still gets ok: skipping a frame is not an error of the frame.
    ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
    EXPECT_EQ(draw->pictures, 0);  // nothing prepared
    // The device is well again, and the next frame carries a new id, so it counts as a new picture
    // and not as a repeat.
    draw->last_state = 0;
    ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
    EXPECT_GT(draw->pictures, 0);
}

// A flip-mode view where flip mode cannot start takes the smart context.
TEST_F(ASView, AFlipViewWithoutDirect3DFallsBackToGdi) {
    // Without makers there is no Direct3D context to be had. This must come before make(), because
    // the fallback is chosen at creation.
    SetDirectDrawMakers(nullptr);
    make(2);
    auto side = query<IASViewWin>(view_.get(), IID_IASViewWin);
    int32_t accelerated = -1;
    ASSERT_EQ(side->GetRenderMethod(&accelerated), err::ok);
    EXPECT_EQ(accelerated, 0);
}

// Runs once with a disabled view and once with an enabled one holding the focus, since the new
// window has to take over both properties from the old one.
TEST_F(ASView, ADeviceToRecreateRecreatesTheWindowOnce) {
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "enabled with the focus" : "disabled");
        make(2);
        place(640, 360);
        render_fakes::fake_draw* draw = last_draw();
        ASSERT_NE(draw, nullptr);
        const win::hwnd first = impl(view_.get())->Window();
        const int made = draws_made();
        if (interactive) {
            // A new view is disabled, and a disabled window is not meant to take the focus, so it
            // is enabled first.
            win::enable_window(first, true);
            auto side = query<IASViewWin>(view_.get(), IID_IASViewWin);
            ASSERT_EQ(side->SetFocus(), err::ok);
            ASSERT_EQ(win::get_focus(), first);
        }
        // State 3 asks for a new window. The frame itself is accepted, and the exchange takes
        // place while the messages are pumped.
        draw->last_state = 3;
        ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
        window_test::pump();
        const win::hwnd second = impl(view_.get())->Window();
        // The first window still exists when its handle is compared here only if the exchange
        // failed; the view must hold a different, living one.
        EXPECT_NE(second, first);
        EXPECT_FALSE(win::is_window(first));
        ASSERT_TRUE(win::is_window(second));
        EXPECT_EQ(win::get_parent(second), host_);
        EXPECT_EQ(win::is_window_enabled(second), interactive);
        EXPECT_EQ(win::get_focus() == second, interactive);
        EXPECT_EQ(win::get_prop(second, kASViewProp), 1);
        win::rect r;
        win::get_window_rect(second, r);
        EXPECT_EQ(r.width(), 640);
        // The smart context that replaced it draws; a state 3 now posts nothing.
        ASSERT_EQ(draws_made(), made + 1);
        last_draw()->last_state = 3;
        ASSERT_EQ(view_->ReceiveASData(screen(320, 200).get()), err::ok);
        window_test::pump();
        EXPECT_EQ(impl(view_.get())->Window(), second);
        view_.reset();
        EXPECT_FALSE(win::is_window(second));
    }
}

// ---- snapshots -----------------------------------------------------------------------

TEST_F(ASView, SnapshotsWithoutAFrameAnswerOne) {
    make();
    auto snapshot = query<IASSnapshot>(view_.get(), IID_IASSnapshot);
    // Not null to begin with, to show that the answer "nothing" also clears the result.
    HBITMAP out = reinterpret_cast<HBITMAP>(&out);
    EXPECT_EQ(snapshot->SnapshotFrame(false, &out), err::nothing);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(snapshot->SnapshotFrame(false, nullptr), err::invalid_argument);
}

// The frame at its own size, with the cursor drawn at its place or without.
TEST_F(ASView, SnapshotFrameShowsTheFrameAndOptionallyTheCursor) {
    make();
    place(200, 100);  // the snapshot does not depend on the view's layout
    view_->SetScaleFactor(3.0f);
    constexpr int32_t W = 64, H = 48;
    std::vector<uint8_t> pixels(static_cast<size_t>(W) * H * 4);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * W + x) * 4];
            // The largest values are 63 * 3 = 189 and 47 * 5 = 235, so nothing wraps. Neighbours
            // differ by 3 or 5, more than the tolerance of 2, so a picture shifted by a single
            // pixel is noticed.
            p[0] = static_cast<uint8_t>(x * 3), p[1] = static_cast<uint8_t>(y * 5), p[2] = 90, p[3] = 255;
        }
    ASSERT_EQ(view_->ReceiveASData(as_test::make_screen(W, H, pixels).get()), err::ok);
    as_test::cursor_spec cursor;  // opaque white 16 x 16 at (10, 10), the screen's own size
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);
    auto snapshot = query<IASSnapshot>(view_.get(), IID_IASSnapshot);
    for (bool with_cursor : {false, true}) {
        SCOPED_TRACE(with_cursor ? "with cursor" : "without cursor");
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(snapshot->SnapshotFrame(with_cursor, &bitmap), err::ok);
        OrrerySize s;
        uint8_t* bits = GetBitmapBits(bitmap, nullptr, &s, nullptr);
        ASSERT_NE(bits, nullptr);
        ASSERT_EQ(s.width, W);
        ASSERT_EQ(s.height, H);
        int wrong = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const uint8_t* got = bits + (static_cast<size_t>(y) * W + x) * 4;
                // The cursor covers columns and rows 10 to 25, unscaled, even though the view's
                // scale factor is 3.
                const bool in_cursor = with_cursor && x >= 10 && x < 26 && y >= 10 && y < 26;
                const uint8_t* want = &pixels[(static_cast<size_t>(y) * W + x) * 4];
                const uint8_t white[3] = {255, 255, 255};
                const uint8_t* w = in_cursor ? white : want;
                // Counts deviating channels rather than failing for each pixel; alpha is left out.
                for (int c = 0; c < 3; ++c) wrong += std::abs(got[c] - w[c]) > 2;
            }
        EXPECT_EQ(wrong, 0);
        // The bits are given back before the bitmap they came from is deleted.
        ReleaseBitmapBits(bits);
        compat::win::gdi::delete_object(bitmap);
    }
}

// ---- annotation geometry -------------------------------------------------------------

// The annotation engine is laid out over the picture's destination, with the
// scale from the sharer's source size to the window; a screen without a
// source size leaves the layout alone.
TEST_F(ASView, AnnotationFollowsTheLayout) {
    make();
    place(1280, 720);
    view_->SetPresentMode(2, 2);
    auto frame = screen(1920, 1080);
    SetContainerSizePairSigned(frame.get(), key::as_source_size, 3840, 2160);
    ASSERT_EQ(view_->ReceiveASData(frame.get()), err::ok);
    auto annoter = query<IASAnnoter>(view_.get(), IID_IASAnnoter);
    ASSERT_TRUE(annoter);
    // Starting annotation lays the engine out at once from the frame already shown, which accounts
    // for the first record.
    ASSERT_EQ(annoter->StartAnnotation(1, 0, nullptr, 0, 0, nullptr), annot_result::ok);
    const auto layouts = [] { return fake_kqr::calls_of(fake_kqr_engine_object, 10); };
    ASSERT_EQ(layouts().size(), 1u);
    const std::string window = std::to_string(reinterpret_cast<uintptr_t>(impl(view_.get())->Window()));
    // Window handle, destination rectangle, scale and one more 64-bit integer. 1280 / 3840 is a
    // third; the long decimal is that third rounded to float and widened to double.
    EXPECT_EQ(unpack("<Qiiiidq", layouts()[0]), "(" + window + ", 0, 0, 1280, 720, 0.3333333432674408, 0)");
    // A smaller window: the picture is fitted into {0, 60, 640, 360}.
    view_->SetWindowRect(0, 0, 640, 480);
    ASSERT_EQ(layouts().size(), 2u);
    EXPECT_EQ(unpack("<Qiiiidq", layouts()[1]),
              "(" + window + ", 0, 60, 640, 360, 0.1666666716337204, 0)");
    auto no_source = screen(960, 540);
    // With a source width of 0 there is no scale to compute, so no third layout may reach the
    // engine.
    SetContainerSizePairSigned(no_source.get(), key::as_source_size, 0, 0);
    ASSERT_EQ(view_->ReceiveASData(no_source.get()), err::ok);
    EXPECT_EQ(layouts().size(), 2u);
    // The interface's table reaches the engine; its reference is the view's.
    EXPECT_EQ(annoter->PassThrough1(0x1122334455667788), annot_result::ok);
    // The decimal form of 0x1122334455667788; all 64 bits must arrive, not just the lower half.
    EXPECT_EQ(unpack("<q", fake_kqr::calls_of(fake_kqr_engine_object, 15).at(0)), "(1234605616436508552,)");
    EXPECT_EQ(annoter->StopAnnotation(), annot_result::ok);
    // detach leaves the release to this line; its answer of 1 is the reference held by view_, as
    // both interfaces count together.
    EXPECT_EQ(annoter.detach()->Release(), 1u);  // the test's own reference stays
}

// The whole view as drawn: the background around the centred picture, and an
// overlay picture in the top left corner until it is removed.
TEST_F(ASView, SnapshotWindowShowsTheViewAsLaidOut) {
    make();
    place(128, 96);
    const OrreryColor bg{200, 100, 50, 255};
    view_->SetBgClr(&bg);
    ASSERT_EQ(view_->ReceiveASData(screen(64, 48).get()), err::ok);  // B 10, G 20, R 30
    std::vector<uint8_t> pic(16 * 16 * 4);
    // Bytes in the order B, G, R, A: a green that neither the background nor the screen comes
    // near.
    for (size_t i = 0; i < pic.size(); i += 4) pic[i] = 3, pic[i + 1] = 200, pic[i + 2] = 1, pic[i + 3] = 255;
    RenderPicDesc desc;
    desc.bitmap = CreateBitmapFromPackedPixels32(pic.data(), 16, 16);
    // The right and bottom edges are inclusive: 0 to 15 spans 16 pixels.
    desc.right = 15;
    desc.bottom = 15;
    ASSERT_EQ(view_->AddOverlayPic(7, &desc), err::ok);
    RenderPicDesc got_desc;
    EXPECT_EQ(view_->GetOverlayPic(7, &got_desc), err::ok);
    EXPECT_EQ(got_desc.right, 15);
    auto snapshot = query<IASSnapshot>(view_.get(), IID_IASSnapshot);
    EXPECT_EQ(snapshot->SnapshotWindow(nullptr), err::invalid_argument);
    // With the picture first, since the second round removes it for good.
    for (bool with_picture : {true, false}) {
        SCOPED_TRACE(with_picture ? "with the overlay picture" : "after its removal");
        if (!with_picture) {
            ASSERT_EQ(view_->DelOverlayPic(7), err::ok);
        }
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(snapshot->SnapshotWindow(&bitmap), err::ok);
        OrrerySize s;
        uint8_t* bits = GetBitmapBits(bitmap, nullptr, &s, nullptr);
        ASSERT_NE(bits, nullptr);
        ASSERT_EQ(s.width, 128);
        ASSERT_EQ(s.height, 96);
        int wrong = 0;
        for (int32_t y = 0; y < 96; ++y)
            for (int32_t x = 0; x < 128; ++x) {
                const uint8_t* got = bits + (static_cast<size_t>(y) * 128 + x) * 4;
                // 64 x 48 centred in 128 x 96 leaves 32 columns and 24 rows on each side, so it
                // covers columns 32 to 95 and rows 24 to 71.
                const bool inside = x >= 32 && x < 96 && y >= 24 && y < 72;
                const bool on_picture = with_picture && x < 16 && y < 16;
                uint8_t want[3] = {bg.b, bg.g, bg.r};
                if (inside) want[0] = 10, want[1] = 20, want[2] = 30;
                if (on_picture) want[0] = 3, want[1] = 200, want[2] = 1;
                for (int c = 0; c < 3; ++c) wrong += std::abs(got[c] - want[c]) > 2;
            }
        EXPECT_EQ(wrong, 0);
        ReleaseBitmapBits(bits);
        compat::win::gdi::delete_object(bitmap);
    }
    // Made by the test and therefore deleted by it, but not before the view has dropped the
    // overlay that refers to it.
    compat::win::gdi::delete_object(desc.bitmap);
}

}  // namespace
