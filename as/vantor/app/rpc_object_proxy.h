// The binding side of an RPC client object, and the peer-process launcher
// that the same proxy carries.
//
// `rpc_object_proxy_base` starts a peer program the way the meeting client
// starts the host: two named manual-reset events (the start event and the
// exit event, both also handed down by descriptor), and the command line
//   -event <fd> -pid <own pid> -evtname <name> -exitevent <fd> -exitevtname <name>
// followed by any extra arguments. The launch succeeds when the peer sets the
// start event; it fails when the peer ends first or the time runs out.
// Ending the launch sets the exit event, which tells the peer to leave.
//
// Objects holding a context handle on the peer's RPC endpoint are attached to
// the proxy: when a connected peer ends, a watch thread forgets their
// contexts (the peer cannot run them down any more).
//
// `rpc_object_proxy<T>` adds the RPC client object (the binding handle and
// the endpoint name) of the client class T that derives from it.
//
// Thread: launch, end, wait_exit, attach and detach from any thread (one lock);
// the watch thread only runs the peer-end step, under the same lock. Calls
// through the binding take no lock (the run time serialises nothing either).
#pragma once

#include "as/vantor/app/kqr_rpc_endpoint.h"
#include "as/vantor/app/rpc_object.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"
#include "compat/process/process_event.h"
#include "compat/process/process_handle.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class rpc_object_proxy_base {
public:
    rpc_object_proxy_base() = default;
    ~rpc_object_proxy_base();
    rpc_object_proxy_base(const rpc_object_proxy_base&) = delete;
    rpc_object_proxy_base& operator=(const rpc_object_proxy_base&) = delete;

    // 0 when the peer started and set its start event; an errno otherwise
    // (ETIMEDOUT, ECHILD when it ended first, or the spawn's error). A
    // program without a folder is taken from this program's folder.
    int launch(const std::string& program, const std::vector<std::string>& extra_args, uint32_t timeout_ms);
    // Sets the exit event and forgets the peer (it is not killed; see wait_exit).
    void end();
    // Waits up to `timeout_ms` for the peer to end and collects it: true when
    // it ended, with its exit status (as waitpid reports it) in `status`.
    bool wait_exit(uint32_t timeout_ms, int* status = nullptr);

    // The objects whose contexts the peer's end forgets; an object is
    // detached before it goes.
    void attach(rpc_object* object);
    void detach(rpc_object* object);

    bool connected() const;
    uint32_t peer_pid() const;
    // The command line the last launch used (program first).
    std::vector<std::string> command_line() const;

private:
    void watch_peer();
    void stop_watch();

    mutable std::mutex lock_;
    std::vector<rpc_object*> attached_;
    compat::event watch_stop_{compat::reset_mode::manual};
    compat::thread watch_;
    compat::process_event start_event_;
    compat::process_event exit_event_;
    compat::process_handle peer_;
    uint32_t peer_pid_ = 0;
    bool connected_ = false;
    bool reaped_ = true;
    std::vector<std::string> argv_;
};

// The proxy of client class T: the peer launcher and one RPC client object.
// Destruction frees the binding, then ends any peer launch (the base).
template <class T>
class rpc_object_proxy : public rpc_object_proxy_base {
public:
    ~rpc_object_proxy() { free_binding(); }

    // Binds to `endpoint` over the local protocol (at most 63 characters of
    // the name are kept): the run time's status, 0 on success.
    uint32_t bind(std::string_view endpoint) { return client_.bind(endpoint); }
    void free_binding() { client_.free_binding(); }
    bool bound() const { return client_.bound(); }
    compat::rpc::client_binding& binding() { return client_.binding(); }
    const std::string& endpoint_name() const { return client_.endpoint_name(); }

protected:
    rpc_object_proxy() = default;

private:
    kqr_rpc_endpoint client_;
};

// Starts the sibling program `file_name` from `folder` (this program's folder
// when empty) without waiting for it, with one parameter: this process's id
// as eight upper-case hexadecimal digits, or "255.0.0.0" without it. 0 and
// the child's id in `pid` (the caller collects it), or the spawn's errno.
int rpc_launch_sibling(const std::string& folder, const std::string& file_name, bool with_pid, uint32_t& pid);
