/*
 * Copies the user and environment of a running process into a token and starts programs with that
 * environment. A token comes from the desktop shell in the parent's session or from the owner of
 * the taskbar window; both ways end in DuplicateProcessToken, which accepts only this user's
 * processes. RunWithToken then passes the token's environment to SpawnWithEnvironment in place of
 * the caller's own.
 */
#include "installer/process_token.h"

#include "installer/command_line_tokens.h"
#include "installer/process_tools.h"
#include "installer/std_string.h"
#include "installer/window_directory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

constexpr const char* kElevatedEntry = "VANTOR_INSTALL_ELEVATED=1";

bool IsShellProgram(const std::string& exe) {
    // ForEachProcess leaves the path empty for other users' processes, so such a process is never
    // taken for the shell.
    if (exe.empty()) return false;
    const char* chosen = std::getenv("VANTOR_DESKTOP_SHELL");
    // An absolute path replaces the built-in list completely; an empty or relative setting is
    // ignored and the list applies.
    if (chosen != nullptr && chosen[0] == '/') return exe == chosen;
    for (const char* program : kDesktopShellPrograms) {
        if (exe == program) return true;
    }
    return false;
}

}  // namespace

uint32_t FindShellInSession(int32_t session) {
    uint32_t found = 0;
    ForEachProcess([&](const ProcessEntry& entry) {
        // Returning false continues the walk and true ends it, so the first match wins.
        if (entry.session != session || !IsShellProgram(entry.exe)) return false;
        found = entry.pid;
        return true;
    });
    return found;
}

ProcessTokenPtr DuplicateProcessToken(uint32_t pid) {
    if (pid == 0 || !IsOwnProcess(pid)) return nullptr;
    // Binary, because the entries are separated by zero bytes. The kernel shows the environment
    // the program was started with, not later changes made by setenv.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return nullptr;
    auto token = std::make_unique<ProcessToken>();
    token->pid = pid;
    token->uid = static_cast<uint32_t>(getuid());
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < block.size();) {
        // For "A=1\0B=2\0" the ends are 3 and 7, and the loop stops at 8. Without a final zero
        // byte, find gives npos and min ends the entry at the block's size.
        const std::size_t end = std::min(block.find('\0', at), block.size());
        std::string entry = block.substr(at, end - at);
        // Compared before the entry is moved into the list. Only the exact value "1" marks the
        // token as elevated.
        if (entry == kElevatedEntry) token->elevated = true;
        if (!entry.empty()) token->environment.push_back(std::move(entry));
        at = end + 1;
    }
    // The process may have ended while it was read.
    if (!IsOwnProcess(pid)) return nullptr;
    return token;
}

ProcessTokenPtr GetShellTokenOfParentSession() {
    int32_t session = 0;
    if (!GetParentSessionId(session)) return nullptr;
    const uint32_t shell = FindShellInSession(session);
    return shell == 0 ? nullptr : DuplicateProcessToken(shell);
}

ProcessTokenPtr GetShellTrayToken() {
    for (const cross_window::WindowRecord& w : cross_window::ListWindows()) {
        // The first taskbar window decides: when its process cannot be copied the answer is null
        // and no other window is tried.
        if (w.className == u"Shell_TrayWnd") return DuplicateProcessToken(w.pid);
    }
    return nullptr;
}

bool RunWithToken(const std::string& file, const std::string& parameters, const std::string& folder, int showCmd,
                  const ProcessToken* token, uint32_t* startedPid) {
    (void)showCmd;  // the started program shows its own windows
    if (token == nullptr || (file.empty() && parameters.empty())) return false;
    std::vector<std::string> args;
    for (const CommandLineToken& t : TokeniseCommandLine(FromUtf8(parameters))) args.push_back(ToUtf8(t.text));
    // Without a file the first parameter names the program.
    std::string program = file;
    if (program.empty()) {
        if (args.empty()) return false;
        program = args.front();
        // The spawn puts the program in front as argv[0] itself, so leaving it here would pass it
        // twice.
        args.erase(args.begin());
    }
    uint32_t pid = 0;
    if (SpawnWithEnvironment(program, args, folder, token->environment, pid) != 0) return false;
    if (startedPid != nullptr) *startedPid = pid;
    return true;
}
