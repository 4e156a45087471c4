// The password window: a layered popup of the meeting-room layout that shows
// the AirPlay password in large type for 15 seconds.
#pragma once

#include <cstdint>

#include "as/vantor/app/instruction_texts.h"
#include "as/vantor/app/share_rect.h"
#include "compat/window/window_object.h"


class password_window final : public compat::win::window_object {
public:
    static constexpr const char* class_name = "VantorPasswordWindow";
    static constexpr std::uintptr_t hide_timer = 1000;
    static constexpr uint32_t hide_after_ms = 15000;

    explicit password_window(instruction_texts& texts = instruction_texts::instance());
    ~password_window() override;

    // A layered popup (WS_POPUP, WS_EX_LAYERED) owned by `owner`, hidden.
    bool create(compat::win::hwnd owner);
    // Shows the password when `on` is set, the share rectangle is wider and
    // taller than 200 pixels and the window exists hidden; true when shown.
    bool show(bool on, const share_rect& share);
    // Hides the window (its timer keeps running).
    bool hide();

protected:
    bool on_message(uint32_t message, compat::win::wparam wp, compat::win::lparam lp,
                    compat::win::lresult& result) override;

private:
    void paint();
    void place(int32_t x, int32_t y);

    instruction_texts& texts_;
};
