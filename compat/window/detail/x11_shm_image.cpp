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
    for (segment& s : segments_) release(s);
}

bool x11_shm_image::open(Display* display, Visual* visual, int depth) {
    display_ = display;
    visual_ = visual;
    depth_ = depth;
    usable_ = x11_shared_memory_allowed() && XShmQueryExtension(display) == True;
    return usable_;
}

void x11_shm_image::sync() {
    XSync(display_, False);
    for (segment& s : segments_) s.pending = false;
}

bool x11_shm_image::reserve(segment& s, size_t bytes) {
    if (bytes <= s.bytes) return true;
    release(s);
    // Whole megabytes, so a window growing by a few rows keeps its segment.
    const size_t size = (bytes + (1u << 20) - 1) & ~size_t{(1u << 20) - 1};
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    s.info = {};
    s.info.shmid = id;
    s.info.shmaddr = static_cast<char*>(at);
    s.info.readOnly = True;
    // The server's refusal (a display on another machine cannot reach the
    // segment) comes back as an error, which the handler notes for this
    // request; the round trip makes sure it has come.
    g_attach_failed.store(false);
    g_attach_serial.store(NextRequest(display_));
    const bool sent = XShmAttach(display_, &s.info) == True;
    sync();
    g_attach_serial.store(0);
    // Removed now: it goes when both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (!sent || g_attach_failed.load()) {
        shmdt(at);
        s.info = {};
        return false;
    }
    s.bytes = size;
    return true;
}

void x11_shm_image::release(segment& s) {
    if (s.bytes == 0) return;
    XShmDetach(display_, &s.info);
    sync();
    shmdt(s.info.shmaddr);
    s = {};
}

bool x11_shm_image::put(Drawable window, GC gc, const surface& pixels, const rect& area) {
    std::lock_guard lock(lock_);
    if (!usable_) return false;
    segment& s = segments_[next_];
    const auto w = static_cast<unsigned>(area.width()), h = static_cast<unsigned>(area.height());
    XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &s.info, w, h);
    if (!image) {
        usable_ = false;
        return false;
    }
    const size_t row_bytes = size_t{w} * 4;
    if (image->bits_per_pixel != 32 || static_cast<size_t>(image->bytes_per_line) < row_bytes ||
        !reserve(s, static_cast<size_t>(image->bytes_per_line) * h)) {
        XDestroyImage(image);
        usable_ = false;
        return false;
    }
    next_ ^= 1;
    // The server may still be reading this segment's last picture; it has
    // once anything of a later request came back (an event, a reply), else
    // once a round trip is back.
    if (s.pending && LastKnownRequestProcessed(display_) < s.serial) sync();
    image->data = s.info.shmaddr;
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(image->data + size_t{y} * static_cast<size_t>(image->bytes_per_line),
                    pixels.row(area.top + static_cast<int32_t>(y)) + area.left, row_bytes);
    s.serial = NextRequest(display_);
    XShmPutImage(display_, window, gc, image, 0, 0, area.left, area.top, w, h, False);
    XFlush(display_);
    s.pending = true;
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

}  // namespace compat::win::detail
