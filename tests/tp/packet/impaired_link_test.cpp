// The impaired link itself: two namespaces joined by our relay carry UDP
// datagrams with the scripted loss, and a bandwidth cap drops what its queue
// cannot hold. Skips where namespaces or TUN devices cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/skip_or_fail.h"
#include "tests/tp/packet/impaired_link_support.h"

namespace {

using packet_test::impaired_link_t;
using packet_test::link_script_t;

sockaddr_in peer(int side, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, impaired_link_t::address[side], &a.sin_addr);
    return a;
}

// Sends `n` datagrams of `size` bytes from side 0 to side 1, then collects
// what arrives until 500 ms pass without a datagram.
// With `catch_up` the sender lets the reader catch up after each burst.
uint32_t carry(impaired_link_t& link, uint32_t n, uint32_t size, double loss, bool catch_up) {
    const int tx = link.open_udp(0, 40001);
    const int rx = link.open_udp(1, 40002);
    EXPECT_GE(tx, 0);
    EXPECT_GE(rx, 0);
    const int big = 1 << 21;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in to = peer(1, 40002);
    std::string body(size, 'q');
    uint32_t got = 0;
    char in[2048];
    auto drain = [&](int wait_ms) {
        pollfd p{rx, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0)
            while (recv(rx, in, sizeof in, 0) > 0) ++got;
    };
    for (uint32_t i = 0; i < n; ++i) {
        while (sendto(tx, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            pollfd p{tx, POLLOUT, 0};
            poll(&p, 1, 10);
        }
        // Paced: a burst of 20, then the reader catches up (bounded), so a
        // busy machine does not overflow the devices' queues.
        if (i % 20 == 19) {
            drain(1);
            const double due = (i + 1) * (1.0 - loss) - 60;
            for (int k = 0; catch_up && k < 50 && got < due; ++k) drain(2);
        }
    }
    drain(500);
    close(tx);
    close(rx);
    return got;
}

TEST(ImpairedLink, CarriesDatagramsWithTheScriptedLoss) {
    struct row_t {
        const char* name;
        link_script_t script;
        double low, high;  // share of datagrams that arrive
    };
    const row_t rows[] = {
        {"clean", {}, 0.999, 1.0},
        {"5 % loss, 20 ± 10 ms", {0.05, 20, 10}, 0.92, 0.98},
        {"10 % loss", {0.10}, 0.86, 0.94},
    };
    for (const row_t& row : rows) {
        impaired_link_t link(7);
        if (!link.ok()) VANTOR_SKIP_OR_FAIL() << "no impaired link here: " << link.why();
        link.set_script(0, row.script);
        const uint32_t n = 2000;
        const double share = carry(link, n, 200, row.script.loss, true) / double(n);
        EXPECT_GE(share, row.low) << row.name;
        EXPECT_LE(share, row.high) << row.name;
    }
}

TEST(ImpairedLink, BandwidthCapDropsWhatItsQueueCannotHold) {
    impaired_link_t link(9);
    if (!link.ok()) VANTOR_SKIP_OR_FAIL() << "no impaired link here: " << link.why();
    link_script_t capped;
    capped.rate_kbps = 800;  // 100 kB/s
    capped.queue_ms = 200;   // holds about 20 kB
    link.set_script(0, capped);
    // 400 kB offered at once: most of it overflows, what was queued arrives.
    const uint32_t got = carry(link, 400, 1000, 0, false);
    const packet_test::link_counts_t c = link.counts(0);
    EXPECT_GT(c.overflow, 300u);
    EXPECT_EQ(got, c.carried);
}

}  // namespace
