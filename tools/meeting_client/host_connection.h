// The meeting client's side of the host RPC interface: a binding to
// "vantor<session><host pid>" and the nine operations.
#pragma once

#include "compat/rpc/client.h"

#include <cstdint>
#include <string>
#include <vector>

class host_connection {
public:
    // 0 or the run time's status.
    uint32_t bind(uint32_t host_pid);

    // Each answers the run time's status; `result` gets the host's boolean.
    uint32_t connect(uint64_t client_id, bool& result);
    uint32_t start_sharing(uint32_t flags, bool& result);
    uint32_t stop_sharing(bool& result);
    uint32_t post_flag(uint32_t value, bool& result);
    uint32_t view_mode(uint32_t mode, bool& result);
    uint32_t set_param(uint32_t key, const std::vector<uint8_t>* data, bool& result);
    uint32_t window_command(std::vector<uint8_t>& block, bool& result);
    uint32_t forward_data(uint32_t type, const std::vector<uint8_t>* data, bool& result);
    uint32_t disconnect(bool& result);

    compat::rpc::context_handle& context() { return context_; }
    compat::rpc::client_binding& binding() { return binding_; }

private:
    uint32_t call(uint32_t op, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, bool with_context);
    uint32_t call_bool(uint32_t op, const std::vector<uint8_t>& request, bool& result, bool with_context = true);

    compat::rpc::client_binding binding_;
    compat::rpc::context_handle context_;
};
