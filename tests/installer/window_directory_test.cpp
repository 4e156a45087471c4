// Windows of other processes: publishing, finding and messaging through the
// window directory, with Python peers speaking the datagram layout from the
// other side, the checks on other users' sockets and senders, the window
// iterators, and the real installer reaching a running installer (2024) and
// its owner window (WM_COPYDATA 10 and 20).
#include "installer/installer_messages.h"
#include "installer/process_tools.h"
#include "installer/window_directory.h"
#include "installer/window_iterator.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What a published window received, waited for with a bound.
class Inbox {
public:
    // The returned lambda keeps a pointer to this inbox, so the inbox must outlive the window it
    // is given to. The tests declare the inbox first, so the window is destroyed before it. The
    // lock is needed because the test thread sits in WaitFor while a message is being delivered.
    cross_window::PublishedWindow::Handler Handler() {
        return [this](const cross_window::Delivered& d) {
            std::lock_guard lock(mutex_);
            items_.push_back(d);
            changed_.notify_all();
        };
    }
    // The first message with this number, waiting up to 30 s.
    std::optional<cross_window::Delivered> WaitFor(uint32_t message) {
        std::unique_lock lock(mutex_);
        std::optional<cross_window::Delivered> found;
        // The predicate scans the whole list from the start, so a message that came before the
        // call is found at once. Nothing is removed: a second wait for the same number returns the
        // same first message. On a timeout the result stays empty.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& d : items_) {
                if (d.message == message) {
                    found = d;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Returns a copy made under the lock, so a test can walk it while the handler still appends to
    // the real list.
    std::vector<cross_window::Delivered> Items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<cross_window::Delivered> items_;
};

// Reads a little-endian 32-bit value: bytes 56 27 00 00 give 0x2756, which is 10070. Shorter input
// gives 0, so callers check the size first to tell a short payload from a real zero. The cast
// keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t Le32(const std::vector<uint8_t>& d) {
    return d.size() < 4 ? 0 : d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// The '<' in the format turns padding off, so the header is 4+4+8+8+8+4+4 = 40 bytes: mark,
// message, wParam, signed lParam, copy code, data length and a reserved zero. A change to the
// layout in C++ has to be repeated here and in the owner script below.
const char* kPythonSender = R"(
import socket, struct, sys
path, message, wparam, lparam = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(struct.pack('<4sIQqQII', b'KTXW', message, wparam, lparam, 0, 0, 0), path)
)";

// An owner window written from the layout alone: binds its socket, writes its
// record, prints "ready <handle>", then prints each datagram it receives.
const char* kPythonOwner = R"(
import os, socket, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
handle = (os.getpid() << 16) | 1
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(os.path.join(folder, '%d.sock' % handle))
with open(os.path.join(folder, '%d.window.tmp' % handle), 'w') as f:
    f.write('class=Python Owner\ntitle=Owner Window\npid=%d\nvisible=1\n' % os.getpid())
os.rename(os.path.join(folder, '%d.window.tmp' % handle), os.path.join(folder, '%d.window' % handle))
print('ready', handle, flush=True)
for _ in range(count):
    d = s.recv(70000)
    magic, message, wparam, lparam, code, length, reserved = struct.unpack_from('<4sIQqQII', d)
    assert magic == b'KTXW' and length == len(d) - 40 and reserved == 0
    print(message, wparam, lparam, code, length, d[40:].hex(), flush=True)
)";

// Gives each test a window directory of its own by pointing XDG_RUNTIME_DIR at a new temporary
// folder. Windows of the user's real session therefore don't appear in lookups or in the
// iterators, whose results are compared as exact lists.
class WindowDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_windows_XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself, so the array must be writable and is read
        // only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        runtime_ = base_ + "/runtime";
        mkdir(runtime_.c_str(), 0700);
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. A variable that was unset and one that was empty are both kept as "", and
        // TearDown unsets it in both cases.
        previous_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        // Asked for after setenv, since the path is derived from the variable. The check stops the
        // test here if the directory would lie outside the temporary folder.
        dir_ = cross_window::DirectoryPath();
        ASSERT_EQ(dir_, runtime_ + "/windows");
    }
    void TearDown() override {
        if (previous_.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
        test_support::run_program({"rm", "-rf", base_});
    }
    std::string SocketOf(uint64_t handle) const { return dir_ + "/" + std::to_string(handle) + ".sock"; }

    std::string base_;
    std::string runtime_;
    std::string dir_;
    std::string previous_;
};

}  // namespace

TEST_F(WindowDirectory, DatagramLayoutIsCheckedBeforeUse) {
    const std::vector<uint8_t> data{1, 2, 3};
    const auto good = cross_window::EncodeDatagram(cross_window::kCopyData, 5, -6, 20, data);
    // 40 header bytes plus the 3 data bytes.
    ASSERT_EQ(good.size(), 43u);
    const auto d = cross_window::DecodeDatagram(good);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message, cross_window::kCopyData);
    EXPECT_EQ(d->wParam, 5u);
    EXPECT_EQ(d->lParam, -6);
    EXPECT_EQ(d->copyCode, 20u);
    EXPECT_EQ(d->data, data);

    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The variants below each break one rule of a well-formed datagram, so a row that decodes
    // points at the check that failed. In "longer" the length field still says 3 while 4 bytes
    // follow the header; the "short header" row stops one byte before the header's end, at 39.
    std::vector<uint8_t> badMagic = good;
    badMagic[0] = 'X';
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    // Message 2024 is not kCopyData, and data is accepted on kCopyData alone.
    std::vector<uint8_t> plainWithData = cross_window::EncodeDatagram(2024, 0, 0, 0, data);
    std::vector<uint8_t> huge = cross_window::EncodeDatagram(cross_window::kCopyData, 0, 0, 0,
                                                             std::vector<uint8_t>(cross_window::kMaxCopyData + 1));
    const Row rows[] = {{"empty", {}},
                        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 39)},
                        {"bad mark", badMagic},
                        {"length disagrees", longer},
                        {"data on a plain message", plainWithData},
                        {"over the limit", huge}};
    for (const Row& row : rows) EXPECT_FALSE(cross_window::DecodeDatagram(row.bytes)) << row.what;
    EXPECT_FALSE(cross_window::SendCopyData(1, 0, 10, std::vector<uint8_t>(cross_window::kMaxCopyData + 1)));
}

TEST_F(WindowDirectory, PublishFindAndMessageWithPythonPeers) {
    Inbox inbox;
    cross_window::PublishedWindow window;
    ASSERT_TRUE(window.Publish(u"Kestrel Meet Installer Engine by Tarn", u"Kestrel Meet Installer", false,
                               inbox.Handler()));
    // A handle is the process id shifted left by 16 bits plus a number within the process. Process
    // 1234 with number 1 has handle 80871425, and shifting that right by 16 gives 1234 again.
    EXPECT_EQ(window.Handle() >> 16, static_cast<uint64_t>(getpid()));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symlink and report the socket behind
    // it.
    ASSERT_EQ(lstat(SocketOf(window.Handle()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Sending to a Unix socket needs write permission on it, so mode 0600 leaves out other
    // ordinary users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::u16string title = u"Kestrel Meet Installer";
    const std::u16string other = u"Another";
    // The class name is matched without regard to case. The title counts when one is passed: the
    // lookup without it succeeds, while the one for "Another" returns 0 although the class fits.
    EXPECT_EQ(cross_window::FindWindow(u"KESTREL MEET INSTALLER ENGINE BY TARN"), window.Handle());
    EXPECT_EQ(cross_window::FindWindow(u"Kestrel Meet Installer Engine by Tarn", &title), window.Handle());
    EXPECT_EQ(cross_window::FindWindow(u"Kestrel Meet Installer Engine by Tarn", &other), 0u);
    EXPECT_EQ(cross_window::FindWindow(u"QNToolBarParentWndClass"), 0u);

    // A Python sender reaches it with the layout alone.
    const auto sent = test_support::run_python(
        kPythonSender, {SocketOf(window.Handle()), "2034", "1", "-3"});
    // Checked before the wait, so a sender that failed shows its Python error at once instead of
    // ending in a 30 s timeout.
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto got = inbox.WaitFor(installer_message::add_fw_complete);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->wParam, 1u);
    EXPECT_EQ(got->lParam, -3);
    // The datagram has no field for a process id, so this value has to come from the socket layer.
    // It must differ from ours because the Python sender is a process of its own.
    EXPECT_NE(got->senderPid, 0u);
    EXPECT_NE(got->senderPid, static_cast<uint32_t>(getpid()));

    // A Python owner window receives WM_COPYDATA and a posted message.
    test_support::child_process owner = test_support::start_python(kPythonOwner, {dir_, "2"});
    std::string line;
    // The script prints "ready" after binding its socket and renaming its record into place, so
    // once this line is read the window can be found.
    ASSERT_TRUE(owner.read_line(line, 30000));
    ASSERT_EQ(line.substr(0, 6), "ready ");
    const uint64_t ownerHandle = std::stoull(line.substr(6));
    const std::u16string ownerTitle = u"Owner Window";
    EXPECT_EQ(cross_window::FindWindow(u"python owner", &ownerTitle), ownerHandle);
    const std::vector<uint8_t> code{0x56, 0x27, 0, 0};  // 10070
    // Sent before the plain message, and a Unix datagram socket keeps the order, so the two lines
    // read below can be compared one after the other.
    EXPECT_TRUE(cross_window::SendCopyData(ownerHandle, window.Handle(), 20, code));
    EXPECT_TRUE(cross_window::PostWindowMessage(ownerHandle, 9916, 0, 0));
    ASSERT_TRUE(owner.read_line(line, 30000));
    // The fields are message 74 (WM_COPYDATA), the sending window's handle as wParam, lParam 0,
    // copy code 20, length 4 and the data in hex.
    EXPECT_EQ(line, "74 " + std::to_string(window.Handle()) + " 0 20 4 56270000");
    ASSERT_TRUE(owner.read_line(line, 30000));
    // The trailing space belongs there: print puts a separator before the last field, which is an
    // empty hex string.
    EXPECT_EQ(line, "9916 0 0 0 0 ");
    // Waiting also reaps the child, so its process id is gone before the lookup below.
    EXPECT_EQ(owner.wait(), 0);

    // The owner ended without withdrawing: its record goes at the next look.
    EXPECT_EQ(cross_window::FindWindow(u"python owner"), 0u);
    // The file itself must be gone: the lookup above deleted the record as well as leaving it out
    // of its result.
    EXPECT_NE(access((dir_ + "/" + std::to_string(ownerHandle) + ".window").c_str(), F_OK), 0);
    EXPECT_FALSE(cross_window::PostWindowMessage(ownerHandle, 9916, 0, 0));
}

TEST_F(WindowDirectory, RecordsThatLieOrSocketsOfOthersAreNotUsed) {
    Inbox inbox;
    cross_window::PublishedWindow window;
    ASSERT_TRUE(window.Publish(u"Real", u"", true, inbox.Handler()));

    // A record naming another process than its handle says.
    const uint64_t liar = (static_cast<uint64_t>(getppid()) << 16) | 7;
    {
        const std::string record = dir_ + "/" + std::to_string(liar) + ".window";
        FILE* f = fopen(record.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "class=Liar\ntitle=\npid=%d\nvisible=1\n", getpid());
        // Closing flushes the buffered text, so the lookup reads the full record.
        fclose(f);
    }
    EXPECT_EQ(cross_window::FindWindow(u"Liar"), 0u);

    // A socket in place of the window's that is a symlink, then one of another user.
    const std::string socket = SocketOf(window.Handle());
    const std::string moved = socket + ".real";
    // A rename leaves the bound socket intact under its new name. The symlink then leads to the
    // window's real socket, so being a link is the reason left for refusing it.
    ASSERT_EQ(rename(socket.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), socket.c_str()), 0);
    EXPECT_EQ(cross_window::FindWindow(u"Real"), 0u);
    EXPECT_FALSE(cross_window::PostWindowMessage(window.Handle(), 2024, 0, 0));
    unlink(socket.c_str());
    ASSERT_EQ(rename(moved.c_str(), socket.c_str()), 0);
    // Found again once the socket is back, which also shows that the refused lookup left the
    // record of a running process in place.
    EXPECT_EQ(cross_window::FindWindow(u"Real"), window.Handle());
    // Placed here so that the symlink checks above run for ordinary users too; the rest changes
    // ownership.
    if (geteuid() != 0) VANTOR_SKIP_OR_FAIL() << "changing a socket's owner needs root";
    ASSERT_EQ(lchown(socket.c_str(), 12345, 12345), 0);
    EXPECT_EQ(cross_window::FindWindow(u"Real"), 0u);
    EXPECT_FALSE(cross_window::SendCopyData(window.Handle(), 0, 20, std::vector<uint8_t>{1, 0, 0, 0}));
    // Root owned the socket before, because this part runs as root.
    ASSERT_EQ(lchown(socket.c_str(), 0, 0), 0);
    // Neither of the two refused sends may have reached the handler.
    EXPECT_TRUE(inbox.Items().empty());
}

TEST_F(WindowDirectory, DatagramsFromAnotherUserAreDropped) {
    if (geteuid() != 0) VANTOR_SKIP_OR_FAIL() << "sending as another user needs root";
    Inbox inbox;
    cross_window::PublishedWindow window;
    ASSERT_TRUE(window.Publish(u"Guarded", u"", false, inbox.Handler()));
    // The socket is reached through a connection made before the sender
    // becomes another user (that user cannot reach the private folder).
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = SocketOf(window.Handle());
    // Strictly less, so that the zeroed address keeps a terminating zero after the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto datagram = cross_window::EncodeDatagram(2024, 0, 0, 0, {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after the user id has changed, the process no longer has the right
        // to change its group. The exit codes tell the failures apart, 2 for the identity change
        // and 3 for the send. _exit keeps the child from running the test's destructors and
        // removing the parent's window.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()) ? 0 : 3);
    }
    int status = 0;
    // The child has ended before the parent sends, so the other user's datagram is queued ahead of
    // ours.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Then the same from us: it arrives, and the other user's did not.
    ASSERT_EQ(send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    close(fd);
    ASSERT_TRUE(inbox.WaitFor(2024));
    // Datagrams are taken in order, so when ours has arrived the earlier one has already been
    // handled. The count can't grow later.
    EXPECT_EQ(inbox.Items().size(), 1u);
    EXPECT_EQ(window.Refused(), 1u);
}

TEST_F(WindowDirectory, IteratorsKeepTheVisibleWindowsOfAProcess) {
    Inbox inbox;
    cross_window::PublishedWindow a;
    cross_window::PublishedWindow hidden;
    cross_window::PublishedWindow b;
    ASSERT_TRUE(a.Publish(u"A", u"", true, inbox.Handler()));
    ASSERT_TRUE(hidden.Publish(u"H", u"", false, inbox.Handler()));
    ASSERT_TRUE(b.Publish(u"B", u"", true, inbox.Handler()));

    CWindowIterator all;
    std::vector<uint64_t> seen;
    for (uint64_t w = all.First(); w != 0; w = all.Next()) seen.push_back(w);
    // The plain iterator includes the hidden window and gives the windows in the order they were
    // published.
    EXPECT_EQ(seen, (std::vector<uint64_t>{a.Handle(), hidden.Handle(), b.Handle()}));
    // Calling Next again after the end still gives 0.
    EXPECT_EQ(all.Next(), 0u);

    CMainWindowIterator mine(static_cast<uint32_t>(getpid()));
    seen.clear();
    for (uint64_t w = mine.First(); w != 0; w = mine.Next()) seen.push_back(w);
    // The hidden window drops out here, though it belongs to the same process.
    EXPECT_EQ(seen, (std::vector<uint64_t>{a.Handle(), b.Handle()}));
    // The parent process published nothing in this directory, so the first step already gives 0.
    CMainWindowIterator nobody(static_cast<uint32_t>(getppid()));
    EXPECT_EQ(nobody.First(), 0u);
}

TEST_F(WindowDirectory, EndingAProcessToldItsWindowsTheSessionEndsThenToClose) {
    // A Python window that stays deaf to SIGTERM and leaves after two messages:
    // WM_QUERYENDSESSION, then WM_CLOSE, arrive before the process is ended.
    const std::string deafOwner = std::string("import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n") + kPythonOwner;
    test_support::child_process owner = test_support::start_python(deafOwner, {dir_, "2"});
    std::string line;
    ASSERT_TRUE(owner.read_line(line, 30000));
    ASSERT_EQ(line.substr(0, 6), "ready ");
    // The script's output waits in the pipe, so its lines can be read after this call returns.
    EXPECT_TRUE(CloseAppProcess(owner.pid()));
    ASSERT_TRUE(owner.read_line(line, 30000));
    // 17 is WM_QUERYENDSESSION and the 16 below is WM_CLOSE; both come with zero parameters and no
    // data.
    EXPECT_EQ(line, "17 0 0 0 0 ");
    ASSERT_TRUE(owner.read_line(line, 30000));
    EXPECT_EQ(line, "16 0 0 0 0 ");
    // A zero status means the script left through the end of its loop after two messages and was
    // not killed.
    EXPECT_EQ(owner.wait(), 0);
}

// The real installer: a second run posts 2024 to the running one's window,
// and a silent conference run reports progress and its error to the owner.
class InstallerWindowsEndToEnd : public WindowDirectory {
protected:
    // Runs a copy of the installer with its home, data and temporary folders under base_, and
    // returns its exit status after it has ended. It shares runtime_ with the test, which is how
    // it sees the windows the test published.
    int RunInstall(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        const char* bin = std::getenv("INSTALL_BIN");
        EXPECT_NE(bin, nullptr);
        // EXPECT_NE does not leave the function, so this return is needed; -1 then fails the
        // caller's comparison with 0.
        if (bin == nullptr) return -1;
        for (const char* sub : {"/home", "/data", "/config", "/state", "/cache", "/tmp", "/setup"}) {
            // The result is ignored because a test may call RunInstall again when the folders
            // already exist.
            mkdir((base_ + sub).c_str(), 0755);
        }
        test_support::run_program({"cp", bin, base_ + "/setup/install"});
        test_support::spawn_options options;
        options.out = test_support::stream::inherit;
        options.env = std::vector<std::string>{
            "HOME=" + base_ + "/home",          "XDG_DATA_HOME=" + base_ + "/data",
            "XDG_CONFIG_HOME=" + base_ + "/config", "XDG_STATE_HOME=" + base_ + "/state",
            "XDG_CACHE_HOME=" + base_ + "/cache",   "XDG_RUNTIME_DIR=" + runtime_,
            "TMPDIR=" + base_ + "/tmp",            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0"};
        options.env->insert(options.env->end(), extra.begin(), extra.end());
        std::vector<std::string> argv{base_ + "/setup/install"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::child_process child(argv, options);
        return child.wait();
    }
};

TEST_F(InstallerWindowsEndToEnd, SecondRunPostsActivateToTheRunningInstaller) {
    Inbox inbox;
    cross_window::PublishedWindow running;
    ASSERT_TRUE(running.Publish(kInstallerWindowClass, u"Kestrel Meet Installer", false, inbox.Handler()));
    // This test stands for the running installer: it holds the instance lock.
    const std::string lockPath = runtime_ + "/installer-instance.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file description, so the installer's own open of the same file
    // meets a held lock. LOCK_NB makes the test fail rather than hang if the lock is taken.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(RunInstall({}), 0);
    const auto got = inbox.WaitFor(installer_message::activate);
    // Closed before the assertion, which would return and leave the descriptor open.
    close(lock);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->wParam, 0u);
    EXPECT_EQ(got->lParam, 0);
}

TEST_F(InstallerWindowsEndToEnd, SilentConferenceRunReportsItsErrorToTheOwner) {
    Inbox inbox;
    cross_window::PublishedWindow owner;
    ASSERT_TRUE(owner.Publish(u"OwnerWindowClass", u"Meeting", true, inbox.Handler()));
    // No package beside the installer: the run fails.
    EXPECT_EQ(RunInstall({"/silent", "--conf.mode=silent", "--ipc_wnd=" + std::to_string(owner.Handle())}), 0);
    const auto failure = inbox.WaitFor(cross_window::kCopyData);
    ASSERT_TRUE(failure);
    std::vector<cross_window::Delivered> copies;
    // The message waited for is the first copy, which may be a progress report, so all copies are
    // gathered in arrival order to look at the last.
    for (const auto& d : inbox.Items()) {
        if (d.message == cross_window::kCopyData) copies.push_back(d);
    }
    ASSERT_FALSE(copies.empty());
    const auto& last = copies.back();
    EXPECT_EQ(last.copyCode, owner_copy_data::error);
    // Le32 gives 0 for short data, so the size is checked apart from the value.
    ASSERT_EQ(last.data.size(), 4u);
    EXPECT_NE(Le32(last.data), 0u);
    for (const auto& d : copies) {
        if (d.copyCode == owner_copy_data::progress) {
            ASSERT_EQ(d.data.size(), 4u);
            EXPECT_LE(Le32(d.data), 100u);
        }
        EXPECT_NE(d.wParam, 0u);  // the installer's own window
    }
    // The installer withdrew its window when it ended.
    EXPECT_EQ(cross_window::FindWindow(kInstallerWindowClass), 0u);
}

TEST_F(InstallerWindowsEndToEnd, HelperRunsReportToTheInstallerThatAsked) {
    Inbox inbox;
    cross_window::PublishedWindow asking;
    ASSERT_TRUE(asking.Publish(kInstallerWindowClass, u"Kestrel Meet Installer", false, inbox.Handler()));
    // The firewall helper (elevated) adds the rules and reports success (2034, wParam 1).
    const std::string bin = base_ + "/bin";
    mkdir(bin.c_str(), 0755);
    EXPECT_EQ(RunInstall({"/addfwexception", "--bin_home=" + bin}, {"VANTOR_INSTALL_ELEVATED=1"}), 0);
    const auto firewall = inbox.WaitFor(installer_message::add_fw_complete);
    ASSERT_TRUE(firewall);
    EXPECT_EQ(firewall->wParam, 1u);
    // The service helper has no screen-share library here: it reports failure (2044, wParam 0).
    EXPECT_EQ(RunInstall({"/installservice", "--bin_home=" + bin}), 0);
    const auto service = inbox.WaitFor(installer_message::install_service_complete);
    ASSERT_TRUE(service);
    // The helper's exit status was 0 in this case as well, so wParam is what tells the installer
    // that the service was not set up.
    EXPECT_EQ(service->wParam, 0u);
}

// The helpers report to an installer shown with the install or the upgrade
// title (an upgrade also starts the firewall helper), the install title
// first; a window of another run's title is not the one that asked.
TEST_F(InstallerWindowsEndToEnd, HelperReportsFindAnUpgradingInstallerToo) {
    struct row {
        const char* name;
        std::vector<std::u16string> titles;  // published in this order
        size_t receiver;                     // the index that gets the report
    };
    // In "install_first" the update window is published first, yet the report goes to index 1: the
    // order of the titles decides, not the order of publishing.
    const row rows[] = {
        {"upgrade_only", {u"Kestrel Meet Update"}, 0},
        {"not_the_uninstaller", {u"Kestrel Meet Uninstaller", u"Kestrel Meet Update"}, 1},
        {"install_first", {u"Kestrel Meet Update", u"Kestrel Meet Installer"}, 1},
    };
    const std::string bin = base_ + "/bin";
    mkdir(bin.c_str(), 0755);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Handlers keep the address of their inbox, and a mutex can't be moved, so the inboxes
        // live on the heap while the vector grows. Declared before the windows, they are destroyed
        // after them at the end of each row.
        std::vector<std::unique_ptr<Inbox>> inboxes;
        std::vector<std::unique_ptr<cross_window::PublishedWindow>> windows;
        for (const auto& title : r.titles) {
            inboxes.push_back(std::make_unique<Inbox>());
            windows.push_back(std::make_unique<cross_window::PublishedWindow>());
            ASSERT_TRUE(windows.back()->Publish(kInstallerWindowClass, title, false, inboxes.back()->Handler()));
        }
        EXPECT_EQ(RunInstall({"/addfwexception", "--bin_home=" + bin}, {"VANTOR_INSTALL_ELEVATED=1"}), 0);
        const auto report = inboxes[r.receiver]->WaitFor(installer_message::add_fw_complete);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->wParam, 1u);
        // One report only: the other windows got nothing.
        for (size_t i = 0; i < inboxes.size(); ++i) {
            if (i != r.receiver) {
                EXPECT_TRUE(inboxes[i]->Items().empty()) << i;
            }
        }
    }
}
