/*
 * Feeds queued RTP audio packets to a playback engine and derives from its playout position a time
 * reference for a clock sink. Packets and sender reports arrive through queue_packet and
 * sender_reports and are stored under one process-wide lock; PullPackets drains them into the
 * engine. The latest report ties RTP time to NTP time, which gives each packet its playout time.
 * Once reports have been known long enough, each pull also tracks the output level and tells the
 * sink whether audio is present. Packets are accepted only while the path is running, so start
 * comes first.
 */
#include "as/vantor/asproxy/proxy/asproxy_audio_path.h"

#include "as/vantor/asproxy/media/playout_pacing.h"
#include "as/vantor/asproxy/media/rtcp_packet.h"
#include "as/vantor/asproxy/media/rtp_packet.h"
#include "orrery/orrery/source/core/rtcp_callback.h"

#include "common/platform/util/h/platform_util.h"

namespace {

// The process-wide audio lock over every connection's queue and report fields.
std::mutex& audio_lock() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static std::mutex lock;
    return lock;
}

// Limits for track_level: the least time between counted sound steps, the quiet time that resets
// the count, the quiet time that means no audio, and the count that must be exceeded for audio to
// return.
constexpr uint32_t k_level_step_ms = 300;
constexpr uint32_t k_level_reset_ms = 700;
constexpr uint32_t k_silence_ms = 3000;
constexpr uint32_t k_sound_steps = 5;

}  // namespace

uint64_t asproxy_ms_to_ntp(uint64_t ms) {
    // One millisecond is 2^32 / 1000 = 4294967.296 NTP units. The whole part is multiplied exactly
    // and only the fraction goes through double: 1000 ms gives 4294967000 + 296 = 4294967296, one
    // second.
    return ms * 4294967ull + static_cast<uint64_t>(static_cast<double>(ms) * 0.296);
}

bool asproxy_rtp_payload(const uint8_t* packet, size_t length, size_t& offset, size_t& payload_length) {
    // The length must fit 32 bits before it is narrowed, and the packet must pass the check before
    // its header is read. On failure the outputs are left unchanged.
    if (!packet || length > UINT32_MAX || !rtp_packet_check(packet, static_cast<uint32_t>(length))) return false;
    offset = rtp_get_header_size(packet);
    payload_length = rtp_get_payload_size(packet, static_cast<uint32_t>(length));
    return true;
}

asproxy_audio_path::asproxy_audio_path(pcm_observer observer, engine_factory make, engine_disposer dispose)
    : observer_(std::move(observer)), make_(std::move(make)), dispose_(std::move(dispose)) {
    // Empty functions are replaced by defaults, so start and stop can call them without a test.
    if (!make_) {
        make_ = [] {
            simpleWren::ISimpleWrenPlayback* engine = nullptr;
            return simpleWren::CreatePlayback(&engine) == 0 ? engine : nullptr;
        };
    }
    if (!dispose_) dispose_ = [](simpleWren::ISimpleWrenPlayback* e) { simpleWren::DestroyPlayback(e); };
}

asproxy_audio_path::~asproxy_audio_path() { stop(); }

bool asproxy_audio_path::start(bool play_locally, bool device_chosen, int32_t device) {
    // A repeated start answers true but keeps the running engine with its first mode and device.
    if (engine_.load(std::memory_order_acquire)) return true;
    play_locally_.store(play_locally, std::memory_order_release);
    simpleWren::ISimpleWrenPlayback* engine = make_();
    if (!engine) return false;
    engine->Init(this, !play_locally, true);
    engine->SetCodecMode(1);
    engine->SetDelayBounds(asproxy_audio_min_delay_ms, asproxy_audio_max_delay_ms);
    if (device_chosen) engine->SetOutputDevice(device);
    // Published after the setup but before playing starts, because PullPackets gives up while this
    // pointer is null.
    engine_.store(engine, std::memory_order_release);
    engine->StartPlaying();
    return true;
}

void asproxy_audio_path::stop() {
    simpleWren::ISimpleWrenPlayback* engine = engine_.load(std::memory_order_acquire);
    if (!engine) return;
    // Playback is stopped and terminated before the pointer is cleared and the engine disposed of,
    // since PullPackets works with the pointer it loaded for its whole run.
    engine->StopPlaying();
    engine->Terminate();
    engine_.store(nullptr, std::memory_order_release);
    dispose_(engine);
    std::lock_guard<std::mutex> g(audio_lock());
    queue_.clear();
}

void asproxy_audio_path::set_output_device(int32_t device) {
    if (auto* engine = engine_.load(std::memory_order_acquire)) engine->SetOutputDevice(device);
}

void asproxy_audio_path::queue_packet(const uint8_t* packet, size_t length) {
    if (!running() || !packet || length == 0 || length > asproxy_audio_max_packet) return;
    // Copied before the lock is taken, to keep the time under the process-wide lock short.
    std::vector<uint8_t> copy(packet, packet + length);
    std::lock_guard<std::mutex> g(audio_lock());
    // A full queue loses its oldest packet, so the newest audio is kept.
    if (queue_.size() >= asproxy_audio_queue_limit) queue_.pop_front();
    queue_.push_back(std::move(copy));
}

void asproxy_audio_path::sender_reports(const uint8_t* data, size_t length) {
    if (!running() || !data) return;
    if (length > UINT32_MAX) return;
    // Every sender report of the compound, each piece checked first.
    Orrery::ForEachRtcpPiece(data, static_cast<uint32_t>(length), [this](const uint8_t* p, uint32_t size) {
        if (!rtcp_packet_check(p, size) || !rtcp_is_sr(p)) return;
        rtcp_sender_info info{};
        rtcp_parse_sr_info(p, &info);
        std::lock_guard<std::mutex> g(audio_lock());
        // Only the first report sets the tick that the sync delay counts from; the time pair below
        // is replaced by every report.
        if (!report_.seen) report_.first_tick = kpl::get_ticks();
        report_.seen = true;
        report_.rtp_time = info.rtp_timestamp;
        report_.ntp_time = info.ntp_timestamp;
    });
}

size_t asproxy_audio_path::queued() {
    std::lock_guard<std::mutex> g(audio_lock());
    return queue_.size();
}

// Every path answers -1; packets reach the engine through InsertPacketEx, not through the result.
int asproxy_audio_path::PullPackets() {
    simpleWren::ISimpleWrenPlayback* engine = engine_.load(std::memory_order_acquire);
    if (!engine) return -1;
    for (;;) {
        std::vector<uint8_t> packet;
        report_fields report;
        {
            // Held only to take one packet and copy the report, so the engine calls below run
            // without the lock.
            std::lock_guard<std::mutex> g(audio_lock());
            if (queue_.empty()) break;
            packet = std::move(queue_.front());
            queue_.pop_front();
            report = report_;
        }
        size_t offset = 0, payload = 0;
        if (!asproxy_rtp_payload(packet.data(), packet.size(), offset, payload)) continue;
        const uint32_t stamp = rtp_get_timestamp(packet.data());
        const int payload_type = rtp_get_payload_type(packet.data());
        uint64_t playout = 0;
        if (report.seen) {
            // Sync readiness is tested only while a packet is being handled, and this function
            // never takes it back.
            if (!sync_ready_ && kpl::get_ticks() - report.first_tick > asproxy_audio_sync_after_ms) sync_ready_ = true;
            // The signed difference survives timestamp wrap: stamp 100 against report 4294967200
            // gives 196 samples. A packet older than the report gives a negative count.
            const int32_t samples = static_cast<int32_t>(stamp - report.rtp_time);
            engine->PacketTimeToMs(Orrery::NtpToMs(report.ntp_time), samples, payload_type, &playout);
        }
        engine->InsertPacketEx(rtp_get_sequence(packet.data()), playout, payload_type, packet.data() + offset,
                               static_cast<uint32_t>(payload), 0);
    }
    if (!sync_ready_) return -1;
    asproxy_audio_clock_sink* sink = clock_sink_.load(std::memory_order_acquire);
    track_level(engine, sink);
    uint64_t position = ~uint64_t{0};
    if (engine->GetPlayoutPosition(&position) < 0) return -1;
    if (sink) sink->SetTimeReference(asproxy_ms_to_ntp(position));
    return -1;
}

// Switches between present and absent with hysteresis. After a long silence the first sound counts
// at once because the tick is old, and five more steps need over 300 ms each, so sound must last
// more than 1500 ms to count as present again.
void asproxy_audio_path::track_level(simpleWren::ISimpleWrenPlayback* engine, asproxy_audio_clock_sink* sink) {
    int32_t level = 0;
    engine->GetOutputLevel(&level);
    const uint32_t now = kpl::get_ticks();
    // A zero tick marks the first call, which tells the sink the current mode. Starting the count
    // at 3 means three more steps are enough to pass the limit of five.
    if (level_tick_ == 0) {
        level_tick_ = now;
        sound_counter_ = 3;
        if (sink) sink->SetPacingMode(audio_absent_ ? 1 : 0);
    }
    if (level != 0) {
        if (now - level_tick_ > k_level_step_ms) {
            ++sound_counter_;
            level_tick_ = now;
        }
    } else if (sound_counter_ != 0 && now - level_tick_ > k_level_reset_ms) {
        sound_counter_ = 0;
    }
    // The tick moves only on a counted sound step, so this measures the time since the last one.
    if (!audio_absent_ && now - level_tick_ > k_silence_ms) {
        audio_absent_ = true;
        if (sink) sink->SetPacingMode(1);
    }
    if (audio_absent_ && sound_counter_ > k_sound_steps) {
        audio_absent_ = false;
        if (sink) sink->SetPacingMode(0);
    }
}

int asproxy_audio_path::OnPlayoutPcm(int sampleRate, int channels, int bitsPerSample, const int16_t* pcm, int bytes) {
    // Samples go to the observer only when they are not played locally, and the byte count is
    // known to be positive before it is cast to unsigned.
    if (!play_locally_.load(std::memory_order_acquire) && observer_ && pcm && bytes > 0)
        observer_(static_cast<uint32_t>(sampleRate), static_cast<uint32_t>(channels),
                  static_cast<uint32_t>(bitsPerSample), reinterpret_cast<const uint8_t*>(pcm),
                  static_cast<uint32_t>(bytes));
    return 0;
}
