/*
 * Carries mirrored frames and PCM blocks into two named mappings and tells the sink about them. A
 * frame enters through set_content, which opens the video mapping on demand and has write_frame
 * put one record at its start, overwriting the previous one, then announce it. Sound enters
 * through on_audio or on_audio_data, and both end in write_pcm, which opens the ring on demand and
 * cuts the block into slot-sized records. Video state is guarded by lock_, while the audio path
 * relies on atomics and a count of active writers that closing the ring waits for. The handler
 * calls the sink even while it is being destroyed, so the sink must outlive it.
 */
#include "as/vantor/app/vn_sharing_data_handler.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/if_vantor_sink.h"
#include "as/vantor/app/kqr_logger.h"
#include "compat/memory/page_touch.h"
#include "compat/process/session.h"
#include "compat/text/utf16.h"
#include "compat/window/window_pos.h"
#include "orrery/orrery/source/core/frame_attributes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

using namespace vn_shm;

namespace {

// Shared by all handlers of the process, so the numbering goes on when a ring is closed and
// reopened, unlike frame_sequence_. A record that is later overwritten in its slot has used up a
// number too, so a reader can see gaps.
std::atomic<uint32_t> g_audio_sequence{0};

vn_shm::rect shm_rect(const vn_rect& r) { return {r.left, r.top, r.right, r.bottom}; }

// The valid rectangle as left, top, right, bottom; the whole frame when its
// width or height is 0.
vn_rect valid_rect_of(Orrery::IContainer* frame) {
    // Turns position and size into edges: x 240, width 1440 gives left 240, right 1680.
    const Orrery::OrreryRect r = Orrery::GetFrameRect(frame);
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// The process id is appended in decimal, so process 4321 gets "vantorasshm4321".
std::u16string name_with_pid(const char* prefix) {
    return compat::utf8_to_utf16(std::string(prefix) + std::to_string(compat::current_process_id()));
}

}  // namespace

// ------------------------------------------------------------------ video ---

void vn_sharing_data_handler::set_content(Orrery::IContainer* frame) {
    // open_video_shm takes the same lock again further down on this thread, so lock_ has to be
    // re-entrant.
    compat::section_guard g(lock_);
    // A frame is recognised by its pointer alone: handing in the held container again writes
    // nothing, even if its contents changed.
    if (!frame || frame == frame_.get()) return;
    frame_ = Orrery::com_ptr<Orrery::IContainer>(frame);
    if (!video_enabled_.load(std::memory_order_acquire)) {
        // While video is off only the rectangles are followed; no mapping is opened and
        // last_frame_written_ keeps its value.
        update_geometry(frame);
        return;
    }
    // The result needs no check, because write_frame tests video_mapped_ itself, and after a
    // failed open the next new frame tries again. A fresh open also releases frame_, so the write
    // below uses the parameter, which the caller must keep alive for the whole call.
    open_video_shm();
    last_frame_written_.store(write_frame(frame), std::memory_order_release);
}

// Returns true only when the valid rectangle differs from the stored one, which is write_frame's
// signal to send new cursor and geometry records. Clearing valid_rect_, as opening the mapping and
// set_video_enabled do, therefore makes the next frame with a non-empty rectangle send them again.
bool vn_sharing_data_handler::update_geometry(Orrery::IContainer* frame) {
    const vn_rect valid = valid_rect_of(frame);
    if (valid == valid_rect_) return false;
    valid_rect_ = valid;
    const Orrery::OrrerySize size = Orrery::GetFrameSize(frame);
    frame_rect_ = {0, 0, size.width, size.height};
    return true;
}

bool vn_sharing_data_handler::write_frame(Orrery::IContainer* frame) {
    if (!video_enabled_.load(std::memory_order_acquire) || !video_mapped_.load(std::memory_order_acquire) ||
        !video_view_) {
        return false;
    }
    int32_t format = 0;
    // Refused before update_geometry runs, so an unsupported frame does not use up a rectangle
    // change that the next good frame still has to report.
    if (frame->GetInt32(Orrery::key::video_format, &format) < 0 || format != Orrery::kFormatI420) return false;

    // Both records go out before the picture they describe is announced. Their results are not
    // looked at, so a refusal here does not hold back the frame.
    if (update_geometry(frame)) {
        const cursor_record cursor{sizeof(cursor_record), type_cursor, -32000, -32000, 12345678};
        sink_->send_data(reinterpret_cast<const uint8_t*>(&cursor), sizeof cursor);

        // The last four fields are position and size, not edges: a valid rectangle of 240, 0,
        // 1680, 1080 is sent as 240, 0, 1440, 1080.
        const geometry_record geometry{sizeof(geometry_record),
                                       type_geometry,
                                       1.0f,
                                       shm_rect(frame_rect_),
                                       shm_rect(frame_rect_),
                                       valid_rect_.left,
                                       valid_rect_.top,
                                       valid_rect_.right - valid_rect_.left,
                                       valid_rect_.bottom - valid_rect_.top};
        sink_->send_data(reinterpret_cast<const uint8_t*>(&geometry), sizeof geometry);
    }

    // Holds the buffer until the function returns; pixels points into it and must stay valid until
    // the copy into the view.
    Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
    if (frame->GetUnknown(Orrery::key::video_buffer, Orrery::IID_IMemoryBuffer, buffer.put_void()) < 0 || !buffer) {
        return false;
    }
    uint32_t length = 0;
    uint8_t* pixels = nullptr;
    // Both outputs start at zero, so a call that fails without setting them ends at the check
    // below.
    buffer->GetLength(&length);
    buffer->GetData(&pixels);
    // The pixels must fit behind the header in the view we hold.
    if (length == 0 || !pixels) return false;
    // Tested in two steps because the unsigned subtraction would wrap if length were larger than
    // the view; the second half runs only when it is not.
    if (length > video_view_size_ || video_view_size_ - length < frame_header_size) {
        kqr_logger::write_fmt("vn_sharing_data_handler", "write_frame", 1,
                              "frame of %u bytes does not fit the %u-byte mapping; dropped", length,
                              video_view_size_);
        return false;
    }
    const int32_t w = frame_rect_.right - frame_rect_.left;
    const int32_t h = frame_rect_.bottom - frame_rect_.top;
    // Worked out from the frame rectangle, not from the buffer: 1920 by 1080 gives 4,147,200. The
    // copy below uses length instead. The product is formed in 64 bits and then cut to 32.
    const uint32_t image_size = static_cast<uint32_t>(2ull * static_cast<uint32_t>(w) * static_cast<uint32_t>(h));
    frame_record_header head{};
    head.record_size = frame_record_extra + image_size;
    head.type = type_frame;
    head.frame = shm_rect(frame_rect_);
    head.frame_left16 = static_cast<uint16_t>(frame_rect_.left);
    head.frame_top16 = static_cast<uint16_t>(frame_rect_.top);
    head.fixed_40 = 40;
    head.valid_width = valid_rect_.right - valid_rect_.left;
    head.valid_height = valid_rect_.bottom - valid_rect_.top;
    head.fixed_1 = 1;
    head.fixed_16 = 16;
    head.fixed_100 = 100;
    head.image_size = image_size;
    head.fixed_48 = 48;
    // Starts at 0 with each opened mapping and advances even when the sink then refuses the
    // announcement.
    head.sequence = frame_sequence_++;
    head.fixed_32 = 32;
    head.fixed_1_116 = 1;
    head.fixed_1_120 = 1;
    head.frame_again = shm_rect(frame_rect_);
    head.frame_third = shm_rect(frame_rect_);
    // Another connection's handler may write into the same mapping. The
    // meeting client reads the record while the data call about it waits for
    // its answer: the mapping is ours until that answer came, or the client
    // would read another connection's picture (or parts of two) under this
    // announcement.
    std::mutex* shared = video_writer_lock();
    // Empty when there is no mutex. Otherwise it is released only after the return expression, and
    // so send_data, has finished; the sink must not wait for anything that needs this mutex.
    std::unique_lock<std::mutex> writer = shared ? std::unique_lock<std::mutex>(*shared) : std::unique_lock<std::mutex>();
    std::memcpy(video_view_, &head, sizeof head);
    std::memcpy(video_view_ + frame_header_size, pixels, length);
    // The size as written, not as read back from the shared view.
    return sink_accepted(sink_->send_data(reinterpret_cast<const uint8_t*>(&head.record_size), 4));
}

// Switching on with a mapping open and a frame held writes that frame at once, with fresh
// geometry, instead of waiting for the next one. Switching off takes the same path, but
// write_frame stops at its first test, so last_frame_written_ becomes false.
void vn_sharing_data_handler::set_video_enabled(bool on) {
    compat::section_guard g(lock_);
    if (video_enabled_.load(std::memory_order_acquire) == on) return;
    video_enabled_.store(on, std::memory_order_release);
    valid_rect_ = {};
    if (video_mapped_.load(std::memory_order_acquire) && frame_) {
        last_frame_written_.store(write_frame(frame_.get()), std::memory_order_release);
    }
}

// Reads only the atomic window handle and its arguments, so it needs no lock.
bool vn_sharing_data_handler::fit_rect_in_window(const vn_rect& valid, vn_rect& out) const {
    const compat::win::hwnd window = window_.load(std::memory_order_acquire);
    compat::win::rect w;
    if (!window || !compat::win::get_window_rect(window, w)) return false;
    const int32_t valid_w = valid.right - valid.left;
    const int32_t valid_h = valid.bottom - valid.top;
    if (valid_w < 1 || valid_h < 1) {
        out = {w.left, w.top, w.right, w.bottom};
        return true;
    }
    const int32_t window_w = w.right - w.left;
    const int32_t window_h = w.bottom - w.top;
    // Single precision, as the meeting client computes the same placement.
    const float factor = std::min(static_cast<float>(window_h) / static_cast<float>(valid_h),
                                  static_cast<float>(window_w) / static_cast<float>(valid_w));
    // The smaller factor keeps the whole picture inside the window, and the casts drop fractions.
    // For a window at 100, 50 of 800 by 600 and a picture of 1600 by 800, the factors are 0.75 and
    // 0.5; 0.5 gives 800 by 400, placed at 100, 150, 900, 550.
    const auto w_fit = static_cast<int32_t>(static_cast<float>(valid_w) * factor);
    const auto h_fit = static_cast<int32_t>(static_cast<float>(valid_h) * factor);
    const int32_t left = w.left + (window_w - w_fit) / 2;
    const int32_t top = w.top + (window_h - h_fit) / 2;
    out = {left, top, left + w_fit, top + h_fit};
    return true;
}

// ------------------------------------------------------------------ audio ---

void vn_sharing_data_handler::on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data,
                                       uint32_t length) {
    write_pcm({rate, channels, bits, length, data});
}

int32_t vn_sharing_data_handler::on_audio_data(const liveplay_audio_data& data) {
    // Checked before the casts, which would turn -1 into 4294967295. Zero passes here and is
    // refused by write_pcm.
    if (data.sample_rate < 0 || data.channels < 0 || data.bits_per_sample < 0 || data.bytes < 0) {
        kqr_logger::write_fmt("vn_sharing_data_handler", "on_audio_data", 1, "audio block refused: %d, %d, %d, %d bytes",
                              data.sample_rate, data.channels, data.bits_per_sample, data.bytes);
        return 0;
    }
    return write_pcm({static_cast<uint32_t>(data.sample_rate), static_cast<uint32_t>(data.channels),
                      static_cast<uint32_t>(data.bits_per_sample), static_cast<uint32_t>(data.bytes),
                      reinterpret_cast<const uint8_t*>(data.pcm)});
}

int32_t vn_sharing_data_handler::write_pcm(const vn_pcm_block& block) {
    if (!audio_enabled_.load(std::memory_order_acquire)) return 0;
    // The format words must describe whole sample frames: none zero, whole
    // bytes per frame, a frame that fits one slot, and a block of whole frames.
    const uint64_t frame_bits = static_cast<uint64_t>(block.f1) * block.f2;
    // The order of the tests matters: once both factors are known to be non-zero and their product
    // a multiple of 8, the frame is at least one byte and the last modulo cannot divide by zero.
    // Two channels of 16 bits make 32 bits, a 4-byte frame, so a block of 4096 bytes passes and
    // one of 4098 does not.
    if (block.f0 == 0 || block.f1 == 0 || block.f2 == 0 || frame_bits % 8 != 0 || frame_bits / 8 > slot_payload ||
        !block.data || block.length == 0 || block.length % (frame_bits / 8) != 0) {
        kqr_logger::write_fmt("vn_sharing_data_handler", "on_audio_data", 1,
                              "audio block refused: %u, %u, %u, %u bytes", block.f0, block.f1, block.f2,
                              block.length);
        return 0;
    }
    // Reached only by a valid block, so a refused one never creates the ring. This is also the one
    // place where the audio path takes lock_, and it comes before the writer is counted; taking it
    // afterwards could deadlock with a close that holds the lock and waits for the count.
    if (!audio_mapped_.load(std::memory_order_acquire)) open_audio_shm();

    // Announce the write before looking at the mapped flag: a close that
    // cleared the flag first waits for us; one that comes later sees us.
    audio_writers_.fetch_add(1, std::memory_order_seq_cst);
    int32_t result = 0;
    // Each side writes its own variable and then reads the other's: here the count, then the flag;
    // in close_audio_shm the flag, then the count. Sequential consistency ensures that at least
    // one side sees the other, whereas with acquire and release alone both could miss.
    if (audio_mapped_.load(std::memory_order_seq_cst)) {
        // A slot holds at most 1992 bytes: longer blocks go into several
        // records, each cut at a whole sample frame.
        const uint32_t frame_bytes = static_cast<uint32_t>(frame_bits / 8);
        // With 4-byte frames the chunk is the full 1992 bytes, and a 4096-byte block becomes
        // records of 1992, 1992 and 112. With 16-byte frames 1992 leaves a remainder of 8, so the
        // chunk is 1984.
        const uint32_t chunk = slot_payload - slot_payload % frame_bytes;
        for (uint32_t offset = 0; offset < block.length; offset += chunk) {
            const uint32_t n = std::min(chunk, block.length - offset);
            result = write_audio_record(block, block.data + offset, n);
        }
    }
    // Release order makes the record's writes complete before the closing thread sees the count
    // drop and lets the view go.
    audio_writers_.fetch_sub(1, std::memory_order_release);
    return result;
}

// Spins with lock_ held. The first record's start message is sent while the writer is counted, so
// a close can also wait for the sink's answer; a sink that needed this lock to answer would block
// both threads.
void vn_sharing_data_handler::wait_for_audio_writers() {
    while (audio_writers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// Writes one record into the slot at the write offset. Returns the record size, or 0 when there is
// no usable view, an offset is out of range, the ring is full or the start message was refused.
int32_t vn_sharing_data_handler::write_audio_record(const vn_pcm_block& block, const uint8_t* data, uint32_t length) {
    uint8_t* view = audio_view();
    const uint32_t size = audio_mapped_size();
    if (!view || size < ring_header_size + slot_size || !data || length == 0 || length > slot_payload) return 0;
    const bool first = first_audio_pending_.load(std::memory_order_relaxed);
    // The ring is cleared and its header rebuilt for the first record, and again for each further
    // one until the sink has accepted the start message. The write offset is stored last, with
    // release, so a reader that loads it with acquire sees the other header words too.
    if (first) {
        std::memset(view, 0, size);
        // 44100 Hz, 2 channels and 16 bits give 16 * 2 / 8 * 44100 = 176400 bytes per second, so a
        // record of 1992 bytes is stored as 11 ms. write_pcm has ensured that the division by 8 is
        // exact and the result is not zero.
        const uint64_t bytes_per_second = static_cast<uint64_t>(block.f2) * block.f1 / 8 * block.f0;
        ring_read_offset(view).store(ring_header_size, std::memory_order_relaxed);
        ring_packet_ms(view).store(static_cast<uint32_t>(static_cast<uint64_t>(length) * 1000 / bytes_per_second),
                                   std::memory_order_relaxed);
        ring_first_slot(view).store(ring_header_size, std::memory_order_relaxed);
        ring_write_offset(view).store(ring_header_size, std::memory_order_release);
    }
    // The write offset and first slot are ours; the read offset is the reader's.
    const uint32_t write_offset = ring_write_offset(view).load(std::memory_order_relaxed);
    const uint32_t read_offset = ring_read_offset(view).load(std::memory_order_acquire);
    const uint32_t first_slot = ring_first_slot(view).load(std::memory_order_relaxed);
    const uint32_t last_slot = last_slot_offset(size);
    // These offsets come from memory that another process can also write, so they are checked on
    // each record before a pointer is formed from them.
    if (write_offset < ring_header_size || write_offset > last_slot || read_offset < ring_header_size ||
        read_offset > last_slot || first_slot < ring_header_size || first_slot > last_slot) {
        return 0;
    }
    uint8_t* slot = view + write_offset;
    const auto state = static_cast<slot_state>(slot_state_word(slot).load(std::memory_order_acquire));
    // Equal offsets can mean an empty ring or a full one; the slot's state decides. A slot still
    // marked as being written is our own unpublished record and may be overwritten.
    if (write_offset == read_offset && state != slot_state::free && state != slot_state::writing) return 0;  // full

    slot_state_word(slot).store(static_cast<uint16_t>(slot_state::writing), std::memory_order_relaxed);
    audio_slot_head head{};
    head.length_tag = static_cast<uint16_t>((length % 65536) + audio_length_tag_extra);
    head.sequence = g_audio_sequence.fetch_add(1, std::memory_order_relaxed);
    head.record_size = audio_record_extra + length;
    head.type = type_audio;
    head.fixed_1 = 1;
    head.f0 = block.f0;
    head.f1 = block.f1;
    head.f2 = block.f2;
    // Everything of the head but the state word, then the samples.
    std::memcpy(slot + offsetof(audio_slot_head, length_tag), &head.length_tag, sizeof head.length_tag);
    // Copying the head in one piece would overwrite the state word just stored as "being written",
    // which the reader may be looking at.
    std::memcpy(slot + offsetof(audio_slot_head, sequence), &head.sequence,
                sizeof head - offsetof(audio_slot_head, sequence));
    std::memcpy(slot + slot_head_size, data, length);

    // Publish: the slot's state, then the write offset. When the next slot
    // still holds a record the reader has not taken, this slot stays
    // "being written" and the next record overwrites it.
    const uint32_t next = next_slot_offset(write_offset, first_slot, size);
    const auto next_state = static_cast<slot_state>(slot_state_word(view + next).load(std::memory_order_acquire));
    // With three slots A, B, C and the reader still at A, records go to A and B. At C the next
    // slot is A, still taken, so C stays unpublished and later records replace each other there
    // until A is free.
    if (next_state == slot_state::free || next_state == slot_state::writing) {
        slot_state_word(slot).store(static_cast<uint16_t>(slot_state::ready), std::memory_order_release);
        ring_write_offset(view).store(next, std::memory_order_release);
        audio_published_.fetch_add(1, std::memory_order_relaxed);
    }
    // The size is reported even when the slot was left unpublished; only audio_published_ tells
    // the two cases apart.
    int32_t result = static_cast<int32_t>(head.record_size);
    if (first) {
        // Sent once the first record is in the ring, so the client finds data when it looks. On
        // refusal the flag stays set, and the next record clears the ring and tries again.
        if (sink_accepted(sink_->send_data(audio_start_message, sizeof audio_start_message))) {
            first_audio_pending_.store(false, std::memory_order_relaxed);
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
    // Comes first because it zeroes ready_bytes_; otherwise close_video_shm would make another
    // mapping ahead and start a thread. It also joins the writer, since destroying a joinable
    // std::thread ends the process.
    drop_prepared_video_shm();
    close_video_shm();
    close_audio_shm();
    compat::section_guard g(lock_);
    release_frame();
}

void vn_sharing_data_handler_rpc::set_video_mapping_name(const char16_t* name, uint32_t length_bytes) {
    compat::section_guard g(lock_);
    if (!name || length_bytes < 2) {
        video_name_ = name_with_pid("vantorasshm");
        custom_name_ = false;
        // With a stream still open nothing is made here; close_video_shm does it when that stream
        // ends.
        if (ready_bytes_ != 0 && !ready_lease_ && !video_mapped_.load(std::memory_order_acquire)) {
            make_ready_video_shm();
        }
        return;
    }
    // The length is in bytes and a character takes two, so 24 bytes give 12 characters and an odd
    // last byte is dropped.
    video_name_.assign(name, length_bytes / 2);
    custom_name_ = true;
    // The client's mapping will be used: ours made ahead goes (once written).
    ready_lease_.reset();
}

// Returns a copy of the name for the next open, which differs from that of the mapping now open if
// the name was changed meanwhile.
std::u16string vn_sharing_data_handler_rpc::video_mapping_name() {
    compat::section_guard g(lock_);
    return video_name_;
}

bool vn_sharing_data_handler_rpc::open_video_shm() {
    compat::section_guard g(lock_);
    if (video_mapped_.load(std::memory_order_acquire)) return true;
    if (custom_name_) {
        // The meeting client's mapping must really hold 64 MiB.
        video_lease_ = kqr_acquire_mapping(video_name_, video_mapping_size, kqr_mapping_mode::open_existing);
        if (!video_lease_) {
            kqr_logger::write_fmt("vn_sharing_data_handler", "open_video_shm", 1,
                                  "the client's video mapping is missing or smaller than 64 MiB; refused");
            return false;
        }
    } else {
        // Shared with every other handler of this process that uses the name;
        // the one made ahead when there is one.
        video_lease_ = ready_lease_ ? std::move(ready_lease_)
                                    : kqr_acquire_mapping(video_name_, video_mapping_size, kqr_mapping_mode::create);
        if (!video_lease_) return false;
        const std::u16string& n = video_name_;
        // The client is given the name with its terminating zero, and the length is in bytes:
        // "vantorasshm4321" has 15 characters, so 32 bytes are passed.
        const int32_t r = sink_->notify(sink_code::video_mapping_open, 0, reinterpret_cast<const uint8_t*>(n.c_str()),
                                        static_cast<uint32_t>((n.size() + 1) * 2));
        // On refusal the lease goes and video_mapped_ stays false, so the next new frame makes a
        // mapping and asks again.
        if (!sink_accepted(r)) {
            video_lease_.reset();
            return false;
        }
    }
    // Remembered separately because set_video_mapping_name may change custom_name_ while this
    // mapping is open; close_video_shm needs the kind that was opened to decide whether to send
    // the closing notice.
    custom_name_open_ = custom_name_;
    video_view_ = video_lease_.view();
    video_view_size_ = video_lease_.size();
    frame_rect_ = {};
    valid_rect_ = {};
    frame_sequence_ = 0;
    release_frame();
    // Set last, after the view, its size and the cleared geometry are in place.
    video_mapped_.store(true, std::memory_order_release);
    return true;
}

void vn_sharing_data_handler_rpc::close_video_shm() {
    compat::section_guard g(lock_);
    // A repeated close ends here, so each open brings at most one closing notice.
    if (!video_mapped_.load(std::memory_order_acquire)) return;
    video_mapped_.store(false, std::memory_order_release);
    video_view_ = nullptr;
    video_view_size_ = 0;
    frame_sequence_ = 0;
    release_frame();
    if (!custom_name_open_) sink_->notify(sink_code::video_mapping_closed, 0, nullptr, 0);
    // The last handler using the name removes it; the client's view stays usable.
    video_lease_.reset();
    // Still sharing: a fresh mapping for the next stream (never the old one:
    // the client saw that one closed).
    if (ready_bytes_ != 0 && !custom_name_) make_ready_video_shm();
}

void vn_sharing_data_handler_rpc::prepare_video_shm(uint32_t record_bytes) {
    compat::section_guard g(lock_);
    // Zero means that nothing is made ahead, so a request for 0 bytes is raised to 1 to keep
    // preparation switched on.
    ready_bytes_ = std::max<uint32_t>(record_bytes, 1);
    if (!custom_name_ && !ready_lease_ && !video_mapped_.load(std::memory_order_acquire)) make_ready_video_shm();
}

void vn_sharing_data_handler_rpc::drop_prepared_video_shm() {
    compat::section_guard g(lock_);
    ready_bytes_ = 0;
    // Does not pull the memory from under the writing thread, which has its own lease; the join
    // then waits until that one is finished with.
    ready_lease_.reset();
    join_ready_writer();
}

void vn_sharing_data_handler_rpc::wait_prepared_video_shm() {
    // The lock is held for the whole wait, so a frame arriving in set_content waits too.
    compat::section_guard g(lock_);
    join_ready_writer();
}

void vn_sharing_data_handler_rpc::join_ready_writer() {
    // The writer takes no lock of ours, only the mapping's writer lock, which
    // no holder keeps while waiting for this handler's lock.
    if (ready_writer_.joinable()) ready_writer_.join();
}

void vn_sharing_data_handler_rpc::make_ready_video_shm() {
    // Needed before ready_writer_ is assigned again: assigning to a std::thread that is still
    // joinable terminates the process.
    join_ready_writer();
    ready_lease_ = kqr_acquire_mapping(video_name_, video_mapping_size, kqr_mapping_mode::create);
    if (!ready_lease_) return;  // the stream's first frame tries again, as ever
    // A second lease on the same mapping, for the thread alone, so that ready_lease_ can be handed
    // to a stream or dropped while the pages are still being written. If it cannot be had, the
    // prepared mapping is kept, just not written ahead.
    kqr_mapping_lease writing = kqr_acquire_mapping(video_name_, video_mapping_size, kqr_mapping_mode::create);
    if (!writing) return;
    // Keeps the thread inside the view when more bytes were asked for than the mapping holds.
    const uint32_t bytes = std::min(ready_bytes_, writing.size());
    try {
        ready_writer_ = std::thread([lease = std::move(writing), bytes] {
            ::pthread_setname_np(::pthread_self(), "shm.warm");
            std::lock_guard<std::mutex> writer(lease.writer_lock());
            compat::write_pages_once(lease.view(), bytes);
        });
    } catch (const std::system_error&) {
        // No thread: the first record writes its pages itself, as ever.
    }
}

bool vn_sharing_data_handler_rpc::open_audio_shm() {
    compat::section_guard g(lock_);
    if (audio_mapped_.load(std::memory_order_acquire)) return true;
    audio_lease_ = kqr_acquire_mapping(audio_name_, audio_mapping_size, kqr_mapping_mode::create);
    if (!audio_lease_) return false;
    const int32_t r =
        sink_->notify(sink_code::audio_mapping_open, 0, reinterpret_cast<const uint8_t*>(audio_name_.c_str()),
                      static_cast<uint32_t>((audio_name_.size() + 1) * 2));
    if (!sink_accepted(r)) {
        audio_lease_.reset();
        return false;
    }
    audio_size_.store(audio_lease_.size(), std::memory_order_release);
    audio_view_.store(audio_lease_.view(), std::memory_order_release);
    // A new ring needs its header built and the start message sent again, so this is set before
    // the flag below lets a writer in.
    first_audio_pending_.store(true, std::memory_order_relaxed);
    audio_mapped_.store(true, std::memory_order_seq_cst);
    return true;
}

// The order is fixed: clear the flag to turn new writers away, wait for those already counted, and
// only then drop the view and the lease. The next valid block opens the ring again unless
// set_audio_enabled(false) was called first.
void vn_sharing_data_handler_rpc::close_audio_shm() {
    compat::section_guard g(lock_);
    if (!audio_mapped_.load(std::memory_order_acquire)) return;
    audio_mapped_.store(false, std::memory_order_seq_cst);
    // A record being written finishes before its view goes.
    wait_for_audio_writers();
    sink_->notify(sink_code::audio_mapping_closed, 0, nullptr, 0);
    audio_view_.store(nullptr, std::memory_order_release);
    audio_size_.store(0, std::memory_order_release);
    audio_lease_.reset();
}
