// The descriptor-level TCP object: dropping its last reference closes a
// descriptor it still has open and removes the registration, once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/msg_db.h"
#include "tests/tp/tp_support.h"
#include "tp/h/sock_errors.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_base.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_io.h"

using kpl::ref_auto_ptr;

namespace {

// True when the peer end reads the end of the stream within `ms`.
bool peer_sees_eof(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

struct drop_case {
    const char* name;
    bool close_first;  // closed by its user before the last reference goes
};

class SocketIoTcpDrop : public ::testing::TestWithParam<drop_case> {};

TEST_P(SocketIoTcpDrop, LastReferenceClosesTheDescriptorOnce) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* io = kpl::socket_factory::network_thread();
    ASSERT_NE(io, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Another holder keeps the socket object, as a layer above may: only
    // the I/O object's own close can end the descriptor then.
    ref_auto_ptr<kpl::socket_base_t> base;
    uint32_t before = 0, registered = 0, after = 0;
    int close_again = -1;
    tp_test::run_on(io, [&] {
        kpl::io_repo_t* repo = io->io_engine();
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:1"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create("tcp://127.0.0.1:2"));
        base = kpl::make_ref<kpl::socket_base_t>(fds[0], local.get(), remote.get(), false);
        before = repo->registered();
        auto obj = kpl::make_ref<kpl::socket_io_tcp_t>(base.get(), nullptr, repo, local.get(), remote.get());
        registered = repo->registered();
        if (GetParam().close_first) {
            EXPECT_EQ(obj->close(0), 0);
        }
        obj.reset();
        after = repo->registered();
        close_again = base->close();
    });
    EXPECT_EQ(registered, before + 1);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(base->is_open());
    EXPECT_EQ(close_again, 9);  // nothing left to close
    EXPECT_TRUE(peer_sees_eof(fds[1], 5000));
    close(fds[1]);
    tp_test::run_on(io, [&] { base.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketIoTcpDrop,
                         ::testing::Values(drop_case{"dropped_open", false}, drop_case{"closed_then_dropped", true}),
                         [](const ::testing::TestParamInfo<drop_case>& i) { return std::string(i.param.name); });

// A readable turn that finds nothing to read reports nothing; an orderly
// close reports one error (0) and then the close; a reset reports its error
// once and then the close.
struct read_case {
    const char* name;
    int peer;  // 0 nothing sent, 1 an orderly close, 2 a reset
    size_t errors;
    int error;
    bool closed;
};

class SocketIoTcpRead : public ::testing::TestWithParam<read_case> {};

TEST_P(SocketIoTcpRead, ReportsEachEndOnceAndNothingForAnEmptyRead) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* io = kpl::socket_factory::network_thread();
    ASSERT_NE(io, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    const read_case& c = GetParam();
    if (c.peer == 1) {
        ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
    }
    if (c.peer == 2) {
        // Unread data at the peer's close makes it a reset.
        ASSERT_EQ(write(fds[0], "x", 1), 1);
        close(fds[1]);
        fds[1] = -1;
    }
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::socket_base_t> base;
    ref_auto_ptr<kpl::socket_io_tcp_t> obj;
    tp_test::run_on(io, [&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:1"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create("tcp://127.0.0.1:2"));
        base = kpl::make_ref<kpl::socket_base_t>(fds[0], local.get(), remote.get(), false);
        obj = kpl::make_ref<kpl::socket_io_tcp_t>(base.get(), sink.get(), io->io_engine(), local.get(), remote.get());
        // Called as a readable turn would call it, whatever the descriptor
        // holds now.
        obj->on_read(static_cast<kpl::io_key_t>(fds[0]), kpl::io_read, io->io_engine());
    });
    EXPECT_EQ(sink->count(tp_test::sink_event_t::error), c.errors);
    for (auto& e : sink->events())
        if (e.kind == tp_test::sink_event_t::error) {
            EXPECT_EQ(e.reason, c.error);
        }
    EXPECT_EQ(sink->count(tp_test::sink_event_t::close), c.closed ? 1u : 0u);
    if (c.closed) {
        EXPECT_EQ(sink->events().back().kind, tp_test::sink_event_t::close);
    }
    tp_test::run_on(io, [&] {
        obj.reset();
        base.reset();
    });
    if (fds[1] >= 0) close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketIoTcpRead,
                         ::testing::Values(read_case{"nothing_to_read", 0, 0, 0, false},
                                           read_case{"orderly_close", 1, 1, 0, true},
                                           read_case{"reset", 2, 1, 10054, true}),
                         [](const ::testing::TestParamInfo<read_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(SocketBase, ScatterReadFillsTheBuffersInOrder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:1"));
    auto base = kpl::make_ref<kpl::socket_base_t>(fds[0], local.get(), nullptr, false);
    uint8_t a[3] = {}, b[4] = {}, c[8] = {};
    const kpl::gather_entry_t three[] = {{3, a}, {4, b}, {8, c}};
    // Nothing there yet: 0 and the would-block number.
    EXPECT_EQ(base->recv_v(three, 3), 0);
    EXPECT_EQ(kpl::get_last_errno(), 10035);
    ASSERT_EQ(write(fds[1], "abcdefghij", 10), 10);
    EXPECT_EQ(base->recv_v(three, 3), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 3), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "defg");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c), 3), "hij");
    EXPECT_EQ(base->recv_v(nullptr, 2), -1);
    close(fds[1]);
    EXPECT_EQ(base->recv_v(three, 3), 0);  // the peer closed: 0 bytes, no error
    EXPECT_EQ(kpl::get_last_errno(), 0);
    base->close();
    EXPECT_EQ(base->recv_v(three, 3), -1);  // not open
}

}  // namespace
