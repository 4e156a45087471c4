// The instruction window: a layered popup owned by the main window, covering
// the work area of its monitor, that draws the instruction card while no
// device mirrors.
#pragma once

#include <memory>

#include "as/vantor/app/dpi_scale.h"
#include "as/vantor/app/host_window_kit.h"
#include "as/vantor/app/instruction_texts.h"
#include "compat/window/surface.h"
#include "compat/window/window_object.h"

class instruction_window final : public compat::win::window_object {
public:
    static constexpr const char* class_name = "VantorInstructionWindow";

    explicit instruction_window(instruction_texts& texts = instruction_texts::instance(),
                                dpi_scale& scale = dpi_scale::instance());
    ~instruction_window() override;

    // "instruction", WS_POPUP | WS_CLIPSIBLINGS, WS_EX_LAYERED, owned by `owner`.
    bool create(compat::win::hwnd owner, const compat::win::rect& bounds);
    // Loads the mode's card, sizes it and centres the window on its owner.
    bool prepare(int mode);
    // Desktop card only: widens it for its texts and makes it 20 pixels taller.
    bool measure();
    void show(bool on);

    compat::win::size card_size() const { return card_; }

protected:
    bool on_message(uint32_t message, compat::win::wparam wp, compat::win::lparam lp,
                    compat::win::lresult& result) override;

private:
    void paint();
    void center_on_owner();

    instruction_texts& texts_;
    dpi_scale& scale_;
    compat::win::size card_{573, 400};
    std::unique_ptr<compat::win::surface> step2_icon_;
    std::shared_ptr<compat::win::surface> icon_big_;
    std::shared_ptr<compat::win::surface> icon_small_;
    window_drag drag_;
};

// Registers the window classes of the host's own windows (once).
void register_host_window_classes();
