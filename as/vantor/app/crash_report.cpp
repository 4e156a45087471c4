#include "as/vantor/app/crash_report.h"

#include "as/vantor/app/kqr_system_utils.h"
#include "compat/paths/paths.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_installed{false};
std::atomic<void*> g_module{nullptr};

// The module's entry points, exported by name here (the system enters them by ordinal).
using install_fn = int (*)(const void* record);
using uninstall_fn = int (*)();
using add_file_fn = int (*)(const char* path, const char* name, const char* description, int flags);

template <class F>
F entry(const char* name) {
    void* module = g_module.load(std::memory_order_acquire);
    if (!module) return nullptr;
    void* symbol = ::dlsym(module, name);
    return reinterpret_cast<F>(symbol);
}

}  // namespace

bool crash_report_log_folder(std::string& folder) {
    const std::string data = compat::app_data_folder();
    if (data.empty()) return false;
    folder = compat::path_join(compat::path_join(data, "KTXMeetings"), "logs");
    if (compat::create_folder_chain(folder, 0700) != 0) return false;
    std::string probe = compat::path_join(folder, "tarntestXXXXXX");
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool crash_report_install() {
    std::string folder;
    if (!crash_report_log_folder(folder)) return false;
    void* module = kqr_load_module_beside_program("libfaultcatch64.so");
    if (!module) return false;
    g_module.store(module, std::memory_order_release);
    install_fn install = entry<install_fn>("faultcatch_install");
    if (!install) return false;
    struct {
        const char* application;
        const char* subject;
        const char* folder;
    } record{"Tarnweb", "Tarnweb Video Meeting 0.9.2 Error Report", folder.c_str()};
    if (install(&record) != 0) return false;
    g_installed.store(true, std::memory_order_release);
    return true;
}

void crash_report_uninstall() {
    if (!g_installed.exchange(false, std::memory_order_acq_rel)) return;
    if (uninstall_fn uninstall = entry<uninstall_fn>("faultcatch_uninstall")) uninstall();
}

bool crash_report_installed() { return g_installed.load(std::memory_order_acquire); }

void crash_report_add_file(const std::string& path, const std::string& name, const char* description, int flags) {
    if (add_file_fn add = entry<add_file_fn>("crAddFile2W")) add(path.c_str(), name.c_str(), description, flags);
}
