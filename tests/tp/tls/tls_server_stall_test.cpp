// A client that connects and never finishes its handshake is closed by the
// server when the handshake time (300 s on the test clock) has passed, and
// not before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/platform/util/h/thread_wrapper.h"
#include "compat/clock/clock.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"

using tp_test::sink_event_t;

namespace {

void pass_ms(compat::manual_clock& clock, uint32_t ms) {
    for (uint32_t done = 0; done < ms;) {
        const uint32_t step = std::min<uint32_t>(1000, ms - done);
        clock.advance_ms(step);
        done += step;
        tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    }
}

TEST(TlsServerStall, HandshakeNotDoneInTimeIsClosed) {
    tls_test::ensure_server_context();
    compat::manual_clock clock(compat::monotonic_ms() + 1000);
    compat::scoped_clock_source use(clock);
    tls_test::listener_t l;
    auto client = test_support::start_python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(bytes([0x16, 0x03, 0x01]))  # the start of a record, and no more
print("connected", flush=True)
s.settimeout(60)
try:
    while s.recv(4096):
        pass
except (ConnectionResetError, socket.timeout):
    pass
print("closed", flush=True)
)",
                                             {std::to_string(l.port)});
    std::string line;
    ASSERT_TRUE(client.read_line(line, 10000));
    ASSERT_EQ(line, "connected");
    // Let the server take the connection in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    pass_ms(clock, 290000);
    EXPECT_FALSE(client.read_line(line, 300)) << "closed before its time: " << line;
    pass_ms(clock, 11000);
    ASSERT_TRUE(client.read_line(line, 10000));
    EXPECT_EQ(line, "closed");
    EXPECT_EQ(l.sink->count(sink_event_t::connect), 0u);
}

}  // namespace
