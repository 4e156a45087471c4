#include "as/vantor/app/ipc_thread.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_rpc_interface.h"
#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_rpc_endpoint.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "compat/kernel/wait.h"
#include "compat/process/process_handle.h"
#include "compat/process/session.h"
#include "compat/window/queue.h"

#include <climits>

namespace {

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

}  // namespace

const std::string* cmdline_value(const std::vector<std::string>& argv, std::string_view option) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (kqr_strings_equal(std::string_view(argv[i]), option)) return i + 1 < argv.size() ? &argv[i + 1] : nullptr;
    }
    return nullptr;
}

uint32_t cmdline_decimal(const std::string* text) {
    if (!text) return 0;
    bool overflow = false;
    return static_cast<uint32_t>(leading_decimal(*text, overflow));
}

std::unique_ptr<compat::process_event> cmdline_open_event(const std::vector<std::string>& argv,
                                                          std::string_view handle_option,
                                                          std::string_view name_option, int except) {
    const std::string* name = cmdline_value(argv, name_option);
    const std::string* handle = cmdline_value(argv, handle_option);
    auto event = std::make_unique<compat::process_event>();
    if (name && event->open_named(*name) == 0) return event;
    if (!handle) return nullptr;
    bool overflow = false;
    const uint64_t value = leading_decimal(*handle, overflow);
    // A descriptor number, checked to be an event before it is taken over.
    if (overflow || value > INT_MAX || static_cast<int>(value) == except) return nullptr;
    if (event->adopt_inherited(static_cast<int>(value), compat::reset_mode::manual) != 0) {
        kqr_logger::write_fmt("ipc_thread", "cmdline_open_event", 1, "%.*s %d is not an event; ignored",
                              static_cast<int>(handle_option.size()), handle_option.data(), static_cast<int>(value));
        return nullptr;
    }
    return event;
}

uint32_t ipc_thread_proc(if_main_window* window, const std::vector<std::string>& argv) {
    const uint32_t own_pid = compat::current_process_id();
    uint32_t session = 0;
    if (!compat::process_session_id(own_pid, session)) return ipc_e_fail;

    std::unique_ptr<compat::process_event> start = cmdline_open_event(argv, "-event", "-evtname");
    std::unique_ptr<compat::process_event> exit_event =
        cmdline_open_event(argv, "-exitevent", "-exitevtname", start ? start->fd() : -1);
    compat::process_event* exit_ptr = exit_event.get();
    ipc_exit_event_store(std::move(exit_event));
    if (!start || !exit_ptr || compat::wait_one(*start, 0) == compat::wait_failed) {
        ipc_exit_event_close();
        return ipc_e_fail;
    }

    const uint32_t client_pid = cmdline_decimal(cmdline_value(argv, "-pid"));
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
    }

    start->set();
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
    }
    client.close();
    ipc_exit_event_close();

    if (window) compat::win::send_notify_message(window->get_hwnd(), ipc_close_message, 0, 0);
    server->stop();
    return status;
}
