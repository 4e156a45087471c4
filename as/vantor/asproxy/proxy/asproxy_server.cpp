/*
 * Accepts the command and data sockets of sharers, pairs them, and tells the host's sink what
 * happens to them. A command connection waits in the pending table, is admitted, and moves with
 * its data connection into the two bound tables once the bind token and the peer host match. A
 * connection that is sent away lingers until the periodic sweep closes it. Setters store values
 * under lock_, and what must act on live connections is posted to the worker. lock_ also guards
 * the connection tables, while the audio observers and the rendered times have locks of their own.
 */
#include "as/vantor/asproxy/proxy/asproxy_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "as/vantor/contract/vn_audio_sink.h"
#include "as/vantor/contract/vn_server_events.h"
#include "as/vantor/asproxy/proxy/asproxy_cmd_adaptor.h"
#include "as/vantor/asproxy/proxy/asproxy_data_adaptor.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

namespace {

using guard = compat::section_guard;

// The text need not be terminated within `length`: strnlen stops at the first NUL or at the limit.
// "abcd" with length 3 gives "abc", and null gives an empty string.
std::string bounded_text(const char* text, uint32_t length) {
    return text ? std::string(text, strnlen(text, length)) : std::string();
}

// Milliseconds from `then` to `now` on the 32-bit tick; one less when the
// tick wrapped in between.
uint32_t elapsed_ms(uint32_t now, uint32_t then) {
    // Unsigned subtraction wraps: now = 5 and then = 0xFFFFFFFB give 10, which the next line
    // lowers to 9. `then` must not be later than `now`, or the result comes out close to 2^32.
    uint32_t d = now - then;
    if (now < then) d -= 1;
    return d;
}

// The listener's socket types: TCP with the packet framing for commands, the
// packet framing over UDP for data.
constexpr uint32_t k_command_type = kpl::ctx_tcp | kpl::ctx_pkg;
constexpr uint32_t k_data_type = kpl::ctx_pkg;

}  // namespace

// ---------------------------------------------------------------- listeners

// The sink of one listener pair: every accepted socket becomes a command or
// a data connection of the server.
class asproxy_server_adaptor final : public kpl::async_socket_sink_fwd_t, public kpl::ref_count_t<kpl::null_lock> {
public:
    asproxy_server_adaptor(asproxy_server* server, bool command) : server_(server), command_(command) {}
    void* query(uint64_t iid) override {
        if (iid == kpl::iid_identity || iid == kpl::iid_ref_count)
            return static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
        return nullptr;
    }
    void on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*, kpl::socket_ctx_t*) override {
        // After forget() server_ is null, so a socket accepted late is ignored instead of reaching
        // a stopped server.
        if (result != 0 || !socket || !server_) return;
        server_->accept(command_, socket);
    }
    int on_data_indicate(kpl::msg_db_t*, kpl::async_socket_it*, kpl::socket_ctx_t*) override { return 0; }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    // Drops the counted reference to the server, so that this sink, if still held elsewhere, no
    // longer keeps the server alive.
    void forget() { server_.reset(); }

private:
    ~asproxy_server_adaptor() override = default;
    kpl::ref_auto_ptr<asproxy_server> server_;
    bool command_;
};

// Up to two acceptors, IPv4 and IPv6, that share one adaptor. port_ is nonzero exactly while at
// least one of them is open, and is_open relies on that.
class asproxy_server::listener_pair {
public:
    // Opens an acceptor for each host that is given; true when one started.
    bool open(asproxy_server* server, bool command, uint16_t port, uint32_t type, const char* v4, const char* v6) {
        adaptor_.reset(new asproxy_server_adaptor(server, command));
        auto one = [&](const char* host, kpl::ref_auto_ptr<kpl::air_acceptor_t>& slot) {
            if (!host) return;
            kpl::ref_auto_ptr<kpl::air_acceptor_t> a(kpl::air_acceptor_t::create(port, type, host));
            if (!a) return;
            // A host that cannot be created or listened on leaves its slot empty without failing
            // the other one, so IPv4 still opens on a machine without IPv6.
            if (a->listen(adaptor_.get(), 5) != 0) {
                a->close(0);
                return;
            }
            slot = std::move(a);
        };
        one(v4, v4_);
        one(v6, v6_);
        port_ = (v4_ || v6_) ? port : 0;
        // When neither slot was filled, close() also lets go of the adaptor, whose reference would
        // otherwise keep the server alive.
        if (!port_) close();
        return port_ != 0;
    }
    void close() {
        // The server owns this pair and the adaptor counts a reference on the server. Forgetting
        // it first breaks that cycle.
        if (adaptor_) adaptor_->forget();
        if (v4_) v4_->close(0);
        if (v6_) v6_->close(0);
        v4_.reset();
        v6_.reset();
        adaptor_.reset();
        port_ = 0;
    }
    bool is_open() const { return port_ != 0; }

private:
    kpl::ref_auto_ptr<kpl::air_acceptor_t> v4_, v6_;
    kpl::ref_auto_ptr<asproxy_server_adaptor> adaptor_;
    uint16_t port_ = 0;
};

// ----------------------------------------------------------------- messages

class asproxy_server::call_msg final : public kpl::msg_it {
public:
    call_msg(asproxy_server* server, std::function<void()> fn) : msg_it(0, 0), server_(server), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    kpl::ref_auto_ptr<asproxy_server> server_;  // alive until processed
    // Declared after server_ and therefore destroyed before it, so the server outlives whatever
    // the callable captured.
    std::function<void()> fn_;
};

// Start handling on the worker thread.
class asproxy_server::server_start_msg_t final : public kpl::msg_it {
public:
    explicit server_start_msg_t(asproxy_server* server) : msg_it(0, 0), server_(server) {}
    void on_message() override { server_->handle_start(); }

private:
    kpl::ref_auto_ptr<asproxy_server> server_;
};

// Stop handling on the worker thread.
class asproxy_server::server_stop_msg_t final : public kpl::msg_it {
public:
    explicit server_stop_msg_t(asproxy_server* server) : msg_it(0, 0), server_(server) {}
    void on_message() override { server_->handle_stop(); }

private:
    kpl::ref_auto_ptr<asproxy_server> server_;
};

// The first picture of a data connection reached its video input: the
// report to the host is made on the worker thread.
class asproxy_server::asproxy_data_ready_msg_t final : public kpl::msg_it {
public:
    explicit asproxy_data_ready_msg_t(asproxy_server* server) : msg_it(0, 0), server_(server) {}
    // Runs without lock_. Once handle_stop has cleared the sink, a message still in the queue
    // reports nothing.
    void on_message() override { server_->report(asproxy_report_first_picture, 0); }

private:
    kpl::ref_auto_ptr<asproxy_server> server_;
};

// Takes ownership of `m` in both outcomes: the queue has it after a successful push, otherwise it
// is deleted here. Callers must not touch it afterwards; false means that it will not run.
bool asproxy_server::post(kpl::msg_it* m) {
    if (!worker_ || kpl::thread_wrapper_t::push_msg(worker_.get(), m) != 0) {
        delete m;
        return false;
    }
    return true;
}

// `fn` runs later on the worker, so it must capture values and not references to the caller's
// locals. The message holds the server, which keeps a captured `this` valid.
bool asproxy_server::post_call(std::function<void()> fn) {
    if (!worker_) return false;
    return post(new call_msg(this, std::move(fn)));
}

// ------------------------------------------------------------------- server

asproxy_server::asproxy_server(kpl::thread_wrapper_t* worker, const asproxy_server_options& options)
    : worker_(worker), options_(options), monitor_timer_(1, worker), sweep_timer_(2, worker) {}

asproxy_server::~asproxy_server() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!key_material_.empty()) OPENSSL_cleanse(key_material_.data(), key_material_.size());
    if (!second_material_.empty()) OPENSSL_cleanse(second_material_.data(), second_material_.size());
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

void* asproxy_server::query(uint64_t iid) {
    // Both ids answer with the same pointer, reached through the ref_count_t base, and no
    // reference is added for the caller.
    if (iid == kpl::iid_identity || iid == kpl::iid_ref_count)
        return static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    return nullptr;
}

// Only stores the settings; handle_start applies them on the worker. True means that the start was
// queued, not that it has happened. A null `init` or name keeps the value stored before. The
// targets and sinks in `init` are copied as pointers and must stay valid while the server uses
// them.
bool asproxy_server::start(const char* name_utf8, const vn_server_init* init) {
    {
        guard g(lock_);
        // Copies just the first vn_server_init_copied bytes; a field beyond them would not reach
        // pending_init_.
        if (init) std::memcpy(&pending_init_, init, vn_server_init_copied);
        if (name_utf8) name_ = bounded_text(name_utf8, 256);
    }
    return post(new server_start_msg_t(this));
}

// Returns before the shutdown has run; the asproxy_report_stopped event marks its end.
bool asproxy_server::stop() { return post(new server_stop_msg_t(this)); }

void asproxy_server::set_screen_size(int32_t width, int32_t height) {
    guard g(lock_);
    // Each dimension is taken on its own: 1920 by 0 changes the width and keeps the old height.
    if (width > 0) screen_width_ = width;
    if (height > 0) screen_height_ = height;
}

void asproxy_server::set_audio_device(int32_t device) {
    guard g(lock_);
    // Lets audio_choice tell a device the host picked from the initial value of audio_device_.
    audio_chosen_ = true;
    audio_device_ = device;
    // The first bound connection's playback engine follows (on the worker).
    post_call([this, device] {
        guard g(lock_);
        if (!bound_cmd_.empty()) bound_cmd_.begin()->second->set_output_device(device);
    });
}

void asproxy_server::add_video_target(Orrery::IVideoInput* input) {
    if (!input) return;
    {
        guard g(lock_);
        // Kept for later binds too, since bind_data_connection connects the whole list to each new
        // tee. An input added twice is stored twice, and one remove drops both entries.
        extra_targets_.push_back(input);
    }
    // The first bound pair's tee takes it at once (on the worker).
    post_call([this, input] {
        guard g(lock_);
        if (!bound_cmd_.empty()) bound_cmd_.begin()->second->connect_video_target(input);
    });
}

void asproxy_server::remove_video_target(Orrery::IVideoInput* input) {
    if (!input) return;
    {
        guard g(lock_);
        extra_targets_.erase(std::remove(extra_targets_.begin(), extra_targets_.end(), input), extra_targets_.end());
    }
    // The tee lets go only when this call runs on the worker, so the input has to stay valid after
    // the function returns.
    post_call([this, input] {
        guard g(lock_);
        if (!bound_cmd_.empty()) bound_cmd_.begin()->second->disconnect_video_target(input);
    });
}

void asproxy_server::close_all_sharers(int32_t code) {
    // No connection is spared here. `code` becomes the value of each pair-ended report, and peers
    // that are not yet admitted stay.
    post_call([this, code] {
        guard g(lock_);
        replace_sharers("", code);
    });
}

void asproxy_server::send_message_to_sharers(const uint8_t* data, uint32_t length) {
    std::vector<uint8_t> bytes;
    // Copied because the caller's buffer may be gone when the worker sends it. Null data or length
    // 0 sends an empty message to each bound sharer.
    if (data && length) bytes.assign(data, data + length);
    post_call([this, bytes = std::move(bytes)] {
        guard g(lock_);
        for (auto& [c, d] : bound_cmd_) c->send_message(bytes.data(), bytes.size());
    });
}

void asproxy_server::set_text(int32_t which, const char* text, uint32_t length) {
    // 1 selects the password and 2 the permit text; other values are ignored.
    if (which == 1)
        set_password(text, length);
    else if (which == 2)
        set_permit_text(text, length);
}

void asproxy_server::set_password(const char* text, uint32_t length) {
    // Null keeps the current password, while an empty text clears it.
    if (!text) return;
    guard g(lock_);
    // Wiped before the assignment, which may free the old buffer or overwrite only part of it.
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
    password_ = bounded_text(text, length);
}

void asproxy_server::set_permit_text(const char* text, uint32_t length) {
    if (!text) return;
    guard g(lock_);
    permit_text_ = bounded_text(text, length);
}

void asproxy_server::set_reject_when_busy(uint8_t value) {
    guard g(lock_);
    reject_when_busy_ = value != 0;
}

// Null or zero length empties a slot, unlike set_password, where null changes nothing.
// make_ciphers reads the material when it is called, so sealing pairs made earlier are not
// affected.
void asproxy_server::set_key_material(const uint8_t* material, uint32_t length, const uint8_t* second,
                                      uint32_t second_length) {
    guard g(lock_);
    auto replace = [](std::vector<uint8_t>& slot, const uint8_t* p, uint32_t n) {
        // clear() only resets the size and leaves the bytes in the buffer, so they are wiped
        // first.
        if (!slot.empty()) OPENSSL_cleanse(slot.data(), slot.size());
        slot.clear();
        if (p && n) slot.assign(p, p + n);
    };
    replace(key_material_, material, length);
    replace(second_material_, second, second_length);
}

void asproxy_server::set_welcome_data(const uint8_t* data, uint32_t length) {
    guard g(lock_);
    welcome_data_.clear();
    if (data && length) welcome_data_.assign(data, data + length);
}

// ------------------------------------------------------------ start and stop

void asproxy_server::handle_start() {
    // A start while running changes nothing now, but start() has already stored its settings, and
    // the next start after a stop picks them up.
    if (running_) return;
    {
        guard g(lock_);
        mode_ = pending_init_.flags;
        video_target_ = pending_init_.render_output;
        audio_observer_ = pending_init_.audio_sink;
        report_sink_ = pending_init_.server_sink;
    }
    if (audio_observer_) {
        std::lock_guard<std::mutex> g(observer_lock_);
        // The search prevents a second entry for the same sink, which would hand it each audio
        // block twice.
        if (std::find(audio_observers_.begin(), audio_observers_.end(), audio_observer_) == audio_observers_.end())
            audio_observers_.push_back(audio_observer_);
    }
    // Only the command listener opens here. The data listener waits for a command peer, whose
    // address family decides where it listens.
    if (options_.open_listeners) {
        command_listener_ = std::make_unique<listener_pair>();
        command_listener_->open(this, true, options_.command_port, k_command_type, "0.0.0.0", "::");
    }
    machine_monitor_sources sources;
    sources.measure_frequency = options_.measure_machine;
    {
        // Built before lock_ is taken, so that threads in device_info or the setters do not wait
        // for its construction.
        auto monitor = std::make_unique<machine_monitor_director>(sources);
        guard g(lock_);
        monitor_ = std::move(monitor);
    }
    monitor_timer_.set(this, asproxy_monitor_period_ms, 0, false);
    sweep_timer_.set(this, asproxy_sweep_period_ms, 0, false);
    running_ = true;
    KPL_LOG_DEBUG_IN(kpl::log_category::screen_share, "asproxy_server: started" << kpl::log_this(this));
    add_ref();  // the timers and listeners name this server until the stop
}

void asproxy_server::handle_stop() {
    if (!running_) return;
    KPL_LOG_DEBUG_IN(kpl::log_category::screen_share, "asproxy_server: stopping" << kpl::log_this(this));
    // What brings new work ends first: the timers, then the listeners, and only then are the
    // tables emptied. In another order a connection could enter a table that had already been
    // cleared.
    sweep_timer_.cancel();
    monitor_timer_.cancel();
    {
        guard g(lock_);
        monitor_.reset();
    }
    if (command_listener_) command_listener_->close();
    if (data_listener_) data_listener_->close();
    command_listener_.reset();
    data_listener_.reset();
    {
        guard g(lock_);
        shut_down_all(asproxy_reason_shut_down);
    }
    // Sent while report_sink_ is still set and after the pair-ended reports of shut_down_all, so
    // it is the last event of this run.
    report(asproxy_report_stopped, 0);
    report_sink_ = nullptr;
    video_target_ = nullptr;
    if (audio_observer_) {
        // notify_audio_observers holds this lock while it calls the sinks. Once the lock is
        // obtained no delivery is in progress, and later ones no longer find the sink.
        std::lock_guard<std::mutex> g(observer_lock_);
        audio_observers_.erase(std::remove(audio_observers_.begin(), audio_observers_.end(), audio_observer_),
                               audio_observers_.end());
    }
    audio_observer_ = nullptr;
    running_ = false;
    release();  // taken at the start; the posted message still holds one
}

// Needs lock_. Connections are closed at once instead of lingering, because handle_stop has
// already cancelled the sweep that would close them later.
void asproxy_server::shut_down_all(std::string_view reason) {
    for (auto& [c, d] : take_bound_pairs()) {
        c->send_bye(reason, false);
        c->close();
        d->close();
        report(asproxy_report_pair_ended, 0);
    }
    // The table is emptied before the loop, so a close callback that erases from it cannot
    // invalidate the iteration. The explicit clear() is there because a moved-from container has
    // no specified content.
    auto pending = std::move(pending_cmd_);
    pending_cmd_.clear();
    for (auto& [c, hold] : pending) {
        c->send_bye(reason, false);
        c->close();
    }
    auto pending_data = std::move(pending_data_);
    pending_data_.clear();
    for (auto& [d, hold] : pending_data) d->close();
    auto lingering = std::move(lingering_cmd_);
    lingering_cmd_.clear();
    for (auto& [c, hold] : lingering) c->close();
    auto lingering_data = std::move(lingering_data_);
    lingering_data_.clear();
    for (auto& [d, hold] : lingering_data) d->close();
}

void asproxy_server::report(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) {
    // The sink is null before a start and after a stop, and events are then dropped. Several
    // callers hold lock_ during this call, so the sink must return without waiting for another
    // thread that needs the lock.
    if (report_sink_) report_sink_->on_event(code, value, const_cast<uint8_t*>(data), length);
}

// -------------------------------------------------------------- connections

void asproxy_server::accept(bool command, kpl::async_socket_it* socket) {
    if (!socket) return;
    KPL_LOG_DEBUG_IN(kpl::log_category::screen_share,
                     "asproxy_server: " << (command ? "command" : "data") << " connection" << kpl::log_this(this));
    if (command) {
        kpl::ref_auto_ptr<asproxy_cmd_adaptor> c(new asproxy_cmd_adaptor(this));
        // The socket arrives already connected, so the connect step is called by hand with result
        // 0. The sink is set first so that later socket events reach the adaptor.
        socket->set_sink(c.get());
        c->on_connect_ex(0, socket, worker_.get(), nullptr);
    } else {
        kpl::ref_auto_ptr<asproxy_data_adaptor> d(new asproxy_data_adaptor(this));
        socket->set_sink(d.get());
        d->on_connect_ex(0, socket, worker_.get(), nullptr);
    }
}

void asproxy_server::on_command_connected(asproxy_cmd_adaptor* c) {
    {
        guard g(lock_);
        pending_cmd_[c] = kpl::ref_auto_ptr<asproxy_cmd_adaptor>(c);
    }
    // A listener that failed to open has port 0 and counts as closed, so the next command
    // connection tries again.
    if (options_.open_listeners && running_ && (!data_listener_ || !data_listener_->is_open()))
        open_data_listener(c);
}

void asproxy_server::open_data_listener(asproxy_cmd_adaptor* c) {
    sockaddr_storage peer{};
    // Without a peer address the family is unknown and nothing is opened.
    if (!c->peer_address(peer)) return;
    data_listener_ = std::make_unique<listener_pair>();
    if (peer.ss_family == AF_INET)
        data_listener_->open(this, false, options_.data_port, k_data_type, "0.0.0.0", nullptr);
    else if (peer.ss_family == AF_INET6)
        data_listener_->open(this, false, options_.data_port, k_data_type, nullptr, "::");
}

// The connection waits here for its bind request; if none succeeds, the sweep closes it by its
// creation tick.
void asproxy_server::on_data_connected(asproxy_data_adaptor* d) {
    guard g(lock_);
    pending_data_[d] = kpl::ref_auto_ptr<asproxy_data_adaptor>(d);
}

// Needs lock_. The socket stays open so that a bye sent just before can still go out. The table's
// reference keeps the connection alive, and the tick starts the timeout that sweep() checks.
void asproxy_server::linger_command(asproxy_cmd_adaptor* c) {
    c->set_lingering(kpl::get_ticks());
    lingering_cmd_[c] = kpl::ref_auto_ptr<asproxy_cmd_adaptor>(c);
}

void asproxy_server::linger_data(asproxy_data_adaptor* d) {
    // The media stops at once, although the socket stays open until the sweep.
    d->tear_down();
    d->set_lingering(kpl::get_ticks());
    lingering_data_[d] = kpl::ref_auto_ptr<asproxy_data_adaptor>(d);
}

// Needs lock_. Empties both bound tables and returns the pairs with counted references, so the
// caller can close them without walking a live table. A pair that is to survive must be put back
// into both tables, as replace_sharers does.
std::vector<std::pair<kpl::ref_auto_ptr<asproxy_cmd_adaptor>, kpl::ref_auto_ptr<asproxy_data_adaptor>>>
asproxy_server::take_bound_pairs() {
    std::vector<std::pair<kpl::ref_auto_ptr<asproxy_cmd_adaptor>, kpl::ref_auto_ptr<asproxy_data_adaptor>>> pairs;
    // bound_cmd_ counts only the data side; the command side is counted in bound_data_. The new
    // reference to `c` must therefore exist before that table is cleared.
    for (auto& [c, d] : bound_cmd_) pairs.emplace_back(kpl::ref_auto_ptr<asproxy_cmd_adaptor>(c), d);
    bound_cmd_.clear();
    bound_data_.clear();
    return pairs;
}

// Needs lock_. A peer that is still negotiating does not count, but an admitted one does even
// before its data connection is bound.
bool asproxy_server::busy() {
    if (!bound_cmd_.empty()) return true;
    for (auto& [c, hold] : pending_cmd_)
        if (c->admitted()) return true;
    return false;
}

void asproxy_server::admit(asproxy_cmd_adaptor* c) {
    guard g(lock_);
    // With reject_when_busy_ set and one sharer bound, a peer with ext_version 1 is sent away as
    // full, while one with ext_version 0 takes the sharer's place. With the setting off, a
    // newcomer replaces the current sharer whatever its version.
    if (c->ext_version() == 0 || !reject_when_busy_) {
        // A peer that negotiates again does not replace itself.
        replace_sharers("", 2, c);
        KPL_LOG_DEBUG_IN(kpl::log_category::screen_share, "asproxy_server: sharer admitted" << kpl::log_this(c));
        c->send_welcome();
        c->set_admitted();
        return;
    }
    if (busy()) {
        KPL_LOG_DEBUG_IN(kpl::log_category::screen_share, "asproxy_server: sharer refused, busy" << kpl::log_this(c));
        say_goodbye_locked(c, asproxy_reason_full, true);
        return;
    }
    KPL_LOG_DEBUG_IN(kpl::log_category::screen_share, "asproxy_server: sharer admitted" << kpl::log_this(c));
    c->send_welcome();
    c->set_admitted();
}

// Needs lock_. Sends away admitted and bound sharers except `keep`; peers still negotiating are
// left alone. Only bound pairs are reported as ended, with `code` as the value.
void asproxy_server::replace_sharers(std::string_view reason, int32_t code, asproxy_cmd_adaptor* keep) {
    for (auto it = pending_cmd_.begin(); it != pending_cmd_.end();) {
        asproxy_cmd_adaptor* c = it->first;
        if (!c->admitted() || c == keep) {
            ++it;
            continue;
        }
        // Moved out before the erase, which would otherwise drop the table's reference while `c`
        // is still needed for the bye and the linger table.
        kpl::ref_auto_ptr<asproxy_cmd_adaptor> hold = std::move(it->second);
        it = pending_cmd_.erase(it);
        c->send_bye(reason, false);
        linger_command(c);
    }
    for (auto& [c, d] : take_bound_pairs()) {
        if (c.get() == keep) {
            // take_bound_pairs has emptied both tables, so the kept pair goes back into each of
            // them.
            bound_cmd_[c.get()] = d;
            bound_data_[d.get()] = c;
            continue;
        }
        c->send_bye(reason, false);
        linger_command(c.get());
        linger_data(d.get());
        report(asproxy_report_pair_ended, static_cast<uint32_t>(code));
    }
}

void asproxy_server::say_goodbye(asproxy_cmd_adaptor* c, std::string_view reason, bool with_permit) {
    guard g(lock_);
    say_goodbye_locked(c, reason, with_permit);
}

void asproxy_server::say_goodbye_locked(asproxy_cmd_adaptor* c, std::string_view reason, bool with_permit) {
    // The table that `c` is about to leave may hold its last reference; this one bridges the gap
    // until linger_command stores its own.
    kpl::ref_auto_ptr<asproxy_cmd_adaptor> hold(c);
    c->send_bye(reason, with_permit);
    if (auto it = bound_cmd_.find(c); it != bound_cmd_.end()) {
        kpl::ref_auto_ptr<asproxy_data_adaptor> d = std::move(it->second);
        bound_cmd_.erase(it);
        bound_data_.erase(d.get());
        linger_command(c);
        linger_data(d.get());
        report(asproxy_report_pair_ended, 0);
        return;
    }
    // Erasing an absent key does nothing, so this also serves a connection that is already
    // lingering; its timeout then starts again.
    pending_cmd_.erase(c);
    linger_command(c);
}

// When the command side closes, its data connection goes too. The pair leaves both tables before
// either side is closed, so a close event that follows from the other side finds no pair and does
// not report the end twice.
void asproxy_server::on_command_closed(asproxy_cmd_adaptor* c) {
    guard g(lock_);
    kpl::ref_auto_ptr<asproxy_cmd_adaptor> hold(c);
    if (auto it = bound_cmd_.find(c); it != bound_cmd_.end()) {
        kpl::ref_auto_ptr<asproxy_data_adaptor> d = std::move(it->second);
        bound_cmd_.erase(it);
        bound_data_.erase(d.get());
        c->close();
        d->close();
        report(asproxy_report_pair_ended, 0);
        return;
    }
    pending_cmd_.erase(c);
    lingering_cmd_.erase(c);
    c->close();
}

void asproxy_server::on_data_closed(asproxy_data_adaptor* d) {
    guard g(lock_);
    kpl::ref_auto_ptr<asproxy_data_adaptor> hold(d);
    if (auto it = bound_data_.find(d); it != bound_data_.end()) {
        // Taken over before the erase, because bound_data_ holds the reference that keeps the
        // command connection alive.
        kpl::ref_auto_ptr<asproxy_cmd_adaptor> c = std::move(it->second);
        bound_data_.erase(it);
        bound_cmd_.erase(c.get());
        d->close();
        c->close();
        report(asproxy_report_pair_ended, 0);
        return;
    }
    pending_data_.erase(d);
    lingering_data_.erase(d);
    d->close();
}

void asproxy_server::bind_data_connection(const std::string& token, asproxy_data_adaptor* d) {
    guard g(lock_);
    kpl::ref_auto_ptr<asproxy_data_adaptor> hold(d);
    asproxy_cmd_adaptor* found = nullptr;
    for (auto& [c, ref] : pending_cmd_) {
        const std::string& mine = c->bind_token();
        // An empty token must not match: next_bind_token returns one when no random bytes are
        // available, and a peer could present an empty token as well. Equal sizes are also
        // required by the comparison below, which reads mine.size() bytes from both.
        if (mine.empty() || mine.size() != token.size()) continue;
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so the answer's timing does
        // not show how much of a token was right.
        if (CRYPTO_memcmp(mine.data(), token.data(), mine.size()) != 0) continue;
        // The token alone does not bind: the data connection must come from
        // the command connection's host.
        if (!c->same_peer_host(*d)) continue;
        found = c;
        break;
    }
    if (!found) {
        // The refusal is sent before the connection moves to the lingering table, where the socket
        // stays open long enough for the answer to leave.
        d->answer_bind(false);
        pending_data_.erase(d);
        linger_data(d);
        return;
    }
    // Needed before pending_cmd_.erase, which drops the reference that the pending table held.
    kpl::ref_auto_ptr<asproxy_cmd_adaptor> c(found);
    // The graph, its targets and the tables are complete before answer_bind(true), so media the
    // peer sends on that answer finds its receivers. Sound plays locally unless the mode has the
    // asproxy_mode_sound_to_host bit.
    d->build_receive_graph(c->share_audio(), (mode_ & asproxy_mode_sound_to_host) == 0);
    if (video_target_) d->connect_video_target(video_target_);
    for (Orrery::IVideoInput* target : extra_targets_) d->connect_video_target(target);
    pending_cmd_.erase(found);
    pending_data_.erase(d);
    bound_cmd_[found] = hold;
    bound_data_[d] = c;
    d->set_bound();
    report(asproxy_report_bound, 3);
    d->answer_bind(true);
}

void asproxy_server::report_message(asproxy_cmd_adaptor*, const uint8_t* data, size_t length) {
    report(asproxy_report_message, 0, data, static_cast<uint32_t>(length));
}

std::string asproxy_server::next_bind_token() {
    // A counter would let anyone on the network guess the next token: the
    // token carries 128 random bits instead.
    uint8_t random[16];
    // On failure the token is empty, and bind_data_connection skips connections with an empty
    // token.
    if (RAND_bytes(random, sizeof random) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string token(asproxy_bind_token_prefix);
    for (uint8_t b : random) {
        // Each byte becomes two digits, high half first: 0x3a gives "3a". The 16 bytes add 32
        // characters after the prefix.
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    OPENSSL_cleanse(random, sizeof random);
    return token;
}

void asproxy_server::make_ciphers(asproxy_channel_kind kind, asproxy_sealing_pair& pair) {
    guard g(lock_);
    // A pair that cannot be made leaves the connection unsealed.
    asproxy_make_sealing_pair(key_material_.data(), key_material_.size(), kind, pair);
}

void asproxy_server::asproxy_data_ready() { post(new asproxy_data_ready_msg_t(this)); }

void asproxy_server::notify_audio_observers(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data,
                                            uint32_t length) {
    // The lock is held while the sinks run. It is not recursive, so a sink that calls back into
    // code taking observer_lock_ would deadlock.
    std::lock_guard<std::mutex> g(observer_lock_);
    for (vn_audio_sink* s : audio_observers_) s->on_audio(rate, channels, bits, data, length);
}

// ------------------------------------------------------------------ getters

std::string asproxy_server::password() {
    guard g(lock_);
    return password_;
}

void asproxy_server::screen_size(int32_t& width, int32_t& height) {
    guard g(lock_);
    width = screen_width_;
    height = screen_height_;
}

bool asproxy_server::audio_choice(int32_t& device) {
    guard g(lock_);
    // `device` is filled in even when the result is false; it then holds no choice of the host.
    device = audio_device_;
    return audio_chosen_;
}

bool asproxy_server::reject_when_busy() {
    guard g(lock_);
    return reject_when_busy_;
}

std::string asproxy_server::permit_text() {
    guard g(lock_);
    return permit_text_;
}

std::vector<uint8_t> asproxy_server::welcome_data() {
    guard g(lock_);
    return welcome_data_;
}

machine_device_info asproxy_server::device_info() {
    guard g(lock_);
    // The snapshot is taken under lock_, so handle_stop cannot drop the monitor meanwhile. Before
    // a start and after a stop the result is an empty record.
    return monitor_ ? monitor_->snapshot() : machine_device_info{};
}

asproxy_server::table_sizes asproxy_server::tables() {
    guard g(lock_);
    return {pending_cmd_.size(), pending_data_.size(), bound_cmd_.size(), lingering_cmd_.size(),
            lingering_data_.size()};
}

void asproxy_server::note_frame_rendered(uint64_t sender_ms) {
    std::lock_guard<std::mutex> g(rendered_lock_);
    // Keeps the latest 256 times: the 257th pushes out the oldest.
    if (rendered_.size() >= 256) rendered_.pop_front();
    rendered_.push_back(sender_ms);
}

std::vector<uint64_t> asproxy_server::rendered_sender_times() {
    std::lock_guard<std::mutex> g(rendered_lock_);
    return {rendered_.begin(), rendered_.end()};
}

// ------------------------------------------------------------------- timers

void asproxy_server::timer_work(kpl::timer_it* timer) {
    if (timer == &monitor_timer_)
        monitor_tick();
    else if (timer == &sweep_timer_)
        sweep();
}

void asproxy_server::monitor_tick() {
    machine_monitor_base_t* monitor = nullptr;
    {
        guard g(lock_);
        monitor = monitor_.get();
    }
    // Measured outside the lock; only this (the worker) thread drops the monitor.
    const int32_t load = monitor ? monitor->cpu_load() : 0;
    // The lock was released for the measurement, so the tables are read afresh here. Without a
    // monitor the load sent is 0.
    guard g(lock_);
    for (auto& [c, d] : bound_cmd_) c->send_monitor(static_cast<uint32_t>(load));
}

void asproxy_server::sweep() {
    const uint32_t now = kpl::get_ticks();
    guard g(lock_);
    // `tick_of` chooses the tick from which a table's timeout runs. The age must exceed the limit,
    // so a connection exactly at it stays until a later sweep.
    auto expire = [&](auto& tbl, auto tick_of) {
        for (auto it = tbl.begin(); it != tbl.end();) {
            if (elapsed_ms(now, tick_of(*it->first)) > asproxy_connection_timeout_ms) {
                // The reference is moved out so that the connection survives the erase and can be
                // closed after it has left the table.
                auto hold = std::move(it->second);
                it = tbl.erase(it);
                hold->close();
            } else {
                ++it;
            }
        }
    };
    expire(lingering_cmd_, [](asproxy_cmd_adaptor& c) { return c.linger_tick(); });
    expire(lingering_data_, [](asproxy_data_adaptor& d) { return d.linger_tick(); });
    // Pending connections are measured from their creation, so a command peer that was admitted
    // but did not bind in time is closed too. Bound pairs are not swept.
    expire(pending_cmd_, [](asproxy_cmd_adaptor& c) { return c.creation_tick(); });
    expire(pending_data_, [](asproxy_data_adaptor& d) { return d.creation_tick(); });
}
