#include "bench/host/bench_sink_server.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"

#include <memory>

namespace host_bench {

namespace {

void reply_i32(compat::rpc::server_call& call, int32_t v) { compat::rpc::marshal_writer(call.reply()).put_i32(v); }

uint32_t proc_data(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    r.get_u32();  // client id
    const auto bytes = r.get_counted_bytes();
    const uint32_t length = r.get_u32();
    // The length is sent apart from the counted bytes, so the two must agree, and nothing may be
    // left over in the request.
    if (!r.finished() || length != bytes.size()) return compat::rpc::status_bad_stub_data;
    reply_i32(call, 0);
    return 0;
}

uint32_t proc_notify(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    r.get_u32();  // client id
    r.get_u32();  // code
    r.get_u32();  // value
    bool present = false;
    const auto bytes = r.get_unique_bytes(present);
    const uint32_t length = r.get_u32();
    // An absent buffer must come with length 0; a present one of 5 bytes must come with 5.
    if (!r.finished() || (present ? length != bytes.size() : length != 0)) return compat::rpc::status_bad_stub_data;
    reply_i32(call, 0);
    return 0;
}

uint32_t register_sink(bool on_reader) {
    auto spec = std::make_shared<compat::rpc::interface_spec>();
    spec->id = host_rpc::sink_interface();
    spec->operations = {{proc_data, false, false, on_reader}, {proc_notify, false, false, on_reader}};
    return compat::rpc::register_interface(spec);
}

}  // namespace

bench_sink_server& bench_sink_server::instance() {
    static bench_sink_server server;
    return server;
}

std::string bench_sink_server::name() {
    std::lock_guard<std::mutex> g(lock_);
    return name_;
}

uint32_t bench_sink_server::start(bool on_reader) {
    std::lock_guard<std::mutex> g(lock_);
    if (!name_.empty()) {
        if (on_reader == on_reader_) return 0;
        // Changing the threads only swaps the interface registration; the endpoint stays open
        // under the same name.
        compat::rpc::unregister_interface(host_rpc::sink_interface(), false);
        on_reader_ = on_reader;
        return register_sink(on_reader);
    }
    uint32_t session = 0;
    compat::process_session_id(compat::current_process_id(), session);
    const std::string name = host_rpc::sink_endpoint_name(session, compat::current_process_id());
    if (uint32_t s = compat::rpc::use_endpoint(name)) return s;
    if (uint32_t s = register_sink(on_reader)) {
        // Closes the endpoint again and leaves name_ empty, so a later start begins afresh.
        compat::rpc::stop_endpoint(name);
        return s;
    }
    on_reader_ = on_reader;
    name_ = name;
    return 0;
}

void bench_sink_server::stop() {
    std::lock_guard<std::mutex> g(lock_);
    if (name_.empty()) return;
    compat::rpc::unregister_interface(host_rpc::sink_interface(), false);
    compat::rpc::stop_endpoint(name_);
    // Clearing the name makes a second stop do nothing and lets start open the endpoint again.
    name_.clear();
}

}  // namespace host_bench
