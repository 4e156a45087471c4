/*
 * Keeps one process-wide table of window classes and windows, and runs creation, destruction and
 * default message handling on top of it. Functions look a handle up under the registry lock, copy
 * or change what they need, and release the lock before they call a window procedure or the
 * backend, so a handle has to be looked up again afterwards. Creation first registers the window,
 * then asks the backend for a native one if it is top-level, then sends the opening messages
 * through call_window_proc. Procedures pass what they don't handle to def_window_proc, which calls
 * back into the same functions. Destruction sends its messages while the handles are still
 * registered and erases them last.
 */
#include "compat/window/window_registry.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "compat/text/utf16.h"
#include "compat/window/backend.h"
#include "compat/window/cursor.h"
#include "compat/window/dc.h"
#include "compat/window/detail/state.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"

namespace compat::win {

using namespace detail;

namespace detail {

// The raw pointer is good only while the registry lock is held, because erasing the window drops
// the table's shared pointer. Code that needs the data after unlocking takes find_shared or looks
// the handle up again.
window_data* registry::find(hwnd w) const {
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(w));
    return it == windows.end() || !it->second ? nullptr : it->second.get();
}

// The caller shares ownership, so the data outlives its removal from the table. Having the pointer
// therefore doesn't prove that the window still exists.
std::shared_ptr<window_data> registry::find_shared(hwnd w) const {
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(w));
    return it == windows.end() ? nullptr : it->second;
}

registry& reg() {
    static registry* r = new registry();  // outlives every thread's queue teardown
    return *r;
}

// Hands out a shared pointer so that the queue stays alive after the registry lock is released,
// even if the window is erased meanwhile. The result stays null if the lookup doesn't reach the
// window.
std::shared_ptr<thread_queue> queue_of_window(hwnd window) {
    std::shared_ptr<thread_queue> q;
    with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        q = w.queue;
        return true;
    });
    return q;
}

}  // namespace detail

namespace {

// Makes the key under which classes are stored and looked up, so "Button" and "BUTTON" meet. The
// cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 may be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Removes a window from every table; registry lock held. Native windows to
// close afterwards are collected.
void erase_locked(registry& r, window_data& w, std::vector<std::uintptr_t>& natives) VANTOR_REQUIRES(registry_mutex()) {
    // A window stands in exactly one list: its parent's children, or top_level when it has no
    // parent. The parent may already have been erased when a whole thread's windows go in table
    // order, hence the check.
    if (w.parent) {
        if (window_data* p = r.find(w.parent)) {
            auto& c = p->children;
            c.erase(std::remove(c.begin(), c.end(), w.handle), c.end());
        }
    } else {
        auto& t = r.top_level;
        t.erase(std::remove(t.begin(), t.end(), w.handle), t.end());
    }
    if (r.capture == w.handle) r.capture = nullptr;
    if (r.foreground == w.handle) r.foreground = nullptr;
    // A destroyed window loses the focus without further messages.
    for (auto it = r.focus.begin(); it != r.focus.end();) it = it->second == w.handle ? r.focus.erase(it) : std::next(it);
    // Has to come before the erase below, since it still reads the window's queue and handle. It
    // locks the queue inside the registry lock, so code that holds a queue's mutex must not then
    // wait for the registry.
    forget_window_in_queue(w);
    if (w.native) natives.push_back(w.native);
    // This may free the window data, so the reference w must not be used after it.
    r.windows.erase(reinterpret_cast<std::uintptr_t>(w.handle));
}

// Lists a window before its descendants. If A has children B and C, and B has child D, the result
// is A, B, D, C; read backwards, it gives children before their parents, and destroy_window uses
// both directions.
void subtree(const registry& r, hwnd h, std::vector<hwnd>& out) VANTOR_REQUIRES(registry_mutex()) {
    out.push_back(h);
    if (window_data* w = r.find(h))
        for (hwnd c : w->children) subtree(r, c, out);
}

// Called after the registry lock is released, so the backend is free to take its time or call
// back. The handles were collected earlier because the window data is gone by now.
void close_natives(const std::vector<std::uintptr_t>& natives) {
    if (natives.empty()) return;
    auto b = current_backend();
    for (auto n : natives) b->destroy_window(n);
}

}  // namespace

namespace detail {

// Takes the window off its queue's list of windows waiting to be painted. The list is guarded by
// the queue's own mutex, not by the registry lock.
void forget_paint(window_data& w) {
    if (!w.queue) return;
    compat::section_guard lk(w.queue->mutex);
    auto& p = w.queue->needs_paint;
    p.erase(std::remove(p.begin(), p.end(), w.handle), p.end());
}

// Drops the window's pending paint and its timers, so that the queue keeps no entry there for a
// dead handle. forget_paint locks and unlocks the queue mutex itself, which is why the guard here
// is taken only after it returns.
void forget_window_in_queue(window_data& w) {
    if (!w.queue) return;
    forget_paint(w);
    const hwnd handle = w.handle;  // (a predicate cannot carry the registry's lock)
    compat::section_guard lk(w.queue->mutex);
    auto& t = w.queue->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const timer_entry& e) { return e.window == handle; }), t.end());
}

// Erases the windows tied to one queue without sending them WM_DESTROY or WM_NCDESTROY. Their
// procedures get no chance to clean up, unlike in destroy_window.
void drop_windows_of_queue(thread_queue* q) {
    std::vector<std::uintptr_t> natives;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        // The handles are gathered first because erase_locked removes entries from r.windows,
        // which would invalidate the iterator of a loop running over it.
        std::vector<hwnd> doomed;
        for (auto& [id, w] : r.windows)
            if (w->queue.get() == q) doomed.push_back(w->handle);
        for (hwnd h : doomed)
            if (window_data* w = r.find(h)) erase_locked(r, *w, natives);
    }
    close_natives(natives);
}

// The end point of WM_SETTEXT's default handling: it changes the stored text and then the native
// title, without sending a message. A window without a native handle, such as a child, just keeps
// the text.
void store_window_text(hwnd window, std::u16string_view text) {
    std::uintptr_t native = 0;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return;
        w->text.assign(text);
        native = w->native;
    }
    if (native) current_backend()->set_title(native, compat::utf16_to_utf8(text));
}

}  // namespace detail

// Copies the description into shared class data, to which each window of the class later points.
// An empty name or one that differs from a registered name only in case is refused with an error
// code.
bool register_class(const window_class& cls) {
    if (cls.name.empty()) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    std::string key = lower(cls.name);
    if (r.classes.count(key)) {
        set_last_error(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    auto d = std::make_shared<window_class_data>();
    d->name = cls.name;
    d->style = cls.style;
    d->proc = cls.proc;
    d->background = cls.background;
    d->cursor = cls.cursor;
    r.classes.emplace(key, std::move(d));
    return true;
}

bool unregister_class(std::string_view name) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    auto it = r.classes.find(lower(name));
    if (it == r.classes.end()) {
        set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    // Windows are matched by the identity of their class data, not by name. One remaining window
    // is enough to refuse the removal.
    for (auto& [id, w] : r.windows)
        if (w->cls == it->second) {
            set_last_error(ERROR_ACCESS_DENIED);
            return false;
        }
    r.classes.erase(it);
    return true;
}

// On an unknown name, out is left untouched and no error code is set. The name returned has the
// spelling used at registration, and the cursor is the current one, including a change by
// set_class_long_ptr.
bool get_class_info(std::string_view name, window_class& out) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    auto it = r.classes.find(lower(name));
    if (it == r.classes.end()) return false;
    out.name = it->second->name;
    out.style = it->second->style;
    out.proc = it->second->proc;
    out.background = it->second->background;
    out.cursor = it->second->cursor;
    return true;
}

// The handle is valid from the moment it enters the table, before the procedure has seen a
// message. From then on the procedure may destroy the window at each step, so the result is
// checked again before it is returned.
hwnd create_window(uint32_t ex_style, std::string_view class_name, std::u16string_view title, uint32_t style,
                   int32_t x, int32_t y, int32_t width, int32_t height, hwnd parent, void* create_param) {
    auto queue = current_queue(true);
    // Defaults work in pairs: a default x replaces y too, and a default width replaces the height,
    // whatever those held. For example, (CW_USEDEFAULT, 50) becomes (0, 0).
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    // The values are read back from the box so that create_struct, the backing surface and the
    // stored rectangle agree on the same numbers.
    const rect box = window_box(x, y, width, height);
    x = box.left;
    y = box.top;
    width = box.width();
    height = box.height();
    hwnd handle = nullptr;
    std::string cls_name;
    native_window_info info;
    bool top_level = (style & WS_CHILD) == 0;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        auto cit = r.classes.find(lower(class_name));
        if (cit == r.classes.end()) {
            set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window_data* parent_data = parent ? r.find(parent) : nullptr;
        if (parent && !parent_data) {
            set_last_error(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (!top_level && !parent_data) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto w = std::make_shared<window_data>();
        // The counter is raised before use and isn't wound back, so a handle isn't given out again
        // when its window dies. Successive windows get values 4 apart.
        r.next_handle += 4;
        w->handle = reinterpret_cast<hwnd>(r.next_handle);
        w->cls = cit->second;
        w->proc = cit->second->proc;
        // The window starts hidden even if WS_VISIBLE was asked for. The show_window call at the
        // end makes it visible, after the procedure has handled creation.
        w->style = style & ~WS_VISIBLE;
        w->ex_style = ex_style;
        w->text.assign(title);
        w->queue = queue;
        w->rc = box;
        if (top_level) {
            // An owner is always a top-level window.
            w->owner = parent_data ? root_of(r, parent_data)->handle : nullptr;
            w->back = std::make_shared<backing>();
            w->back->pixels = surface(width, height);
            auto& t = r.top_level;
            auto pos = t.begin();
            // top_level runs front to back with topmost windows leading. A topmost window goes to
            // the very front, an ordinary one behind the leading topmost run: with T1, T2, N1 in
            // the list, a new N2 gives T1, T2, N2, N1. The unchecked lookup relies on erase_locked
            // removing a handle from both the list and the table under one lock.
            if (!(ex_style & WS_EX_TOPMOST))
                while (pos != t.end() && (r.find(*pos)->ex_style & WS_EX_TOPMOST)) ++pos;
            t.insert(pos, w->handle);
            info.class_name = cit->second->name;
            info.title = compat::utf16_to_utf8(title);
            info.bounds = w->rc;
            info.style = style;
            info.ex_style = ex_style;
        } else {
            w->parent = parent;
            // New children go in front of their siblings, since the list is kept front first.
            parent_data->children.insert(parent_data->children.begin(), w->handle);
        }
        cls_name = cit->second->name;
        handle = w->handle;
        r.windows.emplace(reinterpret_cast<std::uintptr_t>(handle), std::move(w));
    }
    // A child gets no native window of its own here. The backend is called without the registry
    // lock, so the window is looked up again before the native handle is stored.
    if (top_level) {
        std::uintptr_t native = current_backend()->create_window(handle, info);
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        if (window_data* w = r.find(handle)) w->native = native;
    }
    // A string_view needn't end in a null character, so the title is copied to give create_struct
    // a terminated string. The copy and the structure live only until this function returns; a
    // procedure must copy what it wants to keep.
    std::u16string name(title);
    create_struct cs;
    cs.create_param = create_param;
    cs.parent = parent;
    cs.x = x;
    cs.y = y;
    cs.cx = width;
    cs.cy = height;
    cs.style = style;
    cs.ex_style = ex_style;
    cs.name = name.c_str();
    cs.class_name = cls_name.c_str();
    // Zero refuses creation here, while for WM_CREATE just -1 does. def_window_proc fits both: it
    // answers 1 to WM_NCCREATE and 0 to WM_CREATE.
    if (call_window_proc(handle, WM_NCCREATE, 0, reinterpret_cast<lparam>(&cs)) == 0) {
        destroy_window(handle);
        return nullptr;
    }
    if (call_window_proc(handle, WM_CREATE, 0, reinterpret_cast<lparam>(&cs)) == -1) {
        destroy_window(handle);
        return nullptr;
    }
    // The procedure may have destroyed its own window while handling WM_CREATE without answering
    // -1.
    if (!is_window(handle)) return nullptr;
    rect client;
    get_client_rect(handle, client);
    call_window_proc(handle, WM_SIZE, SIZE_RESTORED, make_lparam(client.right, client.bottom));
    // WM_MOVE carries the client origin in screen coordinates for a top-level window. A child's x
    // and y are already relative to its parent's client area.
    point origin{0, 0};
    if (top_level) client_to_screen(handle, origin);
    else origin = {x, y};
    call_window_proc(handle, WM_MOVE, 0, make_lparam(origin.x, origin.y));
    if (style & WS_VISIBLE) show_window(handle, top_level ? SW_SHOW : SW_SHOWNA);
    return is_window(handle) ? handle : nullptr;
}

// Owned windows go first, then the window is hidden, then the subtree gets its messages, and
// finally the entries are erased and the native windows closed. The procedures run without the
// registry lock.
bool destroy_window(hwnd window) {
    std::vector<hwnd> owned;
    bool already = false;
    bool mine = with_window(window, [&](registry& r, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        if (w.queue->tid != this_thread_id()) {
            set_last_error(ERROR_ACCESS_DENIED);
            return false;
        }
        // Once the flag is set, a second call from inside a WM_DESTROY or WM_NCDESTROY handler
        // reports success and does nothing, so the messages aren't sent twice.
        if (w.destroying) {
            already = true;
            return true;
        }
        // Only collects handles: destroying an owned window runs procedures and changes top_level,
        // and neither may happen inside this loop under the lock.
        for (hwnd h : r.top_level)
            if (window_data* o = r.find(h); o && o->owner == window && !o->destroying) owned.push_back(h);
        return true;
    });
    if (!mine) return false;
    if (already) return true;
    for (hwnd h : owned) {
        if (get_window_thread_id(h) == this_thread_id()) {
            destroy_window(h);
        } else {
            // An owned window of another thread loses its owner.
            auto& r = reg();
            compat::section_guard lk(registry_mutex());
            if (window_data* o = r.find(h)) o->owner = nullptr;
        }
    }
    // is_window_visible is false when an ancestor is hidden, so the window's own style bit is
    // tested as well. Hiding comes before the subtree is marked, while the window is still fully
    // registered.
    if (is_window_visible(window) || (get_window_long(window, GWL_STYLE) & WS_VISIBLE))
        set_window_pos(window, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The whole subtree is marked under one lock before the first message goes out, so a handler
    // that tries to destroy one of these children hits the early return above.
    std::vector<hwnd> all;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        subtree(r, window, all);
        for (hwnd h : all)
            if (window_data* w = r.find(h)) w->destroying = true;
    }
    // WM_DESTROY reaches parents before children, WM_NCDESTROY children before parents. All of
    // them are still registered during both rounds, so handlers can read texts, properties and
    // user data. A handle that has vanished meanwhile is skipped by call_window_proc.
    for (hwnd h : all) call_window_proc(h, WM_DESTROY, 0, 0);
    for (auto it = all.rbegin(); it != all.rend(); ++it) call_window_proc(*it, WM_NCDESTROY, 0, 0);
    std::vector<std::uintptr_t> natives;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        // Going children first, erase_locked still finds each parent and can take the child out of
        // its list.
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (window_data* w = r.find(*it)) erase_locked(r, *w, natives);
    }
    close_natives(natives);
    return true;
}

bool is_window(hwnd window) {
    if (!window) return false;
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    return r.find(window) != nullptr;
}

// Zero stands for an unknown window, so a comparison with a real thread id simply fails.
uint32_t get_window_thread_id(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w ? w->queue->tid : 0;
}

hwnd get_parent(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return nullptr;
    return w->parent ? w->parent : w->owner;
}

hwnd get_window_owner(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w ? w->owner : nullptr;
}

// Climbs the parent links from the window, so grandchildren count too. A window isn't its own
// child, and owner links are not followed: a popup is not a child of its owner.
bool is_child(hwnd parent, hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    while (w && w->parent) {
        if (w->parent == parent) return true;
        w = r.find(w->parent);
    }
    return false;
}

std::vector<hwnd> get_children(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w ? w->children : std::vector<hwnd>{};
}

std::vector<hwnd> top_level_windows() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    return r.top_level;
}

// Searches front to back and compares the class without regard to case but the title exactly. It
// reads the stored text and sends no message, so it doesn't wait for another thread.
hwnd find_window(std::string_view class_name, const std::u16string* title) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    std::string key = lower(class_name);
    for (hwnd h : r.top_level) {
        window_data* w = r.find(h);
        if (!w) continue;
        if (!key.empty() && lower(w->cls->name) != key) continue;
        if (title && w->text != *title) continue;
        return h;
    }
    return nullptr;
}

std::string get_class_name(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w ? w->cls->name : std::string();
}

// Zero can be a real value or mean failure. An unknown index also sets an error code.
// GWLP_HWNDPARENT can be read here, but set_window_long doesn't accept it.
std::intptr_t get_window_long(hwnd window, int index) {
    std::intptr_t value = 0;
    with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        switch (index) {
            case GWL_STYLE: value = static_cast<std::intptr_t>(w.style); break;
            case GWL_EXSTYLE: value = static_cast<std::intptr_t>(w.ex_style); break;
            case GWLP_USERDATA: value = w.user_data; break;
            case GWLP_ID: value = w.id_value; break;
            case GWLP_WNDPROC: value = reinterpret_cast<std::intptr_t>(w.proc); break;
            case GWLP_HWNDPARENT: value = reinterpret_cast<std::intptr_t>(w.parent ? w.parent : w.owner); break;
            default: set_last_error(ERROR_INVALID_PARAMETER); return false;
        }
        return true;
    });
    return value;
}

std::intptr_t set_window_long(hwnd window, int index, std::intptr_t value) {
    std::intptr_t old = 0;
    with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        switch (index) {
            case GWL_STYLE:
                // Takes all bits from the new value except WS_VISIBLE, which keeps its present
                // state. Passing WS_CHILD | WS_VISIBLE for a hidden window stores just WS_CHILD.
                old = static_cast<std::intptr_t>(w.style);
                // Visibility changes only through show_window and set_window_pos.
                w.style = (static_cast<uint32_t>(value) & ~WS_VISIBLE) | (w.style & WS_VISIBLE);
                break;
            case GWL_EXSTYLE:
                old = static_cast<std::intptr_t>(w.ex_style);
                w.ex_style = static_cast<uint32_t>(value);
                break;
            case GWLP_USERDATA: old = std::exchange(w.user_data, value); break;
            case GWLP_ID: old = std::exchange(w.id_value, value); break;
            // The new procedure takes effect with the next message, because call_window_proc reads
            // it afresh each time. The old one is returned so that a replacement can pass messages
            // on to it.
            case GWLP_WNDPROC:
                old = reinterpret_cast<std::intptr_t>(w.proc);
                w.proc = reinterpret_cast<wndproc>(value);
                break;
            default: set_last_error(ERROR_INVALID_PARAMETER); return false;
        }
        return true;
    });
    return old;
}

// Goes through WM_SETTEXT, so the window's procedure can see, change or refuse the text; it is
// stored when the message reaches def_window_proc. The copy supplies the terminating null and
// lives until the send returns. The default handler reads up to the first null, so text after an
// embedded one is lost.
bool set_window_text(hwnd window, std::u16string_view text) {
    if (!is_window(window)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    std::u16string copy(text);
    return send_message(window, WM_SETTEXT, 0, reinterpret_cast<lparam>(copy.c_str())) != 0;
}

// Reads the stored text directly instead of sending WM_GETTEXT, so it works across threads without
// waiting but bypasses a procedure that answers that message itself.
std::u16string get_window_text(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w ? w->text : std::u16string();
}

// Stores the value first and then mirrors it to the native window, if there is one. The backend
// gets a pointer to the value here and a null pointer in remove_prop, which is how the two calls
// differ.
bool set_prop(hwnd window, std::string_view name, std::intptr_t value) {
    std::uintptr_t native = 0;
    bool set = with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        if (name.empty()) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return false;
        }
        w.props[std::string(name)] = value;
        native = w.native;
        return true;
    });
    if (!set) return false;
    if (native) current_backend()->set_property(native, std::string(name), &value);
    return true;
}

std::intptr_t get_prop(hwnd window, std::string_view name) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return 0;
    auto it = w->props.find(std::string(name));
    return it == w->props.end() ? 0 : it->second;
}

// Since 0 is also a storable value, the result alone doesn't tell whether the property existed.
// The backend is told only if something was removed.
std::intptr_t remove_prop(hwnd window, std::string_view name) {
    std::uintptr_t native = 0;
    std::intptr_t old = 0;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return 0;
        auto it = w->props.find(std::string(name));
        if (it == w->props.end()) return 0;
        old = it->second;
        w->props.erase(it);
        native = w->native;
    }
    if (native) current_backend()->set_property(native, std::string(name), nullptr);
    return old;
}

std::intptr_t get_class_long_ptr(hwnd window, int index) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w || index != GCLP_HCURSOR) return 0;
    return reinterpret_cast<std::intptr_t>(w->cls->cursor);
}

// The cursor lives in the class data, so the change applies to all windows of the class, not just
// to this one.
std::intptr_t set_class_long_ptr(hwnd window, int index, std::intptr_t value) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w || index != GCLP_HCURSOR) return 0;
    return reinterpret_cast<std::intptr_t>(std::exchange(w->cls->cursor, reinterpret_cast<hcursor>(value)));
}

// Copies the procedure pointer and releases the lock before the call, since a procedure may call
// back into the registry, run for long or destroy its window. A class without a procedure falls
// back to def_window_proc. An unknown window answers 0.
lresult call_window_proc(hwnd window, uint32_t message, wparam wp, lparam lp) {
    wndproc proc = nullptr;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(window, message, wp, lp) : def_window_proc(window, message, wp, lp);
}

lresult def_window_proc(hwnd window, uint32_t message, wparam wp, lparam lp) {
    switch (message) {
    case WM_NCCREATE: return 1;
    case WM_CLOSE: destroy_window(window); return 0;
    case WM_SETCURSOR: {
        // A child's parent decides first; over the client area the class cursor shows.
        hwnd parent = (get_window_long(window, GWL_STYLE) & WS_CHILD) ? get_parent(window) : nullptr;
        // A parent using the default handling asks its own parent in turn, so the outermost window
        // decides first. A nonzero answer ends the search with the cursor as that parent left it.
        if (parent && send_message(parent, WM_SETCURSOR, wp, lp)) return 1;
        auto cursor = reinterpret_cast<hcursor>(get_class_long_ptr(window, GCLP_HCURSOR));
        // The low word of lparam is the hit-test code. It is narrowed to a signed 16-bit value
        // because some hit-test codes are negative.
        if (static_cast<int16_t>(loword(static_cast<std::uintptr_t>(lp))) != HTCLIENT || !cursor) return 0;
        set_cursor(cursor);
        return 1;
    }
    case WM_ERASEBKGND: {
        int background = 0;
        {
            auto& r = reg();
            compat::section_guard lk(registry_mutex());
            window_data* w = r.find(window);
            if (!w) return 0;
            background = w->cls->background;
        }
        auto* context = reinterpret_cast<dc*>(wp);
        // The class stores the colour index plus one so that 0 can mean no background:
        // COLOR_WINDOW + 1 is turned back into COLOR_WINDOW below. Answering 0 tells the sender
        // that nothing was erased.
        if (background <= 0 || !context) return 0;
        rect client;
        get_client_rect(window, client);
        context->fill_rect(client, get_sys_color(background - 1));
        return 1;
    }
    case WM_PAINT: {
        paint_session ps(window);
        return 0;
    }
    // Works from the outside in: beyond the window rectangle is nowhere, inside the client area is
    // client, and what remains is frame, where a sizing edge wins over the caption.
    case WM_NCHITTEST: {
        point p{get_x_lparam(lp), get_y_lparam(lp)};
        rect wr;
        if (!get_window_rect(window, wr) || !wr.contains(p)) return HTNOWHERE;
        point c = p;
        screen_to_client(window, c);
        rect client;
        get_client_rect(window, client);
        if (client.contains(c)) return HTCLIENT;
        uint32_t style = static_cast<uint32_t>(get_window_long(window, GWL_STYLE));
        if (style & WS_THICKFRAME) {
            // Width of the sizing edge in pixels. For a window from x = 100 to 500, the left edge
            // covers 100 to 107 and the right edge 492 to 499. Corners are tested before sides
            // because a corner point also satisfies both side tests.
            constexpr int k = 8;
            bool left = p.x < wr.left + k, right = p.x >= wr.right - k;
            bool top = p.y < wr.top + k, bottom = p.y >= wr.bottom - k;
            if (top && left) return HTTOPLEFT;
            if (top && right) return HTTOPRIGHT;
            if (bottom && left) return HTBOTTOMLEFT;
            if (bottom && right) return HTBOTTOMRIGHT;
            if (left) return HTLEFT;
            if (right) return HTRIGHT;
            if (bottom) return HTBOTTOM;
            // With a caption, the top strip between the corners is left to the caption, so
            // dragging there moves the window instead of sizing it.
            if (top && (style & WS_CAPTION) != WS_CAPTION) return HTTOP;
        }
        // WS_CAPTION is made of more than one bit, one of them shared with WS_BORDER, so the whole
        // mask is compared; a plain bit test would take a bordered window for a captioned one.
        return (style & WS_CAPTION) == WS_CAPTION ? HTCAPTION : HTBORDER;
    }
    // WM_MOVE and WM_SIZE are produced here. A procedure that handles this message without passing
    // it on won't get them from this path. Coordinates are read from the window's current state,
    // and only the flags come from the structure.
    case WM_WINDOWPOSCHANGED: {
        auto* pos = reinterpret_cast<const windowpos*>(lp);
        if (!pos) return 0;
        if (!(pos->flags & SWP_NOMOVE)) {
            point origin{0, 0};
            if (get_window_long(window, GWL_STYLE) & WS_CHILD) {
                rect wr;
                get_window_rect(window, wr);
                origin = {wr.left, wr.top};
                screen_to_client(get_parent(window), origin);
            } else {
                client_to_screen(window, origin);
            }
            call_window_proc(window, WM_MOVE, 0, make_lparam(origin.x, origin.y));
        }
        if (!(pos->flags & SWP_NOSIZE)) {
            rect client;
            get_client_rect(window, client);
            call_window_proc(window, WM_SIZE, is_iconic(window) ? SIZE_MINIMIZED : SIZE_RESTORED,
                             make_lparam(client.right, client.bottom));
        }
        return 0;
    }
    // A null pointer clears the text. The answer 1 is what set_window_text reports as success.
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const char16_t*>(lp);
        store_window_text(window, text ? std::u16string_view(text) : std::u16string_view());
        return 1;
    }
    // wparam is the buffer's size and limits the copy; a null buffer or a size of 0 copies
    // nothing.
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<char16_t*>(lp);
        if (!buffer || wp == 0) return 0;
        return static_cast<lresult>(compat::utf16_copy(buffer, wp, get_window_text(window)));
    }
    // Counts UTF-16 units without a terminator, so a character outside the basic plane counts as
    // two, and a buffer for the text needs one more.
    case WM_GETTEXTLENGTH: return static_cast<lresult>(get_window_text(window).size());
    case WM_SETICON: {
        const surface* old = nullptr;
        const surface *big = nullptr, *small = nullptr;
        std::uintptr_t native = 0;
        {
            auto& r = reg();
            compat::section_guard lk(registry_mutex());
            window_data* w = r.find(window);
            if (!w) return 0;
            // Any value other than ICON_BIG selects the small icon. Only the pointer is kept, so
            // the surface must stay alive while the window uses it. The previous pointer goes back
            // to the sender.
            const surface*& slot = wp == ICON_BIG ? w->icon_big : w->icon_small;
            old = std::exchange(slot, reinterpret_cast<const surface*>(lp));
            big = w->icon_big;
            small = w->icon_small;
            native = w->native;
        }
        if (native) current_backend()->set_icons(native, big, small);
        return reinterpret_cast<lresult>(old);
    }
    default: return 0;
    }
}

}  // namespace compat::win
