// The serving side of the local RPC run time.
//
// Like the system's RPC run time it is process-wide: a process serves
// endpoints (use_endpoint) and registers interfaces (register_interface);
// every registered interface is reachable on every endpoint of the process.
//
// An endpoint is a listening AF_UNIX socket in the private runtime folder
// (see endpoint_path.h). Only processes of our own user are admitted (the
// peer's credentials come from SO_PEERCRED when it connects). A connection
// first binds an interface (UUID and version checked), then makes calls on it,
// several at a time. At most `max_calls` calls of one endpoint run at once;
// further requests wait (the connection is not read meanwhile). Calls run on
// the endpoint's workers, except those of operations marked runs_on_reader,
// which their connection's reader runs itself.
//
// A call runs, in this order: the interface must still be registered (else
// 1717), the operation must exist (1745), the security callback must admit the
// caller (else 5, and no routine runs), an operation that needs a context must
// carry a live handle of this connection (1775 for none, 6 for one that is not
// this connection's or was forged); calls on one context handle run one after
// the other. Then the routine runs and its status goes back with its reply.
//
// Context handles are random 16-byte ids in a table of their connection; the
// objects behind them never leave the process. When a connection ends, once
// its running calls have finished, the rundown routine runs once for every
// handle still open on it.
//
// Threads never wait on a peer: every connection is read without blocking,
// and answers go out through a queue of the connection's own; a peer that
// does not read its answers until more than connection_send_cap bytes wait
// is dropped (its contexts run down), and the workers go on serving others.
// A frame's memory grows with the bytes that arrived, never with the length
// its header declares.
//
// A connection is admitted once a call on it passed its interface's caller
// check (a call on an interface without one passes). An endpoint admits at
// most `max_connections`; a call that would admit one more is refused with
// status_out_of_resources and its connection closed, with a log line. As
// many connections may wait for admission: when they are all taken, the
// oldest of them is closed for a newcomer, so idle peers never keep an
// admitted caller out. A connection not admitted within the handshake time
// is closed; so is an admitted one that holds no context handle, runs no
// call and sends nothing for the idle time (one that holds a context is
// a caller's session and stays as long as its peer keeps it).
//
// Endpoints still served when the process exits are stopped by the run
// time's own teardown (and their contexts run down then); owners stop them
// before, while the objects behind their contexts still exist.
#pragma once

#include "compat/rpc/interface_id.h"
#include "compat/rpc/rpc_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace compat::rpc {

// Who is calling, from the connection's SO_PEERCRED.
struct caller_info {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// One call as its routine sees it.
class server_call {
public:
    server_call(uint32_t operation, const caller_info& caller, std::span<const uint8_t> request, void* context)
        : operation_(operation), caller_(caller), request_(request), context_(context) {}

    uint32_t operation() const { return operation_; }
    const caller_info& caller() const { return caller_; }
    std::span<const uint8_t> request() const { return request_; }
    std::vector<uint8_t>& reply() { return reply_; }

    // The object behind the call's context handle (null when it came without one).
    void* context() const { return context_; }
    // Gives the call's handle a new object; a call without a handle gets a new
    // handle for it. Null closes the call's handle (no rundown runs for it).
    void set_context(void* context) {
        context_ = context;
        context_set_ = true;
    }
    bool context_set() const { return context_set_; }

private:
    uint32_t operation_;
    caller_info caller_;
    std::span<const uint8_t> request_;
    std::vector<uint8_t> reply_;
    void* context_;
    bool context_set_ = false;
};

// A routine answers 0, or a status that the caller receives instead of a reply
// (status_bad_stub_data for a payload it cannot read, say).
using routine = std::function<uint32_t(server_call&)>;

struct operation {
    routine run;
    bool needs_context = false;  // the call must carry a live handle of its connection
    // The call opens the connection's one context of this interface: while the
    // connection holds one (or such a call runs) it is refused with
    // status_already_exists before the routine runs.
    bool opens_only_context = false;
    // The routine is quick and never waits (no call out, no lock held for
    // long, no sleep): it runs on its connection's reader as soon as the
    // request is read, and its answer goes out from there, without a hand-off
    // to a worker and back. The connection is not read while it runs; it
    // still counts against the endpoint's max_calls.
    bool runs_on_reader = false;
};

struct interface_spec {
    interface_id id;
    std::vector<operation> operations;           // by operation number
    std::function<void(void* context)> rundown;  // may be empty
};

// 0 admits the caller; anything else refuses the call with 5.
using security_callback = std::function<uint32_t(const interface_id& id, const caller_info& caller)>;

struct interface_options {
    security_callback security;  // empty: every caller of our user is admitted
};

// The connections' times (see above), taken by endpoints served afterwards.
struct connection_timeouts {
    uint32_t handshake_ms = 5000;
    uint32_t idle_ms = 10 * 60 * 1000;  // 0: never idle too long
};
void set_connection_timeouts(const connection_timeouts& timeouts);
connection_timeouts current_connection_timeouts();

// Starts serving `name`. 0; status_duplicate_endpoint (1740) when this process
// serves it already; status_cant_create_endpoint when another live process
// serves it (never taken over) or the socket cannot be made; a stale socket
// file of an ended server is removed and the name taken.
uint32_t use_endpoint(std::string_view name, uint32_t max_calls = default_endpoint_calls,
                      uint32_t max_frame = default_max_frame, uint32_t max_connections = default_endpoint_connections);

// Removes the socket files of endpoints whose servers ended without removing
// them (a crash, say); a socket that a live server still listens on is never
// touched. Answers how many were removed.
std::size_t remove_stale_endpoints();

// Stops serving `name`: no new connections, every connection is closed, and
// their contexts are run down once their calls have finished. Waits for all of
// that. Not to be called from a routine. 0 or status_no_endpoint_found.
uint32_t stop_endpoint(std::string_view name);
bool is_serving(std::string_view name);

// 0; status_already_registered when another spec with the same UUID and major
// version is registered (registering the same spec again answers 0);
// status_invalid_parameter for a null spec.
uint32_t register_interface(std::shared_ptr<const interface_spec> spec, interface_options options = {});

// Refuses new calls on the interface, waits for its running calls, (when
// asked) runs down every context handle it has open on any connection, and
// waits for the rundowns of its contexts that connections which ended before
// are running on their own threads: once it returns, no routine or rundown of
// the interface runs (without rundown_contexts, contexts left open still run
// down when their connections end). Not to be called from a routine or
// rundown of that interface. 0 or status_unknown_interface.
uint32_t unregister_interface(const interface_id& id, bool rundown_contexts);

// For tests: called when unregister_interface finds rundowns of the interface
// running on other threads and is about to wait for them. It runs with the run
// time's lock held, so it may only signal (a latch, say). Null: none.
using rundown_wait_hook = void (*)();
void set_rundown_wait_hook(rundown_wait_hook hook);

// Where the run time's log lines go (null: nowhere). Called from its own
// threads, with no lock of the run time held.
using log_sink = void (*)(const char* line);
void set_log_sink(log_sink sink);

// How often acceptors paused because the process or system ran out of
// descriptors (for tests and diagnostics).
uint32_t accept_backoffs();

// The server's frame reader and request dispatch over bytes instead of a
// socket (for fuzz targets): one connection of `caller` reads `input`, binds
// and calls the registered interfaces with its calls run at once, in order,
// and answers every byte it would have written. Contexts left open are run
// down at the end.
std::vector<uint8_t> serve_bytes(std::span<const uint8_t> input, const caller_info& caller = {},
                                 uint32_t max_frame = default_max_frame);

}  // namespace compat::rpc
