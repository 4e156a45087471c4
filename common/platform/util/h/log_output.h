// The log output a user switches on: every record of the process log (the
// memory ring of log.h) is also written, as one line, to standard error or
// to a file in the user's state folder, when its level and category pass.
//
// The setting is one text, read from the environment variable VANTOR_LOG or,
// when that is unset, from the text value "VantorLog" under the registry key
// HKCU\Software\Tarnweb:
//
//   <where>[:<level>[:<categories>]]
//     where       "stderr", "file", or "off" (an empty text is off too)
//     level       "error", "warning", "info", "debug" (the default) or "func"
//     categories  tags separated by ',' ("AirPlay,Pairing"), compared without
//                 regard to case; none or "*" takes every category
//
// "file" writes $XDG_STATE_HOME/vantor/vantor.log (else
// ~/.local/state/vantor/vantor.log), appended to, mode 0600.
//
// Threads: a record is written by the thread that logs, with one write(2) of
// the whole line and no lock (lines of several threads never interleave). A
// thread that must never wait on the system (an audio device thread, a render
// thread) calls log_output_skip_this_thread(): its records stay in the ring.
// start and stop may be called from any thread; they wait only for writes in
// flight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kpl {

enum class log_output_where : uint32_t { off = 0, standard_error = 1, file = 2 };

struct log_output_config_t {
    log_output_where where = log_output_where::off;
    uint32_t level = 4;      // log_debug
    std::string categories;  // "" takes every category
};

inline constexpr const char* log_output_variable = "VANTOR_LOG";
inline constexpr const char* log_output_registry_key = "Software\\Tarnweb";
inline constexpr const char* log_output_registry_value = "VantorLog";

// Reads a setting text; false (and `out` unchanged) for a text that does not
// read as one.
bool parse_log_output(std::string_view text, log_output_config_t& out);
// The setting: VANTOR_LOG when set, else the registry value, else off.
log_output_config_t log_output_setting();
// The file "file" writes ("" without a state folder).
std::string log_output_file_path();

// Starts writing as `config` says, replacing any output started before;
// "off" stops. 0, or the errno of the folder or the file.
int start_log_output(const log_output_config_t& config);
// start_log_output(log_output_setting()).
int start_log_output_from_setting();
void stop_log_output();
bool log_output_on();

// The calling thread's records skip the output from now on.
void log_output_skip_this_thread();

// A line of a program's standard-error diagnostics: an INFO record of `tag`
// in the process log, and the line itself on standard error as long as no
// user output is on (which then carries the record instead).
void log_or_stderr(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a finished record (ending in '\n') of `tag` when the output takes
// it. Called by every log statement after the ring has the record.
void log_output_write(uint32_t level, const char* tag, const char* data, uint32_t length);

}  // namespace kpl
