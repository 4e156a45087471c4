// RTCP packets: what our builders write is what tshark reads, the
// dispatcher calls the right operation with the right fields, and the edge
// rows of the wire rules hold (exact SR sizes, padding counts, SDES and BYE
// block sizes, SLI bit fields, compound pieces).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/rtcp_packet.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/support/hex.h"

namespace {

using media_test::bytes;

// Runs the builder twice: a null buffer with capacity 0 asks only for the size, then a buffer of
// exactly that size is filled. The callable must therefore give the same result each time. The
// 0xEE fill makes bytes that the builder skips visible, such as terminators and padding that have
// to be zero.
template <typename F>
bytes Make(F&& build) {
    uint32_t size = 0;
    EXPECT_TRUE(build(nullptr, 0, &size));
    bytes out(size, 0xEE);
    uint32_t again = 0;
    EXPECT_TRUE(build(out.data(), size, &again));
    EXPECT_EQ(again, size);
    return out;
}

// The second field packs the fraction lost in its low byte and the cumulative loss in the upper 24
// bits. 0x0001F403 is fraction 3 and 500 packets lost; 0xFFFFFF80 is fraction 128 and a cumulative
// value of 0xFFFFFF, or -1 when read as signed.
const rtcp_report_block kBlocks[2] = {
    {0x11223344, 0x0001F403, 0x00020010, 77, 0xAABBCCDD, 65536},
    {0x55667788, 0xFFFFFF80, 0x0000FFFF, 0, 0, 1},
};

// Copies what each callback receives, so tests can compare after the packet buffer is gone. The
// call list grows, but the other fields keep only the latest call's data, and SR and RR share the
// blocks vector. Use a fresh Recorder where an earlier report's blocks matter.
struct Recorder final : Orrery::IRtcpProcessCallback {
    std::vector<std::string> calls;
    std::vector<rtcp_report_block> blocks;
    rtcp_sender_info info{};
    std::vector<uint32_t> ssrcs;
    std::string reason;
    bool reason_null = false;
    std::vector<rtcp_nack_item> nacks;
    std::vector<rtcp_sli_item> slis;
    bytes app;
    uint32_t app_name = 0, app_subtype = 0;

    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info* i, const rtcp_report_block* b, uint32_t n) override {
        calls.push_back("SR " + std::to_string(ssrc));
        info = *i;
        blocks.assign(b, b + n);
    }
    void OnReceiverReport(uint32_t ssrc, const rtcp_report_block* b, uint32_t n) override {
        calls.push_back("RR " + std::to_string(ssrc));
        blocks.assign(b, b + n);
    }
    void OnSourceDescription() override { calls.push_back("SDES"); }
    void OnBye(const uint32_t* s, uint32_t n, const char* r) override {
        calls.push_back("BYE");
        ssrcs.assign(s, s + n);
        // Null is recorded separately because the string stores both a null reason and an empty
        // one as "".
        reason_null = r == nullptr;
        reason = r == nullptr ? "" : r;
    }
    void OnApp(uint32_t ssrc, uint32_t subtype, uint32_t name, const uint8_t* data, uint32_t length) override {
        calls.push_back("APP " + std::to_string(ssrc));
        app_subtype = subtype;
        app_name = name;
        app.assign(data, data + length);
    }
    void OnFir(uint32_t ssrc) override { calls.push_back("FIR " + std::to_string(ssrc)); }
    void OnNack(uint32_t s, uint32_t m, const rtcp_nack_item* items, uint32_t n) override {
        calls.push_back("NACK " + std::to_string(s) + " " + std::to_string(m));
        nacks.assign(items, items + n);
    }
    void OnPli(uint32_t s, uint32_t m) override { calls.push_back("PLI " + std::to_string(s) + " " + std::to_string(m)); }
    void OnSli(uint32_t s, uint32_t m, const rtcp_sli_item* items, uint32_t n) override {
        calls.push_back("SLI " + std::to_string(s) + " " + std::to_string(m));
        slis.assign(items, items + n);
    }
};

// Two report blocks make 28 + 2 * 24 = 76 bytes before padding. The upper half of the 64-bit NTP
// value is the seconds word and the lower half the fraction, which tshark shows as two fields.
bytes SenderReport(uint8_t alignment = 0) {
    const rtcp_sender_info info{0xE1234567'89ABCDEFull, 900000, 1234, 567890};
    return Make([&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_sr(b, c, 0xCAFEBABE, &info, kBlocks, 2, alignment, s);
    });
}

// Each item is type, text length and text; the length leaves out the terminating zero. The chunk
// points into this array rather than holding the items, so the array has to outlive it.
const rtcp_sdes_item kItems[2] = {{1, 11, "user@host.x"}, {2, 4, "abcd"}};
const rtcp_sdes_chunk kChunk{0x01020304, kItems, 2};

// The order of the packets is part of the contract: the tshark test addresses them by index 0 to
// 7, and the dispatcher test lists its expected calls in the same sequence. Add new kinds at the
// end, or renumber both.
std::vector<bytes> AllKinds() {
    std::vector<bytes> all;
    all.push_back(SenderReport());
    // Passes only the second block, so this RR carries the negative cumulative loss and the zero
    // last-SR field.
    all.push_back(Make([](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_rr(b, c, 0x0BADF00D, kBlocks + 1, 1, 0, s);
    }));
    all.push_back(Make([](uint8_t* b, uint32_t c, uint32_t* s) { return rtcp_build_sdes(b, c, &kChunk, 1, 0, s); }));
    const uint32_t bye_ssrcs[2] = {7, 0xFFFFFFFE};
    all.push_back(Make([&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_bye(b, c, bye_ssrcs, 2, "session ends", 12, 0, s);
    }));
    const uint8_t name[4] = {'q', 'o', 's', '1'};
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    all.push_back(Make([&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_app(b, c, 99, 17, name, data, 8, 0, s);
    }));
    // Two entries of a 16-bit packet id and a 16-bit mask, in network order. In the first, id
    // 0x1234 with mask 0x8001 names packet 4660 itself, bit 0 adds 4661 and bit 15 adds 4676. The
    // second has an empty mask and names 65534 alone.
    const uint8_t nack[8] = {0x12, 0x34, 0x80, 0x01, 0xFF, 0xFE, 0x00, 0x00};
    all.push_back(Make([&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_rtpfb(b, c, 1, 0x10, 0x20, nack, 8, 0, s);
    }));
    all.push_back(Make([](uint8_t* b, uint32_t c, uint32_t* s) { return rtcp_build_pli(b, c, 0x30, 0x40, 0, s); }));
    // SLI: First 5, Number 300, PictureID 42 -> 5 << 19 | 300 << 6 | 42.
    const uint32_t w = 5u << 19 | 300u << 6 | 42u;
    // Splitting the word by shifts gives network order on any host: 0x00284B2A becomes 00 28 4B
    // 2A.
    const uint8_t sli[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    all.push_back(Make([&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_fb(b, c, 206, 2, 0x50, 0x60, sli, 4, 0, s);
    }));
    return all;
}

TEST(RtcpPacket, TsharkReadsEveryBuiltField) {
    const std::vector<bytes> packets = AllKinds();
    // Each result row holds the values in the order of this field list, with repeated fields
    // joined by commas. The checks below use the position as the field number, so a new field
    // belongs at the end, or the numbers after it shift.
    const auto rows = media_test::tshark_fields(
        packets, 40001, "rtcp",
        {"rtcp.pt", "rtcp.length", "rtcp.rc", "rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
         "rtcp.timestamp.rtp", "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.ssrc.identifier",
         "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr",
         "rtcp.ssrc.dlsr", "rtcp.sdes.type", "rtcp.sdes.length", "rtcp.sdes.text", "rtcp.sc",
         "rtcp.app.subtype", "rtcp.app.name", "rtcp.app.data", "rtcp.rtpfb.fmt", "rtcp.psfb.fmt", "rtcp.mediassrc",
         "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp", "rtcp.psfb.fir.sli.first", "rtcp.psfb.fir.sli.number",
         "rtcp.psfb.fir.sli.picture_id", "rtcp.length_check", "_ws.expert"});
    // This has to stop the test, because the checks below index the rows without a bounds check.
    ASSERT_EQ(rows.size(), packets.size()) << "text2pcap or tshark failed";
    auto F = [&](size_t row, size_t field) { return rows[row][field]; };
    // SR
    EXPECT_EQ(F(0, 0), "200");
    // The length field counts 32-bit words minus one: 76 / 4 - 1 = 18.
    EXPECT_EQ(F(0, 1), "18");  // 76 bytes
    EXPECT_EQ(F(0, 2), "2");
    EXPECT_EQ(F(0, 3), "0xcafebabe");
    EXPECT_EQ(F(0, 4), std::to_string(0xE1234567u));
    EXPECT_EQ(F(0, 5), std::to_string(0x89ABCDEFu));
    EXPECT_EQ(F(0, 6), "900000");
    EXPECT_EQ(F(0, 7), "1234");
    EXPECT_EQ(F(0, 8), "567890");
    EXPECT_EQ(F(0, 9), "0x11223344,0x55667788");
    EXPECT_EQ(F(0, 10), "3,128");
    EXPECT_EQ(F(0, 11), "500,-1");  // tshark reads the cumulative loss as signed 24 bits
    // The extended sequence number holds the wrap count in its upper half: 0x00020010 is two wraps
    // and sequence 16, or 131088.
    EXPECT_EQ(F(0, 12), "131088,65535");
    EXPECT_EQ(F(0, 13), "77,0");
    EXPECT_EQ(F(0, 14), std::to_string(0xAABBCCDDu) + ",0");
    EXPECT_EQ(F(0, 15), "65536,1");
    // RR
    EXPECT_EQ(F(1, 0), "201");
    EXPECT_EQ(F(1, 3), "0x0badf00d");
    EXPECT_EQ(F(1, 9), "0x55667788");
    // SDES
    EXPECT_EQ(F(2, 0), "202");
    // The final 0 is the end marker that closes the chunk's item list, not a third item.
    EXPECT_EQ(F(2, 16), "1,2,0");
    EXPECT_EQ(F(2, 18), "user@host.x,abcd");
    // BYE
    EXPECT_EQ(F(3, 0), "203");
    EXPECT_EQ(F(3, 19), "2");
    // APP
    EXPECT_EQ(F(4, 0), "204");
    EXPECT_EQ(F(4, 20), "17");
    EXPECT_EQ(F(4, 21), "qos1");
    // NACK
    EXPECT_EQ(F(5, 0), "205");
    EXPECT_EQ(F(5, 23), "1");
    EXPECT_EQ(F(5, 3), "0x00000010");
    EXPECT_EQ(F(5, 25), "0x00000020");
    // tshark lists the lost packets: each PID and the ones its BLP bits name.
    EXPECT_EQ(F(5, 26), "4660,4661,4676,65534");
    EXPECT_EQ(F(5, 27), "0x8001,0x0000");
    // PLI
    EXPECT_EQ(F(6, 0), "206");
    EXPECT_EQ(F(6, 24), "1");
    EXPECT_EQ(F(6, 25), "0x00000040");
    // SLI
    EXPECT_EQ(F(7, 24), "2");
    EXPECT_EQ(F(7, 28), "5");
    EXPECT_EQ(F(7, 29), "300");
    EXPECT_EQ(F(7, 30), "42");
    // Field 32 is tshark's expert information, which stays empty when it has no remark on a
    // packet.
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(F(r, 32), "") << "tshark found a fault in packet " << r;
}

// Eight packets lead to seven calls. The SSRCs appear in decimal, so 0xCAFEBABE reads 3405691582
// and 0x0BADF00D reads 195948557.
TEST(RtcpPacket, DispatcherCallsEachOperationWithTheBuiltFields) {
    Recorder rec;
    for (const bytes& p : AllKinds()) rtcp_dispatch_packet(p.data(), static_cast<uint32_t>(p.size()), &rec);
    const std::vector<std::string> expected = {"SR 3405691582", "RR 195948557", "BYE", "APP 99",
                                               "NACK 16 32", "PLI 48 64", "SLI 80 96"};
    EXPECT_EQ(rec.calls, expected);  // SDES is not reported
    // The parser the rest of the host calls makes the same calls.
    Recorder parsed;
    for (const bytes& p : AllKinds()) ParseRtcpPacket(p.data(), static_cast<uint32_t>(p.size()), &parsed);
    EXPECT_EQ(parsed.calls, expected);
    EXPECT_EQ(parsed.ssrcs, rec.ssrcs);
    EXPECT_EQ(rec.ssrcs, (std::vector<uint32_t>{7, 0xFFFFFFFE}));
    EXPECT_EQ(rec.reason, "session ends");
    EXPECT_EQ(rec.app_subtype, 17u);
    // Compares memory instead of a number, so the name must keep its wire byte order inside the
    // uint32_t whatever the host's order.
    EXPECT_EQ(std::memcmp(&rec.app_name, "qos1", 4), 0);
    EXPECT_EQ(rec.app, (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(rec.nacks.size(), 2u);
    EXPECT_EQ(rec.nacks[0].pid, 0x1234);
    EXPECT_EQ(rec.nacks[0].blp, 0x8001);
    EXPECT_EQ(rec.nacks[1].pid, 0xFFFE);
    ASSERT_EQ(rec.slis.size(), 1u);
    EXPECT_EQ(rec.slis[0].first(), 5u);
    EXPECT_EQ(rec.slis[0].number(), 300u);
    EXPECT_EQ(rec.slis[0].picture_id(), 42u);

    // A separate Recorder is needed because the RR in the list above has already replaced the SR's
    // two blocks.
    Recorder sr;
    const bytes p = SenderReport();
    rtcp_dispatch_packet(p.data(), static_cast<uint32_t>(p.size()), &sr);
    EXPECT_EQ(sr.info.ntp_timestamp, 0xE1234567'89ABCDEFull);
    EXPECT_EQ(sr.info.rtp_timestamp, 900000u);
    ASSERT_EQ(sr.blocks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sr.blocks[i].ssrc, kBlocks[i].ssrc);
        EXPECT_EQ(sr.blocks[i].lost, kBlocks[i].lost);
        EXPECT_EQ(sr.blocks[i].highest_sequence, kBlocks[i].highest_sequence);
        EXPECT_EQ(sr.blocks[i].jitter, kBlocks[i].jitter);
        EXPECT_EQ(sr.blocks[i].last_sr, kBlocks[i].last_sr);
        EXPECT_EQ(sr.blocks[i].delay_since_last_sr, kBlocks[i].delay_since_last_sr);
    }
}

// A null buffer turns each build call into a size query, which still checks its arguments.
TEST(RtcpPacket, SenderReportSizesAndPadding) {
    uint32_t size = 0;
    const rtcp_sender_info info{};
    EXPECT_TRUE(rtcp_build_sr(nullptr, 0, 1, &info, kBlocks, 2, 0, &size));
    EXPECT_EQ(size, 76u);
    // Rounding 76 up to a multiple of 8 gives 80, so 4 bytes of padding are added. In the built
    // packet bit 0x20 of the first byte announces them and the last byte holds their count, which
    // is how the unpadded size comes back as 76.
    EXPECT_TRUE(rtcp_build_sr(nullptr, 0, 1, &info, kBlocks, 2, 8, &size));
    EXPECT_EQ(size, 80u);
    const bytes padded = SenderReport(8);
    ASSERT_EQ(padded.size(), 80u);
    EXPECT_EQ(padded[0] & 0x20, 0x20);
    EXPECT_EQ(padded[79], 4);
    EXPECT_TRUE(rtcp_packet_check(padded.data(), 80));
    EXPECT_EQ(rtcp_get_unpadded_size(padded.data()), 76u);
    EXPECT_TRUE(rtcp_is_sr(padded.data()));
    // Alignments that are not multiples of 4 fail; 0 and 1 mean none.
    EXPECT_FALSE(rtcp_build_sr(nullptr, 0, 1, &info, kBlocks, 2, 6, &size));
    EXPECT_TRUE(rtcp_build_sr(nullptr, 0, 1, &info, kBlocks, 2, 1, &size));
    EXPECT_EQ(size, 76u);
    // 32 blocks fail; a capacity below the size fails but still reports it.
    EXPECT_FALSE(rtcp_build_sr(nullptr, 0, 1, &info, kBlocks, 32, 0, &size));
    bytes small(75);
    EXPECT_FALSE(rtcp_build_sr(small.data(), 75, 1, &info, kBlocks, 2, 0, &size));
    EXPECT_EQ(size, 76u);
    // A null block pointer is refused when the count is not zero.
    EXPECT_FALSE(rtcp_build_sr(small.data(), 75, 1, &info, nullptr, 2, 0, &size));
}

TEST(RtcpPacket, PaddingCountsAndProfileExtensions) {
    // An SR with one word of profile-specific extension is not an SR here.
    bytes sr = SenderReport();
    sr.insert(sr.end(), {0, 0, 0, 0});
    // The length has to grow with the packet, to 80 / 4 - 1 = 19, or the general check would
    // already reject it. Only then does the test show that rtcp_is_sr wants exactly 28 + 24 bytes
    // per block.
    sr[3] = static_cast<uint8_t>(sr.size() / 4 - 1);
    ASSERT_TRUE(rtcp_packet_check(sr.data(), static_cast<uint32_t>(sr.size())));
    EXPECT_FALSE(rtcp_is_sr(sr.data()));
    Recorder rec;
    rtcp_dispatch_packet(sr.data(), static_cast<uint32_t>(sr.size()), &rec);
    EXPECT_TRUE(rec.calls.empty());

    // A PLI padded by 4 is accepted and the padding is not counted; by 2 it is dropped.
    struct Row {
        uint8_t padding;
        bool dispatched;
    };
    // The 12-byte PLI grows to 16 bytes, so its length field becomes 3. Padding of 4 leaves a
    // whole PLI, 2 is not a multiple of 4, and 0x20 claims 32 bytes, more than the packet has.
    for (const Row row : {Row{4, true}, Row{2, false}, Row{0x20, false}}) {
        bytes pli = Make([](uint8_t* b, uint32_t c, uint32_t* s) { return rtcp_build_pli(b, c, 1, 2, 0, s); });
        pli.insert(pli.end(), {0, 0, 0, row.padding});
        pli[0] |= 0x20;
        pli[3] = 3;
        Recorder r;
        rtcp_dispatch_packet(pli.data(), 16, &r);
        EXPECT_EQ(r.calls.size(), row.dispatched ? 1u : 0u) << int(row.padding);
    }
}

TEST(RtcpPacket, SdesAndByeBlockSizes) {
    const rtcp_sdes_item four{1, 4, "abcd"};
    const rtcp_sdes_chunk chunk{1, &four, 1};
    uint32_t size = 0;
    // Header 4, SSRC 4 and the item 2 + 4 = 6, which zeros fill up to 8: 16 bytes.
    ASSERT_TRUE(rtcp_build_sdes(nullptr, 0, &chunk, 1, 0, &size));
    EXPECT_EQ(size, 16u);
    // An item list of exactly 8 bytes is followed by 4 zero bytes.
    const rtcp_sdes_item six{1, 6, "abcdef"};
    const rtcp_sdes_chunk chunk8{1, &six, 1};
    const bytes eight = Make([&](uint8_t* b, uint32_t c, uint32_t* s) { return rtcp_build_sdes(b, c, &chunk8, 1, 0, s); });
    // The list needs at least one zero byte at its end, so an item of 2 + 6 = 8 bytes that already
    // fills its words takes a whole extra word. Make's 0xEE fill shows that these zeros were
    // really written.
    ASSERT_EQ(eight.size(), 4u + 4 + 8 + 4);
    EXPECT_EQ(test_support::to_hex(eight.data() + 16, 4), "00000000");
    EXPECT_TRUE(rtcp_is_sdes(eight.data()));
    const rtcp_sdes_item no_text{1, 3, nullptr};
    const rtcp_sdes_chunk bad{1, &no_text, 1};
    EXPECT_FALSE(rtcp_build_sdes(nullptr, 0, &bad, 1, 0, &size));

    const uint32_t one = 9;
    // The reason takes one length byte plus its text, rounded up to 4: "bye" needs 1 + 3 = 4,
    // while "byes" needs 5 and so takes 8. With a null reason the given length is ignored and the
    // packet ends after the SSRC.
    ASSERT_TRUE(rtcp_build_bye(nullptr, 0, &one, 1, "bye", 3, 0, &size));
    EXPECT_EQ(size, 8u + 4);
    ASSERT_TRUE(rtcp_build_bye(nullptr, 0, &one, 1, "byes", 4, 0, &size));
    EXPECT_EQ(size, 8u + 8);
    ASSERT_TRUE(rtcp_build_bye(nullptr, 0, &one, 1, nullptr, 4, 0, &size));
    EXPECT_EQ(size, 8u);
    // A BYE without SSRCs is not reported.
    const bytes empty = Make([](uint8_t* b, uint32_t c, uint32_t* s) { return rtcp_build_bye(b, c, nullptr, 0, "x", 1, 0, s); });
    Recorder rec;
    rtcp_dispatch_packet(empty.data(), static_cast<uint32_t>(empty.size()), &rec);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(RtcpPacket, FeedbackRows) {
    // An RTPFB NACK of 12 bytes (no FCI) is ignored; a PSFB PLI without FCI is reported.
    const bytes nack = Make([](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtcp_build_rtpfb(b, c, 1, 1, 2, nullptr, 0, 0, s);
    });
    Recorder rec;
    rtcp_dispatch_packet(nack.data(), 12, &rec);
    EXPECT_TRUE(rec.calls.empty());
    // The SLI word 0xFFFFFFFF.
    const rtcp_sli_item all = rtcp_sli_from_wire(0xFFFFFFFF);
    EXPECT_EQ(all.first(), 8191u);
    EXPECT_EQ(all.number(), 8191u);
    EXPECT_EQ(all.picture_id(), 63u);
    // FIR (192) of exactly 8 bytes.
    const bytes fir = {0x80, 192, 0, 1, 0, 0, 1, 0};
    rtcp_dispatch_packet(fir.data(), 8, &rec);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"FIR 256"}));
    uint32_t size = 0;
    // Type 204 is APP and not a feedback type, and the format in the next call, like the APP
    // subtype after it, is one above what five bits hold. The last call combines null data with a
    // length of 3, which is no multiple of 4.
    EXPECT_FALSE(rtcp_build_fb(nullptr, 0, 204, 1, 0, 0, nullptr, 0, 0, &size));
    EXPECT_FALSE(rtcp_build_fb(nullptr, 0, 205, 32, 0, 0, nullptr, 0, 0, &size));
    EXPECT_FALSE(rtcp_build_app(nullptr, 0, 0, 32, reinterpret_cast<const uint8_t*>("abcd"), nullptr, 0, 0, &size));
    EXPECT_FALSE(rtcp_build_app(nullptr, 0, 0, 1, reinterpret_cast<const uint8_t*>("abcd"), nullptr, 3, 0, &size));
}

TEST(RtcpPacket, CompoundPieces) {
    bytes compound = SenderReport();
    // Cutting after the 28 fixed bytes means the header must follow: 0x80 is version 2 with no
    // padding and no blocks, and the length is 28 / 4 - 1 = 6, which tells the walker where the
    // next packet starts.
    compound.resize(28);  // an SR without blocks
    compound[0] = 0x80;
    compound[3] = 6;
    // The length 7 claims 32 bytes while only 6 remain. The walker still hands over the rest as a
    // last piece, and it is up to the callback to run rtcp_packet_check.
    compound.insert(compound.end(), {0x81, 201, 0, 7, 0, 0});  // a 6-byte fragment
    std::vector<std::pair<size_t, bool>> pieces;
    // The walker passes its state as a void pointer, so the lambdas capture nothing and reach the
    // vector through this struct.
    struct Ctx {
        std::vector<std::pair<size_t, bool>>* pieces;
    } ctx{&pieces};
    rtcp_for_each_packet(
        compound.data(), static_cast<uint32_t>(compound.size()),
        [](const uint8_t* p, uint32_t n, void* c) {
            static_cast<Ctx*>(c)->pieces->push_back({n, rtcp_packet_check(p, n)});
        },
        &ctx);
    EXPECT_EQ(pieces, (std::vector<std::pair<size_t, bool>>{{28, true}, {6, false}}));
    pieces.clear();
    // Three bytes are too few for even a packet header, yet they still arrive as one piece.
    rtcp_for_each_packet(compound.data(), 3, [](const uint8_t*, uint32_t n, void* c) {
        static_cast<Ctx*>(c)->pieces->push_back({n, false});
    }, &ctx);
    EXPECT_EQ(pieces, (std::vector<std::pair<size_t, bool>>{{3, false}}));
}

// Packets whose counts, lengths or padding reach past their end are dropped
// without a read outside them (ASan watches the exact-size copies).
TEST(RtcpPacket, TruncatedAndLyingPacketsAreDropped) {
    for (const bytes& whole : AllKinds()) {
        // Each length from 0 to one byte short of the whole is tried in its own exact-size vector,
        // so a read past the cut leaves the allocation. Length 0 also passes a null pointer.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            Recorder rec;
            rtcp_dispatch_packet(part.empty() ? nullptr : part.data(), static_cast<uint32_t>(cut), &rec);
            EXPECT_TRUE(rec.calls.empty());
        }
        // A count that claims more than the packet holds.
        bytes lying = whole;
        // Keeps the version and padding bits and sets the five count bits to 31. An SR would then
        // need 28 + 31 * 24 = 772 bytes.
        lying[0] = static_cast<uint8_t>((lying[0] & 0xE0) | 31);
        Recorder rec;
        rtcp_dispatch_packet(lying.data(), static_cast<uint32_t>(lying.size()), &rec);
        // Only in these types that are reported do the five bits count entries. In APP and
        // feedback packets they are a subtype or format, so for the rest the dispatch above merely
        // has to stay within the buffer.
        if (whole[1] == 200 || whole[1] == 201 || whole[1] == 203) {
            EXPECT_TRUE(rec.calls.empty());
        }
    }
}

}  // namespace
