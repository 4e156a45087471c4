// The client side of the local RPC run time: a binding to one endpoint.
//
// A binding holds at most one connection, made at the first call (binding to
// a name does not contact the server, as with the system's string bindings)
// and made again at the next call after it broke. Calls from several threads
// share the connection: each waits only for its own answer. An interface is
// bound on the connection at its first call there, and the server checks its
// UUID and version then.
#pragma once

#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread_annotations.h"
#include "compat/rpc/interface_id.h"
#include "compat/rpc/rpc_status.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace compat::rpc {

class client_binding {
public:
    client_binding() = default;
    ~client_binding();  // closes the connection; calls still waiting fail
    client_binding(const client_binding&) = delete;
    client_binding& operator=(const client_binding&) = delete;

    // Points the binding at endpoint `name`: 0, or
    // status_invalid_endpoint_format for a name that is refused.
    uint32_t bind(std::string_view name, uint32_t max_frame = default_max_frame);
    // Closes the connection and forgets the endpoint.
    void unbind();
    bool is_bound() const;
    std::string endpoint_name() const;

    // One call: 0 when the routine ran (its reply in `reply`), the routine's
    // own status, or the run time's: status_server_unavailable (nobody serves
    // the endpoint), status_unknown_interface (bind refused), status_access_denied,
    // status_call_failed (the connection broke), ... With `context` the call
    // carries that handle (a null one when empty) and, on success, `context`
    // becomes the handle the server answered (null once it was closed).
    uint32_t call(const interface_id& iface, uint32_t operation, std::span<const uint8_t> request,
                  std::vector<uint8_t>& reply, context_handle* context = nullptr);

    struct connection;  // internal

private:
    std::shared_ptr<connection> connect_locked(uint32_t& status) VANTOR_REQUIRES(lock_);

    mutable compat::critical_section lock_;
    std::string name_ VANTOR_GUARDED_BY(lock_);
    std::string path_ VANTOR_GUARDED_BY(lock_);
    uint32_t max_frame_ VANTOR_GUARDED_BY(lock_) = default_max_frame;
    std::shared_ptr<connection> connection_ VANTOR_GUARDED_BY(lock_);
};

// A procedure that answers a 32-bit signed integer, called the way the
// system's callers guard their calls: the routine's value, or
// guarded_call_failed (-9999) for any failure of the run time or a reply that
// is not exactly four bytes.
int32_t call_int32(client_binding& binding, const interface_id& iface, uint32_t operation,
                   std::span<const uint8_t> request, context_handle* context = nullptr);

}  // namespace compat::rpc
