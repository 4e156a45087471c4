#include "as/vantor/server/liveplay/audio_sink.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/video_sink.h"

namespace ns_liveplay {
namespace {

std::mutex g_factory_lock;
audio_engine_factory& engine_factory() {
    static audio_engine_factory f{&simpleWren::CreatePlayback, &simpleWren::DestroyPlayback};
    return f;
}

void free_packet(AVPacket* p) { av_packet_free(&p); }

}  // namespace

void set_audio_engine_factory(const audio_engine_factory& factory) {
    std::lock_guard<std::mutex> hold(g_factory_lock);
    engine_factory() = factory.create ? factory
                                      : audio_engine_factory{&simpleWren::CreatePlayback, &simpleWren::DestroyPlayback};
}

// The ring is allocated once, before any thread can see the sink.
audio_direct_sink_t::audio_direct_sink_t(liveplay_data_it* host) : host_(host), queue_(kAudioRingEntries) {}

audio_direct_sink_t::~audio_direct_sink_t() {
    stop();
    drop_queue();
    drop_lent();
}

int32_t audio_direct_sink_t::start_engine() {
    stop();
    {
        std::lock_guard<std::mutex> hold(g_factory_lock);
        factory_ = engine_factory();
    }
    simpleWren::ISimpleWrenPlayback* engine = nullptr;
    if (factory_.create) factory_.create(&engine);
    if (engine == nullptr) return liveplay_rc::no_engine;
    engine_ = engine;
    started_ = false;
    return 0;
}

int32_t audio_direct_sink_t::start(int32_t channels, int32_t sample_rate) {
    if (engine_ == nullptr) return liveplay_rc::missing;
    if (started_) return 0;
    engine_->Init(this, host_ != nullptr, true);
    engine_->SetDelayBounds(0, 1000);
    simpleWren::CodecDescriptor codec;
    codec.decode = &audio_direct_sink_t::decode_fn;
    codec.decodeWithType = &audio_direct_sink_t::decode_with_type_fn;
    codec.instance = this;
    codec.sampleRate = sample_rate;
    codec.channels = channels;
    codec.payloadType = kAudioPayloadType;
    engine_->RegisterCodec(&codec);
    engine_->SetCodecFormat(kAudioPayloadType, sample_rate, channels);
    const int res = engine_->StartPlaying();
    started_ = true;
    return res < 0 ? liveplay_rc::engine_base - res : res;
}

void audio_direct_sink_t::stop() {
    if (engine_ == nullptr) return;
    engine_->StopPlaying();
    engine_->Terminate();
    if (factory_.destroy) factory_.destroy(engine_);
    engine_ = nullptr;
    started_ = false;
    // The engine is gone: nothing will decode what it held.
    drop_lent();
}

void audio_direct_sink_t::drop_queue() {
    std::lock_guard<std::mutex> hold(queue_lock_);
    liveplay_record record;
    while (queue_.pop(record) == 0) free_packet(record.data.packet);
}

void audio_direct_sink_t::drop_lent() {
    std::lock_guard<std::mutex> hold(lent_lock_);
    for (auto& [id, p] : lent_) free_packet(p);
    lent_.clear();
}

void audio_direct_sink_t::flush() {
    drop_queue();
    if (engine_ != nullptr) engine_->ResetBuffer(false);
}

int32_t audio_direct_sink_t::push(const liveplay_record& record) {
    const AVPacket* source = record.data.packet;
    if (source == nullptr) return liveplay_rc::missing;
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr) return liveplay_rc::no_object;
    // The copy's buffer carries FFmpeg's zeroed input padding behind the bytes.
    if (av_new_packet(copy, source->size > 0 ? source->size : 0) < 0) {
        free_packet(copy);
        return liveplay_rc::no_memory;
    }
    if (source->size > 0) std::memcpy(copy->data, source->data, size_t(source->size));
    copy->pts = source->pts;
    copy->dts = source->dts;
    copy->pos = source->pos;
    copy->flags = source->flags;
    liveplay_record entry;
    entry.type = record.type;
    entry.sample_width = record.sample_width;
    entry.data.packet = copy;
    if (queue_.push(entry) != 0) {
        free_packet(copy);
        return liveplay_rc::overflow;
    }
    return 0;
}

void audio_direct_sink_t::set_volume(int32_t volume) {
    if (engine_ != nullptr) engine_->SetVolume(uint32_t(volume));
}

void audio_direct_sink_t::set_flag(int32_t sequence) {
    if (engine_ != nullptr) engine_->SetLastSequenceNumber(uint16_t(sequence));
}

void audio_direct_sink_t::set_output_device(int32_t index) {
    if (engine_ != nullptr) engine_->SetOutputDevice(index);
}

void audio_direct_sink_t::set_decoder(std::shared_ptr<decoder_base_t> decoder) {
    std::lock_guard<std::mutex> hold(decoder_lock_);
    decoder_ = std::move(decoder);
}

int audio_direct_sink_t::PullPackets() {
    bool have_decoder;
    {
        std::lock_guard<std::mutex> hold(decoder_lock_);
        have_decoder = decoder_ != nullptr;
    }
    if (engine_ == nullptr || !have_decoder) return liveplay_rc::missing;
    empty_.store(false, std::memory_order_release);
    for (;;) {
        liveplay_record record;
        bool got = false;
        {
            std::lock_guard<std::mutex> hold(queue_lock_);
            got = queue_.pop(record) == 0;
        }
        if (!got) {
            empty_.store(true, std::memory_order_release);
            report_position();
            return liveplay_rc::overflow;
        }
        AVPacket* packet = record.data.packet;
        if (packet->flags & AV_PKT_FLAG_KEY) {
            engine_->ResetBuffer(false);
            packet->flags &= ~AV_PKT_FLAG_KEY;
        }
        uint32_t id;
        {
            std::lock_guard<std::mutex> hold(lent_lock_);
            id = next_id_++;
            if (id == 0) id = next_id_++;
            lent_[id] = packet;
            // Records the engine dropped without decoding are reclaimed here.
            while (lent_.size() > kMaxLentPackets) {
                free_packet(lent_.begin()->second);
                lent_.erase(lent_.begin());
            }
        }
        // The engine keeps the record's bytes; the packet stays here, named by its id.
        liveplay_record stored = record;
        stored.data.packet = nullptr;
        stored.data.bytes = int32_t(id);
        const int res = engine_->InsertPacket(uint16_t(packet->pos), int32_t(packet->pts), kAudioPayloadType,
                                              reinterpret_cast<const uint8_t*>(&stored), sizeof stored, 0);
        if (res < 0) {
            std::lock_guard<std::mutex> hold(lent_lock_);
            const auto it = lent_.find(id);
            if (it != lent_.end()) {
                free_packet(it->second);
                lent_.erase(it);
            }
        }
        if (res == -3) continue;
        report_position();
        return res < 0 ? liveplay_rc::engine_base - res : res;
    }
}

int audio_direct_sink_t::ReleasePacket(void* packet) {
    if (packet == nullptr) return liveplay_rc::missing;
    liveplay_record record;
    std::memcpy(&record, packet, sizeof record);
    std::lock_guard<std::mutex> hold(lent_lock_);
    const auto it = lent_.find(uint32_t(record.data.bytes));
    if (it != lent_.end()) {
        free_packet(it->second);
        lent_.erase(it);
    }
    return 0;
}

int audio_direct_sink_t::OnDeviceError(int /*code*/) { return 0; }

int audio_direct_sink_t::OnPlayoutPcm(int sample_rate, int channels, int bits, const int16_t* pcm, int bytes) {
    if (host_ == nullptr) return liveplay_rc::missing;
    liveplay_audio_data data;
    data.sample_rate = sample_rate;
    data.channels = channels;
    data.bits_per_sample = bits;
    data.bytes = bytes;
    data.pcm = pcm;
    return host_->on_audio_data(data);
}

void audio_direct_sink_t::report_position() {
    int32_t position = -1;
    if (engine_->GetPlayoutPosition32(&position) != 0 || position <= 0) return;
    if (video_sink_t* video = video_sink_.load(std::memory_order_acquire)) video->sync(position);
}

int audio_direct_sink_t::decode(const uint8_t* bytes, int16_t* pcm, int capacity) {
    liveplay_record record;
    std::memcpy(&record, bytes, sizeof record);
    AVPacket* packet = nullptr;
    {
        std::lock_guard<std::mutex> hold(lent_lock_);
        const auto it = lent_.find(uint32_t(record.data.bytes));
        if (it == lent_.end()) return liveplay_rc::missing;
        packet = it->second;
        lent_.erase(it);
    }
    std::shared_ptr<decoder_base_t> decoder;
    {
        std::lock_guard<std::mutex> hold(decoder_lock_);
        decoder = decoder_;
    }
    int res = liveplay_rc::missing;
    liveplay_record out;
    if (decoder) {
        liveplay_record in;
        in.type = record.type;
        in.sample_width = record.sample_width;
        in.data.packet = packet;
        out.data.pcm = pcm;
        out.data.bytes = capacity * 2;
        res = decoder->decode(in, out);
    }
    free_packet(packet);
    return res < 0 ? res : out.data.bytes / 2;
}

int audio_direct_sink_t::decode_fn(void* instance, const uint8_t* record, int /*length*/, int16_t* pcm,
                                   int capacity) {
    if (instance == nullptr || record == nullptr || pcm == nullptr) return liveplay_rc::missing;
    return static_cast<audio_direct_sink_t*>(instance)->decode(record, pcm, capacity);
}

int audio_direct_sink_t::decode_with_type_fn(void* instance, const uint8_t* record, int16_t /*length*/,
                                             int16_t* pcm, int16_t* speech_type) {
    if (speech_type != nullptr) *speech_type = 1;
    if (instance == nullptr || record == nullptr || pcm == nullptr) return liveplay_rc::missing;
    return static_cast<audio_direct_sink_t*>(instance)->decode(record, pcm, 9600);
}

}  // namespace ns_liveplay
