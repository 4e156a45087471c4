// The host object against recording receivers, a recording main window and a
// recording sink: what start and stop sharing hand to the receivers, what the
// meeting client is told, and how parameters and window commands are checked.
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/if_vantor_impl.h"
#include "as/vantor/app/kqr_object.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "as/vantor/app/vn_receivers.h"
#include "as/vantor/server/servers/vn_server_thread.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "tests/as/vantor/app/control/host_doubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace host_doubles;

namespace {

// The work area is 40 pixels shorter than the monitor, so a size wrongly taken from it would show
// up: a 2560x1440 model has to give asproxy.size 2560x1440, not 2560x1400.
compat::win::display_model display(int w, int h) {
    compat::win::display_model m;
    compat::win::monitor_desc d;
    d.area = {0, 0, w, h};
    d.work = {0, 0, w, h - 40};
    m.monitors.push_back(d);
    return m;
}

// The bytes carry no terminator, so the length passed along is what ends the text: u"Room 4"
// becomes 12 bytes.
std::vector<uint8_t> u16_bytes(std::u16string_view s) {
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

std::vector<uint8_t> u32_bytes(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The receivers and the main window are put in place before init, and TearDown undoes these steps
// in reverse. The sink and the window are members of the fixture, so they are still alive while
// uninit runs. GoogleTest calls TearDown even when the assertion in SetUp fails, so uninit may
// follow an init that returned false.
class host_object : public ::testing::Test {
protected:
    void SetUp() override {
        install_receivers(true);
        host_set_main_window(&window_);
        host_ = new kqr_object<if_vantor_impl>();
        host_->add_ref();
        ASSERT_TRUE(host_->init(&sink_));
    }
    void TearDown() override {
        host_->uninit();
        host_->release();
        host_set_main_window(nullptr);
        install_receivers(false);
    }
    // Passes exactly the bytes given and their count, which lets a test offer data that is one
    // byte short or has no terminator.
    bool param(char key, const std::vector<uint8_t>& data) {
        return host_->set_param(static_cast<uint8_t>(key), data.data(), static_cast<uint32_t>(data.size()));
    }
    // Host messages run later on the worker thread: wait until one was seen.
    bool eventually(const std::string& line) {
        // Looks before it sleeps, so a line already in the journal costs no wait. 500 rounds of 10
        // ms bound the wait to about 5 seconds, after which a missing line fails the test instead
        // of hanging it.
        for (int i = 0; i < 500; ++i) {
            if (log().contains(line)) return true;
            compat::sleep_ms(10);
        }
        return false;
    }

    recording_sink sink_;
    recording_window window_;
    kqr_object<if_vantor_impl>* host_ = nullptr;
};

TEST_F(host_object, start_and_stop_reach_the_receivers_with_name_password_and_size) {
    // The model has to be in place before start_sharing, because the sizes handed to the receivers
    // are worked out during the start.
    compat::win::scoped_display_model model(display(2560, 1440));
    ASSERT_TRUE(param('0', u16_bytes(u"Meeting Room 4")));
    ASSERT_TRUE(param('2', u32_bytes(1)));
    const std::string password = "s3cret";
    ASSERT_TRUE(param('1', std::vector<uint8_t>(password.begin(), password.end())));

    // Bit 0 of the flags is clear in 2, so this start advertises and sends the receiver record; a
    // start with 1 does neither.
    ASSERT_TRUE(host_->start_sharing(2));
    EXPECT_TRUE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.start name=Meeting Room 4 password=s3cret flags=2"));
    EXPECT_TRUE(log().contains("asproxy.start name=Meeting Room 4"));
    EXPECT_TRUE(log().contains("asproxy.size 2560x1440"));
    // The proxy gets the display size as it is, while each side for airtune is held in a range,
    // 1600 to 1920 wide and 900 to 1080 high. Here 2560 comes down to 1920 and 1440 to 1080.
    EXPECT_TRUE(log().contains("airtune.size 1920x1080 max 1920x1080"));
    EXPECT_TRUE(log().contains("window.password s3cret"));
    EXPECT_TRUE(log().contains("window.content_sink set"));
    EXPECT_EQ(window_.content_sink.load(), host_->data_handler());

    EXPECT_EQ(sink_.last(sink_code::sharing_started).value, 0x1234u);
    EXPECT_TRUE(sink_.has(sink_code::start_result));
    const notification record = sink_.last(sink_code::receiver_record);
    // The size is asserted first because the next checks read at fixed offsets: the name at 128
    // and the password at 256. The password has the last 8 bytes, and "s3cret" with its NUL takes
    // 7 of them.
    ASSERT_EQ(record.data.size(), 264u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data.data()) + 128, "Meeting Room 4");
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data.data()) + 256, "s3cret");
    EXPECT_TRUE(host_->advertised());

    // A second start changes nothing.
    ASSERT_TRUE(host_->start_sharing(2));
    // count matches part of a line, so the name, password and flags that follow "airtune.start" in
    // the journal do not matter here.
    EXPECT_EQ(log().count("airtune.start"), 1u);

    ASSERT_TRUE(host_->stop_sharing());
    EXPECT_FALSE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.stop"));
    EXPECT_TRUE(log().contains("mirror.stop"));
    EXPECT_TRUE(log().contains("asproxy.stop"));
    EXPECT_TRUE(log().contains("window.content_sink none"));
    // The three stops above are in the journal when stop_sharing returns, but closing the players
    // and dropping the sessions are queued for the worker thread, so these lines have to be waited
    // for. Reason 4 is the one stop_sharing gives.
    EXPECT_TRUE(eventually("player.close_all 1"));
    EXPECT_TRUE(eventually("airtune.drop 4"));
    EXPECT_TRUE(eventually("asproxy.close 4"));
    // Stopping again while not sharing: true, nothing more happens.
    const std::size_t stops = log().count("airtune.stop");
    EXPECT_TRUE(host_->stop_sharing());
    EXPECT_EQ(log().count("airtune.stop"), stops);
}

// Stopping hides the main window when it is visible, and the instruction
// window in either case.
TEST_F(host_object, stop_sharing_hides_the_instruction_window_whether_or_not_the_window_is_visible) {
    struct visibility_case {
        bool visible;
        std::size_t main_hidden;
    };
    // Both cases run on one host and one journal. Window 2 is the main window and window 1 the
    // instruction window.
    for (const visibility_case c : {visibility_case{true, 1}, visibility_case{false, 0}}) {
        SCOPED_TRACE(c.visible ? "visible" : "hidden");
        window_.visible = c.visible;
        ASSERT_TRUE(host_->start_sharing(1));
        // Counted after the start and compared as differences, so lines left by the first case or
        // by the start itself are not taken for the work of this stop.
        const std::size_t main_before = log().count("window.show 2 off");
        const std::size_t instruction_before = log().count("window.show 1 off");
        ASSERT_TRUE(host_->stop_sharing());
        EXPECT_EQ(log().count("window.show 2 off") - main_before, c.main_hidden);
        EXPECT_EQ(log().count("window.show 1 off") - instruction_before, 1u);
    }
}

TEST_F(host_object, small_displays_give_the_minimum_size_and_flag_bit_0_does_not_advertise) {
    compat::win::scoped_display_model model(display(1280, 720));
    // Flag bit 0 is set, so no receiver record goes to the sink, yet airtune is still told
    // outright that it is not advertised. The display is below the minimum on both sides, so
    // 1280x720 is raised to 1600x900.
    ASSERT_TRUE(host_->start_sharing(1));
    EXPECT_TRUE(log().contains("airtune.size 1600x900 max 1600x900"));
    EXPECT_FALSE(sink_.has(sink_code::receiver_record));
    EXPECT_FALSE(host_->advertised());
    EXPECT_TRUE(log().contains("airtune.advertised 0"));
}

TEST_F(host_object, the_size_comes_from_the_largest_display_not_the_primary_one) {
    struct row {
        std::vector<std::pair<int, int>> monitors;  // the first is the primary one
        const char* proxy;
        const char* airtune;
    };
    // Width alone does not decide which display is largest: in the third row 1024x1200 has
    // 1,228,800 pixels against 921,600 for 1280x720, so the narrower one wins. Its sides are then
    // bounded separately for airtune, 1024 up to 1600 and 1200 down to 1080. The last row lies
    // inside both ranges and passes unchanged.
    const row rows[] = {
        {{{1280, 720}, {2560, 1440}}, "asproxy.size 2560x1440", "airtune.size 1920x1080 max 1920x1080"},
        {{{2560, 1440}, {1280, 720}}, "asproxy.size 2560x1440", "airtune.size 1920x1080 max 1920x1080"},
        {{{1280, 720}, {1024, 1200}}, "asproxy.size 1024x1200", "airtune.size 1600x1080 max 1600x1080"},
        {{{1280, 720}, {800, 600}}, "asproxy.size 1280x720", "airtune.size 1600x900 max 1600x900"},
        {{{1700, 1000}}, "asproxy.size 1700x1000", "airtune.size 1700x1000 max 1700x1000"},
    };
    for (const row& r : rows) {
        compat::win::display_model m;
        int x = 0;
        // Monitors stand side by side, and a rectangle holds edges rather than a size, so the
        // right edge is x + w. In the first row the second monitor spans 1280 to 3840; reading its
        // right edge as a width would give the wrong size.
        for (auto [w, h] : r.monitors) {
            compat::win::monitor_desc d;
            d.area = {x, 0, x + w, h};
            d.work = d.area;
            m.monitors.push_back(d);
            x += w;
        }
        compat::win::scoped_display_model model(m);
        SCOPED_TRACE(r.airtune);
        // The first two rows expect the same lines, so without clearing, the second could pass on
        // what the first one left behind.
        log().clear();
        ASSERT_TRUE(host_->start_sharing(1));
        EXPECT_TRUE(log().contains(r.proxy));
        EXPECT_TRUE(log().contains(r.airtune));
        // Sharing has to end before the next row, since a start while already sharing changes
        // nothing and would not read the new displays.
        ASSERT_TRUE(host_->stop_sharing());
    }
}

TEST_F(host_object, the_default_name_is_the_brand_and_the_user_and_the_pin_has_four_digits) {
    // rfind with position 0 can match only at the very front, which makes it a prefix test. The
    // rest of the name depends on the user running the test and is left unchecked.
    EXPECT_EQ(host_->receiver_name_utf8().rfind("KTX-", 0), 0u);
    const std::string pin = host_->pin();
    ASSERT_EQ(pin.size(), 4u);
    for (char c : pin) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST_F(host_object, a_refused_start_notification_undoes_the_start) {
    // The sink's answer counts: when it refuses the notification, start_sharing returns false and
    // stops the receivers again, so the caller need not call stop_sharing after a failed start.
    sink_.notify_answer = sink_unreachable;
    EXPECT_FALSE(host_->start_sharing(0));
    EXPECT_FALSE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.stop"));
    EXPECT_TRUE(log().contains("asproxy.stop"));
}

TEST_F(host_object, password_mode_2_draws_a_new_pin_for_each_session) {
    ASSERT_TRUE(param('2', u32_bytes(2)));
    ASSERT_TRUE(host_->start_sharing(0));
    // In password mode 2 the activation by event 101 draws the PIN. The same PIN has to arrive in
    // three places, or the user would be shown one that airtune does not accept: the notification
    // to the client, the host's own pin() and the password given to airtune.
    host_->on_event(101, 0, nullptr, 0);
    const notification pin = sink_.last(sink_code::new_pin);
    // Four digits and a NUL. The terminator is checked before the data is read as a C string
    // below.
    ASSERT_EQ(pin.data.size(), 5u);
    EXPECT_EQ(pin.data[4], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data.data())), host_->pin());
    EXPECT_TRUE(log().contains("airtune.password " + host_->pin()));
    EXPECT_TRUE(sink_.has(sink_code::first_activation));
    EXPECT_EQ(sink_.last(sink_code::video_active).value, 0u);

    // Ending the session reports it; a session of event 104 keeps the PIN.
    host_->on_event(106, 2, nullptr, 0);
    EXPECT_EQ(sink_.last(sink_code::video_inactive).value, 2u);
    // The count is taken before event 104 and must not move, which shows that this kind of session
    // gets no new password. Its video_active value is 1, where event 101 reports 0.
    const std::size_t pins = log().count("airtune.password");
    host_->on_event(104, 0, nullptr, 0);
    EXPECT_EQ(log().count("airtune.password"), pins);
    EXPECT_EQ(sink_.last(sink_code::video_active).value, 1u);
}

TEST_F(host_object, a_pin_shown_by_the_client_goes_out_with_a_terminator_of_our_own) {
    ASSERT_TRUE(param('2', u32_bytes(2)));
    ASSERT_TRUE(param('3', u32_bytes(1)));
    // The server's text has no terminator within its length: the notification
    // carries the four digits and one NUL, nothing read past the buffer.
    std::vector<uint8_t> digits = {'4', '7', '1', '1'};
    host_->on_event(118, 0, digits.data(), static_cast<uint32_t>(digits.size()));
    const notification shown = sink_.last(sink_code::show_pin);
    EXPECT_EQ(shown.data, (std::vector<uint8_t>{'4', '7', '1', '1', 0}));
    // A terminator inside the length ends the text there.
    std::vector<uint8_t> early = {'1', '2', 0, '9', '9'};
    host_->on_event(118, 0, early.data(), static_cast<uint32_t>(early.size()));
    EXPECT_EQ(sink_.last(sink_code::show_pin).data, (std::vector<uint8_t>{'1', '2', 0}));
}

TEST_F(host_object, parameters_outside_their_layout_are_refused) {
    struct row {
        char key;
        std::vector<uint8_t> data;
        bool expected;
    };
    std::vector<uint8_t> long_password(16, 'x');
    std::vector<uint8_t> strings(264, 0);
    std::vector<uint8_t> strings_too_long = strings;
    // The block has a u32 length at offset 128, right after the 128 bytes it speaks of, so 129 is
    // the smallest length that would reach beyond them.
    const uint32_t over = 129;
    std::memcpy(strings_too_long.data() + 128, &over, 4);
    const row rows[] = {
        {'2', u32_bytes(3), false},          // no such password mode
        {'2', {1, 0}, false},                // shorter than a u32
        {'2', u32_bytes(2), true},
        {'1', long_password, false},         // more than 15 characters
        {'1', std::vector<uint8_t>(15, 'y'), true},
        {'?', std::vector<uint8_t>(100, 0), false},  // shorter than 264 bytes
        {'?', strings_too_long, false},      // inner length above 128
        {'?', strings, true},
        {'4', std::vector<uint8_t>(8, 0), false},    // shorter than a rectangle
        {'>', {1}, false},                   // always false
        {'z', u32_bytes(0), false},          // unknown key
        {'7', {'a', 'b', 0}, true},
    };
    // The rows run in order on one host, so the values checked afterwards come from the accepted
    // rows: mode 2 from the third row and the 15 characters from the fifth.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(1, r.key) + " with " + std::to_string(r.data.size()) + " bytes");
        EXPECT_EQ(param(r.key, r.data), r.expected);
    }
    EXPECT_EQ(host_->password_mode(), 2);
    EXPECT_EQ(host_->pin(), std::string(15, 'y'));
    EXPECT_TRUE(log().contains("asproxy.strings 0 0"));
    // One line for three '?' rows: the short block and the one with the oversized inner length
    // were refused before the proxy heard of them.
    EXPECT_EQ(log().count("asproxy.strings"), 1u);
    EXPECT_FALSE(host_->set_param('2', nullptr, 0));
}

TEST_F(host_object, long_receiver_names_are_cut_to_63_characters) {
    // The limit counts UTF-8 bytes, not characters. The 80 characters take 160 bytes; 31 of them
    // fill 62, and the 32nd would need bytes 63 and 64, so the cut falls before it instead of
    // splitting it.
    std::u16string name(80, u'\u00e9');  // two UTF-8 bytes each
    ASSERT_TRUE(param('0', u16_bytes(name)));
    const std::string utf8 = host_->receiver_name_utf8();
    EXPECT_LE(utf8.size(), 63u);
    EXPECT_EQ(compat::utf8_to_utf16(utf8), std::u16string(31, u'\u00e9'));
}

TEST_F(host_object, window_commands_need_the_whole_block) {
    // The block holds the command as a u32 at offset 0, then x, y, width and height as four int32
    // from offset 8, and the window id at offset 32, which ends it at 36 bytes.
    uint8_t block[36] = {};
    const uint32_t create = 1;
    const int32_t placement[4] = {10, 20, 320, 240};
    std::memcpy(block, &create, 4);
    std::memcpy(block + 8, placement, sizeof placement);
    // With 35 bytes the id at the end would be incomplete, so the command is refused and, as the
    // next check shows, no window is made.
    EXPECT_FALSE(host_->window_command(block, 35));
    EXPECT_EQ(log().count("window.create"), 0u);
    ASSERT_TRUE(host_->window_command(block, 36));
    EXPECT_TRUE(log().contains("window.create 10,20 320x240"));
    int32_t id = 0;
    // The block is also the way back: create writes the id of the new window into its last four
    // bytes, which is why the whole block must be writable.
    std::memcpy(&id, block + 32, 4);
    EXPECT_EQ(id, 7);
    const uint32_t unknown = 9;
    std::memcpy(block, &unknown, 4);
    EXPECT_FALSE(host_->window_command(block, 36));
}

// Placements whose far edge does not fit 32 bits are refused before any
// window is made or moved; sound ones still go through.
TEST_F(host_object, window_commands_with_edges_beyond_32_bits_are_refused) {
    // The far edge is position plus size and can leave the 32-bit range at either end: INT32_MAX +
    // 100 is too large and INT32_MIN - 1 too small. INT32_MAX - 100 with width 100 ends exactly at
    // INT32_MAX and is taken. Signed overflow is undefined in C++, so the check cannot rely on a
    // wrapped 32-bit sum.
    struct row {
        uint32_t command;
        int32_t x, y, w, h;
        bool taken;
    } rows[] = {
        {1, INT32_MAX, 0, 100, 100, false},
        {6, 0, INT32_MAX, 100, 100, false},
        {1, INT32_MIN, 0, -1, 10, false},
        {6, 0, INT32_MIN, 10, -1, false},
        {1, INT32_MAX - 100, INT32_MIN, 100, 0, true},  // the edges just fit
        {6, -50, -60, 70, 80, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.command << " " << r.x << "," << r.y << " " << r.w << "x" << r.h);
        uint8_t block[36] = {};
        const int32_t placement[4] = {r.x, r.y, r.w, r.h};
        std::memcpy(block, &r.command, 4);
        std::memcpy(block + 8, placement, sizeof placement);
        // Command 6 reads the id to find the window to move, while command 1 writes the new id
        // over it.
        const int32_t id = 7;
        std::memcpy(block + 32, &id, 4);
        // The journal shows the placement for a create but only the id for a move, so the expected
        // line is built to suit the command.
        const std::string call = r.command == 1 ? "window.create " + std::to_string(r.x) + "," + std::to_string(r.y) +
                                                      " " + std::to_string(r.w) + "x" + std::to_string(r.h)
                                                : std::string("window.move 7");
        log().clear();
        EXPECT_EQ(host_->window_command(block, 36), r.taken);
        // Checked both ways: a taken command must reach the window, and a refused one must leave
        // no such call.
        EXPECT_EQ(log().contains(call), r.taken) << call;
    }
}

TEST_F(host_object, post_flag_advertises_on_the_worker_thread) {
    ASSERT_TRUE(host_->post_flag(true));
    EXPECT_TRUE(eventually("airtune.advertised 1"));
    // No wait is needed here: registering under the receiver name has to be in the journal by the
    // time the advertised line is seen.
    EXPECT_TRUE(log().contains("airtune.register " + host_->receiver_name_utf8()));
    ASSERT_TRUE(host_->post_flag(false));
    EXPECT_TRUE(eventually("airtune.withdraw"));
}

// The host reports itself as a current system, so its start gives every
// base-runtime thread (its worker too) the 500 ms idle interval.
TEST_F(host_object, init_sets_the_idle_interval_of_every_thread) {
    ASSERT_EQ(kqr_os_name_and_version(nullptr, 0), kqr_os_code_current);
    const auto threads = kpl::thread_mgr_t::instance()->registered();
    // Without this check an empty list would let the loop below pass without testing a single
    // thread.
    ASSERT_FALSE(threads.empty());
    for (const auto& t : threads) EXPECT_EQ(t->wait_interval_ms(), 500u);
}

// Stands outside the fixture because SetUp there installs the receivers. init succeeds without
// them, and the lack is reported only when sharing is started.
TEST(host_object_without_receivers, start_reports_honestly_that_the_receivers_are_missing) {
    install_receivers(false);
    recording_sink sink;
    auto* host = new kqr_object<if_vantor_impl>();
    host->add_ref();
    ASSERT_TRUE(host->init(&sink));
    EXPECT_FALSE(host->start_sharing(2));
    EXPECT_FALSE(host->sharing_active());
    const notification n = sink.last(sink_code::receivers_failed);
    ASSERT_EQ(n.code, sink_code::receivers_failed);
    // The payload is counted in bytes and holds UTF-16, so half its size is the number of units.
    // The comparison below includes one NUL, which is part of the length sent.
    std::u16string text(n.data.size() / 2, u'\0');
    std::memcpy(text.data(), n.data.data(), text.size() * 2);
    EXPECT_EQ(text, std::u16string(if_vantor_impl::receivers_missing_text()) + u'\0');
    EXPECT_FALSE(sink.has(sink_code::sharing_started));
    // Without receivers a stop returns false, unlike the stop of a host that has them but is not
    // sharing, which returns true.
    EXPECT_FALSE(host->stop_sharing());
    host->uninit();
    host->release();
}

TEST(host_object_query, answers_its_two_interfaces_with_a_reference) {
    auto* object = new kqr_object<if_vantor_impl>();
    void* out = nullptr;
    // A refused query leaves the output null and takes no reference, so the caller has nothing to
    // release.
    EXPECT_EQ(object->query(0x12345, &out), kqr_no_interface);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(object->query(iid_if_vantor, &out), 0u);
    // The output is a void pointer and carries no type, so it has to hold the address of the
    // if_vantor part itself; the cast gives that address for comparison.
    EXPECT_EQ(out, static_cast<if_vantor*>(object));
    ASSERT_EQ(object->query(iid_kqr_object, &out), 0u);
    // A new object starts with no references and each successful query adds one, so the two that
    // succeeded make 2. Each needs its own release, and the one that returns 0 is the last; the
    // object must not be used or deleted afterwards.
    EXPECT_EQ(object->count(), 2u);
    object->release();
    EXPECT_EQ(object->release(), 0u);
}

}  // namespace

// ------------------------------------------------------- the event table ---

namespace {

// The two lists are checked differently: the journal lines must appear but others may stand beside
// them, while the notifications must match exactly and in order. An empty line list is strict too
// and means that the journal stays empty.
struct event_step {
    uint32_t code;
    uint32_t type;
    std::vector<uint8_t> data;
    std::vector<std::string> lines;                    // journal lines the step leaves
    std::vector<std::pair<uint32_t, uint32_t>> notes;  // notifications it sends, in order
};

// Adds one UTF-16 NUL, two zero bytes, so u"Hello" becomes 12 bytes.
std::vector<uint8_t> u16z(std::u16string_view s) {
    std::vector<uint8_t> b = u16_bytes(s);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// Like the real servers, this one does its stop and its drop in steps it
// queues on the worker thread it was given.
class queuing_airtune final : public if_airtune_server, public kpl::ref_count_t<kpl::null_lock> {
public:
    // The thread is borrowed and not owned, so it has to outlive the server's last call to queue.
    explicit queuing_airtune(kpl::thread_wrapper_t* thread) : thread_(thread) {}
    bool start(const char*, const char*, const vn_server_init*) override { return true; }
    // Returns at once; the line reaches the journal only when the worker runs the queued step. A
    // missing line therefore means that the worker ended too early.
    void stop() override { queue("airtune.stopped"); }
    void drop_connections(int32_t reason) override { queue("airtune.dropped " + std::to_string(reason)); }
    void set_password(const char*) override {}
    bool update_name(const char*) override { return true; }
    bool unregister() override { return true; }
    void set_screen_sizes(int32_t, int32_t, int32_t, int32_t) override {}
    void set_advertised(bool) override {}
    void reset_room_size() override {}
    bool has_connections() override { return true; }

private:
    void queue(std::string line) {
        // The text is moved into the step because queue has returned by the time the step runs,
        // and a reference to its parameter would then dangle.
        vn_server_post(thread_, nullptr, [line = std::move(line)] { log().add(line); });
    }
    kpl::thread_wrapper_t* thread_;
};

// The rundown of a meeting client that died while sharing stops sharing and
// uninitialises at once: the steps stop_sharing queued, and the steps the
// servers queue from them, all run before the worker stops, so no server is
// left listening with connections that outlive the host.
TEST(host_object_rundown, uninit_right_after_stop_sharing_runs_every_queued_step_first) {
    install_receivers(true);
    // Takes the recording factory just installed and replaces only its airtune entry, so
    // install_receivers has to come first. The new factory is set before the host is made.
    vn_receiver_factory f = vn_receivers();
    f.airtune = [](kpl::thread_wrapper_t* thread) {
        return kpl::ref_auto_ptr<if_airtune_server>(new queuing_airtune(thread));
    };
    vn_set_receivers(f);
    compat::win::scoped_display_model model(display(1920, 1080));
    recording_sink sink;
    recording_window window;
    host_set_main_window(&window);
    auto* host = new kqr_object<if_vantor_impl>();
    host->add_ref();
    ASSERT_TRUE(host->init(&sink));
    ASSERT_TRUE(host->start_sharing(2));
    // Two levels of queueing meet here. The host queues the drop on the worker, and when that step
    // calls drop_connections(4) the server queues another one behind it. If uninit let the worker
    // finish only the steps already waiting, "airtune.dropped 4" would be missing.
    ASSERT_TRUE(host->stop_sharing());
    ASSERT_TRUE(host->uninit());
    // No waiting: uninit returned after the worker ran them.
    EXPECT_TRUE(log().contains("airtune.dropped 4"));
    EXPECT_TRUE(log().contains("airtune.stopped"));
    host->release();
    // The window is a local variable, so the global pointer to it is cleared before it goes out of
    // scope, and after the host is done with it.
    host_set_main_window(nullptr);
    install_receivers(false);
}

}  // namespace

TEST_F(host_object, every_server_event_has_its_reaction) {
    const std::vector<std::string> on = {"window.hide_password", "window.show 2 on", "window.show_video 0 on"};
    const std::vector<std::string> off = {"window.show 2 off", "window.show 1 off", "window.show_video 0 off"};
    // The steps form one sequence, and several depend on those before them. Notification 771 comes
    // only with the first activation, and event 105 after 112 does nothing because the video is
    // already off. Inserting or moving a step can change what later ones report.
    const std::vector<event_step> steps = {
        {100, 0, u16_bytes(u"Room 4"), {"window.title Room 4"}, {}},
        // Activations report the first one once, then video active (1 for 104).
        {101, 0, {}, on, {{771, 0}, {775, 0}}},
        {105, 0, {}, off, {{776, 0}}},
        {102, 0, {}, on, {{775, 0}}},
        {106, 1, {}, off, {{776, 1}}},
        {103, 0, {}, on, {{775, 0}}},
        {107, 2, {}, off, {{776, 2}}},
        {104, 0, {}, on, {{775, 1}}},
        {108, 1, {}, off, {{776, 1}}},
        {101, 0, {}, on, {{775, 0}}},
        {109, 2, {}, {"player.stop", "window.show 2 off", "window.show 1 off"}, {{776, 2}}},
        {101, 0, {}, on, {{775, 0}}},
        {110, 1, {}, off, {{776, 1}}},
        {101, 0, {}, on, {{775, 0}}},
        {111, 3, {}, off, {{776, 0}}},  // types other than 1 and 2 report 0
        {101, 0, {}, on, {{775, 0}}},
        {112, 1, {}, {"window.show 1 off", "window.show_video 0 off"}, {{776, 0}}},
        {105, 0, {}, {}, {}},  // nothing active: no change, nothing reported
        // Sessions dropped with reason 1 or 2 and the player reopened; type 1 goes to the proxy.
        {113, 2, {}, {"player.close_all 0", "airtune.drop 1", "mirror.drop 1"}, {}},
        {113, 3, {}, {"player.close_all 0", "airtune.drop 2", "mirror.drop 2"}, {}},
        {113, 1, {}, {"asproxy.close 1"}, {}},
        {115, 0, std::vector<uint8_t>(sizeof(main_window_info_text)), {"window.info_text"}, {}},
        {116, 5, u16z(u"Hello"), {"window.message 5 Hello"}, {}},
        {120, 0, {}, {"window.reset_frame_size"}, {}},
        {120, 1, {}, {"window.reset_frame_size", "player.stop"}, {}},
        {122, 0, {1, 2, 3}, {}, {{779, 0}}},
        {122, 0, {}, {}, {}},  // nothing to pass on
        {117, 0, {}, {}, {}},  // not in the table
    };
    for (const event_step& s : steps) {
        SCOPED_TRACE("event " + std::to_string(s.code) + " type " + std::to_string(s.type));
        log().clear();
        // The sink keeps its notifications across steps, so only those from this index on belong
        // to the current event.
        const std::size_t before = sink_.notifications().size();
        std::vector<uint8_t> data = s.data;
        // Event 100 takes its length in UTF-16 units, so the 12 bytes of "Room 4" are passed as 6;
        // the others take bytes. Passing bytes there would claim twice the text there is.
        EXPECT_EQ(host_->on_event(s.code, s.type, data.empty() ? nullptr : data.data(),
                                  static_cast<uint32_t>(data.size() / (s.code == 100 ? 2 : 1))),
                  0);
        for (const std::string& line : s.lines) EXPECT_TRUE(eventually(line)) << line;
        const std::vector<notification> all = sink_.notifications();
        std::vector<std::pair<uint32_t, uint32_t>> sent;
        for (std::size_t i = before; i < all.size(); ++i) sent.emplace_back(all[i].code, all[i].value);
        EXPECT_EQ(sent, s.notes);
        if (s.lines.empty()) {
            // Absence cannot be waited for, so the worker gets 20 ms to run anything the event
            // might have queued before the journal is checked to be empty.
            compat::sleep_ms(20);
            EXPECT_EQ(log().lines(), std::vector<std::string>());
        }
    }
    // The second event 122 had no data and sent nothing, so the last 779 is still the one with the
    // three bytes.
    EXPECT_EQ(sink_.last(779).data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(host_object, events_119_and_121_read_the_mode_and_keep_the_watchdog_alive) {
    ASSERT_TRUE(param('2', u32_bytes(2)));
    // -1 is no password mode, so a value left untouched would be noticed. Event 119 answers
    // through the caller's buffer, not through its return value.
    int32_t mode = -1;
    host_->on_event(119, 0, reinterpret_cast<uint8_t*>(&mode), 4);
    EXPECT_EQ(mode, 2);
    host_->on_event(119, 0, nullptr, 0);  // nowhere to write: nothing happens

    struct row {
        uint32_t type;
        int32_t counter;
    };
    // Again a sequence on one counter: type 1 sets it to 2, type 2 adds one unless it is 0, and
    // type 3 clears it. So 2, 3, 4, 0, and then type 2 leaves it at 0: it can prolong activity but
    // not begin it.
    const row rows[] = {
        {2, 0},  // counts up only above 0
        {1, 2},  // activity: the proxy hears 1, the counter is 2
        {2, 3},
        {2, 4},
        {3, 0},
        {2, 0},
    };
    for (const row& r : rows) {
        host_->on_event(121, r.type, nullptr, 0);
        EXPECT_EQ(host_->idle_counter(), r.counter) << "type " << r.type;
    }
    EXPECT_TRUE(eventually("asproxy.close 1"));
}

TEST_F(host_object, view_mode_window_commands_parameters_and_data_follow_their_tables) {
    compat::win::scoped_display_model model(display(1920, 1080));
    ASSERT_TRUE(host_->start_sharing(1));
    // View mode 3 while sharing drops the sessions with reason 3.
    log().clear();
    // Mode 3 drops the sessions only while sharing, which is why the test starts sharing first.
    // The drops run on the worker and are waited for.
    EXPECT_TRUE(host_->set_view_mode(3));
    EXPECT_TRUE(eventually("airtune.drop 3"));
    EXPECT_TRUE(eventually("mirror.drop 3"));
    EXPECT_TRUE(eventually("asproxy.close 3"));
    // Other modes without video shown: the password goes, and without the
    // instruction in front the answer is false.
    log().clear();
    EXPECT_FALSE(host_->set_view_mode(1));
    EXPECT_TRUE(log().contains("window.hide_password"));

    struct command_row {
        uint32_t command;
        int32_t id;
        bool result;
        std::vector<std::string> lines;
    };
    // The order within a row counts, as the journal is compared whole. Command 4 turns the video
    // off and removes the proxy's input before it detaches the window, so the input is gone while
    // the window is still attached.
    const command_row commands[] = {
        {3, 7, true, {"window.attach 7 on", "asproxy.add_input"}},
        {4, 7, true, {"window.show_video 7 off", "asproxy.remove_input", "window.attach 7 off"}},
        {3, 8, true, {"window.attach 8 on"}},  // no input for window 8: the proxy hears nothing
        {5, 7, true, {"window.destroy 7"}},
        {6, 7, true, {"window.move 7"}},
        {2, 7, false, {}},
    };
    for (const command_row& c : commands) {
        SCOPED_TRACE("command " + std::to_string(c.command) + " id " + std::to_string(c.id));
        log().clear();
        uint8_t block[36] = {};
        std::memcpy(block, &c.command, 4);
        std::memcpy(block + 32, &c.id, 4);
        EXPECT_EQ(host_->window_command(block, 36), c.result);
        EXPECT_EQ(log().lines(), c.lines);
    }

    struct param_row {
        char key;
        std::vector<uint8_t> data;
        bool result;
        std::vector<std::string> lines;
    };
    // Keys '5' and '6' pass their own character codes on as option numbers, 53 and 54. A value of
    // 33 for '5' also resets the room size, before the option is set, and 7 does not. The '<' rows
    // build on one another: the proxy runs since start_sharing, the first 0 stops it, the second
    // finds nothing to stop, and 1 starts it again.
    const param_row params[] = {
        {'5', u32_bytes(33), true, {"airtune.room_size", "window.option 53 33"}},
        {'5', u32_bytes(7), true, {"window.option 53 7"}},
        {'6', u32_bytes(9), true, {"window.option 54 9"}},
        {'8', u32_bytes(5), true, {"asproxy.value 5", "player.option 11"}},
        {'8', {5, 0}, true, {}},  // shorter than a u32: true, nothing read
        {'8', {}, true, {}},
        {'9', {1}, true, {}},
        {'9', {}, false, {}},
        {':', u16_bytes(u"Local\\map"), true, {}},
        {':', {0}, true, {}},  // below 2 bytes: back to the host's own mapping
        {':', {}, false, {}},
        {';', {6}, true, {"asproxy.flag 6"}},
        {';', {}, false, {}},
        {'=', {'o', 'k', 0}, true, {"asproxy.text 2 ok"}},
        {'=', {}, true, {}},  // nothing to pass on, still true
        {'<', {0}, true, {"asproxy.stop"}},
        {'<', {0}, true, {}},  // already stopped
        {'<', {1}, true, {"asproxy.start name=" + host_->receiver_name_utf8()}},
        {'<', {}, false, {}},
    };
    for (const param_row& p : params) {
        SCOPED_TRACE(std::string("key ") + p.key + " with " + std::to_string(p.data.size()) + " bytes");
        log().clear();
        EXPECT_EQ(host_->set_param(static_cast<uint8_t>(p.key), p.data.empty() ? nullptr : p.data.data(),
                                   static_cast<uint32_t>(p.data.size())),
                  p.result);
        // Compares the whole journal, so an empty list means that neither the receivers nor the
        // window heard anything, even where the answer is true.
        EXPECT_EQ(log().lines(), p.lines);
    }
    // The one-byte ':' row came after "Local\map" and undid it, so the host's own name is back:
    // the prefix followed by the process id, vantorasshm1234 for process 1234. Host and test share
    // one process, so getpid gives the same number to both.
    EXPECT_EQ(host_->data_handler()->video_mapping_name(), u"vantorasshm" + compat::utf8_to_utf16(std::to_string(getpid())));

    struct data_row {
        uint32_t type;
        std::vector<uint8_t> data;
        bool result;
        std::vector<std::string> lines;
    };
    // The type picks the proxy call, 1 for data and 2 for send, and the number in the line is the
    // byte count. Empty data is refused even for a type that exists.
    const data_row forwards[] = {
        {1, {1, 2, 3}, true, {"asproxy.data 3"}},
        {2, {1, 2, 3, 4}, true, {"asproxy.send 4"}},
        {3, {1}, false, {}},
        {1, {}, false, {}},
    };
    for (const data_row& d : forwards) {
        SCOPED_TRACE("forward type " + std::to_string(d.type));
        log().clear();
        EXPECT_EQ(host_->forward_data(d.type, d.data.empty() ? nullptr : d.data.data(),
                                      static_cast<uint32_t>(d.data.size())),
                  d.result);
        EXPECT_EQ(log().lines(), d.lines);
    }
    ASSERT_TRUE(host_->stop_sharing());
    // '<' only while sharing.
    uint8_t one = 1;
    EXPECT_FALSE(host_->set_param('<', &one, 1));
}

// The idle watchdog on the injected clock: timer B fires every 20,000 ms;
// a counter of 2 falls to 1, a counter of 1 drops the sessions with reason 4.
TEST(host_object_watchdog, drops_a_session_idle_for_a_whole_interval) {
    // Starts 1,000 ms ahead of the present tick count, so switching the clock source does not move
    // time backwards for the runtime.
    compat::manual_clock clock{kpl::get_ticks64() + 1000};
    compat::scoped_clock_source use{clock};
    install_receivers(true);
    recording_sink sink;
    auto* host = new kqr_object<if_vantor_impl>();
    host->add_ref();
    ASSERT_TRUE(host->init(&sink));
    // One loop turn of the worker: it runs due timers before the message.
    struct turn_msg final : kpl::msg_it {
        turn_msg() : kpl::msg_it(9000) {}
        void on_message() override {}
    };
    // Moves time in steps of 200 ms with one worker turn each, so pass(19000) makes 95 turns and a
    // due timer gets its turn close to its time. An ASSERT inside the lambda leaves only the
    // lambda, not the test.
    auto pass = [&](uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += 200) {
            clock.advance_ms(200);
            // Each turn sees the step: the timer thread's cached tick has
            // caught up with the clock.
            while (kpl::current_ticks() != kpl::get_ticks()) compat::sleep_ms(1);
            ASSERT_EQ(kpl::thread_wrapper_t::post_msg(host->worker(), new turn_msg()), 0);
        }
    };
    compat::win::scoped_display_model model(display(1920, 1080));
    ASSERT_TRUE(host->start_sharing(1));
    pass(200);  // the queued start of timer B has run
    host->on_event(121, 1, nullptr, 0);
    ASSERT_EQ(host->idle_counter(), 2);
    pass(19000);
    EXPECT_EQ(host->idle_counter(), 2);  // not yet a whole interval
    // Timer B is due about 20,000, 40,000 and 60,000 ms after its start, and the passes add up to
    // 21,000, 41,000 and 61,000, so these checks come about 1,000 ms after a firing. The first
    // takes the counter from 2 to 1. Event 121 of type 2 lifts it back to 2, so the second firing
    // again leaves 1, and the third reaches 0 and drops the sessions.
    pass(2000);
    EXPECT_EQ(host->idle_counter(), 1);
    EXPECT_EQ(log().count("airtune.drop"), 0u);
    host->on_event(121, 2, nullptr, 0);  // activity in time keeps it alive
    pass(20000);
    EXPECT_EQ(host->idle_counter(), 1);
    EXPECT_EQ(log().count("airtune.drop"), 0u);
    pass(20000);  // a whole interval without activity
    EXPECT_EQ(host->idle_counter(), 0);
    EXPECT_TRUE(log().contains("airtune.drop 4"));
    EXPECT_TRUE(log().contains("mirror.drop 4"));
    ASSERT_TRUE(host->stop_sharing());
    host->uninit();
    host->release();
    install_receivers(false);
}
