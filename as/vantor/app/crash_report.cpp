/*
 * Prepares a writable log folder, loads the crash module from beside the program at run time and
 * reaches its functions by symbol name. The install step stores the module handle that later calls
 * read, so it has to come first; with no handle, adding a file does nothing and asking for a
 * report returns false. A separate flag records that the module accepted the install, and only
 * that flag lets the uninstall through. The check for the ini file stands apart and needs no
 * module.
 */
#include "as/vantor/app/crash_report.h"

#include "as/vantor/app/kqr_system_utils.h"
#include "compat/module/module.h"
#include "compat/paths/paths.h"
#include "compat/text/utf16.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_installed{false};
std::atomic<void*> g_module{nullptr};

// The module's entry points, exported by name here (the system enters them by ordinal).
using install_fn = int (*)(const void* record);
using uninstall_fn = int (*)();
using generate_fn = int (*)(const void* request);
using add_file_fn = int (*)(const char* path, const char* name, const char* description, int flags);

// Null means either no module or no such symbol, so callers test only the pointer. Nothing checks
// the cast: F has to match the signature the module exports.
template <class F>
F entry(const char* name) {
    void* module = g_module.load(std::memory_order_acquire);
    if (!module) return nullptr;
    void* symbol = ::dlsym(module, name);
    return reinterpret_cast<F>(symbol);
}

// The module beside the program. Start-up installs the reporter before the
// utility library's settings know the program's path; the program's folder
// is then taken from the system.
void* load_crash_module() {
    constexpr const char* name = "libfaultcatch64.so";
    if (void* module = kqr_load_module_beside_program(name)) return module;
    const std::string folder = compat::program_folder();
    if (folder.empty()) return nullptr;
    // RTLD_NOW resolves the module's symbols here, so one that cannot be resolved fails the load
    // instead of a later call.
    return ::dlopen(compat::path_join(folder, name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// `folder` is already filled in when creating it or the write probe fails, so only the result
// tells whether it can be used.
bool crash_report_log_folder(std::string& folder) {
    const std::string data = compat::app_data_folder();
    if (data.empty()) return false;
    folder = compat::path_join(compat::path_join(data, "KTXMeetings"), "logs");
    if (compat::create_folder_chain(folder, 0700) != 0) return false;
    std::string probe = compat::path_join(folder, "tarntestXXXXXX");
    // mkstemp replaces the six X's in the string itself, so afterwards `probe` holds the real name
    // that has to be unlinked.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

const crash_report_install_record* crash_report_record(const std::string& folder) {
    // The texts live as long as the process: the module may keep the pointers.
    static std::u16string report_folder;
    static crash_report_install_record record;
    report_folder = compat::utf8_to_utf16(folder);
    // Resets the static record to its defaults, so that the flags or'ed in below do not build on
    // those of an earlier call.
    record = crash_report_install_record{};
    record.application = u"Tarnweb";
    record.version = u"0.9.2";
    // No support address is known; reports go nowhere by mail.
    record.email = u"";
    record.subject = u"Tarnweb Video Meeting 0.9.2 Error Report";
    record.crash_callback = nullptr;
    record.flags |= crash_report_flags;
    record.privacy = u"";
    record.dump_type = crash_report_dump_full;
    record.report_folder = report_folder.c_str();
    return &record;
}

bool crash_report_install() {
    std::string folder;
    if (!crash_report_log_folder(folder)) return false;
    void* module = load_crash_module();
    if (!module) return false;
    // Stored before the lookup below, because entry() reads the handle from here.
    g_module.store(module, std::memory_order_release);
    install_fn install = entry<install_fn>("faultcatch_install");
    if (!install) return false;
    if (install(crash_report_record(folder)) != 0) return false;
    g_installed.store(true, std::memory_order_release);
    return true;
}

void crash_report_uninstall() {
    // The exchange lets one caller through; a repeated uninstall, or one without a successful
    // install, ends here.
    if (!g_installed.exchange(false, std::memory_order_acq_rel)) return;
    if (uninstall_fn uninstall = entry<uninstall_fn>("faultcatch_uninstall")) uninstall();
}

bool crash_report_installed() { return g_installed.load(std::memory_order_acquire); }

void crash_report_add_file(const std::string& path, const std::string& name, const char* description, int flags) {
    if (add_file_fn add = entry<add_file_fn>("crAddFile2W")) add(path.c_str(), name.c_str(), description, flags);
}

bool crash_report_generate(bool manual, uint32_t value) {
    generate_fn generate = entry<generate_fn>("faultcatch_generate");
    if (!generate) return false;
    crash_report_request request;
    request.automatic = manual ? 0 : 1;
    request.value = value;
    return generate(&request) == 0;
}

// `path` is set even when the file is missing, but stays untouched without a data folder. A
// directory of that name does not count.
bool crash_report_ini_present(std::string& path) {
    const std::string data = compat::app_data_folder();
    if (data.empty()) return false;
    path = compat::path_join(compat::path_join(compat::path_join(data, "Tarn"), "data"), "Tarnweb.ini");
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
