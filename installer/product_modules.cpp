#include "installer/product_modules.h"

#include "installer/plugin_imp_helper.h"

#include "compat/kernel/unique_fd.h"
#include "compat/module/module.h"
#include "compat/registry/registry.h"
#include "installer/install_log.h"
#include "installer/shell_registration.h"
#include "installer/std_string.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace {

constexpr std::size_t kFolderBufferUnits = 130;  // the folder, its separator and the name, plus NUL
constexpr const char* kKqrShareName = "KqrShare.dll";
constexpr const char* kKqrFactory = "kqr_create_helper";

std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Leaf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return folder;
}

// The service control object of a loaded library (a reference the caller releases).
IKqrServiceControl* ServiceControl(IKqrShareHelper* helper, int32_t& result) {
    IKqrServiceControl* control = nullptr;
    result = helper->GetServiceControl(&control);
    if (result != 0 && control != nullptr) {
        control->Release();
        control = nullptr;
    }
    return control;
}

// The file behind each library this process loaded through
// LoadProductLibrary (main thread only).
struct FileId {
    dev_t device;
    ino_t inode;
};
std::unordered_map<void*, FileId>& LoadedFiles() {
    static std::unordered_map<void*, FileId> files;
    return files;
}

}  // namespace

void* LoadProductLibrary(const std::string& path) {
    if (path.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string file = Folder(path) + compat::shared_library_name(Leaf(path));
    compat::unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & 022) != 0) {
        InstallLogLine(InstallLogLevel::Warning)
            << "[LoadProductLibrary] refused (not a private regular file): " << file;
        errno = EACCES;
        return nullptr;
    }
    // Loaded from the descriptor that was checked, not by its name again. The
    // loader knows a library by that name (and keeps every name it matched a
    // loaded file by): a descriptor number whose name stands for another
    // loaded library is exchanged for a free one. When the name stands for
    // this very file, that library is the one asked for. A name that stays
    // taken fails the load rather than answer another library.
    std::string checked = "/proc/self/fd/" + std::to_string(fd.get());
    bool nameFree = false;
    for (int tries = 0; tries < 64 && !nameFree; ++tries) {
        void* earlier = dlopen(checked.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (earlier == nullptr) {
            nameFree = true;
            break;
        }
        const auto known = LoadedFiles().find(earlier);
        const bool same =
            known != LoadedFiles().end() && known->second.device == st.st_dev && known->second.inode == st.st_ino;
        if (same) return earlier;  // its reference is the caller's
        dlclose(earlier);
        compat::unique_fd other(fcntl(fd.get(), F_DUPFD_CLOEXEC, fd.get() + 1));
        if (!other.valid()) return nullptr;
        fd = std::move(other);
        checked = "/proc/self/fd/" + std::to_string(fd.get());
    }
    if (!nameFree) {
        InstallLogLine(InstallLogLevel::Warning) << "[LoadProductLibrary] no free name to load " << file;
        errno = EBUSY;
        return nullptr;
    }
    void* handle = dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) LoadedFiles()[handle] = {st.st_dev, st.st_ino};
    if (handle == nullptr) {
        const char* why = dlerror();
        InstallLogLine(InstallLogLevel::Warning)
            << "[LoadProductLibrary] cannot load " << file << ": " << (why != nullptr ? why : "");
    }
    return handle;
}

void FreeProductLibrary(void* handle) {
    if (handle != nullptr) dlclose(handle);
}

bool KqrShareModule::Init(const std::string& folder) {
    if (Loaded()) return true;
    if (folder.empty()) return false;
    const std::string withSeparator = WithSeparator(folder);
    // The folder, its separator and the library's name live in a buffer of
    // 130 units: a folder that leaves no room for the name finds no library.
    const std::size_t units = FromUtf8(withSeparator).size() + std::char_traits<char>::length(kKqrShareName);
    if (units >= kFolderBufferUnits) {
        InstallLogLine(InstallLogLevel::Info) << "[KqrShareAPIWrapper::Init] folder too long: " << folder;
        return false;
    }
    Unload();
    module_ = LoadProductLibrary(withSeparator + kKqrShareName);
    if (module_ != nullptr) {
        auto create = reinterpret_cast<KqrCreateHelperFn>(dlsym(module_, kKqrFactory));
        if (create != nullptr) create(&helper_);
    }
    return Loaded();
}

void KqrShareModule::Unload() {
    // The helper goes before the code that implements it.
    if (helper_ != nullptr) helper_->Release();
    helper_ = nullptr;
    FreeProductLibrary(module_);
    module_ = nullptr;
}

int CheckKqrService(const std::string& binHome) {
    KqrShareModule module;
    int check = kqr_check::no_library;
    uint32_t state = 0;
    if (module.Init(binHome)) {
        int32_t r = 0;
        IKqrServiceControl* control = ServiceControl(module.Helper(), r);
        check = kqr_check::object_failed;
        if (control != nullptr) {
            check = control->GetServiceState(&state) == 0 ? kqr_check::ok : kqr_check::object_failed;
            control->Release();
        }
    }
    const bool canInstall = (state & 6) == 6;
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckKqrService] bin path:" << binHome
                                          << ",check state ret:" << check << ",can install:" << (canInstall ? 1 : 0);
    if (check != kqr_check::ok) {
        InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckKqrService] CheckState failed, ret:" << check;
    } else if (canInstall) {
        int32_t r = 0;
        IKqrServiceControl* control = ServiceControl(module.Helper(), r);
        int32_t installed = 1;
        if (control != nullptr) {
            installed = control->InstallService();
            control->Release();
        }
        InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckKqrService] install ret:" << installed;
    }
    module.Unload();
    return check;
}

bool InstallKqrService(const std::string& binHome) {
    KqrShareModule module;
    int c = kqr_check::no_library;
    int32_t r = 0;
    if (module.Init(binHome)) {
        IKqrServiceControl* control = ServiceControl(module.Helper(), r);
        if (control != nullptr) {
            r = control->InstallService();
            control->Release();
        } else if (r == 0) {
            r = 1;  // a call that succeeded without an object installed nothing
        }
        c = r == 0 ? kqr_check::ok : kqr_check::object_failed;
    }
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::ProcessInstallTarnService] Error:" << c
                                          << " Ret:" << r;
    module.Unload();
    return c == kqr_check::ok;
}

void UninstallKqrService(const std::string& binFolder) {
    KqrShareModule module;
    if (!module.Init(binFolder)) {
        InstallLogLine(InstallLogLevel::Info) << "[KqrShareAPIWrapper::Init] no screen-share library in " << binFolder;
        return;
    }
    int32_t r = 0;
    IKqrServiceControl* control = ServiceControl(module.Helper(), r);
    if (control != nullptr) {
        r = control->UninstallService();
        control->Release();
    }
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::UninstallKqrService] uninstall ret:" << r;
}

namespace {

// The client's data library and its two entries.
class CCookieCleaner {
public:
    using StatusFn = int (*)();            // non-zero: the clean-up has finished
    using CleanupFn = int (*)(int32_t);    // non-zero: started

    CCookieCleaner() {
        std::string folder;
        if (!ReadInstallLocation(folder) || folder.empty()) return;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        for (const char* name : {"Wexlib.dll", "tnData.dll", "util.dll", "libcrypto-1_1.dll"}) {
            struct stat st {};
            if (stat((folder + "/" + compat::shared_library_name(name)).c_str(), &st) != 0) return;
        }
        // The runtime the data library needs is loaded first from the same
        // folder and stays loaded (a missing one is the loader's concern).
        LoadProductLibrary(folder + "/ucrtbase.dll");
        library_ = LoadProductLibrary(folder + "/tnData.dll");
        if (library_ == nullptr) return;
        auto status = reinterpret_cast<StatusFn>(dlsym(library_, "GetCleanupBroswerCookieStatus"));
        auto cleanup = reinterpret_cast<CleanupFn>(dlsym(library_, "CleanupBroswerCookie"));
        if (status != nullptr && cleanup != nullptr) {
            status_ = status;
            cleanup_ = cleanup;
        }
    }
    ~CCookieCleaner() { UnloadLibrary(); }
    CCookieCleaner(const CCookieCleaner&) = delete;
    CCookieCleaner& operator=(const CCookieCleaner&) = delete;

    bool Bound() const { return status_ != nullptr && cleanup_ != nullptr; }
    bool Start() { return Bound() ? cleanup_(1) != 0 : true; }
    bool Status() { return Bound() ? status_() != 0 : true; }
    void UnloadLibrary() {
        status_ = nullptr;
        cleanup_ = nullptr;
        FreeProductLibrary(library_);
        library_ = nullptr;
    }

private:
    void* library_ = nullptr;
    StatusFn status_ = nullptr;
    CleanupFn cleanup_ = nullptr;
};

// The one cleaner of the process, from the first start or poll until a poll
// reports the clean-up finished.
std::unique_ptr<CCookieCleaner>& Cleaner() {
    static std::unique_ptr<CCookieCleaner> cleaner;
    return cleaner;
}

}  // namespace

bool StartCookieCleanup() {
    if (!Cleaner()) Cleaner() = std::make_unique<CCookieCleaner>();
    const bool r = Cleaner()->Start();
    InstallLogLine(InstallLogLevel::Info) << "[CCookieCleaner::StartCookieCleanup] ret:" << (r ? 1 : 0);
    return r;
}

bool PollCookieCleanup() {
    if (!Cleaner()) Cleaner() = std::make_unique<CCookieCleaner>();
    const bool bound = Cleaner()->Bound();
    const bool finished = Cleaner()->Status();
    if (!bound || finished) Cleaner()->UnloadLibrary();
    if (!finished) return false;
    Cleaner().reset();
    return true;
}
