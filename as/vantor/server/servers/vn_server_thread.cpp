#include "as/vantor/server/servers/vn_server_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    auto* m = new fn_msg([hold, fn = std::move(fn)] { fn(); });
    if (kpl::thread_wrapper_t::push_msg(thread, m) != 0) {
        m->release();
        return false;
    }
    return true;
}

uint16_t vn_free_tcp_port() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}
