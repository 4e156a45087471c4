// Options a cross-thread socket answers itself, by their numbers: the byte
// string of options 36/37 comes back as a copy the caller owns, and the
// stored values read back under their own numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/async_socket_mt.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

using kpl::ref_auto_ptr;

namespace {

TEST(SocketOptions, NumbersKeepTheirValues) {
    // The numbers are what other layers and peers of this library pass.
    static_assert(kpl::sock_opt::inner_socket == 0 && kpl::sock_opt::local_ctx == 2 &&
                  kpl::sock_opt::remote_ctx == 3 && kpl::sock_opt::peer_ctx == 4 &&
                  kpl::sock_opt::owner_thread == 5 && kpl::sock_opt::network_thread == 6 &&
                  kpl::sock_opt::limit_value == 8 && kpl::sock_opt::limit == 9 &&
                  kpl::sock_opt::connection_id == 10 && kpl::sock_opt::connector_busy == 18 &&
                  kpl::sock_opt::proxy_kind == 19 && kpl::sock_opt::forward_id == 21 &&
                  kpl::sock_opt::copy_chains == 22 && kpl::sock_opt::keepalive == 27 &&
                  kpl::sock_opt::send_buffer == 28 && kpl::sock_opt::receive_buffer == 29 &&
                  kpl::sock_opt::any_thread == 32 && kpl::sock_opt::qos_marking == 33 &&
                  kpl::sock_opt::shared_marking == 34 && kpl::sock_opt::blob == 36 &&
                  kpl::sock_opt::blob_copy == 37 && kpl::sock_opt::link_stats == 39 &&
                  kpl::sock_opt::link_counts == 40 && kpl::sock_opt::ip_preference == 43 &&
                  kpl::sock_opt::dump_pair == 44 && kpl::sock_opt::dump_pair_value == 45);
    SUCCEED();
}

TEST(SocketOptions, StoredValuesReadBackAndTheBlobCopyIsOwned) {
    tp_test::worker_t worker;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:0"));
        ref_auto_ptr<kpl::async_socket_it> s(kpl::socket_factory::create(local.get()));
        ASSERT_TRUE(s);

        kpl::socket_blob_t none;
        EXPECT_EQ(s->get_opt(37, &none), 9);  // nothing stored yet
        EXPECT_EQ(none.bytes, nullptr);

        const uint8_t bytes[] = {0x00, 0x01, 0xFE, 0xFF, 0x42};
        kpl::socket_blob_in_t empty{0, bytes};
        EXPECT_EQ(s->set_opt(36, &empty), 2);
        kpl::socket_blob_in_t in{sizeof bytes, bytes};
        ASSERT_EQ(s->set_opt(36, &in), 0);
        kpl::socket_blob_t first;
        kpl::socket_blob_t second;
        ASSERT_EQ(s->get_opt(37, &first), 0);
        ASSERT_EQ(s->get_opt(37, &second), 0);
        ASSERT_EQ(first.length, sizeof bytes);
        EXPECT_EQ(std::memcmp(first.bytes.get(), bytes, sizeof bytes), 0);
        EXPECT_NE(first.bytes.get(), second.bytes.get());  // each answer is its own copy

        int32_t limit = 1234;
        ASSERT_EQ(s->set_opt(9, &limit), 0);
        int32_t got = 0;
        ASSERT_EQ(s->get_opt(8, &got), 0);
        EXPECT_EQ(got, 1234);

        const int32_t pair[2] = {7, -3};
        s->set_opt(44, const_cast<int32_t*>(pair));  // forwarded; no inner stack yet
        int32_t back[2] = {0, 0};
        ASSERT_EQ(s->get_opt(45, back), 0);
        EXPECT_EQ(back[0], 7);
        EXPECT_EQ(back[1], -3);

        kpl::socket_ctx_t* l = nullptr;
        ASSERT_EQ(s->get_opt(2, &l), 0);
        EXPECT_NE(l, nullptr);
        s.reset();
    });
}

// Forwarding to the inner stack: refused without one and on a thread that is
// neither the owner nor the network thread; the socket's own options 0 and 9
// are taken whichever way they come.
TEST(SocketOptions, ForwardingNeedsTheInnerStackAndTheOwnerThread) {
    tp_test::worker_t worker;
    ref_auto_ptr<kpl::async_socket_it> s;
    kpl::async_socket_mt* mt = nullptr;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:0"));
        s.reset(kpl::socket_factory::create(local.get()));
        mt = dynamic_cast<kpl::async_socket_mt*>(s.get());
        ASSERT_NE(mt, nullptr);
        int32_t seconds = 30;
        EXPECT_EQ(mt->async_opt_set(kpl::sock_opt::keepalive, &seconds), 9) << "no inner stack";
        EXPECT_EQ(s->set_opt(kpl::sock_opt::keepalive, &seconds), 9);
        int32_t limit = 77;
        EXPECT_EQ(mt->async_opt_set(kpl::sock_opt::limit, &limit), 0);
        int32_t got = 0;
        ASSERT_EQ(s->get_opt(kpl::sock_opt::limit_value, &got), 0);
        EXPECT_EQ(got, 77);
        int32_t preference = 3;
        EXPECT_EQ(s->set_opt(kpl::sock_opt::ip_preference, &preference), 0) << "ignored, not refused";
    });
    ASSERT_NE(mt, nullptr);
    int32_t seconds = 30;
    EXPECT_EQ(mt->async_opt_set(kpl::sock_opt::keepalive, &seconds), 12) << "not the owner";
    worker.run([&] { s.reset(); });
}

}  // namespace
