/*
 * Wraps work for a runtime thread into messages for its queue, and probes for a free TCP port. A
 * true result of the two queueing functions means that the message was queued, not that it has
 * run. When the push is refused, they release the message themselves.
 */
#include "as/vantor/server/servers/vn_server_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

class fn_msg final : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : kpl::msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};

}  // namespace

bool vn_server_post(kpl::thread_wrapper_t* thread, kpl::ref_count_it* keep_alive, std::function<void()> fn) {
    if (!thread) return false;
    kpl::ref_auto_ptr<kpl::ref_count_it> hold(keep_alive);
    // The lambda owns a reference through `hold`, so the kept object lives at least as long as the
    // message that carries fn.
    auto* m = new fn_msg([hold, fn = std::move(fn)] { fn(); });
    if (kpl::thread_wrapper_t::push_msg(thread, m) != 0) {
        m->release();
        return false;
    }
    return true;
}

bool vn_server_send(kpl::thread_wrapper_t* thread, const vn_msg_param& param, vn_msg_sink* target,
                    kpl::ref_count_it* keep_alive) {
    if (!thread) return false;
    auto* m = new vn_msg(param, target, keep_alive);
    if (kpl::thread_wrapper_t::push_msg(thread, m) != 0) {
        m->release();
        return false;
    }
    return true;
}

uint16_t vn_free_tcp_port() {
    // Below the system's range of ephemeral ports (32768 and up) and above
    // the session media ports (7200 to 30003): a port picked here is not
    // handed to some other program's outgoing connection a moment later.
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The remainder is 0 to 2699, which gives ports 30010 to 32709.
        const uint16_t port = uint16_t(30010 + random() % 2700);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return 0;
        const int one = 1;
        // Lets the bind succeed on a port that only has old connections in TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // The bind is the whole test; the port is not reserved, and the caller has to bind it
        // again.
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free) return port;
    }
    return 0;
}
