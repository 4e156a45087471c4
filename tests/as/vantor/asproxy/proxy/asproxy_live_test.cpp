// The proxy's real listeners, TCP 8888 and UDP 8889 with the packet framing,
// inside a network namespace of the test's own: the test program starts
// itself again under `unshare -rn`, brings the namespace's loopback up, starts
// the server as the host does and lets the Python peer (tools/
// screen_share_peer, written from the wire tables) hold the conversation,
// bind its data connection and stream x264 access units as RTP with the
// header extension, FEC parity, QoS headers, a sender report and a cursor
// packet; one share adds Opus sound (ffmpeg's encoding of a 440 Hz tone, in
// real time, with its sender report), a QoS probe and a cursor shape. A
// recording decoder behind the receive channel's decoder seam sees what the
// proxy reassembled; a recording converter in the AS-to-video slot sees the
// cursor frames; the host's video target, its audio observer (the sound
// decoded by the playback engine), its reports, the sender times of the shown
// pictures (from the sender report through the session's RTCP input) and
// what the peer received back (refresh requests, QoS feedback, the probe
// report) are checked.
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

#include "as/vantor/app/vn_sharing_data_handler.h"
#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "as/vantor/asproxy/media/playout_pacing.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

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
    bool Decode(const Orrery::ShareFrameRecord& f, Orrery::IContainer** out, bool* key_needed, uint32_t*,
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
        Orrery::SetContainerSizePairSigned(c.get(), Orrery::key::as_screen_size, 2, 2);
        Orrery::SetContainerSizePairSigned(c.get(), Orrery::key::as_source_size, 2, 2);
        Orrery::SetASFrameRect(c.get(), &all);
        Orrery::SetASFrameBuffer(c.get(), pixels.get());
        *out = c.detach();
        return true;
    }
    // Frames that arrived whole are decodable; lost ones (no data) are not.
    bool CheckReference(const Orrery::ShareFrameRecord& f) override { return f.data != nullptr && f.length != 0; }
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

// The AS-to-video converter's slot: pictures pass on to the deliver
// adaptor, cursor frames are kept (shape id, position, colour bytes).
struct CursorSeen {
    int32_t id;
    int32_t x, y;
    bytes color;
};
struct Cursors {
    std::mutex m;
    std::vector<CursorSeen> seen;
};
Cursors* g_cursors = nullptr;

class RecordingConverter final : public Orrery::CKplUnknown,
                                 public Orrery::IASInput,
                                 public Orrery::IVideoOutput,
                                 private Orrery::CVideoOutput {
public:
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override {
        if (out == nullptr) return Orrery::err::null_out;
        if (iid == Orrery::IID_IASInput) return Answer(static_cast<Orrery::IASInput*>(this), out);
        if (iid == Orrery::IID_IVideoOutput) return Answer(static_cast<Orrery::IVideoOutput*>(this), out);
        if (iid == Orrery::IID_IKplUnknown) return Answer(static_cast<Orrery::CKplUnknown*>(this), out);
        *out = nullptr;
        return Orrery::err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    Orrery::ErrorCode ReceiveCursorData(Orrery::IContainer* cursor) override {
        if (cursor == nullptr || g_cursors == nullptr) return Orrery::err::ok;
        CursorSeen c{Orrery::GetFrameInt_62D4F9C0(cursor),
                     Orrery::GetFrameSize_872A3203(cursor).width,
                     Orrery::GetFrameSize_872A3203(cursor).height,
                     {}};
        if (const uint8_t* d = Orrery::GetAttributeBufferData(cursor, Orrery::key::cursor_color))
            c.color.assign(d, d + Orrery::GetAttributeBufferLength(cursor, Orrery::key::cursor_color));
        std::lock_guard<std::mutex> g(g_cursors->m);
        g_cursors->seen.push_back(std::move(c));
        return Orrery::err::ok;
    }
    Orrery::ErrorCode ReceiveASData(Orrery::IContainer* frame) override {
        Orrery::CAutoLock hold(lock_);
        if (input_ != nullptr) input_->Receive(frame);
        return Orrery::err::ok;
    }
    Orrery::ErrorCode Connect(Orrery::IVideoInput* input) override { return CVideoOutput::Connect(input); }
    Orrery::ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    Orrery::ErrorCode GetConnectedInput(Orrery::IVideoInput** out) override {
        return CVideoOutput::GetConnectedInput(out);
    }

private:
    ~RecordingConverter() override = default;
};

Orrery::ErrorCode MakeConverter(const Orrery::CreateArgs&, const Orrery::IID& iid, void** out) {
    Orrery::com_ptr<Orrery::CKplUnknown> c(static_cast<Orrery::CKplUnknown*>(new RecordingConverter()));
    return c->QueryInterface(iid, out);
}

// The host's audio observer: keeps the PCM.
class PcmSink final : public vn_audio_sink {
public:
    void on_audio(uint32_t r, uint32_t c, uint32_t b, const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> g(m);
        rate = r;
        channels = c;
        bits = b;
        pcm.insert(pcm.end(), data, data + length);
    }
    std::mutex m;
    uint32_t rate = 0, channels = 0, bits = 0;
    bytes pcm;
};

// The tone in 16-bit PCM of `channels` channels: the seconds of sound (blocks
// of 10 ms whose first channel reaches 1000) and its frequency from the zero
// crossings within them.
struct Tone {
    double seconds = 0, hertz = 0;
};
Tone ToneOf(const bytes& pcm, uint32_t rate, uint32_t channels) {
    Tone t;
    if (rate == 0 || channels == 0) return t;
    const size_t frame = 2 * channels, block = rate / 100;
    size_t loud = 0, crossings = 0;
    for (size_t at = 0; at + block * frame <= pcm.size(); at += block * frame) {
        auto sample = [&](size_t i) {
            return static_cast<int16_t>(pcm[at + i * frame] | (pcm[at + i * frame + 1] << 8));
        };
        int peak = 0;
        for (size_t i = 0; i < block; ++i) peak = std::max(peak, std::abs(static_cast<int>(sample(i))));
        if (peak < 1000) continue;
        ++loud;
        for (size_t i = 1; i < block; ++i) crossings += (sample(i - 1) < 0) != (sample(i) < 0);
    }
    t.seconds = static_cast<double>(loud) / 100.0;
    if (loud != 0) t.hertz = static_cast<double>(crossings) / 2.0 / t.seconds;
    return t;
}

// ------------------------------------------------------------------ scenarios

struct Scenario {
    const char* name;
    int width, height, frames;
    std::vector<std::string> peer_args;
    bytes key_material;
    // The frame whose one packet the peer drops (FEC must rebuild it), or -1.
    int repaired_frame;
    bool expect_refresh;
    // Opus sound to the host, a QoS probe and a cursor shape.
    bool extras = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> all = {
        {"plain", 640, 360, 12, {}, {}, -1, false},
        {"sealed_fec_one_drop", 1280, 720, 8, {"--fec", "10,2", "--drop", "3:3"}, {0x5A, 0x01, 0x02, 0x03, 0x04}, 3,
         false},
        {"fec_seeded_loss", 1280, 720, 30, {"--fec", "10,2", "--loss", "0.05", "--seed", "12111"}, {}, -1, true},
        {"sound_probe_cursor", 640, 360, 40, {"--probe", "--cursor-shape", "--share-audio", "opus;"}, {}, -1, false,
         true},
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
    int probe_reports = -1;
    int sound_packets = -1;
    std::string cursor_color_sha;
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
        } else if (word == "probe-report") {
            in >> r.probe_reports;
        } else if (word == "sound") {
            in >> r.sound_packets;
        } else if (word == "cursor") {
            std::string shape, id, color;
            in >> shape >> id >> color >> r.cursor_color_sha;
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
    } cleanup{file}, cleanup_sound{file + ".ogg"};
    if (s.extras) {
        // Three seconds of a 440 Hz tone, Opus in 20 ms packets.
        const auto ff = test_support::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                   "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2",
                                                   "-c:a", "libopus", "-b:a", "96000", "-frame_duration", "20",
                                                   "-f", "ogg", file + ".ogg"});
        ASSERT_EQ(ff.status, 0) << "ffmpeg could not encode the sound";
    }

    Decoded decoded;
    g_decoded = &decoded;
    Orrery::SetDSFrameDecoderFactory(&MakeDecoder);
    Cursors cursors;
    g_cursors = &cursors;
    if (s.extras) {
        // The data connection registers the graph's own screen-share elements once per
        // process; do that first so the recording converter replaces theirs.
        Orrery::RegisterASElements();
        Orrery::RegisterElementCreator(Orrery::FactorySlot::ASData2VideoFrameConverter, &MakeConverter);
    }
    PcmSink pcm;

    worker_thread thread;
    recording_host_sink sink;
    CountingTarget target;
    vn_server_init init{};
    init.server_sink = &sink;
    init.render_output = &target;
    if (s.extras) {
        init.flags = asproxy_mode_sound_to_host;
        init.audio_sink = &pcm;
    }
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
    if (s.extras) {
        argv.push_back("--sound");
        argv.push_back(file + ".ogg");
    }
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
    Orrery::RegisterElementCreator(Orrery::FactorySlot::ASData2VideoFrameConverter, nullptr);
    g_decoded = nullptr;
    g_cursors = nullptr;

    // The sender report reached the pacing through the session's RTCP input:
    // every shown picture has the sender time of its time stamp on the
    // reported clock (10.5 s at time stamp 0, 3000 ticks a frame).
    const std::vector<uint64_t> shown = server->rendered_sender_times();
    EXPECT_FALSE(shown.empty()) << "no picture was shown with a sender time";
    for (uint64_t ms : shown) {
        bool matches = false;
        for (size_t k = 0; k < nals.size() && !matches; ++k) {
            Orrery::ClockMapping map;
            map.Set(0x0000000A80000000ull, 0);
            uint64_t ntp = 0;
            ASSERT_TRUE(map.Map(static_cast<uint32_t>(k * 3000 / 90), &ntp));
            matches = Orrery::NtpToMs(ntp) == ms;
        }
        EXPECT_TRUE(matches) << "a sender time " << ms << " of no frame";
    }
    if (s.extras) {
        // The probe was answered with its report.
        EXPECT_GE(peer.probe_reports, 1) << peer.transcript;
        // The cursor shape and the move drawn with it reached the converter.
        std::lock_guard<std::mutex> cg(cursors.m);
        bool shape = false, moved = false;
        for (const CursorSeen& c : cursors.seen) {
            if (c.id != 7) continue;
            unsigned char digest[32];
            SHA256(c.color.data(), c.color.size(), digest);
            EXPECT_EQ(test_support::to_hex(bytes(digest, digest + 32)), peer.cursor_color_sha);
            shape = shape || (c.x == 10 && c.y == 20);
            moved = moved || (c.x == 5 && c.y == 6);
        }
        EXPECT_TRUE(shape && moved) << cursors.seen.size() << " cursor frames";
        // The engine decoded the Opus packets and handed the tone to the host.
        std::lock_guard<std::mutex> pg(pcm.m);
        EXPECT_EQ(pcm.bits, 16u);
        const Tone tone = ToneOf(pcm.pcm, pcm.rate, pcm.channels);
        std::cout << "sound: " << peer.sound_packets << " packets sent, " << pcm.pcm.size() << " PCM bytes at "
                  << pcm.rate << " Hz x " << pcm.channels << ", " << tone.seconds << " s of tone at " << tone.hertz
                  << " Hz\n";
        EXPECT_GE(tone.seconds, 1.0);
        EXPECT_NEAR(tone.hertz, 440.0, 20.0);
    }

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
    if (!private_network()) VANTOR_SKIP_OR_FAIL() << "no private network namespace here (unshare -rn is not permitted)";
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
