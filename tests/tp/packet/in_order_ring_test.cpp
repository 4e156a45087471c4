// The in-order queue's ring mode: in-order delivery, a held packet released
// when the gap fills, refusals, stop_waiting at the head and a jump of 1024.
#include <gtest/gtest.h>

#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/in_order_queue.h"

namespace {

using kpl::in_order_queue_t;
using kpl::msg_db_holder_t;
using kpl::msg_db_t;

struct result_t {
    bool delivered;
    std::vector<uint8_t> released;  // first byte of each released chain
};

result_t ring(in_order_queue_t& q, uint16_t seq, bool with_packet = true) {
    msg_db_holder_t p(with_packet ? packet_test::chain_of({static_cast<uint8_t>(seq)}) : nullptr);
    uint8_t deliver = 0;
    uint16_t count = 0;
    msg_db_t* const* list = nullptr;
    EXPECT_EQ(q.ring_insert(seq, p.get(), deliver, count, list), 0);
    result_t r{deliver == 0, {}};
    for (uint16_t i = 0; i < count; ++i) r.released.push_back(packet_test::bytes_of(list[i]).at(0));
    return r;
}

class RingQueue : public ::testing::Test {
protected:
    compat::manual_clock clock_{5'000};
    compat::scoped_clock_source src_{clock_};
};

TEST_F(RingQueue, DeliversInOrderAndReleasesWhenTheGapFills) {
    in_order_queue_t q;
    q.restart(10);
    EXPECT_TRUE(ring(q, 10).delivered);
    EXPECT_EQ(q.ring_base(), 11);
    EXPECT_EQ(q.ring_head(), q.ring_tail());
    const result_t held = ring(q, 12);
    EXPECT_FALSE(held.delivered);
    EXPECT_TRUE(held.released.empty());
    const result_t fill = ring(q, 11);
    EXPECT_TRUE(fill.delivered);
    EXPECT_EQ(fill.released, std::vector<uint8_t>{12});
    EXPECT_EQ(q.ring_base(), 13);
    EXPECT_EQ(q.ring_head(), q.ring_tail());
    // Three held behind a gap come out together, in order.
    ring(q, 15);
    ring(q, 14);
    ring(q, 16);
    const result_t all = ring(q, 13);
    EXPECT_TRUE(all.delivered);
    EXPECT_EQ(all.released, (std::vector<uint8_t>{14, 15, 16}));
    EXPECT_EQ(q.ring_base(), 17);
}

TEST_F(RingQueue, RefusesBehindAndFarAhead) {
    in_order_queue_t q;
    q.restart(1000);
    for (uint16_t seq : {999, 1000 + 0x8000, 1000 + 0x9000}) {
        const result_t r = ring(q, static_cast<uint16_t>(seq));
        EXPECT_FALSE(r.delivered) << seq;
        EXPECT_TRUE(r.released.empty()) << seq;
    }
    EXPECT_EQ(q.ring_base(), 1000);
    // Without a packet nothing is delivered, but the head moves.
    EXPECT_FALSE(ring(q, 1000, false).delivered);
    EXPECT_EQ(q.ring_base(), 1001);
}

TEST_F(RingQueue, StopWaitingAtTheHeadPassesOverIt) {
    in_order_queue_t q;
    q.restart(0);
    ring(q, 2);
    q.ring_stop_waiting(0);
    EXPECT_EQ(q.ring_base(), 1);
    const result_t r = ring(q, 1);
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.released, std::vector<uint8_t>{2});
    q.ring_extend(40);
    EXPECT_EQ(q.ring_tail(), 40);
}

}  // namespace
