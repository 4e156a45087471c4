/*
 * Drives a DS session through its interfaces with hand-built RTCP, and checks the RTCP splitter on
 * its own. The fixture installs two global hooks, a parser and a channel creator, then builds a
 * session whose sends land in a counting transport. Input passes from InputRtcp through the parser
 * to the object registered under the sender's SSRC. That object comes from g_next_obj, which must
 * be set before a channel is created, because the creator registers whatever it points to. The
 * last test compares the split and the timestamps with what tshark reads from real ffmpeg output.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/ds_session.h"
#include "orrery/orrery/source/core/factory.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;

// Each byte is widened to 32 bits before its shift; a plain uint8_t would promote to int, and a
// top byte of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The test's stand-in for the screen-share receiver's RTCP parser: version
// 2, a length word that fits, sender reports (200) to the first operation.
void DispatchForTest(const uint8_t* p, uint32_t length, IRtcpProcessCallback* cb) {
    // The length test comes first so that the four header bytes may be read at all. The version is
    // the top two bits of byte 0, so 0x80 passes as 2.
    if (length < 4 || (p[0] >> 6) != 2) return;
    // The length word counts 32-bit words less one: 6 gives (6 + 1) x 4 = 28 bytes. The largest
    // value, 0xFFFF, gives 262,144, so the sum cannot overflow.
    const uint32_t size = ((uint32_t{p[2]} << 8 | p[3]) + 1) * 4;
    if (size > length) return;
    // A sender report has 28 fixed bytes: 4 of header, 4 of SSRC and 20 of sender info, with the
    // last word at offset 24. A shorter packet of type 200 is dropped without a callback.
    if (p[1] == 200 && size >= 28) {
        rtcp_sender_info info{uint64_t{Be32(p + 8)} << 32 | Be32(p + 12), Be32(p + 16), Be32(p + 20), Be32(p + 24)};
        cb->OnSenderReport(Be32(p + 4), &info, nullptr, 0);
    }
}

// Collects the reports delivered for one SSRC. The vector has no lock, so while an input thread
// runs, the other thread may look only at the atomics.
struct RecordingObj : IDSRecvObj {
    std::vector<std::pair<uint64_t, uint32_t>> reports;
    std::atomic<bool> unregistered{false};
    std::atomic<int> late{0};
    std::atomic<int> count{0};
    void SetSenderReport(uint64_t ntp, uint32_t rtp) override {
        // The test raises this flag after UnregisterObject has returned, so a nonzero late count
        // means that a delivery began after that point.
        if (unregistered.load()) late.fetch_add(1);
        reports.push_back({ntp, rtp});
        // Counted after the push, so a waiter that sees a nonzero count knows that a whole report
        // was stored.
        count.fetch_add(1);
    }
};

// The test's receive channel: registers an object under its SSRC.
RecordingObj* g_next_obj = nullptr;
// A channel that accepts packets and settings and drops them, so that the session has something to
// hand out. The counting methods forward to CKplUnknown, which keeps one count whichever base the
// call comes through.
class FakeChannel final : public CKplUnknown, public IDSRecvChannel {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // Both ids answer with the IDSRecvChannel base. The cast has to happen before the type is
        // lost in void**, since with two bases the object's own address may differ from that of
        // the interface. The added reference belongs to the caller.
        if (iid == IID_IKplUnknown || iid == IID_IDSRecvChannel) {
            *out = static_cast<IDSRecvChannel*>(this);
            AddRef();
            return err::ok;
        }
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Connect(IASInput*) override { return err::not_implemented; }
    ErrorCode Disconnect() override { return err::ok; }
    ErrorCode GetConnectedInput(IASInput** out) override {
        if (out != nullptr) *out = nullptr;
        return err::ok;
    }
    ErrorCode InputPacket(const uint8_t*, uint32_t, uint32_t) override { return err::ok; }
    ErrorCode InputCursorPacket(int32_t, const uint8_t*, uint32_t, uint32_t) override { return err::ok; }
    ErrorCode SetTimeReference(uint64_t) override { return err::ok; }
    ErrorCode SetPacingMode(uint8_t) override { return err::ok; }
    ErrorCode SetPayloadTransform(IDSPayloadTransform*) override { return err::ok; }
    ErrorCode SetFec(int32_t, uint8_t) override { return err::ok; }
    ErrorCode PollRefreshRequest() override { return err::ok; }
};
// Runs inside CreateRecvChannel. It registers the test's object before the channel exists, and the
// caller's reference is the one QueryInterface adds, so it outlasts the local com_ptr.
ErrorCode CreateFakeChannel(uint32_t ssrc, int32_t, IDSRecvChannelObserver_RealTime*, IDSSessionObj* session,
                            IDSRecvChannel** out) {
    if (out == nullptr) return err::invalid_argument;
    session->RegisterObject(ssrc, g_next_obj);
    com_ptr<FakeChannel> channel(new FakeChannel);
    return channel->QueryInterface(IID_IDSRecvChannel, reinterpret_cast<void**>(out));
}

// The same, keeping the session's channel interface.
IDSSessionObj* g_captured = nullptr;
// Keeps the session pointer so that a test can call IDSSessionObj directly. No reference is taken,
// so the pointer is good only as long as the fixture's session lives.
ErrorCode CaptureChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer, IDSSessionObj* s,
                         IDSRecvChannel** out) {
    g_captured = s;
    return CreateFakeChannel(ssrc, kind, observer, s, out);
}

struct RecordingTransport : IRtpTransport {
    int rtp = 0, rtcp = 0;
    // Both start at -1, so the 1 and 0 expected after a SendRtcp cannot be mistaken for untouched
    // fields.
    int32_t last_a = -1, last_b = -1;
    int32_t SendRtp(const void*, uint32_t, uint32_t) override { return ++rtp, 0; }
    int32_t SendRtcp(const void*, uint32_t, uint32_t, int32_t a, int32_t b) override {
        last_a = a;
        last_b = b;
        return ++rtcp, 0;
    }
};

// Builds a 28-byte report: 4 header bytes and six big-endian words. 0x80 is version 2 with no
// report blocks, and the length word is 28 / 4 - 1 = 6. The NTP time goes out high half first, as
// DispatchForTest reads it.
std::vector<uint8_t> SenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtp) {
    std::vector<uint8_t> p = {0x80, 200, 0, 6};
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(v >> s));
    };
    put(ssrc);
    put(static_cast<uint32_t>(ntp >> 32));
    put(static_cast<uint32_t>(ntp));
    put(rtp);
    put(10);
    put(1000);
    return p;
}

TEST(RtcpWalk, CutsByLengthWords) {
    const std::vector<uint8_t> sr = SenderReport(1, 2, 3);
    const std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0};
    struct Case {
        std::vector<uint8_t> data;
        std::vector<uint32_t> pieces;
    };
    std::vector<uint8_t> compound = sr;
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    std::vector<uint8_t> thirty = sr;
    thirty.push_back(9);
    thirty.push_back(9);
    // Each row lists the expected piece sizes. A piece ends where its length word says, or at the
    // end of the data if that comes first: 0xFFFF would ask for 262,144 bytes and gets the 8 there
    // are. A tail under 4 bytes has no length word to read and forms a piece of its own, and empty
    // input gives no piece.
    const Case cases[] = {
        {compound, {28, 12}},
        {{0x80, 200, 0xFF, 0xFF, 1, 2, 3, 4}, {8}},  // claims more than remains
        {{1, 2, 3}, {3}},
        {thirty, {28, 2}},
        {{0x80, 200, 0, 0, 0x80}, {4, 1}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> got;
        ForEachRtcpPiece(c.data.data(), static_cast<uint32_t>(c.data.size()),
                         [&](const uint8_t*, uint32_t n) { got.push_back(n); });
        EXPECT_EQ(got, c.pieces) << c.data.size();
    }
    int calls = 0;
    // A null pointer yields no piece even though the length says 10.
    ForEachRtcpPiece(nullptr, 10, [&](const uint8_t*, uint32_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

class DSSessionTest : public ::testing::Test {
protected:
    // The order matters: the content must be initialised before it can create elements. The
    // transport is cast to IRtpTransport* before it goes into the argument slot, so that the slot
    // holds the interface's address.
    void SetUp() override {
        content_ = CContent::Instance(0);
        ASSERT_EQ(content_->Init(), err::ok);
        SetRtcpDispatcher(&DispatchForTest);
        SetDSRecvChannelCreator(&CreateFakeChannel);
        CreateArgs args;
        args.pointers[0] = static_cast<IRtpTransport*>(&transport_);
        ASSERT_EQ(content_->CreateElement(FactorySlot::DSSession, args, IID_IDSSession,
                                          reinterpret_cast<void**>(session_.put())),
                  err::ok);
    }
    // The session goes first, while the hooks and the content it was made from are still in place.
    // Clearing the hooks keeps them from leaking into the next test.
    void TearDown() override {
        session_.reset();
        SetRtcpDispatcher(nullptr);
        SetDSRecvChannelCreator(nullptr);
        content_->Uninit();
    }
    // Sets the global just before the call, because CreateFakeChannel reads it during
    // CreateRecvChannel.
    ErrorCode Channel(uint32_t ssrc, RecordingObj* obj, com_ptr<IDSRecvChannel>* out) {
        g_next_obj = obj;
        return session_->CreateRecvChannel(ssrc, 0, nullptr, out->put());
    }

    GContent* content_ = nullptr;
    RecordingTransport transport_;
    com_ptr<IDSSession> session_;
};

TEST_F(DSSessionTest, ReportsReachTheChannelOfTheirSsrc) {
    RecordingObj a, b;
    com_ptr<IDSRecvChannel> ca, cb, dup;
    ASSERT_EQ(Channel(0x1111, &a, &ca), err::ok);
    ASSERT_EQ(Channel(0x2222, &b, &cb), err::ok);
    // This object is offered for an SSRC already in use. The call must fail, and later reports for
    // 0x1111 must still go to the first object.
    RecordingObj other;
    EXPECT_EQ(Channel(0x1111, &other, &dup), err::failed) << "a second channel for one SSRC";
    EXPECT_EQ(session_->Reserved(), err::not_implemented);

    // The two halves of this time differ, 0x01234567 and 0x89ABCDEF, so swapped or truncated words
    // would show in the comparison below.
    std::vector<uint8_t> compound = SenderReport(0x1111, 0x0123456789ABCDEFull, 90000);
    const std::vector<uint8_t> sr2 = SenderReport(0x2222, 5, 6);
    const std::vector<uint8_t> sr3 = SenderReport(0x3333, 7, 8);  // nobody's
    compound.insert(compound.end(), sr2.begin(), sr2.end());
    compound.insert(compound.end(), sr3.begin(), sr3.end());
    EXPECT_EQ(session_->InputRtcp(compound.data(), static_cast<uint32_t>(compound.size())), err::ok);
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0].first, 0x0123456789ABCDEFull);
    EXPECT_EQ(a.reports[0].second, 90000u);
    ASSERT_EQ(b.reports.size(), 1u);
    EXPECT_TRUE(other.reports.empty());
    // Null input and input shorter than an RTCP header both return ok and deliver nothing; the
    // report count of the first channel stays at 1.
    EXPECT_EQ(session_->InputRtcp(nullptr, 100), err::ok);
    const uint8_t tiny[3] = {0x80, 200, 0};
    EXPECT_EQ(session_->InputRtcp(tiny, 3), err::ok);
    EXPECT_EQ(a.reports.size(), 1u);
}

// A DS session reached through its channel interface: sends go to the
// transport, the sink is stored.
TEST_F(DSSessionTest, ChannelsSendThroughTheTransport) {
    RecordingObj a;
    IDSSessionObj* obj = nullptr;
    SetDSRecvChannelCreator(&CaptureChannel);
    com_ptr<IDSRecvChannel> ch;
    g_next_obj = &a;
    ASSERT_EQ(session_->CreateRecvChannel(7, 0, nullptr, ch.put()), err::ok);
    obj = g_captured;
    ASSERT_NE(obj, nullptr);
    // The session's SendRtcp takes three arguments while the transport's takes five. The checks
    // below pin the two that the session adds, 1 and 0.
    obj->SendRtp("x", 1, 0);
    obj->SendRtcp("y", 1, 0);
    EXPECT_EQ(transport_.rtp, 1);
    EXPECT_EQ(transport_.rtcp, 1);
    EXPECT_EQ(transport_.last_a, 1);
    EXPECT_EQ(transport_.last_b, 0);
    EXPECT_NE(obj->GetBufferPool(), nullptr);
    EXPECT_NE(*obj->GetClockSlot(), nullptr);
    EXPECT_NE(*obj->GetTaskWorkerSlot(), nullptr) << "made with the first channel";
    obj->UnregisterObject(7);
    // Unregistering an SSRC that is no longer registered must do no harm.
    obj->UnregisterObject(7);
    const auto sr = SenderReport(7, 1, 2);
    session_->InputRtcp(sr.data(), static_cast<uint32_t>(sr.size()));
    EXPECT_TRUE(a.reports.empty());
}

TEST_F(DSSessionTest, NoChannelWithoutAReceiverBuild) {
    SetDSRecvChannelCreator(nullptr);
    com_ptr<IDSRecvChannel> ch;
    EXPECT_EQ(session_->CreateRecvChannel(1, 0, nullptr, ch.put()), err::failed);
}

// No report reaches an object once its UnregisterObject returned (run under
// ThreadSanitizer with the graph label).
TEST_F(DSSessionTest, NoReportAfterUnregister) {
    IDSSessionObj* obj = nullptr;
    SetDSRecvChannelCreator(&CaptureChannel);
    for (int round = 0; round < 20; ++round) {
        RecordingObj a;
        com_ptr<IDSRecvChannel> ch;
        g_next_obj = &a;
        // A fresh SSRC for each round, 100 to 119, avoids the refusal of a second channel for one
        // SSRC.
        const uint32_t ssrc = 100 + round;
        ASSERT_EQ(session_->CreateRecvChannel(ssrc, 0, nullptr, ch.put()), err::ok);
        obj = g_captured;
        std::atomic<bool> stop{false};
        const auto sr = SenderReport(ssrc, 1, 2);
        // Feeds reports without pause, so that the UnregisterObject call below runs against
        // deliveries in progress.
        std::thread input([&] {
            while (!stop.load()) session_->InputRtcp(sr.data(), static_cast<uint32_t>(sr.size()));
        });
        while (a.count.load() == 0) std::this_thread::yield();
        // By now at least one report has arrived, so the path is known to work. The flag may be
        // raised only after this call returns, because a report that arrives during the call is
        // allowed.
        obj->UnregisterObject(ssrc);
        a.unregistered.store(true);
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        stop.store(true);
        // The join must come before the end of the round, since the thread uses locals of this
        // scope.
        input.join();
        EXPECT_EQ(a.late.load(), 0);
    }
}

// ffmpeg's RTP muxer sends RTCP to a loopback port: each compound splits into
// the packets tshark dissects, and the sender reports arrive with tshark's
// NTP and RTP timestamps.
TEST_F(DSSessionTest, SenderReportsOfFfmpegsRtpMuxerAsTsharkReadsThem) {
    // Two loopback sockets: RTP (so that no port is closed) and RTCP.
    auto bound = [](int* port) {
        // The zeroed port lets the system pick a free one, which getsockname then reads back. The
        // result is -1 if the socket cannot be made or bound.
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
        socklen_t len = sizeof(addr);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        *port = ntohs(addr.sin_port);
        return s;
    };
    int rtp_port = 0, rtcp_port = 0;
    const int rtp_fd = bound(&rtp_port);
    const int fd = bound(&rtcp_port);
    ASSERT_GE(rtp_fd, 0);
    ASSERT_GE(fd, 0);
    const std::string url =
        "rtp://127.0.0.1:" + std::to_string(rtp_port) + "?rtcpport=" + std::to_string(rtcp_port);
    // The SSRC 305419896 is 0x12345678, fixed so that the channel below can be registered under
    // it. With -re ffmpeg sends at real-time speed, and the datagrams wait in the socket's buffer
    // until they are read.
    auto ff = test_support::run_program({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                                         "testsrc2=size=160x120:rate=25", "-t", "1.5", "-c:v", "libx264", "-ssrc",
                                         "305419896", "-f", "rtp", url},
                                        {});
    ASSERT_EQ(ff.status, 0);
    std::vector<std::vector<uint8_t>> datagrams;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // 200 ms without a datagram ends the collection.
        if (::poll(&p, 1, 200) <= 0) break;
        uint8_t buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        datagrams.emplace_back(buf, buf + n);
    }
    ::close(fd);
    ::close(rtp_fd);
    ASSERT_FALSE(datagrams.empty()) << "no RTCP from ffmpeg";

    // The datagrams as a capture file for tshark.
    test_support::temp_dir pcap_dir;
    ASSERT_FALSE(pcap_dir.path().empty());
    const std::string pcap = pcap_dir.path() + "/ds_rtcp.pcap";
    std::vector<std::string> args = {pcap};
    for (const auto& d : datagrams) args.push_back(test_support::to_hex(d.data(), d.size()));
    // Writes a little-endian pcap of raw IP packets, link type 101. Each payload gets an 8-byte
    // UDP header and a 20-byte IPv4 header, so a 28-byte report becomes a 56-byte record. The
    // checksums are left at 0.
    const auto w = test_support::run_python(
        "import sys, struct\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))\n"
        "    for h in sys.argv[2:]:\n"
        "        p = bytes.fromhex(h)\n"
        "        udp = struct.pack('>HHHH', 40000, 40001, 8 + len(p), 0) + p\n"
        "        ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127,0,0,1]), bytes([127,0,0,1]))\n"
        "        f.write(struct.pack('<IIII', 0, 0, 20 + len(udp), 20 + len(udp)) + ip + udp)\n",
        args);
    ASSERT_EQ(w.status, 0);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // Port 40001 is the destination written above, and -d makes tshark decode it as RTCP. With
    // occurrence=a a field found in several packets of a compound is printed in full, separated by
    // commas.
    const auto t = test_support::run_program({"tshark", "-r", pcap, "-d", "udp.port==40001,rtcp", "-T", "fields",
                                              "-e", "rtcp.length", "-e", "rtcp.senderssrc", "-e",
                                              "rtcp.timestamp.ntp.msw", "-e", "rtcp.timestamp.ntp.lsw", "-e",
                                              "rtcp.timestamp.rtp", "-E", "occurrence=a"},
                                             quiet);
    std::remove(pcap.c_str());
    ASSERT_EQ(t.status, 0) << t.err;

    RecordingObj obj;
    com_ptr<IDSRecvChannel> ch;
    ASSERT_EQ(Channel(305419896u, &obj, &ch), err::ok);
    std::istringstream lines(t.out);
    std::string line;
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    // tshark prints one line per frame, so lines and datagrams advance together.
    for (const auto& d : datagrams) {
        ASSERT_TRUE(std::getline(lines, line));
        std::vector<std::string> fields;
        std::istringstream cols(line);
        for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
        ASSERT_GE(fields.size(), 5u) << line;
        // Piece sizes: tshark's length words, each (length + 1) x 4.
        std::vector<uint32_t> theirs;
        std::istringstream lengths(fields[0]);
        for (std::string v; std::getline(lengths, v, ',');) theirs.push_back((std::stoul(v) + 1) * 4);
        std::vector<uint32_t> ours;
        ForEachRtcpPiece(d.data(), static_cast<uint32_t>(d.size()),
                         [&](const uint8_t*, uint32_t n) { ours.push_back(n); });
        EXPECT_EQ(ours, theirs) << line;
        // Base 0 accepts the SSRC in hexadecimal with a 0x prefix as well as in decimal. Only
        // datagrams with the chosen sender add an expected report.
        if (!fields[1].empty() && std::stoul(fields[1], nullptr, 0) == 305419896u) {
            expected.push_back({uint64_t{std::stoul(fields[2])} << 32 | std::stoul(fields[3]),
                                static_cast<uint32_t>(std::stoul(fields[4]))});
        }
        session_->InputRtcp(d.data(), static_cast<uint32_t>(d.size()));
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(obj.reports, expected);
}

}  // namespace
