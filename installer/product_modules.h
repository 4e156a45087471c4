// The installed product's libraries that the installer loads: the
// screen-share library (its service object installs, removes and reports the
// screen-share service) and the client's data library (it clears the embedded
// browser's cookies during an uninstall). A Windows module name such as
// "KqrShare.dll" stands for the shared library "libKqrShare.so" in the same
// folder (compat::shared_library_name).
//
// A library is loaded only when it is a regular file (no symlink) owned by us
// or by root and writable by nobody else; it is loaded from the descriptor
// that was checked. Everything here belongs to the main (UI) thread.
#pragma once

#include <cstdint>
#include <string>

// The screen-share library's objects, by their slots (the first three are the
// usual reference-counting slots).
class IKqrServiceControl {
public:
    virtual long QueryInterface(const void* iid, void** out) = 0;
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;
    virtual int32_t InstallService() = 0;                 // slot 3: 0 on success
    virtual int32_t UninstallService() = 0;               // slot 4: 0 on success
    virtual int32_t GetServiceState(uint32_t* state) = 0; // slot 5: 0 on success
protected:
    ~IKqrServiceControl() = default;
};

class IKqrShareHelper {
public:
    virtual long QueryInterface(const void* iid, void** out) = 0;
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;
    virtual int32_t Reserved3() = 0;
    virtual int32_t Reserved4() = 0;
    virtual int32_t GetServiceControl(IKqrServiceControl** out) = 0;  // slot 5: 0 on success
protected:
    ~IKqrShareHelper() = default;
};

// The screen-share library's factory: fills the helper slot.
using KqrCreateHelperFn = void (*)(IKqrShareHelper** helper);

// Loads a product library by its full path (a Windows module name in the
// path's last component is mapped). Null when it is missing, fails the
// ownership checks or does not load (errno / dlerror tell why). A library
// already loaded from the same file is answered with a new reference.
void* LoadProductLibrary(const std::string& path);
void FreeProductLibrary(void* handle);

// The screen-share library of one installed copy.
class KqrShareModule {
public:
    KqrShareModule() = default;
    ~KqrShareModule() { Unload(); }
    KqrShareModule(const KqrShareModule&) = delete;
    KqrShareModule& operator=(const KqrShareModule&) = delete;

    // Loads `folder` + "KqrShare.dll" and asks its factory for the helper.
    // The folder with its separator and the name must fit in 129 characters.
    bool Init(const std::string& folder);
    void Unload();
    bool Loaded() const { return module_ != nullptr && helper_ != nullptr; }
    IKqrShareHelper* Helper() const { return helper_; }

private:
    void* module_ = nullptr;
    IKqrShareHelper* helper_ = nullptr;
};

namespace kqr_check {
inline constexpr int ok = 0;
inline constexpr int object_failed = 1;   // no service object, or its state could not be read
inline constexpr int no_library = 2;      // the library or its helper is missing
}  // namespace kqr_check

// End of an install or upgrade: installs the service when the library says it
// can be installed ((state & 6) == 6). Answers the check value.
int CheckKqrService(const std::string& binHome);
// Command 17: installs the service; true when it was installed.
bool InstallKqrService(const std::string& binHome);
// The uninstall: removes the service through the copy's library (the result is only logged).
void UninstallKqrService(const std::string& binFolder);

// The uninstall's browser-cookie clean-up through the installed copy's data
// library (found through the Uninstall entry's InstallLocation). Without the
// copy's files, the library or its two entries both are a no-op success.
bool StartCookieCleanup();
// True once the clean-up has finished (or there is none); false while it runs.
bool PollCookieCleanup();
