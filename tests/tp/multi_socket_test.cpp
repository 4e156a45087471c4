// Multi-sockets: the 25-byte group header, the group container, and the
// group's view of its members (notifications, round-robin sending).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_sockets_pk.h"
#include "tp/h/deferred_timer_op.h"
#include "tp/h/multi_socket.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;

namespace {

// Stands in for a member connection: it records what the group or package asks of it and never
// reports anything by itself. The tests play the network by calling the sink's callbacks, so the
// order of events is fixed.
class fake_socket : public kpl::async_socket_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override {
        // The result travels as a void*, so it must be formed from the ref_count_it pointer
        // itself; with several bases, the address of the whole object need not be the same.
        return iid == kpl::iid_ref_count || iid == kpl::iid_identity
                   ? static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this))
                   : nullptr;
    }
    int connect(kpl::socket_ctx_t*, kpl::async_socket_sink_it* s, uint32_t, kpl::proxy_ctx_t* p) override {
        sink = s;
        proxy_at_connect = p;
        // The count is taken during the call, because the reference may already be gone by the
        // time the test looks.
        proxy_count_at_connect = p ? p->ref_count() : 0;
        return 0;
    }
    int listen(kpl::async_socket_sink_it*, int) override { return 999; }
    int send_post(kpl::msg_db_t*, kpl::postpone_it*, kpl::async_socket_param_t*) override {
        ++sends;
        return 0;
    }
    int close(int reason) override {
        closed = reason;
        return 0;
    }
    int set_opt(int id, void*) override {
        opts.push_back(id);
        return 0;
    }
    int get_opt(int, void*) override { return 0; }
    void set_sink(kpl::async_socket_sink_it* s) override { sink = s; }
    kpl::async_socket_sink_it* get_sink() override { return sink; }

    kpl::async_socket_sink_it* sink = nullptr;
    kpl::proxy_ctx_t* proxy_at_connect = nullptr;
    uint32_t proxy_count_at_connect = 0;
    int sends = 0;
    // -1 means that close was never called, which keeps it apart from close(0).
    int closed = -1;
    std::vector<int> opts;
};

TEST(MultiHeader, TwentyFiveBigEndianBytes) {
    // The three parts are 8 bytes of host id, 16 of uid and 1 of count, 25 in all; the distinct
    // byte values make a swapped or reversed field visible.
    kpl::multi_header_t h{0x0102030405060708ull, {0x1112131415161718ull, 0x2122232425262728ull}, 4};
    kpl::msg_db_holder_t c(kpl::multi_header_t::make(h));
    ASSERT_NE(c.get(), nullptr);
    ASSERT_EQ(kpl::msg_db_t::length(c.get()), 25u);
    const uint8_t expect[25] = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 4};
    EXPECT_EQ(std::memcmp(c.get()->read_pos, expect, 25), 0);
    kpl::multi_header_t back;
    EXPECT_EQ(kpl::multi_header_t::read(c.get(), back), 0);
    EXPECT_EQ(back.host_id, h.host_id);
    EXPECT_EQ(back.uid.first, h.uid.first);
    EXPECT_EQ(back.uid.second, h.uid.second);
    EXPECT_EQ(back.count, 4);
    EXPECT_EQ(kpl::msg_db_t::length(c.get()), 25u);  // read without consuming
    // 24 bytes are one short of a header, the nearest length that must be refused.
    kpl::msg_db_holder_t short_chain(kpl::msg_db_t::new_instance(24, expect, 24, 1));
    EXPECT_EQ(kpl::multi_header_t::read(short_chain.get(), back), 507);
}

// A group is found by host id and uid together. The test follows it from the first attach through
// members joining and leaving until the container has forgotten it.
TEST(MultiContainer, GroupsByHostAndUid) {
    ref_auto_ptr<recording_sink_t> listener(new recording_sink_t());
    kpl::multi_header_t h{7, {1, 2}, 2};
    ref_auto_ptr<kpl::multi_server_t> a(kpl::multi_socket_container::attach(h, listener.get()));
    ASSERT_TRUE(a);
    kpl::multi_socket_container* c = kpl::multi_socket_container::instance();
    EXPECT_EQ(kpl::multi_socket_container::attach(h, listener.get()), a.get());  // joins the known group
    kpl::multi_header_t other{7, {1, 3}, 2};
    ref_auto_ptr<kpl::multi_server_t> b(kpl::multi_socket_container::attach(other, listener.get()));
    EXPECT_NE(b.get(), a.get());
    // Both groups have host id 7 and differ only in their uid, so they count as one host.
    EXPECT_EQ(c->host_count(), 1u);
    // The key is already taken, even though the same group is offered again, so add gives 10;
    // removing under the unknown host 8 gives 5.
    EXPECT_EQ(c->add(7, {1, 2}, a.get()), 10);
    EXPECT_EQ(c->remove(8, {1, 2}), 5);

    // Members joining: the first is the new connection, then 520, then 523.
    ref_auto_ptr<fake_socket> m1(new fake_socket()), m2(new fake_socket());
    a->on_connect_ex(0, m1.get(), nullptr, nullptr);
    // The header announced two members, so the second one completes the group and is reported as
    // 523 without a 520 before it.
    a->on_connect_ex(0, m2.get(), nullptr, nullptr);
    auto ev = listener->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, sink_event_t::connect);
    EXPECT_EQ(ev[0].socket, a.get());
    EXPECT_EQ(ev[1].kind, sink_event_t::send);
    EXPECT_EQ(ev[1].reason, 523);
    // Losing one of two members is a mere notice, 522; the listener sees a close when the last one
    // goes.
    a->on_close(0, m1.get());
    EXPECT_EQ(listener->events().back().reason, 522);
    a->on_close(0, m2.get());
    EXPECT_EQ(listener->events().back().kind, sink_event_t::close);
    // The listener's recorded events hold the group as well, so they have to let go along with a
    // and b before the container can lose the entry.
    listener->drop_sockets();
    a.reset();
    b.reset();
    EXPECT_EQ(kpl::multi_socket_container::instance()->find(7, {1, 2}), nullptr);
}

TEST(MultiClient, NotificationsAndRoundRobin) {
    ref_auto_ptr<kpl::socket_ctx_t> ctx(kpl::socket_ctx_t::create("tcp|multi://127.0.0.1:1"));
    // The count has to be set before the group is built, since the constructor writes it into the
    // header stored in the context.
    ASSERT_EQ(ctx->set_multi_count(3), 0);
    ref_auto_ptr<kpl::multi_client_t> group(new kpl::multi_client_t(ctx.get()));
    ASSERT_NE(ctx->m_multi_header, nullptr);
    kpl::multi_header_t h;
    ASSERT_EQ(kpl::multi_header_t::read(ctx->m_multi_header, h), 0);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.host_id, group->host_id());
    ref_auto_ptr<fake_socket> m[3] = {ref_auto_ptr<fake_socket>(new fake_socket()), ref_auto_ptr<fake_socket>(new fake_socket()),
                                      ref_auto_ptr<fake_socket>(new fake_socket())};
    ref_auto_ptr<recording_sink_t> owner(new recording_sink_t());
    // The failed call does no lasting harm: the same connect succeeds below once the members are
    // there.
    EXPECT_EQ(group->connect(ctx.get(), owner.get(), 1000, nullptr), 2);  // no members yet
    for (auto& s : m) EXPECT_EQ(group->add_socket(s.get()), 0);
    ref_auto_ptr<fake_socket> extra(new fake_socket());
    // The count of 3 is also the upper limit for members, so a fourth is refused with 2.
    EXPECT_EQ(group->add_socket(extra.get()), 2);
    EXPECT_EQ(group->do_connect(ctx.get(), nullptr, 1000, nullptr), 2);  // no sink
    EXPECT_EQ(group->connect(ctx.get(), owner.get(), 1000, nullptr), 0);
    // The first success is the owner's connect, the failure after it becomes notice 521, and the
    // last success gives two notices, 520 for the member and 523 now that all three have answered.
    group->on_connect_ex(0, m[0].get(), nullptr, nullptr);
    group->on_connect_ex(502, m[1].get(), nullptr, nullptr);
    group->on_connect_ex(0, m[2].get(), nullptr, nullptr);
    auto ev = owner->events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, sink_event_t::connect);
    EXPECT_EQ(ev[1].reason, 521);  // a member failed after the first success
    EXPECT_EQ(ev[2].reason, 520);
    EXPECT_EQ(ev[3].reason, 523);
    // Sending alternates between the connected members and skips the failed one.
    kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(1, "x", 1, 1));
    kpl::async_socket_param_t p;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(group->send_post(c.get(), nullptr, &p), 0);
    EXPECT_EQ(m[0]->sends, 2);
    EXPECT_EQ(m[1]->sends, 0);
    EXPECT_EQ(m[2]->sends, 2);
    // The option value travels inside the pointer itself and not behind it. The failed member gets
    // the option too, although it is left out of sending.
    group->set_opt(28, reinterpret_cast<void*>(static_cast<intptr_t>(65536)));
    EXPECT_EQ(m[1]->opts.back(), 28);
    group->close(0);
    EXPECT_EQ(m[0]->closed, 0);
    EXPECT_EQ(m[1]->closed, -1);  // a failed member is not closed again
    owner->drop_sockets();
}

TEST(MultiClient, FourFailingMembersGiveOneConnectWithTheLastReason) {
    ref_auto_ptr<kpl::socket_ctx_t> ctx(kpl::socket_ctx_t::create("tcp|multi://127.0.0.1:1"));
    ASSERT_EQ(ctx->set_multi_count(4), 0);
    ref_auto_ptr<kpl::multi_client_t> group(new kpl::multi_client_t(ctx.get()));
    std::vector<ref_auto_ptr<fake_socket>> m;
    for (int i = 0; i < 4; ++i) {
        m.emplace_back(new fake_socket());
        ASSERT_EQ(group->add_socket(m.back().get()), 0);
    }
    ref_auto_ptr<recording_sink_t> owner(new recording_sink_t());
    ASSERT_EQ(group->connect(ctx.get(), owner.get(), 1000, nullptr), 0);
    // The four reasons differ, so the 504 at the end can only come from the member that answered
    // last; the earlier ones are not reported.
    const int reasons[] = {502, 500, 16, 504};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(owner->events().empty()) << "before member " << i;  // nothing until the last answers
        group->on_connect_ex(reasons[i], m[i].get(), nullptr, nullptr);
    }
    const auto ev = owner->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, sink_event_t::connect);
    EXPECT_EQ(ev[0].reason, 504);
    group->close(0);
    owner->drop_sockets();
}

// ------------------------------------------------------------ package

struct package_case : ::testing::Test {
    // Members are destroyed in reverse order, so the worker, declared first, outlives the sockets
    // and the package below it.
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> owner{new recording_sink_t()};
    ref_auto_ptr<fake_socket> a{new fake_socket()}, b{new fake_socket()};
    ref_auto_ptr<kpl::socket_ctx_t> ctx{kpl::socket_ctx_t::create("tcp://127.0.0.1:1")};
    ref_auto_ptr<kpl::async_sockets_pk_t> pk;

    // Brings the package to the point where both candidates wait for an answer: a starts without
    // delay, b 50 ms later. first_wins selects the policy and total is the deadline in
    // milliseconds for the whole race.
    void start(int first_wins, uint32_t total) {
        worker.run([&] {
            pk.reset(kpl::async_sockets_pk_t::create(first_wins));
            // Starting without candidates gives 2 and leaves the package usable, while adding
            // after a successful start is refused with 12. All adds must therefore come between
            // create and start.
            EXPECT_EQ(pk->start(owner.get(), total), 2);  // no candidate yet
            EXPECT_EQ(pk->add(a.get(), ctx.get(), 1000, nullptr, 0), 0);
            EXPECT_EQ(pk->add(b.get(), ctx.get(), 1000, nullptr, 50), 0);
            EXPECT_EQ(pk->start(owner.get(), total), 0);
            EXPECT_EQ(pk->add(b.get(), ctx.get(), 1000, nullptr, 0), 12);
        });
        // Both candidates have started once their delays passed (asked on the
        // worker, the thread that connects them).
        auto both_started = [&] {
            bool both = false;
            // The lambda writes a local variable by reference, so this depends on run returning
            // only after the lambda has finished.
            worker.run([&] { both = a->sink && b->sink; });
            return both;
        };
        for (int i = 0; i < 2000 && !both_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(both_started());
    }
    void TearDown() override {
        // The package is released on the worker, the thread that runs its timers and callbacks, so
        // none of them can be halfway through at that moment.
        worker.run([&] {
            pk.reset();
            owner->drop_sockets();
        });
    }
};

// Under policy 0 a later candidate's success is held back while an earlier one is still undecided.
// When a fails with 500, the kept success of b is reported with reason 0, and the failure itself
// is not passed on.
TEST_F(package_case, OrderedPolicyWaitsForEarlierCandidates) {
    start(0, 5000);
    worker.run([&] { b->sink->on_connect(0, b.get(), nullptr); });
    EXPECT_TRUE(owner->events().empty());  // the first candidate may still win
    worker.run([&] { a->sink->on_connect(500, a.get(), nullptr); });
    auto ev = owner->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, sink_event_t::connect);
    EXPECT_EQ(ev[0].reason, 0);
    EXPECT_EQ(ev[0].socket, b.get());
    EXPECT_EQ(b->sink, owner.get());  // handed over to the owner
}

TEST_F(package_case, FirstSuccessWinsAndLosersAreClosed) {
    start(1, 5000);
    worker.run([&] { b->sink->on_connect(0, b.get(), nullptr); });
    auto ev = owner->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].socket, b.get());
    // The loser is closed by the package with reason 0, while the winner stays open and goes to
    // the owner.
    EXPECT_EQ(a->closed, 0);
    EXPECT_EQ(b->closed, -1);
}

struct every_candidate_fails : package_case, ::testing::WithParamInterface<int> {};

TEST_P(every_candidate_fails, Reports500Once) {
    start(GetParam(), 5000);
    // The members' own reasons 502 and 504 are not passed on; once the second has failed, the
    // owner gets a single 500 without a socket.
    worker.run([&] {
        a->sink->on_connect(502, a.get(), nullptr);
        b->sink->on_connect(504, b.get(), nullptr);
    });
    const auto ev = owner->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, sink_event_t::connect);
    EXPECT_EQ(ev[0].reason, 500);
    EXPECT_EQ(ev[0].socket, nullptr);
}

// The values are the two first_wins policies, so the result must be the same under either.
INSTANTIATE_TEST_SUITE_P(Policies, every_candidate_fails, ::testing::Values(0, 1));

TEST_F(package_case, DeadlineWithoutConnectionReportsTimeout) {
    // 150 ms leaves room for b's 50 ms delay, so both candidates are connecting and silent when
    // the deadline reports 16.
    start(0, 150);
    ASSERT_TRUE(owner->wait_for([](const std::vector<sink_event_t>& e) { return !e.empty(); }, 3000));
    EXPECT_EQ(owner->events()[0].reason, 16);
    EXPECT_EQ(owner->events()[0].socket, nullptr);
}

// A candidate keeps its proxy alive from add to the end of the race, whatever
// the caller does with its own reference meanwhile.
TEST_F(package_case, ACandidateHoldsItsProxyUntilTheRaceEnds) {
    ref_auto_ptr<fake_socket> c(new fake_socket());
    ref_auto_ptr<kpl::proxy_ctx_t> proxy(new kpl::proxy_ctx_t(1, "127.0.0.1", 3128, nullptr, nullptr));
    worker.run([&] {
        pk.reset(kpl::async_sockets_pk_t::create(1));
        ASSERT_EQ(pk->add(c.get(), ctx.get(), 1000, proxy.get(), 0), 0);
        // One reference belongs to the test and one to the candidate. The count is still 2 inside
        // connect and falls back to 1 when the race is over.
        EXPECT_EQ(proxy->ref_count(), 2u) << "the candidate took no reference on its proxy";
        ASSERT_EQ(pk->start(owner.get(), 5000), 0);
    });
    auto started = [&] {
        bool s = false;
        worker.run([&] { s = c->sink != nullptr; });
        return s;
    };
    for (int i = 0; i < 2000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started());
    EXPECT_EQ(c->proxy_at_connect, proxy.get());
    EXPECT_EQ(c->proxy_count_at_connect, 2u);
    worker.run([&] { c->sink->on_connect(0, c.get(), nullptr); });  // delivered; the race ends
    EXPECT_EQ(proxy->ref_count(), 1u) << "the finished race still holds the proxy";
}

// A sink written for on_connect_ex sees on_connect through the forwarding base.
class ex_only_sink : public kpl::async_socket_sink_fwd_t {
public:
    void* query(uint64_t) override { return nullptr; }
    void on_connect_ex(int reason, kpl::async_socket_it*, kpl::thread_wrapper_t*, kpl::socket_ctx_t* remote) override {
        last = reason;
        ctx = remote;
        ++calls;
    }
    int on_data_indicate(kpl::msg_db_t*, kpl::async_socket_it*, kpl::socket_ctx_t*) override { return 0; }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    int last = -1;
    int calls = 0;
    // The start value is an address that is never used, just not null, so that the null passed on
    // by the base can be told from a field nobody wrote.
    kpl::socket_ctx_t* ctx = reinterpret_cast<kpl::socket_ctx_t*>(1);
};

TEST(SinkBase, OnConnectForwardsToOnConnectEx) {
    ex_only_sink s;
    // The call goes through the interface, as real callers make it; on_connect is found in the
    // forwarding base, which passes a null remote context to on_connect_ex.
    kpl::async_socket_sink_it& base = s;
    base.on_connect(501, nullptr, nullptr);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last, 501);
    EXPECT_EQ(s.ctx, nullptr);
}

TEST(DeferredTimerOp, HoldsTheSocketUntilTheNextTurn) {
    tp_test::worker_t worker;
    ref_auto_ptr<fake_socket> s(new fake_socket());
    worker.run([&] {
        EXPECT_TRUE(kpl::deferred_timer_op_t::start(s.get()));
        EXPECT_TRUE(kpl::deferred_timer_op_t::start(s.get()));
        // Each start takes a reference of its own, even for the same socket: 1 + 2 = 3. The check
        // sits in the same lambda because the references go away on the worker's next turn.
        EXPECT_EQ(s->ref_count(), 3u);
    });
    // The release happens on the worker at a time the test cannot see, so it polls for up to 1000
    // rounds of at least 2 ms.
    for (int i = 0; i < 1000 && s->ref_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(s->ref_count(), 1u);
}

}  // namespace
