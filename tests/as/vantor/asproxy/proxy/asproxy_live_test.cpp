// The proxy's real listeners, TCP 8888 and UDP 8889 with the packet framing,
// inside a network namespace of the test's own: the test program starts
// itself again under `unshare -rn`, brings the namespace's loopback up, starts
// the server as the host does and lets the Python peer (tools/
// screen_share_peer, written from the wire tables) hold the conversation,
// bind its data connection and stream x264 access units as RTP with the
// header extension, FEC parity, QoS headers, a sender report and a cursor
// packet. A recording decoder behind the receive channel's decoder seam sees
// what the proxy reassembled; the host's video target, the host's reports and
// what the peer received back (refresh requests, QoS feedback) are checked.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/pins.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace proxy_test;
using bytes = std::vector<uint8_t>;

constexpr const char* kInsideNamespace = "VANTOR_ASPROXY_NETNS";

bool private_network() {
    static const bool ok = test_support::run_program({"unshare", "-rn", "true"}).status == 0;
    return ok;
}

bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    close(fd);
    return ok;
}

// ------------------------------------------------------------ recording decoder

struct Decoded {
    std::mutex m;
    std::map<uint16_t, bytes> frames;  // by frame number
    std::vector<uint16_t> order;
};
Decoded* g_decoded = nullptr;

class RecordingDecoder final : public Orrery::IDSFrameDecoder {
public:
    bool Init(int32_t, Orrery::IDSDecoderSink*) override { return true; }
    void Uninit() override {}
    bool Decode(const Orrery::DSFrameRecord& f, Orrery::IContainer** out, bool* key_needed, uint32_t*,
                uint32_t*) override {
        *key_needed = false;
        {
            std::lock_guard<std::mutex> g(g_decoded->m);
            g_decoded->frames[f.frame_number] = bytes(f.data, f.data + f.length);
            g_decoded->order.push_back(f.frame_number);
        }
        // A 2 x 2 grey I420 screen picture, as a decoder hands one on.
        Orrery::com_ptr<Orrery::CContainer> c(new Orrery::CContainer);
        const uint8_t grey[6] = {128, 128, 128, 128, 128, 128};
        Orrery::com_ptr<Orrery::IMemoryBuffer> pixels;
        if (Orrery::CMemoryBuffer::Create(sizeof grey, 64, pixels.put()) != Orrery::err::ok) return false;
        uint8_t* data = nullptr;
        pixels->GetData(&data);
        std::memcpy(data, grey, sizeof grey);
        pixels->SetLength(sizeof grey);
        const Orrery::OrreryRect all{0, 0, 2, 2};
        c->SetInt32(Orrery::key::as_sequence, f.frame_number);
        Orrery::SetASFrameInt_9C24D870(c.get(), 0);
        Orrery::SetASFrameFormat(c.get(), 1);
        Orrery::SetContainerSizePairSigned(c.get(), Orrery::key::as_size, 2, 2);
        Orrery::SetContainerSizePairSigned(c.get(), Orrery::key::as_size_A7D81FA9, 2, 2);
        Orrery::SetContainerSizePairSigned(c.get(), Orrery::key::as_size_B75045DC, 2, 2);
        Orrery::SetASFrameRect(c.get(), &all);
        Orrery::SetASFrameBuffer(c.get(), pixels.get());
        *out = c.detach();
        return true;
    }
    // Frames that arrived whole are decodable; lost ones (no data) are not.
    bool CheckReference(const Orrery::DSFrameRecord& f) override { return f.data != nullptr && f.length != 0; }
    bool GetReferenceState(uint16_t* last_good) override {
        *last_good = 0;
        return false;
    }
    bool GetDecodeState(uint8_t*, uint16_t*) override { return false; }
};

std::unique_ptr<Orrery::IDSFrameDecoder> MakeDecoder() { return std::make_unique<RecordingDecoder>(); }

// The host's video target: counts the pictures the tee hands it.
class CountingTarget final : public Orrery::IVideoInput {
public:
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override {
        if (!out) return Orrery::err::null_out;
        if (iid == Orrery::IID_IVideoInput || iid == Orrery::IID_IKplUnknown) {
            *out = static_cast<Orrery::IVideoInput*>(this);
            return Orrery::err::ok;
        }
        *out = nullptr;
        return Orrery::err::no_interface;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    Orrery::ErrorCode Receive(Orrery::IContainer*) override {
        ++pictures;
        return Orrery::err::ok;
    }
    std::atomic<int> pictures{0};
};

// ------------------------------------------------------------------ scenarios

struct Scenario {
    const char* name;
    int width, height, frames;
    std::vector<std::string> peer_args;
    bytes key_material;
    // The frame whose one packet the peer drops (FEC must rebuild it), or -1.
    int repaired_frame;
    bool expect_refresh;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> all = {
        {"plain", 640, 360, 12, {}, {}, -1, false},
        {"sealed_fec_one_drop", 1280, 720, 8, {"--fec", "10,2", "--drop", "3:3"}, {0x5A, 0x01, 0x02, 0x03, 0x04}, 3,
         false},
        {"fec_seeded_loss", 1280, 720, 30, {"--fec", "10,2", "--loss", "0.05", "--seed", "12111"}, {}, -1, true},
    };
    return all;
}

struct PeerReport {
    std::string token;
    bool bound = false;
    bool done = false;
    std::map<int, std::pair<int, int>> frames;  // frame -> (packets, lost)
    std::vector<std::string> refreshes;
    int qos = -1;
    std::string transcript;
};

PeerReport ReadPeer(test_support::child_process& py) {
    PeerReport r;
    for (std::string line; py.read_line(line, 60000);) {
        r.transcript += line + "\n";
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "token") {
            in >> r.token;
        } else if (word == "bound") {
            r.bound = true;
        } else if (word == "frame") {
            int f = 0, packets = 0, lost = 0;
            std::string w1, w2;
            in >> f >> w1 >> packets >> w2 >> lost;
            r.frames[f] = {packets, lost};
        } else if (word == "refresh") {
            std::string hex;
            in >> hex;
            r.refreshes.push_back(hex);
        } else if (word == "qos") {
            in >> r.qos;
        } else if (word == "done") {
            r.done = true;
        }
    }
    return r;
}

void RunScenario(const Scenario& s) {
    ASSERT_TRUE(loopback_up());
    const bytes stream = media_test::x264_stream(s.width, s.height, s.frames, {"--keyint", "10"});
    ASSERT_FALSE(stream.empty());
    const std::vector<bytes> nals = media_test::split_annex_b(stream);
    const std::string file = (std::filesystem::temp_directory_path() / ("asproxy_live_" + std::to_string(getpid()) +
                                                                       ".264"))
                                 .string();
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    struct remove_at_end {
        std::string path;
        ~remove_at_end() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } cleanup{file};

    Decoded decoded;
    g_decoded = &decoded;
    Orrery::SetDSFrameDecoderFactory(&MakeDecoder);

    worker_thread thread;
    recording_host_sink sink;
    CountingTarget target;
    vn_server_init init{};
    init.server_sink = &sink;
    init.render_output = &target;
    asproxy_server_options options;
    options.measure_machine = false;
    kpl::ref_auto_ptr<asproxy_server> server(new asproxy_server(thread.get(), options));
    const std::string screen = std::to_string(s.width) + "x" + std::to_string(s.height);
    server->set_screen_size(s.width, s.height);
    if (!s.key_material.empty())
        server->set_byte_strings(s.key_material.data(), static_cast<uint32_t>(s.key_material.size()), nullptr, 0);
    ASSERT_TRUE(server->start("Room", &init));
    thread.run([] {});

    std::vector<std::string> argv = {test_support::python_path(),
                                     test_support::source_path("tools/screen_share_peer/asp_peer.py"),
                                     "live",
                                     "--stream",
                                     file,
                                     "--screen",
                                     screen};
    argv.insert(argv.end(), s.peer_args.begin(), s.peer_args.end());
    if (!s.key_material.empty()) {
        argv.push_back("--key-hex");
        argv.push_back(test_support::to_hex(s.key_material));
    }
    test_support::child_process py(argv);
    ASSERT_TRUE(py.started());
    const PeerReport peer = ReadPeer(py);
    EXPECT_EQ(py.wait(), 0) << peer.transcript;
    EXPECT_TRUE(peer.done) << peer.transcript;
    EXPECT_TRUE(peer.bound) << peer.transcript;
    EXPECT_EQ(peer.token.rfind("kqrasp", 0), 0u) << peer.transcript;
    ASSERT_EQ(peer.frames.size(), nals.size()) << peer.transcript;

    server->stop();
    thread.run([] {});
    Orrery::SetDSFrameDecoderFactory(nullptr);
    g_decoded = nullptr;

    // What the proxy reassembled is what the peer sent, frame by frame.
    std::lock_guard<std::mutex> g(decoded.m);
    for (const auto& [number, au] : decoded.frames) {
        ASSERT_LT(number, nals.size());
        EXPECT_EQ(au, nals[number]) << "frame " << number;
    }
    for (size_t i = 1; i < decoded.order.size(); ++i) EXPECT_LT(decoded.order[i - 1], decoded.order[i]);
    // Every frame that lost nothing reached the decoder.
    size_t harmed = 0, harmed_decoded = 0;
    for (const auto& [f, counts] : peer.frames) {
        if (counts.second == 0) {
            EXPECT_EQ(decoded.frames.count(static_cast<uint16_t>(f)), 1u) << "frame " << f << "\n" << peer.transcript;
        } else {
            ++harmed;
            harmed_decoded += decoded.frames.count(static_cast<uint16_t>(f));
        }
    }
    std::cout << s.name << ": " << harmed << " frames lost packets, " << harmed_decoded << " of them rebuilt, "
              << peer.refreshes.size() << " refresh requests, " << peer.qos << " QoS reports\n";
    if (s.repaired_frame >= 0) {
        EXPECT_EQ(peer.frames.at(s.repaired_frame).second, 1) << peer.transcript;
        EXPECT_EQ(decoded.frames.count(static_cast<uint16_t>(s.repaired_frame)), 1u) << "FEC did not rebuild it";
    }
    // Frames lost beyond repair make the channel ask for a refresh: type 4,
    // layer 0, the frame number, the last good number 0 and flag 0.
    if (s.expect_refresh && harmed_decoded < harmed) {
        ASSERT_FALSE(peer.refreshes.empty()) << peer.transcript;
        for (const std::string& hex : peer.refreshes) {
            const bytes b = test_support::from_hex(hex);
            ASSERT_EQ(b.size(), 7u) << hex;
            EXPECT_EQ(b[0], 4);
            EXPECT_EQ(b[1], 0);
            const int frame = (b[2] << 8) | b[3];
            EXPECT_GT(peer.frames.at(frame).second, 0) << "a refresh for frame " << frame << " that lost nothing";
            EXPECT_EQ(b[4], 0);
            EXPECT_EQ(b[5], 0);
            EXPECT_EQ(b[6], 0);
        }
    }
    if (!s.expect_refresh) {
        EXPECT_TRUE(peer.refreshes.empty()) << peer.transcript;
    }
    // The QoS receiver's reports came back as type 8.
    EXPECT_GT(peer.qos, 0) << peer.transcript;
    // The host: bound (113), first picture (104), the pair ended, stopped.
    const std::vector<uint32_t> codes = sink.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), asproxy_report_bound), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), asproxy_report_first_picture), codes.end());
    EXPECT_EQ(codes.back(), asproxy_report_stopped);
    EXPECT_GT(target.pictures.load(), 0);
}

class LiveShare : public ::testing::TestWithParam<Scenario> {};

TEST_P(LiveShare, OverTheRealListenersInANamespaceOfItsOwn) {
    const Scenario& s = GetParam();
    if (std::getenv(kInsideNamespace) != nullptr) {
        RunScenario(s);
        return;
    }
    if (!private_network()) GTEST_SKIP() << "no private network namespace here (unshare -rn is not permitted)";
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kInsideNamespace) + "=1");
    test_support::spawn_options options;
    options.env = env;
    const std::string filter = std::string("--gtest_filter=*LiveShare.*/") + s.name;
    test_support::child_process child({"unshare", "-rn", self, filter}, options);
    ASSERT_TRUE(child.started());
    const std::string out = child.read_rest();
    EXPECT_EQ(child.wait(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LiveShare, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
