// The installer's error records. Every part reports a failure with
// ErrorOccur; the window shows the last recorded one (GetLastInstallError).
// The list and the fatal record are process-wide and guarded by one lock, so
// the window thread and the worker threads may all record.
#pragma once

#include "installer/std_string.h"

#include <cstdint>
#include <string_view>

// Codes recorded by the installer's parts (tests keep the bare numbers).
namespace install_code {
inline constexpr uint32_t old_version_busy = 3000;
inline constexpr uint32_t create_or_convert_failed = 10001;
inline constexpr uint32_t missing_input = 10002;
inline constexpr uint32_t job_file_invalid = 10003;
inline constexpr uint32_t folder_tree_remove_failed = 10004;
inline constexpr uint32_t reg_type_unsupported = 10005;
inline constexpr uint32_t copy_failed = 10006;
inline constexpr uint32_t delete_failed = 10007;
inline constexpr uint32_t folder_create_failed = 10008;
inline constexpr uint32_t folder_remove_failed = 10009;
inline constexpr uint32_t reg_key_create_failed = 10010;
inline constexpr uint32_t reg_key_open_failed = 10011;
inline constexpr uint32_t reg_string_write_failed = 10012;
inline constexpr uint32_t reg_dword_write_failed = 10013;
inline constexpr uint32_t reg_key_delete_failed = 10014;
inline constexpr uint32_t shortcut_failed = 10015;
inline constexpr uint32_t disk_full = 10016;
inline constexpr uint32_t fatal = 10020;
inline constexpr uint32_t cab_open_failed = 10082;
inline constexpr uint32_t package_check_failed = 10083;
inline constexpr uint32_t no_folder_or_tree_failed = 10088;
inline constexpr uint32_t process_end_failed = 13000;
inline constexpr uint32_t no_installed_copy = 13001;
inline constexpr uint32_t add_to_copy_failed = 13002;
}  // namespace install_code

// Where a code was recorded.
namespace install_context {
inline constexpr uint32_t install_driver = 2;
inline constexpr uint32_t install_thread = 3;
inline constexpr uint32_t job_file = 4;
inline constexpr uint32_t file_job = 6;
inline constexpr uint32_t reg_add_job = 7;
inline constexpr uint32_t remove_copy = 8;
inline constexpr uint32_t reg_remove_job = 9;
inline constexpr uint32_t shortcut_add_job = 10;
inline constexpr uint32_t shortcut_remove_job = 11;
inline constexpr uint32_t file_job_validation = 12;
inline constexpr uint32_t event_tree = 14;
}  // namespace install_context

struct InstallErrorRecord {
    uint32_t code = 0;
    uint32_t context = 0;
    uint32_t systemError = 0;
    CStdString reference;
};

// Records {code, context, systemError, reference} unless the last recorded
// error has the same code, and logs the message (which is not kept) at level
// ERROR. A null message is logged as "NULL".
void ErrorOccur(uint32_t code, uint32_t context, const char* message, uint32_t systemError = 0,
                std::u16string_view reference = {});
// Overwrites the fatal record with {10020, 11, systemError, reference} and logs it.
void OccurFatal(const char* message, uint32_t systemError = 0, std::u16string_view reference = {});
// The last recorded error; false (and `out` unchanged) when none was recorded.
bool GetLastInstallError(InstallErrorRecord& out);
bool GetFatalInstallError(InstallErrorRecord& out);
// How many records the list holds.
std::size_t InstallErrorCount();
// Empties the list and the fatal record (a new run within one process: tests).
void ResetInstallErrors();
