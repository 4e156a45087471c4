/*
 * Collects the errors of the installer's parts in one process-wide store and writes each report to
 * the log. Ordinary errors go into a growing list and a fatal one into a slot of its own, so
 * neither getter sees the other's record. The public functions take the store's lock for their
 * whole body.
 */
#include "installer/install_error.h"

#include "installer/install_log.h"

#include <mutex>
#include <vector>

namespace {

struct ErrorStore {
    std::mutex lock;
    std::vector<InstallErrorRecord> records;
    InstallErrorRecord fatal;
    bool has_fatal = false;
};

ErrorStore& store() {
    static ErrorStore instance;
    return instance;
}

// Called with the store's lock held, so log lines keep the order of the reports. Nothing reached
// from here may call the functions below: the mutex is not recursive.
void log_record(std::string_view tag, uint32_t code, uint32_t context, const char* message,
                uint32_t systemError, std::u16string_view reference) {
    InstallLogLine(InstallLogLevel::Error) << tag << " Code:" << code << " ctx:" << context
                                           << " MSG:" << message << " System Error Code:" << systemError
                                           << " Ref str:" << reference;
}

}  // namespace

void ErrorOccur(uint32_t code, uint32_t context, const char* message, uint32_t systemError,
                std::u16string_view reference) {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    // Compares with the last record alone: codes 10006, 10006, 10007, 10006 leave three records. A
    // repeat is still logged, but its context and reference are not stored.
    if (s.records.empty() || s.records.back().code != code) {
        s.records.push_back(InstallErrorRecord{code, context, systemError, CStdString(reference)});
    }
    log_record("[ErrorOccur]", code, context, message, systemError, reference);
}

void OccurFatal(const char* message, uint32_t systemError, std::u16string_view reference) {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    s.fatal = InstallErrorRecord{install_code::fatal, install_context::shortcut_remove_job, systemError,
                                 CStdString(reference)};
    s.has_fatal = true;
    log_record("[OccurFatal]", install_code::fatal, install_context::shortcut_remove_job, message, systemError,
               reference);
}

bool GetLastInstallError(InstallErrorRecord& out) {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    if (s.records.empty()) return false;
    out = s.records.back();
    return true;
}

bool GetFatalInstallError(InstallErrorRecord& out) {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    // The flag tells an unset slot from a record, so `out` is left unchanged when there is none.
    if (!s.has_fatal) return false;
    out = s.fatal;
    return true;
}

std::size_t InstallErrorCount() {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    return s.records.size();
}

void ResetInstallErrors() {
    ErrorStore& s = store();
    std::lock_guard guard(s.lock);
    s.records.clear();
    s.fatal = InstallErrorRecord{};
    s.has_fatal = false;
}
