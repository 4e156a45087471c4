// Pictures for the X11 back-end through MIT-SHM: a shared-memory segment the
// X server reads the pixels from, so a picture does not cross the socket.
// Used by the back-end's present (any thread, under the image's own lock).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "compat/window/surface.h"
#include "compat/window/types.h"

namespace compat::win::detail {

// Whether the X11 back-ends opened from now on may use shared-memory images
// (default yes); with no, every picture goes through XPutImage, as it does
// on a display without the extension or out of the machine's reach.
void allow_x11_shared_memory(bool allowed);
bool x11_shared_memory_allowed();

// The error handler's part: true when the error was our attach failing.
bool note_x11_shm_error(const XErrorEvent& e);

class x11_shm_image {
public:
    x11_shm_image() = default;
    ~x11_shm_image();
    x11_shm_image(const x11_shm_image&) = delete;
    x11_shm_image& operator=(const x11_shm_image&) = delete;

    // Checks the extension; false when the display cannot take shared images
    // (then put() is never to be called).
    bool open(Display* display, Visual* visual, int depth);
    // Shows `area` of `pixels` at the same place of `window`: the pixels are
    // copied into a segment and the server told to show them. It reads them
    // later: two segments take turns, and a put waits (one round trip) only
    // when the server has not yet been seen past the last picture of the
    // segment it writes. False when no segment could be made or attached:
    // the caller sends the picture another way, and so do later calls.
    bool put(Drawable window, GC gc, const surface& pixels, const rect& area);
    bool usable() const { return usable_.load(std::memory_order_relaxed); }

private:
    struct segment {
        XShmSegmentInfo info{};
        size_t bytes = 0;          // 0: none
        unsigned long serial = 0;  // of the last picture sent from it
        bool pending = false;      // that picture may not have been read yet
    };
    // Makes `s` at least `bytes` large and attached on the server; false on failure.
    bool reserve(segment& s, size_t bytes);
    void release(segment& s);
    // Waits until the server has handled every request sent so far.
    void sync();

    Display* display_ = nullptr;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    std::atomic<bool> usable_{false};
    std::mutex lock_;
    segment segments_[2];
    int next_ = 0;  // the segment the next picture goes to
};

}  // namespace compat::win::detail
