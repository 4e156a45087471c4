/*
 * Holds the one display back-end the windows share and decides whether it is X11 or headless. The
 * choice is made by select_backend, or by the first current_backend call when nothing was chosen,
 * and is kept in a mutex-guarded shared pointer. Callers get their own shared_ptr, so a replaced
 * back-end lives until its last user lets go. After either kind of choice the lock is dropped
 * before the back-end's screens are passed to the display model.
 */
#include "compat/window/backend.h"

#include <cstdlib>
#include <cstdio>
#include <mutex>

#include "compat/window/display.h"

namespace compat::win {

namespace {

// Stands in when there is no display: screen_model keeps its default answer of false, so
// adopt_screens leaves the display model as it is.
class headless_backend final : public backend {
public:
    const char* name() const override { return "headless"; }
    std::uintptr_t create_window(hwnd, const native_window_info&) override { return 0; }
    void destroy_window(std::uintptr_t) override {}
    void set_bounds(std::uintptr_t, const rect&) override {}
    void set_visible(std::uintptr_t, bool) override {}
    void set_title(std::uintptr_t, const std::string&) override {}
    void set_property(std::uintptr_t, const std::string&, const std::intptr_t*) override {}
    void set_opacity(std::uintptr_t, uint8_t) override {}
    void set_topmost(std::uintptr_t, bool) override {}
    void raise(std::uintptr_t) override {}
    void present(std::uintptr_t, const surface&, const rect&) override {}
};

struct selection {
    std::mutex mutex;
    std::shared_ptr<backend> current;
};

selection& sel() {
    static selection* s = new selection();
    return *s;
}

// With the selection lock held.
void choose_locked(backend_choice choice) {
    if (choice != backend_choice::headless) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            std::string error;
            auto x = detail::make_x11_backend(error);
            if (x) {
                sel().current = std::move(x);
                return;
            }
            if (choice == backend_choice::x11) return;
            std::fprintf(stderr, "window layer: no X server (%s); running headless\n", error.c_str());
        }
        if (choice == backend_choice::x11) return;
    }
    sel().current = std::make_shared<headless_backend>();
}

// A new back-end that knows its screens sets the display model, unless a
// test configured one. Runs without the selection lock (windows are told).
void adopt_screens(const std::shared_ptr<backend>& b) {
    display_model model;
    if (b && !display_model_configured() && b->screen_model(model)) detail::set_display_model_from_server(model);
}

}  // namespace

bool select_backend(backend_choice choice) {
    std::shared_ptr<backend> chosen;
    {
        std::lock_guard<std::mutex> lk(sel().mutex);
        // Asked for directly, X11 is tried without looking at DISPLAY here, and a failure returns
        // before `current` is touched.
        if (choice == backend_choice::x11) {
            std::string error;
            auto x = detail::make_x11_backend(error);
            if (!x) return false;
            sel().current = std::move(x);
        } else {
            choose_locked(choice);
        }
        chosen = sel().current;
    }
    adopt_screens(chosen);
    return chosen != nullptr;
}

std::string backend_name() { return detail::current_backend()->name(); }

void shutdown_backend() {
    std::shared_ptr<backend> old;
    {
        std::lock_guard<std::mutex> lk(sel().mutex);
        // Moved out so that the back-end is not destroyed under the lock.
        old = std::move(sel().current);
        // A null pointer here would make the next current_backend choose automatically and perhaps
        // connect again.
        sel().current = std::make_shared<headless_backend>();
    }
    old.reset();  // the last user closes the connection
}

std::shared_ptr<backend> detail::current_backend() {
    std::shared_ptr<backend> chosen;
    {
        std::lock_guard<std::mutex> lk(sel().mutex);
        if (sel().current) return sel().current;
        // Chosen under the same lock as the check, so two threads making the first call cannot
        // each create a back-end.
        choose_locked(backend_choice::automatic);
        chosen = sel().current;
    }
    adopt_screens(chosen);
    return chosen;
}

}  // namespace compat::win
