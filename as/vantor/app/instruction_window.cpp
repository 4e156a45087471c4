/*
 * Runs the popup that shows the instruction card over its owner. After create(), prepare() loads a
 * mode and sets the card size, measure() can widen a desktop card to fit its texts, and show()
 * makes the window visible. WM_PAINT then hands that size and the shared texts to the painter of
 * the current mode. Destroying the window releases the shared images and resets the mode.
 */
#include "as/vantor/app/instruction_window.h"

#include <algorithm>

#include "as/vantor/app/host_window_kit.h"
#include "as/vantor/app/instruction_card.h"
#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/password_window.h"
#include "as/vantor/app/ui_images.h"
#include "as/vantor/app/ui_resources.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/power.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

void register_host_window_classes() {
    register_host_window_class(instruction_window::class_name);
    register_host_window_class(password_window::class_name);
}

instruction_window::instruction_window(instruction_texts& texts, dpi_scale& scale) : texts_(texts), scale_(scale) {}

// A window made by another thread is left alone, because only the creating thread can destroy it.
instruction_window::~instruction_window() {
    // Destroyed here, so that its own WM_DESTROY handling still runs.
    if (handle() && get_window_thread_id(handle()) == current_thread_id()) destroy_window(handle());
}

bool instruction_window::create(hwnd owner, const rect& bounds) {
    register_host_window_classes();
    return window_object::create(WS_EX_LAYERED, class_name, u"instruction", WS_POPUP | WS_CLIPSIBLINGS, bounds,
                                 owner) != nullptr;
}

bool instruction_window::prepare(int mode) {
    texts_.load(mode);
    size image = texts_.card_image ? size{texts_.card_image->width(), texts_.card_image->height()}
                                   : default_card_size;
    // Only the desktop card follows the DPI, so a height of 400 becomes 600 at 144 dpi. The room
    // card keeps the image's pixels because its rows sit at fixed positions.
    card_ = mode == ui_mode_desktop ? size{scale_.scale_x(image.cx), scale_.scale_y(image.cy)} : image;
    center_on_owner();
    return true;
}

bool instruction_window::measure() {
    if (texts_.mode != ui_mode_desktop) return false;
    surface scratch(1, 1);
    dc d(scratch);
    // Each call adds 20 to the height already in card_; prepare() starts again from the image
    // size.
    card_ = measure_desktop_card(d, card_, texts_, scale_);
    if (handle()) invalidate_rect(handle(), nullptr, false);
    return true;
}

void instruction_window::show(bool on) {
    if (!handle() || !is_window(handle())) return;
    // The asynchronous call does not wait for the window's thread, and showing without activation
    // leaves the focus where it is.
    if (on) show_window_async(handle(), SW_SHOWNOACTIVATE);
    else if (is_window_visible(handle())) show_window_async(handle(), SW_HIDE);
}

void instruction_window::center_on_owner() {
    if (handle()) center_window(handle(), get_window_owner(handle()));
}

void instruction_window::paint() {
    paint_session ps(handle());
    if (!ps.ok()) return;
    rect client;
    get_client_rect(handle(), client);
    size area{client.width(), client.height()};
    if (texts_.mode == ui_mode_desktop) {
        paint_desktop_card(ps.context(), area, card_, texts_, step2_icon_.get(), scale_);
    } else if (texts_.mode == ui_mode_room) {
        paint_room_card(ps.context(), area, card_, texts_);
    }
}

bool instruction_window::on_message(uint32_t message, wparam wp, lparam lp, lresult& result) {
    (void)wp;
    result = 0;
    switch (message) {
    case WM_CREATE:
        icon_big_ = ui_resources::instance()->load_app_icon(get_system_metrics(SM_CXICON), get_system_metrics(SM_CYICON));
        icon_small_ =
            ui_resources::instance()->load_app_icon(get_system_metrics(SM_CXSMICON), get_system_metrics(SM_CYSMICON));
        // WM_SETICON does not take ownership, so the members must keep the icons alive as long as
        // the window uses them.
        if (icon_big_) send_message(handle(), WM_SETICON, ICON_BIG, reinterpret_cast<lparam>(icon_big_.get()));
        if (icon_small_) send_message(handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<lparam>(icon_small_.get()));
        set_window_text(handle(), u"Share iPhone/iPad Screen");
        set_prop(handle(), "Vantor", 1);
        step2_icon_ = load_png_dib(206);
        // A layered window stays invisible until its attributes are set. Alpha 250 of 255 leaves
        // it just short of opaque.
        set_layered_window_attributes(handle(), 0, 250, LWA_ALPHA);
        return true;
    case WM_DESTROY:
        texts_.release();
        step2_icon_.reset();
        remove_prop(handle(), "Vantor");
        return true;
    case WM_PAINT:
        paint();
        return true;
    case WM_CLOSE:
        // Closing is left to the owner; default handling would destroy this window alone.
        post_message(get_window_owner(handle()), WM_CLOSE, 0, 0);
        return true;
    case WM_ERASEBKGND:
        result = 1;
        return true;
    case WM_SHOWWINDOW:
        // ES_CONTINUOUS makes the state last until the next call, so the display and system stay
        // awake while the window is shown; on hiding, the flag alone clears the request.
        set_thread_execution_state(wp ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
        return false;
    case WM_LBUTTONDOWN:
        // With the mouse captured, the drag keeps getting moves and the button release even
        // outside the window.
        set_capture(handle());
        drag_.begin(handle(), lp);
        return true;
    case WM_MOUSEMOVE: drag_.move(handle(), lp); return true;
    case WM_LBUTTONUP:
        drag_.end();
        release_capture();
        return true;
    default: return false;
    }
}
