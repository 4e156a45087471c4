// The process-wide launch helper of the meeting client: the named launch
// parameters (bounded fields, first-added order, one entry per name), the
// percent-encoding of their values, the read of the product's
// InstallLocation and the lookup of an installed client's program folder.
//
// The helper is one object for the whole process; the installer's state
// machine uses it from its UI thread only (no locking).
#pragma once

#include "installer/product_path_helper.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LaunchParamList {
public:
    static constexpr std::size_t kNameField = 128;      // 127 characters and the terminator
    static constexpr std::size_t kValueField = 409600;  // 409,599 characters and the terminator
    // A source longer than this is not measured further: it is too long.
    static constexpr std::size_t kMeasureLimit = 655360;

    // Stores `value` under `name`: a known name takes the value (a null value
    // empties it; a value too long empties it and answers false); a new name
    // is added at the end unless the value is null or a field would overflow.
    bool Set(const char* name, const char* value);
    // The index of `name`, Count() when it is not there, -1 for a null name.
    int Find(const char* name) const;
    // A new entry at the end (the limits of Set); false when not added.
    bool Add(const char* name, const char* value);
    int Count() const { return static_cast<int>(entries_.size()); }
    bool GetAt(int index, std::string& name, std::string& value) const;
    void Clear() { entries_.clear(); }

private:
    struct Entry {
        std::string name;
        std::string value;
    };
    std::vector<Entry> entries_;
};

// Percent-encodes `length` bytes of `text` into `out` and terminates it:
// letters, digits, '-', '.' and '_' stay, every other byte becomes '%' and
// two lower-case hexadecimal digits. `out` holds 3 * length + 1 bytes.
// Nothing happens when either pointer is null.
void UrlEncodeParam(const char* text, char* out, std::size_t length);

// InstallLocation of the product's Uninstall entry, when it is there as a
// string value (REG_SZ or REG_EXPAND_SZ) of at most `size` bytes.
bool ReadInstallLocation(std::string& out, std::size_t size = 1024);

// What an install-path lookup fills and how.
struct InstallPathRequest {
    std::string* buffer = nullptr;
    std::size_t size = 1024;    // the most the registry read may give
    bool createFolder = false;  // create the folder a search found
    bool skipRegistry = false;  // search only
};

class CPluginImpHelper {
public:
    static CPluginImpHelper& Instance();

    // Stores one launch parameter (UTF-8); a null value empties a known one.
    void SetLaunchParam(const char* name, const char* value);
    const LaunchParamList& Params() const { return params_; }

    // True when `request.buffer` now holds the folder of an installed client:
    // the registered InstallLocation when it holds one, else the first
    // installed program folder the product's roots give.
    bool GetInstallPath(const InstallPathRequest& request);

    // Starts the installed client as the desktop user: `tail` (argv[1...])
    // when given, else "--url=" and the URL of the stored parameters when
    // there are any. The folder is `knownFolder`, else GetInstallPath's.
    // 0 started, 1 failed (no folder, or the start failed), 2 the program
    // is not there.
    int32_t LaunchQMApp(const std::vector<std::string>* tail, bool skipRegistry, const std::string& knownFolder = {});

    // Forgets the path helper's cached roots and the parameters (tests).
    void Reset();

private:
    LaunchParamList params_;
    std::unique_ptr<CTarnProductPathHelper> paths_;
};

struct ClientLaunch {
    std::string program;            // <folder>/KestrelMeet.exe
    std::vector<std::string> args;  // argv[1...]
};

// The client's program in `folder` and its arguments: `tail` when given,
// else the URL of `params` when it holds any, else none.
ClientLaunch ClientLaunchOf(const std::string& folder, const std::vector<std::string>* tail,
                            const LaunchParamList& params);

// "tarnktx://win.launch?" and "name=value&" for every stored parameter in
// order, each value's first 65,536 bytes percent-encoded. The user name is
// encoded too: a name holding "&" or "=" would otherwise add parameters of
// its own to the client's URL.
std::string BuildLaunchUrl(const LaunchParamList& params);
