// The installer's registry layer: the product's entry among the installed
// programs, the tarnktx URL scheme, the recording and launcher file types with
// the MIME type, the user-agent token, autostart, per-install settings and the
// browser emulation value, and their removal.
//
// Every operation works on the current user's hive; a non-empty user SID
// (another user's hive) has no counterpart here and makes the operation log
// and do nothing. When a journal is given, the hive is kept by it before the
// first change, so a crash or a failed run puts it back. Failures are logged
// and swallowed; nothing is returned to the sequences that call these.
//
// Folder texts are this system's paths; programs are joined with '/'.
#pragma once

#include "compat/registry/registry.h"

#include <cstdint>
#include <string>
#include <string_view>

class InstallJournal;

inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KTXMeetings";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kPerInstallKey = "Software\\KTXMeetings\\PerInstall";
inline constexpr const char* kBrowserEmulationKey =
    "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
inline constexpr const char* kLayersKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// Registry access masks' view bits (KEY_WOW64_64KEY, KEY_WOW64_32KEY).
inline constexpr uint32_t kKeyWow64_64 = 0x100;
inline constexpr uint32_t kKeyWow64_32 = 0x200;

// Opens `path` for the removals: in the machine's hive when `forAllUsers`,
// else in the hive of the user `sid` (other users' hives do not exist here:
// 2), else the current user's; the view from `access`. 87 for a null path.
// Logs one line with the answer.
int OpenRegKey(compat::registry::key& out, bool forAllUsers, std::u16string_view sid, const char* path,
               uint32_t access);
// The classes root (Software\Classes) the same way.
int OpenClassesKey(compat::registry::key& out, bool forAllUsers, std::u16string_view sid);
// Removes the tree `path` of the user `sid` (empty: the current user).
int RecurseDeleteKey(std::u16string_view sid, std::string_view path);

void RegTarnInstaller(std::u16string_view binHome, std::u16string_view installerDir, bool ignoreMsi,
                      InstallJournal* journal);
void UnRegTarnInstaller(std::u16string_view sid, InstallJournal* journal);
void RegTarnAppProtocol(std::u16string_view binHome, InstallJournal* journal);
void UnRegTarnAppProtocol(std::u16string_view sid, InstallJournal* journal);
void BindTarnTranscoderFile(std::u16string_view binHome, InstallJournal* journal);
void UnbindTarnTranscoderFile(std::u16string_view sid, InstallJournal* journal);
void RegMIMETarnmtg(std::u16string_view binHome, InstallJournal* journal);
void UnregMIMETarnmtg(std::u16string_view sid, InstallJournal* journal);
// The "tarnktx 3.5.1" token of the browser's user-agent string (Post
// Platform), written empty and removed; `access` carries the registry view
// (one view here). Each answers the registry's code.
int AddUserAgentPostfix(uint32_t access);
int RemoveUserAgentPostfix(std::u16string_view sid, uint32_t access);
// True when an existing autostart value names another place; `silent` tells
// whether it starts in the background.
bool NeedReRegAutoStart(std::u16string_view binHome, bool& silent);
void RegAutoStart(std::u16string_view binHome, bool silent, std::u16string_view sid, InstallJournal* journal);
void RegShellIntegration(std::u16string_view binHome, std::u16string_view sid, InstallJournal* journal);
void UnregShellIntegration(std::u16string_view sid, InstallJournal* journal);
void SetPerInstallValue(std::u16string_view name, std::u16string_view text, std::u16string_view sub,
                        InstallJournal* journal);
void SetInstalledShortcutFlag(InstallJournal* journal);
void UnregProductConfig(std::u16string_view sid, InstallJournal* journal);
void UnregCompatibilityMode(std::u16string_view binHome, std::u16string_view sid, InstallJournal* journal);
void UnRegNPPlugin(std::u16string_view sid, InstallJournal* journal);

// Browser emulation: the major version of the browser control's engine (0
// when unknown), and the emulation value of the client program.
int GetIEMajorVersion();
uint32_t BrowserEmulationValue(int majorVersion);
bool RegBrowserEmulation(InstallJournal* journal);
bool UnregBrowserEmulation(std::u16string_view sid, InstallJournal* journal);
