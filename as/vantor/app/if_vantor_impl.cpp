#include "as/vantor/app/if_vantor_impl.h"

#include "as/vantor/app/default_thread_turns.h"
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/if_vantor_sink.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_random.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/system_queries.h"
#include "as/vantor/server/liveplay/ff_prepared_decoder.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/memory/large_block.h"
#include "compat/kernel/thread.h"
#include "compat/text/utf16.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

using host_guard = compat::section_guard;

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The text of a block of 8-bit characters: up to the first zero or the end.
std::string text_of(const uint8_t* data, uint32_t length) {
    const auto* c = reinterpret_cast<const char*>(data);
    return std::string(c, strnlen(c, length));
}

// UTF-8 of at most 63 bytes: drops the name's last character while it does
// not fit (the name itself is shortened).
std::string fit_utf8(std::u16string& name) {
    for (;;) {
        std::string utf8 = compat::utf16_to_utf8(name);
        if (utf8.size() <= 63) return utf8;
        const bool pair = name.size() >= 2 && (name.back() & 0xFC00) == 0xDC00 &&
                          (name[name.size() - 2] & 0xFC00) == 0xD800;
        name.resize(name.size() - (pair ? 2 : 1));
    }
}

}  // namespace

compat::critical_section& host_lock() {
    static compat::critical_section lock(4000);
    return lock;
}

const char16_t* if_vantor_impl::receivers_missing_text() {
    return u"receivers could not be started";
}

if_vantor_impl::if_vantor_impl() : window_(host_main_window()) {}

if_vantor_impl::~if_vantor_impl() {
    uninit();
}

// ----------------------------------------------------------------- life ---

bool if_vantor_impl::init(if_vantor_sink* sink) {
    kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::instance();
    if (!mgr) return true;
    if (kqr_os_name_and_version(nullptr, 0) > 99) mgr->set_idle_interval();
    worker_ = kpl::ref_auto_ptr<kpl::thread_wrapper_t>(mgr->create(0x1000002, 8192, 1024, true, "", kpl::thread_link_all));

    const vn_receiver_factory receivers = vn_receivers();
    if (worker_) {
        if (receivers.airtune) airtune_ = receivers.airtune(worker_.get());
        if (receivers.mirror) mirror_ = receivers.mirror(worker_.get());
        if (receivers.asproxy) asproxy_ = receivers.asproxy(worker_.get());
    }
    protocol_ = receivers.protocol ? receivers.protocol() : nullptr;
    handler_ = std::make_unique<vn_sharing_data_handler_rpc>(this);
    sink_.store(sink, std::memory_order_release);
    draw_pin();

    char16_t user[64] = {};
    if (!get_user_name(user, 63)) user[0] = 0;
    std::u16string name = get_brand_word();
    name += u"-";
    name += std::u16string(user, compat::utf16_length(user, 62));
    set_receiver_name(std::move(name));
    return true;
}

bool if_vantor_impl::uninit() {
    // A meeting client may disconnect while sharing: the servers' listeners
    // and connections belong to the worker, and are closed there (queued by
    // stop_sharing, run by the drain below) before the worker stops.
    // Released after it stopped, they were closed on this thread instead,
    // arming timers on the stopped worker's wheel: the call never returned.
    if (sharing_active()) stop_sharing();
    // A stop_sharing just before (the rundown of a meeting client that died
    // while sharing does both at once) left its steps queued, and the steps
    // queue the servers' own: they run before the worker stops, or the
    // servers' sockets and connections would outlive it.
    drain_worker();
    if (worker_) {
        if (kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::existing()) {
            mgr->stop_thread(worker_->thread_id());
        } else {
            worker_->stop();
        }
        worker_ = nullptr;
        // The stopped thread's detach waits on the default thread (the main
        // thread), holding the thread's wrapper until it is served there.
        host_default_turn_wanted();
    }
    airtune_ = nullptr;
    mirror_ = nullptr;
    asproxy_ = nullptr;
    handler_.reset();
    sink_.store(nullptr, std::memory_order_release);
    host_guard g(host_lock());
    std::memset(pin_, 0, sizeof pin_);
    return true;
}

// --------------------------------------------------------------- sharing ---

void if_vantor_impl::report_receivers_missing() {
    kqr_logger::write_fmt("if_vantor_impl", "start_sharing", 1,
                          "receivers could not be started: the AirPlay servers and the screen-share proxy are not "
                          "available");
    const std::u16string text = receivers_missing_text();
    notify(sink_code::receivers_failed, 0, reinterpret_cast<const uint8_t*>(text.c_str()),
           static_cast<uint32_t>((text.size() + 1) * 2));
}

bool if_vantor_impl::start_sharing(uint32_t flags) {
    if (sharing_active()) return true;
    if (!airtune_ || !mirror_ || !asproxy_ || !handler_) {
        report_receivers_missing();
        return false;
    }
    handler_->set_audio_enabled((flags & 2) != 0);
    if (window_) window_->set_content_sink(handler_.get());

    std::string password;
    const int32_t mode = password_mode();
    if (mode == 1 || mode == 2) {
        password = pin();
        if (window_) window_->set_password(password.c_str(), static_cast<uint32_t>(password.size()));
    }

    init_.flags = flags;
    init_.render_output = window_ ? window_->get_video_input() : nullptr;
    init_.audio_sink = handler_.get();
    init_.data_sink = handler_.get();
    init_.server_sink = this;
    if (!get_cache_folder(init_.cache_folder, 260)) init_.cache_folder[0] = 0;
    if (protocol_) protocol_->open_player(init_.render_output, init_.cache_folder);

    const std::string name = receiver_name_utf8();
    bool ok = airtune_->start(mode == 0 ? nullptr : password.c_str(), name.c_str(), &init_);
    if (ok) {
        ok = asproxy_->start(name.c_str(), &init_);
        proxy_started_.store(ok, std::memory_order_release);
    }
    compat::win::hwnd hwnd = window_ ? window_->get_hwnd() : nullptr;
    if (ok && sink_.load(std::memory_order_acquire)) {
        ok = notify(sink_code::sharing_started, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)), nullptr, 0) !=
             sink_unreachable;
    }
    if (!ok) {
        // Undo what did start: the object stays not sharing, servers stopped.
        stop_servers();
        return false;
    }
    handler_->set_window(hwnd);
    // A stream's first pictures take fresh picture memory (the decoder's
    // reference pictures, the pictures handed on, the window's textures);
    // written ahead now, it does not hold up the stream's start
    // (compat/memory/large_block.h). Sixteen 4-MiB blocks: enough for 1080p
    // pictures; four of 2 MiB for the window's 1080p luma textures (they
    // would take 4-MiB blocks otherwise) and four of 10 MiB for its
    // window-sized render targets and paint surfaces.
    compat::warm_large_blocks(16, std::size_t{4} << 20);
    compat::warm_large_blocks(4, std::size_t{2} << 20);
    compat::warm_large_blocks(4, std::size_t{10} << 20);
    sharing_active_.store(true, std::memory_order_release);

    char network[64] = {};
    if (!get_wifi_ssid(network, sizeof network)) network[0] = 0;
    if (window_) {
        window_->set_network_name(network, static_cast<uint32_t>(std::strlen(network)));
        std::u16string shown;
        {
            host_guard g(host_lock());
            shown = receiver_name_;
        }
        window_->set_receiver_name(shown.c_str(), static_cast<uint32_t>(shown.size()));
        window_->apply_ui_mode();
        window_->layout_instruction();
    }
    run_on_worker(host_msg::set_timer, 20000, host_timer::idle_watchdog);
    {
        host_guard g(host_lock());
        std::snprintf(receiver_.network_name, sizeof receiver_.network_name, "%s", network);
    }
    // The largest display's mode, not the primary screen: a receiver shown
    // on a bigger second monitor gets the bigger size.
    int w = 0, h = 0;
    get_largest_display_mode(w, h);
    asproxy_->set_screen_size(w, h);
    const int32_t cw = std::clamp(w, 1600, 1920), ch = std::clamp(h, 900, 1080);
    airtune_->set_screen_sizes(cw, ch, cw, ch);
    // The frame mapping made and written ahead (vn_sharing_data_handler.h),
    // for a record of a picture of that size: I420, padded to whole 16×16
    // blocks as the pictures reach us.
    const uint32_t padded_w = (static_cast<uint32_t>(cw) + 15) & ~15u;
    const uint32_t padded_h = (static_cast<uint32_t>(ch) + 15) & ~15u;
    handler_->prepare_video_shm(vn_shm::frame_header_size + padded_w * padded_h * 3 / 2);
    // And an H.264 decoder set up for pictures of that size, its tables
    // written, for the first stream (ff_prepared_decoder.h).
    ns_liveplay::prepare_h264_decoder(cw, ch);

    if (sink_.load(std::memory_order_acquire)) notify(sink_code::start_result, 1, nullptr, 0);
    if ((flags & 1) == 0) {
        announce_receiver();
        advertised_.store(true, std::memory_order_release);
    } else {
        advertised_.store(false, std::memory_order_release);
    }
    airtune_->set_advertised(advertised());
    return true;
}

void if_vantor_impl::stop_servers() {
    run_on_worker(host_msg::cancel_timers, 0);
    run_on_worker(host_msg::drop_connections, 4);
    run_on_worker(host_msg::proxy_value, 4);
    if (window_) window_->set_content_sink(nullptr);
    // Before the streams end: a stream's closing mapping makes no fresh one.
    handler_->drop_prepared_video_shm();
    ns_liveplay::drop_prepared_h264_decoder();
    airtune_->stop();
    mirror_->stop();
    if (proxy_started_.load(std::memory_order_acquire)) asproxy_->stop();
    run_on_worker(host_msg::close_player, 0);
    sharing_active_.store(false, std::memory_order_release);
    proxy_started_.store(false, std::memory_order_release);
}

bool if_vantor_impl::stop_sharing() {
    if (!airtune_ || !mirror_ || !asproxy_) return false;
    if (!sharing_active()) return true;
    stop_servers();
    if (!window_ || !window_->is_window()) return true;
    {
        host_guard g(host_lock());  // the window calls of the event handler, from this RPC thread
        if (window_->is_visible()) window_->show(2, false);
        window_->show(1, false);
    }
    on_event(vn_event::sharing_stopped, 0, nullptr, 0);
    return true;
}

bool if_vantor_impl::post_flag(bool flag) {
    run_on_worker(host_msg::advertise, flag ? 1 : 0);
    return true;
}

bool if_vantor_impl::set_view_mode(int32_t mode) {
    host_guard g(host_lock());
    view_mode_flag_.store(mode == 1 || mode == 3, std::memory_order_release);
    if (mode == 3) {
        if (sharing_active()) {
            run_on_worker(host_msg::drop_connections, 3);
            run_on_worker(host_msg::proxy_value, 3);
        }
        return true;
    }
    if (!window_) return false;
    int which = 2;
    if (!video_shown_.load(std::memory_order_acquire)) {
        window_->hide_password();
        if (!instruction_foreground_.load(std::memory_order_acquire)) return false;
        which = 1;
    }
    return window_->show(which, mode == 1);
}

bool if_vantor_impl::window_command(uint8_t* block, uint32_t length) {
    if (!block || length < host_rpc::window_command_size || !window_) return false;
    const uint32_t command = read_u32(block);
    vn_video_window_placement placement;
    std::memcpy(&placement, block + 8, sizeof placement);
    int32_t id = static_cast<int32_t>(read_u32(block + 32));
    // A placement whose far edges do not fit 32 bits names no rectangle.
    if ((command == 1 || command == 6) && !placement_fits(placement)) {
        kqr_logger::write_fmt("if_vantor_impl", "window_command", 1, "window command %u: placement out of range",
                              command);
        return false;
    }
    switch (command) {
    case host_rpc::window_create: {
        id = window_->create_video_window(placement);
        std::memcpy(block + 32, &id, 4);
        return id > 0;
    }
    case host_rpc::window_attach: {
        bool result = window_->attach_video_window(id, true);
        if (Orrery::IVideoInput* input = window_->get_video_window_input(id)) {
            if (asproxy_) asproxy_->add_video_input(input);
        }
        if (video_shown_.load(std::memory_order_acquire)) result = window_->show_video_window(id, true);
        return result;
    }
    case host_rpc::window_detach: {
        window_->show_video_window(id, false);
        if (Orrery::IVideoInput* input = window_->get_video_window_input(id)) {
            if (asproxy_) asproxy_->remove_video_input(input);
        }
        return window_->attach_video_window(id, false);
    }
    case host_rpc::window_destroy:
        return window_->destroy_video_window(id);
    case host_rpc::window_move:
        return window_->move_video_window(id, placement);
    default:
        return false;
    }
}

bool if_vantor_impl::set_param(uint32_t key, const uint8_t* data, uint32_t length) {
    const bool has_u32 = data && length >= 4;
    const bool has_byte = data && length >= 1;
    switch (key) {
    case host_rpc::param_receiver_name: {
        if (!data || length < 2) return false;
        std::u16string name(length / 2, u'\0');
        std::memcpy(name.data(), data, name.size() * 2);
        name.resize(compat::utf16_length(name.c_str(), name.size()));
        if (name.size() > 63) name.resize(63);
        set_receiver_name(std::move(name));
        return true;
    }
    case host_rpc::param_password: {
        const std::string text = data ? text_of(data, length) : std::string();
        if (text.size() > 15) return false;  // the field holds 15 characters and a zero
        host_guard g(host_lock());
        std::memset(pin_, 0, sizeof pin_);
        std::memcpy(pin_, text.data(), text.size());
        return true;
    }
    case host_rpc::param_password_mode: {
        if (!has_u32) return false;
        const uint32_t mode = read_u32(data);
        if (mode > 2) return false;
        password_mode_.store(static_cast<int32_t>(mode), std::memory_order_release);
        return true;
    }
    case host_rpc::param_pin_shown_by_client:
        if (!has_u32) return false;
        pin_shown_by_client_.store(read_u32(data) != 0, std::memory_order_release);
        return true;
    case host_rpc::param_share_rect: {
        if (!window_ || !data || length < sizeof(share_rect)) return false;
        share_rect rect;
        std::memcpy(&rect, data, sizeof rect);
        return window_->set_share_rect(&rect);
    }
    case host_rpc::param_ui_mode: {
        if (!has_u32 || !window_) return false;
        const uint32_t value = read_u32(data);
        if (value == ui_mode_room && airtune_) airtune_->reset_room_size();
        return window_->set_option(window_option_ui_mode, static_cast<int>(value));
    }
    case host_rpc::param_window_option_unused:
        if (!has_u32 || !window_) return false;
        return window_->set_option(window_option_unused, static_cast<int>(read_u32(data)));
    case host_rpc::param_proxy_text:
        if (!asproxy_ || !data) return false;
        asproxy_->set_text(1, reinterpret_cast<const char*>(data), length);
        return true;
    case host_rpc::param_proxy_text2:
        // Answers true whatever arrives; the text goes on only when there
        // is one and a proxy to take it.
        if (asproxy_ && data) asproxy_->set_text(2, reinterpret_cast<const char*>(data), length);
        return true;
    case host_rpc::param_proxy_value: {
        // Answers true; a value shorter than a u32 is not read (nor passed).
        if (!has_u32) return true;
        uint32_t value = read_u32(data);
        if (asproxy_) asproxy_->set_value(value);
        if (protocol_) protocol_->set_player_option(vn_player_option_proxy_value, &value);
        return true;
    }
    case host_rpc::param_video_sharing:
        if (!has_byte || !handler_) return false;
        handler_->set_video_enabled(data[0] != 0);
        return true;
    case host_rpc::param_video_mapping_name:
        if (!data || length == 0 || !handler_) return false;
        handler_->set_video_mapping_name(reinterpret_cast<const char16_t*>(data), length < 2 ? 0 : length);
        return true;
    case host_rpc::param_proxy_flag:
        if (!asproxy_ || !has_byte) return false;
        asproxy_->set_flag_byte(data[0]);
        return true;
    case host_rpc::param_proxy_running:
        if (!sharing_active() || !asproxy_ || !has_byte) return false;
        if (data[0] != 0 && !proxy_started_.load(std::memory_order_acquire)) {
            const std::string name = receiver_name_utf8();
            proxy_started_.store(asproxy_->start(name.c_str(), &init_), std::memory_order_release);
        } else if (data[0] == 0 && proxy_started_.load(std::memory_order_acquire)) {
            asproxy_->stop();
            proxy_started_.store(false, std::memory_order_release);
        }
        return true;
    case host_rpc::param_instruction_foreground:
        if (has_byte) instruction_foreground_.store(data[0] != 0, std::memory_order_release);
        return false;
    case host_rpc::param_proxy_byte_strings: {
        if (!asproxy_ || !data || length < 264) return false;
        const uint32_t a_length = read_u32(data + 128);
        const uint32_t b_length = read_u32(data + 260);
        if (a_length > 128 || b_length > 128) return false;
        asproxy_->set_byte_strings(data, a_length, data + 132, b_length);
        return true;
    }
    default:
        return false;
    }
}

bool if_vantor_impl::forward_data(uint32_t type, const uint8_t* data, uint32_t length) {
    if (!asproxy_ || !data) return false;
    if (type == 1) {
        asproxy_->set_data(data, length);
        return true;
    }
    if (type == 2) {
        asproxy_->send_to_connections(data, length);
        return true;
    }
    return false;
}

// ------------------------------------------------------- worker messages ---

void if_vantor_impl::run_on_worker(uint32_t code, uint32_t value, uint32_t second) {
    const uint32_t words[2] = {value, second};
    kpl::ref_auto_ptr<vn_msg_info> block(new vn_msg_info_buf(words));
    vn_msg_param param(code, block.get());
    if (!worker_) return;
    if (worker_->thread_id() == compat::current_thread_id()) {
        on_message(param);
        return;
    }
    auto* message = new vn_msg(param, this);
    if (kpl::thread_wrapper_t::send_msg(worker_.get(), message) != 0) message->release();
}

namespace {

// The end of a rundown: set once, by the last hop or by a hop that could not
// be handed on (a thread that stopped drops what it was sent).
struct rundown_done {
    std::promise<void> promise;
    std::once_flag once;
    void set() {
        std::call_once(once, [this] { promise.set_value(); });
    }
};

// One hop of a trip worker -> network -> worker, repeated `trips` times. The
// first hop is queued where the host's and the servers' steps are (the
// worker's own queue); every later hop goes through the channel between the
// two threads, the same queue the sockets' close requests (worker to
// network) and their releases and reports (network to worker) take, so each
// hop runs only after everything queued on that way before it.
class rundown_hop final : public kpl::msg_it {
public:
    rundown_hop(std::shared_ptr<rundown_done> done, kpl::thread_wrapper_t* worker, kpl::thread_wrapper_t* network,
                int trips, bool on_network)
        : kpl::msg_it(100), done_(std::move(done)), worker_(worker), network_(network), trips_(trips),
          on_network_(on_network) {}
    ~rundown_hop() override {
        if (!handed_on_) done_->set();
    }
    void on_message() override {
        int trips = trips_;
        kpl::thread_wrapper_t* next = nullptr;
        if (on_network_) {
            next = worker_;
        } else if (network_ && trips > 0) {
            next = network_;
            --trips;
        }
        if (!next) return;  // the destructor ends the rundown
        auto* hop = new rundown_hop(done_, worker_, network_, trips, next == network_);
        if (kpl::thread_wrapper_t::send_msg(next, hop) == 0) {
            handed_on_ = true;
        } else {
            hop->handed_on_ = true;  // this hop ends the rundown instead
            hop->release();
        }
    }

private:
    std::shared_ptr<rundown_done> done_;
    kpl::thread_wrapper_t* worker_;
    kpl::thread_wrapper_t* network_;
    int trips_;
    bool on_network_;
    bool handed_on_ = false;
};

}  // namespace

void if_vantor_impl::drain_worker() {
    if (!worker_ || worker_->thread_id() == compat::current_thread_id()) return;
    kpl::ref_auto_ptr<kpl::thread_wrapper_t> network;
    if (kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::existing()) {
        for (auto& w : mgr->registered())
            if (w->type() == kpl::thread_type_network) network = w;
    }
    if (network && network->thread_id() == compat::current_thread_id()) network = nullptr;
    // The teardown the servers' stop starts: the stop steps close their
    // listeners and connections on the worker, each close runs on the network
    // thread and comes back to the worker as the socket's release or as the
    // report of a peer accepted just before (which the worker then closes:
    // once more to the network thread and back). Two trips follow it.
    constexpr int trips = 2;
    auto done = std::make_shared<rundown_done>();
    std::future<void> finished = done->promise.get_future();
    auto* first = new rundown_hop(done, worker_.get(), network.get(), trips, false);
    if (kpl::thread_wrapper_t::push_msg(worker_.get(), first) != 0) {
        first->release();  // the worker has stopped: nothing is left to run
        return;
    }
    finished.wait();
}

void if_vantor_impl::on_message(const vn_msg_param& param) {
    const uint8_t* bytes = param.block() ? param.block()->data() : nullptr;
    const uint32_t value = bytes ? read_u32(bytes) : 0;
    const uint32_t second = bytes ? read_u32(bytes + 4) : 0;
    switch (param.code()) {
    case host_msg::set_timer:
        if (second == host_timer::spare) spare_timer_.set(this, value, static_cast<uint32_t>(-1), true);
        if (second == host_timer::idle_watchdog) idle_watchdog_.set(this, value, static_cast<uint32_t>(-1), true);
        break;
    case host_msg::cancel_timers:
        spare_timer_.cancel();
        idle_watchdog_.cancel();
        break;
    case host_msg::close_player:
        if (protocol_) protocol_->close_all(true);
        break;
    case host_msg::drop_connections:
        drop_connections(static_cast<int32_t>(value));
        break;
    case host_msg::proxy_value:
        if (asproxy_) asproxy_->close_connections(static_cast<int32_t>(value));
        break;
    case host_msg::advertise:
        advertise(value != 0);
        break;
    default:
        break;
    }
}

void if_vantor_impl::drop_connections(int32_t reason) {
    const bool airtune_has = airtune_ && airtune_->has_connections();
    const bool mirror_has = mirror_ && mirror_->has_connections();
    if (airtune_has) airtune_->drop_connections(reason);
    if ((airtune_has || mirror_has) && mirror_) mirror_->drop_connections(reason);
}

bool if_vantor_impl::advertise(bool on) {
    if (!airtune_) return false;
    // The name is read under the host lock; the server is called without it
    // (the lock is never held while calling out: an RPC thread's stop_sharing
    // would wait for the registration).
    const std::string name = [this] {
        host_guard g(host_lock());
        return compat::utf16_to_utf8(receiver_name_);
    }();
    const bool ok = on ? airtune_->update_name(name.c_str()) : airtune_->unregister();
    if (!ok) return false;
    if (on) {
        if (window_) {
            const std::u16string name = [this] {
                host_guard g(host_lock());
                return receiver_name_;
            }();
            window_->set_receiver_name(name.c_str(), static_cast<uint32_t>(name.size()));
        }
        announce_receiver();
    }
    advertised_.store(on, std::memory_order_release);
    airtune_->set_advertised(on);
    return true;
}

void if_vantor_impl::announce_receiver() {
    vn_receiver_record record;
    {
        host_guard g(host_lock());
        std::memset(receiver_.pin, 0, sizeof receiver_.pin);
        std::memcpy(receiver_.pin, pin_, strnlen(pin_, 7));
        record = receiver_;
    }
    notify(sink_code::receiver_record, 0, reinterpret_cast<const uint8_t*>(&record), sizeof record);
}

// ------------------------------------------------------------- PIN, name ---

void if_vantor_impl::draw_pin() {
    uint32_t n = 0;
    if (!kqr_random_below(10000, n)) {
        kqr_logger::write_fmt("if_vantor_impl", "draw_pin", 1, "no random numbers; PIN left unchanged");
        return;
    }
    host_guard g(host_lock());
    std::memset(pin_, 0, sizeof pin_);
    std::snprintf(pin_, sizeof pin_, "%04u", n);
}

void if_vantor_impl::new_pin() {
    if (password_mode() != 2 || !airtune_) return;
    draw_pin();
    const std::string p = pin();
    if (window_) window_->set_password(p.c_str(), static_cast<uint32_t>(p.size()));
    airtune_->set_password(p.c_str());
    notify(sink_code::new_pin, 0, reinterpret_cast<const uint8_t*>(p.c_str()), static_cast<uint32_t>(p.size() + 1));
}

std::string if_vantor_impl::pin() {
    host_guard g(host_lock());
    return std::string(pin_, strnlen(pin_, sizeof pin_));
}

void if_vantor_impl::set_receiver_name(std::u16string name) {
    host_guard g(host_lock());
    const std::string utf8 = fit_utf8(name);
    receiver_name_ = std::move(name);
    std::memset(receiver_.receiver_name, 0, sizeof receiver_.receiver_name);
    std::memcpy(receiver_.receiver_name, utf8.data(), utf8.size());
}

std::string if_vantor_impl::receiver_name_utf8() {
    host_guard g(host_lock());
    return std::string(receiver_.receiver_name, strnlen(receiver_.receiver_name, 128));
}

// ---------------------------------------------------------------- events ---

void if_vantor_impl::pre_step(int kind) {
    if (window_ && view_mode_flag_.load(std::memory_order_acquire) && window_->is_active(kind)) window_->show(2, false);
}

void if_vantor_impl::restart_player() {
    if (!protocol_) return;
    protocol_->stop_player();
    if (init_.render_output) protocol_->open_video(init_.render_output, init_.cache_folder);
}

int32_t if_vantor_impl::on_event(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) {
    enum class act { none, on, off } action = act::none;
    int kind = 0;
    switch (code) {
    case vn_event::title:
        if (window_) window_->set_title(reinterpret_cast<const char16_t*>(data), length);
        break;
    case vn_event::activate_kind0:
    case vn_event::activate_kind1:
    case vn_event::activate_kind2:
    case vn_event::share_first_picture:
        if (!first_activation_reported_.exchange(true, std::memory_order_acq_rel)) {
            notify(sink_code::first_activation, 0, nullptr, 0);
        }
        action = act::on;
        kind = static_cast<int>(code - vn_event::activate_kind0);
        break;
    case vn_event::deactivate_kind4: pre_step(4); action = act::off; kind = 4; break;
    case vn_event::deactivate_kind6:
    case vn_event::mirror_dropped: pre_step(6); action = act::off; kind = 6; break;
    case vn_event::share_connection_closed:
    case vn_event::share_stopped: pre_step(7); action = act::off; kind = 7; break;
    case vn_event::airtunes_dropped: restart_player(); pre_step(4); action = act::off; kind = 4; break;
    case vn_event::deactivate_kind5: pre_step(5); action = act::off; kind = 5; break;
    case vn_event::sharing_stopped: action = act::off; kind = 9; break;
    case vn_event::connections_reset:
        if (type == 2 || type == 3) {
            run_on_worker(host_msg::drop_connections, type == 2 ? 1 : 2);
            if (protocol_) {
                protocol_->close_all(false);
                if (init_.render_output) protocol_->open_player(init_.render_output, init_.cache_folder);
            }
        } else if (type == 1) {
            run_on_worker(host_msg::proxy_value, 1);
        }
        break;
    case vn_event::info_text:
        if (window_ && data) window_->set_info_text(reinterpret_cast<const main_window_info_text*>(data));
        break;
    case vn_event::show_message:
        if (window_ && data) window_->show_message(reinterpret_cast<const char16_t*>(data), static_cast<int>(type));
        break;
    case vn_event::password:
        if (password_mode() == 2 && pin_shown_by_client_.load(std::memory_order_acquire) && sink_.load(std::memory_order_acquire)) {
            // The meeting client receives the PIN text with its terminator. The
            // server's buffer need not have one, so the text is copied up to
            // the first NUL within its length and the terminator is our own.
            std::string pin;
            if (data) pin.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
            notify(sink_code::show_pin, 0, data ? reinterpret_cast<const uint8_t*>(pin.c_str()) : nullptr,
                   data ? static_cast<uint32_t>(pin.size() + 1) : 0);
        } else if (window_) {
            window_->show_password(true);
        }
        if (window_ && data) window_->set_password(reinterpret_cast<const char*>(data), length);
        break;
    case vn_event::query_password_mode:
        if (data && length >= 4) {
            const int32_t mode = password_mode();
            std::memcpy(data, &mode, 4);
        }
        break;
    case vn_event::frame_size_reset:
        if (window_) window_->reset_frame_size();
        if (type == 1) restart_player();
        break;
    case vn_event::idle_state:
        if (type == 2) {
            if (idle_counter_.load(std::memory_order_acquire) > 0) idle_counter_.fetch_add(1, std::memory_order_acq_rel);
        } else if (type == 1) {
            run_on_worker(host_msg::proxy_value, 1);
            idle_counter_.store(2, std::memory_order_release);
        } else if (type == 3) {
            idle_counter_.store(0, std::memory_order_release);
        }
        break;
    case vn_event::server_block:
        if (sink_.load(std::memory_order_acquire) && data && length > 0) notify(sink_code::server_block, 0, data, length);
        break;
    default:
        break;
    }
    if (action == act::none || !window_) return 0;

    // The activation and the steps after it run under the host lock: they may
    // run on the worker thread (server events) and on an RPC thread
    // (stop_sharing) at once, and the count and what it switches must move together.
    host_guard g(host_lock());
    const bool changed = window_->activate(action == act::on, kind);
    if (changed && action == act::on) {
        window_->hide_password();
        window_->show(2, view_mode_flag_.load(std::memory_order_acquire));
        window_->show_video_window(0, true);
        video_shown_.store(true, std::memory_order_release);
        if (code != vn_event::share_first_picture) new_pin();
        notify(sink_code::video_active, code == vn_event::share_first_picture ? 1 : 0, nullptr, 0);
    } else if (changed && action == act::off) {
        window_->show(1, instruction_foreground_.load(std::memory_order_acquire));
        window_->show_video_window(0, false);
        video_shown_.store(false, std::memory_order_release);
        uint32_t value = 0;
        if (code >= vn_event::deactivate_kind6 && code <= vn_event::share_stopped && (type == 1 || type == 2)) value = type;
        notify(sink_code::video_inactive, value, nullptr, 0);
    }
    return 0;
}

void if_vantor_impl::timer_work(kpl::timer_it* timer) {
    if (timer != &idle_watchdog_) return;
    const int32_t n = idle_counter_.load(std::memory_order_acquire);
    if (n == 1) {
        drop_connections(4);
        idle_counter_.store(0, std::memory_order_release);
    } else if (n > 1) {
        idle_counter_.store(1, std::memory_order_release);
    }
}

// ----------------------------------------------------------------- sink ---

int32_t if_vantor_impl::send_data(const uint8_t* data, uint32_t length) {
    if_vantor_sink* sink = sink_.load(std::memory_order_acquire);
    return sink ? sink->send_data(data, length) : sink_refused;
}

int32_t if_vantor_impl::notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) {
    if_vantor_sink* sink = sink_.load(std::memory_order_acquire);
    return sink ? sink->notify(code, value, data, length) : sink_refused;
}
