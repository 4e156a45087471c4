/*
 * Carries one installer process from start-up to its exit code. RunInstallerProgram first settles
 * whether this process goes on at all, then builds a window whose timer ticks and posted messages
 * reach InstallerWindowProc, which hands them to the UI manager and, as its event sink, the
 * installer manager. The manager ends the loop by a callback that sets g_quit. The order matters:
 * the instance lock comes before journal recovery, recovery before a new journal, and the workers
 * stop before the journal is committed or rolled back.
 */
#include "installer/installer_app.h"

#include "compat/paths/paths.h"
#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/message_loop.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/timers.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/install_log_file.h"
#include "installer/installer_manager.h"
#include "installer/installer_messages.h"
#include "installer/installer_window.h"
#include "installer/process_token.h"
#include "installer/process_tools.h"
#include "installer/product_steps.h"
#include "installer/resource_strings.h"
#include "installer/special_folders.h"
#include "installer/ui_manager.h"
#include "installer/window_directory.h"
#include "installer/window_title.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/file.h>
#include <unistd.h>

namespace win = compat::win;

namespace {

// The process-wide installer objects the window procedure reaches.
CGLUIManager* g_ui = nullptr;
// Points, like g_ui, at a local of RunInstallerProgram. Both are set only while that object lives
// and are nulled right after the loop, so a message that arrives later finds null and not a dead
// object.
ProductSteps* g_steps = nullptr;
// Set by the quit callback of the window link and read by reference in RunMessageLoop. Nothing
// sets it back, so a process gets one run of the loop.
bool g_quit = false;

// On a tick the helpers are polled before the UI manager sees the message. A message the UI
// manager claims ends here with its result; the rest fall through to the switch.
win::lresult InstallerWindowProc(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    if (message == win::WM_TIMER && g_steps != nullptr) g_steps->PollHelpers();
    if (g_ui != nullptr) {
        win::lresult result = 0;
        if (g_ui->MessageHandler(message, wp, lp, result)) return result;
    }
    switch (message) {
    case win::WM_TIMER: return 0;
    case installer_message::activate: return 0;
    default: break;
    }
    return win::def_window_proc(window, message, wp, lp);
}

// The single-instance lock in the private runtime folder; -1 when another
// installer holds it.
int TakeInstanceLock() {
    const std::string runtime = compat::runtime_folder();
    // Without a runtime folder there is no place for the lock, which the caller sees as the same
    // -1 as a lock held by another process.
    if (runtime.empty()) return -1;
    const std::string path = runtime + "/installer-instance.lock";
    // O_NOFOLLOW makes the open fail when the last path part is a symbolic link. O_CLOEXEC matters
    // because an flock belongs to the open file: a program started from here that inherited the
    // descriptor would keep the lock after this process had ended.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // LOCK_NB answers at once instead of waiting for the other installer. What counts is the lock
    // and not that the file exists, so a file left by an ended run blocks nobody.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The five helper commands can run beside an installer that holds the lock, so they must not be
// turned away for lack of it.
bool SkipsInstanceCheck(const CInstallerCommandLine& c) {
    switch (c.command) {
    case InstallerCommand::AddFirewallRules:
    case InstallerCommand::InstallService:
    case InstallerCommand::Repair:
    case InstallerCommand::RegisterPbx:
    case InstallerCommand::RegisterIm: return true;
    default: return c.installAsAdmin;
    }
}

// Names the same five commands as SkipsInstanceCheck but otherwise asks slientmode and not
// installAsAdmin, so an "/install_as_admin" run skips the instance check and can still show its
// window.
bool NoUiCommand(const CInstallerCommandLine& c) {
    switch (c.command) {
    case InstallerCommand::AddFirewallRules:
    case InstallerCommand::InstallService:
    case InstallerCommand::Repair:
    case InstallerCommand::RegisterPbx:
    case InstallerCommand::RegisterIm: return true;
    default: return c.slientmode;
    }
}

// Centred in the primary monitor's work area (its left or top edge when it
// does not fit), raised, shown.
void ShowCentred(win::hwnd window) {
    win::rect box;
    win::get_window_rect(window, box);
    const win::display_model model = win::get_display_model();
    // An empty monitor list falls back to a fixed 1920 by 1080 area, because front() needs at
    // least one element.
    const win::rect work = model.monitors.empty() ? win::rect{0, 0, 1920, 1080} : model.monitors.front().work;
    // With a work area from 0 to 1920, a box 600 wide gets x = 660. A box 2000 wide would get -40,
    // which max() lifts to 0 so that its left edge stays visible.
    const int32_t x = std::max(work.left, work.left + (work.width() - box.width()) / 2);
    const int32_t y = std::max(work.top, work.top + (work.height() - box.height()) / 2);
    // Going to topmost and straight back to not-topmost lifts the window over the others without
    // leaving it pinned there. The zero sizes are ignored because of SWP_NOSIZE.
    win::set_window_pos(window, win::HWND_TOPMOST, x, y, 0, 0, win::SWP_NOSIZE);
    win::set_window_pos(window, win::HWND_NOTOPMOST, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE);
    win::show_window(window, win::SW_SHOW);
}

// These commands need a begun journal before the message loop may run; the others run without one.
bool ChangesTheMachine(InstallerCommand command) {
    return command == InstallerCommand::Install || command == InstallerCommand::Upgrade ||
           command == InstallerCommand::Uninstall || command == InstallerCommand::InstallVantor;
}

}  // namespace

// The lock is tried before the command is looked at, so a helper that runs alone holds it too. A
// helper beside another installer gets true with lockFd at -1, and callers must test lockFd before
// work that needs the lock.
bool IsFirstInstance(const CInstallerCommandLine& c, int& lockFd) {
    lockFd = TakeInstanceLock();
    if (SkipsInstanceCheck(c) || lockFd >= 0) return true;
    const uint64_t running = cross_window::FindWindow(kInstallerWindowClass);
    if (running != 0) cross_window::PostWindowMessage(running, installer_message::activate, 0, 0);
    return false;
}

void RunMessageLoop(const bool& quit) {
    win::msg m;
    // The flag is read again before each wait, so a handler that sets it during dispatch ends the
    // loop without one more message having to arrive.
    while (!quit && win::get_message(m, nullptr, 0, 0) > 0) {
        win::translate_message(m);
        win::dispatch_message(m);
    }
}

// The last test prevents an endless chain: RestartUnelevated adds that switch, so the new process
// does not restart again even if it still has raised rights.
bool NeedRestartUnelevated(std::u16string_view commandLine) {
    return HasCommandLineSwitch(commandLine, u"/uninstall") && IsRunningAsAdmin() &&
           !HasCommandLineSwitch(commandLine, u"/normal.priviledge");
}

bool RestartUnelevated(std::vector<std::string> args) {
    args.emplace_back("/normal.priviledge");
    // With the desktop shell's token where the parent's session has a shell;
    // else this program's environment less the elevation marker, which is the
    // desktop user's rights here.
    const ProcessTokenPtr shell = GetShellTokenOfParentSession();
    const std::string self = RunningProgramPath();
    // The token route needs a shell token, one that is not itself elevated, and this program's own
    // path. If one of them is missing, the environment route below is used.
    if (shell != nullptr && !shell->elevated && !self.empty()) {
        // Program and arguments are quoted one by one, so that an argument with a space in it
        // stays one argument in the joined line.
        std::u16string line = QuoteCommandLineArgument(FromUtf8(self));
        for (const std::string& a : args) line += u" " + QuoteCommandLineArgument(FromUtf8(a));
        return RunWithToken("", ToUtf8(line), "", 1, shell.get());
    }
    return LaunchUnelevatedSelf(args) != 0;
}

int RunInstallerProgram(int argc, char** argv) {
    const std::u16string commandLine = BuildCommandLine(argc, argv);
    // Looked up ahead of the full parse, because the choice of log file depends on it and the log
    // must be open before the first line is written.
    const bool cleanupRun = HasCommandLineSwitch(commandLine, u"/cleanupinstallfolder");

    InstallLogFile logFile;
    // The result is not tested: a run whose log file cannot be opened still goes on.
    logFile.InitLogFile(cleanupRun);
    InstallLogLine(InstallLogLevel::Info) << "[Main] start, current time: [" << LogTimeStamp() << "]";
    if (!commandLine.empty()) {
        // The line can carry values such as "--pwd=" and "--token=", so it passes through
        // MaskCredentials before it is logged.
        InstallLogLine(InstallLogLevel::Info) << "[Main] Command line parameter:" << MaskCredentials(commandLine);
    }

    // The clean-up run holds its named event for its whole life.
    int cleanupFd = -1;
    if (cleanupRun) {
        const std::string path = CleanupEventPath();
        cleanupFd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A shared lock lets several clean-up runs hold the file together, while an exclusive
        // request on it cannot succeed until they have all let go.
        if (cleanupFd >= 0) flock(cleanupFd, LOCK_SH);
    }

    // An uninstall started with raised rights runs again as the desktop user.
    if (NeedRestartUnelevated(commandLine)) {
        InstallLogLine(InstallLogLevel::Info) << "[Main] uninstall under high priviledge, need to restart";
        if (RestartUnelevated(std::vector<std::string>(argv + 1, argv + argc))) {
            InstallLogLine(InstallLogLevel::Info) << "[Main] uninstall as normal privilege, current time: ["
                                                  << LogTimeStamp() << "]";
            if (cleanupFd >= 0) close(cleanupFd);
            return 0;
        }
    }

    CInstallerCommandLine parsed;
    parsed.Parse(commandLine);
    // Must follow Parse, since it derives its values from the parsed command, browser, action and
    // conference mode.
    parsed.SetDefaults(CStdString().AssignModuleFolder().Str(),
                       [](std::u16string_view path) { return access(ToUtf8(path).c_str(), F_OK) == 0; });

    int exitCode = 0;
    // Every run that can have the instance lock takes it (and recovers below);
    // only the commands that skip the check run without it.
    int instanceFd = -1;
    // Giving way to a running installer is no error, so the exit code is 0.
    if (!IsFirstInstance(parsed, instanceFd)) {
        InstallLogLine(InstallLogLevel::Info) << "[Main] stop for not first instance, current time: ["
                                              << LogTimeStamp() << "]";
        if (cleanupFd >= 0) close(cleanupFd);
        return 0;
    }

    // Under the instance lock: a run that was cut off is undone (or finished)
    // before anything else happens.
    const std::string journalPath = InstallJournalPath();
    // Recovery is tied to the lock because a helper without it may be running beside an installer
    // whose journal is still in use.
    if (instanceFd >= 0 && !journalPath.empty() && !InstallJournal::Recover(journalPath)) {
        InstallLogLine(InstallLogLevel::Error) << "[Main] cannot undo the interrupted install";
    }

    // The window is shown, on the X display, unless the run is silent or a
    // helper; without a display it stays headless and nobody can answer it.
    const bool noUi = NoUiCommand(parsed);
    const char* display = std::getenv("DISPLAY");
    // The X11 backend is chosen as the last part of the test, so it is not tried for a silent or
    // helper run. If it cannot be had, shown is false and the headless backend takes over.
    const bool shown = !noUi && !parsed.silent && display != nullptr && *display != '\0' &&
                       win::select_backend(win::backend_choice::x11);
    if (!shown) win::select_backend(win::backend_choice::headless);
    win::window_class cls;
    cls.name = ToUtf8(kInstallerWindowClass);
    cls.proc = &InstallerWindowProc;
    cls.style = win::CS_OWNDC;
    win::register_class(cls);
    const std::u16string title = InstallerWindowTitle(parsed.command).Str();
    // The window is needed even when nobody sees it, as the target of the timer and of posted
    // messages. The position 0, 0 is provisional; ShowCentred moves a window that is shown.
    win::hwnd window = win::create_window(0, cls.name, title,
                                          win::WS_POPUP | win::WS_CAPTION | win::WS_SYSMENU | win::WS_THICKFRAME, 0,
                                          0, kInstallerWindowWidth, kInstallerWindowHeight, nullptr, nullptr);
    if (window == nullptr) {
        InstallLogLine(InstallLogLevel::Error) << "[CFerrowInstaller::Init] Fail to create window.";
        InstallLogLine(InstallLogLevel::Info) << "[Main] stop for failed to init, current time: [" << LogTimeStamp()
                                              << "]";
        return 0;
    }

    // The first instance's window is found by later runs and by the helper
    // processes; only the messages they send are taken from other processes.
    cross_window::PublishedWindow published;
    // The callback only posts the message on to this window, so the work is done by
    // InstallerWindowProc when the message loop gets to it.
    if (instanceFd >= 0 && !SkipsInstanceCheck(parsed)) {
        published.Publish(kInstallerWindowClass, title, false, [window](const cross_window::Delivered& d) {
            if (d.message == installer_message::activate || d.message == installer_message::add_fw_complete ||
                d.message == installer_message::install_service_complete) {
                win::post_message(window, d.message, static_cast<win::wparam>(d.wParam),
                                  static_cast<win::lparam>(d.lParam));
            }
        });
    }

    InstallJournal journal;
    // Begin runs only when all the tests before it hold. For example, an "/install_as_admin" run
    // beside another installer has no lock, so it gets no journal and never enters the message
    // loop.
    const bool journaled = ChangesTheMachine(parsed.command) && instanceFd >= 0 && !journalPath.empty() &&
                           journal.Begin(journalPath);
    if (ChangesTheMachine(parsed.command) && !journaled) {
        InstallLogLine(InstallLogLevel::Error) << "[Main] no install journal: nothing is changed";
    }
    PostMessageFn post = [window](uint32_t m, uint64_t w, int64_t l) {
        win::post_message(window, m, static_cast<win::wparam>(w), static_cast<win::lparam>(l));
    };
    {
        // The inner block fixes lifetimes: the manager, which uses the steps and the window link,
        // is destroyed before them, and all of them are gone before the window is destroyed.
        ProductSteps steps(parsed, journal, post, cleanupFd >= 0);
        steps.Driver().SetRemoveUserData(parsed.command == InstallerCommand::Uninstall);
        CGLUIManager ui;
        ui.Init(window);
        g_ui = &ui;
        InstallerWindowLink programWindow(
            window, [] { g_quit = true; },
            [&published](uint64_t owner, uint32_t code, std::span<const uint8_t> data) {
                return cross_window::SendCopyData(owner, published.Handle(), code, data);
            });
        CInstallerManager manager(steps, programWindow);
        ui.SetEventSink(&manager);
        manager.Init(parsed);
        if (noUi) {
            InstallLogLine(InstallLogLevel::Info) << "[CFerrowInstaller::Init] No UI for special command:"
                                                  << static_cast<int>(parsed.command);
        } else if (shown) {
            ShowCentred(window);
        }
        // A window nobody sees cannot be answered: a failure then ends the run.
        manager.SetNoUserPresent(!shown);
        g_steps = &steps;
        // The handle other processes know the window by (0 for a helper run,
        // whose window is not published); no address goes to the log.
        InstallLogLine(InstallLogLevel::Info)
            << "[CFerrowInstaller::Init] Created window:" << static_cast<long long>(published.Handle());
        // No state is processed without the timer and the loop, so leaving out both is what keeps
        // a run without a journal from changing anything.
        if (!ChangesTheMachine(parsed.command) || journaled) {
            win::set_timer(window, kInstallerTimerId, kInstallerTimerMs);
            RunMessageLoop(g_quit);
        }
        win::kill_timer(window, kInstallerTimerId);
        g_ui = nullptr;
        g_steps = nullptr;
        // The workers must have stopped before the journal is settled; one still at work could add
        // changes during the commit or the undo.
        steps.Driver().StopWorkers();
        if (journaled) {
            const InstallerState state = manager.State();
            // Only these two end states keep the changes. A run that ends in Failed, or is closed
            // half way, is rolled back.
            const bool finished = state == InstallerState::Done || state == InstallerState::Uninstalled;
            if (finished ? journal.Commit() : journal.Rollback()) {
                InstallLogLine(InstallLogLevel::Info) << (finished ? "[Main] changes kept" : "[Main] changes undone");
            } else {
                InstallLogLine(InstallLogLevel::Error) << "[Main] the journal stays for the next start";
            }
        }
        // The elevated firewall copy reports its result by its exit status.
        if (parsed.command == InstallerCommand::AddFirewallRules) exitCode = steps.FirewallExitCode() == 0 ? 0 : 1;
    }
    win::destroy_window(window);
    win::unregister_class(cls.name);
    InstallLogLine(InstallLogLevel::Info) << "[Main] stop, current time: [" << LogTimeStamp() << "]";
    if (cleanupFd >= 0) close(cleanupFd);
    // The instance lock goes last, so another installer cannot get in before this run's journal is
    // settled and its window is gone.
    if (instanceFd >= 0) close(instanceFd);
    return exitCode;
}
