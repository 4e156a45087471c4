// Links are desktop entries: a ".lnk" name of the system is a ".desktop" file
// with the same stem in the same folder. The entry starts the target with its
// arguments (each quoted by the desktop-entry rules, never through a shell),
// and carries the description, working folder, icon and the application
// user model ID as its own key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char16_t* kAppUserModelId = u"fenwicknet.Kestrel Meet";

struct ShortcutRequest {
    std::u16string target;
    std::u16string arguments;  // one command-line text, split by the installer's command-line rules
    std::u16string description;
    int32_t showCommand = 1;
    std::u16string workDir;
    std::u16string iconFile;
    int32_t iconIndex = 0;
    bool needAppId = false;
};

// "x.lnk" (any case) becomes "x.desktop"; another name gets ".desktop" appended.
std::u16string DesktopFileName(std::u16string_view linkFile);

// The file's text. False (and nothing to write) when the target is empty or
// the show command or icon index is negative.
bool DesktopEntryText(const ShortcutRequest& request, std::u16string_view linkStem, std::string& out);
