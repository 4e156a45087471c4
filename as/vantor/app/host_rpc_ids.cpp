/*
 * Builds the interface identities once, on first use, and puts together the endpoint names.
 */
#include "as/vantor/app/host_rpc_ids.h"

namespace host_rpc {

const compat::rpc::interface_id& host_interface() {
    // The parse result is dereferenced without a test, so host_uuid must stay well formed.
    static const compat::rpc::interface_id id = *compat::rpc::interface_id::parse(host_uuid, 1, 0);
    return id;
}

const compat::rpc::interface_id& sink_interface() {
    static const compat::rpc::interface_id id = *compat::rpc::interface_id::parse(sink_uuid, 1, 0);
    return id;
}

const compat::rpc::interface_id& sink_interface_second() {
    static const compat::rpc::interface_id id = *compat::rpc::interface_id::parse(sink_uuid_second, 1, 0);
    return id;
}

// Session 2 and pid 417 give "vantor2417".
std::string host_endpoint_name(uint32_t session, uint32_t pid) {
    return "vantor" + std::to_string(session) + std::to_string(pid);
}

std::string sink_endpoint_name(uint32_t session, uint32_t pid) {
    return "vantorsink" + std::to_string(session) + std::to_string(pid);
}

}  // namespace host_rpc
