/*
 * Runs closures on a worker thread and replaces a network socket, so a connection's sink can be
 * driven without a network. Incoming bytes are copied into a message chain and given to the sink
 * on the worker thread; outgoing posts are copied into a list that the test reads from its own
 * thread. One mutex guards that list, the closed flag and the sink pointer.
 */
#include "tests/as/vantor/asproxy/proxy/proxy_socket_support.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/socket_options.h"

namespace proxy_test {

namespace {

// Carries a closure to the worker thread as a message. It keeps its own copy of the function, but
// whatever that function captured by reference must outlive the call.
class fn_msg final : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};

std::atomic<bool> g_started{false};

}  // namespace

void ensure_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        kpl::util_init();
        // Set after util_init returns, so a true flag means the initialisation has finished.
        g_started.store(true);
    });
}

bool runtime_started() { return g_started.load(); }

kpl::msg_db_t* chain_of(const uint8_t* data, uint32_t n) {
    kpl::msg_db_t* chain = kpl::msg_db_t::new_instance(n ? n : 1, nullptr, 0, 0);
    uint32_t written = 0;
    // A short write counts as a failure too: the chain is released here and the caller gets null,
    // not a partly filled chain.
    if (chain && n && (kpl::msg_db_t::write(chain, data, n, &written) != 0 || written != n)) {
        kpl::msg_db_t::release(chain);
        return nullptr;
    }
    return chain;
}

worker_thread::worker_thread() {
    ensure_runtime();
    thread_ = kpl::thread_mgr_t::instance()->create(0x1000002, 8192, kpl::thread_type_worker, true, "asp.server",
                                                    kpl::thread_link_all);
}

worker_thread::~worker_thread() {
    if (thread_) kpl::thread_mgr_t::instance()->stop_thread(thread_->thread_id());
}

void worker_thread::run(const std::function<void()>& fn) {
    auto* m = new fn_msg(fn);
    // When the push fails, the message still has to be released on this side.
    if (kpl::thread_wrapper_t::push_msg_wait(thread_, m) != 0) m->release();
}

fake_socket::fake_socket(const char* peer_ip, uint16_t peer_port) {
    sockaddr_storage ss{};
    if (std::strchr(peer_ip, ':')) {
        auto& six = reinterpret_cast<sockaddr_in6&>(ss);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(peer_port);
        inet_pton(AF_INET6, peer_ip, &six.sin6_addr);
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(ss);
        four.sin_family = AF_INET;
        four.sin_port = htons(peer_port);
        inet_pton(AF_INET, peer_ip, &four.sin_addr);
    }
    remote_.reset(kpl::socket_ctx_t::create(reinterpret_cast<const sockaddr*>(&ss), kpl::ctx_tcp));
}

void* fake_socket::query(uint64_t iid) {
    // The casts go through the ref_count_t base, so the void pointer holds the address of its
    // ref_count_it part and not the start of the whole object.
    if (iid == kpl::iid_identity || iid == kpl::iid_ref_count)
        return static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    return nullptr;
}

int fake_socket::send_post(kpl::msg_db_t* chain, kpl::postpone_it*, kpl::async_socket_param_t*) {
    const uint32_t n = kpl::msg_db_t::length(chain);
    std::vector<uint8_t> bytes(n);
    // A failed peek records an empty packet, so sent() still gains one entry for a post that is
    // accepted.
    if (n && kpl::msg_db_t::peek(chain, bytes.data(), n, 0) != 0) bytes.clear();
    std::lock_guard<std::mutex> g(m_);
    if (closed_) return 13;
    sent_.push_back(std::move(bytes));
    return 0;
}

int fake_socket::close(int) {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    return 0;
}

int fake_socket::get_opt(int id, void* out) {
    if (id == kpl::sock_opt::remote_ctx || id == kpl::sock_opt::local_ctx) {
        *static_cast<kpl::socket_ctx_t**>(out) = remote_.get();
        return 0;
    }
    return 999;
}

void fake_socket::set_sink(kpl::async_socket_sink_it* sink) {
    std::lock_guard<std::mutex> g(m_);
    sink_ = sink;
}

kpl::async_socket_sink_it* fake_socket::get_sink() {
    std::lock_guard<std::mutex> g(m_);
    return sink_;
}

std::vector<std::vector<uint8_t>> fake_socket::sent() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
}

bool fake_socket::is_closed() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
}

void deliver(worker_thread& thread, fake_socket& socket, const std::vector<uint8_t>& bytes) {
    // Capturing by reference works because run waits for the closure. The sink is looked up at
    // delivery time, and with none set the packet is dropped.
    thread.run([&] {
        // As the asynchronous socket does: the sink reads the chain, the
        // socket releases it afterwards.
        kpl::msg_db_holder_t chain(chain_of(bytes.data(), static_cast<uint32_t>(bytes.size())));
        if (kpl::async_socket_sink_it* sink = socket.get_sink()) sink->on_data_indicate(chain.get(), &socket, nullptr);
    });
}

}  // namespace proxy_test
