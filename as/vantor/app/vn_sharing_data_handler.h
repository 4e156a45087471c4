// The sharing data handler: where the mirrored picture and sound leave the
// host for the meeting client. Frames become records (type 201) at the start
// of a 64 MiB named mapping, announced through the sink and signalled with a
// 4-byte message per frame; PCM becomes records (type 204) in a ring of
// 2048-byte slots in a 256 KiB named mapping; geometry (200) and cursor (203)
// records go through the sink. The byte layouts are vn_shm_records.h
// (docs/shared-memory.md).
//
// Threads: set_content, set_video_enabled, the video mapping's open and close,
// set_video_mapping_name and the destructor run on any thread (the media
// graph's delivery thread, the host object's threads) and take the handler's
// lock. A frame record is written and announced (the sink's data call, which
// returns once the meeting client has read it) under the shared mapping's
// writer lock, taken under the handler's lock. The audio path (on_audio, on_audio_data, write_pcm) runs on one audio thread at
// a time and takes no lock while writing: it takes the lock only to map the
// ring, and closing the ring (under the same lock) waits for a record being
// written to finish before the view goes.
#pragma once

#include "as/vantor/app/kqr_shared_mapping.h"
#include "as/vantor/server/liveplay/liveplay_data.h"
#include "as/vantor/app/video_render_content_sink.h"
#include "as/vantor/app/vn_shm_records.h"
#include "as/vantor/contract/vn_audio_sink.h"
#include "compat/kernel/critical_section.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// What the handler reports through: the host object's sink part.
class vn_sharing_data_sink {
public:
    virtual int32_t send_data(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) = 0;

protected:
    ~vn_sharing_data_sink() = default;
};

// A block of decoded PCM: three format words (rate, channels, bits in the
// order on_audio receives them; only their product is used), the length in
// bytes and the samples.
struct vn_pcm_block {
    uint32_t f0 = 0;
    uint32_t f1 = 0;
    uint32_t f2 = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

struct vn_rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const vn_rect&) const = default;
};

class vn_sharing_data_handler : public video_render_content_sink, public vn_audio_sink, public liveplay_data_it {
public:
    explicit vn_sharing_data_handler(vn_sharing_data_sink* sink) : sink_(sink) {}
    ~vn_sharing_data_handler() override = default;

    // video_render_content_sink
    void on_render_started() override {}
    void on_render_stopped() override { close_video_shm(); }
    void on_window_moved() override {}
    void set_content(Orrery::IContainer* frame) override;

    void on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length) override;
    // Every block the playback pipeline's audio engine plays: written like a
    // block given to on_audio. A negative field refuses the block (0).
    int32_t on_audio_data(const liveplay_audio_data& data) override;
    // The size of the last record written (0 when nothing was written or the
    // start message was refused).
    int32_t write_pcm(const vn_pcm_block& block);

    void set_video_enabled(bool on);
    void set_audio_enabled(bool on) { audio_enabled_.store(on, std::memory_order_release); }
    void set_window(compat::win::hwnd window) { window_.store(window, std::memory_order_release); }
    // Where a picture of the valid rectangle's size sits in the main window
    // (the window given to set_window), scaled to fit and centred, in screen
    // coordinates; the whole window rectangle when the valid rectangle is
    // empty. False, `out` untouched, without a window or its rectangle.
    bool fit_rect_in_window(const vn_rect& valid, vn_rect& out) const;

    virtual bool open_video_shm() = 0;
    virtual void close_video_shm() = 0;
    virtual bool open_audio_shm() = 0;
    virtual void close_audio_shm() = 0;
    virtual uint8_t* audio_view() = 0;
    virtual uint32_t audio_mapped_size() = 0;

    bool video_mapped() const { return video_mapped_.load(std::memory_order_acquire); }
    bool audio_mapped() const { return audio_mapped_.load(std::memory_order_acquire); }
    // The outcome of the last frame write (true when its size was accepted).
    bool last_frame_written() const { return last_frame_written_.load(std::memory_order_acquire); }
    // Records made ready for the reader since the handler was made (records
    // overwritten in place while the reader lags are not counted).
    uint64_t audio_records_published() const { return audio_published_.load(std::memory_order_relaxed); }

protected:
    // Called with the lock held.
    bool write_frame(Orrery::IContainer* frame) VANTOR_REQUIRES(lock_);
    bool update_geometry(Orrery::IContainer* frame) VANTOR_REQUIRES(lock_);
    void release_frame() VANTOR_REQUIRES(lock_) { frame_.reset(); }
    int32_t write_audio_record(const vn_pcm_block& block, const uint8_t* data, uint32_t length);
    // With the lock held, after audio_mapped_ was cleared: returns once no
    // record is being written into the ring.
    void wait_for_audio_writers() VANTOR_REQUIRES(lock_);
    // The lock that keeps other handlers out of the shared video view while a
    // frame record is written into it and until the meeting client has
    // answered its announcement (null when no view is held).
    virtual std::mutex* video_writer_lock() VANTOR_REQUIRES(lock_) { return nullptr; }

    vn_sharing_data_sink* sink_;
    std::atomic<bool> video_enabled_{false};
    std::atomic<bool> video_mapped_{false};
    std::atomic<bool> audio_enabled_{true};
    std::atomic<bool> audio_mapped_{false};
    std::atomic<bool> first_audio_pending_{true};
    std::atomic<int> audio_writers_{0};
    std::atomic<uint64_t> audio_published_{0};
    // The handler's lock (third in the lock order, docs/threads.md) and what it guards.
    compat::critical_section lock_{4000};
    uint8_t* video_view_ VANTOR_GUARDED_BY(lock_) = nullptr;
    uint32_t video_view_size_ VANTOR_GUARDED_BY(lock_) = 0;
    uint32_t frame_sequence_ VANTOR_GUARDED_BY(lock_) = 0;
    vn_rect frame_rect_ VANTOR_GUARDED_BY(lock_);
    vn_rect valid_rect_ VANTOR_GUARDED_BY(lock_);
    Orrery::com_ptr<Orrery::IContainer> frame_ VANTOR_GUARDED_BY(lock_);
    std::atomic<compat::win::hwnd> window_{};
    std::atomic<bool> last_frame_written_{false};
};

// The handler over the two named mappings: "vantorasshm<pid>" (or a mapping
// the meeting client named) and "vantoraudioshm<pid>". Every handler of the
// process shares one mapping per name (kqr_acquire_mapping): the name is
// removed only when the last handler using it closes it.
//
// While sharing, the video mapping of our own name is made ahead of a stream
// and the bytes its records will take are written once on a thread of their
// own, "shm.warm" (compat/memory/page_touch.h): on the machines we run on a
// fresh page's first write costs tens of microseconds, and a 1080p record's
// first write into a fresh mapping held up a stream's first pictures by tens
// to hundreds of milliseconds. The mapping is still announced (1000) only with
// a stream's first frame; when a stream's mapping closes, a fresh one is made
// ready for the next. The writing thread holds a lease of its own and the
// mapping's writer lock, so a frame arriving meanwhile waits for it and the
// mapping outlives it; the bytes keep their values.
class vn_sharing_data_handler_rpc final : public vn_sharing_data_handler {
public:
    explicit vn_sharing_data_handler_rpc(vn_sharing_data_sink* sink);
    ~vn_sharing_data_handler_rpc() override;

    // A length below 2 bytes restores the default name; effective at the next open.
    void set_video_mapping_name(const char16_t* name, uint32_t length_bytes);

    bool open_video_shm() override;
    void close_video_shm() override;
    bool open_audio_shm() override;
    void close_audio_shm() override;
    uint8_t* audio_view() override { return audio_view_.load(std::memory_order_acquire); }
    uint32_t audio_mapped_size() override { return audio_size_.load(std::memory_order_acquire); }

    std::u16string video_mapping_name();
    std::u16string audio_mapping_name() const { return audio_name_; }

    // Sharing starts: from now on a video mapping of our own name is kept
    // ready, its first `record_bytes` (a record of the largest picture the
    // senders are asked for) written once. Nothing for a client's name.
    void prepare_video_shm(uint32_t record_bytes);
    // Sharing ends: nothing more is made ahead; the mapping made ahead goes
    // (with its name, unless a stream holds it). Waits for the writing thread.
    void drop_prepared_video_shm();
    // Waits until the mapping made ahead has been written (tests).
    void wait_prepared_video_shm();

private:
    bool custom_name_ VANTOR_GUARDED_BY(lock_) = false;
    std::u16string video_name_ VANTOR_GUARDED_BY(lock_);
    const std::u16string audio_name_;
    std::mutex* video_writer_lock() override VANTOR_REQUIRES(lock_) {
        return video_lease_ ? &video_lease_.writer_lock() : nullptr;
    }

    bool custom_name_open_ VANTOR_GUARDED_BY(lock_) = false;  // the open mapping is the client's
    kqr_mapping_lease video_lease_ VANTOR_GUARDED_BY(lock_);
    kqr_mapping_lease audio_lease_ VANTOR_GUARDED_BY(lock_);
    // Made ahead (with the lock held): a lease on a mapping of the default
    // name and a thread writing its first ready_bytes_ once.
    void make_ready_video_shm() VANTOR_REQUIRES(lock_);
    void join_ready_writer() VANTOR_REQUIRES(lock_);
    uint32_t ready_bytes_ VANTOR_GUARDED_BY(lock_) = 0;  // 0: nothing is made ahead
    kqr_mapping_lease ready_lease_ VANTOR_GUARDED_BY(lock_);
    std::thread ready_writer_ VANTOR_GUARDED_BY(lock_);
    std::atomic<uint8_t*> audio_view_{nullptr};
    std::atomic<uint32_t> audio_size_{0};
};
