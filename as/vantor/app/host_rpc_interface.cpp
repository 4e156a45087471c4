/*
 * Serves the host's operations over local RPC: a routine unmarshals its request, calls the
 * connection's host object and marshals the answer. Connect makes a sink client and a host object,
 * records them as a pair in a locked registry and leaves the object as the connection's context,
 * which later operations pick up. Disconnect and rundown take the pair out again and hand it to
 * the teardown thread. A malformed request fails with a status, while a missing host or a refused
 * action is an ordinary reply of 0.
 */
#include "as/vantor/app/host_rpc_interface.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_rpc_teardown.h"
#include "as/vantor/app/if_vantor_impl.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_object.h"
#include "as/vantor/app/rpc_vantor_client.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

// The map owns the sinks, while a key is a plain pointer to an object whose reference the teardown
// job gives up. The lock covers map work alone; no host method runs under it.
struct registry_t {
    std::mutex lock;
    std::map<if_vantor*, std::unique_ptr<rpc_vantor_client>> pairs;
};

registry_t& registry() {
    static registry_t r;
    return r;
}

void reply_bool(compat::rpc::server_call& call, bool value) {
    compat::rpc::marshal_writer(call.reply()).put_u8(value ? 1 : 0);
}

// A nullable block followed by its length: the length must equal the array's
// count (the run time already bounds the whole request).
bool read_block(compat::rpc::marshal_reader& r, std::vector<uint8_t>& block, bool& present) {
    const std::span<const uint8_t> bytes = r.get_unique_bytes(present);
    const uint32_t length = r.get_u32();
    if (!r.finished()) return false;
    // An absent block counts as length 0: absent with 0 passes, absent with 4 is refused, and 3
    // bytes need a length of exactly 3.
    if (present ? length != bytes.size() : length != 0) return false;
    block.assign(bytes.begin(), bytes.end());
    return true;
}

// op_connect stored an if_vantor* as void*, so the cast must name that same type; naming a derived
// class could give a wrong address. Null means the connection has no host.
if_vantor* context_of(compat::rpc::server_call& call) {
    return static_cast<if_vantor*>(call.context());
}

// Operations 1 to 4: one u32 in, a boolean out.
compat::rpc::operation u32_operation(bool (*run)(if_vantor*, uint32_t)) {
    return {[run](compat::rpc::server_call& call) -> uint32_t {
                compat::rpc::marshal_reader r(call.request());
                const uint32_t value = r.get_u32();
                if (!r.finished()) return compat::rpc::status_bad_stub_data;
                if_vantor* host = context_of(call);
                reply_bool(call, host && run(host, value));
                return 0;
            },
            true};
}

uint32_t op_connect(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const uint64_t client_id = r.get_u64();
    if (!r.finished()) return compat::rpc::status_bad_stub_data;
    if_vantor* host = host_rpc_connect(call.caller().pid, client_id);
    // Left unset on failure, so the connection holds no context for a host that was not made.
    if (host) call.set_context(host);
    reply_bool(call, host != nullptr);
    return 0;
}

uint32_t op_stop_sharing(compat::rpc::server_call& call) {
    if (!call.request().empty()) return compat::rpc::status_bad_stub_data;
    if_vantor* host = context_of(call);
    reply_bool(call, host && host->stop_sharing());
    return 0;
}

uint32_t op_set_param(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const uint32_t key = r.get_u32();
    std::vector<uint8_t> block;
    bool present = false;
    if (!read_block(r, block, present)) return compat::rpc::status_bad_stub_data;
    if_vantor* host = context_of(call);
    reply_bool(call, host && host->set_param(key, present ? block.data() : nullptr, static_cast<uint32_t>(block.size())));
    return 0;
}

uint32_t op_window_command(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const std::span<const uint8_t> bytes = r.get_counted_bytes();
    const uint32_t length = r.get_u32();
    if (!r.finished() || length != bytes.size()) {
        return compat::rpc::status_bad_stub_data;
    }
    // The host works on this copy, and the reply carries it back whatever the result, so changes
    // made in it reach the client.
    std::vector<uint8_t> block(bytes.begin(), bytes.end());
    if_vantor* host = context_of(call);
    const bool result = host && host->window_command(block.data(), length);
    compat::rpc::marshal_writer w(call.reply());
    w.put_u8(result ? 1 : 0);
    w.put_counted_bytes(block);
    return 0;
}

uint32_t op_forward_data(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const uint32_t type = r.get_u32();
    std::vector<uint8_t> block;
    bool present = false;
    if (!read_block(r, block, present)) return compat::rpc::status_bad_stub_data;
    if_vantor* host = context_of(call);
    reply_bool(call,
               host && host->forward_data(type, present ? block.data() : nullptr, static_cast<uint32_t>(block.size())));
    return 0;
}

uint32_t op_disconnect(compat::rpc::server_call& call) {
    if (!call.request().empty()) return compat::rpc::status_bad_stub_data;
    if_vantor* host = context_of(call);
    const bool done = host_rpc_disconnect(host);
    // The teardown thread releases the object, so the connection must stop pointing to it; the
    // null written by host_rpc_disconnect reached only the local variable.
    if (done) call.set_context(nullptr);
    reply_bool(call, done);
    return 0;
}

}  // namespace

std::shared_ptr<const compat::rpc::interface_spec> host_rpc_spec() {
    static const std::shared_ptr<const compat::rpc::interface_spec> spec = [] {
        auto s = std::make_shared<compat::rpc::interface_spec>();
        s->id = host_rpc::host_interface();
        // Slots are indexed by operation number, so a new operation needs a larger host_op_count
        // and an entry here.
        s->operations.resize(host_rpc::host_op_count);
        // One host object per connection: a second connect on a connection
        // that holds one is refused (status_already_exists) before it runs.
        s->operations[host_rpc::op_connect] = {op_connect, false, true};
        s->operations[host_rpc::op_start_sharing] =
            u32_operation([](if_vantor* h, uint32_t v) { return h->start_sharing(v); });
        s->operations[host_rpc::op_stop_sharing] = {op_stop_sharing, true};
        s->operations[host_rpc::op_post_flag] = u32_operation([](if_vantor* h, uint32_t v) { return h->post_flag(v != 0); });
        // The mode's bits are taken as signed: 0xFFFFFFFF arrives as -1.
        s->operations[host_rpc::op_view_mode] =
            u32_operation([](if_vantor* h, uint32_t v) { return h->set_view_mode(static_cast<int32_t>(v)); });
        s->operations[host_rpc::op_set_param] = {op_set_param, true};
        s->operations[host_rpc::op_window_command] = {op_window_command, true};
        s->operations[host_rpc::op_forward_data] = {op_forward_data, true};
        s->operations[host_rpc::op_disconnect] = {op_disconnect, true};
        s->rundown = [](void* context) { host_rpc_rundown(static_cast<if_vantor*>(context)); };
        return s;
    }();
    return spec;
}

if_vantor* host_rpc_connect(uint32_t caller_pid, uint64_t client_id) {
    // A new host object is made only once those disconnected before it are
    // down: their servers' ports and advertised name are free again, and a
    // meeting client that connects and disconnects faster than objects come
    // down cannot pile them up (each holds its worker, its sink connection
    // and several hundred KB).
    host_rpc_teardowns_wait();
    auto sink = std::make_unique<rpc_vantor_client>(caller_pid);
    // Sink payloads carry a u32 client id, so only the low half is kept: 0x100000007 becomes 7.
    sink->set_client_id(static_cast<uint32_t>(client_id));
    // Tells the client the host's pid and at the same time tests the sink before a host object is
    // made. Only sink_unreachable refuses the connect; other results are let through.
    if (sink->notify(sink_code::host_pid, compat::current_process_id(), nullptr, 0) == sink_unreachable) {
        kqr_logger::write_fmt("host_rpc_interface", "host_rpc_connect", 1,
                              "the sink of process %u cannot be reached; connect refused", caller_pid);
        return nullptr;
    }
    auto* object = new kqr_object<if_vantor_impl>();
    void* out = nullptr;
    if (object->query(iid_if_vantor, &out) != 0 || !out) {
        object->add_ref();
        object->release();
        return nullptr;
    }
    auto* host = static_cast<if_vantor*>(out);
    // The host gets a plain pointer to the sink. Moving the unique_ptr into the registry leaves
    // the sink's address unchanged, so the pointer holds until the teardown job destroys the sink.
    host->init(sink.get());
    std::lock_guard<std::mutex> g(registry().lock);
    registry().pairs.emplace(host, std::move(sink));
    return host;
}

// The pair is found and erased under one lock, so when two calls race for the same host, one gets
// the sink and the other returns false. True means the teardown is queued, not that it has
// finished.
bool host_rpc_disconnect(if_vantor*& context) {
    if (!context) return false;
    std::unique_ptr<rpc_vantor_client> sink;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().pairs.find(context);
        if (it == registry().pairs.end()) return false;
        sink = std::move(it->second);
        registry().pairs.erase(it);
    }
    // Taken down on the teardown thread: the answer does not wait for the
    // object's worker (see host_rpc_teardown.h).
    if_vantor* host = context;
    // std::function needs a copyable callable, hence a shared_ptr around a sink that has one
    // owner. The sink goes last because the host still holds a plain pointer to it during uninit
    // and release.
    host_rpc_teardown_queue([host, owned = std::shared_ptr<rpc_vantor_client>(std::move(sink))]() mutable {
        host->uninit();
        host->release();
        owned.reset();
    });
    context = nullptr;
    return true;
}

void host_rpc_rundown(if_vantor* context) {
    if (!context) return;
    context->stop_sharing();
    if (!host_rpc_disconnect(context)) return;
    bool empty = false;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        empty = registry().pairs.empty();
    }
    // Reached when a rundown took the last pair; op_disconnect can empty the registry too but does
    // not set the event. The teardown just queued may still be running.
    if (empty) ipc_exit_event_set();
}

std::size_t host_rpc_connection_count() {
    std::lock_guard<std::mutex> g(registry().lock);
    return registry().pairs.size();
}
