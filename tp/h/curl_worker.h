// The HTTP-library connector's worker: an observer holder with a
// base-runtime thread of its own, an event-wait loop that sleeps until a
// message comes. The connector's proxy walk runs there ("CURL_CONNECT"), so
// that the blocking library calls never hold up the network thread, and
// its outcome is sent back from there ("CURL_ONCONNECT").
//
// Threads: start and stop run on any base-runtime thread, stop also on the
// worker thread itself (the connector's last reference may go there, with
// the notification that held it). The worker's lock guards the thread
// reference only; the thread is stopped outside it, so a stop waiting for
// the thread never blocks what that thread still has to do.
#pragma once

#include <cstdint>

#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace kpl {

// The thread type of the connectors' worker threads.
inline constexpr uint32_t thread_type_curl_worker = 1025;

class connect_curl_wrapper_t final : public observer_holder_t, public ref_count_t<null_lock> {
public:
    connect_curl_wrapper_t() = default;
    ~connect_curl_wrapper_t() override;

    // Makes and starts the thread and lists it with the proxy adaptor: 0;
    // 10 already started; 999 no thread could be made.
    int start();
    // Stops the thread (joined unless called on it) and takes it off the
    // adaptor's list: 0; 9 without a thread.
    int stop();
    // The thread, or null while not started.
    ref_auto_ptr<thread_wrapper_t> thread();

private:
    ref_auto_ptr<thread_wrapper_t> m_thread;
};

}  // namespace kpl
