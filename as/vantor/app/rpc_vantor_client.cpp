/*
 * Packs calls to the meeting client's sink into marshalled requests and sends them over the
 * binding made at construction. A client that is unbound, or whose client_id_ is 0, answers
 * sink_refused without making a call. Each request is built in a local buffer, so concurrent calls
 * share no writer.
 */
#include "as/vantor/app/rpc_vantor_client.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"

#include <vector>

rpc_vantor_client::rpc_vantor_client(uint32_t meeting_client_pid)
    : rpc_vantor_client(meeting_client_pid, host_rpc::sink_interface()) {}

// Keeps just the address of the identity, which must therefore outlive this object.
rpc_vantor_client::rpc_vantor_client(uint32_t meeting_client_pid, const compat::rpc::interface_id& interface)
    : interface_(&interface) {
    uint32_t session = 0;
    if (meeting_client_pid == 0 || !compat::process_session_id(meeting_client_pid, session)) return;
    bind(host_rpc::sink_endpoint_name(session, meeting_client_pid));
}

int32_t rpc_vantor_client::call(uint32_t proc, std::span<const uint8_t> request) {
    return compat::rpc::call_int32(binding(), *interface_, proc, request);
}

int32_t rpc_vantor_client::send_data(const uint8_t* data, uint32_t length) {
    if (!bound() || client_id_ == 0) return sink_refused;
    if (!data && length != 0) return sink_refused;
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer w(request);
    w.put_u32(client_id_);
    w.put_counted_bytes({data, length});
    w.put_u32(length);
    return call(host_rpc::proc_data, request);
}

int32_t rpc_vantor_client::notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) {
    if (!bound() || client_id_ == 0) return sink_refused;
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer w(request);
    w.put_u32(client_id_);
    w.put_u32(code);
    w.put_u32(value);
    // Null data turns the length into 0 in both fields: notify(5, 0, nullptr, 12) sends no bytes
    // and length 0, where send_data refuses such a pair.
    w.put_unique_bytes(data, data ? length : 0);
    w.put_u32(data ? length : 0);
    return call(host_rpc::proc_notify, request);
}
