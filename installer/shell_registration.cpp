/*
 * Ties the client program to the user's desktop through registry keys and takes those ties away
 * again, building program paths from one program folder. A registration checks the folder where it
 * goes into quoted text, has the journal keep the hive file, then creates keys and writes values;
 * a removal turns away a foreign SID before it touches anything. RegShellIntegration and
 * UnregShellIntegration run the groups in sequence. The two sides share no state but the key and
 * value names, so a name changed in a registration must change in its removal too.
 */
#include "installer/shell_registration.h"

#include "compat/registry/registry.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/product_constants.h"
#include "installer/std_string.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

using compat::registry::hive;
using compat::registry::key;
using compat::registry::root;

// The native view here matches what OpenRegKey picks for kAllAccess, so the removals look in the
// same view the registrations wrote to.
constexpr root kUser{hive::current_user, compat::registry::view::native};
// Only read, for the browser version; nothing here writes to the machine's hive.
constexpr root kMachine{hive::local_machine, compat::registry::view::native};
// The last part is the URL scheme's name and must stay equal to the key that RegTarnAppProtocol
// creates below Software\Classes.
constexpr const char* kProtocolExecuteKey = "Software\\Microsoft\\Internet Explorer\\ProtocolExecute\\tarnktx";
// Registration and removal both append a backslash and kElevationPolicyGuid to this, so only the
// product's own policy is touched and other programs' policies beside it stay.
constexpr const char* kElevationPolicyParent = "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy";
constexpr const char* kUserAgentKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent\\Post Platform";
// This is the name of a value, not its data. Changing the text leaves a token written under the
// former name behind, because the removal looks for this exact name.
constexpr const char* kUserAgentToken = "tarnktx 3.5.1";

// Must run before the first change of an operation, since the journal can only put back what it
// saw beforehand. A null journal means the change is made without a way back. One sequence reaches
// this several times for the same hive file, once per operation.
void KeepHive(InstallJournal* journal) {
    if (journal != nullptr) journal->SnapshotFile(compat::registry::hive_file(hive::current_user));
}

// Another user's hive has no counterpart here.
bool OtherUser(std::u16string_view sid, const char* tag) {
    // An empty SID stands for the current user, the one case in which the callers go on.
    if (sid.empty()) return false;
    InstallLogLine(InstallLogLevel::Error) << tag << " no hive for user SID:" << sid;
    return true;
}

// Joins the folder and the client's file name with exactly one separator: "/opt/app//" becomes
// "/opt/app" and then "/opt/app/" plus the name. Registrations and removals both build the path
// here, which lets NeedReRegAutoStart and UnregCompatibilityMode find it again by comparing text.
std::u16string ClientPath(std::u16string_view binHome) {
    // The size test keeps a lone "/" from being trimmed to nothing.
    std::u16string path(binHome);
    while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
    return path + u"/" + kClientProgramName;
}

// A folder that would break out of the quoted command texts is not written.
bool Quotable(std::u16string_view binHome, const char* tag) {
    // A quote inside the folder would end the quoted program path early and turn the rest into
    // arguments. An empty folder would make ClientPath answer a program directly below "/".
    if (binHome.empty() || binHome.find(u'"') != std::u16string_view::npos) {
        InstallLogLine(InstallLogLevel::Error) << tag << " refused program folder:" << binHome;
        return false;
    }
    return true;
}

// Neither view bit, 0x100 or 0x200, is set in this mask, so OpenRegKey falls through to the native
// view.
constexpr uint32_t kAllAccess = 0x2001F;

// The current user's tree `leaf` below `parent`, the parent opened as the
// removals open it (the classes root through OpenClassesKey).
int DeleteTree(const char* parent, std::string_view leaf) {
    // Answers the open's code when the parent cannot be opened, otherwise the code of the tree
    // removal. The parent itself stays.
    key k;
    // The string_view makes this a comparison of characters; two const char pointers would be
    // compared by address.
    int r = std::string_view(parent) == "Software\\Classes" ? OpenClassesKey(k, false, u"")
                                                             : OpenRegKey(k, false, u"", parent, kAllAccess);
    if (r == 0) r = k.remove_tree(leaf);
    return r;
}

// Splits the path at its last backslash because a tree is removed by name from its opened parent:
// "Software\A\B" opens "Software\A" and removes "B". Without a backslash the parent is the empty
// path, the hive's root, and the whole text is the leaf.
int DeleteTreeAt(std::string_view path) {
    const auto slash = path.rfind('\\');
    key k;
    // Copied into a string because OpenRegKey takes a terminated C string, and a view cut at the
    // backslash does not end there.
    const std::string parent(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    int r = OpenRegKey(k, false, u"", parent.c_str(), kAllAccess);
    if (r == 0) r = k.remove_tree(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return r;
}

// The cast to unsigned char is needed since tolower is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text become where char is signed.
std::string LowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int OpenRegKey(key& out, bool forAllUsers, std::u16string_view sid, const char* path, uint32_t access) {
    // Leaves before the log line below, which streams the path and so needs a non-null pointer.
    if (path == nullptr) return compat::registry::error_invalid_parameter;
    // The 32-bit flag is tested first and wins when a mask carries both.
    const compat::registry::view seen = (access & kKeyWow64_32) != 0   ? compat::registry::view::view_32
                                        : (access & kKeyWow64_64) != 0 ? compat::registry::view::view_64
                                                                        : compat::registry::view::native;
    // This code stays as the answer when neither branch below runs, that is for a non-empty SID
    // without forAllUsers. With forAllUsers the SID plays no part in choosing the hive.
    int r = compat::registry::error_file_not_found;  // another user's hive has no counterpart here
    if (forAllUsers) {
        r = out.open(root{hive::local_machine, seen}, path);
    } else if (sid.empty()) {
        r = out.open(root{hive::current_user, seen}, path);
    }
    // Ret and Error print the same number because the registry layer returns its error code
    // directly.
    InstallLogLine(InstallLogLevel::Info) << "[__OpenRegKey] For all user:" << (forAllUsers ? 1 : 0)
                                          << ", User SID:" << sid << ", Path:" << path
                                          << ", Flag:" << static_cast<long long>(access) << ", Ret:" << r
                                          << ", Error:" << r;
    return r;
}

int OpenClassesKey(key& out, bool forAllUsers, std::u16string_view sid) {
    // Goes through OpenRegKey, so the attempt is logged there and not again here.
    const int r = OpenRegKey(out, forAllUsers, sid, "Software\\Classes", kAllAccess);
    // HKEY_USERS\<SID>_Classes: no other user's hive here either.
    if (r != 0 && !sid.empty()) return compat::registry::error_file_not_found;
    return r;
}

int RecurseDeleteKey(std::u16string_view sid, std::string_view path) {
    // DeleteTreeAt knows only the current user's hive, so a foreign SID has to be stopped here.
    // The hive is not kept by this function; a caller with a journal must do that first.
    const int r = sid.empty() ? DeleteTreeAt(path) : compat::registry::error_file_not_found;
    InstallLogLine(InstallLogLevel::Info) << "[__RecurseDeleteKey] forAllUser:" << 0 << ", user_sid:" << sid
                                          << " Ret:" << r << " Error:" << r;
    return r;
}

void RegTarnInstaller(std::u16string_view binHome, std::u16string_view installerDir, bool ignoreMsi,
                      InstallJournal* journal) {
    // The installer folder goes into the quoted uninstall command as well, so a quote in it is
    // refused too. Both checks come before the hive is kept, as a refused call changes nothing.
    if (!Quotable(binHome, "[RegTarnInstaller]") || installerDir.find(u'"') != std::u16string_view::npos) return;
    KeepHive(journal);
    key home;
    int r = home.create(kUser, kUninstallKey);
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[RegTarnInstaller] failed to create uninstall home1, ret: " << r
                                               << " error code:" << r;
        return;
    }
    // Trimmed the same way as in ClientPath, so the command gets a single slash before the
    // program.
    std::u16string installer(installerDir);
    while (installer.size() > 1 && (installer.back() == u'/' || installer.back() == u'\\')) installer.pop_back();
    // Only the program is inside the quotes; the switches follow as separate arguments. For
    // "/opt/setup/" with ignoreMsi the text is "/opt/setup/Installer.exe" in quotes, then
    // /uninstall /ignoremsi.
    std::u16string uninstall = u"\"" + installer + u"/Installer.exe\" /uninstall";
    if (ignoreMsi) uninstall += u" /ignoremsi";
    std::u16string location(binHome);
    home.set_string("DisplayIcon", ClientPath(binHome));
    home.set_string("DisplayName", ignoreMsi ? u"KTX 5.0" : u"Kestrel Meet");
    home.set_string("DisplayVersion", kProductVersionText);
    // A fixed figure, not measured from the installed files.
    home.set_dword("EstimatedSize", 10000);
    home.set_string("HelpLink", kSupportAddress);
    home.set_string("URLInfoAbout", kSupportAddress);
    home.set_string("URLUpdateInfo", kSupportAddress);
    home.set_string("Publisher", kPublisher);
    home.set_string("UninstallString", uninstall);
    home.set_string("InstallLocation", location);
    // With these two set, Windows' list of programs offers neither change nor repair for the
    // entry.
    home.set_dword("NoModify", 1);
    home.set_dword("NoRepair", 1);
}

void UnRegTarnInstaller(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnRegTarnInstaller]")) return;
    KeepHive(journal);
    // Removes the whole entry in one step, so values added to the registration later need no
    // removal of their own.
    const int r = DeleteTreeAt(kUninstallKey);
    InstallLogLine(InstallLogLevel::Info) << "[UnRegTarnInstaller] Uninstall return: " << r << " User SID:" << sid
                                          << " error code:" << r;
}

void RegTarnAppProtocol(std::u16string_view binHome, InstallJournal* journal) {
    if (!Quotable(binHome, "[RegTarnAppProtocol]")) return;
    KeepHive(journal);
    // Built once so that the icon and the open command name the same program.
    const std::u16string client = ClientPath(binHome);
    // The user's classes key belongs to every hive: it is made when missing.
    key classes;
    int r = classes.create(kUser, "Software\\Classes");
    // The same key object moves on to the scheme's own key; r then tells whether both levels
    // exist, and a failure of either skips all the rest.
    if (r == 0) r = classes.create(kUser, "Software\\Classes\\tarnktx");
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[RegTarnAppProtocol] failed to create app protocol home, ret: " << r
                                               << " error code:" << r;
    } else {
        key scheme;
        scheme.open(kUser, "Software\\Classes\\tarnktx");
        // An empty value name addresses the key's default value.
        scheme.set_string("", u"Kestrel Meet launcher");
        // Windows takes a class for a URL scheme because this value is present; its data is left
        // empty.
        scheme.set_string("URL Protocol", u"");
        scheme.set_dword("UseOriginalUrlEncoding", 1);
        key icon;
        if (icon.create(kUser, "Software\\Classes\\tarnktx\\DefaultIcon") == 0) {
            // The icon index stands outside the quotes, so only the path is quoted.
            icon.set_string("", u"\"" + client + u"\",1");
        }
        key command;
        if (command.create(kUser, "Software\\Classes\\tarnktx\\shell\\open\\command") == 0) {
            // The shell puts the link in place of %1. The quotes enclose the whole --url=
            // argument, so a link with spaces still arrives as one argument.
            command.set_string("", u"\"" + client + u"\" \"--url=%1\"");
        } else {
            InstallLogLine(InstallLogLevel::Error) << "[RegTarnAppProtocol] failed to create app protocol-shell, ret: 2";
        }
        // The protocol's prompt and elevation settings, only with the scheme.
        key warn;
        // From here r carries the first failing code: a later step runs only while it is 0, so the
        // log names the step that really failed. A failure does not undo the scheme written above.
        r = warn.create(kUser, kProtocolExecuteKey);
        if (r == 0) r = warn.set_dword("WarnOnOpen", 0);
        if (r != 0) {
            InstallLogLine(InstallLogLevel::Error)
                << "[RegTarnAppProtocol] failed to set WarnOnOpen: " << r << " error code:" << r;
        }
        key policy;
        // The program is described in two parts, file name and folder, unlike the joined path used
        // in the commands. A step that fails skips the ones after it and leaves what was already
        // written.
        r = policy.create(kUser, std::string(kElevationPolicyParent) + "\\" + kElevationPolicyGuid);
        if (r == 0) r = policy.set_string("AppName", kClientProgramName);
        if (r == 0) r = policy.set_string("AppPath", std::u16string(binHome));
        if (r == 0) r = policy.set_dword("Policy", 3);
        if (r != 0) {
            InstallLogLine(InstallLogLevel::Error)
                << "[RegTarnAppProtocol] failed to set ElevationPolicy: " << r << " error code:" << r;
        }
    }
}

void UnRegTarnAppProtocol(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnRegTarnAppProtocol]")) return;
    KeepHive(journal);
    // Takes the icon and command keys along with the scheme. Only this result reaches the summary
    // line; the next two removals run whatever it was and log their own codes.
    const int r = DeleteTree("Software\\Classes", "tarnktx");
    RecurseDeleteKey(sid, kProtocolExecuteKey);
    RecurseDeleteKey(sid, std::string(kElevationPolicyParent) + "\\" + kElevationPolicyGuid);
    InstallLogLine(InstallLogLevel::Info) << "[UnRegTarnAppProtocol] Uninstall return: " << r << " ForAll:" << 0
                                          << " User SID:" << sid << " error code:" << r;
}

void BindTarnTranscoderFile(std::u16string_view binHome, InstallJournal* journal) {
    if (!Quotable(binHome, "[BindTarnTranscoderFile]")) return;
    KeepHive(journal);
    // Trimmed here because the open command names a program other than the client, which
    // ClientPath cannot build.
    std::u16string folder(binHome);
    while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
    key classes;
    // The only failure that ends the binding. The keys below are written independently, so one
    // that cannot be created does not hold back the others.
    if (classes.create(kUser, "Software\\Classes") != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[BindTarnTranscoderFile] failed to open classes key";
        return;
    }
    key type;
    if (type.create(kUser, "Software\\Classes\\KestrelMeetRecording") == 0) {
        type.set_string("", u"Kestrel Meet Recording File");
    }
    key icon;
    if (icon.create(kUser, "Software\\Classes\\KestrelMeetRecording\\DefaultIcon") == 0) {
        icon.set_string("", u"\"" + ClientPath(binHome) + u"\",0");
    }
    key command;
    if (command.create(kUser, "Software\\Classes\\KestrelMeetRecording\\shell\\open\\command") == 0) {
        // The recording's path is passed as a plain quoted argument, without the --url= prefix the
        // client expects.
        command.set_string("", u"\"" + folder + u"/tnKVCoder.exe\" \"%1\"");
    }
    key extension;
    // The extension's default value is the name of the type's key above, and that name is the
    // whole link between them. It is written last, once the type has been set up.
    if (extension.create(kUser, "Software\\Classes\\.ktxrecord") == 0) extension.set_string("", u"KestrelMeetRecording");
}

void UnbindTarnTranscoderFile(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnbindTarnTranscoderFile]")) return;
    KeepHive(journal);
    // This result is dropped; only the extension's removal below decides whether an error is
    // logged.
    DeleteTree("Software\\Classes", "KestrelMeetRecording");
    const int r = DeleteTree("Software\\Classes", ".ktxrecord");
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[UnbindTarnTranscoderFile] Failed to open class key, ret:" << r
                                               << " Error:" << r;
    }
}

void RegMIMETarnmtg(std::u16string_view binHome, InstallJournal* journal) {
    if (!Quotable(binHome, "[RegMIMETarnmtg]")) return;
    // Also covers the user-agent token written at the end, since AddUserAgentPostfix takes no
    // journal.
    KeepHive(journal);
    InstallLogLine(InstallLogLevel::Info) << "[RegMIMETarnmtg] Start, error code:" << 0;
    key classes;
    if (classes.create(kUser, "Software\\Classes") != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[RegMIMETarnmtg] failed to open HKCR: 2 error code:2";
        return;
    }
    key postfix;
    if (postfix.create(kUser, "Software\\Classes\\.dqmtg") == 0) {
        // Points the extension to the launcher's class key, which holds the open command. Both
        // spellings must agree or the file type has no program.
        postfix.set_string("", u"DARadurera");
        postfix.set_string("Content Type", u"application/x-dqmtg-launcher");
    } else {
        InstallLogLine(InstallLogLevel::Error) << "[RegMIMETarnmtg] failed to add .mtg postfix: ";
    }
    key launcher;
    if (launcher.create(kUser, "Software\\Classes\\DARadurera") == 0) {
        launcher.set_string("", u"DQ Launcher - 3.5.1");
        key command;
        if (command.create(kUser, "Software\\Classes\\DARadurera\\shell\\open\\command") == 0) {
            command.set_string("", u"\"" + ClientPath(binHome) + u"\" \"--url=%1\"");
        }
    } else {
        InstallLogLine(InstallLogLevel::Error) << "[RegMIMETarnmtg] failed to open HKCR/app protocol ";
    }
    key mime;
    // The way back from content type to extension. The slash in the key's name belongs to the MIME
    // type; registry levels are parted by backslashes only.
    if (mime.create(kUser, "Software\\Classes\\MIME\\Database\\Content Type\\application/x-dqmtg-launcher") == 0) {
        mime.set_string("Extension", u".dqmtg");
    } else {
        InstallLogLine(InstallLogLevel::Error) << "[RegMIMETarnmtg] failed to write MIME\\Database\\Content Type: ";
    }
    // The user's hive has one view here, so the two views' writes are one.
    AddUserAgentPostfix(kKeyWow64_64);
}

// Keeps no hive itself, so a caller that wants the change undone must have done so before. The
// access mask is only logged and does not alter where the token goes.
int AddUserAgentPostfix(uint32_t access) {
    key agent;
    int r = agent.create(kUser, kUserAgentKey);
    if (r == 0) r = agent.set_string(kUserAgentToken, u"");
    InstallLogLine(InstallLogLevel::Info)
        << "[AddUserAgentPostfix] ret:" << r << " flag:" << static_cast<long long>(access);
    return r;
}

int RemoveUserAgentPostfix(std::u16string_view sid, uint32_t access) {
    if (OtherUser(sid, "[RemoveUserAgentPostfix]")) return compat::registry::error_file_not_found;
    key agent;
    // Opened, not created: when the key is missing, the open's code is the answer and no empty key
    // is left behind.
    int r = agent.open(kUser, kUserAgentKey);
    if (r == 0) r = agent.remove_value(kUserAgentToken);
    InstallLogLine(InstallLogLevel::Info) << "[UnregMIMETarnmtg] Remove user-agent postfix ret: " << r
                                          << " flag:" << static_cast<long long>(access) << " error code:" << r;
    return r;
}

void UnregMIMETarnmtg(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnregMIMETarnmtg]")) return;
    KeepHive(journal);
    InstallLogLine(InstallLogLevel::Info) << "[UnregMIMETarnmtg] Start, forAllUser:" << 0 << " UserSID:" << sid
                                          << "error code:" << 0;
    // r is reused for the three trees, and each code is logged before the next overwrites it. A
    // tree that is already gone does not stop the others.
    int r = DeleteTree("Software\\Classes", "DARadurera");
    InstallLogLine(InstallLogLevel::Info) << "[UnregMIMETarnmtg] Remove mtg root ret: " << r << " error code:" << r;
    r = DeleteTree("Software\\Classes", ".dqmtg");
    InstallLogLine(InstallLogLevel::Info) << "[UnregMIMETarnmtg] Remove mtg postfix ret: " << r << " error code:" << r;
    // The parent differs from the plain classes root, so DeleteTree opens it by its full path.
    r = DeleteTree("Software\\Classes\\MIME\\Database\\Content Type", "application/x-dqmtg-launcher");
    InstallLogLine(InstallLogLevel::Info) << "[UnregMIMETarnmtg] Remove launcher ret: " << r << " error code:" << r;
    RemoveUserAgentPostfix(sid, kKeyWow64_64);
}

bool NeedReRegAutoStart(std::u16string_view binHome, bool& silent) {
    // Set first so that the caller gets a definite value on the early returns as well.
    silent = false;
    key run;
    std::u16string value;
    // A missing key, a missing or unreadable value and a text above 520 characters all count as
    // nothing to move.
    if (run.open(kUser, kRunKey) != 0 || run.get_string("Tarn", value) != 0 || value.size() > 520) return false;
    // Searched as a part of the value because quotes and perhaps an option surround the path. With
    // the client in "/new", a value naming "/old" answers true, and silent becomes true if it also
    // holds --background=true; one that names the path in "/new" answers false.
    if (value.empty() || value.find(ClientPath(binHome)) != std::u16string::npos) return false;
    silent = value.find(u"--background=true") != std::u16string::npos;
    return true;
}

void RegAutoStart(std::u16string_view binHome, bool silent, std::u16string_view sid, InstallJournal* journal) {
    InstallLogLine(InstallLogLevel::Info) << "[RegAutoStart] forAllUser: " << 0 << " user_sid: " << sid
                                          << " binHome: " << binHome << " silent: " << (silent ? 1 : 0);
    if (OtherUser(sid, "[RegAutoStart]") || !Quotable(binHome, "[RegAutoStart]")) return;
    key run;
    // Opened, not created, so autostart is not set up where the Run key is missing. Opening
    // changes nothing, which is why the hive is kept only after it.
    if (run.open(kUser, kRunKey) != 0) return;
    KeepHive(journal);
    // The argument may be the folder or the program's full path; when the client's file name
    // already occurs in it, it is taken as it is and the name is not appended twice.
    const std::u16string program = binHome.find(kClientProgramName) != std::u16string_view::npos
                                       ? std::u16string(binHome)
                                       : ClientPath(binHome);
    std::u16string value = u"\"" + program + u"\"";
    if (silent) value += u" --background=true";
    // Must be the same value name that NeedReRegAutoStart reads, and overwrites the former command
    // in place.
    run.set_string("Tarn", value);
}

// The SID reaches only the autostart step; the three registrations before it work on the current
// user. Autostart is moved, not introduced: a user without the value gets none, and one with it
// keeps the background choice.
void RegShellIntegration(std::u16string_view binHome, std::u16string_view sid, InstallJournal* journal) {
    RegMIMETarnmtg(binHome, journal);
    RegTarnAppProtocol(binHome, journal);
    BindTarnTranscoderFile(binHome, journal);
    bool silent = false;
    if (NeedReRegAutoStart(binHome, silent)) RegAutoStart(binHome, silent, sid, journal);
}

// The four removals answer nothing, so a failure in one does not keep the next from running. The
// autostart value is not among what they remove.
void UnregShellIntegration(std::u16string_view sid, InstallJournal* journal) {
    UnRegNPPlugin(sid, journal);
    UnregMIMETarnmtg(sid, journal);
    UnRegTarnAppProtocol(sid, journal);
    UnbindTarnTranscoderFile(sid, journal);
}

void SetPerInstallValue(std::u16string_view name, std::u16string_view text, std::u16string_view sub,
                        InstallJournal* journal) {
    // An empty text does not clear a value: the call returns and whatever was stored before stays.
    if (name.empty() || text.empty()) return;
    KeepHive(journal);
    std::string path = kPerInstallKey;
    // A sub name adds one level: "A" leads to PerInstall\A, which is created together with the
    // value.
    if (!sub.empty()) path += "\\" + ToUtf8(sub);
    key k;
    if (k.create(kUser, path) == 0) k.set_string(ToUtf8(name), text);
}

void SetInstalledShortcutFlag(InstallJournal* journal) {
    KeepHive(journal);
    key k;
    if (k.create(kUser, kPerInstallKey) == 0) k.set_dword("InstalledShortcut", 1);
}

void UnregProductConfig(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnregProductConfig]")) return;
    KeepHive(journal);
    // Takes the subkeys made by SetPerInstallValue and the shortcut flag along with the key.
    const int r = DeleteTreeAt(kPerInstallKey);
    InstallLogLine(InstallLogLevel::Info) << "[UnregProductConfig] Uninstall return: " << r << " ForAll:" << 0
                                          << " User SID:" << sid << " error code:" << r;
}

void UnregCompatibilityMode(std::u16string_view binHome, std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnregCompatibilityMode]")) return;
    key layers;
    if (layers.open(kUser, kLayersKey) != 0) return;
    KeepHive(journal);
    if (!binHome.empty()) {
        // With the folder known, exactly one value is removed, the one whose name equals the
        // client's full path. The search below is for calls that no longer know the folder.
        const int r = layers.remove_value(ToUtf8(ClientPath(binHome)));
        InstallLogLine(InstallLogLevel::Info) << "[UnregCompatibilityMode] Directly delete value ret: " << r;
        return;
    }
    // The names are gathered before anything is removed, since deleting values while enumerating
    // them would shift the positions and skip some.
    std::vector<std::string> names;
    layers.value_names(names);
    for (const std::string& name : names) {
        compat::registry::value v;
        // Values that cannot be read or are not plain strings are passed over and stay.
        if (layers.query(name, v) != 0 || v.type != compat::registry::type_sz) continue;
        // The name is lowered first, so the text searched for must itself be in lower case. It
        // matches the client in whatever folder it was installed.
        if (LowerAscii(name).find("kestrelmeet.exe") == std::string::npos) continue;
        const int r = layers.remove_value(name);
        InstallLogLine(InstallLogLevel::Info) << "[UnregCompatibilityMode] traversal erasing value ret: " << r;
    }
}

void UnRegNPPlugin(std::u16string_view sid, InstallJournal* journal) {
    if (OtherUser(sid, "[UnRegNPPlugin]")) return;
    key plugins;
    int r = plugins.open(kUser, "Software\\MozillaPlugins");
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Error) << "[UnRegNPPlugin] failed to remove mozilla plugin, ret: " << r
                                               << " error code:" << r;
        return;
    }
    KeepHive(journal);
    // Removes only the product's plugin; the parent key is shared with plugins of other programs.
    r = plugins.remove_tree(kResellerPluginKey);
    InstallLogLine(InstallLogLevel::Info) << "[UnRegNPPlugin] Remove mozilla plugin ret:" << r;
}

int GetIEMajorVersion() {
    key ie;
    if (ie.open(kMachine, "Software\\Microsoft\\Internet Explorer") != 0) return 0;
    std::u16string version;
    // svcVersion is asked first because newer browser versions keep a 9.x number in Version for
    // compatibility; Version serves where svcVersion is absent.
    if (ie.get_string("svcVersion", version) != 0 && ie.get_string("Version", version) != 0) return 0;
    if (version.size() > 63) version.resize(63);
    const auto dot = version.find(u'.');
    // Without a dot the text is not taken for a version, so a plain "11" answers 0.
    if (dot == std::u16string::npos) return 0;
    int major = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (version[i] < u'0' || version[i] > u'9') return 0;
        // The cap keeps a long run of digits from overflowing: the largest step is 1000 * 10 + 9.
        // For "11.0.9600" the loop sees two digits and gives 1, then 11.
        major = std::min(major * 10 + (version[i] - u'0'), 1000);
    }
    return major;
}

uint32_t BrowserEmulationValue(int majorVersion) {
    switch (majorVersion) {
    case 7: return 7000;
    case 8: return 8888;
    case 9: return 9999;
    case 10: return 10000;
    // Also covers 0, the answer for an unknown version, so a failed lookup gives the same value as
    // version 11.
    default: return 11000;
    }
}

bool RegBrowserEmulation(InstallJournal* journal) {
    // Comes before the create, because making a missing key is already a change to the hive.
    KeepHive(journal);
    key k;
    if (k.create(kUser, kBrowserEmulationKey) != 0) return false;
    // The value is named by the program's file name without a folder, so it stays right when the
    // program moves. True needs both the key and the value to have been written.
    return k.set_dword(ToUtf8(kClientProgramName), BrowserEmulationValue(GetIEMajorVersion())) == 0;
}

bool UnregBrowserEmulation(std::u16string_view sid, InstallJournal* journal) {
    if (!sid.empty()) {
        // Another user's hive has no counterpart here: nothing to delete.
        InstallLogLine(InstallLogLevel::Info)
            << "[UnregBrowserEmulation] forAllUsers:" << 0 << " Path:" << kBrowserEmulationKey << " Success:" << 0
            << " Error:" << compat::registry::error_file_not_found;
        return false;
    }
    key k;
    if (k.open(kUser, kBrowserEmulationKey) != 0) return false;
    KeepHive(journal);
    // Only the client's value goes; the key stays, as other programs keep their values in it. A
    // value that was not there answers false, like a missing key.
    return k.remove_value(ToUtf8(kClientProgramName)) == 0;
}
