// The screen-share receive path at 1080p30 and 8 Mbit/s: x264's stream
// packetised as the sender does (one frame per NAL unit, FU-A at 1100 bytes,
// the header extension), protected in FEC blocks of k 10 and r 2, with 5 %
// of the packets lost (seeded), into a receive channel of a real DS session:
// intake copy, FEC repair, frame assembly, the frame and decode queues and
// delivery on the AS pin. Decoding is excluded (a decoder that hands out a
// picture at once) and so is pacing (time stamps 500 ms apart show every
// frame at once).
//
// - BM_ReceivePathBurst: every packet handed in as fast as one thread can;
//   packets_per_second up to the last delivered frame, and the process CPU
//   time per packet (cpu_ns_per_packet, all threads, including 200 ms of
//   idle waiting for frames lost beyond repair).
// - BM_ReceivePathLatency: the packets of each frame handed in at the
//   stream's pace (a frame every 33 ms); the time from handing in the last
//   packet of a frame to the frame's delivery, p50 and p99 (microseconds).
// - BM_FfmpegCopyPeer, the anchor: what `ffmpeg -f h264 -i stream -c copy
//   -f null` does to the same access units, in this process: libavcodec's
//   H.264 parser cutting the elementary stream into pictures and each
//   picture copied into a packet of its own; its CPU time (the one thread
//   it runs on) divided by the same packet count, and its wall time.
//   ffmpeg's RTP input needs a live socket and an SDP session, so the anchor
//   reads the elementary stream of the same packets.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "as/vantor/asproxy/media/ds_recv_channel.h"
#include "as/vantor/asproxy/media/reed_solomon.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"
#include "lavc_h264_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr int kFrames = 90;  // 3 s at 30 frames a second
constexpr uint32_t kK = 10, kR = 2;

// ------------------------------------------------------------------ stream

struct Packet {
    bytes data;
    int frame;  // -1 for parity
};

struct Stream {
    bytes annex_b;
    std::vector<Packet> sent;  // after loss, in sending order
    size_t frames = 0;
    size_t total = 0;  // packets before loss
};

// A parity packet: RTP header (payload type 110), parity index, the block's
// base sequence number, k, r, the parity of the 16-bit lengths, the parity of
// the packets.
std::vector<bytes> Parity(const std::vector<bytes*>& block, uint16_t first_sequence) {
    rs::RsDecodeWorkspace ws;
    const uint32_t k = static_cast<uint32_t>(block.size());
    rs::GetRsCode(&ws, k + kR, k);
    std::vector<const uint8_t*> data, length_data;
    std::vector<uint32_t> lengths;
    std::vector<bytes> length_words;
    size_t longest = 0;
    for (const bytes* p : block) {
        data.push_back(p->data());
        lengths.push_back(static_cast<uint32_t>(p->size()));
        length_words.push_back({static_cast<uint8_t>(p->size() >> 8), static_cast<uint8_t>(p->size())});
        longest = std::max(longest, p->size());
    }
    for (const bytes& w : length_words) length_data.push_back(w.data());
    std::vector<bytes> length_parity(kR, bytes(2)), parity(kR, bytes(longest));
    std::vector<uint8_t*> lp, pp;
    for (uint32_t i = 0; i < kR; ++i) {
        lp.push_back(length_parity[i].data());
        pp.push_back(parity[i].data());
    }
    const uint32_t two = 2;
    rs::EncodeParity(ws.code, length_data.data(), lp.data(), &two, false);
    rs::EncodeParity(ws.code, data.data(), pp.data(), lengths.data(), true);
    const uint16_t base = static_cast<uint16_t>((*block[0])[2] << 8 | (*block[0])[3]);
    std::vector<bytes> out;
    for (uint32_t i = 0; i < kR; ++i) {
        const uint16_t seq = static_cast<uint16_t>(first_sequence + i);
        bytes p = {0x80, 110, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0x00, 0x00, 0x12,
                   0x34};
        p.insert(p.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base),
                           static_cast<uint8_t>(k), static_cast<uint8_t>(kR)});
        p.insert(p.end(), length_parity[i].begin(), length_parity[i].end());
        p.insert(p.end(), parity[i].begin(), parity[i].end());
        out.push_back(std::move(p));
    }
    return out;
}

const Stream& TheStream() {
    static const Stream stream = [] {
        Stream s;
        s.annex_b = media_test::x264_stream(1920, 1080, kFrames, {"--bitrate", "8000", "--keyint", "60"});
        const std::vector<bytes> nals = media_test::split_annex_b(s.annex_b);
        s.frames = nals.size();
        media_test::packetizer pk;
        pk.width = 1920;
        pk.height = 1080;
        pk.timestamp_step = 45000;  // 500 ms apart: pacing shows every frame at once
        std::vector<Packet> all;
        for (size_t f = 0; f < nals.size(); ++f)
            for (bytes& p : pk.frame(nals[f])) all.push_back({std::move(p), static_cast<int>(f)});
        // FEC blocks of k data packets: marked in the frame-information
        // element (protected, first, last), each followed by its parity.
        std::mt19937 rng(12114);
        uint16_t parity_sequence = 40000;
        for (size_t first = 0; first < all.size(); first += kK) {
            const size_t n = std::min<size_t>(kK, all.size() - first);
            std::vector<bytes*> block;
            for (size_t i = 0; i < n; ++i) {
                bytes& p = all[first + i].data;
                p[17] = static_cast<uint8_t>(p[17] | 0x80 | (i == 0 ? 0x08 : 0) | (i + 1 == n ? 0x04 : 0));
                block.push_back(&p);
            }
            std::vector<Packet> group(all.begin() + static_cast<std::ptrdiff_t>(first),
                                      all.begin() + static_cast<std::ptrdiff_t>(first + n));
            for (bytes& p : Parity(block, parity_sequence)) group.push_back({std::move(p), -1});
            parity_sequence = static_cast<uint16_t>(parity_sequence + kR);
            for (Packet& p : group) {
                ++s.total;
                if (rng() % 100 < 5) continue;  // lost
                s.sent.push_back(std::move(p));
            }
        }
        return s;
    }();
    return stream;
}

// ------------------------------------------------------------ the channel

class InstantDecoder final : public Orrery::IDSFrameDecoder {
public:
    bool Init(int32_t, Orrery::IDSDecoderSink*) override { return true; }
    void Uninit() override {}
    bool Decode(const Orrery::ShareFrameRecord& f, Orrery::IContainer** out, bool* key_needed, uint32_t*,
                uint32_t*) override {
        *key_needed = false;
        Orrery::com_ptr<Orrery::CContainer> c(new Orrery::CContainer);
        c->SetInt32(Orrery::key::as_sequence, f.frame_number);
        *out = c.detach();
        return true;
    }
    bool CheckReference(const Orrery::ShareFrameRecord& f) override { return f.data != nullptr; }
    bool GetReferenceState(uint16_t* last_good) override {
        *last_good = 0;
        return false;
    }
    bool GetDecodeState(uint8_t*, uint16_t*) override { return false; }
};
std::unique_ptr<Orrery::IDSFrameDecoder> MakeDecoder() { return std::make_unique<InstantDecoder>(); }

// The AS pin's far end: the delivery time of each frame number.
class TimingInput final : public Orrery::CKplUnknown, public Orrery::IASInput {
public:
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override {
        if (out == nullptr) return Orrery::err::null_out;
        if (iid == Orrery::IID_IASInput) return Answer(static_cast<Orrery::IASInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    Orrery::ErrorCode ReceiveCursorData(Orrery::IContainer*) override { return Orrery::err::ok; }
    Orrery::ErrorCode ReceiveASData(Orrery::IContainer* frame) override {
        int32_t number = -1;
        frame->GetInt32(Orrery::key::as_sequence, &number);
        const auto now = clock_type::now();
        std::lock_guard<std::mutex> g(m);
        delivered[number] = now;
        cv.notify_all();
        return Orrery::err::ok;
    }
    bool WaitFor(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return delivered.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::map<int32_t, clock_type::time_point> delivered;
};

class NoTransport final : public Orrery::IRtpTransport {
public:
    int32_t SendRtp(const void*, uint32_t, uint32_t) override { return 0; }
    int32_t SendRtcp(const void*, uint32_t, uint32_t, int32_t, int32_t) override { return 0; }
};

class QuietObserver final : public Orrery::IDSRecvChannelObserver_RealTime {
public:
    int32_t OnRefreshRequest(uint8_t, uint16_t, uint16_t, uint8_t) override { return 0; }
    int32_t OnFrameRendered(uint64_t) override { return 0; }
    int32_t OnDecoderEvent(const char*, uint32_t) override { return 0; }
    int32_t Reserved() override { return 0; }
};

// A DS session with its receive channel for SSRC 4660, FEC on payload type
// 110, the timing input on its pin.
struct Path {
    NoTransport transport;
    QuietObserver observer;
    Orrery::com_ptr<Orrery::IDSSession> session;
    Orrery::com_ptr<Orrery::IDSRecvChannel> channel;
    Orrery::com_ptr<TimingInput> input;
    bool ok = false;

    Path() {
        Orrery::SetDSFrameDecoderFactory(&MakeDecoder);
        Orrery::GContent* content = Orrery::CContent::Instance(0);
        if (content == nullptr || content->Init() != Orrery::err::ok) return;
        Orrery::InstallDSRecvChannel();
        Orrery::CreateArgs args;
        args.pointers[0] = static_cast<Orrery::IRtpTransport*>(&transport);
        if (content->CreateElement(Orrery::FactorySlot::DSSession, args, Orrery::IID_IDSSession,
                                   session.put_void()) != Orrery::err::ok)
            return;
        if (session->CreateRecvChannel(4660, 0, &observer, channel.put()) != Orrery::err::ok) return;
        channel->SetFec(2, 110);
        input.attach(new TimingInput);
        input->AddRef();
        ok = channel->Connect(input.get()) == Orrery::err::ok;
    }
    ~Path() {
        if (channel) channel->Disconnect();
        channel.reset();
        session.reset();
        Orrery::CContent::Instance(0)->Uninit();
        Orrery::SetDSFrameDecoderFactory(nullptr);
    }
};

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The frames the stream can deliver: those that lost nothing, or whose
// blocks kept k packets, are not known here; the wait ends when delivery
// stalls.
size_t WaitDelivered(TimingInput& input, size_t expected) {
    size_t seen = 0;
    for (;;) {
        input.WaitFor(expected, std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> g(input.m);
        if (input.delivered.size() == seen || input.delivered.size() >= expected) return input.delivered.size();
        seen = input.delivered.size();
    }
}

void BM_ReceivePathBurst(benchmark::State& state) {
    const Stream& s = TheStream();
    if (s.sent.empty()) {
        state.SkipWithError("x264 gave no stream");
        return;
    }
    double packets = 0, cpu = 0, wall = 0, frames = 0;
    for (auto _ : state) {
        Path path;
        if (!path.ok) {
            state.SkipWithError("no receive channel");
            break;
        }
        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        const auto t0 = clock_type::now();
        for (const Packet& p : s.sent)
            path.channel->InputPacket(p.data.data(), static_cast<uint32_t>(p.data.size()), 0);
        frames += static_cast<double>(WaitDelivered(*path.input, s.frames));
        cpu += CpuSeconds(RUSAGE_SELF) - cpu0;
        // Up to the last delivery (the wait for frames lost beyond repair not counted).
        auto t1 = t0;
        {
            std::lock_guard<std::mutex> g(path.input->m);
            for (const auto& [frame, at] : path.input->delivered) t1 = std::max(t1, at);
        }
        wall += std::chrono::duration<double>(t1 - t0).count();
        packets += static_cast<double>(s.sent.size());
    }
    state.counters["packets_per_second"] = packets / wall;
    state.counters["cpu_ns_per_packet"] = cpu / packets * 1e9;
    state.counters["frames_delivered"] = frames / static_cast<double>(state.iterations());
    state.counters["frames_sent"] = static_cast<double>(s.frames);
}
BENCHMARK(BM_ReceivePathBurst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceivePathLatency(benchmark::State& state) {
    const Stream& s = TheStream();
    if (s.sent.empty()) {
        state.SkipWithError("x264 gave no stream");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        Path path;
        if (!path.ok) {
            state.SkipWithError("no receive channel");
            break;
        }
        std::map<int, clock_type::time_point> last_packet;
        const auto start = clock_type::now();
        int current = 0;
        for (const Packet& p : s.sent) {
            if (p.frame > current) {
                current = p.frame;
                std::this_thread::sleep_until(start + std::chrono::microseconds(33333) * current);
            }
            path.channel->InputPacket(p.data.data(), static_cast<uint32_t>(p.data.size()), 0);
            if (p.frame >= 0) last_packet[p.frame] = clock_type::now();
        }
        WaitDelivered(*path.input, s.frames);
        std::lock_guard<std::mutex> g(path.input->m);
        for (const auto& [frame, at] : path.input->delivered) {
            const auto it = last_packet.find(frame);
            if (it != last_packet.end() && at >= it->second)
                latencies.push_back(std::chrono::duration<double, std::micro>(at - it->second).count());
        }
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["frames_measured"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_ReceivePathLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegCopyPeer(benchmark::State& state) {
    const Stream& s = TheStream();
    if (s.sent.empty()) {
        state.SkipWithError("x264 gave no stream");
        return;
    }
    double cpu = 0, packets = 0;
    size_t pictures = 0;
    for (auto _ : state) {
        const double cpu0 = CpuSeconds(RUSAGE_THREAD);
        const auto units = bench_peers::SplitH264Packets(s.annex_b.data(), s.annex_b.size());
        pictures = units.size();
        benchmark::DoNotOptimize(units.data());
        cpu += CpuSeconds(RUSAGE_THREAD) - cpu0;
        packets += static_cast<double>(s.sent.size());
    }
    if (pictures == 0) state.SkipWithError("libavcodec's parser found no picture");
    if (packets > 0) state.counters["cpu_ns_per_packet"] = cpu / packets * 1e9;
    state.counters["pictures"] = static_cast<double>(pictures);
}
BENCHMARK(BM_FfmpegCopyPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
