// The X11 back-end: a native X window for each top-level window, events read
// on a thread of its own and turned into the window layer's input, and pixels
// shown through shared memory (MIT-SHM) or, where the display cannot take
// that, with XPutImage, the current cursor made with libXcursor and defined
// on every window (Xlib is used from several threads, so XInitThreads runs
// before the connection opens).
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/detail/state.h"
#include "compat/window/detail/x11_shm_image.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"

namespace compat::win::detail {

namespace {

// Xlib reports protocol errors when the reply or error arrives, often well after the call that
// caused them, so failed requests surface here. Xlib's default handler ends the process; this one
// returns, so a request on a window that is already gone costs a log line and nothing more. Xlib
// ignores the returned value.
int on_x_error(Display* display, XErrorEvent* e) {
    // Errors belonging to the shared-memory attempt are claimed first and not logged.
    if (note_x11_shm_error(*e)) return 0;  // pictures then go through XPutImage
    char text[256] = {};
    XGetErrorText(display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "window layer: X error %d (%s), request %d\n", e->error_code, text, e->request_code);
    return 0;
}

// Calls from the window layer run on their callers' threads, while run() and handle() run on
// events_. The two sides share windows_ and cursor_, both under map_mutex_; the display, visual
// and shared-memory members are set by the constructor and stay in place until the destructor has
// joined the thread.
class x11_backend final : public backend {
public:
    // The order matters. stop_ is set before the wake-up so that the thread sees it as soon as
    // poll returns, and the join comes before the windows and the connection go, because run()
    // uses both. The thread is not joinable when open() gave up before starting it.
    ~x11_backend() override {
        stop_.store(true, std::memory_order_release);
        wake();
        if (events_.joinable()) events_.join();
        {
            std::lock_guard<std::mutex> lk(map_mutex_);
            for (auto& [w, known] : windows_) XDestroyWindow(display_, w);
            windows_.clear();
            if (cursor_) XFreeCursor(display_, cursor_);
        }
        // The shared-memory object was opened on this connection, so it is released while the
        // connection still exists.
        shm_.reset();
        XCloseDisplay(display_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // The thread starts last because run() polls the pipe made just before it. On failure the
    // result is null and error holds the reason; once the object exists, its destructor closes the
    // display.
    static std::unique_ptr<backend> open(std::string& error) {
        static std::once_flag once;
        std::call_once(once, [] {
            XInitThreads();
            XSetErrorHandler(on_x_error);
        });
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            error = "cannot open the display";
            return nullptr;
        }
        std::unique_ptr<x11_backend> b(new x11_backend(display));
        if (::pipe2(b->wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
            error = "no pipe";
            return nullptr;
        }
        // The thread holds a plain pointer to the object, which stays valid because the destructor
        // joins the thread before any member is destroyed.
        b->events_ = std::thread([p = b.get()] { p->run(); });
        return b;
    }

    const char* name() const override { return "x11"; }
    bool shared_memory_pictures() const override { return shm_ && shm_->usable(); }

    // Returns the X window id as an integer, or 0 on failure. The window starts unmapped, so the
    // hints and properties set here are in place before set_visible shows it and the window
    // manager reads them.
    std::uintptr_t create_window(hwnd window, const native_window_info& info) override {
        XSetWindowAttributes a{};
        // Without a background the server leaves exposed areas alone instead of filling them,
        // which would flash before the next present.
        a.background_pixmap = None;
        // On a resize the server keeps the old pixels at the top left rather than discarding them.
        a.bit_gravity = NorthWestGravity;
        // ClientMessage needs no bit here: the window manager sends it straight to the window's
        // creator.
        a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        // X refuses a zero width or height, so an empty rectangle becomes one pixel wide or high;
        // set_bounds does the same.
        Window w = XCreateWindow(display_, root_, info.bounds.left, info.bounds.top,
                                 static_cast<unsigned>(std::max(info.bounds.width(), 1)),
                                 static_cast<unsigned>(std::max(info.bounds.height(), 1)), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixmap | CWBitGravity | CWEventMask, &a);
        if (!w) return 0;
        // XClassHint wants writable char pointers, hence a local copy that lives until
        // XSetClassHint has stored the text.
        std::string cls = info.class_name;
        XClassHint hint;
        hint.res_name = cls.data();
        hint.res_class = cls.data();
        XSetClassHint(display_, w, &hint);
        XSizeHints size{};
        // The US flags mark position and size as chosen by the user; window managers commonly
        // honour that, where they would otherwise place the window themselves.
        size.flags = USPosition | USSize | PPosition | PSize;
        size.x = info.bounds.left;
        size.y = info.bounds.top;
        size.width = std::max(info.bounds.width(), 1);
        size.height = std::max(info.bounds.height(), 1);
        XSetWMNormalHints(display_, w, &size);
        // By announcing this protocol we get a ClientMessage when the user closes the window,
        // which handle() turns into WM_CLOSE. Without it a window manager would typically cut the
        // whole connection.
        Atom protocols[] = {atom("WM_DELETE_WINDOW")};
        XSetWMProtocols(display_, w, protocols, 1);
        set_title_now(w, info.title);
        // WS_CAPTION is made of two style bits in Win32, so the test compares against the full
        // mask: a style with just one of them has no caption.
        if ((info.style & WS_CAPTION) != WS_CAPTION) {
            // No frame: the window draws all of itself.
            long hints[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
            // Xlib takes format 32 data as an array of C long, even where long has 64 bits, which
            // is why hints is not an array of 32-bit integers. The other format 32 properties in
            // this class follow the same rule.
            XChangeProperty(display_, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(hints), 5);
        }
        if (info.ex_style & WS_EX_TOPMOST) set_topmost_now(w, true);
        {
            // The map entry and the cursor are handled under one lock: a set_cursor on another
            // thread either finds this window in the map or has already stored the cursor used
            // here. The serial of 0 means no move has been requested yet.
            std::lock_guard<std::mutex> lk(map_mutex_);
            windows_[w] = {window, 0};
            if (cursor_) XDefineCursor(display_, w, cursor_);
        }
        flush();
        return static_cast<std::uintptr_t>(w);
    }

    void destroy_window(std::uintptr_t native) override {
        {
            std::lock_guard<std::mutex> lk(map_mutex_);
            // Erasing first makes lookup() fail for events of this window still in the queue, so
            // they are dropped. A second call with the same id finds nothing and sends no second
            // destroy request.
            if (!windows_.erase(static_cast<Window>(native))) return;
        }
        XDestroyWindow(display_, static_cast<Window>(native));
        flush();
    }

    void set_bounds(std::uintptr_t native, const rect& b) override {
        const Window w = static_cast<Window>(native);
        // With the display locked, no other thread can slip a request in between reading the
        // serial and sending the move, so the saved number is really that of this request.
        XLockDisplay(display_);  // the request gets the serial read here
        const unsigned long serial = NextRequest(display_);
        XMoveResizeWindow(display_, w, b.left, b.top, static_cast<unsigned>(std::max(b.width(), 1)),
                          static_cast<unsigned>(std::max(b.height(), 1)));
        XUnlockDisplay(display_);
        {
            std::lock_guard<std::mutex> lk(map_mutex_);
            // The window may have been destroyed meanwhile, in which case there is no entry to
            // update.
            if (auto it = windows_.find(w); it != windows_.end()) it->second.configure_serial = serial;
        }
        flush();
    }

    // An event's serial is that of the last request the server had carried
    // out when it made the event.
    bool outdated_report(std::uintptr_t native, std::uint64_t stamp) override {
        std::lock_guard<std::mutex> lk(map_mutex_);
        auto it = windows_.find(static_cast<Window>(native));
        // The difference is taken unsigned and read as signed, so the comparison survives a wrap
        // of the counter. If our latest move had serial 120, a report stamped 118 gives -2 and is
        // outdated; one stamped 120 gives 0 and counts. An unknown window is never outdated.
        return it != windows_.end() &&
               static_cast<long>(static_cast<unsigned long>(stamp) - it->second.configure_serial) < 0;
    }

    void set_visible(std::uintptr_t native, bool visible) override {
        if (visible) XMapWindow(display_, static_cast<Window>(native));
        else XUnmapWindow(display_, static_cast<Window>(native));
        flush();
    }

    void set_title(std::uintptr_t native, const std::string& title) override {
        set_title_now(static_cast<Window>(native), title);
        flush();
    }

    void set_property(std::uintptr_t native, const std::string& name, const std::intptr_t* value) override {
        Window w = static_cast<Window>(native);
        // A null value removes the property; otherwise one 32-bit cardinal is written, so just the
        // low 32 bits of the value reach the server.
        if (value) {
            long v = static_cast<long>(*value);
            XChangeProperty(display_, w, atom(name.c_str()), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&v), 1);
        } else {
            XDeleteProperty(display_, w, atom(name.c_str()));
        }
        flush();
    }

    void set_opacity(std::uintptr_t native, uint8_t alpha) override {
        Window w = static_cast<Window>(native);
        // Full opacity is expressed by having no property at all.
        if (alpha == 255) {
            XDeleteProperty(display_, w, atom("_NET_WM_WINDOW_OPACITY"));
        } else {
            // Spreads the 8-bit alpha over 32 bits by repeating the byte: 128 (0x80) becomes
            // 0x80808080, and 0 stays 0.
            unsigned long v = static_cast<unsigned long>(alpha) * 0x01010101ul;
            XChangeProperty(display_, w, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&v), 1);
        }
        flush();
    }

    void set_topmost(std::uintptr_t native, bool topmost) override {
        set_topmost_now(static_cast<Window>(native), topmost);
        flush();
    }

    void raise(std::uintptr_t native) override {
        XRaiseWindow(display_, static_cast<Window>(native));
        flush();
    }

    void set_icons(std::uintptr_t native, const surface* big, const surface* small) override {
        // _NET_WM_ICON: width, height and ARGB pixels of each icon, one long each.
        std::vector<unsigned long> data;
        // A null or empty icon is skipped, and if both are, the property is deleted below. A 32x32
        // and a 16x16 icon together make 2 + 1024 + 2 + 256 = 1284 entries.
        for (const surface* icon : {big, small}) {
            if (!icon || icon->empty()) continue;
            data.push_back(static_cast<unsigned long>(icon->width()));
            data.push_back(static_cast<unsigned long>(icon->height()));
            for (int32_t y = 0; y < icon->height(); ++y)
                for (int32_t x = 0; x < icon->width(); ++x) data.push_back(icon->row(y)[x]);
        }
        Window w = static_cast<Window>(native);
        if (data.empty()) {
            XDeleteProperty(display_, w, atom("_NET_WM_ICON"));
        } else {
            XChangeProperty(display_, w, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        flush();
    }

    // The new cursor is built before the lock is taken and swapped in under it. A null or empty
    // image, or a failure to build one, leaves made at None, and the windows then show the cursor
    // of their parent.
    void set_cursor(const cursor_image* image) override {
        Cursor made = None;
        if (image && image->width > 0 && image->height > 0) {
            XcursorImage* x = XcursorImageCreate(image->width, image->height);
            if (x) {
                // The hot spot has to lie inside the image: in a 32 pixel wide cursor a value of
                // 40 becomes 31.
                x->xhot = static_cast<XcursorDim>(std::clamp(image->hotspot.x, 0, image->width - 1));
                x->yhot = static_cast<XcursorDim>(std::clamp(image->hotspot.y, 0, image->height - 1));
                // Both are premultiplied ARGB words.
                std::copy(image->pixels.begin(), image->pixels.end(), x->pixels);
                made = XcursorImageLoadCursor(display_, x);
                XcursorImageDestroy(x);
            }
        }
        std::lock_guard<std::mutex> lk(map_mutex_);
        for (auto& [w, known] : windows_) {
            if (made) XDefineCursor(display_, w, made);
            else XUndefineCursor(display_, w);
        }
        if (cursor_) XFreeCursor(display_, cursor_);
        // Kept so that create_window can give the same cursor to windows made later.
        cursor_ = made;
        flush();
    }

    void reset_idle() override {
        XResetScreenSaver(display_);
        flush();
    }

    void present(std::uintptr_t native, const surface& pixels, const rect& area) override {
        // Clipping to the surface keeps the copy from reading beyond its pixels.
        rect a = intersect(area, pixels.bounds());
        if (!can_put_ || a.empty()) return;
        if (shm_ && shm_->usable()) {
            // When put fails, control falls through to XPutImage with the same area, so this
            // picture is still shown.
            if (shm_->put(static_cast<Window>(native), DefaultGC(display_, screen_), pixels, a)) {
                if (XEventsQueued(display_, QueuedAlready) > 0) wake();  // read while waiting for the server
                return;
            }
            std::fprintf(stderr, "window layer: no shared-memory pictures on this display; sending them instead\n");
        }
        // The XImage wraps the surface's own memory without copying it, with stride() as the bytes
        // per line. The const_cast is there because the API takes a plain char pointer; XPutImage
        // just reads. Source and destination use the same coordinates, so the surface's origin is
        // the window's origin.
        XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<uint32_t*>(pixels.data())),
                                     static_cast<unsigned>(pixels.width()), static_cast<unsigned>(pixels.height()),
                                     32, pixels.stride());
        if (!image) return;
        XPutImage(display_, static_cast<Window>(native), DefaultGC(display_, screen_), image, a.left, a.top, a.left,
                  a.top, static_cast<unsigned>(a.width()), static_cast<unsigned>(a.height()));
        image->data = nullptr;  // the surface keeps its pixels
        XDestroyImage(image);
        flush();
    }

private:
    explicit x11_backend(Display* display) : display_(display) {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        visual_ = DefaultVisual(display_, screen_);
        depth_ = DefaultDepth(display_, screen_);
        // Surface words go to the server unconverted, so the visual must have red, green and blue
        // in the same places and the server must take the low byte first. The word 0xff3366cc then
        // travels as the bytes cc 66 33 ff. On any other display present() returns without
        // drawing.
        can_put_ = (depth_ == 24 || depth_ == 32) && visual_->red_mask == 0xff0000 &&
                   visual_->green_mask == 0xff00 && visual_->blue_mask == 0xff &&
                   ImageByteOrder(display_) == LSBFirst;
        if (!can_put_) std::fprintf(stderr, "window layer: X visual is not 32-bit BGRA; nothing will be drawn\n");
        if (can_put_) {
            shm_ = std::make_unique<x11_shm_image>();
            // A failed open drops the object, and a null shm_ sends present() straight to
            // XPutImage.
            if (!shm_->open(display_, visual_, depth_)) shm_.reset();
        }
    }

public:
    bool screen_model(display_model& out) override {
        monitor_desc m;
        // The whole X screen is reported as one monitor at 96 dpi, with nothing taken off for
        // panels. Two 1920x1080 outputs side by side in one screen appear as a single area of
        // 3840x1080.
        m.area = {0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
        m.work = m.area;
        m.dpi = 96;
        m.name = DisplayString(display_);
        out.monitors = {m};
        return true;
    }

private:

    // Sends our requests. Xlib may read events into its queue on the calling
    // thread (a reply awaited, or the socket full while writing); the event
    // thread sleeps on the socket and would not see them, so it is woken.
    void flush() {
        XFlush(display_);
        // QueuedAlready counts what Xlib already holds and does not touch the socket, so this
        // check cannot block.
        if (XEventsQueued(display_, QueuedAlready) > 0) wake();
    }

    // May be called from any thread. The byte's value and the number of bytes do not matter, since
    // run() empties the pipe; the pipe is non-blocking, so a full one does not stall the caller.
    void wake() {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);  // a full pipe is a wake-up already pending
    }

    // Creates the atom if the server does not know it yet. This can wait for a reply, during which
    // events may land in Xlib's queue; that is one of the cases flush() wakes the event thread
    // for.
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // Sets both the old WM_NAME and the UTF-8 _NET_WM_NAME that current window managers prefer.
    // Like set_topmost_now it does not flush, so create_window can send its requests in one go.
    void set_title_now(Window w, const std::string& title) {
        XStoreName(display_, w, title.c_str());
        XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }

    void set_topmost_now(Window w, bool topmost) {
        Atom above = atom("_NET_WM_STATE_ABOVE");
        Atom state = atom("_NET_WM_STATE");
        // The property is what a window manager reads when the window is next mapped; the message
        // further down serves a window already on screen.
        if (topmost) {
            XChangeProperty(display_, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
        } else {
            XDeleteProperty(display_, w, state);
        }
        // A mapped window's state is changed by asking the window manager.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = state;
        e.xclient.format = 32;
        // For _NET_WM_STATE, 1 adds the state named in the next slot and 0 removes it.
        e.xclient.data.l[0] = topmost ? 1 : 0;
        e.xclient.data.l[1] = static_cast<long>(above);
        // Sent to the root window with these masks because that is where the window manager
        // listens.
        XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }

    // Gives null for an id not in the map, and handle() drops such events. The lock is released on
    // return, so the window layer is called without map_mutex_ held and can call back into this
    // class, where outdated_report for one takes the same mutex.
    hwnd lookup(Window w) {
        std::lock_guard<std::mutex> lk(map_mutex_);
        auto it = windows_.find(w);
        return it == windows_.end() ? nullptr : it->second.window;
    }

    void run() {
        int fd = ConnectionNumber(display_);
        while (!stop_.load(std::memory_order_acquire)) {
            // Xlib's queue has to be empty before poll: events already read from the socket do not
            // make it readable again, and the thread would sleep on them.
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                handle(e);
            }
            // Events other threads' calls read into Xlib's queue come with
            // a wake-up (flush).
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                // Reads until the non-blocking pipe is empty, so several wake-ups collapse into
                // one pass. XPending runs again after this, so whatever the bytes announced is
                // still picked up.
                while (::read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
        }
    }

    // X numbers the middle button 2 and the right one 3. The state describes the moment just
    // before the event, which handle() corrects for button presses and releases.
    static wparam keys_of(unsigned state) {
        wparam k = 0;
        if (state & Button1Mask) k |= MK_LBUTTON;
        if (state & Button2Mask) k |= MK_MBUTTON;
        if (state & Button3Mask) k |= MK_RBUTTON;
        if (state & ShiftMask) k |= MK_SHIFT;
        if (state & ControlMask) k |= MK_CONTROL;
        return k;
    }

    void handle(XEvent& e) {
        switch (e.type) {
        case Expose: {
            hwnd h = lookup(e.xexpose.window);
            if (!h) return;
            rect wr;
            point c{0, 0};
            if (!get_window_rect(h, wr) || !client_to_screen(h, c)) return;
            rect area{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width, e.xexpose.y + e.xexpose.height};
            // Expose counts from the corner of the X window, invalidate_rect from the client area.
            // With the window at (100, 100) and its client origin at (104, 124) the offset is (-4,
            // -24), so an exposed point (10, 30) becomes (6, 6).
            area = area.offset(wr.left - c.x, wr.top - c.y);
            invalidate_rect(h, &area, false);
            return;
        }
        case ConfigureNotify: {
            hwnd h = lookup(e.xconfigure.window);
            if (!h) return;
            int x = e.xconfigure.x, y = e.xconfigure.y;
            // A report sent by the window manager already carries root coordinates. One made by
            // the server is relative to the parent, which may be the manager's frame, so it is
            // translated.
            if (!e.xconfigure.send_event) {
                Window child;
                XTranslateCoordinates(display_, e.xconfigure.window, root_, 0, 0, &x, &y, &child);
            }
            native_configured(h, {x, y, x + e.xconfigure.width, y + e.xconfigure.height}, e.xconfigure.serial);
            return;
        }
        case ButtonPress:
        case ButtonRelease: {
            hwnd h = lookup(e.xbutton.window);
            if (!h) return;
            bool down = e.type == ButtonPress;
            uint32_t message = 0;
            // On a left press the state does not include that button yet, and on the release it
            // still does, so each case below adds or removes its own bit.
            wparam keys = keys_of(e.xbutton.state);
            switch (e.xbutton.button) {
            case Button1:
                message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
                keys = down ? (keys | MK_LBUTTON) : (keys & ~MK_LBUTTON);
                break;
            case Button2:
                message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
                keys = down ? (keys | MK_MBUTTON) : (keys & ~MK_MBUTTON);
                break;
            case Button3:
                message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
                keys = down ? (keys | MK_RBUTTON) : (keys & ~MK_RBUTTON);
                break;
            default: return;  // wheel buttons are not passed on
            }
            native_mouse(h, message, {e.xbutton.x, e.xbutton.y}, keys);
            return;
        }
        case MotionNotify: {
            Window w = e.xmotion.window;
            // Each pass overwrites e with a later queued motion of this window, so a burst of
            // moves yields one WM_MOUSEMOVE with the newest position. The id was saved beforehand
            // for this reason.
            while (XCheckTypedWindowEvent(display_, w, MotionNotify, &e)) {
            }
            hwnd h = lookup(w);
            if (h) native_mouse(h, WM_MOUSEMOVE, {e.xmotion.x, e.xmotion.y}, keys_of(e.xmotion.state));
            return;
        }
        case ClientMessage: {
            hwnd h = lookup(e.xclient.window);
            // The window is merely asked to close; the X window stays until destroy_window is
            // called.
            if (h && static_cast<Atom>(e.xclient.data.l[0]) == atom("WM_DELETE_WINDOW"))
                send_notify_message(h, WM_CLOSE, 0, 0);
            return;
        }
        default: return;
        }
    }

    Display* display_;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    bool can_put_ = false;
    // Shared-memory pictures; null where the display cannot take them.
    std::unique_ptr<x11_shm_image> shm_;
    // Guards windows_ and cursor_. It is not recursive, so nothing that might re-enter this class
    // should be called while it is held.
    std::mutex map_mutex_;
    struct known_window {
        hwnd window;
        unsigned long configure_serial;  // of our latest move or resize request
    };
    std::unordered_map<Window, known_window> windows_;
    Cursor cursor_ = None;  // guarded by map_mutex_
    std::thread events_;
    // The event thread reads end 0 and wake() writes end 1.
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<backend> make_x11_backend(std::string& error) { return x11_backend::open(error); }

}  // namespace compat::win::detail
