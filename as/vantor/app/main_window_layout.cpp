/*
 * Works out window geometry, activation state and title text; callers pass in rectangles, points
 * or strings and apply what comes back. The rectangle functions keep no state, and the zones built
 * for a window rectangle are the input of the hit test. The counter and the title remember earlier
 * calls: the counter is atomic and acts through hooks run on the calling thread, while the title
 * has no lock, so its callers must serialise.
 */
#include "as/vantor/app/main_window_layout.h"

#include <algorithm>

#include "compat/window/messages.h"
#include "compat/window/window_pos.h"

using namespace compat::win;

fit_result fit_to_content(int32_t content_width, int32_t content_height, uint32_t style, uint32_t ex_style,
                          const rect& work, const rect& current) {
    fit_result out;
    rect r{0, 0, content_width, content_height};
    adjust_window_rect_ex(r, style, false, ex_style);
    const int32_t W = r.width(), H = r.height();
    // Without a positive outer size there is no ratio to compute, so the current rectangle goes
    // back with changed still false.
    if (W <= 0 || H <= 0) {
        out.window = current;
        return out;
    }
    out.aspect = static_cast<float>(W) / static_cast<float>(H);
    const int32_t A = work.width(), B = work.height();
    double scale = 1.0;
    // The smaller factor wins, so both sides fit: 1170 x 2532 in a 1920 x 1040 work area scales by
    // 1040/2532 to 480 x 1040.
    if (W > A) scale = std::min(scale, static_cast<double>(A) / W);
    if (H > B) scale = std::min(scale, static_cast<double>(B) / H);
    // A small window grows until one side reaches two thirds of the work area.
    if (W < 2 * A / 3 && H < 2 * B / 3)
        scale = std::min(static_cast<double>(2 * B / 3) / H, static_cast<double>(2 * A / 3) / W);
    // The top left corner stays put. Growing 300 x 600 in a 1920 x 1040 work area takes the
    // smaller of 693/600 and 1280/300, giving about 346 x 693.
    out.window = {current.left, current.top, current.left + static_cast<int32_t>(W * scale),
                  current.top + static_cast<int32_t>(H * scale)};
    out.changed = out.window != current;
    return out;
}

// R is the proposed rectangle and C the current one; aspect must be above zero, as it is a divisor
// below.
rect limit_sizing(rect R, const rect& C, float aspect) {
    const int32_t min_width = static_cast<int32_t>(aspect * 120);
    const int32_t min_height = 120;
    if (R.width() < min_width) {
        // An unmoved left edge means the right one is being dragged, so the minimum is enforced on
        // the moving side and the window does not slide.
        if (R.left == C.left) R.right = R.left + min_width;
        else R.left = R.right - min_width;
    }
    if (R.height() < min_height) {
        if (R.top == C.top) R.bottom = R.top + min_height;
        else R.top = R.bottom - min_height;
    }
    if (R.width() == C.width()) {
        if (R.height() != C.height()) {
            // Only the height changed, so the width follows it, spread evenly over both sides.
            // With C 400 x 800, aspect 0.5 and a new height of 900, d is (400 - 450) / 2 = -25,
            // which widens R to 450.
            int32_t d = (C.width() - static_cast<int32_t>(R.height() * aspect)) / 2;
            R.left += d;
            R.right -= d;
        }
    } else {
        int32_t e = (C.height() - static_cast<int32_t>(R.width() / aspect)) / 2;
        R.top += e;
        R.bottom -= e;
    }
    return R;
}

std::map<int, rect> hit_test_zones(const rect& w, int32_t k) {
    const int32_t l = w.left, t = w.top, r = w.right, b = w.bottom;
    // The zones are fixed screen rectangles, so they must be rebuilt when the window moves or
    // changes size. The whole interior counts as caption, which lets the user drag a window that
    // has no title bar.
    return {
        {HTLEFT, {l, t + k, l + k, b - k}},        {HTTOPLEFT, {l, t, l + k, t + k}},
        {HTTOP, {l + k, t, r - k, t + k}},         {HTTOPRIGHT, {r - k, t, r, t + k}},
        {HTRIGHT, {r - k, t + k, r, b - k}},       {HTBOTTOMRIGHT, {r - k, b - k, r, b}},
        {HTBOTTOM, {l + k, b - k, r - k, b}},      {HTBOTTOMLEFT, {l, b - k, l + k, b}},
        {HTCAPTION, {l + k, t + k, r - k, b - k}},
    };
}

int hit_test(const std::map<int, rect>& zones, point p) {
    for (const auto& [code, zone] : zones)
        if (zone.contains(p)) return code;
    return HTERROR;
}

bool activation_counter::activate(bool on, int kind) {
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    if (on) {
        // A start hook runs for every accepted switch-on, but the result is true just for the one
        // that raised the count from 0.
        int32_t before = counter_.fetch_add(1, std::memory_order_acq_rel);
        if (before < 0) return false;
        if (kind > 0) call(hooks_.reset_frame_size);
        if (kind == 2) kind2_.store(true, std::memory_order_release);
        if (kind == 1) kind1_.store(true, std::memory_order_release);
        call(hooks_.start);
        return before == 0;
    }
    if (counter_.load(std::memory_order_acquire) < 1) return false;
    // Kind 6 can switch off only after a kind 2 switch-on, and kind 5 only after kind 1; otherwise
    // the count stays untouched.
    if (kind == 6 && !kind2_.load(std::memory_order_acquire)) return false;
    if (kind == 5 && !kind1_.load(std::memory_order_acquire)) return false;
    int32_t before = counter_.fetch_sub(1, std::memory_order_acq_rel);
    // Another thread may have taken the last count since the check above; the count is put back to
    // 0 rather than left negative.
    if (before - 1 < 0) counter_.store(0, std::memory_order_release);
    // Other sources still hold the render on, unless kind 9 forces the end: from 3, kind 9 stops
    // at once, while another accepted kind just leaves 2.
    if (before != 1 && kind != 9) return false;
    counter_.store(0, std::memory_order_release);
    call(hooks_.reset_frame_size);
    call(hooks_.stop);
    kind2_.store(false, std::memory_order_release);
    kind1_.store(false, std::memory_order_release);
    call(hooks_.clear_picture);
    return true;
}

bool activation_counter::is_active(int kind) const {
    if (kind == 6 && !kind2_.load(std::memory_order_acquire)) return false;
    if (kind == 5 && !kind1_.load(std::memory_order_acquire)) return false;
    return counter_.load(std::memory_order_acquire) == 1;
}

std::optional<std::u16string> window_title::apply(const char16_t* text, std::size_t length,
                                                  const std::u16string& current) {
    if (length == 0) {
        suffix_ = false;
        return std::u16string(default_title);
    }
    // A suffix is added once; later texts are ignored until a call with length 0 restores the
    // default title.
    if (!text || suffix_) return std::nullopt;
    std::u16string title = current + u" - " + std::u16string(text, length);
    // One place is kept for the terminator, so 255 characters remain: after the 24 of the default
    // title and the 3 of the separator, text beyond 228 is cut.
    if (title.size() > capacity - 1) {
        title.resize(capacity - 1);
        // Never end between the two halves of a surrogate pair.
        if (!title.empty() && title.back() >= 0xD800 && title.back() <= 0xDBFF) title.pop_back();
    }
    suffix_ = true;
    return title;
}
