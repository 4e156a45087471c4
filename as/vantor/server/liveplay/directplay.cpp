/*
 * Takes packets from the caller, makes sure a decoder of the packet's type is in place, and passes
 * the bytes on to the audio or video sink as a borrowed AVPacket inside a liveplay_record. open
 * must have made the matching sink first, or the push is refused. Decoders are made lazily by the
 * first packet of a type and replaced when the type changes. Pictures take a detour through the
 * file cache, which can store them, supply them later by name, or both.
 */
#include "as/vantor/server/liveplay/directplay.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ns_liveplay {
namespace {

// A packet over the caller's bytes (not owned): the sinks copy what they keep,
// with FFmpeg's zeroed input padding behind it.
struct borrowed_packet {
    AVPacket* packet = av_packet_alloc();
    // The packet's buf is never set, so this frees the AVPacket itself and leaves the caller's
    // bytes alone.
    ~borrowed_packet() { av_packet_free(&packet); }
    bool fill(const uint8_t* data, int32_t size) {
        if (packet == nullptr || size < 0 || (size > 0 && data == nullptr)) return false;
        packet->data = const_cast<uint8_t*>(data);
        packet->size = size;
        return true;
    }
};

}  // namespace

int32_t directplay_t::open(const liveplay_open_params& params) {
    int32_t result = 0;
    if (params.mode == 0 || params.mode == 2) {
        // An existing video sink is kept as it is: params.targets is read here only when the sink
        // is made, and later changes go through set_option.
        if (!video_) {
            video_.reset(new (std::nothrow) video_sink_t());
            if (!video_) return liveplay_rc::no_object;
            result = video_->open(params.targets);
            if (result < 0) return result;
        }
    }
    if (params.mode == 0 || params.mode == 1) {
        if (audio_) {
            audio_->flush();
        } else {
            audio_.reset(new (std::nothrow) audio_direct_sink_t(params.data_sink));
            if (!audio_) return liveplay_rc::no_object;
            result = audio_->start_engine();
            if (result < 0) return result;
            result = audio_->start(params.channels, params.sample_rate);
            if (result < 0) return result;
        }
        audio_config_.channels = params.channels;
        const liveplay_alac_config& a = params.alac_config;
        // The array carries no names, so a value's position is its meaning to whoever reads
        // audio_config::alac. It has to be filled before the first audio packet, because
        // switch_decoder hands audio_config_ to the new decoder's open.
        const int32_t values[11] = {a.frame_length,       a.compatible_version, a.bit_depth, a.pb,
                                    a.mb,                 a.kb,                 a.channels,  a.max_run,
                                    a.max_frame_bytes,    a.average_bit_rate,   a.sample_rate};
        std::memcpy(audio_config_.alac, values, sizeof values);
    }
    // Audio and video may be opened by separate calls (modes 1 and 2), so the link is made by
    // whichever call completes the pair. The audio sink gets a plain pointer; video_ stays the
    // owner.
    if (audio_ && video_) audio_->set_video_sink(video_.get());
    return result;
}

// Puts a decoder of the given type into field, or keeps the one already there. If making or
// opening the new one fails, field stays empty and the next packet tries again.
int32_t directplay_t::switch_decoder(std::shared_ptr<decoder_base_t>& field, int32_t type, path p, bool* created) {
    *created = false;
    if (field && field->get_type() == type) return 0;
    if (field) {
        // The sink lets go of the old decoder before the field does; the video sink finds it by
        // type, which must be read while field still holds it.
        if (p == path::audio && audio_) audio_->set_decoder(nullptr);
        if (p != path::audio && video_) video_->remove_decoder(field->get_type());
        field.reset();
    }
    std::shared_ptr<decoder_base_t> made;
    if (decoder_create(type, &made) != 0) return liveplay_rc::no_object;
    // The untyped parameter means the audio configuration on the audio path and the codec opening
    // mutex on the other two. The receiving open casts it without a check, so the two must not be
    // mixed up.
    const int32_t opened =
        p == path::audio ? made->open(type, &audio_config_) : made->open(type, static_cast<void*>(&decoder_lock_));
    if (opened != 0) return opened;
    field = made;
    *created = true;
    if (p == path::audio) {
        if (audio_) audio_->set_decoder(made);
    } else if (video_) {
        video_->add_decoder(made);
        if (p == path::picture) cache_.ensure_folder();
    }
    return 0;
}

int32_t directplay_t::push(const liveplay_packet& packet) {
    // Tested before the video range, which would otherwise take pictures too, their type being
    // above 256.
    if (packet.type == liveplay_jpeg) return push_picture(packet);
    if (packet.type >= 256) return push_video(packet);
    if (packet.type >= 1 && packet.type <= 255) return push_audio(packet);
    return liveplay_rc::unsupported;
}

int32_t directplay_t::push_audio(const liveplay_packet& packet) {
    if (!audio_) return liveplay_rc::missing;
    bool created = false;
    const int32_t s = switch_decoder(audio_decoder_, packet.type, path::audio, &created);
    if (s != 0) return s;
    if (packet.info == nullptr) return liveplay_rc::missing;
    borrowed_packet p;
    if (!p.fill(packet.payload, packet.payload_length)) return liveplay_rc::no_memory;
    p.packet->pts = packet.info->time;
    // AVPacket has no field for a sequence number, so pos carries it to the sink.
    p.packet->pos = int64_t(packet.info->sequence);
    // Marks the first packet that follows a change of decoder.
    if (created) p.packet->flags |= AV_PKT_FLAG_KEY;
    liveplay_record record;
    record.type = packet.type;
    record.data.packet = p.packet;
    return audio_->push(record);
}

int32_t directplay_t::push_video(const liveplay_packet& packet) {
    if (!video_) return liveplay_rc::missing;
    bool created = false;
    const int32_t s = switch_decoder(video_decoder_, packet.type, path::video, &created);
    if (s != 0) return s;
    if (packet.info == nullptr) return liveplay_rc::missing;
    borrowed_packet p;
    if (!p.fill(packet.payload, packet.payload_length)) return liveplay_rc::no_memory;
    p.packet->pts = packet.info->time;
    liveplay_record record;
    record.type = packet.type;
    record.rotation = packet.rotation;
    record.info_length = sizeof stream_info_;
    // ff_videodec_t::decode refuses a record whose info is null.
    record.info = &stream_info_;
    record.data.packet = p.packet;
    return video_->push(record);
}

// Bit 0 of info->flags stores the picture and bit 1 shows it. Flags 1 only fills the cache, flags
// 2 without a payload shows the cached file of that name, and flags 3 with a payload stores it and
// shows the same bytes without reading them back.
int32_t directplay_t::push_picture(const liveplay_packet& packet) {
    if (!video_) return liveplay_rc::missing;
    bool created = false;
    const int32_t s = switch_decoder(picture_decoder_, packet.type, path::picture, &created);
    if (s != 0) return s;
    const liveplay_packet_info* info = packet.info;
    if (info == nullptr) return liveplay_rc::missing;
    const std::string name = info->name ? std::string(info->name) : std::string();
    int32_t result = 0;
    if (info->flags & 1) {
        // A length without bytes is refused rather than read from nowhere.
        if (name.empty() || (packet.payload == nullptr && packet.payload_length > 0)) return liveplay_rc::missing;
        result = cache_.store(name, packet.payload, size_t(packet.payload_length > 0 ? packet.payload_length : 0),
                              info->flags);
        if (result < 0) return result;
    }
    if (!(info->flags & 2)) return result;
    const uint8_t* data = packet.payload;
    int32_t size = packet.payload_length;
    // Declared at this level because the borrowed packet points into it until the sink's push has
    // returned.
    std::vector<uint8_t> loaded;
    if (data == nullptr) {
        if (name.empty()) return liveplay_rc::missing;
        const int32_t r = cache_.load(name, &loaded);
        if (r < 0) return r;
        data = loaded.data();
        size = int32_t(loaded.size());
    }
    if (!name.empty()) cache_.touch(name, info->flags);
    borrowed_packet p;
    if (!p.fill(data, size)) return liveplay_rc::no_memory;
    p.packet->pts = 0;
    liveplay_record record;
    record.type = liveplay_jpeg;
    record.info_length = sizeof stream_info_;
    record.info = &stream_info_;
    record.data.packet = p.packet;
    return video_->push(record);
}

// Audio goes first because its sink holds a plain pointer to the video sink. Member destruction
// alone would run the other way round, so the destructor calls this. Closing twice is harmless,
// and open can build new sinks afterwards.
int32_t directplay_t::close() {
    audio_.reset();
    audio_decoder_.reset();
    video_.reset();
    video_decoder_.reset();
    picture_decoder_.reset();
    cache_.clear();
    return 0;
}

// The option decides what argument points to, so a wrong pairing is read as the wrong type. A null
// argument, an unknown option or an absent sink counts as success and changes nothing.
int32_t directplay_t::set_option(int32_t type, const void* argument) {
    if (argument == nullptr) return 0;
    switch (type) {
        case liveplay_opt_volume:
            if (audio_) audio_->set_volume(*static_cast<const int32_t*>(argument));
            return 0;
        // Adding and removing are the same operation here: the list is handed whole to
        // set_targets.
        case liveplay_opt_add_output:
        case liveplay_opt_remove_output:
            return video_ ? video_->set_targets(*static_cast<const liveplay_target_list*>(argument)) : 0;
        case liveplay_opt_cache_folder:
            cache_.set_folder(static_cast<const char*>(argument));
            return 0;
        case liveplay_opt_flush:
            if (audio_) audio_->set_flag(static_cast<const liveplay_packet_info*>(argument)->sequence);
            return 0;
        case liveplay_opt_output_device:
            if (audio_) audio_->set_output_device(*static_cast<const int32_t*>(argument));
            return 0;
        default: return 0;
    }
}

}  // namespace ns_liveplay
