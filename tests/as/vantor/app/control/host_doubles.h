// Recording doubles of what the host object drives: the receiver servers, the
// AirPlay protocol registry, the main window and the meeting client's sink;
// and a frame container with its memory buffer.
#pragma once

#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/if_vantor_sink.h"
#include "as/vantor/app/vn_receivers.h"
#include "as/vantor/contract/vn_server_init.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_keys.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host_doubles {

// What the doubles saw, in order ("airtune.start name=... password=...").
class journal {
public:
    void add(std::string line);
    std::vector<std::string> lines();
    bool contains(const std::string& line);
    // Number of lines starting with `prefix`.
    std::size_t count(const std::string& prefix);
    void clear();

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};
journal& log();

struct notification {
    uint32_t code;
    uint32_t value;
    std::vector<uint8_t> data;
};

class recording_sink : public if_vantor_sink {
public:
    int32_t send_data(const uint8_t* data, uint32_t length) override;
    int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) override;

    std::vector<std::vector<uint8_t>> data();
    std::vector<notification> notifications();
    bool has(uint32_t code);
    notification last(uint32_t code);
    // What the calls answer (0 accepts, 1 refuses, -9999 unreachable).
    std::atomic<int32_t> data_answer{0};
    std::atomic<int32_t> notify_answer{0};

private:
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> data_;
    std::vector<notification> notifications_;
};

// Installs recording receivers (null: none) and clears the journal.
void install_receivers(bool present = true);

class recording_window : public if_main_window {
public:
    Orrery::IVideoInput* get_video_input() override { return nullptr; }
    void set_content_sink(video_render_content_sink* sink) override;
    bool activate(bool on, int kind) override;
    bool is_active(int) override { return active_ == 1; }
    compat::win::hwnd get_hwnd() override { return reinterpret_cast<compat::win::hwnd>(0x1234); }
    bool show(int which, bool on) override;
    bool is_visible() override { return visible.load(); }
    bool is_window() override { return true; }
    bool destroy_video_window(int32_t id) override;
    bool attach_video_window(int32_t id, bool on) override;
    bool show_video_window(int32_t id, bool on) override;
    // Window 7 (the one create_video_window makes) has an input; no other.
    Orrery::IVideoInput* get_video_window_input(int32_t id) override;
    int32_t create_video_window(const vn_video_window_placement& placement) override;
    bool move_video_window(int32_t id, const vn_video_window_placement& placement) override;
    compat::win::hwnd create() override { return get_hwnd(); }
    bool apply_ui_mode() override { return true; }
    void set_password(const char* text, uint32_t length) override;
    bool show_password(bool on) override;
    bool hide_password() override;
    void set_receiver_name(const char16_t* text, uint32_t length) override;
    void set_network_name(const char*, uint32_t) override {}
    void set_title(const char16_t* text, uint32_t length) override;
    void set_info_text(const main_window_info_text*) override { log().add("window.info_text"); }
    int show_message(const char16_t* text, int type) override;
    bool layout_instruction() override { return true; }
    bool set_share_rect(const share_rect* rect) override;
    bool set_option(int key, int value) override;
    void reset_frame_size(int, int) override { log().add("window.reset_frame_size"); }

    std::atomic<video_render_content_sink*> content_sink{nullptr};  // set from RPC and teardown threads
    std::atomic<bool> visible{true};

private:
    std::atomic<int> active_{0};
};

// A frame of w x h (I420 unless told) with the given pixels in its buffer, as
// the media graph delivers it: no valid rectangle, so the frame size is used.
class fake_frame {
public:
    fake_frame(int32_t w, int32_t h, std::vector<uint8_t> pixels, int32_t format = Orrery::kFormatI420);
    Orrery::IContainer* get() const { return container_.get(); }
    // A buffer of `length` bytes that starts with the pixels given.
    void claim_length(uint32_t length);
    void set_valid_rect(int32_t x, int32_t y, int32_t w, int32_t h);

    const std::vector<uint8_t>& pixels() const { return pixels_; }
    // References held on the frame (1: only this object's).
    uint32_t count() const;

private:
    std::vector<uint8_t> pixels_;
    Orrery::com_ptr<Orrery::IContainer> container_;
};

// Pixels of an I420 picture with a recognisable pattern.
std::vector<uint8_t> i420_pattern(int32_t w, int32_t h, uint8_t seed);

}  // namespace host_doubles
