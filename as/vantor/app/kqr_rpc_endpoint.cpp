/*
 * Serves RPC interfaces on a local endpoint, decides which callers may use them and holds a client
 * binding. Endpoint objects keep their own interfaces, while the use counts and the allowed-client
 * list are one process-wide state behind a mutex. A checked call goes from the run time to
 * kqr_rpc_security_check, which looks up the process id in the list and compares sessions until
 * the entry is marked verified. A client must therefore be registered before it calls. stop takes
 * down interfaces, endpoint and binding in that order.
 */
#include "as/vantor/app/kqr_rpc_endpoint.h"

#include "as/vantor/app/kqr_logger.h"
#include "compat/process/session.h"
#include "compat/rpc/rpc_status.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

struct allowed_entry {
    uint32_t pid;
    kqr_rpc_endpoint* owner;
    bool verified;
};

// use_counts is keyed by the address of the spec; the shared_ptr that each endpoint keeps in
// interfaces_ stops that address from being reused while it is counted.
struct endpoint_state {
    std::mutex lock;
    std::map<const compat::rpc::interface_spec*, int32_t> use_counts;
    std::vector<allowed_entry> allowed;
};

endpoint_state& state() {
    static endpoint_state s;
    return s;
}

std::atomic<kqr_session_query> g_session_query{nullptr};

bool session_of(uint32_t pid, uint32_t& session) {
    // Loaded once, so a change of the query between the test and the call can't lead to a call
    // through null.
    kqr_session_query q = g_session_query.load(std::memory_order_acquire);
    return q ? q(pid, session) : compat::process_session_id(pid, session);
}

void count_use(const compat::rpc::interface_spec* spec) {
    std::lock_guard<std::mutex> g(state().lock);
    ++state().use_counts[spec];
}

}  // namespace

void kqr_rpc_set_session_query(kqr_session_query query) {
    g_session_query.store(query, std::memory_order_release);
}

void allowed_client_register(kqr_rpc_endpoint* owner, uint32_t pid) {
    std::lock_guard<std::mutex> g(state().lock);
    state().allowed.push_back({pid, owner, false});
}

void allowed_client_unregister(kqr_rpc_endpoint* owner) {
    std::lock_guard<std::mutex> g(state().lock);
    std::erase_if(state().allowed, [owner](const allowed_entry& e) { return e.owner == owner; });
}

bool allowed_client_lookup(uint32_t pid, bool& verified) {
    std::lock_guard<std::mutex> g(state().lock);
    for (const allowed_entry& e : state().allowed) {
        if (e.pid == pid) {
            verified = e.verified;
            return true;
        }
    }
    return false;
}

// Marks the first entry for the pid, the same one allowed_client_lookup reads. An entry without an
// owner stays unverified, so its sessions are compared on each call.
void allowed_client_mark_verified(uint32_t pid) {
    std::lock_guard<std::mutex> g(state().lock);
    for (allowed_entry& e : state().allowed) {
        if (e.pid == pid) {
            if (e.owner) e.verified = true;
            return;
        }
    }
}

uint32_t kqr_rpc_security_check(uint32_t caller_pid) {
    bool verified = false;
    // Process id 0 (no -pid given) never calls: nobody is admitted then.
    if (caller_pid == 0 || !allowed_client_lookup(caller_pid, verified)) return compat::rpc::status_access_denied;
    if (verified) return 0;
    uint32_t caller_session = 0, own_session = 0;
    // A session id that can't be read refuses the call, for the caller and for this process alike.
    // The list's lock is not held during these queries.
    if (!session_of(caller_pid, caller_session)) return compat::rpc::status_access_denied;
    if (!session_of(compat::current_process_id(), own_session)) return compat::rpc::status_access_denied;
    if (caller_session != own_session) return compat::rpc::status_access_denied;
    allowed_client_mark_verified(caller_pid);
    return 0;
}

uint32_t kqr_rpc_endpoint::serve(std::shared_ptr<const compat::rpc::interface_spec> spec, std::string_view name,
                                 bool check_callers) {
    if (!spec) return compat::rpc::status_invalid_parameter;
    // The run time's own log lines (peers dropped, connections refused) go to the host's log.
    compat::rpc::set_log_sink([](const char* line) { kqr_logger::write_fmt("kqr_rpc_endpoint", "serve", 2, "%s", line); });
    uint32_t status = compat::rpc::use_endpoint(name, compat::rpc::default_endpoint_calls);
    if (status == compat::rpc::status_ok) {
        // Kept only when this object opened the endpoint; for a duplicate served_ stays as it was,
        // so stop doesn't close an endpoint that another object opened.
        served_ = std::string(name);
    } else if (status != compat::rpc::status_duplicate_endpoint) {
        return status;
    }
    compat::rpc::interface_options options;
    if (check_callers) {
        options.security = [](const compat::rpc::interface_id&, const compat::rpc::caller_info& caller) {
            return kqr_rpc_security_check(caller.pid);
        };
    }
    status = compat::rpc::register_interface(spec, options);
    if (status != compat::rpc::status_ok) return status;
    interfaces_.push_back(spec);
    count_use(spec.get());
    return 0;
}

uint32_t kqr_rpc_endpoint::register_interface(std::shared_ptr<const compat::rpc::interface_spec> spec) {
    if (!spec) return compat::rpc::status_invalid_parameter;
    compat::rpc::interface_options options;
    options.security = [](const compat::rpc::interface_id&, const compat::rpc::caller_info& caller) {
        return kqr_rpc_security_check(caller.pid);
    };
    uint32_t status = compat::rpc::register_interface(spec, options);
    if (status != compat::rpc::status_ok) return status;
    interfaces_.push_back(spec);
    count_use(spec.get());
    return 0;
}

uint32_t kqr_rpc_endpoint::unregister_all() {
    uint32_t last = 0;
    for (const auto& spec : interfaces_) {
        bool last_user = true;
        {
            std::lock_guard<std::mutex> g(state().lock);
            auto it = state().use_counts.find(spec.get());
            if (it != state().use_counts.end()) {
                // With a count of 2 the first object to leave lowers it to 1 and skips the
                // unregistering; the next sees 1, erases the entry and unregisters.
                last_user = it->second <= 1;
                if (--it->second <= 0) state().use_counts.erase(it);
            }
        }
        // Called outside the lock, because the run time's security callback takes the same
        // non-recursive mutex.
        if (last_user) last = compat::rpc::unregister_interface(spec->id, true);
    }
    if (!interfaces_.empty()) allowed_client_unregister(this);
    interfaces_.clear();
    return last;
}

// Can be called again, as the destructor does: an empty interface list and an empty served_ leave
// only the unbind to repeat.
void kqr_rpc_endpoint::stop() {
    unregister_all();
    if (!served_.empty()) {
        compat::rpc::stop_endpoint(served_);
        served_.clear();
    }
    free_binding();
}

uint32_t kqr_rpc_endpoint::bind(std::string_view name) {
    endpoint_ = std::string(name.substr(0, 63));
    return binding_.bind(name);
}

void kqr_rpc_endpoint::free_binding() {
    binding_.unbind();
}
