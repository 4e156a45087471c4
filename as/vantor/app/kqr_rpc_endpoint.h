// The host's wrapper of the local RPC run time: serves interfaces on a local
// endpoint, or binds to one as a client. On the serving side a process-wide
// list names the client processes allowed to call; a security callback admits
// only those, and only from the host's own session, before any routine runs.
#pragma once

#include "compat/rpc/client.h"
#include "compat/rpc/server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class kqr_rpc_endpoint {
public:
    kqr_rpc_endpoint() = default;
    ~kqr_rpc_endpoint() { stop(); }
    kqr_rpc_endpoint(const kqr_rpc_endpoint&) = delete;
    kqr_rpc_endpoint& operator=(const kqr_rpc_endpoint&) = delete;

    // Serves `name` (1740, already served by this process, counts as success)
    // and registers the interface, with the caller check when asked.
    uint32_t serve(std::shared_ptr<const compat::rpc::interface_spec> spec, std::string_view name,
                   bool check_callers);
    // Registration without an endpoint, always with the caller check.
    uint32_t register_interface(std::shared_ptr<const compat::rpc::interface_spec> spec);
    // Unregisters (running down open contexts) every interface whose last user
    // this object is, forgets this object's allowed clients, stops the
    // endpoint it serves and frees the binding.
    void stop();
    uint32_t unregister_all();

    uint32_t bind(std::string_view name);
    void free_binding();
    compat::rpc::client_binding& binding() { return binding_; }
    bool bound() const { return binding_.is_bound(); }
    const std::string& endpoint_name() const { return endpoint_; }

private:
    std::vector<std::shared_ptr<const compat::rpc::interface_spec>> interfaces_;
    std::string served_;
    std::string endpoint_;
    compat::rpc::client_binding binding_;
};

// The allowed-client list.
void allowed_client_register(kqr_rpc_endpoint* owner, uint32_t pid);
void allowed_client_unregister(kqr_rpc_endpoint* owner);
bool allowed_client_lookup(uint32_t pid, bool& verified);
void allowed_client_mark_verified(uint32_t pid);

// The security callback: 0 admits, 5 refuses.
uint32_t kqr_rpc_security_check(uint32_t caller_pid);

// Where the callback reads session ids (tests put in a double); null restores
// compat::process_session_id.
using kqr_session_query = bool (*)(uint32_t pid, uint32_t& session);
void kqr_rpc_set_session_query(kqr_session_query query);
