// RTP packets: built packets as tshark dissects them, ffmpeg's RTP muxer
// output read by our accessors as tshark reads it, and the edge rows
// (CSRC count 16, extension growth, empty payload, view limit, truncation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/rtcp_packet.h"
#include "as/vantor/asproxy/media/rtp_ext.h"
#include "as/vantor/asproxy/media/rtp_packet.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/support/hex.h"

namespace {

using media_test::bytes;

// tshark's first occurrence of a field (its H.264 dissector repeats some RTP
// fields for the NAL unit it finds in the payload).
std::string First(const std::string& cell) { return cell.substr(0, cell.find(',')); }

// Builds 7 + 2 + 5 = 14 element bytes, two zero bytes to reach 16, and the 4-byte header, 20 in
// all. The elements stay in list order, 3, 7, 6, which lets the tshark test use fixed offsets into
// the block.
bytes ExtensionBlock() {
    rtp_ext_frame_info_fields f{};
    f.protect = true;
    f.fec_first = true;
    f.frame_start = true;
    f.layer = 5;
    f.frame_number = 0x1234;
    f.reference_frame_number = 0x1233;
    uint8_t info[7], stream[2], size[5];
    uint32_t n = 0;
    EXPECT_TRUE(rtp_ext_build_frame_info(info, 7, &f, &n));
    EXPECT_TRUE(rtp_ext_build_stream_id(stream, 2, 0, &n));
    EXPECT_TRUE(rtp_ext_build_picture_size(size, 5, 1920, 1080, &n));
    const uint8_t* elements[3] = {info, stream, size};
    bytes block(64);
    uint32_t block_size = 0;
    EXPECT_TRUE(rtp_ext_build(block.data(), 64, elements, 3, &block_size));
    block.resize(block_size);
    return block;
}

// Calls the builder twice, first with a null buffer for the size, then with exactly that many
// bytes. ext may be null for a packet without an extension; otherwise the builder gets a bare
// pointer and has to take the block's length from its length word. Alignment 0 adds no padding.
bytes BuildPacket(const rtp_header_fields& h, const bytes* ext, const bytes& payload, uint8_t alignment) {
    uint32_t size = 0;
    EXPECT_TRUE(rtp_build_packet(nullptr, 0, &h, ext ? ext->data() : nullptr, payload.data(),
                                 static_cast<uint32_t>(payload.size()), alignment, &size));
    // The 0xAA fill makes a byte the builder left unwritten stand out from a proper zero.
    bytes out(size, 0xAA);
    EXPECT_TRUE(rtp_build_packet(out.data(), size, &h, ext ? ext->data() : nullptr, payload.data(),
                                 static_cast<uint32_t>(payload.size()), alignment, &size));
    return out;
}

TEST(RtpPacket, TsharkReadsBuiltPacketsAndTheirElements) {
    rtp_header_fields h{};
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 4660;
    h.csrc_count = 2;
    h.csrc[0] = 0x01020304;
    h.csrc[1] = 0xA0B0C0D0;
    // In this struct the payload type sits above the marker bit: 99 << 1 | 1 = 199. The wire byte
    // has the marker on top, 0x80 | 99 = 0xE3, so the builder has to rearrange the two.
    h.marker_pt = 99 << 1 | 1;
    h.sequence = 65535;
    const bytes ext = ExtensionBlock();
    const bytes payload = {0x7C, 0x85, 1, 2, 3};
    const bytes with_all = BuildPacket(h, &ext, payload, 8);
    rtp_header_fields plain{};
    plain.marker_pt = 98 << 1;
    plain.sequence = 7;
    plain.ssrc = 1;
    const bytes without = BuildPacket(plain, nullptr, payload, 0);

    const auto rows = media_test::tshark_fields(
        {with_all, without}, 40002, "rtp",
        {"rtp.version", "rtp.padding", "rtp.ext", "rtp.cc", "rtp.marker", "rtp.p_type", "rtp.seq", "rtp.timestamp",
         "rtp.ssrc", "rtp.csrc.item", "rtp.ext.profile", "rtp.ext.len", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
         "rtp.ext.rfc5285.data", "rtp.padding.count", "udp.length"});
    ASSERT_EQ(rows.size(), 2u) << "text2pcap or tshark failed";
    // These cells follow the order of the field names above, so a new field needs its entry at the
    // same place in both lists. The element lengths 6, 1, 4 leave out the header byte, and the
    // data offsets into ext are 4 + 1 = 5 and 4 + 7 + 2 + 1 = 14. The packet is 12 + 8 + 20 + 5 =
    // 45 bytes, padded by 3 to 48, so the UDP length is 56.
    const std::vector<std::string> first = {
        "2", "1", "1", "2", "1", "99", "65535", std::to_string(0xDEADBEEFu), "0x00001234",
        "0x01020304,0xa0b0c0d0", "0xbede", "4", "3,7,6", "6,1,4",
        // tshark prints element data as hex bytes without separators
        test_support::to_hex(ext.data() + 5, 6) + "," + "00" + "," + test_support::to_hex(ext.data() + 14, 4),
        std::to_string(with_all.back()), std::to_string(8 + with_all.size())};
    for (size_t i = 0; i < first.size(); ++i) {
        // Only the payload type is cut to its first occurrence. Cells such as the CSRC list hold
        // commas of their own, and cutting them would hide the later values.
        EXPECT_EQ(i == 5 ? First(rows[0][i]) : rows[0][i], first[i]) << "field " << i;
    }
    EXPECT_EQ(rows[1][1], "0");
    EXPECT_EQ(rows[1][2], "0");
    EXPECT_EQ(First(rows[1][5]), "98");
    EXPECT_EQ(rows[1][6], "7");

    // Our own accessors agree.
    ASSERT_TRUE(rtp_packet_check(with_all.data(), static_cast<uint32_t>(with_all.size())));
    // The header is 12 + 2 * 4 + 20 = 40 bytes. The payload size also leaves out the padding: 48 -
    // 40 - 3 = 5.
    EXPECT_EQ(rtp_get_header_size(with_all.data()), 12u + 8 + ext.size());
    EXPECT_EQ(rtp_get_payload_size(with_all.data(), static_cast<uint32_t>(with_all.size())), payload.size());
    EXPECT_EQ(std::memcmp(rtp_get_payload(with_all.data()), payload.data(), payload.size()), 0);
    uint32_t csrcs[15];
    EXPECT_EQ(rtp_get_csrcs(with_all.data(), csrcs), 2u);
    EXPECT_EQ(csrcs[1], 0xA0B0C0D0u);
    uint32_t block_size = 0;
    const uint8_t* block = rtp_get_extension_block(with_all.data(), &block_size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(bytes(block, block + block_size), ext);
}

// ffmpeg's RTP muxer (H.264 with FU-A, and its sender reports): every packet
// passes our check and our fields are tshark's.
TEST(RtpPacket, FfmpegMuxerOutputReadsAsTsharkReadsIt) {
    std::vector<bytes> rtp, rtcp;
    ASSERT_TRUE(media_test::ffmpeg_rtp({"-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "1.2",
                                        "-c:v", "libx264", "-g", "10", "-ssrc", "305419896", "-payload_type", "99"},
                                       &rtp, &rtcp));
    // With an empty capture the loop below would pass without testing anything.
    ASSERT_GT(rtp.size(), 20u);
    ASSERT_FALSE(rtcp.empty());
    const auto rows = media_test::tshark_fields(rtp, 40002, "rtp",
                                                {"rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.marker",
                                                 "rtp.padding", "rtp.ext"});
    // The loop pairs row i with packet i, so a packet missing from the rows would shift the later
    // comparisons.
    ASSERT_EQ(rows.size(), rtp.size());
    size_t fragments = 0;
    for (size_t i = 0; i < rtp.size(); ++i) {
        const bytes& p = rtp[i];
        ASSERT_TRUE(rtp_packet_check(p.data(), static_cast<uint32_t>(p.size()))) << i;
        EXPECT_EQ(std::to_string(rtp_get_payload_type(p.data())), First(rows[i][0]));
        EXPECT_EQ(std::to_string(rtp_get_sequence(p.data())), First(rows[i][1]));
        EXPECT_EQ(std::to_string(rtp_get_timestamp(p.data())), First(rows[i][2]));
        // The fixed-header readers other receivers use read the same fields.
        EXPECT_EQ(std::to_string(rtp_payload_type(p.data())), First(rows[i][0]));
        EXPECT_EQ(std::to_string(rtp_sequence_number(p.data())), First(rows[i][1]));
        EXPECT_EQ(std::to_string(rtp_timestamp(p.data())), First(rows[i][2]));
        char ssrc[16];
        std::snprintf(ssrc, sizeof ssrc, "0x%08x", rtp_get_ssrc(p.data()));
        EXPECT_EQ(ssrc, First(rows[i][3]));
        EXPECT_EQ(rtp_get_marker(p.data()) ? "1" : "0", First(rows[i][4]));
        EXPECT_EQ(rtp_get_extension_flag(p.data()) ? "1" : "0", First(rows[i][6]));
        // The low five bits of the first payload byte are the NAL unit type, and 28 is FU-A in RFC
        // 6184.
        if ((rtp_get_payload(p.data())[0] & 0x1F) == 28) ++fragments;
        rtp_packet_view view{};
        rtp_view_init(&view, p.data(), static_cast<uint32_t>(p.size()), true);
        EXPECT_EQ(rtp_view_get_sequence(&view), rtp_get_sequence(p.data()));
        // Subtracting 12 works because these packets have no CSRCs, extension or padding; other
        // packets need the real header size.
        EXPECT_EQ(rtp_view_get_payload_size(&view), p.size() - 12);
        rtp_view_free(&view);
    }
    EXPECT_GT(fragments, 0u) << "the stream should need FU-A fragments";

    const auto sr_rows = media_test::tshark_fields(
        rtcp, 40001, "rtcp", {"rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp"});
    ASSERT_EQ(sr_rows.size(), rtcp.size());
    // Keeps one row per sender report, in the order of the tshark fields requested above. The
    // other callbacks do nothing, so further packets in the same compound leave seen unchanged.
    struct Reports final : Orrery::IRtcpProcessCallback {
        std::vector<std::vector<std::string>> seen;
        void OnSenderReport(uint32_t ssrc, const rtcp_sender_info* i, const rtcp_report_block*, uint32_t) override {
            char s[16];
            std::snprintf(s, sizeof s, "0x%08x", ssrc);
            // The upper 32 bits of the NTP timestamp are whole seconds and the lower 32 the
            // fraction, matching the msw and lsw fields.
            seen.push_back({s, std::to_string(i->ntp_timestamp >> 32), std::to_string(i->ntp_timestamp & 0xFFFFFFFF),
                            std::to_string(i->rtp_timestamp)});
        }
        void OnReceiverReport(uint32_t, const rtcp_report_block*, uint32_t) override {}
        void OnSourceDescription() override {}
        void OnBye(const uint32_t*, uint32_t, const char*) override {}
        void OnApp(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
        void OnFir(uint32_t) override {}
        void OnNack(uint32_t, uint32_t, const rtcp_nack_item*, uint32_t) override {}
        void OnPli(uint32_t, uint32_t) override {}
        void OnSli(uint32_t, uint32_t, const rtcp_sli_item*, uint32_t) override {}
    } reports;
    for (size_t i = 0; i < rtcp.size(); ++i) {
        const size_t before = reports.seen.size();
        rtcp_for_each_packet(
            rtcp[i].data(), static_cast<uint32_t>(rtcp[i].size()),
            [](const uint8_t* p, uint32_t n, void* c) {
                // The context went in as a Reports pointer, so it has to be cast back to that
                // type, not straight to the callback interface.
                rtcp_dispatch_packet(p, n, static_cast<Reports*>(c));
            },
            &reports);
        // Without a new report, back() would give the previous compound's row or read an empty
        // vector, so the count is asserted first.
        ASSERT_EQ(reports.seen.size(), before + 1) << "one sender report per compound";
        // tshark's fields of the first packet of the compound (the SR).
        for (size_t f = 0; f < 4; ++f) {
            const std::string theirs = sr_rows[i][f].substr(0, sr_rows[i][f].find(','));
            EXPECT_EQ(reports.seen.back()[f], theirs) << "field " << f;
        }
    }
}

TEST(RtpPacket, EdgeRows) {
    rtp_header_fields h{};
    uint32_t size = 0;
    // The count has four bits on the wire, so 16 does not fit, and the builder refuses it even
    // when asked only for the size.
    h.csrc_count = 16;
    EXPECT_FALSE(rtp_build_packet(nullptr, 0, &h, nullptr, nullptr, 0, 0, &size));
    h.csrc_count = 0;
    // An extension block whose length word is 2: the header grows by 12 and X is set.
    const bytes ext = {0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0, 0, 0, 0, 0};
    const bytes p = BuildPacket(h, &ext, {}, 0);
    EXPECT_EQ(p.size(), 24u);
    EXPECT_TRUE(rtp_get_extension_flag(p.data()));
    EXPECT_EQ(rtp_get_header_size(p.data()), 24u);
    // A 12-byte packet without payload.
    const bytes bare = BuildPacket(h, nullptr, {}, 0);
    ASSERT_EQ(bare.size(), 12u);
    EXPECT_TRUE(rtp_packet_check(bare.data(), 12));
    EXPECT_EQ(rtp_get_payload_size(bare.data(), 12), 0u);
    // Any alignment pads the RTP builder.
    const bytes padded = BuildPacket(h, nullptr, {1}, 5);
    EXPECT_EQ(padded.size(), 15u);
    EXPECT_EQ(padded.back(), 2);
    EXPECT_EQ(rtp_get_payload_size(padded.data(), 15), 1u);
    // Setters change only their bits.
    bytes q = bare;
    rtp_set_marker(q.data(), true);
    rtp_set_payload_type(q.data(), 110);
    // q now announces three CSRCs but still has just 12 bytes, so a call that reads past the fixed
    // header would leave the buffer.
    rtp_set_csrc_count(q.data(), 3);
    EXPECT_EQ(q[0], 0x83);
    EXPECT_EQ(q[1], 0x80 | 110);
    rtp_set_payload_type(q.data(), 99);
    EXPECT_TRUE(rtp_get_marker(q.data()));
    EXPECT_FALSE(rtp_replace_extension(q.data(), ext.data()));  // no X
    // The view limit.
    bytes big(102401, 0x80);
    // The view starts with junk in both fields, so null and 0 afterwards show that a refused init
    // clears it and does not leave the old pointer in place.
    rtp_packet_view view{reinterpret_cast<uint8_t*>(1), 1};
    rtp_view_init(&view, big.data(), 102401, true);
    EXPECT_EQ(view.data, nullptr);
    EXPECT_EQ(view.length, 0u);
    rtp_view_init(&view, big.data(), 102400, false);
    EXPECT_EQ(view.length, 102400u);
}

TEST(RtpPacket, CheckRefusesEveryFieldThatReachesPastTheEnd) {
    rtp_header_fields h{};
    h.csrc_count = 2;
    const bytes ext = {0xBE, 0xDE, 0, 1, 0x70, 0, 0, 0};
    const bytes p = BuildPacket(h, &ext, {9, 9, 9}, 4);  // 12 + 8 + 8 + 3 + 1 padding
    // A prefix is allowed to pass, since with the padding flag set its last byte is read as the
    // padding count. The rule tested is that whatever passes reports header and payload sizes
    // within the cut.
    for (size_t cut = 0; cut < p.size(); ++cut) {
        bytes part(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cut));
        // Cut 0 passes a null pointer with size 0. The check has to refuse it, as the getters
        // below would read through that pointer.
        const bool ok = rtp_packet_check(part.empty() ? nullptr : part.data(), static_cast<uint32_t>(cut));
        if (ok) {
            EXPECT_LE(rtp_get_header_size(part.data()), cut);
            EXPECT_LE(rtp_get_payload_size(part.data(), static_cast<uint32_t>(cut)), cut);
        }
    }
    ASSERT_TRUE(rtp_packet_check(p.data(), static_cast<uint32_t>(p.size())));
    struct Row {
        size_t at;
        uint8_t value;
    };
    // 0x8F announces 15 CSRCs, 12 + 60 = 72 bytes in a packet of 32, and 0x40 is version 1. The
    // extension starts at 12 + 8 = 20, so its length word is at 22 and 23, and 0xFFFF words are
    // 262140 bytes. A padding count of 255 is larger than the packet.
    for (const Row row : {Row{0, 0x8F}, Row{0, 0x40}, Row{23, 0xFF}, Row{p.size() - 1, 0xFF}}) {
        bytes bad = p;
        bad[row.at] = row.value;
        if (row.at == 23) bad[22] = 0xFF;  // the extension's length word
        EXPECT_FALSE(rtp_packet_check(bad.data(), static_cast<uint32_t>(bad.size()))) << row.at;
    }
}

}  // namespace
