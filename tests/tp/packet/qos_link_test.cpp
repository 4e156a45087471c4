// The QoS test sender and receiver over real links: loopback, then the
// impaired link between two namespaces of the test's own. Through scripted
// loss the receiver's NACKs repair the stream and its reports name close to
// the scripted loss; under a bandwidth cap that builds a queue the sender's
// rate comes down, and it goes up again once the cap is lifted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "common/platform/util/h/platform_util.h"
#include "tests/support/skip_or_fail.h"
#include "tests/tp/packet/impaired_link_support.h"
#include "tools/qos_test_sender/qos_link_peers.h"

namespace {

using packet_test::impaired_link_t;
using packet_test::link_script_t;

sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int loopback_socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of("127.0.0.1", port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct run_t {
    qos_tool::sender_figures_t sent;
    qos_tool::receiver_figures_t received;
    std::vector<std::pair<uint32_t, uint32_t>> rates;
};

// Runs a sender and a receiver for `ms` on their own threads; `during` runs
// on the calling thread meanwhile.
run_t run_pair(int tx, int rx, const sockaddr_in& to, uint32_t ms, uint32_t start_rate, bool fast_start,
               const std::function<void()>& during = {}) {
    qos_tool::qos_test_receiver_t receiver(rx);
    qos_tool::qos_test_sender_t sender(tx, to);
    sender.control().estimate = start_rate;
    if (fast_start) {
        sender.control().fast_start = 1;
        sender.control().ramp_goal = 3 * 1048576;
    }
    std::thread r([&] { receiver.run(ms + 1500); });
    std::thread s([&] { sender.run(ms); });
    if (during) during();
    s.join();
    r.join();
    return {sender.figures(), receiver.figures(), sender.rate_log()};
}

TEST(QosLink, LoopbackStreamIsReportedAndDelivered) {
    const int rx = loopback_socket(0);
    const int tx = loopback_socket(0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &len);
    const run_t run = run_pair(tx, rx, bound, 3000, 400 * 1024, false);
    close(rx);
    close(tx);
    EXPECT_GT(run.sent.sent, 50u);
    EXPECT_GE(run.received.packets, run.sent.sent);
    EXPECT_GT(run.received.reports, 3u);
    EXPECT_GT(run.sent.reports, 3u);
    EXPECT_EQ(run.sent.lost, 0u);
}

std::string rate_text(const run_t& run) {
    std::string t;
    for (const auto& [tick, rate] : run.rates)
        t += std::to_string(tick - run.rates.front().first) + ":" + std::to_string(rate / 1024) + "Ki ";
    return t;
}

TEST(QosLink, ScriptedLossIsRepairedAndReported) {
    struct row_t {
        const char* name;
        link_script_t script;
        double low, high;  // the share of first sends the reports name lost
    };
    const row_t rows[] = {
        {"1 % loss", {0.01, 10}, 0.0, 0.03},
        {"5 % loss, 50 ± 20 ms", {0.05, 40, 20}, 0.025, 0.09},
        {"10 % loss", {0.10, 10}, 0.06, 0.15},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        impaired_link_t link(31);
        if (!link.ok()) VANTOR_SKIP_OR_FAIL() << "no impaired link here: " << link.why();
        const int tx = link.open_udp(0, 41001);
        const int rx = link.open_udp(1, 41002);
        ASSERT_GE(tx, 0);
        ASSERT_GE(rx, 0);
        link.set_script(0, row.script);
        link_script_t back;
        back.delay_ms = row.script.delay_ms;
        link.set_script(1, back);
        const run_t run = run_pair(tx, rx, address_of(impaired_link_t::address[1], 41002), 5000, 400 * 1024, false);
        close(tx);
        close(rx);
        ASSERT_GT(run.sent.expected, 100u);
        const double reported = double(run.sent.lost) / run.sent.expected;
        EXPECT_GE(reported, row.low);
        EXPECT_LE(reported, row.high);
        // NACKs brought the lost packets back: nearly every packet sent was
        // delivered in order.
        if (row.script.loss > 0.02) {
            EXPECT_GT(run.sent.resent, 0u);
        }
        EXPECT_GE(run.received.delivered, run.sent.sent * 97 / 100)
            << "sent " << run.sent.sent << " resent " << run.sent.resent;
    }
}

TEST(QosLink, RateComesDownUnderACapAndGoesUpWhenItIsLifted) {
    impaired_link_t link(21);
    if (!link.ok()) VANTOR_SKIP_OR_FAIL() << "no impaired link here: " << link.why();
    const int tx = link.open_udp(0, 41001);
    const int rx = link.open_udp(1, 41002);
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    link_script_t clean;
    clean.delay_ms = 20;
    link.set_script(0, clean);
    link.set_script(1, clean);
    uint32_t capped_at = 0;
    // 8 s clean (a fast ramp), 8 s capped at 300 kbit/s behind a queue of up
    // to 8 s (the queuing delay grows until the controller falls to its
    // floor rate), then clean again while the queue drains and the rate
    // comes back.
    const run_t run = run_pair(tx, rx, address_of(impaired_link_t::address[1], 41002), 40000, 400 * 1024, true, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        link_script_t capped = clean;
        capped.rate_kbps = 300;
        capped.queue_ms = 8000;
        capped_at = kpl::current_ticks();
        link.set_script(0, capped);
        std::this_thread::sleep_for(std::chrono::seconds(8));
        link.set_script(0, clean);
    });
    close(tx);
    close(rx);
    uint32_t peak = 0, low = 0xFFFFFFFFu, low_at = 0, back = 0;
    for (const auto& [tick, rate] : run.rates) {
        if (static_cast<int32_t>(tick - capped_at) < 0) {
            peak = std::max(peak, rate);
        } else if (rate < low) {
            low = rate;
            low_at = tick;
        }
    }
    for (const auto& [tick, rate] : run.rates)
        if (static_cast<int32_t>(tick - low_at) > 0) back = std::max(back, rate);
    const std::string log = rate_text(run);
    EXPECT_GT(peak, 600u * 1024u) << log;  // above the cap before it came
    EXPECT_LT(low, peak / 4) << log;       // the growing queue brought it down
    EXPECT_GT(back, 4 * low) << log;       // and it came back once the queue drained
}

}  // namespace
