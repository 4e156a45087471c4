// The host servers' listening object before and around listen: argument and
// state answers that create no socket, the option it answers itself, and the
// server sink base's fixed answers.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/platform/util/h/ref_count.h"
#include "tests/tp/tp_support.h"
#include "tp/h/air_acceptor.h"

using kpl::ref_auto_ptr;

namespace {

TEST(AirAcceptor, AnswersThatCreateNoSocket) {
    tp_test::ensure_runtime();
    tp_test::worker_t worker;
    worker.run([] {
        ref_auto_ptr<kpl::air_acceptor_t> acc(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        ASSERT_NE(acc->context(), nullptr);
        // The acceptor answers for its count part and for itself.
        EXPECT_NE(acc->query(kpl::iid_ref_count), nullptr);
        EXPECT_NE(acc->query(kpl::iid_identity), nullptr);
        EXPECT_EQ(acc->query(0x1234), nullptr);

        EXPECT_EQ(acc->listen(nullptr, 5), 2);
        EXPECT_EQ(acc->socket(), nullptr);

        uint32_t out = 0xA5A5A5A5u;
        EXPECT_EQ(acc->get_opt(2, &out), 0);
        EXPECT_EQ(out, 0xA5A5A5A5u);
        EXPECT_EQ(acc->get_opt(3, &out), 6);
        EXPECT_EQ(acc->set_opt(3, &out), 6);
        EXPECT_EQ(acc->close(0), 6);
    });
}

TEST(AirAcceptor, NeverRetainedIsDeletedAtOnceByReleaseOrDelete) {
    tp_test::ensure_runtime();
    tp_test::worker_t worker;
    worker.run([] {
        // Discarded the way a server does after a failed listen: close, then
        // release_or_delete on the never-retained acceptor (count 0).
        kpl::air_acceptor_t* acc = kpl::air_acceptor_t::create(0, 1, "127.0.0.1");
        EXPECT_EQ(acc->ref_count(), 0);
        EXPECT_EQ(acc->close(0), 6);
        acc->release_or_delete();  // AddressSanitizer reports a leak otherwise
    });
}

class counted_server : public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override { return iid == kpl::iid_ref_count ? this : nullptr; }
};

class plain_server_sink : public kpl::air_acceptor_sink {
public:
    using air_acceptor_sink::air_acceptor_sink;
    void on_connect(int, kpl::async_socket_it*, kpl::thread_wrapper_t*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
};

TEST(AirAcceptorSink, FixedAnswersAndItKeepsItsServer) {
    ref_auto_ptr<counted_server> server(new counted_server());
    {
        ref_auto_ptr<plain_server_sink> sink(new plain_server_sink(server.get()));
        EXPECT_EQ(server->ref_count(), 2);
        EXPECT_EQ(sink->on_data_indicate(nullptr, nullptr, nullptr), 12);
        int v = 0;
        EXPECT_EQ(sink->set_opt(1, &v), 12);
        EXPECT_EQ(sink->get_opt(1, &v), 12);
        EXPECT_EQ(sink->on_monitor("x", 1), 0);
        EXPECT_TRUE(sink->is_bound());
        EXPECT_NE(sink->query(kpl::iid_ref_count), nullptr);
        EXPECT_EQ(sink->query(kpl::iid_identity), nullptr);
    }
    EXPECT_EQ(server->ref_count(), 1);
}

}  // namespace
