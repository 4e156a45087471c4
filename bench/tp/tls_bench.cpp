// TLS on loopback, beside named peers:
// - bulk transfer through our TLS 1.3 client and server, with 2047-byte and
//   16 KiB reads side by side, against OpenSSL's client in this process
//   moving the same bytes into the same server over a connection made
//   before the timing, as ours is, and the AES-128-GCM ceiling (what
//   `openssl speed -evp aes-128-gcm` measures, through the same EVP calls);
// - full handshakes per second of our client against `openssl s_server`,
//   beside OpenSSL's client in this process making the same handshakes
//   against the same server, one after another (what `openssl s_time -new`
//   does, without its program around it): TLS 1.3, the server's certificate
//   checked against the same authority and name as ours checks it, each
//   connection closed once its handshake is done.
// Every row is wall time of in-process calls on the benchmark's thread and
// the transport's worker; pin the program (taskset) and take the median of
// three repetitions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"
#include "tp/h/ssl_socket.h"
#include "tp/h/tp_init.h"

extern char** environ;

namespace {

constexpr size_t k_chunk = 16 * 1024 * 1024;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child process from an argument vector; stdin and stdout from files or
// /dev/null. Killed by its pid when it goes.
struct child {
    pid_t pid = -1;
    child(const std::vector<std::string>& args, const char* in_file, const char* out_file) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in_file ? in_file : "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file ? out_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    int wait() {
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return -1;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct pki_t {
    std::string dir, cert, key;
    pki_t() {
        char tmpl[] = "/tmp/vantor-tls-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        child c({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                 "/CN=bench.test", "-addext", "subjectAltName=DNS:bench.test", "-days", "2", "-keyout", key, "-out",
                 cert},
                nullptr, nullptr);
        c.wait();
    }
    ~pki_t() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

pki_t& pki() {
    static pki_t p;
    return p;
}

// A loopback port the kernel just handed out; 0 when it would not.
uint16_t free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool wait_listening(uint16_t port) {
    for (int i = 0; i < 5000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class fn_msg : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> f) : msg_it(100), f_(std::move(f)) {}
    void on_message() override { f_(); }

private:
    std::function<void()> f_;
};

void run_on(kpl::thread_wrapper_t* t, std::function<void()> f) {
    auto* m = new fn_msg(std::move(f));
    if (kpl::thread_wrapper_t::push_msg_wait(t, m) != 0) m->release();
}

class counting_sink : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(this) : nullptr;
    }
    void on_connect(int reason, kpl::async_socket_it* s, kpl::thread_wrapper_t*) override {
        if (reason == 0 && s) sockets.emplace_back(s);
        // The reason first: a reader that sees the count must see its reason.
        last_reason.store(reason, std::memory_order_release);
        connects.fetch_add(1, std::memory_order_release);
    }
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) override {
        bytes.fetch_add(kpl::msg_db_t::length(chain), std::memory_order_release);
        return 0;
    }
    void on_send(int, kpl::async_socket_it*) override { sends.fetch_add(1, std::memory_order_release); }
    void on_close(int, kpl::async_socket_it*) override {}
    void on_error(int, int, kpl::async_socket_it*) override {}
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> connects{0};
    std::atomic<uint32_t> sends{0};
    std::atomic<int> last_reason{-1};
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> sockets;
};

// The library with both TLS contexts, once.
kpl::thread_wrapper_t* setup() {
    static kpl::thread_wrapper_t* worker = [] {
        kpl::util_init();
        kpl::tp_init_ssl(0, 8, pki().cert.c_str(), pki().key.c_str(), pki().cert.c_str(), nullptr, nullptr, nullptr,
                         nullptr, nullptr, 0);
        kpl::tp_init_ssl(1, 7, pki().cert.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        return kpl::thread_mgr_t::instance()->create(0x1000002, 512, kpl::thread_type_worker, true, "bench.worker",
                                                     -1);
    }();
    return worker;
}

struct listener {
    kpl::thread_wrapper_t* worker;
    kpl::ref_auto_ptr<counting_sink> sink{new counting_sink()};
    kpl::ref_auto_ptr<kpl::async_socket_it> socket;
    uint16_t port = 0;
    explicit listener(kpl::thread_wrapper_t* w) : worker(w) {
        kpl::socket_ctx_t* ctx = nullptr;
        run_on(worker, [&] {
            kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://127.0.0.1:0"));
            socket.reset(kpl::socket_factory::create(local.get()));
            (void)socket->listen(sink.get(), 5);
            socket->get_opt(kpl::sock_opt::local_ctx, &ctx);
        });
        while (ctx && ctx->m_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port = ctx ? ctx->m_port.load() : 0;
    }
    ~listener() {
        run_on(worker, [&] {
            for (auto& s : sink->sockets) s->close(0);
            sink->sockets.clear();
            socket->close(0);
            socket.reset();
        });
    }
};

kpl::ref_auto_ptr<kpl::async_socket_it> connect_client(kpl::thread_wrapper_t* worker, counting_sink* sink,
                                                       uint16_t port) {
    kpl::ref_auto_ptr<kpl::async_socket_it> s;
    run_on(worker, [&] {
        kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://0.0.0.0:0"));
        kpl::ref_auto_ptr<kpl::socket_ctx_t> remote(
            kpl::socket_ctx_t::create(("ssl://127.0.0.1:" + std::to_string(port)).c_str()));
        remote->m_host = "bench.test";
        s.reset(kpl::socket_factory::create(local.get()));
        (void)s->connect(remote.get(), sink, 10000, nullptr);
    });
    return s;
}

// OpenSSL's own TLS 1.3 client over a blocking loopback socket: the peer of
// our client. It checks the server as ours does (the bench's authority, the
// name bench.test).
class openssl_client {
public:
    openssl_client() : ctx_(SSL_CTX_new(TLS_client_method())) {
        if (ctx_ == nullptr) return;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, pki().cert.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~openssl_client() {
        end();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    openssl_client(const openssl_client&) = delete;
    openssl_client& operator=(const openssl_client&) = delete;

    // Connects and completes a full handshake (no session is resumed).
    bool connect_to(uint16_t port) {
        end();
        if (ctx_ == nullptr) return false;
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr) return false;
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "bench.test");
        SSL_set1_host(ssl_, "bench.test");
        return SSL_connect(ssl_) == 1;
    }
    bool write_all(const char* data, size_t size) {
        while (size > 0) {
            const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Closes the connection without a close_notify, as s_time does.
    void end() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

void BM_TlsBulkOurClientToOurServer(benchmark::State& state) {
    kpl::thread_wrapper_t* worker = setup();
    kpl::set_ssl_read_block(static_cast<uint32_t>(state.range(0)));
    listener l(worker);
    kpl::ref_auto_ptr<counting_sink> client_sink(new counting_sink());
    auto client = connect_client(worker, client_sink.get(), l.port);
    while (client_sink->connects.load() == 0) std::this_thread::yield();
    if (client_sink->last_reason.load() != 0) {
        state.SkipWithError("connect failed");
        run_on(worker, [&] { client.reset(); });
        return;
    }
    std::vector<char> data(k_chunk, 'x');
    const double cpu0 = cpu_seconds();
    uint64_t want = 0;
    for (auto _ : state) {
        uint32_t sends_before = client_sink->sends.load();
        int rc = 0;
        run_on(worker, [&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(data.size()), data.data(),
                                                              static_cast<uint32_t>(data.size()), 1));
            kpl::async_socket_param_t p;
            rc = client->send_post(c.get(), nullptr, &p);
        });
        (void)rc;
        want += data.size();
        while (l.sink->bytes.load(std::memory_order_acquire) < want) std::this_thread::yield();
        (void)sends_before;
    }
    const double cpu = cpu_seconds() - cpu0;
    state.SetBytesProcessed(static_cast<int64_t>(want));
    state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (static_cast<double>(want) / (1024.0 * 1024.0));
    run_on(worker, [&] {
        client->close(0);
        client.reset();
    });
    kpl::set_ssl_read_block(2047);
}
BENCHMARK(BM_TlsBulkOurClientToOurServer)->Arg(2047)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes into the same server, sent by OpenSSL's client.
void BM_TlsBulkOpensslClientToOurServer(benchmark::State& state) {
    kpl::thread_wrapper_t* worker = setup();
    kpl::set_ssl_read_block(static_cast<uint32_t>(state.range(0)));
    listener l(worker);
    openssl_client client;
    if (!client.connect_to(l.port)) {
        state.SkipWithError("OpenSSL's client could not connect");
        kpl::set_ssl_read_block(2047);
        return;
    }
    std::vector<char> data(k_chunk, 'x');
    uint64_t want = 0;
    for (auto _ : state) {
        want += k_chunk;
        if (!client.write_all(data.data(), data.size())) {
            state.SkipWithError("SSL_write failed");
            break;
        }
        while (l.sink->bytes.load(std::memory_order_acquire) < want) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(want));
    client.end();
    kpl::set_ssl_read_block(2047);
}
BENCHMARK(BM_TlsBulkOpensslClientToOurServer)->Arg(2047)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling: AES-128-GCM over 16 KiB records through EVP.
void BM_Aes128GcmCeiling(benchmark::State& state) {
    std::vector<unsigned char> in(16384, 'x'), out(16384 + 16);
    unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Aes128GcmCeiling);

struct s_server_peer {
    uint16_t port = free_port();
    child proc{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki().cert, "-key",
                pki().key, "-tls1_3", "-quiet"},
               nullptr, nullptr};
    bool ready = wait_listening(port);
};

// Full handshakes of our client against s_server.
void BM_TlsHandshakesAgainstSServer(benchmark::State& state) {
    kpl::thread_wrapper_t* worker = setup();
    s_server_peer server;
    if (!server.ready) {
        state.SkipWithError("s_server did not start");
        return;
    }
    for (auto _ : state) {
        kpl::ref_auto_ptr<counting_sink> sink(new counting_sink());
        auto s = connect_client(worker, sink.get(), server.port);
        while (sink->connects.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        if (const int reason = sink->last_reason.load(); reason != 0) {
            const std::string what = "handshake failed, reason " + std::to_string(reason);
            state.SkipWithError(what.c_str());
        }
        run_on(worker, [&] {
            s->close(0);
            s.reset();
        });
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshakesAgainstSServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Full handshakes of our client against our own server.
void BM_TlsHandshakesAgainstOurServer(benchmark::State& state) {
    kpl::thread_wrapper_t* worker = setup();
    listener l(worker);
    for (auto _ : state) {
        kpl::ref_auto_ptr<counting_sink> sink(new counting_sink());
        auto s = connect_client(worker, sink.get(), l.port);
        while (sink->connects.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        if (sink->last_reason.load() != 0) state.SkipWithError("handshake failed");
        run_on(worker, [&] {
            s->close(0);
            s.reset();
        });
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshakesAgainstOurServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Handshakes of our client one after another on one owner thread, as
// `s_time -new` runs its connections in its one thread: each connect report
// closes that connection and starts the next connect (through a message the
// owner posts to itself, outside the report). The benchmark's thread sleeps
// until a batch is done. Owned by the network thread itself, the socket
// reports straight to its owner; owned by a worker, a handshake costs the
// socket's own hops (the connect request to the network thread and the
// report back) and nothing of the benchmark's.
class chained_handshakes : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    chained_handshakes(kpl::thread_wrapper_t* owner, uint16_t port) : owner_(owner), port_(port) {}
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(this) : nullptr;
    }
    // Runs `count` handshakes; false when one failed (its reason in failure()).
    bool run(uint32_t count) {
        left_ = count;
        done_.store(false);
        auto* m = new fn_msg([this] { next(); });
        if (kpl::thread_wrapper_t::push_msg(owner_, m) != 0) {
            m->release();
            return false;
        }
        done_.wait(false);
        return failure_.load() == 0;
    }
    int failure() const { return failure_.load(); }
    // Closes the last connection on the owner thread.
    void finish() {
        run_on(owner_, [this] {
            if (socket_) socket_->close(0);
            socket_.reset();
        });
    }
    void on_connect(int reason, kpl::async_socket_it*, kpl::thread_wrapper_t*) override {
        if (reason != 0) {
            failure_.store(reason);
            stop();
            return;
        }
        auto* m = new fn_msg([this] { next(); });
        if (kpl::thread_wrapper_t::push_msg(owner_, m) != 0) {
            m->release();
            failure_.store(-1);
            stop();
        }
    }
    int on_data_indicate(kpl::msg_db_t*, kpl::async_socket_it*, kpl::socket_ctx_t*) override { return 0; }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    void on_error(int, int, kpl::async_socket_it*) override {}

private:
    // Owner thread: ends the previous connection and starts the next one.
    void next() {
        if (socket_) socket_->close(0);
        socket_.reset();
        if (left_ == 0) {
            stop();
            return;
        }
        --left_;
        kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://0.0.0.0:0"));
        kpl::ref_auto_ptr<kpl::socket_ctx_t> remote(
            kpl::socket_ctx_t::create(("ssl://127.0.0.1:" + std::to_string(port_)).c_str()));
        remote->m_host = "bench.test";
        socket_.reset(kpl::socket_factory::create(local.get()));
        if (!socket_ || socket_->connect(remote.get(), this, 10000, nullptr) != 0) {
            failure_.store(-2);
            stop();
        }
    }
    void stop() {
        done_.store(true);
        done_.notify_one();
    }
    kpl::thread_wrapper_t* owner_;
    uint16_t port_;
    uint32_t left_ = 0;                               // owner thread
    kpl::ref_auto_ptr<kpl::async_socket_it> socket_;  // owner thread
    std::atomic<bool> done_{false};
    std::atomic<int> failure_{0};
};

// Batches of chained handshakes against s_server, the sockets owned by `owner`.
void chained_against_s_server(benchmark::State& state, kpl::thread_wrapper_t* owner) {
    s_server_peer server;
    if (!server.ready) {
        state.SkipWithError("s_server did not start");
        return;
    }
    kpl::ref_auto_ptr<chained_handshakes> client(new chained_handshakes(owner, server.port));
    constexpr uint32_t k_batch = 50;
    for (auto _ : state) {
        if (!client->run(k_batch)) {
            const std::string what = "handshake failed, reason " + std::to_string(client->failure());
            state.SkipWithError(what.c_str());
            break;
        }
    }
    client->finish();
    state.counters["handshakes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * k_batch), benchmark::Counter::kIsRate);
}

void BM_TlsHandshakesAgainstSServerOnNetworkThread(benchmark::State& state) {
    setup();
    chained_against_s_server(state, kpl::socket_factory::network_thread());
}
BENCHMARK(BM_TlsHandshakesAgainstSServerOnNetworkThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chain with the sockets owned by a worker thread.
void BM_TlsHandshakesAgainstSServerOnWorker(benchmark::State& state) { chained_against_s_server(state, setup()); }
BENCHMARK(BM_TlsHandshakesAgainstSServerOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSL's client making full handshakes against the same s_server.
void BM_TlsHandshakesOpensslClientAgainstSServer(benchmark::State& state) {
    setup();
    s_server_peer server;
    if (!server.ready) {
        state.SkipWithError("s_server did not start");
        return;
    }
    openssl_client client;
    for (auto _ : state) {
        if (!client.connect_to(server.port)) {
            state.SkipWithError("OpenSSL's handshake failed");
            break;
        }
        client.end();
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshakesOpensslClientAgainstSServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
