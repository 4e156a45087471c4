/*
 * Starts programs and opens files, folders and URLs for the installer, choosing which user's
 * rights the new process gets. ShellExecuteSafe is the gate: it checks the target against its
 * kind, then picks a route. An elevated installer sends web addresses and shell-user requests
 * through the desktop shell's token when that token is not elevated; the remaining requests go to
 * PlainExecute, which runs an executable itself and hands the rest to the opener. Elevation is
 * passed on as an environment variable, which Start keeps, drops or adds in the child's copy of
 * the environment.
 */
#include "installer/shell_execute.h"

#include "installer/command_line_tokens.h"
#include "installer/install_log.h"
#include "installer/process_token.h"
#include "installer/process_tools.h"
#include "installer/std_string.h"
#include "installer/system_version.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The trailing '=' makes the prefix comparison match this exact variable and not a longer name
// that begins the same way.
constexpr const char* kElevatedMarker = "VANTOR_INSTALL_ELEVATED=";

bool EnvIsOne(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and other values such as "true" or "01" all count as no.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool IsUrl(std::string_view text) {
    return BeginsWithScheme(text, "http:") || BeginsWithScheme(text, "https:");
}

// `path` taken in `folder` when it is relative.
std::string Resolved(const std::string& path, const std::string& folder) {
    // "docs/a.txt" in "/opt/app" or "/opt/app/" gives "/opt/app/docs/a.txt". Without a folder a
    // relative path stays as it is, and so depends on the process's current directory.
    if (path.empty() || path[0] == '/' || folder.empty()) return path;
    return folder + (folder.back() == '/' ? "" : "/") + path;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFileNotFolder(const std::string& path) {
    struct stat st {};
    // False for a missing path as well, so this is not the opposite of IsFolder.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRelative(const std::string& path) { return !path.empty() && path[0] != '/'; }

enum class Elevation { keep, drop, add };

// Starts `program` with `args`; the elevation marker kept, dropped or added.
int32_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              Elevation elevation, const ShellStartContext& context) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // An existing marker is skipped for add too, so the child gets one marker and not two.
        if (elevation != Elevation::keep && std::strncmp(*e, kElevatedMarker, std::strlen(kElevatedMarker)) == 0) {
            continue;
        }
        env.emplace_back(*e);
    }
    if (elevation == Elevation::add) env.push_back(std::string(kElevatedMarker) + "1");
    uint32_t pid = 0;
    const int rc = SpawnWithEnvironment(program, args, folder, env, pid);
    if (rc != 0) return rc == ENOENT ? shell_result::file_not_found : shell_result::failed;
    // The caller's pid is written on success only; after a failure it keeps its old value.
    if (context.startedPid != nullptr) *context.startedPid = pid;
    return shell_result::started;
}

// The shell's plain execute: a program runs itself, everything else opens.
int32_t PlainExecute(std::string_view verb, const std::string& file, const std::string& parameters,
                     const std::string& folder, Elevation elevation, const ShellStartContext& context) {
    // This verb overrides the elevation the caller passed in, even drop. The denial is tested
    // before anything is started.
    if (verb == "runas") {
        if (EnvIsOne("VANTOR_INSTALL_DENY_ELEVATION")) return shell_result::access_denied;
        elevation = Elevation::add;
    }
    // A colon makes the target a URL unless it starts with '/': "mailto:someone" is one,
    // "/tmp/a:b" is a path. URLs are neither resolved against the folder nor looked up on disk.
    const bool url = file.find(':') != std::string::npos && file[0] != '/';
    const std::string target = url ? file : Resolved(file, folder);
    struct stat st {};
    if (!url && stat(target.c_str(), &st) != 0) return shell_result::file_not_found;
    // Folders usually carry the execute bit as well, so the regular-file test is what sends them
    // to the opener.
    if (!url && S_ISREG(st.st_mode) && access(target.c_str(), X_OK) == 0) {
        std::vector<std::string> args;
        for (const CommandLineToken& t : TokeniseCommandLine(FromUtf8(parameters))) args.push_back(ToUtf8(t.text));
        return Start(target, args, folder, elevation, context);
    }
    // The opener gets the target alone; parameters are used only when a program is run directly.
    return Start(context.opener, {target}, folder, elevation, context);
}

}  // namespace

bool RunAsShellUser(const std::string& file, const std::string& parameters, const std::string& folder, int showCmd,
                    const ShellStartContext& context) {
    if (file.empty() && parameters.empty()) return false;
    // Without admin rights there is nothing to step down from, so the start is a plain one with
    // the environment unchanged.
    if (!IsRunningAsAdmin()) {
        return PlainExecute("open", file, parameters, folder, Elevation::keep, context) == shell_result::started;
    }
    ProcessTokenPtr token = GetShellTrayToken();
    // With no shell token, or one that is itself elevated, there is no lesser user to switch to.
    // The program then starts with the current rights, but without the marker.
    if (token == nullptr || token->elevated) {
        return PlainExecute("open", file, parameters, folder, Elevation::drop, context) == shell_result::started;
    }
    return RunWithToken(file, parameters, folder, showCmd, token.get(), context.startedPid);
}

bool ShellExecuteViaExplorer(std::string_view verb, const std::string& file, const std::string& parameters,
                             const std::string& folder, int showCmd, const ShellStartContext& context) {
    (void)showCmd;
    // Answering false before anything has started lets ShellExecuteSafe try its fallback without
    // opening the target twice.
    if (access(context.opener.c_str(), X_OK) != 0) return false;
    const ProcessTokenPtr shell = GetShellTokenOfParentSession();
    if (shell != nullptr && !shell->elevated && verb != "runas") {
        // Quoted as one argument, so a target with spaces reaches the opener whole.
        const std::string quoted = ToUtf8(QuoteCommandLineArgument(FromUtf8(file)));
        return RunWithToken(context.opener, quoted, folder, showCmd, shell.get(), context.startedPid);
    }
    return PlainExecute(verb, file, parameters, folder, Elevation::drop, context) == shell_result::started;
}

bool BeginsWithScheme(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // Only the text is lowered, so the scheme must be given in lower case: "HTTP:" matches
        // "http:" but not the other way round. The cast to unsigned char is needed because tolower
        // is undefined for negative values other than EOF.
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (a != scheme[i]) return false;
    }
    return true;
}

int32_t ShellExecuteSafe(uint32_t kind, std::string_view verb, const std::string& file, const std::string& parameters,
                         const std::string& folder, int showCmd, const ShellStartContext& context) {
    bool allowed = false;
    switch (kind) {
    case shell_kind::http_url:
    case shell_kind::http_url_shell_only: allowed = IsUrl(file); break;
    // The folder is looked up after resolving, so a relative name is tested where PlainExecute
    // will later look for it.
    case shell_kind::existing_folder: allowed = IsFolder(Resolved(file, folder)); break;
    case shell_kind::existing_file: allowed = IsRelative(file) || IsFileNotFolder(file); break;
    case shell_kind::parameters_file: allowed = IsRelative(parameters) || IsFileNotFolder(parameters); break;
    case shell_kind::mailto_url: allowed = BeginsWithScheme(file, "mailto:"); break;
    case shell_kind::elevated:
    case shell_kind::as_shell_user:
    case shell_kind::plain: allowed = true; break;
    // An unknown kind is refused, so a new one must be added to this switch before it can start
    // anything.
    default: allowed = false; break;
    }
    if (!allowed) {
        InstallLogLine(InstallLogLevel::Warning) << "[ShellExecuteSafe] refused, kind:" << static_cast<int>(kind);
        return shell_result::refused;
    }
    if (!IsBeforeVista() && IsRunningAsAdmin()) {
        if (kind == shell_kind::as_shell_user) {
            return RunAsShellUser(file, parameters, folder, showCmd, context) ? shell_result::started
                                                                               : shell_result::failed;
        }
        if (kind == shell_kind::http_url || kind == shell_kind::http_url_shell_only) {
            if (ShellExecuteViaExplorer(verb, file, parameters, folder, showCmd, context)) return shell_result::started;
            // The two web kinds differ here: this one gives up when the shell route fails, while
            // http_url falls through to the plain start below.
            if (kind == shell_kind::http_url_shell_only) return shell_result::failed;
        }
    }
    // Also reached by as_shell_user when the installer is not elevated, since it then already runs
    // without admin rights.
    return PlainExecute(verb, file, parameters, folder, Elevation::keep, context);
}
