// The IPC thread: reads the meeting client's command line (start and exit
// events, its process id), serves the host RPC interface on
// "vantor<session><pid>", sets the start event, and waits until the meeting
// client sets the exit event or ends; then it closes the main window.
#pragma once

#include "compat/process/process_event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class if_main_window;

inline constexpr uint32_t ipc_e_fail = 0x80004005;
// The close message the IPC thread sends the main window.
inline constexpr uint32_t ipc_close_message = 1035;

// The element after the first one equal to `option` (exact, case-sensitive),
// or null when there is none or the option is the last element.
const std::string* cmdline_value(const std::vector<std::string>& argv, std::string_view option);

// The event named by `name_option`, else the inherited descriptor given in
// decimal by `handle_option` once it proved to be an event (and is not
// `except`); null when neither works.
std::unique_ptr<compat::process_event> cmdline_open_event(const std::vector<std::string>& argv,
                                                          std::string_view handle_option,
                                                          std::string_view name_option, int except = -1);

// Exit statuses of the program when the launcher's handshake cannot be done:
// a command line that cannot be used, and an endpoint that cannot be served
// (another process serves it, say). The launcher then sees the host end
// without its start event set.
inline constexpr int exit_bad_command_line = 2;
inline constexpr int exit_not_served = 3;

// What the launcher's command line gives the host: the start and exit events
// (both or neither) and the meeting client's process id (0 when not given).
struct ipc_launch {
    std::unique_ptr<compat::process_event> start;
    std::unique_ptr<compat::process_event> exit;
    uint32_t client_pid = 0;
};

// Takes the launcher's command line, before the process opens anything else
// (inherited descriptors are named by number). Each event is opened by name,
// else taken over from the inherited descriptor; an inherited event
// descriptor whose event was opened by name is closed. True with `out`
// filled; false with `error` one line that names the argument that cannot be
// used (a name that is not one path component, no event of that name, a
// descriptor number that is not a decimal number or not an inherited event,
// an exit event that is the start event, a process id that is not a number).
bool ipc_take_command_line(const std::vector<std::string>& argv, ipc_launch& out, std::string& error);

// The thread's body: 0 when the endpoint was served, 0x80004005 when the
// session or an event is missing, or the RPC status of the failed
// registration (then the start event is NOT set: the launcher must not take
// a host that serves nothing for a started one). A null `launch.exit` takes
// the exit event already handed to ipc_exit_event_store (the program does
// so before it starts this thread, so that setting it at shutdown always
// reaches the event). The thread closes the shared exit event when it ends.
uint32_t ipc_thread_proc(if_main_window* window, ipc_launch launch);
// The same from the command line (0x80004005 when it cannot be used).
uint32_t ipc_thread_proc(if_main_window* window, const std::vector<std::string>& argv);

// Called on the IPC thread the moment the host is told to end (the exit
// event is set or the meeting client is gone), before the endpoint stops;
// null: nothing. The program arms its end deadline here.
using ipc_end_hook = void (*)();
void ipc_set_end_hook(ipc_end_hook hook);

// The decimal value of leading digits (0 when there are none or it overflows 32 bits).
uint32_t cmdline_decimal(const std::string* text);
