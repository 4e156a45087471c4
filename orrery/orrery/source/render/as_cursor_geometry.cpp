/*
 * Maps a shared cursor from the sharer's screen coordinates into the frame's pixels, and works out
 * how far a scaled viewport must scroll to keep that cursor in view. Both entry points turn away
 * zero divisors before any arithmetic, and write their output only when they return true.
 */
#include "orrery/orrery/source/render/as_cursor_geometry.h"

namespace Orrery {

namespace {

// Adding 0.5 before truncation rounds to nearest for values from 0 up: 100 from 1920 to 1280 is
// 66.67, giving 67. Truncation goes toward zero, so -100 gives -66.
int32_t Scaled(int32_t v, int32_t to, uint32_t from) {
    return static_cast<int32_t>(static_cast<float>(v) * static_cast<float>(to) / static_cast<float>(from) + 0.5f);
}

// One axis of the clamp into the content [0, content).
int32_t ClampAxis(int32_t start, int32_t size, int32_t content) {
    // With content 1000 and size 400, a start of 700 is pulled back to 600. Content of 300 is
    // centred instead: the start is -50, a border of 50 on each side.
    if (size < content) {
        if (start + size > content) start = content - size;
        if (start < 0) start = 0;
        return start;
    }
    return (content - size) / 2;
}

}  // namespace

bool PlaceAsCursor(const AsCursorPlacement& in, OrreryRect* out) {
    if (in.reference[0] == 0 || in.reference[1] == 0 || in.image_size[0] == 0 || in.image_size[1] == 0)
        return false;
    // The hot spot is in image pixels, so it is scaled to the drawn size before it is subtracted:
    // 8 in a 32-pixel image drawn at 64 becomes 16.
    const float hx = static_cast<float>(in.hot_spot.x) * static_cast<float>(in.display_size[0]) /
                     static_cast<float>(in.image_size[0]);
    const float hy = static_cast<float>(in.hot_spot.y) * static_cast<float>(in.display_size[1]) /
                     static_cast<float>(in.image_size[1]);
    const OrreryRect ref{in.position.x - static_cast<int32_t>(hx), in.position.y - static_cast<int32_t>(hy),
                         in.display_size[0], in.display_size[1]};
    *out = {Scaled(ref.x, in.frame_size[0], in.reference[0]), Scaled(ref.y, in.frame_size[1], in.reference[1]),
            Scaled(ref.width, in.frame_size[0], in.reference[0]),
            Scaled(ref.height, in.frame_size[1], in.reference[1])};
    return true;
}

bool FollowAsCursor(const AsFollowView& in, OrreryPoint* viewport) {
    const int32_t fw = in.frame_size[0], fh = in.frame_size[1];
    if (fw == 0 || fh == 0 || in.reference[0] == 0 || in.reference[1] == 0) return false;
    const int32_t ww = in.window_size[0], wh = in.window_size[1];
    const int32_t mx = static_cast<int32_t>(static_cast<float>(ww) * 0.15f);
    const int32_t my = static_cast<int32_t>(static_cast<float>(wh) * 0.15f);
    OrreryRect m{in.viewport.x + mx, in.viewport.y + my, ww - 2 * mx, wh - 2 * my};
    const float per_x = static_cast<float>(in.reference[0]) / static_cast<float>(fw);
    const float per_y = static_cast<float>(in.reference[1]) / static_cast<float>(fh);
    const int32_t px = static_cast<int32_t>(static_cast<float>(in.position.x) * in.scale / per_x + 0.5f);
    const int32_t py = static_cast<int32_t>(static_cast<float>(in.position.y) * in.scale / per_y + 0.5f);
    // Moves the inner rectangle just far enough to touch the cursor. With a window of 1000 at
    // viewport 0 it spans 150 to 850; a cursor at 900 shifts it to 200, so the viewport becomes
    // 50.
    if (px > m.x + m.width) m.x = px - m.width;
    if (px < m.x) m.x = px;
    if (py > m.y + m.height) m.y = py - m.height;
    if (py < m.y) m.y = py;
    m = {m.x - mx, m.y - my, m.width + 2 * mx, m.height + 2 * my};
    const int32_t qw = static_cast<int32_t>(static_cast<float>(fw) * in.scale + 0.5f);
    const int32_t qh = static_cast<int32_t>(static_cast<float>(fh) * in.scale + 0.5f);
    m.x = ClampAxis(m.x, m.width, qw);
    m.y = ClampAxis(m.y, m.height, qh);
    if (m.x == in.viewport.x && m.y == in.viewport.y) return false;
    *viewport = {m.x, m.y};
    return true;
}

}  // namespace Orrery
