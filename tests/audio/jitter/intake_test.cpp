// Packet intake pieces: RTP parsing against tshark's dissection, malformed
// headers, RFC 2198 splitting, the cutting rules and time-stamp scaling; the
// RTCP receive figures.
#include "audio/jitter/jb_intake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "audio/jitter/jb_errors.h"
#include "audio/jitter/jb_statistics.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

namespace simpleWren {
namespace {

// Compares packet intake and the RTCP receive figures with outside tools and with values worked
// out by hand. In the tool-based tests Python or ffmpeg makes the RTP packets, and the same bytes
// go to JbIntake_ParseRtp and, inside a pcap, to tshark; packet order is the only link between the
// two results, so both are read in step. The hex helpers carry bytes from Python's output and turn
// payloads into tshark's text form. The remaining tests feed small byte arrays or numbers straight
// to the splitting, scaling and statistics functions.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Takes two digits at a time; a lone last digit is dropped, and a pair that does not start
    // with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case digits, high half of the byte first, because the result is compared as text with
// tshark's payload field.
std::string ToHex(const uint8_t* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Python builds RTP packets with CSRCs, header extensions and padding, writes
// them into a pcap as UDP datagrams and prints them in hex; tshark dissects
// the pcap as RTP.
TEST(JbIntake, RtpHeadersParseAsTsharkDissectsThem) {
    // A writable array, since mkdtemp replaces the X characters in place; afterwards dir holds the
    // real name.
    char dir[] = "/tmp/jb_rtp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/rtp.pcap";
    test_support::run_options options;
    options.capture_err = true;
    // The fixed seed repeats the same 40 packets on each run. The last padding byte counts itself,
    // so a padding of 4 is three zero bytes and a 4, and a padding of 1 is just the byte 1.
    // Payloads have at least one byte because the parser refuses empty ones. Packets are printed
    // in the order in which they enter the pcap.
    const auto built = test_support::run_python(R"(
import random, struct, sys
rnd = random.Random(122)
packets = []
for i in range(40):
    cc = rnd.choice([0, 0, 1, 3, 15])
    ext = rnd.random() < 0.4
    pad = rnd.choice([0, 0, 1, 4, 17])
    pt = rnd.choice([0, 8, 96, 111, 112, 113, 127])
    seq = rnd.randrange(65536)
    ts = rnd.randrange(1 << 32)
    ssrc = rnd.randrange(1 << 32)
    b0 = 0x80 | (0x20 if pad else 0) | (0x10 if ext else 0) | cc
    hdr = struct.pack("!BBHII", b0, pt | (0x80 if rnd.random() < 0.3 else 0), seq, ts, ssrc)
    hdr += b"".join(struct.pack("!I", rnd.randrange(1 << 32)) for _ in range(cc))
    if ext:
        words = rnd.randrange(4)
        hdr += struct.pack("!HH", 0xBEDE, words) + bytes(rnd.randrange(256) for _ in range(4 * words))
    payload = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300)))
    tail = (bytes(pad - 1) + bytes([pad])) if pad else b""
    packets.append(hdr + payload + tail)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))  # raw IP
    for n, p in enumerate(packets):
        ip_len = 20 + 8 + len(p)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, n, 0, 64, 17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        udp = struct.pack("!HHHH", 40000, 5004, 8 + len(p), 0)
        frame = ip + udp + p
        f.write(struct.pack("<IIII", n, 0, len(frame), len(frame)))
        f.write(frame)
for p in packets:
    print(p.hex())
)",
                                                {pcap}, options);
    ASSERT_EQ(built.status, 0) << built.err;
    // The -d rule makes tshark treat UDP port 5004 as RTP. One line comes out per packet, with the
    // fields in the order of the -e options, which the getline calls below rely on.
    const auto dissected = test_support::run_program(
        {"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-T", "fields", "-E", "separator=,", "-e", "rtp.p_type",
         "-e", "rtp.seq", "-e", "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.payload"},
        options);
    ASSERT_EQ(dissected.status, 0) << dissected.err;
    std::istringstream packets(built.out), fields(dissected.out);
    std::string hex, line;
    int count = 0;
    while (std::getline(packets, hex)) {
        ASSERT_TRUE(static_cast<bool>(std::getline(fields, line)));
        const auto bytes = FromHex(hex);
        JbPacket p;
        ASSERT_EQ(JbIntake_ParseRtp(bytes.data(), static_cast<int>(bytes.size()), &p), 0) << hex;
        std::istringstream f(line);
        std::string pt, seq, ts, ssrc, payload;
        std::getline(f, pt, ',');
        std::getline(f, seq, ',');
        std::getline(f, ts, ',');
        std::getline(f, ssrc, ',');
        std::getline(f, payload, ',');
        EXPECT_EQ(p.payloadType, std::stoi(pt)) << line;
        EXPECT_EQ(p.sequence, std::stoul(seq)) << line;
        EXPECT_EQ(p.timestamp, std::stoul(ts)) << line;
        // Base 0 lets stoul accept the SSRC with a 0x prefix.
        EXPECT_EQ(p.ssrc, std::stoul(ssrc, nullptr, 0)) << line;
        std::string expected;
        // Colons between the payload's bytes are dropped, so that both ways of printing bytes
        // compare equal.
        for (char c : payload)
            if (c != ':') expected += c;
        EXPECT_EQ(ToHex(p.payload, p.length), expected) << line;
        ++count;
    }
    // Guards against a loop that never ran: with empty output from Python, no check above would
    // have failed.
    EXPECT_EQ(count, 40);
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(pcap.c_str());
    rmdir(dir);
}

// Two loopback UDP sockets on neighbouring ports (RTP and RTCP).
struct RtpReceiver {
    // Tries up to 50 times for a pair of free ports. The kernel picks the first one; it is kept
    // only if it is even and the next port can be bound too, for instance 40000 and 40001.
    // Otherwise both sockets are closed and the search goes on. If no pair is found, port stays 0,
    // which the caller has to check.
    RtpReceiver() {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(addr);
            if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) % 2 == 0) {
                addr.sin_port = htons(static_cast<uint16_t>(ntohs(addr.sin_port) + 1));
                // addr holds the odd port from here on, so the RTP port is found again by
                // subtracting one.
                if (bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                    rtp = a;
                    rtcp = b;
                    port = ntohs(addr.sin_port) - 1;
                    // Nobody reads while the sender runs, so a whole stream has to wait in the
                    // kernel's queue; 4 MiB are requested for that.
                    int size = 4 << 20;
                    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
                    // Skips the two closes below, because the sockets now belong to the object;
                    // the loop then ends as port is no longer 0.
                    continue;
                }
            }
            close(a);
            close(b);
        }
    }
    ~RtpReceiver() {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
    }
    // Takes what has already arrived and returns when the queue is empty instead of waiting, so it
    // belongs after the sender's exit. The RTCP socket is not read; it only keeps the neighbouring
    // port occupied.
    std::vector<std::vector<uint8_t>> Drain() const {
        std::vector<std::vector<uint8_t>> packets;
        // Larger than the largest UDP datagram, so recv cuts nothing off.
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = recv(rtp, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            packets.emplace_back(buffer, buffer + n);
        }
        return packets;
    }
    // The constructor's loop tests port before anything is bound and the destructor tests for -1,
    // so both depend on these starting values.
    int rtp = -1, rtcp = -1;
    int port = 0;
};

// Datagrams as a raw-IP pcap to UDP port 5004.
void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream f(path, std::ios::binary);
    // The pcap's own fields are written in the machine's byte order; a reader recognises the order
    // from the magic number that comes first.
    const auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    uint16_t id = 0;
    for (const auto& p : packets) {
        // 20 bytes of IP header and 8 of UDP. A 172-byte packet gives an IP length of 200 and a
        // UDP length of 180.
        const uint16_t ipLength = static_cast<uint16_t>(28 + p.size());
        // Network headers are big-endian whatever the machine, hence the bytes placed one by one.
        // Both checksums stay zero, which for UDP over IPv4 means that none was computed.
        std::vector<uint8_t> frame = {0x45, 0, static_cast<uint8_t>(ipLength >> 8), static_cast<uint8_t>(ipLength),
                                      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 64, 17, 0, 0,
                                      127, 0, 0, 1, 127, 0, 0, 1,
                                      0x9c, 0x40, 0x13, 0x8c,  // 40000 -> 5004
                                      static_cast<uint8_t>((8 + p.size()) >> 8), static_cast<uint8_t>(8 + p.size()), 0, 0};
        frame.insert(frame.end(), p.begin(), p.end());
        // The packet number also serves as the capture time in seconds, which keeps the times
        // rising. It may only be incremented here, after the IP header has used it.
        put32(id++);
        put32(0);
        // Captured and original length are equal, which marks the packet as complete.
        put32(static_cast<uint32_t>(frame.size()));
        put32(static_cast<uint32_t>(frame.size()));
        f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

// ffmpeg's RTP muxer sends PCMU and Opus streams to loopback; every packet
// parses to the fields tshark dissects, and the header runs as the muxer was
// told (payload type, SSRC, consecutive sequence numbers, time stamps one
// packet apart).
TEST(JbIntake, FfmpegRtpMuxerPacketsParseAsTsharkDissectsThem) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg or tshark is not installed";
    struct Stream {
        const char* codec;
        int rate;
        int payloadType;
        uint32_t step;  // time-stamp units per packet
        // The muxer's size limit includes the 12-byte RTP header: 172 leaves 160 bytes, or 20 ms
        // of PCMU. For Opus the frame duration sets the packets, and 1200 is only an upper bound.
        const char* packetSize;
    };
    // PCMU time stamps advance by the previous payload's bytes (one per
    // sample, step 0 below), Opus by its 20-ms frames.
    const Stream streams[] = {{"pcm_mulaw", 8000, 0, 0, "172"}, {"libopus", 48000, 113, 960, "1200"}};
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.codec);
        RtpReceiver receiver;
        ASSERT_NE(receiver.port, 0);
        test_support::run_options quiet;
        quiet.capture_err = true;
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=" + std::to_string(stream.rate) + ":duration=1",
                                         "-c:a", stream.codec, "-ac", "1", "-ar", std::to_string(stream.rate)};
        // An option of the Opus encoder alone. ffmpeg applies output options to the file named
        // after them, so it has to go in before the address.
        if (std::string(stream.codec) == "libopus") argv.insert(argv.end(), {"-frame_duration", "20"});
        // The SSRC is given in decimal; it is 0x12345678.
        argv.insert(argv.end(), {"-payload_type", std::to_string(stream.payloadType), "-ssrc", "305419896", "-f", "rtp",
                                 "rtp://127.0.0.1:" + std::to_string(receiver.port) + "?pkt_size=" + stream.packetSize});
        const auto sent = test_support::run_program(argv, quiet);
        ASSERT_EQ(sent.status, 0) << sent.err;
        const auto packets = receiver.Drain();
        // One second in 20-ms packets is about 50; the loose floor of 20 makes sure that the loop
        // below has something to check.
        ASSERT_GE(packets.size(), 20u);

        char dir[] = "/tmp/jb_ffrtp_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string pcap = std::string(dir) + "/rtp.pcap";
        WritePcap(pcap, packets);
        const auto dissected = test_support::run_program(
            {"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-T", "fields", "-E", "separator=,", "-e", "rtp.p_type",
             "-e", "rtp.seq", "-e", "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.payload"},
            quiet);
        // Removed before the status is asserted, so that a failed dissection leaves no directory
        // behind; tshark's output is already in memory.
        test_support::run_program({"rm", "-rf", dir});
        ASSERT_EQ(dissected.status, 0) << dissected.err;
        std::istringstream fields(dissected.out);
        std::string line;
        JbPacket previous{};
        const uint32_t step = stream.step;
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_TRUE(static_cast<bool>(std::getline(fields, line)));
            JbPacket p;
            ASSERT_EQ(JbIntake_ParseRtp(packets[i].data(), static_cast<int>(packets[i].size()), &p), 0);
            std::istringstream f(line);
            std::string pt, seq, ts, ssrc, payload;
            std::getline(f, pt, ',');
            std::getline(f, seq, ',');
            std::getline(f, ts, ',');
            std::getline(f, ssrc, ',');
            std::getline(f, payload, ',');
            EXPECT_EQ(p.payloadType, std::stoi(pt)) << line;
            EXPECT_EQ(p.sequence, std::stoul(seq)) << line;
            EXPECT_EQ(p.timestamp, std::stoul(ts)) << line;
            EXPECT_EQ(p.ssrc, std::stoul(ssrc, nullptr, 0)) << line;
            std::string expected;
            for (char c : payload)
                if (c != ':') expected += c;
            EXPECT_EQ(ToHex(p.payload, p.length), expected) << line;
            EXPECT_EQ(p.payloadType, stream.payloadType);
            EXPECT_EQ(p.ssrc, 305419896u);
            // The first packet has no predecessor, and its sequence number and time stamp are the
            // muxer's choice, so only differences are checked.
            if (i > 0) {
                // The cast keeps the difference in 16 bits: the step from 65535 to 0 also counts
                // as 1.
                EXPECT_EQ(static_cast<uint16_t>(p.sequence - previous.sequence), 1);
                // For PCMU the previous payload's length is the step: 160 bytes, one per sample,
                // move the time stamp by 160.
                EXPECT_EQ(p.timestamp - previous.timestamp, step != 0 ? step : static_cast<uint32_t>(previous.length))
                    << i;
            }
            previous = p;
        }
    }
}

TEST(JbIntake, MalformedRtpFailsCleanly) {
    // Builds a bare 12-byte header with payload type 96, sequence number 1, time stamp 160 and
    // SSRC 7. Only the first byte varies: 0x80 is version 2, 0x20 announces padding, 0x10 an
    // extension, and the low four bits count the CSRCs.
    auto header = [](uint8_t b0) {
        std::vector<uint8_t> p = {b0, 0x60, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7};
        return p;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
    };
    std::vector<Case> cases;
    // One byte short of the fixed header. This is reported as too short, while the broken packets
    // of full header length below are reported as corrupt.
    cases.push_back({"11 bytes", std::vector<uint8_t>(11, 0x80), -kJbRtpTooShortPacket});
    auto v1 = header(0x40);
    // A payload byte is added so that the version is the only thing wrong.
    v1.push_back(1);
    cases.push_back({"version 1", v1, -kJbRtpCorruptPacket});
    cases.push_back({"no payload", header(0x80), -kJbRtpCorruptPacket});
    auto csrc = header(0x82);
    csrc.insert(csrc.end(), 7, 0);  // two CSRCs need 8 bytes
    cases.push_back({"CSRCs beyond the packet", csrc, -kJbRtpCorruptPacket});
    auto extHeader = header(0x90);
    extHeader.insert(extHeader.end(), {0xBE, 0xDE});  // extension header cut short
    cases.push_back({"extension header cut", extHeader, -kJbRtpCorruptPacket});
    auto extLong = header(0x90);
    // The extension's length counts 32-bit words: 5 words need 20 bytes, but only 5 follow.
    extLong.insert(extLong.end(), {0xBE, 0xDE, 0x00, 0x05, 1, 2, 3, 4, 5});
    cases.push_back({"extension beyond the packet", extLong, -kJbRtpCorruptPacket});
    auto pad = header(0xA0);
    pad.insert(pad.end(), {1, 2, 3, 4});  // padding length 4 leaves no payload
    cases.push_back({"padding eats the payload", pad, -kJbRtpCorruptPacket});
    auto padMore = header(0xA0);
    padMore.insert(padMore.end(), {1, 2, 200});
    cases.push_back({"padding beyond the payload", padMore, -kJbRtpCorruptPacket});
    auto big = header(0x80);
    // This and the next case fix the limit from both sides: 16000 payload bytes are refused, 15999
    // pass.
    big.resize(12 + 16000, 1);
    cases.push_back({"16000-byte payload", big, -kJbRtpCorruptPacket});
    auto largest = header(0x80);
    largest.resize(12 + 15999, 1);
    cases.push_back({"15999-byte payload", largest, 0});
    auto okPad = header(0xA0);
    // The final 2 covers itself and the zero before it, which leaves the 9 as payload.
    okPad.insert(okPad.end(), {9, 0, 2});
    cases.push_back({"one byte and padding", okPad, 0});
    for (const Case& c : cases) {
        JbPacket p;
        EXPECT_EQ(JbIntake_ParseRtp(c.bytes.data(), static_cast<int>(c.bytes.size()), &p), c.result) << c.what;
    }
    JbPacket p;
    // A null pointer gives the too-short result even though the stated length of 20 would be
    // enough.
    EXPECT_EQ(JbIntake_ParseRtp(nullptr, 20, &p), -kJbRtpTooShortPacket);
}

TEST(JbIntake, RedundancySplitFollowsRfc2198) {
    // Redundant block: PT 0, offset 160, 3 bytes; primary PT 0 with 4 bytes.
    const std::vector<uint8_t> two = {0x80, 0x02, 0x80, 0x03, 0x00, 0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3, 0xB4};
    // The function works in place: entry 0 holds the whole redundant packet going in and the
    // primary block coming out, while entry 1 receives the redundant block. In the header above,
    // 0x02 0x80 0x03 is a 14-bit offset followed by a 10-bit length: 0x028003 is 160 * 1024 + 3.
    JbPacket packets[2];
    packets[0].payload = two.data();
    packets[0].length = static_cast<int16_t>(two.size());
    packets[0].timestamp = 10000;
    packets[0].sequence = 33;
    packets[0].payloadType = 127;
    int count = 0;
    ASSERT_EQ(JbIntake_SplitRed(packets, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(packets[0].payloadType, 0);
    EXPECT_EQ(packets[0].length, 4);
    // The primary block comes last in the payload but first in the result.
    EXPECT_EQ(packets[0].payload[0], 0xB1);
    EXPECT_EQ(packets[0].timestamp, 10000u);
    EXPECT_EQ(packets[1].payloadType, 0);
    EXPECT_EQ(packets[1].length, 3);
    EXPECT_EQ(packets[1].payload[0], 0xA1);
    EXPECT_EQ(packets[1].timestamp, 10000u - 160u);
    // The redundant block keeps the sequence number of the packet that carried it; only its time
    // stamp moves back.
    EXPECT_EQ(packets[1].sequence, 33);

    // Primary only.
    const std::vector<uint8_t> one = {0x0D, 0x50, 0x51};
    // Entry 1 still holds the redundant block from above, so the checks below also show that the
    // call resets it to type -1 and length 0.
    packets[0] = JbPacket{};
    packets[0].payload = one.data();
    packets[0].length = 3;
    ASSERT_EQ(JbIntake_SplitRed(packets, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(packets[0].payloadType, 13);
    EXPECT_EQ(packets[0].length, 2);
    EXPECT_EQ(packets[1].payloadType, -1);
    EXPECT_EQ(packets[1].length, 0);

    // Blocks that do not fit fail.
    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The second entry claims 0x3FF = 1023 redundant bytes where 3 follow. In the third, the
    // redundant block takes both remaining bytes and leaves nothing for the primary one.
    const Bad bad[] = {
        {"block header cut", {0x80, 0x02, 0x80}},
        {"redundant length past the end", {0x80, 0x02, 0x83, 0xFF, 0x00, 1, 2, 3}},
        {"no primary byte left", {0x80, 0x02, 0x80, 0x02, 0x00, 1, 2}},
        {"header byte only", {0x00}},
    };
    for (const Bad& b : bad) {
        packets[0] = JbPacket{};
        packets[0].payload = b.bytes.data();
        packets[0].length = static_cast<int16_t>(b.bytes.size());
        EXPECT_EQ(JbIntake_SplitRed(packets, &count), -kJbRedSplitError) << b.what;
    }
}

TEST(JbIntake, PayloadsAreCutByTheCodecsRule) {
    struct Case {
        int codec;
        int length;
        std::vector<int> pieces;  // piece lengths in order
        uint32_t step;            // timestamp step between pieces
    };
    // The 640-byte row shows that a payload exactly at the limit is already halved. Steps are in
    // samples: 350 bytes of 16-bit PCM are 175, while 200 bytes at one byte per sample are 200.
    // iLBC is cut by frame instead, 38 bytes for 160 samples or 50 bytes for 240.
    const Case cases[] = {
        {6, 700, {350, 350}, 175},          // 16-bit PCM at 8 kHz, limit 640 bytes
        {6, 640, {320, 320}, 160},
        {6, 320, {320}, 0},
        {1, 400, {200, 200}, 200},          // one byte per sample, limit 320
        {9, 1920, {960, 960}, 480},         // 16-bit PCM at 48 kHz, limit 3840: 1920 stays whole? see below
        {3, 76, {38, 38}, 160},             // iLBC 20 ms frames
        {3, 150, {50, 50, 50}, 240},        // iLBC 30 ms frames
        {33, 900, {900}, 0},                // never split
    };
    for (const Case& c : cases) {
        JbSplitRule rule;
        ASSERT_EQ(JbIntake_GetSplitRule(&rule, c.codec, c.length), 0) << c.codec;
        std::vector<int32_t> memory(20000);
        JbPacketBuffer buffer{};
        ASSERT_EQ(JbPacketBuffer_Init(&buffer, 50, memory.data(), 40000), 0);
        std::vector<uint8_t> payload(static_cast<size_t>(c.length));
        // Each byte holds its own position modulo 256, so the first byte of a piece tells where it
        // was cut: a piece starting at 350 begins with 94.
        for (int i = 0; i < c.length; ++i) payload[i] = static_cast<uint8_t>(i);
        JbPacket p;
        p.payload = payload.data();
        p.length = static_cast<int16_t>(c.length);
        p.timestamp = 1000;
        p.sequence = 5;
        p.payloadType = 96;
        int flushed = 0;
        ASSERT_EQ(JbIntake_SplitAndInsert(p, &buffer, rule, &flushed), 0);
        if (c.codec == 9) {
            // 1920 bytes are below the 3840-byte limit: one entry.
            EXPECT_EQ(buffer.packets, 1);
            continue;
        }
        ASSERT_EQ(buffer.packets, static_cast<int>(c.pieces.size())) << c.codec << " " << c.length;
        int offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            uint32_t ts = 0;
            int slot = -1, pt = -1;
            // Finds the piece due next. Extracting it below takes it out of the buffer, so the
            // next round finds the following one; 150 bytes of iLBC appear at 1000, 1240 and 1480.
            ASSERT_EQ(JbPacketBuffer_FindNext(&buffer, nullptr, 0, 0, &ts, &slot, &pt), 0);
            EXPECT_EQ(ts, 1000u + c.step * i) << c.codec;
            std::vector<uint8_t> out(2000);
            JbPacket piece;
            ASSERT_EQ(JbPacketBuffer_Extract(&buffer, nullptr, slot, out.data(), 2000, &piece), 0);
            EXPECT_EQ(piece.length, c.pieces[i]);
            // All pieces of a packet share its sequence number, so the time stamp alone gives
            // their order.
            EXPECT_EQ(piece.sequence, 5);
            EXPECT_EQ(out[0], static_cast<uint8_t>(offset));
            offset += piece.length;
        }
    }
    JbSplitRule rule;
    // 39 is a multiple of neither 38 nor 50. The next length, 13 * 38 = 494, is refused although
    // it is a multiple of 38.
    EXPECT_EQ(JbIntake_GetSplitRule(&rule, 3, 39), -kJbAmbiguousIlbcFrameSize);
    EXPECT_EQ(JbIntake_GetSplitRule(&rule, 3, 38 * 13), -kJbAmbiguousIlbcFrameSize);
    EXPECT_EQ(JbIntake_GetSplitRule(&rule, 13, 10), -kJbCodecDbUnknownCodec);
    EXPECT_EQ(rule.bytes, -1);
}

// The scaling state remembers the last external and internal time stamps as a pair, so the order
// of the calls matters. The first call sets both to 1000; after that each external step counts
// double, so 1160 gives 1320 and 1320 gives 1640.
TEST(JbIntake, TimestampScalingDoublesAndConvertsBack) {
    JbTimestampScaling scaling;
    const int16_t mode = JbIntake_ScalingModeFor(10, 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(JbIntake_ScaleTimestamp(&scaling, mode, 1000), 1000u);
    EXPECT_EQ(JbIntake_ScaleTimestamp(&scaling, mode, 1160), 1320u);
    EXPECT_EQ(JbIntake_ScaleTimestamp(&scaling, mode, 1320), 1640u);
    EXPECT_EQ(JbIntake_ToExternalTimestamp(scaling, 1640), 1320u);
    // 1480 lies 160 before the internal reference 1640, which is 80 before the external 1320. The
    // opposite direction below doubles instead: 160 past 1320 becomes 320 past 1640, or 1960.
    EXPECT_EQ(JbIntake_ToExternalTimestamp(scaling, 1480), 1240u);
    EXPECT_EQ(JbIntake_ToInternalTimestamp(scaling, 1480), 1960u);
    // Comfort noise keeps the mode; another codec stops scaling.
    EXPECT_EQ(JbIntake_ScalingModeFor(13, 1), 1);
    // The mode for this codec ends the scaling: the time stamp passes unchanged, and later
    // conversions leave their input as it is.
    EXPECT_EQ(JbIntake_ScaleTimestamp(&scaling, JbIntake_ScalingModeFor(7, 1), 5000), 5000u);
    EXPECT_EQ(scaling.active, 0);
    EXPECT_EQ(JbIntake_ToExternalTimestamp(scaling, 777), 777u);
}

// A PCMU stream with seeded loss and arrival jitter, written as a pcap: the
// jitter buffer's receive statistics agree with tshark's RTP stream analysis.
TEST(JbStatistics, LossAndJitterAgreeWithTshark) {
    char dir[] = "/tmp/jb_rtcp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/pcmu.pcap";
    test_support::run_options options;
    options.capture_err = true;
    // About 4 percent of the packets are left out, each arrival is delayed by up to 30 ms, and
    // packets 150 to 154 by another 120 ms. Arrivals are rounded to whole 8-kHz samples so that
    // tshark and the statistics work with the same times. Sequence numbers start at 65500 and wrap
    // at packet 36.
    const auto built = test_support::run_python(R"(
import random, struct, sys
rng = random.Random(131)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))
    for k in range(400):
        if rng.random() < 0.04:
            continue
        arrival = k * 0.02 + rng.random() * 0.03 + (0.12 if 150 <= k < 155 else 0)
        arrival = round(arrival * 8000) / 8000.0
        p = struct.pack(">BBHII", 0x80, 0, (65500 + k) & 0xFFFF, 1000 + 160 * k, 7) + bytes(160)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(p), k, 0, 64, 17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        udp = struct.pack("!HHHH", 40000, 5004, 8 + len(p), 0)
        frame = ip + udp + p
        sec = int(arrival)
        usec = int(round((arrival - sec) * 1e6))
        f.write(struct.pack("<IIII", sec, usec, len(frame), len(frame)))
        f.write(frame)
        print(p.hex(), round(arrival * 8000))
)",
                                                {pcap}, options);
    ASSERT_EQ(built.status, 0) << built.err;
    const auto streams = test_support::run_program(
        {"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-q", "-z", "rtp,streams"}, options);
    ASSERT_EQ(streams.status, 0) << streams.err;
    std::remove(pcap.c_str());
    rmdir(dir);
    // The stream's row: ... Pkts Lost (x%) MinDelta MeanDelta MaxDelta MinJitter MeanJitter MaxJitter ...
    std::istringstream rows(streams.out);
    std::string row;
    // Negative start values reveal a missing row: the assertion after the loop then fails and
    // prints tshark's output.
    long lostTshark = -1;
    double maxJitterTshark = -1;
    while (std::getline(rows, row)) {
        if (row.find("0x00000007") == std::string::npos) continue;
        std::istringstream f(row);
        std::vector<std::string> words;
        for (std::string w; f >> w;) words.push_back(w);
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            // Columns are counted from the codec's name: the packet count follows it, the lost
            // count is the second word after it and the largest jitter the ninth.
            if (words[i] == "g711U") {
                lostTshark = std::stol(words[i + 2]);
                maxJitterTshark = std::stod(words[i + 9]);
            }
        }
    }
    ASSERT_GE(lostTshark, 0) << streams.out;

    JbRtcpStats stats;
    std::istringstream packets(built.out);
    std::string hex;
    uint32_t arrival = 0;
    bool first = true;
    double maxJitter = 0;
    while (packets >> hex >> arrival) {
        const auto bytes = FromHex(hex);
        JbPacket p;
        ASSERT_EQ(JbIntake_ParseRtp(bytes.data(), static_cast<int>(bytes.size()), &p), 0);
        // The statistics need the first sequence number actually received as their base, and have
        // to be reset before the first update.
        if (first) JbStats_ResetRtcp(&stats, p.sequence);
        first = false;
        JbStats_UpdateRtcp(&stats, p.sequence, p.timestamp, arrival);
        // The maximum is gathered here because the statistics report only the current jitter,
        // while tshark lists the largest.
        maxJitter = std::max(maxJitter, stats.jitter / 16.0 / 8.0);  // Q4 samples at 8 kHz, in ms
    }
    uint16_t fraction = 0;
    uint32_t lost = 0, extended = 0, jitter = 0;
    JbStats_GetRtcp(&stats, &fraction, &lost, &extended, &jitter, 0);
    EXPECT_EQ(static_cast<long>(lost), lostTshark);
    EXPECT_EQ(extended, 65536u + (65500u + 399u - 65536u));  // one wrap
    EXPECT_NEAR(maxJitter, maxJitterTshark, 0.2);
}

TEST(JbStatistics, RtcpCountsWrapsLossAndJitter) {
    JbRtcpStats s;
    // Starting at 65535 makes the second packet wrap to 0, so after packet 1 the extended number
    // is 65536 + 1. Arrivals equal to the time stamps keep the jitter at zero.
    JbStats_ResetRtcp(&s, 65535);
    JbStats_UpdateRtcp(&s, 65535, 0, 0);
    JbStats_UpdateRtcp(&s, 0, 160, 160);
    JbStats_UpdateRtcp(&s, 1, 320, 320);
    uint16_t fraction = 0;
    uint32_t lost = 0, extended = 0, jitter = 0;
    // The last argument 0 makes this a real read: it closes the interval, so the next fraction
    // covers packets 2 to 6 only.
    JbStats_GetRtcp(&s, &fraction, &lost, &extended, &jitter, 0);
    EXPECT_EQ(extended, 65537u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(jitter, 0u);
    // Packets 3 and 4 lost out of 2..6; one arrives 80 samples late.
    JbStats_UpdateRtcp(&s, 2, 480, 480);
    JbStats_UpdateRtcp(&s, 5, 960, 1040);
    // Back on time after a packet that was 80 samples late, so the transit time changes by 80 a
    // second time.
    JbStats_UpdateRtcp(&s, 6, 1120, 1120);
    // The last argument 1 only peeks, which is why the read after it still reports the same
    // fraction.
    JbStats_GetRtcp(&s, &fraction, &lost, &extended, &jitter, 1);
    EXPECT_EQ(lost, 2u);
    // Two of five expected packets are missing: 512 / 5 gives 102 in units of 1/256.
    EXPECT_EQ(fraction, 2 * 256 / 5);
    // |D| = 80 then 80: J = 80/16 = 5, then 5 + (80 - 5)/16 = 9.7 (Q4 rounding).
    EXPECT_EQ(jitter, 9u);
    // Peeking keeps the interval; a read restarts it.
    JbStats_GetRtcp(&s, &fraction, &lost, &extended, &jitter, 0);
    EXPECT_EQ(fraction, 2 * 256 / 5);
    JbStats_GetRtcp(&s, &fraction, &lost, &extended, &jitter, 0);
    // No packet was expected since the last read, so the fraction is 0, while the total of lost
    // packets stays at 2.
    EXPECT_EQ(fraction, 0);
    EXPECT_EQ(lost, 2u);
}

}  // namespace
}  // namespace simpleWren
