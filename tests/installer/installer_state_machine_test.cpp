// The installer manager's state machines, driven tick by tick with fake steps
// and a fake window: each scenario is a table of events and the state after each.
#include "compat/clock/clock.h"
#include "installer/install_error.h"
#include "installer/installer_manager.h"
#include "installer/installer_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Stands in for the real installer steps. Calls with an effect add their name to trace, while
// several plain queries answer without a note, so an expected trace does not list them. The
// default field values describe a run in which every step succeeds, no firewall request is made
// and no older copy is found; a test changes just the fields its scenario needs.
struct FakeSteps final : IInstallerSteps {
    std::vector<std::string> trace;
    bool msiLaunched = false;
    bool prepareExtractOk = true;
    bool prepareFinalOk = true;
    bool loadConfigOk = true;
    bool startInstallOk = true;
    bool uninstallStarts = true;
    bool firewallRequest = false;
    bool appsClose = true;
    bool clientEnds = true;
    // Number of polls that still find the cleanup event held. The poll decrements after comparing,
    // so 2 answers true, true, then false.
    int cleanupHeldTicks = 0;
    bool cookieDone = true;
    uint32_t addVantorResult = 0;
    std::vector<FoundProduct> copies;

    void Note(std::string s) { trace.push_back(std::move(s)); }
    // Matches the whole entry, so a step noted with an argument has to be asked for as, for
    // example, "StartInstall(1)".
    bool Called(const std::string& name) const { return std::count(trace.begin(), trace.end(), name) > 0; }

    bool CheckMSIVersion() override { Note("CheckMSIVersion"); return msiLaunched; }
    bool CheckAndLaunchMSIBinary() override { Note("CheckAndLaunchMSIBinary"); return msiLaunched; }
    bool HasMsiProducts() override { return false; }
    bool LaunchVS2008RedInstaller() override { Note("LaunchVS2008RedInstaller"); return true; }
    bool IsRuntimeInstallerRunning() override { return false; }
    bool IsVC90RuntimeInstalled() override { return true; }
    bool PrepareInstallResources(bool extract, CStdString& binHome) override {
        Note(extract ? "Prepare(extract)" : "Prepare(final)");
        // The bin folder is handed over in the final pass only; the extract pass leaves binHome as
        // it was.
        if (!extract) binHome = CStdString(u"/opt/kestrel/bin/");
        return extract ? prepareExtractOk : prepareFinalOk;
    }
    bool LoadInstallConfig(int32_t& error) override {
        Note("LoadInstallConfig");
        // The error is written on failure only, so the manager's own starting value stays visible
        // on success.
        if (!loadConfigOk) error = 10003;
        return loadConfigOk;
    }
    bool StartInstall(int32_t& error, bool firstPhase) override {
        Note(firstPhase ? "StartInstall(1)" : "StartInstall(2)");
        if (!startInstallOk) error = 10006;
        return startInstallOk;
    }
    bool FindInstalledCopies(std::vector<FoundProduct>& list, bool) override {
        list = copies;
        return true;
    }
    bool HasDesktopShortCut(std::u16string_view) override { return true; }
    bool CreateDesktopShortCut(std::u16string_view) override { Note("CreateDesktopShortCut"); return true; }
    bool RemoveTarnShortCuts(std::u16string_view) override { Note("RemoveTarnShortCuts"); return true; }
    bool Uninstall(const std::vector<FoundProduct>&, int32_t& error) override {
        Note("Uninstall");
        if (!uninstallStarts) error = 10001;
        return uninstallStarts;
    }
    void RemoveSourceDir() override { Note("RemoveSourceDir"); }
    CStdString UninstallerFolder() override { return CStdString(u"/opt/kestrel/uninstall/"); }
    bool CleanupEventHeldByOther() override { return cleanupHeldTicks-- > 0; }
    bool TerminateProductApps() override { Note("TerminateProductApps"); return appsClose; }
    bool TerminateConfApp() override { Note("TerminateConfApp"); return clientEnds; }
    bool ToAddFirewallException() override { Note("ToAddFirewallException"); return firewallRequest; }
    bool AddFirewallRulesCommand() override { Note("AddFirewallRulesCommand"); return true; }
    bool ProcessInstallTarnService() override { Note("ProcessInstallTarnService"); return true; }
    void CheckKqrService() override { Note("CheckKqrService"); }
    void UninstallKqrService(const FoundProduct&) override { Note("UninstallKqrService"); }
    uint32_t AddVantorToInstalls(const std::vector<FoundProduct>&) override { Note("AddVantorToInstalls"); return addVantorResult; }
    void NotifyClientToolbar() override { Note("NotifyClientToolbar"); }
    int32_t LaunchClient(bool skipRegistry) override { Note(skipRegistry ? "LaunchClient(msi)" : "LaunchClient"); return 0; }
    void RegTarnInstaller(const CStdString&, const CStdString&, bool) override { Note("RegTarnInstaller"); }
    void RegBrowserEmulation() override { Note("RegBrowserEmulation"); }
    void RegShellIntegration(const CStdString&) override { Note("RegShellIntegration"); }
    void SetPerInstallValue(std::u16string_view, std::u16string_view) override { Note("SetPerInstallValue"); }
    void SetInstalledShortcutFlag() override { Note("SetInstalledShortcutFlag"); }
    void UnRegTarnInstaller() override { Note("UnRegTarnInstaller"); }
    void UnregBrowserEmulation() override { Note("UnregBrowserEmulation"); }
    void UnregShellIntegration() override { Note("UnregShellIntegration"); }
    void UnregCompatibilityMode(const CStdString&) override { Note("UnregCompatibilityMode"); }
    void UnregProductConfig() override { Note("UnregProductConfig"); }
    void NotifyShellAssociationsChanged() override { Note("NotifyShellAssociationsChanged"); }
    bool IsNeedReRegisterImPlugin(bool) override { return false; }
    void RegOutlookIMPlugin(const CStdString&) override { Note("RegOutlookIMPlugin"); }
    bool IsImPluginRegistered() override { return false; }
    void UnregOutlookIMPlugin(const FoundProduct&) override { Note("UnregOutlookIMPlugin"); }
    void ClearImRegInfo() override { Note("ClearImRegInfo"); }
    bool StartCookieCleanup() override { Note("StartCookieCleanup"); return true; }
    bool PollCookieCleanup() override { return cookieDone; }
    bool IsWindows7OrLater() override { return true; }
    void OpenSupportPage(const CStdString&) override { Note("OpenSupportPage"); }
};

struct Posted {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

// Records what the manager asks of its window. Posted messages are queued and not handled at once,
// so a test decides when the manager receives them and can check the state in between.
struct FakeWindow final : IInstallerWindow {
    std::deque<Posted> posted;
    std::vector<std::u16string> texts;
    std::vector<std::u16string> descriptions;
    std::vector<int32_t> positions;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ownerData;
    int buttonsShown = 0;
    int quits = 0;
    bool closeEnabled = true;

    void SetText(const CStdString& text, const std::optional<CStdString>& description) override {
        texts.push_back(text.Str());
        descriptions.push_back(description ? description->Str() : u"<none>");
    }
    void SetProgress(int32_t range, int32_t position) override {
        EXPECT_EQ(range, 100);
        positions.push_back(position);
    }
    // Counts requests to show the buttons; requests to hide them leave the count alone.
    void ShowButtons(bool show) override { buttonsShown += show ? 1 : 0; }
    void PostToSelf(uint32_t message, uint64_t wParam, int64_t lParam) override { posted.push_back({message, wParam, lParam}); }
    void SendOwnerCopyData(uint64_t owner, uint32_t code, std::span<const uint8_t> data) override {
        // 4242 is the owner window that the conference tests pass with --ipc_wnd.
        EXPECT_EQ(owner, 4242u);
        ownerData.emplace_back(code, std::vector<uint8_t>(data.begin(), data.end()));
    }
    void EnableClose(bool enable) override { closeEnabled = enable; }
    void Quit() override { ++quits; }
};

enum class Ev { Tick, Msg, DeliverPosted, AdvanceMs };

// One row of a scenario: an event and the state the manager must be in right after it. For
// AdvanceMs, wParam holds the number of milliseconds.
struct Step {
    Ev ev;
    int expected;       // state after the event
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

Step Tick(int expected) { return {Ev::Tick, expected}; }
Step Msg(uint32_t m, uint64_t w, int64_t l, int expected) { return {Ev::Msg, expected, m, w, l}; }
Step Deliver(int expected) { return {Ev::DeliverPosted, expected}; }
Step Advance(uint64_t ms, int expected) { return {Ev::AdvanceMs, expected, 0, ms}; }

class StateMachine : public ::testing::Test {
protected:
    // Recorded errors are shared by the process, and a failed step reports the recorded code.
    // Without the reset, an error from an earlier test could change the code seen here.
    void SetUp() override { ResetInstallErrors(); }

    void Start(std::u16string_view commandLine) {
        CInstallerCommandLine parsed;
        parsed.Parse(commandLine);
        parsed.SetDefaults(u"/opt/kestrel/setup/", [](std::u16string_view) { return false; });
        manager.Init(parsed);
    }

    // Plays the rows in order and stops at the first wrong state. An ASSERT here leaves Run but
    // not the calling test, so the checks after Run still execute and may fail as a consequence;
    // the first reported row is the one to look at.
    void Run(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            switch (s.ev) {
            case Ev::Tick: manager.OnTimer(); break;
            case Ev::Msg: manager.NotifyDataHandler(s.message, s.wParam, s.lParam); break;
            case Ev::DeliverPosted:
                ASSERT_FALSE(window.posted.empty()) << "row " << i;
                {
                    // The message is copied and removed before it is handled, because the handler
                    // may post another one and change the queue.
                    const Posted p = window.posted.front();
                    window.posted.pop_front();
                    manager.NotifyDataHandler(p.message, p.wParam, p.lParam);
                }
                break;
            // Moving the clock has no effect by itself, so a tick follows at once to let the
            // manager notice the new time.
            case Ev::AdvanceMs: clock.advance_ms(s.wParam); manager.OnTimer(); break;
            }
            ASSERT_EQ(static_cast<int>(manager.State()), s.expected) << "after row " << i;
        }
    }

    // The order of these members matters. The manual clock is installed before the manager is
    // built, and the fakes exist before the manager that refers to them; destruction runs the
    // other way round.
    compat::manual_clock clock{1000};
    compat::scoped_clock_source clockGuard{clock};
    FakeSteps steps;
    FakeWindow window;
    CInstallerManager manager{steps, window};
};

constexpr uint32_t kPkg = installer_message::prepare_package_complete;
constexpr uint32_t kInstalled = installer_message::install_complete;
constexpr uint32_t kRemoved = installer_message::uninstall_complete;
constexpr uint32_t kProgress = installer_message::progress;

// Walks the whole path of an install with no older copy. State 21 lasts over several ticks: first
// until the package is ready, then until the first phase reports completion. That report carries
// lParam 1 and leads to 30, while the second phase reports with 0 and leads to 58. Progress
// messages carry the total in wParam and the amount done in lParam, such as 6 of 12.
TEST_F(StateMachine, FreshInstallEndsAtNinetyFive) {
    Start(u"");
    Run({Tick(5), Tick(20), Tick(21), Tick(21), Msg(kPkg, 0, 0, 21), Tick(21), Msg(kProgress, 12, 6, 21),
         Msg(kProgress, 12, 12, 21), Msg(kInstalled, 0, 1, 30), Tick(40), Tick(50), Tick(56), Tick(57),
         Msg(kProgress, 4, 2, 57), Msg(kProgress, 4, 1, 57), Msg(kProgress, 4, 4, 57), Msg(kInstalled, 0, 0, 58),
         Tick(2000)});
    EXPECT_EQ(manager.FirstPhaseShare(), 50);
    EXPECT_EQ(manager.JobBudget(), 45);
    EXPECT_EQ(window.positions.back(), 95);
    // A report that goes backwards leaves the bar where it was.
    EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
    EXPECT_EQ(window.quits, 1);
    // The full trace is compared, so order counts as well as presence. Running programs are closed
    // before the final pass of preparation, and the client is launched last, after the source
    // folder is gone.
    const std::vector<std::string> expected = {
        "CheckAndLaunchMSIBinary", "Prepare(extract)", "LoadInstallConfig", "StartInstall(1)",
        "TerminateProductApps", "TerminateConfApp", "Prepare(final)", "ToAddFirewallException", "StartInstall(2)",
        "RegTarnInstaller", "RegBrowserEmulation", "RegShellIntegration", "SetPerInstallValue",
        "CreateDesktopShortCut", "CheckKqrService", "RemoveSourceDir", "NotifyShellAssociationsChanged",
        "LaunchClient"};
    EXPECT_EQ(steps.trace, expected);
}

TEST_F(StateMachine, InstallOverOneCopyEndsAtNinetyFour) {
    steps.copies = {FoundProduct{0, 1, "/old/bin"}};
    Start(u"");
    // With an older copy the path leaves 50 for 53 and 54 instead of 56. It stays in 54 until the
    // removal reports completion, and only then does the second phase start.
    Run({Tick(5), Tick(20), Tick(21), Msg(kPkg, 0, 0, 21), Tick(21), Msg(kProgress, 3, 3, 21),
         Msg(kInstalled, 0, 1, 30), Tick(40), Tick(50), Tick(53), Tick(54), Msg(kRemoved, 0, 0, 56), Tick(57),
         Msg(kProgress, 3, 3, 57), Msg(kInstalled, 0, 0, 58), Tick(2000)});
    EXPECT_EQ(manager.Steps(), 10);
    EXPECT_EQ(manager.JobBudget(), 17);
    EXPECT_EQ(window.positions.back(), 94);
    EXPECT_TRUE(steps.Called("Uninstall"));
}

TEST_F(StateMachine, FirewallRequestEndsWithItsAnswerOrAfterFiveSeconds) {
    steps.firewallRequest = true;
    Start(u"");
    manager.SetStateForTest(InstallerState::Firewall);
    // The limit is exclusive. The request is made at 1000 ms, the tick at 6000 ms still waits, and
    // the one at 6001 ms goes on without an answer.
    Run({Tick(41), Advance(5000, 41), Advance(1, 50)});
    manager.SetStateForTest(InstallerState::Firewall);
    // A second request gets a fresh waiting time, although the clock already stands past the first
    // limit. The answer itself leaves the state at 41; the next tick moves on.
    Run({Tick(41), Msg(installer_message::add_fw_complete, 1, 0, 41), Tick(50)});
}

TEST_F(StateMachine, CleanupWaitRepeatsTheStepThenGoesOn) {
    steps.cleanupHeldTicks = 2;
    Start(u"");
    manager.SetStateForTest(InstallerState::PrepareInstall);
    // Two polls find the event held, so the step is repeated twice in state 30, and the third tick
    // passes to 40.
    Run({Tick(30), Tick(30), Tick(40)});
}

TEST_F(StateMachine, CleanupWaitIsBounded) {
    // So many held polls that the event is never released during the test; only the time limit can
    // end the wait.
    steps.cleanupHeldTicks = 1 << 30;
    Start(u"");
    manager.SetStateForTest(InstallerState::PrepareInstall);
    // The first tick starts the wait. At exactly the limit it goes on, and one millisecond later
    // it ends in 1005 with code 10088.
    Run({Tick(30), Advance(kCleanupWaitLimitMs, 30), Advance(1, 1005), Tick(2001)});
    EXPECT_EQ(manager.ErrorCode(), 10088u);
}

TEST_F(StateMachine, InstallErrorShowsTheCodeAndWaitsForTheUser) {
    Start(u"");
    manager.SetStateForTest(InstallerState::WaitInstall);
    // The second tick in 2001 shows that the error page stays: the buttons were requested once and
    // nothing has quit.
    Run({Msg(kInstalled, 10006, 0, 1005), Tick(2001), Tick(2001)});
    ASSERT_FALSE(window.texts.empty());
    EXPECT_EQ(window.texts.back(), u"Installation Failed");
    EXPECT_EQ(window.descriptions.back(), u"Error Code: 10006");
    EXPECT_EQ(window.positions.back(), 100);
    EXPECT_EQ(window.buttonsShown, 1);
    EXPECT_EQ(window.quits, 0);
    // The support button opens the page and also ends the installer.
    manager.OnSupportButton();
    EXPECT_TRUE(steps.Called("OpenSupportPage"));
    EXPECT_EQ(window.quits, 1);
}

TEST_F(StateMachine, ErrorTextsByCodeAndCommand) {
    struct Row {
        std::u16string_view commandLine;
        uint32_t code;
        std::u16string_view title;
        std::u16string_view description;
    } rows[] = {
        {u"", 10016, u"Installation Failed",
         u"Your disk does not have enough space to continue the Tarn installation. Make more space available and "
         u"try again."},
        {u"", 10083, u"Installation Failed", u"Error Code: 10083"},
        {u"/uninstall", 3000, u"Uninstallation Failed", u"Error Code: 3000"},
        {u"", 0, u"Installation Failed", u"<none>"},
    };
    // Each row needs its own command line, so it gets its own fakes and manager instead of those
    // of the fixture.
    for (const Row& row : rows) {
        FakeSteps s;
        FakeWindow w;
        CInstallerManager m(s, w);
        CInstallerCommandLine parsed;
        parsed.Parse(row.commandLine);
        m.Init(parsed);
        m.SetStateForTest(InstallerState::WaitRemove);
        // The code arrives as a removal result even for the install rows, which shows that the
        // title follows the command line and not the kind of message.
        m.NotifyDataHandler(kRemoved, row.code, 0);
        // The state is forced because a result of 0 does not count as a failure, yet the last row
        // needs the error page for code 0, where no description is given.
        m.SetStateForTest(InstallerState::Error);
        m.OnTimer();
        EXPECT_EQ(static_cast<int>(m.State()), 2001);
        ASSERT_FALSE(w.texts.empty());
        EXPECT_EQ(w.texts.back(), row.title);
        EXPECT_EQ(w.descriptions.back(), row.description);
    }
}

TEST_F(StateMachine, SilentConferenceErrorGoesToTheOwner) {
    Start(u"--conf.mode=silent --ipc_wnd=4242");
    manager.SetStateForTest(InstallerState::WaitInstall);
    // In this mode the error is not shown. The tick stays in 1005, sends the code to the owner
    // window and quits.
    Run({Msg(kInstalled, 10006, 0, 1005), Tick(1005)});
    EXPECT_EQ(window.quits, 1);
    EXPECT_TRUE(window.texts.empty());
    ASSERT_EQ(window.ownerData.size(), 1u);
    EXPECT_EQ(window.ownerData[0].first, 20u);
    uint32_t code = 0;
    // The code travels as the four raw bytes of a uint32_t in the machine's own byte order, so it
    // is copied out with memcpy once the size is confirmed.
    ASSERT_EQ(window.ownerData[0].second.size(), 4u);
    std::memcpy(&code, window.ownerData[0].second.data(), 4);
    EXPECT_EQ(code, 10006u);
}

TEST_F(StateMachine, SilentConferenceInstallTellsTheOwnerWhereTheClientIs) {
    Start(u"--conf.mode=silent --ipc_wnd=4242");
    // This step has to run first: the final preparation supplies "/opt/kestrel/bin/", which is the
    // folder in the path sent later. The test then jumps straight to registration.
    manager.SetStateForTest(InstallerState::PrepareInstall);
    Run({Tick(40)});
    manager.SetStateForTest(InstallerState::Register);
    Run({Tick(2000)});
    EXPECT_FALSE(steps.Called("LaunchClient"));
    // Other data may have been sent to the owner earlier, so only the last entry is checked. It
    // holds the path as narrow characters.
    ASSERT_FALSE(window.ownerData.empty());
    EXPECT_EQ(window.ownerData.back().first, 15u);
    const std::string path(window.ownerData.back().second.begin(), window.ownerData.back().second.end());
    EXPECT_EQ(path, "/opt/kestrel/bin/KestrelMeet.exe");
}

TEST_F(StateMachine, CloseRequestIsIgnoredWhileTheInstallChangesTheMachine) {
    Start(u"");
    const int states[] = {0, 5, 20, 21, 30, 40, 41, 50, 53, 54, 56, 57, 58, 999, 1005, 2000, 2001};
    for (int s : states) {
        // Quits add up over the loop, so each state is judged by the difference. Closing is
        // refused from 30 to 999 inclusive: state 21 still quits, 30 does not, and 1005 quits
        // again.
        const int before = window.quits;
        manager.SetStateForTest(static_cast<InstallerState>(s));
        manager.QuitIfFinished();
        EXPECT_EQ(window.quits - before, (s >= 30 && s <= 999) ? 0 : 1) << "state " << s;
    }
    // The window's close button is updated on a tick, not when the state is set. It is disabled
    // during the install wait and must become available again in a state that may be left.
    manager.SetStateForTest(InstallerState::WaitInstall);
    manager.OnTimer();
    EXPECT_FALSE(window.closeEnabled);
    manager.SetStateForTest(InstallerState::FirstPass);
    manager.OnTimer();
    EXPECT_TRUE(window.closeEnabled);
}

TEST_F(StateMachine, UninstallWaitsForTheCookieCleanupAndTheWorker) {
    steps.copies = {FoundProduct{0, 1, "/old/bin"}};
    steps.cookieDone = false;
    Start(u"/uninstall");
    // The cookie cleanup is unfinished, so ticks keep the state at 51.
    Run({Tick(50), Tick(51), Tick(51)});
    steps.cookieDone = true;
    // Extra ticks in 54 change nothing; only the removal message leads to 55. The tick after it
    // ends the run.
    Run({Tick(53), Tick(54), Tick(54), Tick(54), Tick(54), Tick(54), Tick(54), Msg(kRemoved, 0, 0, 55), Tick(55)});
    EXPECT_EQ(window.quits, 1);
    EXPECT_EQ(window.texts.back(), u"Complete");
    EXPECT_TRUE(steps.Called("StartCookieCleanup"));
    EXPECT_TRUE(steps.Called("UninstallKqrService"));
}

TEST_F(StateMachine, UninstallWithoutCopiesOnlyCleansTheRegistry) {
    Start(u"/uninstall");
    // With no copy found, the path goes from 50 straight to 55 and needs no message from a worker.
    Run({Tick(50), Tick(55), Tick(55)});
    EXPECT_TRUE(steps.Called("UnRegTarnInstaller"));
    EXPECT_TRUE(steps.Called("RemoveTarnShortCuts"));
    EXPECT_FALSE(steps.Called("Uninstall"));
    EXPECT_EQ(window.quits, 1);
}

// Two ways for a removal to fail: the programs refuse to close, which gives 3000, or the uninstall
// does not start, which gives the step's own code 10001.
TEST_F(StateMachine, OldCopyThatCannotBeRemovedEndsTheRun) {
    struct Row {
        bool appsClose, uninstallStarts;
        uint64_t posted;
    } rows[] = {{false, true, 3000}, {true, false, 10001}};
    for (const Row& row : rows) {
        FakeSteps s;
        FakeWindow w;
        s.copies = {FoundProduct{0, 1, "/old/bin"}};
        s.appsClose = row.appsClose;
        s.uninstallStarts = row.uninstallStarts;
        CInstallerManager m(s, w);
        CInstallerCommandLine parsed;
        parsed.Parse(u"");
        m.Init(parsed);
        m.SetStateForTest(InstallerState::RemoveOld);
        m.OnTimer();
        // The failure is not acted on within the tick. It is posted as an ordinary removal result,
        // so both kinds of failure reach 1005 through the same message handler.
        ASSERT_EQ(w.posted.size(), 1u);
        EXPECT_EQ(w.posted[0].message, kRemoved);
        EXPECT_EQ(w.posted[0].wParam, row.posted);
        m.NotifyDataHandler(w.posted[0].message, w.posted[0].wParam, w.posted[0].lParam);
        EXPECT_EQ(static_cast<int>(m.State()), 1005);
    }
}

TEST_F(StateMachine, FailedStepReportsTheRecordedCodeOrAFailure) {
    steps.prepareExtractOk = false;
    Start(u"");
    manager.SetStateForTest(InstallerState::Extract);
    // Nothing has been recorded at this point, so the failed step falls back to 10088.
    Run({Tick(1005)});
    EXPECT_EQ(manager.ErrorCode(), 10088u);
    // Once an error is recorded, the same failure reports 10083 in place of the fallback.
    ErrorOccur(10083, 2, "[PrepareInstallResources] hash check fail");
    manager.SetStateForTest(InstallerState::Extract);
    Run({Tick(1005)});
    EXPECT_EQ(manager.ErrorCode(), 10083u);
    // A failed extraction arrives as the package thread's code.
    steps.prepareExtractOk = true;
    manager.SetStateForTest(InstallerState::Extract);
    // 10083 is still recorded here, but the code carried by the message wins, as the disk space
    // text for 10016 shows.
    Run({Tick(21), Msg(kPkg, 10016, 0, 1005), Tick(2001)});
    EXPECT_EQ(window.descriptions.back().substr(0, 14), u"Your disk does");
}

TEST_F(StateMachine, JobFileFailurePostsItsCode) {
    steps.loadConfigOk = false;
    Start(u"");
    manager.SetStateForTest(InstallerState::Extract);
    // The third row is the tick on which loading fails. It still ends in 21, because the failure
    // is posted; delivering that message leads to 1005.
    Run({Tick(21), Msg(kPkg, 0, 0, 21), Tick(21), Deliver(1005)});
    EXPECT_EQ(manager.ErrorCode(), 10003u);
}

TEST_F(StateMachine, SilentFailureQuits) {
    Start(u"/silent");
    manager.SetStateForTest(InstallerState::WaitInstall);
    Run({Msg(kInstalled, 10006, 0, 1005), Tick(2001), Tick(2001)});
    // The run may ask to quit on more than one tick, so the count is a lower bound.
    EXPECT_GE(window.quits, 1);
}

TEST_F(StateMachine, FailureWithNobodyToAnswerQuits) {
    Start(u"");
    // The same events without this flag leave the error page open for an answer. With nobody there
    // to give one, the run must end by itself.
    manager.SetNoUserPresent(true);
    manager.SetStateForTest(InstallerState::WaitInstall);
    Run({Msg(kInstalled, 10006, 0, 1005), Tick(2001), Tick(2001)});
    EXPECT_GE(window.quits, 1);
}

// A retry goes back to the first state of the command, not to one common start, and the progress
// bar returns to 0.
TEST_F(StateMachine, RetryReturnsToTheCommandsStart) {
    struct Row {
        std::u16string_view commandLine;
        int start;
    } rows[] = {{u"", 0}, {u"/upgrade", 0}, {u"/uninstall", 50}, {u"/installvantor", 30}};
    for (const Row& row : rows) {
        FakeSteps s;
        FakeWindow w;
        CInstallerManager m(s, w);
        CInstallerCommandLine parsed;
        parsed.Parse(row.commandLine);
        m.Init(parsed);
        m.SetStateForTest(InstallerState::Failed);
        m.ResetState();
        EXPECT_EQ(static_cast<int>(m.State()), row.start);
        EXPECT_EQ(m.ProgressPosition(), 0);
    }
}

TEST_F(StateMachine, AddVantorEndsInDoneOrWithItsCode) {
    Start(u"/installvantor");
    Run({Tick(30), Tick(2000)});
    EXPECT_TRUE(steps.Called("NotifyClientToolbar"));
    EXPECT_EQ(window.quits, 1);
    steps.addVantorResult = 13001;
    // The reset puts the state at 30 directly, so the next tick already performs the step and
    // fails with 13001. After a plain start, one tick was needed to arrive at 30.
    manager.ResetState();
    Run({Tick(1005), Tick(2001)});
    EXPECT_EQ(window.descriptions.back(), u"Error Code: 13001");
}

TEST_F(StateMachine, MsiEditionStartsItsClientAndQuits) {
    steps.msiLaunched = true;
    Start(u"");
    // The client of the MSI edition has been started, so the manager quits on the first tick and
    // does not leave state 0.
    Run({Tick(0)});
    EXPECT_EQ(window.quits, 1);
}

TEST_F(StateMachine, RuntimeInstallerRunsBeforeThePackage) {
    Start(u"--install_vs2008=true");
    // The switch puts state 4 before the usual 5. The fake reports that the runtime installer has
    // ended and the runtime is present, so the wait is short.
    Run({Tick(4), Tick(4), Tick(5), Tick(20)});
    EXPECT_EQ(manager.Steps(), 10);
}

TEST_F(StateMachine, UpgradeRemovesTheOldCopyAfterTheFirstPhase) {
    steps.copies = {FoundProduct{0, 1, "/old/bin"}};
    Start(u"/upgrade --x");
    // An upgrade enters at 20 and skips 5. After 40 it goes directly to 53, and the old copy is
    // removed between the two install phases.
    Run({Tick(20), Tick(21), Msg(kPkg, 0, 0, 21), Tick(21), Msg(kInstalled, 0, 1, 30), Tick(40), Tick(53),
         Tick(54), Msg(kRemoved, 0, 0, 56), Tick(57), Msg(kInstalled, 0, 0, 58), Tick(2000)});
    EXPECT_TRUE(steps.Called("LaunchClient"));
    EXPECT_EQ(window.quits, 1);
}

TEST_F(StateMachine, CommandsWithoutStepsEndAtOnce) {
    for (std::u16string_view commandLine : {u"/repair", u"/regpbx", u"/regim"}) {
        FakeSteps s;
        FakeWindow w;
        CInstallerManager m(s, w);
        CInstallerCommandLine parsed;
        parsed.Parse(commandLine);
        m.Init(parsed);
        m.OnTimer();
        // The second tick proves that the request to quit is made once and not repeated.
        m.OnTimer();
        EXPECT_EQ(static_cast<int>(m.State()), 0);
        EXPECT_EQ(w.quits, 1);
        EXPECT_TRUE(s.trace.empty());
    }
}

}  // namespace
