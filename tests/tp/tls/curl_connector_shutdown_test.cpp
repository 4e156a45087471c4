// The transport library's shutdown stops every HTTP-library connector's
// worker first: walks that wait in the library for a proxy that accepts and
// never answers end within the library's time-out, their outcome still
// reaches the connectors on their network thread, the shutdown returns, and
// no thread of the library is left. A program of its own, as the shutdown
// takes the base runtime down for the rest of the process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/curl_connector.h"
#include "tp/h/curl_worker.h"
#include "tp/h/proxy.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/tp_init.h"

using kpl::proxy_ctx_t;
using kpl::ref_auto_ptr;

namespace {

// The process's threads: kernel id and name.
std::map<uint32_t, std::string> process_threads() {
    std::map<uint32_t, std::string> all;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string name;
            std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
            all[static_cast<uint32_t>(std::atoi(e->d_name))] = name;
        }
        closedir(d);
    }
    return all;
}

// Threads that came after `before` and carry one of the library's names
// (a sanitizer's own helper thread may come meanwhile, unnamed by us).
std::vector<std::string> library_threads_since(const std::map<uint32_t, std::string>& before) {
    std::vector<std::string> found;
    for (auto& [id, name] : process_threads())
        if (!before.count(id) && name.rfind("tarn.", 0) == 0) found.push_back(name + " " + std::to_string(id));
    return found;
}

// Takes every connection and its request, and never answers.
const char* k_silent_proxy = R"(
import socket
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(8)
print(l.getsockname()[1], flush=True)
held = []
while True:
    c, _ = l.accept()
    held.append(c)
    req = b""
    while b"\r\n\r\n" not in req:
        b = c.recv(4096)
        if not b:
            break
        req += b
    print("REQ " + req.decode(errors="replace").split("\r\n")[0], flush=True)
)";

TEST(CurlConnectorShutdown, StopsEveryWalkAndLeavesNoThread) {
    const auto threads_before = process_threads();
    auto proxy = test_support::start_python(k_silent_proxy);
    std::string line;
    ASSERT_TRUE(proxy.read_line(line, 10000));
    const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str()));
    ASSERT_EQ(kpl::tp_init(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);

    // The connectors live on a network thread, as a socket's do.
    ref_auto_ptr<kpl::thread_wrapper_t> network(kpl::thread_mgr_t::instance()->create(
        kpl::thread_flag_lazy_notify | kpl::thread_flag_select_loop, 0, kpl::thread_type_network, true,
        "tarn.network", 0));
    ASSERT_NE(network.get(), nullptr);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    std::vector<ref_auto_ptr<kpl::curl_connector_t>> connectors;
    std::vector<ref_auto_ptr<kpl::thread_wrapper_t>> workers;
    for (int i = 0; i < 2; ++i) {
        int r = -1;
        tp_test::run_on(network.get(), [&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
            ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create("tcp://127.0.0.1:9"));
            connectors.emplace_back(new kpl::curl_connector_t(chain.get()));
            r = connectors.back()->connect(sink.get(), nullptr, network->io_engine(), remote.get(), local.get());
        });
        EXPECT_EQ(r, 804);
        workers.push_back(connectors.back()->worker()->thread());
        ASSERT_NE(workers.back().get(), nullptr);
        // The walk is in the library, waiting for the proxy's answer.
        ASSERT_TRUE(proxy.read_line(line, 10000));
        EXPECT_EQ(line.rfind("REQ CONNECT", 0), 0u) << line;
    }
    ASSERT_NE(kpl::proxy_adaptor_t::existing(), nullptr);
    EXPECT_EQ(kpl::proxy_adaptor_t::existing()->connect_wrapper_count(), 2u);
    std::vector<uint32_t> worker_ids;
    for (auto& w : workers) worker_ids.push_back(w->thread_id());
    for (uint32_t id : worker_ids) EXPECT_EQ(process_threads().count(id), 1u) << id;
    EXPECT_FALSE(library_threads_since(threads_before).empty());

    const auto started = std::chrono::steady_clock::now();
    kpl::tp_uninit();
    const auto took = std::chrono::steady_clock::now() - started;
    // Each walk ends at the library's 10 s time-out at the latest; both
    // were waiting at the same time.
    EXPECT_LT(took, std::chrono::seconds(25));
    for (auto& w : workers) EXPECT_EQ(w->state(), kpl::thread_stopped);
    EXPECT_EQ(chain->state(), kpl::proxy_state_failed);  // the walk ended in the library, not abandoned
    EXPECT_EQ(kpl::thread_mgr_t::existing(), nullptr);
    EXPECT_EQ(kpl::proxy_adaptor_t::existing(), nullptr);
    for (uint32_t id : worker_ids) EXPECT_EQ(process_threads().count(id), 0u) << id;
    EXPECT_EQ(library_threads_since(threads_before), std::vector<std::string>{});

    // Without the runtime no worker thread can be made.
    auto late = kpl::make_ref<kpl::connect_curl_wrapper_t>();
    EXPECT_EQ(late->start(), 999);
    EXPECT_EQ(late->stop(), 9);
    connectors.clear();  // their workers have stopped already
    workers.clear();
    network.reset();
    // The workers stopped before the network thread: each walk's failure
    // was reported there.
    const auto events = sink->events();
    EXPECT_EQ(events.size(), 2u);
    for (auto& e : events) {
        EXPECT_EQ(e.kind, tp_test::sink_event_t::connect_ex);
        EXPECT_EQ(e.reason, 806);
    }
}

}  // namespace
