/*
 * Queues a private copy of each compressed picture in the graph's source and turns it into padded
 * I420 when the source calls back. The record crosses the queue as plain bytes holding a packet
 * pointer: push owns the packet until the source accepts it, then decode_block or ReleaseBlock
 * frees it. Transcode leaves one finished picture in pending_, and Pull hands it on. open must
 * have created the source before push can work, and close lets go of it again.
 */
#include "as/vantor/server/liveplay/video_sink.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/picture_copy.h"
#include "common/platform/util/h/log.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/wiring.h"
#include "orrery/orrery/source/elements/video_elements.h"

namespace ns_liveplay {
namespace {

using namespace Orrery;

void free_record_packet(liveplay_record& record) {
    // Also sets the record's pointer to null; a null packet is accepted.
    av_packet_free(&record.data.packet);
}

int64_t to_ms(int64_t value, const liveplay_stream_info* info) {
    const int64_t num = info && info->time_base_num > 0 ? info->time_base_num : 1;
    const int64_t den = info && info->time_base_den > 0 ? info->time_base_den : 1000;
    // Rounds to the nearest millisecond by adding half a unit before dividing: 3000 ticks of
    // 1/90000 give 6090000 / 180000 = 33. With the default 1/1000 a value comes out unchanged.
    return (num * value * 2000 + den) / (2 * den);
}

}  // namespace

bool is_key_picture(int32_t type, const uint8_t* data, int32_t size) {
    if (type == liveplay_jpeg) return true;
    if (data == nullptr) return false;
    // Stopping three bytes early keeps the header byte after the start code inside the data. A
    // four-byte start code is found too, from its second zero.
    for (int32_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The low five bits of an H.264 NAL header are its type, and 5 is an IDR slice: 0x65 &
            // 0x1F = 5.
            if ((data[i + 3] & 0x1F) == 5) return true;
            // Together with the loop's own step this moves on to the header byte just examined.
            i += 2;
        }
    }
    return false;
}

video_sink_t::~video_sink_t() {
    // The source and any pending buffer are let go before the graph's initialisation is given
    // back.
    close();
    Reset();
    if (framework_) CContent::Instance(0)->Uninit();
}

int32_t video_sink_t::open(liveplay_target_list targets) {
    close();
    if (!source_) {
        RegisterVideoElements();
        GContent* content = CContent::Instance(0);
        // framework_ remembers a successful Init, so reopening does not initialise again and the
        // destructor calls Uninit once at most.
        if (content != nullptr && !framework_) framework_ = content->Init() == err::ok;
        if (content == nullptr || content->CreateVantorVideoSource(this, this, source_.put()) != err::ok || !source_)
            return liveplay_rc::no_engine;
    }
    source_->Start();
    // The list is a copy of the caller's, so the operation can be forced to connect whatever it
    // held.
    targets.operation = 1;
    return set_targets(targets);
}

video_sink_t::counts video_sink_t::get_counts() const {
    counts c;
    c.pushed = pushed_.load(std::memory_order_relaxed);
    c.skipped_for_key = skipped_for_key_.load(std::memory_order_relaxed);
    c.refused = refused_.load(std::memory_order_relaxed);
    c.undecoded = undecoded_.load(std::memory_order_relaxed);
    // Filled only while there is a source, so close has to read the counts before it lets go of
    // it. The counters are loaded one by one and may not match each other while pictures are
    // moving.
    if (source_) source_->GetCounts(&c.source);
    return c;
}

int32_t video_sink_t::close() {
    if (source_) {
        source_->Stop();
        // Where the stream's pictures went, for the memory log: every picture
        // pushed is queued, skipped or refused, every one queued decoded or
        // dropped, every decoded one delivered, replaced or still waiting.
        const counts c = get_counts();
        KPL_LOG_INFO("video_sink_t::close " << kpl::kv("pushed", c.pushed) << kpl::kv("skipped_for_key", c.skipped_for_key)
                     << kpl::kv("refused", c.refused) << kpl::kv("queued", c.source.blocks_queued)
                     << kpl::kv("dropped_with_queue", c.source.blocks_dropped)
                     << kpl::kv("decoded", c.source.blocks_decoded) << kpl::kv("undecoded", c.undecoded)
                     << kpl::kv("pictures", c.source.pictures) << kpl::kv("replaced", c.source.pictures_replaced)
                     << kpl::kv("delivered", c.source.pictures_delivered) << kpl::log_this(this));
        source_ = nullptr;
    }
    targets_.clear();
    waiting_for_key_ = false;
    return 0;
}

int32_t video_sink_t::set_targets(const liveplay_target_list& list) {
    if (list.count < 1 || list.count > 16) return liveplay_rc::overflow;
    // The count is only checked for range; all 16 slots are visited and null ones skipped.
    // Connecting a known target or disconnecting an unknown one does nothing. When a connection
    // fails, the targets connected before it stay connected.
    for (int32_t i = 0; i < 16; ++i) {
        IVideoInput* target = list.targets[i];
        if (target == nullptr) continue;
        const bool known = targets_.count(target) != 0;
        // Through the factory's wiring helper: the source answers as a video
        // tee, so a new target also gets the last picture again.
        if (!known && list.operation == 1) {
            if (!source_ || Failed(WiringHelper().ConnectVideo(source_.get(), target)))
                return liveplay_rc::connect_failed;
            targets_.insert(target);
        } else if (known && list.operation == 0) {
            if (source_) WiringHelper().DisconnectVideo(source_.get(), target);
            targets_.erase(target);
        }
    }
    return 0;
}

int32_t video_sink_t::push(const liveplay_record& record) {
    if (!source_) return liveplay_rc::no_engine;
    const AVPacket* packet = record.data.packet;
    if (packet == nullptr) return liveplay_rc::missing;
    const auto* info = static_cast<const liveplay_stream_info*>(record.info);
    int64_t ms = to_ms(packet->pts, info);
    // A time below 1 ms is replaced by that of the previous push.
    if (ms < 1) ms = last_push_time_;
    pushed_.fetch_add(1, std::memory_order_relaxed);
    if (waiting_for_key_) {
        if (!is_key_picture(record.type, packet->data, packet->size)) {
            skipped_for_key_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        waiting_for_key_ = false;
    }
    // Only the packet gets a copy of its own. info still points at the caller's stream info, which
    // decode_block reads later on the worker, so it must stay valid until then.
    liveplay_record copy = record;
    copy.data.packet = av_packet_alloc();
    if (copy.data.packet == nullptr) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return liveplay_rc::no_object;
    }
    // A copy of its own (with FFmpeg's input padding): nothing of it is shared
    // with the pusher's thread.
    const int r = av_new_packet(copy.data.packet, packet->size > 0 ? packet->size : 0);
    if (r < 0) {
        free_record_packet(copy);
        refused_.fetch_add(1, std::memory_order_relaxed);
        return r;
    }
    if (packet->size > 0) std::memcpy(copy.data.packet->data, packet->data, size_t(packet->size));
    // Brings over the time stamp, duration and flags, which av_new_packet leaves at their
    // defaults.
    av_packet_copy_props(copy.data.packet, packet);
    // Rotation counts quarter turns: 2 becomes 180 degrees, and values outside 1..3 become 0.
    const int32_t angle = record.rotation >= 1 && record.rotation <= 3 ? record.rotation * 90 : 0;
    const ErrorCode res = source_->PushData(&copy, sizeof copy, angle, int32_t(ms));
    if (res != err::ok) {
        // Not queued: the copy is ours to free. A dropped queue waits for a key picture.
        free_record_packet(copy);
        refused_.fetch_add(1, std::memory_order_relaxed);
        // Later pictures may refer to the lost ones, so decoding can only resume at a key picture.
        // Other refusals do not start the wait.
        if (res == err::out_of_memory) waiting_for_key_ = true;
    }
    last_push_time_ = int32_t(ms);
    return res;
}

int32_t video_sink_t::control(int32_t command) {
    if (!source_) return liveplay_rc::missing;
    if (command != 2) source_->Start();
    return 0;
}

std::shared_ptr<decoder_base_t> video_sink_t::find_decoder(int32_t type) {
    std::lock_guard<std::mutex> hold(decoders_lock_);
    const auto it = decoders_.find(type);
    return it == decoders_.end() ? nullptr : it->second;
}

void video_sink_t::add_decoder(std::shared_ptr<decoder_base_t> decoder) {
    if (!decoder) return;
    std::lock_guard<std::mutex> hold(decoders_lock_);
    // std::move is only a cast here, so get_type still reads a live pointer before the assignment
    // empties it.
    decoders_[decoder->get_type()] = std::move(decoder);
}

void video_sink_t::remove_decoder(int32_t type) {
    std::lock_guard<std::mutex> hold(decoders_lock_);
    decoders_.erase(type);
}

void video_sink_t::sync(int32_t position) {
    // The playout thread reads the source without the pipeline lock; it is
    // set before the audio sink learns of this sink and cleared after.
    if (source_) source_->SetSyncReference(position);
}

// Clearing the end time lets a new run of time stamps start low again; otherwise decode_block
// would raise them to the old end.
void video_sink_t::Reset() {
    pending_ = pending_picture{};
    end_time_ = 0;
}

// Frees the packet of a block that is not going to be decoded. A block must go either here or
// through Transcode, since both free the same packet.
int32_t video_sink_t::ReleaseBlock(const void* block, uint32_t length) {
    if (block == nullptr || length != sizeof(liveplay_record)) return err::invalid_argument;
    liveplay_record record;
    std::memcpy(&record, block, sizeof record);
    free_record_packet(record);
    return 0;
}

// Wraps decode_block so that each of its failure returns is counted in one place.
int32_t video_sink_t::Transcode(const void* block, uint32_t length, int32_t /*rotation*/, int32_t /*time_stamp*/,
                                IMemoryBufferAllocator* allocator) {
    const int32_t r = decode_block(block, length, allocator);
    if (r != 0) undecoded_.fetch_add(1, std::memory_order_relaxed);
    return r;
}

int32_t video_sink_t::decode_block(const void* block, uint32_t length, IMemoryBufferAllocator* allocator) {
    if (block == nullptr || length != sizeof(liveplay_record)) return err::invalid_argument;
    liveplay_record record;
    std::memcpy(&record, block, sizeof record);
    const std::shared_ptr<decoder_base_t> decoder = find_decoder(record.type);
    if (!decoder) {
        free_record_packet(record);
        return err::failed;
    }
    liveplay_record out;
    const int32_t b = decoder->decode(record, out);
    // Freed before the results are checked, so none of the returns below has to do it. The stream
    // info is separate and still readable.
    free_record_packet(record);
    liveplay_record picture;
    const int32_t d = decoder->get_frame(picture);
    const bool limited = decoder->get_flag();
    // The type has to be checked before the union is read as a picture.
    if (b < 0 || d < 0 || picture.type != liveplay_yuv420_picture || allocator == nullptr) return err::failed;

    const int32_t w = picture.picture.width, h = picture.picture.height;
    const padded_size size = i420_padded_size(w, h);
    // Alloc takes a 32-bit size, so larger pictures are turned away here, as are those with no
    // width or height.
    if (size.bytes == 0 || size.bytes > 0xFFFFFFFFu) return err::failed;
    com_ptr<IMemoryBuffer> buffer;
    if (allocator->Alloc(uint32_t(size.bytes), buffer.put()) != err::ok || !buffer) return err::out_of_memory;
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    buffer->SetLength(uint32_t(size.bytes));
    const uint8_t* planes[3] = {picture.picture.planes[0], picture.picture.planes[1], picture.picture.planes[2]};
    copy_i420_padded(planes, picture.picture.strides, w, h, size, data);

    int64_t timing[2] = {0, 0};
    decoder->get_timing(timing);
    const auto* info = static_cast<const liveplay_stream_info*>(record.info);
    const int32_t pts_ms = int32_t(to_ms(timing[0], info));
    const int32_t dur_ms = int32_t(to_ms(timing[1], info));
    // A picture never starts before the previous one ends. After one at 100 lasting 33 ms, a time
    // of 120 is raised to 133, while 140 is kept.
    const int32_t stamp = std::max(pts_ms, end_time_);
    end_time_ = stamp + dur_ms;

    pending_.present = true;
    pending_.time_stamp = stamp;
    pending_.buffer = std::move(buffer);
    pending_.format = 1;
    pending_.full_range = limited ? 0 : 1;
    pending_.width = size.width;
    pending_.height = size.height;
    // The rectangle is the real picture inside the padded buffer: 1920x1080 within 1920x1088.
    pending_.rect = OrreryRect{0, 0, w, h};
    return 0;
}

// Hands over the pending picture once, along with the buffer's reference. The result is 0 either
// way, so a null picture is the only sign that nothing was pending. The other outputs may be null.
int32_t video_sink_t::Pull(IMemoryBuffer** picture, int32_t* format, int32_t* range_flag, uint32_t size[2],
                           OrreryRect* rect, int32_t* picture_time) {
    if (picture == nullptr) return 0;
    if (!pending_.present) {
        *picture = nullptr;
        return 0;
    }
    *picture = pending_.buffer.detach();
    if (format) *format = pending_.format;
    if (range_flag) *range_flag = pending_.full_range;
    if (size) {
        size[0] = pending_.width;
        size[1] = pending_.height;
    }
    if (rect) *rect = pending_.rect;
    if (picture_time) *picture_time = pending_.time_stamp;
    pending_.present = false;
    return 0;
}

}  // namespace ns_liveplay
