// Where disconnected host objects are taken down: uninit (which stops
// sharing and drains and stops the object's worker), the release of its last
// reference and the destruction of its sink client run on a thread of their
// own ("vantor.teardown"), in the order handed over. A disconnect is thus
// answered at once, even while the object's worker is still busy with a
// long step queued before (a service registration that retries for
// seconds), and no disconnect waits for a worker. The next connect waits
// for the teardowns queued before it (host_rpc_connect): the queue holds at
// most the objects disconnected since the last connect, however fast a
// meeting client connects and disconnects.
//
// Threads: host_rpc_teardown_queue from any thread (RPC routines, rundowns);
// host_rpc_teardowns_wait from the connect routine, from the IPC thread
// before the host's libraries come down, and from tests; never from a
// teardown.
#pragma once

#include <functional>

// Queues one teardown.
void host_rpc_teardown_queue(std::function<void()> teardown);
// Waits until every teardown queued so far has run.
void host_rpc_teardowns_wait();
