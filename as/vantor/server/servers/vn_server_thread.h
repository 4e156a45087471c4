// What every receiver server does the same way: running work on its
// base-runtime thread, and finding a port for a test that asked for port 0.
#pragma once

#include <cstdint>
#include <functional>

#include "as/vantor/server/vn_msg.h"
#include "common/platform/util/h/ref_count.h"

namespace kpl {
class thread_wrapper_t;
}

// Queues `fn` on the thread; `keep_alive` (may be null) is retained until it
// has run. False when there is no thread or the queue refused the message.
bool vn_server_post(kpl::thread_wrapper_t* thread, kpl::ref_count_it* keep_alive, std::function<void()> fn);

// Queues a host message for `target` on the thread, behind the work queued
// before it; `keep_alive` as above. False when there is no thread or the
// queue refused the message.
bool vn_server_send(kpl::thread_wrapper_t* thread, const vn_msg_param& param, vn_msg_sink* target,
                    kpl::ref_count_it* keep_alive);

// A TCP port nobody uses now, away from the ports the system hands out by
// itself (0 when none could be had).
uint16_t vn_free_tcp_port();
