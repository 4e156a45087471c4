// The crash reporter: the maker's crash-report module (faultcatch64), loaded
// from beside the program when it is there. Without it the host runs without
// crash reporting.
#pragma once

#include "as/vantor/contract/crash_report_records.h"

#include <cstdint>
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

// The install record for a report folder (static storage: the module may keep
// its pointers).
const crash_report_install_record* crash_report_record(const std::string& folder);
// Asks the module for a report now (the host never does): true when it took
// the 96-byte request; false without the module.
bool crash_report_generate(bool manual, uint32_t value);
// The product ini file "Tarn/data/Tarnweb.ini" under the application-data
// folder exists (its path in `path`).
bool crash_report_ini_present(std::string& path);
