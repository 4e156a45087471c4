// The IM-provider plug-in of the meeting client: its registered version and
// enabled flag in the registry, the re-registration test after an install,
// and its registration or removal by the plug-in program itself, started as
// the elevated copy (process_tools.h) and waited for.
//
// Stateless; runs on the caller's thread.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char16_t* kImPluginPackageVersion = u"1.1.0";

// The registered version ("OIPVersion" of the machine's IM Providers\Tarn
// key, a string); true when it is not empty.
bool IsXQOutlookIMPluginRegistered(std::u16string& version);
// "EnableOIP" of the user's IM Providers key is a DWORD equal to 1 (`sid`
// empty: the current user; another user's hive does not exist here).
bool IsXQOutlookIMPluginEnabled(std::u16string_view sid);

class CIMPluginWrapper {
public:
    // True when the plug-in must be registered again: it is enabled and
    // either not registered, or the program folder changed (`changeBin`), or
    // another version is registered.
    static bool IsNeedReRegister(bool changeBin);
    // Starts <binHome>/TarnOutlookIMPlugin.exe elevated with `parameters`
    // and waits for its end. False when the folder is empty, the program is
    // missing, or the start is refused or fails.
    static bool LaunchAsAdmin(std::u16string_view binHome, const std::string& parameters);
};

bool RegOutlookIMPlugin(std::u16string_view binHome);
bool UnregOutlookIMPlugin(std::u16string_view binHome);
