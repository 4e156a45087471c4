// The host object: one per meeting-client connection (plus the main window's
// own). It owns a base-runtime worker thread carrying the receiver servers
// and the screen-share proxy, and the sharing data handler; it drives the
// main window and reports to the meeting client through the sink client.
// Work that touches the servers from other threads is queued to the worker
// thread as host messages (codes 10 to 15).
//
// Threads: the if_vantor calls arrive on RPC run-time threads, possibly
// several at once (or on the main window's thread for its own object); server
// events, host messages and the timers run on the worker thread. Both reach
// the main window and the flags: window calls of on_event, stop_sharing and
// set_view_mode, the PIN and the receiver name are under the process-wide host
// lock; the flags are atomics; the servers' timers, connections and player are
// touched only on the worker (run_on_worker). init and uninit must not overlap
// other calls on the same object.
#pragma once

#include "as/vantor/app/if_vantor.h"
#include "as/vantor/server/vn_msg.h"
#include "as/vantor/app/vn_receivers.h"
#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/app/vn_sharing_data_handler.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/timer.h"

#include <atomic>
#include <memory>
#include <string>

class if_main_window;
class if_vantor_sink;

// The process-wide host lock over the host objects' flags and window calls
// (first in the lock order, docs/threads.md). Take it with compat::section_guard.
compat::critical_section& host_lock();

// Host messages queued to the worker thread.
namespace host_msg {
inline constexpr uint32_t set_timer = 10;
inline constexpr uint32_t cancel_timers = 11;
inline constexpr uint32_t close_player = 12;
inline constexpr uint32_t drop_connections = 13;
inline constexpr uint32_t proxy_value = 14;
inline constexpr uint32_t advertise = 15;
}  // namespace host_msg

// Timer kinds carried by host_msg::set_timer.
namespace host_timer {
inline constexpr uint32_t spare = 2;          // armed and cancelled on request; firing does nothing
inline constexpr uint32_t idle_watchdog = 3;  // drops idle AirPlay connections
}  // namespace host_timer

class if_vantor_impl : public if_vantor,
                       public vn_server_sink,
                       public vn_msg_sink,
                       public vn_sharing_data_sink,
                       public kpl::timer_sink_it {
public:
    if_vantor_impl();
    ~if_vantor_impl() override;

    // if_vantor
    bool init(if_vantor_sink* sink) override;
    bool uninit() override;
    bool start_sharing(uint32_t flags) override;
    bool stop_sharing() override;
    bool post_flag(bool flag) override;
    bool set_view_mode(int32_t mode) override;
    bool window_command(uint8_t* block, uint32_t length) override;
    bool set_param(uint32_t key, const uint8_t* data, uint32_t length) override;
    bool forward_data(uint32_t type, const uint8_t* data, uint32_t length) override;

    // vn_server_sink: events of the servers, on the worker thread.
    int32_t on_event(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) override;
    // vn_msg_sink: host messages, on the worker thread.
    void on_message(const vn_msg_param& param) override;
    // vn_sharing_data_sink: to the sink client (1 without one).
    int32_t send_data(const uint8_t* data, uint32_t length) override;
    int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) override;
    // kpl::timer_sink_it (beside the COM-style query of if_vantor, kept visible)
    using if_vantor::query;
    void* query(uint64_t) override { return nullptr; }
    void timer_work(kpl::timer_it* timer) override;

    void set_standalone(bool on) { standalone_ = on; }

    // State, for the main window and for tests.
    bool sharing_active() const { return sharing_active_.load(std::memory_order_acquire); }
    bool advertised() const { return advertised_.load(std::memory_order_acquire); }
    int32_t password_mode() const { return password_mode_.load(std::memory_order_acquire); }
    std::string pin();
    std::string receiver_name_utf8();
    kpl::thread_wrapper_t* worker() const { return worker_.get(); }
    vn_sharing_data_handler_rpc* data_handler() const { return handler_.get(); }
    int32_t idle_counter() const { return idle_counter_.load(std::memory_order_acquire); }

    // The text of the notification sent when the receivers are missing.
    static const char16_t* receivers_missing_text();

private:
    // Runs the step of `code` here when on the worker thread, else queues it.
    void run_on_worker(uint32_t code, uint32_t value, uint32_t second = 0);
    // Waits until the worker has run what is queued to it and the servers'
    // sockets have gone through their close on the network thread and back;
    // nothing on the worker itself.
    void drain_worker();
    bool advertise(bool on);
    void announce_receiver();
    void draw_pin();
    void new_pin();
    void set_receiver_name(std::u16string name);
    void pre_step(int kind);
    void restart_player();
    void drop_connections(int32_t reason);
    void report_receivers_missing();
    void stop_servers();

    if_main_window* window_;
    kpl::ref_auto_ptr<kpl::thread_wrapper_t> worker_;
    std::atomic<if_vantor_sink*> sink_{nullptr};
    vn_server_init init_{};
    kpl::ref_auto_ptr<if_airtune_server> airtune_;
    kpl::ref_auto_ptr<if_mirror_server> mirror_;
    kpl::ref_auto_ptr<if_asproxy_server> asproxy_;
    if_server_protocol* protocol_ = nullptr;
    std::unique_ptr<vn_sharing_data_handler_rpc> handler_;
    kpl::timer_elem_t spare_timer_{host_timer::spare};
    kpl::timer_elem_t idle_watchdog_{host_timer::idle_watchdog};
    std::atomic<int32_t> idle_counter_{0};
    std::atomic<int32_t> password_mode_{0};
    std::atomic<bool> sharing_active_{false};
    std::atomic<bool> proxy_started_{false};
    std::atomic<bool> first_activation_reported_{false};
    std::atomic<bool> view_mode_flag_{true};
    std::atomic<bool> instruction_foreground_{false};
    std::atomic<bool> video_shown_{false};
    std::atomic<bool> pin_shown_by_client_{false};
    std::atomic<bool> advertised_{true};
    bool standalone_ = false;
    char pin_[16] VANTOR_GUARDED_BY(host_lock()) = {};
    std::u16string receiver_name_ VANTOR_GUARDED_BY(host_lock());  // at most 63 characters
    // The record announced to the meeting client (network, receiver name, PIN);
    // the servers take none of it from the start block.
    vn_receiver_record receiver_ VANTOR_GUARDED_BY(host_lock()) = {};
};
