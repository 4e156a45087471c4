// The main window's own rules, kept apart from the window so that they can be
// checked alone: fitting the window to its content, the limits of a resize by
// the user, the hit-test zones of the border, the activation counter and the
// title with its suffix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "compat/window/types.h"

// Fitting the window to content of w x h (WM_FIT_CONTENT).
struct fit_result {
    compat::win::rect window;  // the new window rectangle (before centring)
    float aspect = 1.0f;       // window width over height
    bool changed = false;      // differs from the current rectangle: centre it
};
// `work`: the work area of the window's monitor; `current`: its rectangle.
fit_result fit_to_content(int32_t content_width, int32_t content_height, uint32_t style, uint32_t ex_style,
                          const compat::win::rect& work, const compat::win::rect& current);

// The proposal of a resize by the user (WM_SIZING) corrected for the minimum
// size (trunc(aspect x 120) by 120) and the aspect ratio.
compat::win::rect limit_sizing(compat::win::rect proposed, const compat::win::rect& current, float aspect);

// The border's zones: hit-test code -> screen rectangle, for border width k.
std::map<int, compat::win::rect> hit_test_zones(const compat::win::rect& window, int32_t k);
// The code of the first zone (ascending codes) holding the point, else HTERROR.
int hit_test(const std::map<int, compat::win::rect>& zones, compat::win::point screen);

// Several sources switch the main render on and off; it runs while at least
// one of them is on.
class activation_counter {
public:
    struct hooks {
        std::function<void()> reset_frame_size;
        std::function<void()> start;
        std::function<void()> stop;
        std::function<void()> clear_picture;  // clear, then repaint, when a renderer exists
    };
    explicit activation_counter(hooks h) : hooks_(std::move(h)) {}

    bool activate(bool on, int kind);
    bool is_active(int kind) const;
    int32_t count() const { return counter_.load(std::memory_order_acquire); }

private:
    hooks hooks_;
    std::atomic<int32_t> counter_{0};
    std::atomic<bool> kind2_{false};
    std::atomic<bool> kind1_{false};
};

// The title and its one suffix (set_title).
class window_title {
public:
    static constexpr const char16_t* default_title = u"Share iPhone/iPad Screen";
    static constexpr std::size_t capacity = 256;  // characters, the terminator included

    // The new title to set, or nothing to do.
    std::optional<std::u16string> apply(const char16_t* text, std::size_t length, const std::u16string& current);
    bool has_suffix() const { return suffix_; }

private:
    bool suffix_ = false;
};
