/*
 * Finds which picture of a clip a display is showing, and reads a single window back as RGB. The
 * search walks the window tree from the root, shrinks the centred picture area of each large
 * enough window to thumbnail size and keeps the window and picture with the highest PSNR. A caller
 * can then pass the window found to the second entry point for its full-size pixels. Both swap in
 * an error handler that ignores X errors while they read, and put the previous one back at the
 * end.
 */
#include "tests/e2e/window_look_support.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

namespace e2e {

namespace {

void viewable_windows(Display* d, Window w, std::vector<Window>& out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return;
    // A window under an unmapped ancestor is not viewable either, so the whole subtree can be
    // dropped here. The root is walked but never listed.
    if (a.map_state != IsViewable && w != DefaultRootWindow(d)) return;
    if (w != DefaultRootWindow(d)) out.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) viewable_windows(d, children[i], out);
    if (children) XFree(children);
}

// Scales one colour field to 0..255 whatever its width: with mask 0xF800 the shift is 11 and the
// maximum 31, so a field of 16 gives 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long bits = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / bits);
}

// The window's pixels where a `tw` x `th` picture would be drawn centred
// (aspect kept), scaled to tw x th by averaging.
std::vector<uint8_t> picture_area(XImage* image, int width, int height, int tw, int th) {
    // Fit to the width first, then to the height if that is too tall. For 160x90 thumbnails, a
    // 640x480 window gives 640x360 with top 60, and an 800x360 one gives 640x360 with left 80.
    int pw = width, ph = width * th / tw;
    if (ph > height) {
        ph = height;
        pw = height * tw / th;
    }
    const int left = (width - pw) / 2, top = (height - ph) / 2;
    std::vector<uint8_t> out(static_cast<std::size_t>(tw) * th * 3);
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            // Source boxes are half-open; max keeps them at least one pixel wide, so n is never
            // zero below.
            const int x0 = left + x * pw / tw, x1 = std::max(x0 + 1, left + (x + 1) * pw / tw);
            const int y0 = top + y * ph / th, y1 = std::max(y0 + 1, top + (y + 1) * ph / th);
            long sum[3] = {0, 0, 0}, n = 0;
            for (int yy = y0; yy < y1; ++yy) {
                for (int xx = x0; xx < x1; ++xx) {
                    const unsigned long p = XGetPixel(image, xx, yy);
                    sum[0] += channel(p, image->red_mask);
                    sum[1] += channel(p, image->green_mask);
                    sum[2] += channel(p, image->blue_mask);
                    ++n;
                }
            }
            for (int c = 0; c < 3; ++c) out[(static_cast<std::size_t>(y) * tw + x) * 3 + c] = uint8_t(sum[c] / n);
        }
    }
    return out;
}

// A window that goes away or lies partly off the screen refuses to be read:
// that is no reason to end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = se / static_cast<double>(a.size());
    // Identical pictures would divide by zero, so they get a fixed 99. A difference of 2 in every
    // byte gives about 42 dB.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

window_look look_at_windows(Display* display, const std::vector<std::vector<uint8_t>>& thumbs, int tw, int th) {
    window_look best;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    std::vector<Window> windows;
    viewable_windows(display, DefaultRootWindow(display), windows);
    for (Window w : windows) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, w, &a) || a.width < tw || a.height < th) continue;
        XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (!image) continue;
        const std::vector<uint8_t> seen = picture_area(image, a.width, a.height, tw, th);
        XDestroyImage(image);
        for (std::size_t i = 0; i < thumbs.size(); ++i) {
            const double q = psnr(seen, thumbs[i]);
            // Strictly greater: on a tie the earlier window and picture stay, and a match of 0 dB
            // or less leaves picture at -1.
            if (q > best.psnr) best = {static_cast<int>(i), q, w, a.width, a.height};
        }
    }
    // Errors still on their way must arrive before the previous handler returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    return best;
}

std::vector<uint8_t> window_rgb(Display* display, Window window, int& width, int& height) {
    std::vector<uint8_t> out;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    XWindowAttributes a;
    XImage* image = nullptr;
    if (XGetWindowAttributes(display, window, &a) && a.width > 0 && a.height > 0)
        image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                          AllPlanes, ZPixmap);
    if (image) {
        // Set only once the image was read; on failure the caller's values stay untouched.
        width = a.width;
        height = a.height;
        out.reserve(static_cast<std::size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.push_back(static_cast<uint8_t>(channel(p, image->red_mask)));
                out.push_back(static_cast<uint8_t>(channel(p, image->green_mask)));
                out.push_back(static_cast<uint8_t>(channel(p, image->blue_mask)));
            }
        XDestroyImage(image);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return out;
}

}  // namespace e2e
