// The FEC router: x264 streams packetised and protected by the test peer
// (its parity from its own GF(2^8) code in fec_peer.py), sent with seeded
// loss and shuffling: every block that keeps at least k packets is rebuilt
// byte for byte, RTP headers and lengths included, across the 65535 wrap.
// And the rows: data before the first parity, late parity for a finished
// block, duplicate parity, unprotected packets, size limits, expiry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "as/vantor/asproxy/media/fec_router.h"
#include "as/vantor/asproxy/media/rtp_packet.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using media_test::bytes;

struct Block {
    uint16_t base;
    std::vector<bytes> data;
    std::vector<bytes> parity;
};

// Marks packets [first, first + k) as one protected block.
void MarkBlock(std::vector<bytes>& packets, size_t first, size_t k) {
    for (size_t i = first; i < first + k; ++i) {
        uint8_t& flags = packets[i][17];  // element 3 (first in the block), data byte 0
        flags |= 0x80;
        if (i == first) flags |= 0x08;
        if (i + 1 == first + k) flags |= 0x04;
    }
}

std::vector<Block> Protect(std::vector<bytes> packets, size_t k, size_t r) {
    std::vector<Block> blocks;
    std::string input;
    for (size_t first = 0; first < packets.size(); first += k) {
        const size_t n = std::min(k, packets.size() - first);
        MarkBlock(packets, first, n);
        Block b;
        b.data.assign(packets.begin() + static_cast<std::ptrdiff_t>(first),
                      packets.begin() + static_cast<std::ptrdiff_t>(first + n));
        b.base = rtp_get_sequence(b.data[0].data());
        input += std::to_string(b.base) + " " + std::to_string(n) + " " + std::to_string(r) + " 4660 ";
        for (size_t i = 0; i < n; ++i) input += (i ? "," : "") + test_support::to_hex(b.data[i]);
        input += "\n";
        blocks.push_back(std::move(b));
    }
    test_support::run_options o;
    o.input = input;
    const auto py = test_support::run_python_file(test_support::source_path("tests/as/vantor/asproxy/media/fec_peer.py"),
                                                  {}, o);
    EXPECT_EQ(py.status, 0);
    std::istringstream lines(py.out);
    for (Block& b : blocks) {
        std::string line;
        std::getline(lines, line);
        std::istringstream cells(line);
        for (std::string hex; std::getline(cells, hex, ',');) b.parity.push_back(test_support::from_hex(hex));
        EXPECT_EQ(b.parity.size(), r);
    }
    return blocks;
}

class FecRouter : public ::testing::Test {
protected:
    ~FecRouter() override { Drop(); }
    int Send(const bytes& packet) {
        Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, packet);
        std::vector<Orrery::CSimpleBuffer*> out;
        const int r = router->ProcessPacket(b, &pool, &out);
        EXPECT_EQ(media_test::of_buffer(b), packet);  // never altered
        b->ReleaseRecyclable();
        for (Orrery::CSimpleBuffer* o : out) {
            rebuilt.push_back(media_test::of_buffer(o));
            o->ReleaseRecyclable();
        }
        return r;
    }
    void Drop() { rebuilt.clear(); }
    Orrery::CSimpleBufferPoolMostSharing pool{"fec test", 32};
    std::unique_ptr<Orrery::ClientRtpPacketProcess> router = std::make_unique<Orrery::ClientRtpPacketProcess>();
    std::vector<bytes> rebuilt;
};

TEST_F(FecRouter, SeededLossOverX264StreamsRebuildsEveryRecoverableBlock) {
    const bytes stream = media_test::x264_stream(640, 360, 12, {"--keyint", "6"});
    ASSERT_FALSE(stream.empty());
    struct Run {
        size_t k, r;
        uint16_t first_sequence;
        double loss;
    };
    std::mt19937 rng(12120);
    for (const Run run : {Run{10, 2, 65500, 0.05}, Run{16, 4, 65480, 0.12}, Run{64, 12, 100, 0.1}, Run{1, 1, 7, 0.3}}) {
        SCOPED_TRACE("k " + std::to_string(run.k) + " r " + std::to_string(run.r));
        router = std::make_unique<Orrery::ClientRtpPacketProcess>();
        media_test::packetizer pk;
        pk.sequence = run.first_sequence;
        std::vector<bytes> packets;
        for (const bytes& nal : media_test::split_annex_b(stream))
            for (bytes& p : pk.frame(nal)) packets.push_back(std::move(p));
        const std::vector<Block> blocks = Protect(packets, run.k, run.r);
        std::bernoulli_distribution lose(run.loss);
        std::map<uint16_t, bytes> originals;
        for (const Block& b : blocks)
            for (const bytes& p : b.data) originals[rtp_get_sequence(p.data())] = p;
        std::vector<uint16_t> must;  // lost packets of blocks that keep k packets
        size_t recoverable_with_loss = 0;
        for (const Block& b : blocks) {
            std::vector<bytes> sent;
            std::vector<uint16_t> lost;
            for (const bytes& d : b.data) {
                if (lose(rng))
                    lost.push_back(rtp_get_sequence(d.data()));
                else
                    sent.push_back(d);
            }
            for (const bytes& p : b.parity)
                if (!lose(rng)) sent.push_back(p);
            std::shuffle(sent.begin(), sent.end(), rng);
            if (sent.size() >= b.data.size() && !lost.empty()) {
                ++recoverable_with_loss;
                must.insert(must.end(), lost.begin(), lost.end());
            }
            for (const bytes& p : sent) EXPECT_EQ(Send(p), 0);
        }
        // Every rebuilt packet is the original one (a rebuild may also come
        // for a packet still on its way: the block had k packets first).
        std::map<uint16_t, bytes> got;
        for (const bytes& r : rebuilt) {
            ASSERT_TRUE(rtp_packet_check(r.data(), static_cast<uint32_t>(r.size()))) << r.size();
            const uint16_t seq = rtp_get_sequence(r.data());
            ASSERT_TRUE(originals.count(seq));
            EXPECT_EQ(r, originals[seq]) << "sequence " << seq;
            got[seq] = r;
        }
        EXPECT_GT(recoverable_with_loss, 0u);
        for (uint16_t seq : must) EXPECT_TRUE(got.count(seq)) << "sequence " << seq << " not rebuilt";
        Drop();
    }
}

std::vector<bytes> SmallStream(uint16_t first, size_t count) {
    media_test::packetizer pk;
    pk.sequence = first;
    std::vector<bytes> packets;
    for (size_t i = 0; i < count; ++i) {
        bytes nal(30 + i * 7, static_cast<uint8_t>(i));
        nal[0] = 0x41;
        for (bytes& p : pk.frame(nal)) packets.push_back(std::move(p));
    }
    return packets;
}

TEST_F(FecRouter, DataBeforeFirstParityAndParityOnlyBlocks) {
    const std::vector<Block> blocks = Protect(SmallStream(65533, 6), 6, 6);
    const Block& b = blocks[0];
    // Two data packets before any parity; the group counts them when it is made.
    EXPECT_EQ(Send(b.data[0]), 0);
    EXPECT_EQ(Send(b.data[3]), 0);  // sequence 0 after the wrap
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Send(b.parity[i]), 0);
    EXPECT_TRUE(rebuilt.empty());  // 5 of 6
    Send(b.parity[3]);
    ASSERT_EQ(rebuilt.size(), 4u);
    std::sort(rebuilt.begin(), rebuilt.end(),
              [](const bytes& x, const bytes& y) { return (rtp_get_sequence(x.data()) + 10) % 65536 < (rtp_get_sequence(y.data()) + 10) % 65536; });
    EXPECT_EQ(rebuilt[0], b.data[1]);
    EXPECT_EQ(rebuilt[1], b.data[2]);
    EXPECT_EQ(rebuilt[2], b.data[4]);
    EXPECT_EQ(rebuilt[3], b.data[5]);
    EXPECT_TRUE(router->IsCompleted(b.base));
    // Late parity of the finished block is ignored.
    Drop();
    EXPECT_EQ(Send(b.parity[4]), 0);
    EXPECT_TRUE(rebuilt.empty());
    EXPECT_EQ(router->GroupCount(), 0u);

    // Only parity packets: every data packet comes back with its exact length.
    const std::vector<Block> second = Protect(SmallStream(200, 5), 5, 5);
    for (const bytes& p : second[0].parity) Send(p);
    ASSERT_EQ(rebuilt.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rebuilt[i], second[0].data[i]);
}

TEST_F(FecRouter, CompleteBlocksAreDroppedAndLaterParityIgnored) {
    const std::vector<Block> blocks = Protect(SmallStream(1000, 4), 4, 2);
    for (const bytes& d : blocks[0].data) Send(d);
    EXPECT_EQ(router->StoredCount(), 0u);
    EXPECT_TRUE(router->IsCompleted(1000));
    EXPECT_EQ(Send(blocks[0].parity[0]), 0);
    EXPECT_EQ(router->GroupCount(), 0u);
    EXPECT_TRUE(rebuilt.empty());
}

TEST_F(FecRouter, RefusalsAndUnprotectedPackets) {
    const std::vector<Block> blocks = Protect(SmallStream(10, 5), 5, 2);
    bytes parity = blocks[0].parity[0];
    EXPECT_EQ(Send(blocks[0].data[0]), 0);
    EXPECT_EQ(Send(parity), 0);
    const size_t groups = router->GroupCount();
    EXPECT_EQ(Send(parity), 1);  // the same parity index again
    EXPECT_EQ(router->GroupCount(), groups);
    struct Row {
        const char* name;
        size_t at;
        uint8_t value;
    };
    for (const Row row : {Row{"k 65", 12 + 3, 65}, Row{"r 129", 12 + 4, 129}}) {
        bytes bad = blocks[0].parity[1];
        bad[row.at] = row.value;
        EXPECT_EQ(Send(bad), 1) << row.name;
    }
    EXPECT_EQ(Send(bytes(parity.begin(), parity.begin() + 16)), 1);  // under 17 bytes
    bytes long_parity = blocks[0].parity[1];
    long_parity.resize(12 + 7 + 1501);
    EXPECT_EQ(Send(long_parity), 1);
    // A data packet without the element, of another payload type, or not RTP.
    bytes other = blocks[0].data[1];
    other[1] = 97;
    EXPECT_EQ(Send(other), 1);
    EXPECT_EQ(Send(bytes{0x80, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}), 1);
    EXPECT_EQ(Send(bytes{0x40, 99, 0, 1}), 1);
    // Bit 7 clear: neither stored nor counted.
    media_test::packetizer pk;
    pk.sequence = 11;
    const size_t before = router->StoredCount();
    EXPECT_EQ(Send(pk.frame({0x41, 1, 2})[0]), 0);
    EXPECT_EQ(router->StoredCount(), before);
    // Protected data packets over 1500 bytes are not kept.
    pk.mtu_payload = 1600;
    std::vector<bytes> big = pk.frame(bytes(1550, 0x41));
    big[0][17] |= 0x80;
    EXPECT_EQ(Send(big[0]), 1);
    EXPECT_EQ(router->StoredCount(), before);
    // A payload type with bit 7 set is refused.
    EXPECT_FALSE(router->SetPayloadType(0x80));
    EXPECT_EQ(router->PayloadType(), 110);
}

TEST_F(FecRouter, ExpiryForgetsFarGroupsAt990AndPacketsAt1000) {
    // A group at base 0 (one parity packet of a 5-packet block) and stored
    // protected packets at 5 and 6.
    const std::vector<Block> blocks = Protect(SmallStream(0, 5), 5, 2);
    Send(blocks[0].parity[0]);
    ASSERT_EQ(router->GroupCount(), 1u);
    std::vector<bytes> near = SmallStream(5, 2);
    for (bytes& p : near) p[17] |= 0x80;
    for (const bytes& p : near) Send(p);
    const size_t stored = router->StoredCount();
    // 997 more counted calls, then the one that runs the check with reference 995:
    // the group (distance 995) goes, packets 5 and 6 (990, 989) stay.
    for (uint16_t i = 0; i < 997; ++i) {
        bytes p = media_test::video_packet(static_cast<uint16_t>(20000 + i), 5000, 1, true, true, {0x41, 1});
        p[17] |= 0x80;
        Send(p);
    }
    EXPECT_EQ(router->GroupCount(), 1u);
    bytes trigger = SmallStream(995, 1)[0];
    trigger[17] |= 0x80;
    Send(trigger);
    EXPECT_EQ(router->GroupCount(), 0u);
    EXPECT_EQ(router->StoredCount(), stored + 1);  // the filler (far away) is forgotten too
}

}  // namespace

namespace {

// The data-packet list on its own: what it stores, what it gives back and
// how a block that arrives whole is finished (its group deleted, its base
// completed), with the router's sets and group map borrowed.
TEST(FecDataPacketList, AddPacketRows) {
    Orrery::CSimpleBufferPoolMostSharing pool{"fec list test", 16};
    media_test::packetizer pk;
    pk.sequence = 65534;  // the block wraps past 65535
    pk.mtu_payload = 8;
    std::vector<bytes> packets = pk.frame(bytes{0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    ASSERT_GE(packets.size(), 3u);
    packets.resize(3);
    MarkBlock(packets, 0, 3);

    std::set<uint16_t> received, completed;
    Orrery::FecGroupMap groups;
    Orrery::ClientDataRtpPacketList list(&received, &groups, &completed);
    auto add = [&](const bytes& p) {
        Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, p);
        const int r = list.AddPacket(std::make_unique<Orrery::SimpleBufferManage>(b));
        b->ReleaseRecyclable();
        return r;
    };
    // A group of the block that waits for parity; it is attached to the
    // list (nothing stored yet: nothing counted).
    auto group = std::make_unique<Orrery::ClientFecRtpPacketGroup>();
    group->base = 65534;
    group->k = 3;
    group->Attach(&list);
    EXPECT_EQ(group->data_received, 0);
    groups.emplace(65534, std::move(group));

    struct Row {
        const char* what;
        bytes packet;
        int answer;
        bool stored;
        bool received;
    };
    bytes other_type = packets[1];
    other_type[1] = static_cast<uint8_t>((other_type[1] & 0x80) | 100);
    bytes broken = packets[1];
    broken[12] = 0;  // the extension's profile
    bytes unprotected = packets[1];
    unprotected[17] &= 0x7F;
    const Row rows[] = {
        {"first of the block", packets[0], 0, true, true},
        // No element belongs to another payload type: the check fails first.
        {"another payload type", other_type, 1, true, true},
        {"without the protected bit", unprotected, 0, false, false},
        {"an element that does not check", broken, 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint16_t sequence = rtp_get_sequence(row.packet.data());
        EXPECT_EQ(add(row.packet), row.answer);
        EXPECT_EQ(list.stored.count(sequence) != 0, row.stored);
        EXPECT_EQ(received.count(sequence) != 0, row.received);
    }
    EXPECT_EQ(list.starts, (std::set<uint16_t>{65534}));
    EXPECT_TRUE(list.ends.empty());
    // The proper second packet replaces the one whose element did not check;
    // a group made now counts both.
    EXPECT_EQ(add(packets[1]), 0);
    auto late = std::make_unique<Orrery::ClientFecRtpPacketGroup>();
    late->base = 65534;
    late->k = 3;
    late->Attach(&list);
    EXPECT_EQ(late->data_received, 2);
    late.reset();  // its destruction forgets the stored packets of its range
    EXPECT_TRUE(list.stored.empty());
    EXPECT_TRUE(list.starts.empty());
    // The whole block again: the last packet finishes it.
    for (const bytes& p : packets) EXPECT_EQ(add(p), 0);
    EXPECT_TRUE(list.stored.empty());
    EXPECT_TRUE(list.starts.empty());
    EXPECT_TRUE(list.ends.empty());
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(completed, (std::set<uint16_t>{65534}));
    EXPECT_EQ(received, (std::set<uint16_t>{0, 65534, 65535}));
    EXPECT_EQ(list.CountInRange(65534, 3), 0u);
}

}  // namespace
