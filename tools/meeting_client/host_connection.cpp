/*
 * Turns each host operation into one RPC: the arguments are marshalled into a request, sent over
 * the binding, and the first byte of the reply is read as the host's boolean. Binding comes first,
 * then connecting, which starts from an empty context handle that the later operations pass along.
 * The returned status tells whether the call went through, and the boolean stays false unless that
 * status is 0.
 */
#include "tools/meeting_client/host_connection.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"

uint32_t host_connection::bind(uint32_t host_pid) {
    // The endpoint name needs both session and pid, so a pid whose session cannot be found is
    // reported as an unavailable server.
    uint32_t session = 0;
    if (!compat::process_session_id(host_pid, session)) return compat::rpc::status_server_unavailable;
    return binding_.bind(host_rpc::host_endpoint_name(session, host_pid));
}

uint32_t host_connection::call(uint32_t op, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                               bool with_context) {
    return binding_.call(host_rpc::host_interface(), op, request, reply, with_context ? &context_ : nullptr);
}

uint32_t host_connection::call_bool(uint32_t op, const std::vector<uint8_t>& request, bool& result, bool with_context) {
    std::vector<uint8_t> reply;
    // Cleared before the call, so a failed one cannot leave the caller's old value standing.
    result = false;
    const uint32_t status = call(op, request, reply, with_context);
    if (status == 0) {
        compat::rpc::marshal_reader r(reply);
        result = r.get_u8() != 0;
    }
    return status;
}

uint32_t host_connection::connect(uint64_t client_id, bool& result) {
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer(request).put_u64(client_id);
    // Drops the handle of an earlier connect, so the host is not sent a stale one.
    context_ = {};
    return call_bool(host_rpc::op_connect, request, result, true);
}

namespace {
std::vector<uint8_t> u32_request(uint32_t v) {
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer(request).put_u32(v);
    return request;
}
std::vector<uint8_t> block_request(uint32_t first, const std::vector<uint8_t>* data) {
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer w(request);
    w.put_u32(first);
    const uint32_t length = data ? static_cast<uint32_t>(data->size()) : 0;
    w.put_unique_bytes(data ? data->data() : nullptr, length);
    // The length follows the bytes as a field of its own: key 7 with 5 bytes gives 7, the bytes,
    // then 5. Null data gives length 0.
    w.put_u32(length);
    return request;
}
}  // namespace

uint32_t host_connection::start_sharing(uint32_t flags, bool& result) {
    return call_bool(host_rpc::op_start_sharing, u32_request(flags), result);
}
uint32_t host_connection::stop_sharing(bool& result) { return call_bool(host_rpc::op_stop_sharing, {}, result); }
uint32_t host_connection::post_flag(uint32_t value, bool& result) {
    return call_bool(host_rpc::op_post_flag, u32_request(value), result);
}
uint32_t host_connection::view_mode(uint32_t mode, bool& result) {
    return call_bool(host_rpc::op_view_mode, u32_request(mode), result);
}
uint32_t host_connection::set_param(uint32_t key, const std::vector<uint8_t>* data, bool& result) {
    return call_bool(host_rpc::op_set_param, block_request(key, data), result);
}
uint32_t host_connection::forward_data(uint32_t type, const std::vector<uint8_t>* data, bool& result) {
    return call_bool(host_rpc::op_forward_data, block_request(type, data), result);
}

// Does not use call_bool, since the reply carries a block after the boolean.
uint32_t host_connection::window_command(std::vector<uint8_t>& block, bool& result) {
    std::vector<uint8_t> request, reply;
    compat::rpc::marshal_writer w(request);
    w.put_counted_bytes(block);
    w.put_u32(static_cast<uint32_t>(block.size()));
    result = false;
    const uint32_t status = call(host_rpc::op_window_command, request, reply, true);
    if (status == 0) {
        compat::rpc::marshal_reader r(reply);
        result = r.get_u8() != 0;
        const std::span<const uint8_t> back = r.get_counted_bytes();
        // The block is replaced only by one of equal size that ends the reply, so a 36-byte block
        // stays 36 bytes and callers can keep reading at fixed offsets. Otherwise it is left
        // unchanged, while status and result still stand.
        if (r.finished() && back.size() == block.size()) block.assign(back.begin(), back.end());
    }
    return status;
}

uint32_t host_connection::disconnect(bool& result) { return call_bool(host_rpc::op_disconnect, {}, result); }
