#include "as/vantor/app/vn_sharing_data_handler.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/if_vantor_sink.h"
#include "as/vantor/app/kqr_logger.h"
#include "compat/process/session.h"
#include "compat/text/utf16.h"
#include "orrery/orrery/source/orrery_container.h"

#include <cstring>
#include <mutex>

using namespace shm_layout;

namespace {

std::atomic<uint32_t> g_audio_sequence{0};

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_i32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t get_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void put_rect(uint8_t* p, const vn_rect& r) {
    put_i32(p, r.left);
    put_i32(p + 4, r.top);
    put_i32(p + 8, r.right);
    put_i32(p + 12, r.bottom);
}

// Frame size as width (high half) and height (low half).
void frame_size(Orrery::IContainer* frame, int32_t& w, int32_t& h) {
    uint64_t size = 0;
    frame->GetUInt64(Orrery::key_frame_size, &size);
    w = static_cast<int32_t>(size >> 32);
    h = static_cast<int32_t>(size & 0xffffffffu);
}

// The valid rectangle as left, top, right, bottom; the whole frame when its
// width or height is 0.
vn_rect valid_rect_of(Orrery::IContainer* frame) {
    int32_t xywh[4] = {0, 0, 0, 0};
    frame->GetBlob(Orrery::key_valid_rect, xywh, sizeof xywh);
    if (xywh[2] == 0 || xywh[3] == 0) {
        xywh[0] = xywh[1] = 0;
        frame_size(frame, xywh[2], xywh[3]);
    }
    return {xywh[0], xywh[1], xywh[0] + xywh[2], xywh[1] + xywh[3]};
}

std::u16string name_with_pid(const char* prefix) {
    return compat::utf8_to_utf16(std::string(prefix) + std::to_string(compat::current_process_id()));
}

}  // namespace

// ------------------------------------------------------------------ video ---

void vn_sharing_data_handler::release_frame() {
    if (frame_) frame_->Release();
    frame_ = nullptr;
}

void vn_sharing_data_handler::set_content(Orrery::IContainer* frame) {
    std::lock_guard<compat::critical_section> g(lock_);
    if (!frame || frame == frame_) return;
    release_frame();
    frame->AddRef();
    frame_ = frame;
    if (!video_enabled_.load(std::memory_order_acquire)) {
        update_geometry(frame);
        return;
    }
    open_video_shm();
    last_frame_written_.store(write_frame(frame), std::memory_order_release);
}

bool vn_sharing_data_handler::update_geometry(Orrery::IContainer* frame) {
    const vn_rect valid = valid_rect_of(frame);
    if (valid == valid_rect_) return false;
    valid_rect_ = valid;
    int32_t w = 0, h = 0;
    frame_size(frame, w, h);
    frame_rect_ = {0, 0, w, h};
    return true;
}

bool vn_sharing_data_handler::write_frame(Orrery::IContainer* frame) {
    if (!video_enabled_.load(std::memory_order_acquire) || !video_mapped_.load(std::memory_order_acquire) ||
        !video_view_) {
        return false;
    }
    int32_t format = 0;
    if (frame->GetInt32(Orrery::key_pixel_format, &format) < 0 || format != Orrery::pixel_format_i420) return false;

    if (update_geometry(frame)) {
        uint8_t cursor[cursor_record_size];
        put_u32(cursor, cursor_record_size);
        put_u32(cursor + 4, 203);
        put_i32(cursor + 8, -32000);
        put_i32(cursor + 12, -32000);
        put_u32(cursor + 16, 12345678);
        sink_->send_data(cursor, sizeof cursor);

        uint8_t geometry[geometry_record_size];
        put_u32(geometry, geometry_record_size);
        put_u32(geometry + 4, 200);
        const float one = 1.0f;
        std::memcpy(geometry + 8, &one, 4);
        put_rect(geometry + 12, frame_rect_);
        put_rect(geometry + 28, frame_rect_);
        put_i32(geometry + 44, valid_rect_.left);
        put_i32(geometry + 48, valid_rect_.top);
        put_i32(geometry + 52, valid_rect_.right - valid_rect_.left);
        put_i32(geometry + 56, valid_rect_.bottom - valid_rect_.top);
        sink_->send_data(geometry, sizeof geometry);
    }

    Orrery::IUnknown* object = nullptr;
    if (frame->GetObject(Orrery::key_buffer, &object) < 0 || !object) return false;
    Orrery::IMemoryBuffer* buffer = nullptr;
    object->QueryInterface(Orrery::IID_IMemoryBuffer, reinterpret_cast<void**>(&buffer));
    object->Release();
    if (!buffer) return false;
    const uint32_t length = buffer->GetLength();
    const uint8_t* pixels = buffer->GetData();
    bool written = false;
    // The pixels must fit behind the header in the view we hold.
    if (length == 0 || !pixels) {
        written = false;
    } else if (length > video_view_size_ || video_view_size_ - length < frame_header_size) {
        kqr_logger::write_fmt("vn_sharing_data_handler", "write_frame", 1,
                              "frame of %u bytes does not fit the %u-byte mapping; dropped", length,
                              video_view_size_);
    } else {
        const int32_t w = frame_rect_.right - frame_rect_.left;
        const int32_t h = frame_rect_.bottom - frame_rect_.top;
        const uint32_t image_size = static_cast<uint32_t>(2ull * static_cast<uint32_t>(w) * static_cast<uint32_t>(h));
        uint8_t* r = video_view_;
        std::memset(r, 0, frame_header_size);
        put_u32(r, 161 + image_size);
        put_u32(r + 4, 201);
        put_rect(r + 8, frame_rect_);
        put_u32(r + 24, static_cast<uint16_t>(frame_rect_.left));
        put_u32(r + 28, static_cast<uint16_t>(frame_rect_.top));
        put_u32(r + 32, 40);
        put_i32(r + 36, valid_rect_.right - valid_rect_.left);
        put_i32(r + 40, valid_rect_.bottom - valid_rect_.top);
        put_u16(r + 44, 1);
        put_u16(r + 46, 16);
        put_u32(r + 48, 100);
        put_u32(r + 52, image_size);
        put_u32(r + 76, 48);
        put_u32(r + 112, 32);
        put_u32(r + 116, 1);
        put_u32(r + 120, 1);
        put_rect(r + 128, frame_rect_);
        put_rect(r + 144, frame_rect_);
        std::memcpy(r + frame_header_size, pixels, length);
        put_u32(r + 92, frame_sequence_++);
        written = sink_accepted(sink_->send_data(r, 4));
    }
    buffer->Release();
    return written;
}

void vn_sharing_data_handler::set_video_enabled(bool on) {
    std::lock_guard<compat::critical_section> g(lock_);
    if (video_enabled_.load(std::memory_order_acquire) == on) return;
    video_enabled_.store(on, std::memory_order_release);
    valid_rect_ = {};
    if (video_mapped_.load(std::memory_order_acquire) && frame_) {
        last_frame_written_.store(write_frame(frame_), std::memory_order_release);
    }
}

// ------------------------------------------------------------------ audio ---

void vn_sharing_data_handler::on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data,
                                       uint32_t length) {
    on_audio_data({rate, channels, bits, length, data});
}

int32_t vn_sharing_data_handler::on_audio_data(const vn_pcm_block& block) {
    if (!audio_enabled_.load(std::memory_order_acquire)) return 0;
    // The format words must describe whole sample frames: none zero, whole
    // bytes per frame, a frame that fits one slot, and a block of whole frames.
    const uint64_t frame_bits = static_cast<uint64_t>(block.f1) * block.f2;
    if (block.f0 == 0 || block.f1 == 0 || block.f2 == 0 || frame_bits % 8 != 0 || frame_bits / 8 > slot_payload ||
        !block.data || block.length == 0 || block.length % (frame_bits / 8) != 0) {
        kqr_logger::write_fmt("vn_sharing_data_handler", "on_audio_data", 1,
                              "audio block refused: %u, %u, %u, %u bytes", block.f0, block.f1, block.f2,
                              block.length);
        return 0;
    }
    open_audio_shm();
    if (!audio_mapped_.load(std::memory_order_acquire)) return 0;
    // A slot holds at most 1992 bytes: longer blocks go into several records,
    // each cut at a whole sample frame.
    const uint32_t frame_bytes = static_cast<uint32_t>(frame_bits / 8);
    const uint32_t chunk = slot_payload - slot_payload % frame_bytes;
    int32_t result = 0;
    for (uint32_t offset = 0; offset < block.length; offset += chunk) {
        const uint32_t n = std::min(chunk, block.length - offset);
        result = write_audio_record(block, block.data + offset, n);
        if (!audio_mapped_.load(std::memory_order_acquire)) break;
    }
    return result;
}

int32_t vn_sharing_data_handler::write_audio_record(const vn_pcm_block& block, const uint8_t* data, uint32_t length) {
    uint8_t* view = audio_view();
    const uint32_t size = audio_mapped_size();
    if (!view || size < ring_header_size + slot_size || !data || length == 0 || length > slot_payload) return 0;
    if (first_audio_pending_) {
        std::memset(view, 0, size);
        put_u32(view, ring_header_size);
        put_u32(view + 4, ring_header_size);
        const uint64_t bytes_per_second = static_cast<uint64_t>(block.f2) * block.f1 / 8 * block.f0;
        put_u32(view + 8, static_cast<uint32_t>(static_cast<uint64_t>(length) * 1000 / bytes_per_second));
        put_u32(view + 12, ring_header_size);
    }
    const uint32_t write_offset = get_u32(view);
    const uint32_t read_offset = get_u32(view + 4);
    const uint32_t first_slot = get_u32(view + 12);
    const uint32_t last_slot = size - slot_size;
    if (write_offset < ring_header_size || write_offset > last_slot || read_offset < ring_header_size ||
        read_offset > last_slot || first_slot < ring_header_size || first_slot > last_slot) {
        return 0;
    }
    uint8_t* slot = view + write_offset;
    const uint16_t state = get_u16(slot + 18);
    if (write_offset == read_offset && state != 0 && state != 2) return 0;  // full

    put_u16(slot + 18, 2);
    put_u16(slot + 16, static_cast<uint16_t>((length % 65536) + 44));
    put_u32(slot + 20, g_audio_sequence.fetch_add(1, std::memory_order_relaxed));
    put_u32(slot + 24, 33 + length);
    put_u32(slot + 28, 204);
    put_u32(slot + 32, 1);
    put_u32(slot + 36, block.f0);
    put_u32(slot + 40, block.f1);
    put_u32(slot + 44, block.f2);
    std::memset(slot + 48, 0, 8);
    std::memcpy(slot + slot_head_size, data, length);

    uint32_t next = write_offset + slot_size;
    if (next > last_slot) next = first_slot;
    const uint16_t next_state = get_u16(view + next + 18);
    if (next_state == 0 || next_state == 2) {
        put_u32(view, next);
        put_u16(slot + 18, 1);
    }
    int32_t result = static_cast<int32_t>(get_u32(slot + 24));
    if (first_audio_pending_) {
        static const uint8_t start_message[3] = {0x00, 0x00, 0x04};
        if (sink_accepted(sink_->send_data(start_message, sizeof start_message))) {
            first_audio_pending_ = false;
        } else {
            result = 0;
        }
    }
    return result;
}

// ------------------------------------------------------------ the mappings ---

vn_sharing_data_handler_rpc::vn_sharing_data_handler_rpc(vn_sharing_data_sink* sink)
    : vn_sharing_data_handler(sink),
      video_name_(name_with_pid("vantorasshm")),
      audio_name_(name_with_pid("vantoraudioshm")) {}

vn_sharing_data_handler_rpc::~vn_sharing_data_handler_rpc() {
    close_video_shm();
    close_audio_shm();
    std::lock_guard<compat::critical_section> g(lock_);
    release_frame();
}

void vn_sharing_data_handler_rpc::set_video_mapping_name(const char16_t* name, uint32_t length_bytes) {
    std::lock_guard<compat::critical_section> g(lock_);
    if (!name || length_bytes < 2) {
        video_name_ = name_with_pid("vantorasshm");
        custom_name_ = false;
        return;
    }
    video_name_.assign(name, length_bytes / 2);
    custom_name_ = true;
}

std::u16string vn_sharing_data_handler_rpc::video_mapping_name() {
    std::lock_guard<compat::critical_section> g(lock_);
    return video_name_;
}

bool vn_sharing_data_handler_rpc::open_video_shm() {
    std::lock_guard<compat::critical_section> g(lock_);
    if (video_mapped_.load(std::memory_order_acquire)) return true;
    if (custom_name_) {
        // The meeting client's mapping must really hold 64 MiB.
        if (!video_mapping_.open(video_name_)) return false;
        if (!video_mapping_.map(video_mapping_size)) {
            kqr_logger::write_fmt("vn_sharing_data_handler", "open_video_shm", 1,
                                  "the client's video mapping is smaller than 64 MiB; refused");
            video_mapping_.close();
            return false;
        }
    } else {
        if (!video_mapping_.create(video_name_, video_mapping_size, false)) return false;
        const std::u16string& n = video_name_;
        const int32_t r = sink_->notify(sink_code::video_mapping_open, 0, reinterpret_cast<const uint8_t*>(n.c_str()),
                                        static_cast<uint32_t>((n.size() + 1) * 2));
        if (!sink_accepted(r) || !video_mapping_.map(video_mapping_size)) {
            video_mapping_.close();
            compat::named_mapping::unlink(compat::utf16_to_utf8(video_name_));
            return false;
        }
    }
    video_view_ = static_cast<uint8_t*>(video_mapping_.view());
    video_view_size_ = video_mapping_.mapped_size();
    frame_rect_ = {};
    valid_rect_ = {};
    frame_sequence_ = 0;
    release_frame();
    video_mapped_.store(true, std::memory_order_release);
    return true;
}

void vn_sharing_data_handler_rpc::close_video_shm() {
    std::lock_guard<compat::critical_section> g(lock_);
    if (!video_mapped_.load(std::memory_order_acquire)) return;
    video_mapped_.store(false, std::memory_order_release);
    video_view_ = nullptr;
    video_view_size_ = 0;
    frame_sequence_ = 0;
    release_frame();
    if (!custom_name_) sink_->notify(sink_code::video_mapping_closed, 0, nullptr, 0);
    video_mapping_.unmap();
    video_mapping_.close();
    // Our own name goes with the mapping; the client's view stays usable.
    if (!custom_name_) compat::named_mapping::unlink(compat::utf16_to_utf8(video_name_));
}

bool vn_sharing_data_handler_rpc::open_audio_shm() {
    if (audio_mapped_.load(std::memory_order_acquire)) return true;
    if (!audio_mapping_.create(audio_name_, audio_mapping_size, false)) return false;
    const int32_t r =
        sink_->notify(sink_code::audio_mapping_open, 0, reinterpret_cast<const uint8_t*>(audio_name_.c_str()),
                      static_cast<uint32_t>((audio_name_.size() + 1) * 2));
    if (sink_accepted(r) && audio_mapping_.map(audio_mapping_size)) {
        audio_mapped_.store(true, std::memory_order_release);
        first_audio_pending_ = true;
        return true;
    }
    audio_mapping_.close();
    compat::named_mapping::unlink(compat::utf16_to_utf8(audio_name_));
    return false;
}

void vn_sharing_data_handler_rpc::close_audio_shm() {
    if (!audio_mapped_.load(std::memory_order_acquire)) return;
    audio_mapped_.store(false, std::memory_order_release);
    sink_->notify(sink_code::audio_mapping_closed, 0, nullptr, 0);
    audio_mapping_.unmap();
    audio_mapping_.close();
    compat::named_mapping::unlink(compat::utf16_to_utf8(audio_name_));
}

uint8_t* vn_sharing_data_handler_rpc::audio_view() {
    return static_cast<uint8_t*>(audio_mapping_.view());
}

uint32_t vn_sharing_data_handler_rpc::audio_mapped_size() {
    return audio_mapping_.mapped_size();
}
