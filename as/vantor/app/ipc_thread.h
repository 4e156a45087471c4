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

// The thread's body: 0 when the endpoint was served, 0x80004005 when the
// session or an event is missing, or the RPC status of the failed registration.
uint32_t ipc_thread_proc(if_main_window* window, const std::vector<std::string>& argv);

// The decimal value of leading digits (0 when there are none or it overflows 32 bits).
uint32_t cmdline_decimal(const std::string* text);
