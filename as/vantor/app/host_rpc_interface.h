// The host RPC interface: connect, the seven operations on a connection's
// host object, disconnect, and the rundown of a connection whose meeting
// client is gone. A process-wide registry pairs each live host object with
// the sink client of its connection.
#pragma once

#include "compat/rpc/server.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class if_vantor;

// The interface as the run time serves it (routines and rundown).
std::shared_ptr<const compat::rpc::interface_spec> host_rpc_spec();

// Null when the caller's sink cannot be reached or nothing could be created.
// Waits first until the host objects disconnected or run down before are
// down (see host_rpc_teardown.h).
if_vantor* host_rpc_connect(uint32_t caller_pid, uint64_t client_id);
// True when the context was registered and has been torn down (it is then null).
bool host_rpc_disconnect(if_vantor*& context);
void host_rpc_rundown(if_vantor* context);
std::size_t host_rpc_connection_count();
