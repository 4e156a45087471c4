// The sink client of one connection: bound to the meeting client's sink
// endpoint ("vantorsink<session><pid>"), it calls the sink's two procedures.
//
// Threads: send_data and notify run on any thread at once (the host's worker,
// the RPC run time's threads, the render path); they share the binding and
// take no lock.
#pragma once

#include "as/vantor/app/if_vantor_sink.h"
#include "as/vantor/app/rpc_object_proxy.h"

#include <cstdint>
#include <span>

class rpc_vantor_client final : public vantor_client, public rpc_object_proxy<rpc_vantor_client> {
public:
    // Binds when the process id is not 0 and its session can be read; an
    // unbound client answers 1 to every call.
    explicit rpc_vantor_client(uint32_t meeting_client_pid);
    // The same client stubs under another interface identity (the host
    // itself binds only the sink interface).
    rpc_vantor_client(uint32_t meeting_client_pid, const compat::rpc::interface_id& interface);
    // Frees the binding and ends any peer launch (the proxy's destruction).
    ~rpc_vantor_client() override = default;

    int32_t send_data(const uint8_t* data, uint32_t length) override;
    int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) override;

private:
    int32_t call(uint32_t proc, std::span<const uint8_t> request);

    const compat::rpc::interface_id* interface_;
};
