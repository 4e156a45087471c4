/*
 * Implements doubles that record what the host object asks of them and answer with fixed or
 * settable values. The receivers and the window write text lines to one process-wide journal,
 * while each sink keeps its own copies of the data and notifications it was sent.
 * install_receivers() clears the journal and registers factories through which the receiver
 * doubles are made. The journal and the sink lock around each access and hand out copies, so a
 * test can read them while other threads record. Frames are real containers whose memory buffers
 * are filled from given pixels.
 */
#include "tests/as/vantor/app/control/host_doubles.h"
#include "orrery/orrery/source/core/frame_attributes.h"

#include <algorithm>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/text/utf16.h"

#include <gtest/gtest.h>

#include <cstring>

namespace host_doubles {

void journal::add(std::string line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(std::move(line));
}
std::vector<std::string> journal::lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
}
// Compares whole lines, so the text must match the logged format exactly; count() is the one that
// takes a beginning.
bool journal::contains(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
        if (l == line) return true;
    return false;
}
std::size_t journal::count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    // rfind from position 0 can match only at the start of the line. The prefix "airtune.st"
    // counts both "airtune.start ..." and "airtune.stop".
    for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}
void journal::clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
}
// Created on first use and shared by the whole process, so lines from one test stay until clear()
// or install_receivers() removes them.
journal& log() {
    static journal j;
    return j;
}

// ------------------------------------------------------------------ sink ---

int32_t recording_sink::send_data(const uint8_t* data, uint32_t length) {
    // The bytes are copied and kept whatever data_answer says, so a refused call is recorded too.
    std::lock_guard<std::mutex> g(lock_);
    data_.emplace_back(data, data + length);
    return data_answer.load();
}
int32_t recording_sink::notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> g(lock_);
    // Null data is stored as an empty vector and its length is ignored, so null and zero-length
    // data look alike afterwards.
    notifications_.push_back({code, value, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
    return notify_answer.load();
}
std::vector<std::vector<uint8_t>> recording_sink::data() {
    std::lock_guard<std::mutex> g(lock_);
    return data_;
}
std::vector<notification> recording_sink::notifications() {
    std::lock_guard<std::mutex> g(lock_);
    return notifications_;
}
bool recording_sink::has(uint32_t code) {
    // Goes through notifications(), which locks and copies. Holding lock_ here as well would
    // deadlock, because std::mutex is not recursive.
    for (const auto& n : notifications())
        if (n.code == code) return true;
    return false;
}
// The scan runs forward and keeps overwriting, so the newest match wins. With no match the result
// is all zeros; ask has() first where code 0 matters.
notification recording_sink::last(uint32_t code) {
    notification found{0, 0, {}};
    for (const auto& n : notifications())
        if (n.code == code) found = n;
    return found;
}

// ------------------------------------------------------------- receivers ---

namespace {

// Building a std::string from a null pointer is undefined, so null is logged as "(none)".
std::string text(const char* s) { return s ? s : "(none)"; }

// Start and name changes succeed, and has_connections() is true even before a start or after a
// stop, since no state is kept.
class airtune final : public if_airtune_server, public kpl::ref_count_t<kpl::null_lock> {
public:
    bool start(const char* password, const char* name, const vn_server_init* init) override {
        // A null init is logged as flags=0, the same as an init whose flags are 0.
        log().add("airtune.start name=" + text(name) + " password=" + text(password) +
                  " flags=" + std::to_string(init ? init->flags : 0));
        return true;
    }
    void stop() override { log().add("airtune.stop"); }
    void drop_connections(int32_t reason) override { log().add("airtune.drop " + std::to_string(reason)); }
    void set_password(const char* t) override { log().add("airtune.password " + text(t)); }
    bool update_name(const char* name) override {
        // The journal word differs from the method name: update_name() logs "airtune.register" and
        // unregister() logs "airtune.withdraw".
        log().add("airtune.register " + text(name));
        return true;
    }
    bool unregister() override {
        log().add("airtune.withdraw");
        return true;
    }
    void set_screen_sizes(int32_t w, int32_t h, int32_t mw, int32_t mh) override {
        // The sizes 1920, 1080, 3840, 2160 give "airtune.size 1920x1080 max 3840x2160".
        log().add("airtune.size " + std::to_string(w) + "x" + std::to_string(h) + " max " + std::to_string(mw) + "x" +
                  std::to_string(mh));
    }
    void set_advertised(bool on) override { log().add(std::string("airtune.advertised ") + (on ? "1" : "0")); }
    void reset_room_size() override { log().add("airtune.room_size"); }
    bool has_connections() override { return true; }
};

// Only stops and drops leave a line; creating the object logs nothing.
class mirror final : public if_mirror_server, public kpl::ref_count_t<kpl::null_lock> {
public:
    void stop() override { log().add("mirror.stop"); }
    void drop_connections(int32_t reason) override { log().add("mirror.drop " + std::to_string(reason)); }
    bool has_connections() override { return true; }
};

// For binary data only the lengths reach the journal, so a test can check that something was sent
// and how long it was, but not its content.
class asproxy final : public if_asproxy_server, public kpl::ref_count_t<kpl::null_lock> {
public:
    bool start(const char* name, const vn_server_init*) override {
        log().add("asproxy.start name=" + text(name));
        return true;
    }
    bool stop() override {
        log().add("asproxy.stop");
        return true;
    }
    void set_screen_size(int32_t w, int32_t h) override {
        log().add("asproxy.size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_value(uint32_t v) override { log().add("asproxy.value " + std::to_string(v)); }
    void add_video_input(Orrery::IVideoInput*) override { log().add("asproxy.add_input"); }
    void remove_video_input(Orrery::IVideoInput*) override { log().add("asproxy.remove_input"); }
    void close_connections(int32_t reason) override { log().add("asproxy.close " + std::to_string(reason)); }
    void send_to_connections(const uint8_t*, uint32_t length) override {
        log().add("asproxy.send " + std::to_string(length));
    }
    void set_text(int32_t which, const char* t, uint32_t length) override {
        // strnlen stops at the first zero or at length, so the text needs no terminator: "ab", a
        // zero and "cd" with length 5 is logged as "ab". The pointer must not be null.
        log().add("asproxy.text " + std::to_string(which) + " " + std::string(t, strnlen(t, length)));
    }
    void set_flag_byte(uint8_t v) override { log().add("asproxy.flag " + std::to_string(v)); }
    void set_byte_strings(const uint8_t*, uint32_t a, const uint8_t*, uint32_t b) override {
        log().add("asproxy.strings " + std::to_string(a) + " " + std::to_string(b));
    }
    void set_data(const uint8_t*, uint32_t length) override { log().add("asproxy.data " + std::to_string(length)); }
};

// Here open_player() logs "player.open" and open_video() logs "player.start".
class protocol final : public if_server_protocol {
public:
    bool open_player(Orrery::IVideoInput*, const char16_t*) override {
        log().add("player.open");
        return true;
    }
    bool open_video(Orrery::IVideoInput*, const char16_t*) override {
        log().add("player.start");
        return true;
    }
    void stop_player() override { log().add("player.stop"); }
    void close_all(bool release) override { log().add(std::string("player.close_all ") + (release ? "1" : "0")); }
    bool set_player_option(int32_t option, void*) override {
        log().add("player.option " + std::to_string(option));
        return true;
    }
};

}  // namespace

// The journal is cleared first, so a test sees only lines logged after this call. Without
// `present` the factory is registered with its members left at their defaults.
void install_receivers(bool present) {
    log().clear();
    vn_receiver_factory f;
    if (present) {
        // Each call of this factory makes a new object owned by the returned reference pointer, so
        // objects from earlier calls are not reused.
        f.airtune = [](kpl::thread_wrapper_t*) { return kpl::ref_auto_ptr<if_airtune_server>(new airtune()); };
        f.mirror = [](kpl::thread_wrapper_t*) { return kpl::ref_auto_ptr<if_mirror_server>(new mirror()); };
        f.asproxy = [](kpl::thread_wrapper_t*) { return kpl::ref_auto_ptr<if_asproxy_server>(new asproxy()); };
        f.protocol = []() -> if_server_protocol* {
            // Returned as a plain pointer that passes no ownership, so one static object serves
            // every caller and lives as long as the process.
            static protocol p;
            return &p;
        };
    }
    vn_set_receivers(std::move(f));
}

// ---------------------------------------------------------------- window ---

void recording_window::set_content_sink(video_render_content_sink* sink) {
    // Stored before the line is logged, so a test that has seen the line does not find the older
    // pointer.
    content_sink = sink;
    log().add(sink ? "window.content_sink set" : "window.content_sink none");
}
// Counts activations and reports only the changes between none and some. Two calls with on give
// true, then false; two with off then give false (2 to 1) and true (1 to 0). Nothing is logged.
bool recording_window::activate(bool on, int kind) {
    if (on) return active_.fetch_add(1) == 0;
    // An off without a matching on is refused, which keeps the count from going below zero.
    if (active_ < 1) return false;
    const int before = active_.fetch_sub(1);
    // Kind 9 drops all activations at once: with a count of 3 it sets 0 and answers true, where
    // another kind would leave 2 and answer false.
    if (before == 1 || kind == 9) {
        active_ = 0;
        return true;
    }
    return false;
}
// Only logs; `visible` stays as the test set it.
bool recording_window::show(int which, bool on) {
    log().add("window.show " + std::to_string(which) + (on ? " on" : " off"));
    return true;
}
bool recording_window::destroy_video_window(int32_t id) {
    log().add("window.destroy " + std::to_string(id));
    return true;
}
bool recording_window::attach_video_window(int32_t id, bool on) {
    log().add("window.attach " + std::to_string(id) + (on ? " on" : " off"));
    return true;
}
bool recording_window::show_video_window(int32_t id, bool on) {
    log().add("window.show_video " + std::to_string(id) + (on ? " on" : " off"));
    return true;
}
int32_t recording_window::create_video_window(const vn_video_window_placement& p) {
    log().add("window.create " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
              std::to_string(p.height));
    // The id is fixed, so a second creation also gives 7, the one id for which
    // get_video_window_input() has an input.
    return 7;
}
bool recording_window::move_video_window(int32_t id, const vn_video_window_placement&) {
    // The new placement is not logged, only the id.
    log().add("window.move " + std::to_string(id));
    return true;
}
void recording_window::set_password(const char* t, uint32_t length) {
    log().add("window.password " + std::string(t, strnlen(t, length)));
}
void recording_window::set_receiver_name(const char16_t* t, uint32_t length) {
    // Takes the full length given, unlike set_password(), which stops at the first zero.
    log().add("window.receiver " + compat::utf16_to_utf8(std::u16string_view(t, length)));
}
Orrery::IVideoInput* recording_window::get_video_window_input(int32_t id) {
    // A stand-in pointer: the doubles only pass it on and log it.
    static int window_7_input;
    // The static's address is the same on each call and unique in the process, so an input can be
    // compared but must not be called through.
    return id == 7 ? reinterpret_cast<Orrery::IVideoInput*>(&window_7_input) : nullptr;
}
bool recording_window::show_password(bool on) {
    log().add(std::string("window.show_password ") + (on ? "on" : "off"));
    return true;
}
bool recording_window::hide_password() {
    log().add("window.hide_password");
    return true;
}
void recording_window::set_title(const char16_t* t, uint32_t length) {
    log().add("window.title " + (t ? compat::utf16_to_utf8(std::u16string_view(t, length)) : std::string("(none)")));
}
int recording_window::show_message(const char16_t* t, int type) {
    // With null text the line still ends in the space after the type, as in "window.message 3 ",
    // which contains() needs to match.
    log().add("window.message " + std::to_string(type) + " " +
              (t ? compat::utf16_to_utf8(std::u16string_view(t, compat::utf16_length(t, 256))) : std::string()));
    // The message type serves as the user's answer, so a test knows the result in advance.
    return type;
}
bool recording_window::set_share_rect(const share_rect* r) {
    // Only the size is logged, not the position; the rectangle must not be null.
    log().add("window.share_rect " + std::to_string(r->width) + "x" + std::to_string(r->height));
    return true;
}
bool recording_window::set_option(int key, int value) {
    log().add("window.option " + std::to_string(key) + " " + std::to_string(value));
    return true;
}

// ----------------------------------------------------------------- frame ---

namespace {

// Makes a buffer of `length` bytes, which may differ from the number of pixels.
Orrery::com_ptr<Orrery::IMemoryBuffer> buffer_with(const std::vector<uint8_t>& pixels, uint32_t length) {
    Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
    EXPECT_EQ(Orrery::CMemoryBuffer::Create(length, 64, buffer.put()), Orrery::err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // The smaller size limits the copy: 6 pixel bytes into a length of 10 copies 6 and leaves the
    // last 4 unwritten here, into a length of 4 copies 4.
    std::memcpy(data, pixels.data(), std::min<std::size_t>(pixels.size(), length));
    return buffer;
}

}  // namespace

fake_frame::fake_frame(int32_t w, int32_t h, std::vector<uint8_t> pixels, int32_t format)
    : pixels_(std::move(pixels)) {
    // The container has to exist before the attributes below can be set on it.
    EXPECT_EQ(Orrery::CreateContainer(container_.put()), Orrery::err::ok);
    const Orrery::OrrerySize size{w, h};
    Orrery::SetFrameFormat(get(), format);
    Orrery::SetFrameSize(get(), &size);
    // Uses pixels_, as the parameter has been moved from. The buffer length comes from the pixels
    // and not from w and h, so a test can make a frame whose buffer is too short for its size.
    Orrery::SetFrameBuffer(get(), buffer_with(pixels_, static_cast<uint32_t>(pixels_.size())).get());
}

// Replaces the buffer with a new one and leaves pixels_ alone, so a longer length after a shorter
// one starts again from all the pixels.
void fake_frame::claim_length(uint32_t length) {
    Orrery::SetFrameBuffer(get(), buffer_with(pixels_, length).get());
}

void fake_frame::set_valid_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    const Orrery::OrreryRect rect{x, y, w, h};
    Orrery::SetFrameRect(get(), &rect);
}

// Release() returns the count left after undoing the AddRef(), which is the count before this
// call. It is a snapshot if other threads hold the frame.
uint32_t fake_frame::count() const {
    container_->AddRef();
    return container_->Release();
}

std::vector<uint8_t> i420_pattern(int32_t w, int32_t h, uint8_t seed) {
    // One byte of luma per pixel and two quarter-size chroma planes: 4 x 2 gives 12 bytes. Use
    // even sizes, since the division rounds down (3 x 3 gives 13). The cast comes first so that
    // the product is not computed in 32 bits.
    std::vector<uint8_t> p(static_cast<std::size_t>(w) * h * 3 / 2);
    // With seed 0, bytes 0, 1 and 9 are 0, 31 and 23 (279 less 256). Without the i >> 8 term the
    // pattern would repeat every 256 bytes; with it byte 256 is 1, so a shift by that much shows.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return p;
}

}  // namespace host_doubles

// The base runtime comes up once per process (its thread manager is not made
// again after shutdown), so every test program of this folder starts it here.
namespace {
class base_runtime_environment : public ::testing::Environment {
public:
    // A fatal failure here makes gtest skip the tests, so none runs without the base runtime.
    void SetUp() override { ASSERT_EQ(kpl::util_init(), 0); }
    void TearDown() override { kpl::util_uninit(); }
};
// Registered during static initialisation, before RUN_ALL_TESTS() can start. gtest takes ownership
// of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_base_runtime =
    ::testing::AddGlobalTestEnvironment(new base_runtime_environment);
}  // namespace
