// The display back-end behind the windows: headless (nothing is shown) or X11.
// Top-level windows get a native window there; children and drawing stay in
// the window layer, which hands finished pixels to the back-end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compat/window/cursor.h"
#include "compat/window/display.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"

namespace compat::win {

enum class backend_choice {
    automatic,  // X11 when DISPLAY is set and the server answers, else headless
    headless,
    x11,
};

// Chooses the back-end for windows created from now on; false when X11 was
// asked for and no server answers (the choice is then unchanged).
bool select_backend(backend_choice choice);
// "headless" or "x11"; makes the automatic choice when none was made.
std::string backend_name();
// Closes the display connection; later windows are headless until the next
// select_backend. Windows still open lose their native windows.
void shutdown_backend();

struct native_window_info {
    std::string class_name;
    std::string title;  // UTF-8
    rect bounds;        // screen coordinates
    uint32_t style = 0;
    uint32_t ex_style = 0;
};

class backend {
public:
    virtual ~backend() = default;
    virtual const char* name() const = 0;
    // Whether pictures reach the display through shared memory (X11 with
    // MIT-SHM) rather than being sent.
    virtual bool shared_memory_pictures() const { return false; }
    // 0 when the back-end shows nothing.
    virtual std::uintptr_t create_window(hwnd window, const native_window_info& info) = 0;
    virtual void destroy_window(std::uintptr_t native) = 0;
    virtual void set_bounds(std::uintptr_t native, const rect& bounds) = 0;
    // Whether a geometry the server reported (`stamp` as the back-end gave it
    // with the report) is outdated by a set_bounds of ours the server had not
    // yet carried out when it reported: such a report is a step on the way to
    // our own request, not a change by the user. Called on the owner thread.
    virtual bool outdated_report(std::uintptr_t, std::uint64_t) { return false; }
    virtual void set_visible(std::uintptr_t native, bool visible) = 0;
    virtual void set_title(std::uintptr_t native, const std::string& title) = 0;
    // A null value removes the property.
    virtual void set_property(std::uintptr_t native, const std::string& name, const std::intptr_t* value) = 0;
    virtual void set_opacity(std::uintptr_t native, uint8_t alpha) = 0;
    virtual void set_topmost(std::uintptr_t native, bool topmost) = 0;
    virtual void raise(std::uintptr_t native) = 0;
    // The window's icons (either may be null); called on the owner thread.
    virtual void set_icons(std::uintptr_t, const surface*, const surface*) {}
    // Shows `area` (window coordinates) of the window's pixels; called from any
    // thread with the pixels locked.
    virtual void present(std::uintptr_t native, const surface& pixels, const rect& area) = 0;
    // Shows this cursor over the back-end's windows (null: the server's
    // default); the back-end copies what it needs.
    virtual void set_cursor(const cursor_image*) {}
    // Resets the display server's screen-saver timer.
    virtual void reset_idle() {}
    // The screens the back-end shows on, when it knows them.
    virtual bool screen_model(display_model&) { return false; }
};

namespace detail {
// The current back-end (never null).
std::shared_ptr<backend> current_backend();
std::unique_ptr<backend> make_x11_backend(std::string& error);
}  // namespace detail

}  // namespace compat::win
