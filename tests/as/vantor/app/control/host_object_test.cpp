// The host object against recording receivers, a recording main window and a
// recording sink: what start and stop sharing hand to the receivers, what the
// meeting client is told, and how parameters and window commands are checked.
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/if_vantor_impl.h"
#include "as/vantor/app/kqr_object.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/thread.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "tests/as/vantor/app/control/host_doubles.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace host_doubles;

namespace {

compat::win::display_model display(int w, int h) {
    compat::win::display_model m;
    compat::win::monitor_desc d;
    d.area = {0, 0, w, h};
    d.work = {0, 0, w, h - 40};
    m.monitors.push_back(d);
    return m;
}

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
    bool param(char key, const std::vector<uint8_t>& data) {
        return host_->set_param(static_cast<uint8_t>(key), data.data(), static_cast<uint32_t>(data.size()));
    }
    // Host messages run later on the worker thread: wait until one was seen.
    bool eventually(const std::string& line) {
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
    compat::win::scoped_display_model model(display(2560, 1440));
    ASSERT_TRUE(param('0', u16_bytes(u"Meeting Room 4")));
    ASSERT_TRUE(param('2', u32_bytes(1)));
    const std::string password = "s3cret";
    ASSERT_TRUE(param('1', std::vector<uint8_t>(password.begin(), password.end())));

    ASSERT_TRUE(host_->start_sharing(2));
    EXPECT_TRUE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.start name=Meeting Room 4 password=s3cret flags=2"));
    EXPECT_TRUE(log().contains("asproxy.start name=Meeting Room 4"));
    EXPECT_TRUE(log().contains("asproxy.size 2560x1440"));
    EXPECT_TRUE(log().contains("airtune.size 1920x1080 max 1920x1080"));
    EXPECT_TRUE(log().contains("window.password s3cret"));
    EXPECT_TRUE(log().contains("window.content_sink set"));
    EXPECT_EQ(window_.content_sink, host_->data_handler());

    EXPECT_EQ(sink_.last(sink_code::sharing_started).value, 0x1234u);
    EXPECT_TRUE(sink_.has(sink_code::start_result));
    const notification record = sink_.last(sink_code::receiver_record);
    ASSERT_EQ(record.data.size(), 264u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data.data()) + 128, "Meeting Room 4");
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data.data()) + 256, "s3cret");
    EXPECT_TRUE(host_->advertised());

    // A second start changes nothing.
    ASSERT_TRUE(host_->start_sharing(2));
    EXPECT_EQ(log().count("airtune.start"), 1u);

    ASSERT_TRUE(host_->stop_sharing());
    EXPECT_FALSE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.stop"));
    EXPECT_TRUE(log().contains("mirror.stop"));
    EXPECT_TRUE(log().contains("asproxy.stop"));
    EXPECT_TRUE(log().contains("window.content_sink none"));
    EXPECT_TRUE(eventually("player.close_all 1"));
    EXPECT_TRUE(eventually("airtune.drop 4"));
    EXPECT_TRUE(eventually("asproxy.close 4"));
    // Stopping again while not sharing: true, nothing more happens.
    const std::size_t stops = log().count("airtune.stop");
    EXPECT_TRUE(host_->stop_sharing());
    EXPECT_EQ(log().count("airtune.stop"), stops);
}

TEST_F(host_object, small_displays_give_the_minimum_size_and_flag_bit_0_does_not_advertise) {
    compat::win::scoped_display_model model(display(1280, 720));
    ASSERT_TRUE(host_->start_sharing(1));
    EXPECT_TRUE(log().contains("airtune.size 1600x900 max 1600x900"));
    EXPECT_FALSE(sink_.has(sink_code::receiver_record));
    EXPECT_FALSE(host_->advertised());
    EXPECT_TRUE(log().contains("airtune.advertised 0"));
}

TEST_F(host_object, the_default_name_is_the_brand_and_the_user_and_the_pin_has_four_digits) {
    EXPECT_EQ(host_->receiver_name_utf8().rfind("KTX-", 0), 0u);
    const std::string pin = host_->pin();
    ASSERT_EQ(pin.size(), 4u);
    for (char c : pin) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST_F(host_object, a_refused_start_notification_undoes_the_start) {
    sink_.notify_answer = sink_unreachable;
    EXPECT_FALSE(host_->start_sharing(0));
    EXPECT_FALSE(host_->sharing_active());
    EXPECT_TRUE(log().contains("airtune.stop"));
    EXPECT_TRUE(log().contains("asproxy.stop"));
}

TEST_F(host_object, password_mode_2_draws_a_new_pin_for_each_session) {
    ASSERT_TRUE(param('2', u32_bytes(2)));
    ASSERT_TRUE(host_->start_sharing(0));
    host_->on_event(101, 0, nullptr, 0);
    const notification pin = sink_.last(sink_code::new_pin);
    ASSERT_EQ(pin.data.size(), 5u);
    EXPECT_EQ(pin.data[4], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data.data())), host_->pin());
    EXPECT_TRUE(log().contains("airtune.password " + host_->pin()));
    EXPECT_TRUE(sink_.has(sink_code::first_activation));
    EXPECT_EQ(sink_.last(sink_code::video_active).value, 0u);

    // Ending the session reports it; a session of event 104 keeps the PIN.
    host_->on_event(106, 2, nullptr, 0);
    EXPECT_EQ(sink_.last(sink_code::video_inactive).value, 2u);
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
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(1, r.key) + " with " + std::to_string(r.data.size()) + " bytes");
        EXPECT_EQ(param(r.key, r.data), r.expected);
    }
    EXPECT_EQ(host_->password_mode(), 2);
    EXPECT_EQ(host_->pin(), std::string(15, 'y'));
    EXPECT_TRUE(log().contains("asproxy.strings 0 0"));
    EXPECT_EQ(log().count("asproxy.strings"), 1u);
    EXPECT_FALSE(host_->set_param('2', nullptr, 0));
}

TEST_F(host_object, long_receiver_names_are_cut_to_63_characters) {
    std::u16string name(80, u'\u00e9');  // two UTF-8 bytes each
    ASSERT_TRUE(param('0', u16_bytes(name)));
    const std::string utf8 = host_->receiver_name_utf8();
    EXPECT_LE(utf8.size(), 63u);
    EXPECT_EQ(compat::utf8_to_utf16(utf8), std::u16string(31, u'\u00e9'));
}

TEST_F(host_object, window_commands_need_the_whole_block) {
    uint8_t block[36] = {};
    const uint32_t create = 1;
    const int32_t placement[4] = {10, 20, 320, 240};
    std::memcpy(block, &create, 4);
    std::memcpy(block + 8, placement, sizeof placement);
    EXPECT_FALSE(host_->window_command(block, 35));
    EXPECT_EQ(log().count("window.create"), 0u);
    ASSERT_TRUE(host_->window_command(block, 36));
    EXPECT_TRUE(log().contains("window.create 10,20 320x240"));
    int32_t id = 0;
    std::memcpy(&id, block + 32, 4);
    EXPECT_EQ(id, 7);
    const uint32_t unknown = 9;
    std::memcpy(block, &unknown, 4);
    EXPECT_FALSE(host_->window_command(block, 36));
}

TEST_F(host_object, post_flag_advertises_on_the_worker_thread) {
    ASSERT_TRUE(host_->post_flag(true));
    EXPECT_TRUE(eventually("airtune.advertised 1"));
    EXPECT_TRUE(log().contains("airtune.register " + host_->receiver_name_utf8()));
    ASSERT_TRUE(host_->post_flag(false));
    EXPECT_TRUE(eventually("airtune.withdraw"));
}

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
    std::u16string text(n.data.size() / 2, u'\0');
    std::memcpy(text.data(), n.data.data(), text.size() * 2);
    EXPECT_EQ(text, std::u16string(if_vantor_impl::receivers_missing_text()) + u'\0');
    EXPECT_FALSE(sink.has(sink_code::sharing_started));
    EXPECT_FALSE(host->stop_sharing());
    host->uninit();
    host->release();
}

TEST(host_object_query, answers_its_two_interfaces_with_a_reference) {
    auto* object = new kqr_object<if_vantor_impl>();
    void* out = nullptr;
    EXPECT_EQ(object->query(0x12345, &out), kqr_no_interface);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(object->query(iid_if_vantor, &out), 0u);
    EXPECT_EQ(out, static_cast<if_vantor*>(object));
    ASSERT_EQ(object->query(iid_kqr_object, &out), 0u);
    EXPECT_EQ(object->count(), 2u);
    object->release();
    EXPECT_EQ(object->release(), 0u);
}

}  // namespace
