/*
 * Carries bytes between two fake sockets and logs what the owner above them is told. A send
 * flattens its chain into a string, which is kept in the sender's sent_ and queued in the far
 * end's inbox_. Nothing arrives until pump() or step() takes it out and deliver() builds a fresh
 * chain for the sink, so a sink must be set first or the bytes are dropped. The owner sink turns
 * callbacks into events stamped with the current tick, which tests query afterwards. Timers run
 * only when the test clock is advanced, separately from delivery.
 */
#include "tests/tp/packet/pkg_link_support.h"

#include <cstring>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/socket_options.h"

namespace packet_test {

using kpl::msg_db_t;

msg_db_t* chain_of_text(const std::string& text) {
    // Asks for at least one byte, so an empty text still yields a real node with nothing readable
    // in it.
    msg_db_t* m = msg_db_t::new_instance(static_cast<uint32_t>(std::max<size_t>(text.size(), 1)), nullptr, 0, 0);
    std::memcpy(m->write_pos, text.data(), text.size());
    msg_db_t::commit(m, static_cast<uint32_t>(text.size()));
    return m;
}

int send_text(kpl::async_socket_it* socket, const std::string& text) {
    msg_db_t* c = chain_of_text(text);
    kpl::async_socket_param_t p;
    p.m_send_len = static_cast<uint32_t>(text.size());
    const int r = socket->send_post(c, nullptr, &p);
    // Result 19 is the one case where the chain is left alone; after any other result it is still
    // ours to release.
    if (r != 19) msg_db_t::release(c);
    return r;
}

// ------------------------------------------------------------------ fake I/O

fake_io_t::fake_io_t(kpl::socket_ctx_t* local, kpl::socket_ctx_t* peer) : local_(local), peer_(peer) {}

// Each cast picks the exact base before the pointer becomes void*, because the two bases can sit
// at different addresses.
void* fake_io_t::query(uint64_t iid) {
    if (iid == kpl::iid_identity) return static_cast<kpl::async_socket_it*>(this);
    if (iid == kpl::iid_ref_count) return static_cast<kpl::ref_count_it*>(this);
    return nullptr;
}

int fake_io_t::send_post(msg_db_t* chain, kpl::postpone_it* callback, kpl::async_socket_param_t* param) {
    // The callback runs before the closed check and before any byte is read, so it is invoked and
    // released even when the send fails, and changes it makes to the chain are sent.
    if (callback) {
        callback->invoke(chain);
        callback->release();
    }
    if (closed_ >= 0) return 13;
    std::string bytes;
    for (const msg_db_t* n = chain; n; n = n->next) bytes.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
    // With a limit of 4, a 10-byte send records and forwards 4 bytes, reports 4 in m_send_len and
    // returns 11. The limit then clears, so the next send is taken whole. A send that fits leaves
    // the limit armed.
    if (accept_limit_ && bytes.size() > accept_limit_) {
        bytes.resize(accept_limit_);
        accept_limit_ = 0;
        if (param) param->m_send_len = static_cast<uint32_t>(bytes.size());
        sent_.push_back(bytes);
        if (other_ && !lossy_) other_->inbox_.push_back(bytes);
        return 11;
    }
    // A lossy end still records the bytes here; only the far end misses them. The chain is not
    // released, which send_text() relies on.
    sent_.push_back(bytes);
    if (other_ && !lossy_) other_->inbox_.push_back(bytes);
    return 0;
}

int fake_io_t::close(int reason) {
    // The first reason wins, and the sink is not told; cut() is what reports a close.
    if (closed_ < 0) closed_ = reason;
    return 0;
}

int fake_io_t::set_opt(int, void*) { return 0; }

int fake_io_t::get_opt(int id, void* out) {
    if (id == kpl::sock_opt::local_ctx) {
        *static_cast<kpl::socket_ctx_t**>(out) = local_.get();
        return 0;
    }
    if (id == kpl::sock_opt::remote_ctx) {
        *static_cast<kpl::socket_ctx_t**>(out) = peer_.get();
        // Without a peer the output is still written, as null, and the result is 9.
        return peer_ ? 0 : 9;
    }
    return 999;
}

int fake_io_t::deliver(const std::string& bytes) {
    if (!sink_ || closed_ >= 0) return 0;
    // The sink takes over the chain; nothing here releases it.
    return sink_->on_data_indicate(chain_of_text(bytes), this, nullptr);
}

// ------------------------------------------------------------------ link

fake_link_t::fake_link_t(const std::string& client_url, const std::string& server_url) {
    kpl::ref_auto_ptr<kpl::socket_ctx_t> c(kpl::socket_ctx_t::create(client_url.c_str()));
    kpl::ref_auto_ptr<kpl::socket_ctx_t> s(kpl::socket_ctx_t::create(server_url.c_str()));
    // The server gets its own context for the client's address, so it does not share the client's
    // local one.
    kpl::ref_auto_ptr<kpl::socket_ctx_t> peer_of_server(kpl::socket_ctx_t::create(client_url.c_str()));
    client = kpl::make_ref<fake_io_t>(c.get(), s.get());
    server = kpl::make_ref<fake_io_t>(s.get(), peer_of_server.get());
    client->other_ = server.get();
    server->other_ = client.get();
}

void fake_link_t::pump(uint32_t piece, bool coalesce) {
    // The cap ends an exchange in which both sides keep answering; bytes may then still be queued.
    for (int round = 0; round < 1000; ++round) {
        bool moved = false;
        for (fake_io_t* end : {server.get(), client.get()}) {
            if (end->inbox_.empty()) continue;
            moved = true;
            std::string bytes;
            if (coalesce) {
                while (!end->inbox_.empty()) {
                    bytes += end->inbox_.front();
                    end->inbox_.pop_front();
                }
            } else {
                // Removed before delivery, since the sink may send during the call and so change
                // the queues.
                bytes = end->inbox_.front();
                end->inbox_.pop_front();
            }
            if (piece == 0) {
                end->deliver(bytes);
            } else {
                // Ten bytes with a piece of 4 arrive as 4, 4 and 2. An empty message is not
                // delivered at all here, while piece 0 delivers it as an empty chain.
                for (size_t at = 0; at < bytes.size(); at += piece) end->deliver(bytes.substr(at, piece));
            }
        }
        if (!moved) return;
    }
}

void fake_link_t::step() {
    std::deque<std::string> to_server, to_client;
    // Both queues are emptied before the first delivery, so an answer sent by the server now stays
    // queued for the client's next step.
    to_server.swap(server->inbox_);
    to_client.swap(client->inbox_);
    for (const std::string& b : to_server) server->deliver(b);
    for (const std::string& b : to_client) client->deliver(b);
}

void fake_link_t::cut(int reason) {
    // These references keep both ends alive if a close callback drops the link's own.
    kpl::ref_auto_ptr<fake_io_t> c = client, s = server;
    c->other_ = nullptr;
    s->other_ = nullptr;
    c->inbox_.clear();
    s->inbox_.clear();
    // Both ends are marked closed before either sink hears of it, so a send made from on_close
    // gets 13. An earlier close reason is overwritten.
    c->closed_ = reason;
    s->closed_ = reason;
    if (kpl::async_socket_sink_it* k = s->sink_) k->on_close(reason, s.get());
    if (kpl::async_socket_sink_it* k = c->sink_) k->on_close(reason, c.get());
}

// ------------------------------------------------------------------ owner

void* owner_sink_t::query(uint64_t iid) {
    if (iid == kpl::iid_identity) return static_cast<kpl::async_socket_sink_it*>(this);
    if (iid == kpl::iid_ref_count) return static_cast<kpl::ref_count_it*>(this);
    return nullptr;
}

void owner_sink_t::on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) {
    // Logged under the same kind as on_connect_ex(), so count() and last() do not tell the two
    // apart.
    events.push_back({owner_event_t::connect_ex, reason, socket, {}, kpl::current_ticks()});
}

void owner_sink_t::on_connect_ex(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                 kpl::socket_ctx_t*) {
    events.push_back({owner_event_t::connect_ex, reason, socket, {}, kpl::current_ticks()});
}

void owner_sink_t::on_connect_exx(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                  kpl::socket_ctx_t* ctx, const kpl::uuid_t& uid) {
    events.push_back({owner_event_t::connect_exx, reason, socket, {}, kpl::current_ticks()});
    // Context and id are stored on failure too, and the context is a plain pointer that does not
    // keep it alive. Only a successful socket is held in connected.
    last_ctx = ctx;
    last_uid = uid;
    if (reason == 0 && socket) connected.reset(socket);
}

int owner_sink_t::on_data_indicate(msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t*) {
    std::string bytes;
    for (const msg_db_t* n = chain; n; n = n->next) bytes.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
    // The bytes are copied first, then the chain is released whatever data_answer says.
    msg_db_t::release(chain);
    events.push_back({owner_event_t::data, 0, socket, bytes, kpl::current_ticks()});
    return data_answer;
}

void owner_sink_t::on_send(int reason, kpl::async_socket_it* socket) {
    events.push_back({owner_event_t::send, reason, socket, {}, kpl::current_ticks()});
}

void owner_sink_t::on_close(int reason, kpl::async_socket_it* socket) {
    events.push_back({owner_event_t::close, reason, socket, {}, kpl::current_ticks()});
}

void owner_sink_t::on_error(int, int user_err, kpl::async_socket_it* socket) {
    events.push_back({owner_event_t::error, user_err, socket, {}, kpl::current_ticks()});
}

int owner_sink_t::set_opt(int id, void* value) {
    if (id == kpl::pkg_opt::rtt_record && value) {
        // A packet socket hands its round-trip record, a reliable layer its
        // 32-bit retransmission step; both start with one 32-bit value.
        std::memcpy(&last_rtt.last, value, 4);
        // The value doubles as the event's reason, so count() can look for one particular value.
        events.push_back({owner_event_t::rtt, static_cast<int>(last_rtt.last), nullptr, {}, kpl::current_ticks()});
    }
    return 0;
}

int owner_sink_t::get_opt(int id, void* out) {
    if (id == kpl::pkg_opt::auth_input && out) {
        auto* blob = static_cast<kpl::socket_blob_t*>(out);
        blob->length = static_cast<uint16_t>(auth_input.size());
        // The extra byte keeps the array non-empty for an empty input. The length field has 16
        // bits, so auth_input must stay within 65535 bytes.
        blob->bytes.reset(new uint8_t[auth_input.size() + 1]);
        std::memcpy(blob->bytes.get(), auth_input.data(), auth_input.size());
        return 0;
    }
    if (id == kpl::pkg_opt::out_of_band && out) {
        *static_cast<msg_db_t**>(out) = out_of_band.empty() ? nullptr : chain_of_text(out_of_band);
        return 0;
    }
    return 9;
}

// A negative reason matches every event of the kind.
size_t owner_sink_t::count(owner_event_t::kind_t k, int reason) const {
    size_t n = 0;
    for (const owner_event_t& e : events)
        if (e.kind == k && (reason < 0 || e.reason == reason)) ++n;
    return n;
}

std::string owner_sink_t::data() const {
    std::string all;
    for (const owner_event_t& e : events)
        if (e.kind == owner_event_t::data) all += e.bytes;
    return all;
}

// The pointer refers into events, so the next recorded event may invalidate it.
const owner_event_t* owner_sink_t::last(owner_event_t::kind_t k) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == k) return &*it;
    return nullptr;
}

// ------------------------------------------------------------------ clock

test_clock_t::test_clock_t()
    : clock_(kpl::get_ticks64() + 1000),
      use_(clock_),
      thread_(kpl::make_ref<kpl::thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true,
                                                   "")) {}

// Members go in reverse order: the thread first, while the clock source and the clock it was built
// under still exist.
test_clock_t::~test_clock_t() = default;

// Time is rounded up to whole steps: 25 ms moves the clock by 30. Due timers run before `between`,
// which can therefore pump what they sent.
void test_clock_t::advance(uint32_t ms, const std::function<void()>& between) {
    for (uint32_t done = 0; done < ms; done += 10) {
        clock_.advance_ms(10);
        thread_->process_timer();
        if (between) between();
    }
}

// The step must not be 0, or the loop never ends. A span of 1000 in steps of 300 moves 1200 ms.
void test_clock_t::advance_by_steps(uint32_t ms, uint32_t step) {
    for (uint32_t done = 0; done < ms; done += step) {
        clock_.advance_ms(step);
        thread_->process_timer();
    }
}

uint32_t test_clock_t::now() const { return kpl::current_ticks(); }

}  // namespace packet_test
