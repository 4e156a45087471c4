// The screen-share proxy server: the host's second way in beside AirPlay.
// It listens for command connections (TCP 8888) and data connections (UDP
// 8889, opened by the first command connection), pairs each admitted command
// connection with one data connection by its bind token, lets one peer share
// at a time, closes connections that stay unpaired or linger after a
// farewell, sends the machine's load to the sharer and reports to the host:
//   104 first picture, 107 a pair ended (value: reason), 111 stopped,
//   113 a pair was bound (value 3), 122 message bytes from a peer.
//
// Threads: the host calls the if_asproxy_server operations from its own
// threads; they take the proxy lock (recursive) and hand everything that
// touches a connection to the worker thread given at construction. Socket
// events, timers, start and stop run on that worker thread, which takes the
// proxy lock for every table change. The audio observer list has its own
// lock (the playback engine's device thread calls notify_audio_observers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/asproxy/asproxy_services.h"
#include "as/vantor/asproxy/proxy/machine_monitor.h"
#include "as/vantor/asproxy/proxy/payload_sealing.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread_annotations.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/air_acceptor.h"

namespace kpl {
class msg_it;
class thread_wrapper_t;
class async_socket_it;
}  // namespace kpl
class asproxy_cmd_adaptor;
class asproxy_data_adaptor;
class asproxy_server_adaptor;

// Report codes to the host.
enum : uint32_t {
    asproxy_report_first_picture = 104,
    asproxy_report_pair_ended = 107,
    asproxy_report_stopped = 111,
    asproxy_report_bound = 113,
    asproxy_report_message = 122,
};

inline constexpr uint32_t asproxy_monitor_period_ms = 1280;
inline constexpr uint32_t asproxy_sweep_period_ms = 5120;
inline constexpr uint32_t asproxy_connection_timeout_ms = 10000;
// The mode word's bit: the shared sound goes to the host.
inline constexpr uint32_t asproxy_mode_sound_to_host = 2;
// Six ASCII characters that start every bind token.
inline constexpr std::string_view asproxy_bind_token_prefix = "kqrasp";

struct asproxy_server_options {
    // Listeners on the protocol's ports; tests that hand the server their
    // own sockets turn them off.
    bool open_listeners = true;
    uint16_t command_port = 8888;
    uint16_t data_port = 8889;
    // Measures the processor at each start (about 1/32 s).
    bool measure_machine = true;
};

class asproxy_server final : public if_asproxy_server,
                             public kpl::timer_sink_it,
                             public kpl::ref_count_t<kpl::null_lock> {
public:
    explicit asproxy_server(kpl::thread_wrapper_t* worker, const asproxy_server_options& options = {});
    void* query(uint64_t iid) override;

    // ---- host operations (host threads; each takes the proxy lock)
    // The playback engine's output device; the first bound data connection
    // switches at once.
    void set_audio_device(int32_t device);
    // An extra video target (null ignored), connected at once to the first
    // bound pair's picture tee and to every pair bound later.
    void add_video_target(Orrery::IVideoInput* target);
    // Removes every equal entry and disconnects it from the first bound pair.
    void remove_video_target(Orrery::IVideoInput* target);
    // The key material (null or empty: unsealed) and a second buffer that is
    // kept, never read.
    void set_key_material(const uint8_t* material, uint32_t length, const uint8_t* second, uint32_t second_length);
    // At most `length` bytes up to the first zero; null ignored.
    void set_password(const char* text, uint32_t length);
    void set_reject_when_busy(uint8_t value);
    void set_permit_text(const char* text, uint32_t length);
    void set_welcome_data(const uint8_t* data, uint32_t length);
    // A message command with the bytes to every bound command connection.
    void send_message_to_sharers(const uint8_t* data, uint32_t length);
    // Replaces the sharers with an empty reason and the code (reported with 107).
    void close_all_sharers(int32_t code);

    // ---- if_asproxy_server (host threads): the slots the host object calls
    bool start(const char* name_utf8, const vn_server_init* init) override;
    bool stop() override;
    void set_screen_size(int32_t width, int32_t height) override;
    void set_value(uint32_t device) override { set_audio_device(static_cast<int32_t>(device)); }
    void add_video_input(Orrery::IVideoInput* input) override { add_video_target(input); }
    void remove_video_input(Orrery::IVideoInput* input) override { remove_video_target(input); }
    void close_connections(int32_t reason) override { close_all_sharers(reason); }
    void send_to_connections(const uint8_t* data, uint32_t length) override { send_message_to_sharers(data, length); }
    // 1: the password; 2: the permit text.
    void set_text(int32_t which, const char* text, uint32_t length) override;
    void set_flag_byte(uint8_t value) override { set_reject_when_busy(value); }
    void set_byte_strings(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) override {
        set_key_material(a, a_length, b, b_length);
    }
    void set_data(const uint8_t* data, uint32_t length) override { set_welcome_data(data, length); }

    // ---- for the connections (worker thread)
    void accept(bool command, kpl::async_socket_it* socket);
    void on_command_connected(asproxy_cmd_adaptor* c);
    void on_data_connected(asproxy_data_adaptor* d);
    void on_command_closed(asproxy_cmd_adaptor* c);
    void on_data_closed(asproxy_data_adaptor* d);
    void admit(asproxy_cmd_adaptor* c);
    void say_goodbye(asproxy_cmd_adaptor* c, std::string_view reason, bool with_permit);
    void say_goodbye_locked(asproxy_cmd_adaptor* c, std::string_view reason, bool with_permit) VANTOR_REQUIRES(lock_);
    void bind_data_connection(const std::string& token, asproxy_data_adaptor* d);
    void report_message(asproxy_cmd_adaptor* c, const uint8_t* data, size_t length);
    std::string next_bind_token();
    void make_ciphers(asproxy_channel_kind kind, asproxy_sealing_pair& pair);
    // The sealing pair of a new command connection (key: SHA-256 of the key
    // material) and of a new data connection (SHA-256 of that).
    void make_command_ciphers(asproxy_sealing_pair& pair) { make_ciphers(asproxy_channel_kind::command, pair); }
    void make_data_ciphers(asproxy_sealing_pair& pair) { make_ciphers(asproxy_channel_kind::data, pair); }

    // ---- from the picture and sound paths (their threads)
    void asproxy_data_ready();
    void notify_audio_observers(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length);

    // ---- getters (proxy lock)
    std::string password();
    void screen_size(int32_t& width, int32_t& height);
    bool audio_choice(int32_t& device);
    bool reject_when_busy();
    std::string permit_text();
    std::vector<uint8_t> welcome_data();
    machine_device_info device_info();

    // ---- timers (worker thread); public so that tests can run a sweep
    void timer_work(kpl::timer_it* timer) override;
    void monitor_tick();
    void sweep();

    // ---- for tests
    struct table_sizes {
        size_t pending_cmd, pending_data, bound, lingering_cmd, lingering_data;
    };
    table_sizes tables();
    // The sender times (milliseconds of the sender's clock, from its
    // reports) of the latest pictures the receive channels showed, at most
    // 256, oldest first.
    std::vector<uint64_t> rendered_sender_times();

    // ---- from the receive channels' video threads
    void note_frame_rendered(uint64_t sender_ms);

private:
    ~asproxy_server() override;
    class listener_pair;
    class call_msg;
    // The worker-thread messages of start, stop and the first picture.
    class server_start_msg_t;
    class server_stop_msg_t;
    class asproxy_data_ready_msg_t;

    // Posts `m` to the worker thread; a message that cannot be posted is
    // destroyed and the answer is false.
    bool post(kpl::msg_it* m);
    bool post_call(std::function<void()> fn);
    void handle_start();
    void handle_stop();
    void report(uint32_t code, uint32_t value, const uint8_t* data = nullptr, uint32_t length = 0);
    void shut_down_all(std::string_view reason) VANTOR_REQUIRES(lock_);
    // Ends every admitted or bound sharer but `keep`.
    void replace_sharers(std::string_view reason, int32_t code, asproxy_cmd_adaptor* keep = nullptr)
        VANTOR_REQUIRES(lock_);
    void linger_command(asproxy_cmd_adaptor* c) VANTOR_REQUIRES(lock_);
    void linger_data(asproxy_data_adaptor* d) VANTOR_REQUIRES(lock_);
    bool busy() VANTOR_REQUIRES(lock_);
    // Empties both bound tables; the pairs, each connection retained.
    std::vector<std::pair<kpl::ref_auto_ptr<asproxy_cmd_adaptor>, kpl::ref_auto_ptr<asproxy_data_adaptor>>>
    take_bound_pairs() VANTOR_REQUIRES(lock_);
    void open_data_listener(asproxy_cmd_adaptor* c);

    kpl::ref_auto_ptr<kpl::thread_wrapper_t> worker_;
    const asproxy_server_options options_;
    compat::critical_section lock_;  // the proxy lock (recursive)

    // Start parameters (worker thread after the start message).
    uint32_t mode_ = 0;
    Orrery::IVideoInput* video_target_ = nullptr;
    vn_audio_sink* audio_observer_ = nullptr;
    vn_server_sink* report_sink_ = nullptr;
    vn_server_init pending_init_ VANTOR_GUARDED_BY(lock_) = {};
    std::string name_ VANTOR_GUARDED_BY(lock_);

    // Host settings (proxy lock).
    std::string password_ VANTOR_GUARDED_BY(lock_);
    std::vector<uint8_t> key_material_ VANTOR_GUARDED_BY(lock_);
    std::vector<uint8_t> second_material_ VANTOR_GUARDED_BY(lock_);
    int32_t screen_width_ VANTOR_GUARDED_BY(lock_) = 0;
    int32_t screen_height_ VANTOR_GUARDED_BY(lock_) = 0;
    std::vector<uint8_t> welcome_data_ VANTOR_GUARDED_BY(lock_);
    bool audio_chosen_ VANTOR_GUARDED_BY(lock_) = false;
    int32_t audio_device_ VANTOR_GUARDED_BY(lock_) = -2;
    bool reject_when_busy_ VANTOR_GUARDED_BY(lock_) = false;
    std::string permit_text_ VANTOR_GUARDED_BY(lock_);
    std::vector<Orrery::IVideoInput*> extra_targets_ VANTOR_GUARDED_BY(lock_);

    // Connection tables (proxy lock; changed on the worker thread).
    template <class T>
    using table = std::map<T*, kpl::ref_auto_ptr<T>>;
    table<asproxy_cmd_adaptor> pending_cmd_ VANTOR_GUARDED_BY(lock_);
    table<asproxy_data_adaptor> pending_data_ VANTOR_GUARDED_BY(lock_);
    std::map<asproxy_cmd_adaptor*, kpl::ref_auto_ptr<asproxy_data_adaptor>> bound_cmd_ VANTOR_GUARDED_BY(lock_);
    std::map<asproxy_data_adaptor*, kpl::ref_auto_ptr<asproxy_cmd_adaptor>> bound_data_ VANTOR_GUARDED_BY(lock_);
    table<asproxy_cmd_adaptor> lingering_cmd_ VANTOR_GUARDED_BY(lock_);
    table<asproxy_data_adaptor> lingering_data_ VANTOR_GUARDED_BY(lock_);

    std::unique_ptr<listener_pair> command_listener_;
    std::unique_ptr<listener_pair> data_listener_;
    // Made and dropped on the worker thread; read from the host threads.
    std::unique_ptr<machine_monitor_base_t> monitor_ VANTOR_GUARDED_BY(lock_);
    kpl::timer_elem_t monitor_timer_;
    kpl::timer_elem_t sweep_timer_;
    bool running_ = false;

    std::mutex observer_lock_;
    std::vector<vn_audio_sink*> audio_observers_;
    std::mutex rendered_lock_;
    std::deque<uint64_t> rendered_;  // under rendered_lock_
};
