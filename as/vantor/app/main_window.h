// The host's main window: a borderless popup that shows the mirrored screen,
// carries the instruction card while no device is connected, shows failure
// messages and owns the host's other user-interface objects. The host object
// and the IPC thread reach it only through if_main_window.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "as/vantor/app/if_main_window_impl.h"
#include "as/vantor/app/host_window_kit.h"
#include "as/vantor/app/if_vantor.h"
#include "as/vantor/app/instruction_window.h"
#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/message_dlg.h"
#include "as/vantor/app/password_window.h"
#include "as/vantor/app/video_render_window.h"
#include "compat/window/window_object.h"

// Runs a std::function<lresult()> (wparam) on the main window's thread.
inline constexpr uint32_t WM_RUN_ON_WINDOW_THREAD = compat::win::WM_USER + 16;  // 1040

// The host object the main window drives itself when started standalone
// (referenced); the default makes the host's own host object.
using main_window_host_factory = if_vantor* (*)();
void set_main_window_host_factory(main_window_host_factory factory);
if_vantor* make_main_window_host();

class CMainDlg final : public compat::win::window_object, public if_main_window_impl<CMainDlg> {
public:
    static constexpr const char* class_name = "VantorMainWindow";
    static constexpr int32_t info_margin = 150;

    CMainDlg();
    ~CMainDlg() override;

    // if_main_window
    compat::win::hwnd get_hwnd() override { return window(); }
    bool show(int which, bool on) override;
    bool is_visible() override;
    bool is_window() override;
    compat::win::hwnd create() override;
    bool apply_ui_mode() override;
    void set_password(const char* text, uint32_t length) override;
    bool show_password(bool show) override;
    bool hide_password() override;
    void set_receiver_name(const char16_t* text, uint32_t length) override;
    void set_network_name(const char* text, uint32_t length) override;
    void set_title(const char16_t* text, uint32_t length) override;
    void set_info_text(const main_window_info_text* text) override;
    int show_message(const char16_t* text, int type) override;
    bool layout_instruction() override;
    bool set_share_rect(const share_rect* rect) override;
    bool set_option(int key, int value) override;
    void reset_frame_size(int ignored_a = 0, int ignored_b = 0) override;

    // The main render's size observer (frame-delivery thread).
    void fit_frame(uint32_t& width, uint32_t& height);

    // State, for the host's own checks and tests.
    int ui_mode() const { return ui_mode_.load(std::memory_order_acquire); }
    float aspect() const { return aspect_; }
    int32_t bottom_margin() const { return bottom_margin_.load(std::memory_order_acquire); }
    int32_t fixed_content_width() const { return fixed_width_.load(std::memory_order_acquire); }
    int32_t border_width() const { return border_; }
    instruction_window& instruction() { return instruction_; }
    password_window& password() { return password_; }
    video_render_window& render_child() { return render_child_; }
    CMessageDlg& message_box() { return message_box_; }
    std::u16string info_line(int index);

protected:
    bool on_message(uint32_t message, compat::win::wparam wp, compat::win::lparam lp,
                    compat::win::lresult& result) override;

private:
    struct host_release {
        void operator()(if_vantor* host) const { host->release(); }
    };

    // The handle as other threads may read it: set at WM_CREATE, cleared at WM_DESTROY.
    compat::win::hwnd window() const { return window_.load(std::memory_order_acquire); }
    bool on_create();
    void on_destroy();
    void on_size(compat::win::wparam kind, int32_t width, int32_t height);
    void on_paint();
    void on_close();
    void fit_content(int32_t width, int32_t height);
    void apply_mode();
    void apply_share_rect();
    void center();
    bool on_owner_thread() const;
    // Runs `work` on the window's thread (here when already there).
    compat::win::lresult run_on_window_thread(const std::function<compat::win::lresult()>& work);
    void start_standalone_host();
    void stop_standalone_host();

    std::atomic<compat::win::hwnd> window_{nullptr};
    CMessageDlg message_box_;
    std::unique_ptr<if_vantor, host_release> host_;  // made in standalone mode
    video_render_window render_child_;
    instruction_window instruction_;
    password_window password_;

    std::mutex state_mutex_;  // share rectangle, information lines, title
    share_rect share_{};
    std::u16string lines_[3];
    window_title title_;

    std::atomic<int32_t> render_width_{0};
    std::atomic<int32_t> render_height_{0};
    std::atomic<int32_t> fixed_width_{0};
    std::atomic<int32_t> bottom_margin_{0};
    std::atomic<int> ui_mode_{ui_mode_desktop};
    bool room_layout_ = false;  // window thread

    // Window thread only.
    std::map<int, compat::win::rect> zones_;
    int32_t border_;
    compat::win::rect window_rect_;
    float aspect_ = 1.0f;
    window_drag drag_;
    std::shared_ptr<compat::win::surface> icon_big_;
    std::shared_ptr<compat::win::surface> icon_small_;
};
