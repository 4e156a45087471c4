// The crash reporter: the maker's crash-report module (faultcatch64), loaded
// from beside the program when it is there. Without it the host runs without
// crash reporting.
#pragma once

#include <string>

// The log folder ("KTXMeetings/logs" under the application-data folder),
// created when missing and proved writable; false otherwise.
bool crash_report_log_folder(std::string& folder);
// True when the module accepted the install.
bool crash_report_install();
void crash_report_uninstall();
bool crash_report_installed();
// Names a file to the crash report when the module offers crAddFile2W.
void crash_report_add_file(const std::string& path, const std::string& name, const char* description, int flags);
