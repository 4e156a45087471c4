// Holds one reference to a socket until the next turn of the creating
// thread's timer wheel, so that a socket closed inside its own callback
// survives that callback. The object owns itself.
#pragma once

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"

namespace kpl {

class deferred_timer_op_t final : public timer_sink_it {
public:
    // Starts the hold; false (and nothing held) when no timer could be set.
    static bool start(async_socket_it* socket);
    void timer_work(timer_it*) override { delete this; }

private:
    explicit deferred_timer_op_t(async_socket_it* s) : m_socket(s) {}
    ~deferred_timer_op_t() override { m_timer.cancel(); }

    ref_auto_ptr<async_socket_it> m_socket;
    timer_elem_t m_timer;
};

inline bool deferred_timer_op_t::start(async_socket_it* socket) {
    auto* op = new deferred_timer_op_t(socket);
    if (op->m_timer.set(op, 0, 1, true) != 0) {
        delete op;
        return false;
    }
    return true;
}

}  // namespace kpl
