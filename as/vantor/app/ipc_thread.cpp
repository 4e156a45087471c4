#include "as/vantor/app/ipc_thread.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_rpc_interface.h"
#include "as/vantor/app/host_rpc_teardown.h"
#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_rpc_endpoint.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "compat/kernel/wait.h"
#include "compat/paths/paths.h"
#include "compat/process/process_handle.h"
#include "compat/process/session.h"
#include "compat/window/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace {

std::atomic<ipc_end_hook> g_end_hook{nullptr};

uint64_t leading_decimal(const std::string& text, bool& overflow) {
    uint64_t v = 0;
    overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) {
            overflow = true;
            return 0;
        }
    }
    return v;
}

// A descriptor number as the launcher writes it: 1 to 10 decimal digits, no
// sign, at most INT_MAX.
bool descriptor_number(const std::string& text, int& fd) {
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX) return false;
    fd = static_cast<int>(v);
    return true;
}

// An argument's value as an error line shows it: quoted, cut to 40 bytes,
// control characters as '?'.
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (text.size() > 40) out += "...";
    return out + "\"";
}

bool is_inherited_event(int fd) {
    const compat::descriptor_kind k = compat::inspect_descriptor(fd);
    return k == compat::descriptor_kind::eventfd || k == compat::descriptor_kind::named_event;
}

// One event of the handshake: by name, else by the inherited descriptor.
// `except` is a descriptor that may not be used (the start event's);
// inherited duplicates of an event opened by name go to `to_close`.
std::unique_ptr<compat::process_event> take_event(const std::vector<std::string>& argv, std::string_view handle_option,
                                                  std::string_view name_option, int except, std::vector<int>& to_close,
                                                  std::string& error) {
    const std::string* name = cmdline_value(argv, name_option);
    const std::string* handle = cmdline_value(argv, handle_option);
    const std::string handle_arg(handle_option), name_arg(name_option);
    std::string handle_error, name_error;
    int fd = -1;
    if (handle) {
        if (!descriptor_number(*handle, fd)) {
            handle_error = handle_arg + " " + shown(*handle) + ": not a descriptor number";
        } else if (fd == except) {
            handle_error = handle_arg + " " + *handle + ": the start event's descriptor";
        } else if (!is_inherited_event(fd)) {
            handle_error = handle_arg + " " + *handle + ": not an inherited event";
        }
    }
    const bool handle_usable = handle && handle_error.empty();
    auto event = std::make_unique<compat::process_event>();
    if (name) {
        const int rc = compat::is_safe_component(*name) ? event->open_named(*name) : EINVAL;
        if (rc == 0) {
            if (handle_usable) to_close.push_back(fd);  // the by-name copy is the one kept
            return event;
        }
        const char* why = rc == EINVAL   ? ": not a usable event name"
                          : rc == ENOENT ? ": no event of that name"
                                         : ": cannot be opened";
        name_error = name_arg + " " + shown(*name) + why;
    }
    if (handle_usable && event->adopt_inherited(fd, compat::reset_mode::manual) == 0) return event;
    if (!name && !handle) {
        error = name_arg + " or " + handle_arg + ": not given";
    } else if (!handle_error.empty()) {
        error = handle_error;
    } else if (!name_error.empty()) {
        error = name_error;
    } else {
        error = handle_arg + " " + *handle + ": not an inherited event";
    }
    return nullptr;
}

bool same_object(const compat::process_event& a, const compat::process_event& b) {
    struct stat sa{}, sb{};
    if (::fstat(a.fd(), &sa) != 0 || ::fstat(b.fd(), &sb) != 0) return false;
    return S_ISFIFO(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

const std::string* cmdline_value(const std::vector<std::string>& argv, std::string_view option) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (kqr_strings_equal(std::string_view(argv[i]), option)) return i + 1 < argv.size() ? &argv[i + 1] : nullptr;
    }
    return nullptr;
}

void ipc_set_end_hook(ipc_end_hook hook) { g_end_hook.store(hook, std::memory_order_release); }

uint32_t cmdline_decimal(const std::string* text) {
    if (!text) return 0;
    bool overflow = false;
    return static_cast<uint32_t>(leading_decimal(*text, overflow));
}

std::unique_ptr<compat::process_event> cmdline_open_event(const std::vector<std::string>& argv,
                                                          std::string_view handle_option,
                                                          std::string_view name_option, int except) {
    std::vector<int> duplicates;  // left open: the caller decides about them
    std::string error;
    auto event = take_event(argv, handle_option, name_option, except, duplicates, error);
    if (!event) kqr_logger::write_fmt("ipc_thread", "cmdline_open_event", 1, "%s", error.c_str());
    return event;
}


bool ipc_take_command_line(const std::vector<std::string>& argv, ipc_launch& out, std::string& error) {
    std::vector<int> to_close;
    out = ipc_launch{};
    out.start = take_event(argv, "-event", "-evtname", -1, to_close, error);
    if (!out.start) return false;
    out.exit = take_event(argv, "-exitevent", "-exitevtname", out.start->fd(), to_close, error);
    if (!out.exit) {
        out = ipc_launch{};
        return false;
    }
    if (same_object(*out.start, *out.exit)) {
        error = "-exitevent/-exitevtname: the same event as the start event";
        out = ipc_launch{};
        return false;
    }
    if (const std::string* pid = cmdline_value(argv, "-pid")) {
        int value = 0;
        if (!descriptor_number(*pid, value)) {
            error = "-pid " + shown(*pid) + ": not a process id";
            out = ipc_launch{};
            return false;
        }
        out.client_pid = static_cast<uint32_t>(value);
    }
    // Inherited copies of events opened by name: ours to close, so that only
    // one descriptor holds each event (and the last holder removes its file).
    std::sort(to_close.begin(), to_close.end());
    to_close.erase(std::unique(to_close.begin(), to_close.end()), to_close.end());
    for (int fd : to_close) {
        if (fd != out.start->fd() && fd != out.exit->fd()) ::close(fd);
    }
    return true;
}

uint32_t ipc_thread_proc(if_main_window* window, const std::vector<std::string>& argv) {
    ipc_launch launch;
    std::string error;
    if (!ipc_take_command_line(argv, launch, error)) {
        kqr_logger::write_fmt("ipc_thread", "ipc_thread_proc", 1, "%s", error.c_str());
        launch = ipc_launch{};
    }
    return ipc_thread_proc(window, std::move(launch));
}

uint32_t ipc_thread_proc(if_main_window* window, ipc_launch launch) {
    // The exit event is the shared one from here on. The program hands it
    // over before this thread starts (launch.exit is then null), so that a
    // shutdown asked for before this thread ran is not lost.
    if (launch.exit) ipc_exit_event_store(std::move(launch.exit));
    compat::process_event* exit_ptr = ipc_exit_event_get();
    const uint32_t own_pid = compat::current_process_id();
    uint32_t session = 0;
    if (!compat::process_session_id(own_pid, session)) {
        ipc_exit_event_close();
        return ipc_e_fail;
    }

    std::unique_ptr<compat::process_event> start = std::move(launch.start);
    if (!start || !exit_ptr || compat::wait_one(*start, 0) == compat::wait_failed) {
        ipc_exit_event_close();
        return ipc_e_fail;
    }

    const uint32_t client_pid = launch.client_pid;
    compat::process_handle client;
    if (client_pid != 0 && client.open(client_pid) != 0) client.close();

    const std::string endpoint_name = host_rpc::host_endpoint_name(session, own_pid);
    auto server = std::make_unique<kqr_rpc_endpoint>();
    allowed_client_register(server.get(), client_pid);
    const uint32_t status = server->serve(host_rpc_spec(), endpoint_name, true);
    if (status != 0) {
        kqr_logger::write_fmt("ipc_thread", "ipc_thread_proc", 1, "serving %s failed: %u", endpoint_name.c_str(),
                              status);
        allowed_client_unregister(server.get());
    } else {
        // Only a host that serves its endpoint tells the launcher it started.
        start->set();
    }
    start.reset();

    if (status == 0) {
        if (client.valid()) {
            compat::waitable* objects[] = {exit_ptr, &client};
            const uint32_t w = compat::wait_any(objects, compat::wait_infinite);
            // The client ended: give its rundown time to stop sharing and set the event.
            if (w != compat::wait_object_0) compat::wait_one(*exit_ptr, 2000);
        } else {
            compat::wait_one(*exit_ptr, compat::wait_infinite);
        }
        if (const ipc_end_hook hook = g_end_hook.load(std::memory_order_acquire)) hook();
    }
    client.close();
    ipc_exit_event_close();

    // The server stops before the window hears of the end: stopping waits for
    // a rundown still running on a dead client's connection (one that needed
    // more than the 2 s above), which stops sharing and uninitialises its host
    // object, while the close message lets the main thread take down the
    // window and the libraries that rundown still uses.
    server->stop();
    // Host objects disconnected or run down are taken down before the
    // libraries they use are (the host's end deadline bounds this wait).
    host_rpc_teardowns_wait();
    if (window) compat::win::send_notify_message(window->get_hwnd(), ipc_close_message, 0, 0);
    return status;
}
