// The sharing data handler: where the mirrored picture and sound leave the
// host for the meeting client. Frames become records (type 201) at the start
// of a 64 MiB named mapping, announced through the sink and signalled with a
// 4-byte message per frame; PCM becomes records (type 204) in a ring of
// 2048-byte slots in a 256 KiB named mapping; geometry (200) and cursor (203)
// records go through the sink.
#pragma once

#include "as/vantor/app/kqr_file_mapping.h"
#include "as/vantor/app/video_render_content_sink.h"
#include "compat/kernel/critical_section.h"
#include "compat/window/types.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Orrery {
class IContainer;
}

// What the handler reports through: the host object's sink part.
class vn_sharing_data_sink {
public:
    virtual int32_t send_data(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) = 0;

protected:
    ~vn_sharing_data_sink() = default;
};

class vn_audio_sink {
public:
    virtual void on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length) = 0;

protected:
    ~vn_audio_sink() = default;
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

class liveplay_data_it {
public:
    virtual ~liveplay_data_it() = default;
    virtual int32_t on_audio_data(const vn_pcm_block& block) = 0;
};

namespace shm_layout {
inline constexpr uint32_t video_mapping_size = 0x4000000;  // 64 MiB
inline constexpr uint32_t frame_header_size = 160;
inline constexpr uint32_t audio_mapping_size = 0x40000;    // 256 KiB
inline constexpr uint32_t ring_header_size = 16;
inline constexpr uint32_t slot_size = 2048;
inline constexpr uint32_t slot_head_size = 56;
inline constexpr uint32_t slot_payload = slot_size - slot_head_size;  // 1992
inline constexpr uint32_t geometry_record_size = 60;
inline constexpr uint32_t cursor_record_size = 20;
}  // namespace shm_layout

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
    // The size of the last record written (0 when nothing was written or the
    // start message was refused).
    int32_t on_audio_data(const vn_pcm_block& block) override;

    void set_video_enabled(bool on);
    void set_audio_enabled(bool on) { audio_enabled_.store(on, std::memory_order_release); }
    void set_window(compat::win::hwnd window) { window_.store(window, std::memory_order_release); }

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

protected:
    // Called with the lock held.
    bool write_frame(Orrery::IContainer* frame);
    bool update_geometry(Orrery::IContainer* frame);
    void release_frame();
    int32_t write_audio_record(const vn_pcm_block& block, const uint8_t* data, uint32_t length);

    vn_sharing_data_sink* sink_;
    std::atomic<bool> video_enabled_{false};
    std::atomic<bool> video_mapped_{false};
    std::atomic<bool> audio_enabled_{true};
    std::atomic<bool> audio_mapped_{false};
    bool first_audio_pending_ = true;
    uint8_t* video_view_ = nullptr;
    uint32_t video_view_size_ = 0;
    uint32_t frame_sequence_ = 0;
    vn_rect frame_rect_;
    vn_rect valid_rect_;
    Orrery::IContainer* frame_ = nullptr;  // counted
    compat::critical_section lock_{4000};
    std::atomic<compat::win::hwnd> window_{};
    std::atomic<bool> last_frame_written_{false};
};

// The handler over the two named mappings: "vantorasshm<pid>" (or a mapping
// the meeting client named) and "vantoraudioshm<pid>". Each handler has its
// own mapping objects and views.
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
    uint8_t* audio_view() override;
    uint32_t audio_mapped_size() override;

    std::u16string video_mapping_name();
    std::u16string audio_mapping_name() const { return audio_name_; }

private:
    bool custom_name_ = false;
    std::u16string video_name_;
    std::u16string audio_name_;
    kqr_file_mapping video_mapping_;
    kqr_file_mapping audio_mapping_;
};
