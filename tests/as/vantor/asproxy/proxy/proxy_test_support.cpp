#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/socket_options.h"

namespace proxy_test {

namespace {

class runtime_env : public ::testing::Environment {
public:
    void TearDown() override {
        if (started) kpl::util_uninit();
    }
    bool started = false;
};
runtime_env* g_env = static_cast<runtime_env*>(::testing::AddGlobalTestEnvironment(new runtime_env));

void ensure_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        kpl::util_init();
        g_env->started = true;
    });
}

class fn_msg final : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};

kpl::msg_db_t* chain_of(const std::vector<uint8_t>& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    kpl::msg_db_t* chain = kpl::msg_db_t::new_instance(n ? n : 1, nullptr, 0, 0);
    uint32_t written = 0;
    if (n) {
        EXPECT_EQ(kpl::msg_db_t::write(chain, bytes.data(), n, &written), 0);
    }
    return chain;
}

}  // namespace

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
    if (iid == kpl::iid_identity || iid == kpl::iid_ref_count)
        return static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::atomic_count>*>(this));
    return nullptr;
}

int fake_socket::send_post(kpl::msg_db_t* chain, kpl::postpone_it*, kpl::async_socket_param_t*) {
    const uint32_t n = kpl::msg_db_t::length(chain);
    std::vector<uint8_t> bytes(n);
    if (n) {
        EXPECT_EQ(kpl::msg_db_t::peek(chain, bytes.data(), n, 0), 0);
    }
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

peer::peer(worker_thread& thread, asproxy_server* server, bool command, const char* ip, uint16_t port,
           const std::vector<uint8_t>& key_material)
    : thread_(thread), socket_(new fake_socket(ip, port)) {
    if (!key_material.empty()) {
        EXPECT_TRUE(asproxy_make_sealing_pair(key_material.data(), key_material.size(),
                                              command ? asproxy_channel_kind::command : asproxy_channel_kind::data,
                                              pair_));
    }
    thread_.run([&] { server->accept(command, socket_.get()); });
}

void peer::send(const std::vector<uint8_t>& body) {
    if (!pair_.sealer) {
        send_raw(body);
        return;
    }
    const uint8_t* out = nullptr;
    size_t n = 0;
    ASSERT_TRUE(pair_.sealer->seal(body.data(), body.size(), out, n));
    send_raw(std::vector<uint8_t>(out, out + n));
}

void peer::send_raw(const std::vector<uint8_t>& bytes) {
    thread_.run([&] {
        // As the asynchronous socket does: the sink reads the chain, the
        // socket releases it afterwards.
        kpl::msg_db_holder_t chain(chain_of(bytes));
        if (kpl::async_socket_sink_it* sink = socket_->get_sink())
            sink->on_data_indicate(chain.get(), socket_.get(), nullptr);
    });
}

void peer::hang_up() {
    thread_.run([&] {
        if (kpl::async_socket_sink_it* sink = socket_->get_sink()) sink->on_close(0, socket_.get());
    });
}

std::vector<std::string> peer::received() {
    std::vector<std::string> out;
    for (const auto& bytes : socket_->sent()) {
        if (!pair_.opener) {
            out.emplace_back(bytes.begin(), bytes.end());
            continue;
        }
        const uint8_t* plain = nullptr;
        size_t n = 0;
        if (pair_.opener->open(bytes.data(), bytes.size(), plain, n))
            out.emplace_back(reinterpret_cast<const char*>(plain), n);
        else
            out.emplace_back("<unopened>");
    }
    return out;
}

std::string peer::last() {
    const auto all = received();
    return all.empty() ? std::string() : all.back();
}

std::vector<std::string> peer::commands() {
    std::vector<std::string> words;
    for (const std::string& body : received()) words.push_back(attribute(body, "cmd"));
    return words;
}

std::string value_of(const std::string& body, const std::string& ele_name) {
    const std::string key = "<ele name=\"" + ele_name + "\" value=\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    return body.substr(start, body.find('"', start) - start);
}

std::string attribute(const std::string& body, const std::string& name) {
    const size_t end = body.find('>');
    const std::string head = body.substr(0, end);
    const std::string key = " " + name + "=\"";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    return head.substr(start, head.find('"', start) - start);
}

std::string negotiate_text(uint32_t share_audio, const std::string& codecs, uint32_t ext_ver, int as_profile) {
    std::string text = "<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><ele name=\"share audio\" value=\"" +
                       std::to_string(share_audio) + "\"/><ele name=\"audio codec\" value=\"" + codecs + "\"/>";
    if (as_profile >= 0) text += "<ele name=\"as profile\" value=\"" + std::to_string(as_profile) + "\"/>";
    text += "<ele name=\"ext ver\" value=\"" + std::to_string(ext_ver) + "\"/></protocol>";
    return text + '\0';
}

int32_t recording_host_sink::on_event(uint32_t code, uint32_t value, uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> g(m_);
    host_event e{code, value, {}};
    if (data && length) e.data.assign(data, data + length);
    events_.push_back(std::move(e));
    return 0;
}

std::vector<host_event> recording_host_sink::events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

std::vector<uint32_t> recording_host_sink::codes() {
    std::vector<uint32_t> out;
    for (const auto& e : events()) out.push_back(e.code);
    return out;
}

}  // namespace proxy_test
