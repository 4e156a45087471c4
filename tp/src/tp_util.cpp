/*
 * Small helpers for tick timing, ASCII case changes, blank trimming and handing a socket's release
 * over to a message queue. The text helpers work in place or return positions, so they allocate
 * nothing. Timing state lives in the caller's stamp, which must be set before it is measured
 * against.
 */
#include "tp/h/tp_util.h"
#include "common/platform/util/h/result.h"

#include <cstring>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/async_socket.h"

namespace kpl {

uint32_t tick_t::now(tick_t& stamp) { return stamp.value = current_ticks(); }

uint32_t tick_t::elapsed(tick_t& stamp) {
    const uint32_t now = current_ticks();
    uint32_t d = now - stamp.value;
    if (now < stamp.value) d -= 1;
    // A gap above half the 32-bit range is taken as a stamp ahead of the clock: the stamp restarts
    // at the current tick and the caller gets 0.
    if (d > 0x80000000u) {
        stamp.value = now;
        return 0;
    }
    return d;
}

char* str_tolower(char* buffer, size_t n) {
    if (!buffer) return nullptr;
    for (size_t i = 0; i < n && buffer[i]; ++i)
        if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
    return buffer;
}

char* str_toupper(char* buffer, size_t n) {
    if (!buffer) return nullptr;
    for (size_t i = 0; i < n && buffer[i]; ++i)
        if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 'a' + 'A');
    return buffer;
}

namespace {
// The order matters, as callers pick a prefix: a set size of 2 tests CR and LF, 3 adds the space,
// 4 the tab.
constexpr char k_blanks[] = {'\r', '\n', ' ', '\t'};
bool is_blank(char c, size_t set_size) {
    for (size_t i = 0; i < set_size && i < sizeof k_blanks; ++i)
        if (c == k_blanks[i]) return true;
    return false;
}
}  // namespace

// Returns an index, not a length. For "ab", a space and LF (size 4), a set size of 4 gives 1, but
// 2 gives 2 because the space then counts as text.
long str_trim_right_pos(const char* data, size_t size, size_t set_size) {
    if (!data || size == 0) return -1;
    for (size_t i = size; i-- > 0;)
        if (!is_blank(data[i], set_size)) return static_cast<long>(i);
    return -1;
}

long str_trim_left_pos(const char* data, size_t size, size_t set_size) {
    if (!data || size == 0) return -1;
    for (size_t i = 0; i < size; ++i)
        if (!is_blank(data[i], set_size)) return static_cast<long>(i);
    return -1;
}

namespace {
using release_msg_t = deferred_msg_op_t<async_socket_it*, ref_auto_ptr<async_socket_it>,
                                        empty_oper<ref_auto_ptr<async_socket_it>>>;

void destroy_now(async_socket_it* s) {
    if (!s) return;
    s->add_ref();
    s->release();
}
}  // namespace

int defer_socket_release(async_socket_it* socket, thread_wrapper_t* thread, w_msg_queue_it* queue,
                         bool destroy_now_on_failure) {
    // A thread is required even when a queue is given; without an argument the calling thread's
    // wrapper stands in.
    if (!thread) {
        thread = thread_wrapper_t::current();
        if (destroy_now_on_failure && socket && !thread) destroy_now(socket);
        if (!thread) return rc::not_available;
    }
    auto* m = new release_msg_t(socket, ref_auto_ptr<async_socket_it>(socket));
    const int r = queue ? queue->push(m, nullptr) : thread_wrapper_t::push_msg(thread, m);
    if (r == 0) return 0;
    // The message's reference goes with it; a socket nobody else holds is
    // destroyed here.
    m->release();
    return destroy_now_on_failure ? 8 : 3;
}

}  // namespace kpl
