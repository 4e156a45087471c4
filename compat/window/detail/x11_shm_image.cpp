// Shared-memory pictures for the X11 back-end (MIT-SHM).
#include "compat/window/detail/x11_shm_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace compat::win::detail {
namespace {

std::atomic<bool> g_allowed{true};
// The attach request being checked (its serial, 0 when none) and whether the
// server refused it; the error handler runs on whichever thread reads the
// error, so both are atomics.
std::atomic<unsigned long> g_attach_serial{0};
std::atomic<bool> g_attach_failed{false};
constexpr unsigned char kShmAttach = 1;  // the extension's minor request code of an attach

}  // namespace

void allow_x11_shared_memory(bool allowed) { g_allowed.store(allowed); }
bool x11_shared_memory_allowed() { return g_allowed.load(); }

bool note_x11_shm_error(const XErrorEvent& e) {
    const unsigned long serial = g_attach_serial.load();
    if (serial == 0 || e.serial != serial || e.minor_code != kShmAttach) return false;
    g_attach_failed.store(true);
    return true;
}

x11_shm_image::~x11_shm_image() {
    std::lock_guard lock(lock_);
    release();
}

bool x11_shm_image::open(Display* display, Visual* visual, int depth) {
    display_ = display;
    visual_ = visual;
    depth_ = depth;
    usable_ = x11_shared_memory_allowed() && XShmQueryExtension(display) == True;
    return usable_;
}

bool x11_shm_image::reserve(size_t bytes) {
    if (bytes <= bytes_) return true;
    release();
    // Whole megabytes, so a window growing by a few rows keeps its segment.
    const size_t size = (bytes + (1u << 20) - 1) & ~size_t{(1u << 20) - 1};
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    segment_ = {};
    segment_.shmid = id;
    segment_.shmaddr = static_cast<char*>(at);
    segment_.readOnly = True;
    // The server's refusal (a display on another machine cannot reach the
    // segment) comes back as an error, which the handler notes for this
    // request; the round trip makes sure it has come.
    g_attach_failed.store(false);
    g_attach_serial.store(NextRequest(display_));
    const bool sent = XShmAttach(display_, &segment_) == True;
    XSync(display_, False);
    g_attach_serial.store(0);
    // Removed now: it goes when both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (!sent || g_attach_failed.load()) {
        shmdt(at);
        segment_ = {};
        return false;
    }
    bytes_ = size;
    return true;
}

void x11_shm_image::release() {
    if (bytes_ == 0) return;
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    put_pending_ = false;
    shmdt(segment_.shmaddr);
    segment_ = {};
    bytes_ = 0;
}

bool x11_shm_image::put(Drawable window, GC gc, const surface& pixels, const rect& area) {
    std::lock_guard lock(lock_);
    if (!usable_) return false;
    const auto w = static_cast<unsigned>(area.width()), h = static_cast<unsigned>(area.height());
    XImage* image =
        XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &segment_, w, h);
    if (!image) {
        usable_ = false;
        return false;
    }
    const size_t row_bytes = size_t{w} * 4;
    if (image->bits_per_pixel != 32 || static_cast<size_t>(image->bytes_per_line) < row_bytes ||
        !reserve(static_cast<size_t>(image->bytes_per_line) * h)) {
        XDestroyImage(image);
        usable_ = false;
        return false;
    }
    // The server may still be reading the last picture from the segment: it
    // has once a round trip is back. Waiting here rather than after the
    // picture lets the server take it while the caller draws the next one.
    if (put_pending_) {
        XSync(display_, False);
        put_pending_ = false;
    }
    image->data = segment_.shmaddr;
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(image->data + size_t{y} * static_cast<size_t>(image->bytes_per_line),
                    pixels.row(area.top + static_cast<int32_t>(y)) + area.left, row_bytes);
    XShmPutImage(display_, window, gc, image, 0, 0, area.left, area.top, w, h, False);
    XFlush(display_);
    put_pending_ = true;
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

}  // namespace compat::win::detail
