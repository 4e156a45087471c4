/*
 * Publishes windows to other processes of the same user as pairs of files in one directory, a
 * datagram socket and a text record, and lets those processes list, find and message them. A
 * handle is the owner's pid shifted left by 16 bits plus a counter and names both files, so a
 * sender needs only the handle. Senders encode a fixed header plus data and send it as one
 * datagram; the receiver thread of PublishedWindow checks it, decodes it and calls the handler.
 * Publishing binds the socket before the record appears, and withdrawing removes the record before
 * the socket.
 */
#include "installer/window_directory.h"

#include "compat/paths/paths.h"
#include "installer/std_string.h"
#include "installer/text_helpers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cross_window {

namespace {

constexpr uint32_t kMagic = 0x5758544B;  // "KTXW"
constexpr size_t kMaxRecord = 4096;

std::atomic<uint32_t> g_nextWindow{1};

// Writes the lowest byte first whatever the machine's byte order: kMagic goes out as 4B 54 58 57.
void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check, so the caller must know that at + bytes lies within the span;
// DecodeDatagram checks the header size first.
uint64_t GetLe(std::span<const uint8_t> in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

std::string SocketPath(const std::string& dir, uint64_t handle) { return dir + "/" + std::to_string(handle) + ".sock"; }
std::string RecordPath(const std::string& dir, uint64_t handle) { return dir + "/" + std::to_string(handle) + ".window"; }

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that a zero byte from the memset remains to end
    // it.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The window's socket exists, is a socket and belongs to us.
bool OwnSocket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists but
// may not be signalled. Pid 0 is ruled out because kill would take it for the caller's own process
// group.
bool ProcessAlive(uint32_t pid) { return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::optional<WindowRecord> ReadRecord(const std::string& dir, uint64_t handle) {
    const std::string path = RecordPath(dir, handle);
    compat::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, so the file that is read is the one that was checked.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
    std::string text(kMaxRecord, '\0');
    const ssize_t n = read(fd.get(), text.data(), text.size());
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<size_t>(n));
    WindowRecord record;
    record.handle = handle;
    bool havePid = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            if (key == "class") record.className = FromUtf8(value);
            if (key == "title") record.title = FromUtf8(value);
            if (key == "visible") record.visible = value == "1";
            // The digit check keeps stoul from throwing on other text, and ten digits are enough
            // for the largest 32-bit value, 4294967295.
            if (key == "pid" && !value.empty() && value.size() <= 10 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                record.pid = static_cast<uint32_t>(std::stoul(std::string(value)));
                havePid = true;
            }
        }
        start = end + 1;
    }
    // The handle names its process; a record claiming another one is not believed.
    if (!havePid || record.pid != static_cast<uint32_t>(handle >> 16)) return std::nullopt;
    return record;
}

bool ParseHandle(std::string_view name, uint64_t& handle) {
    constexpr std::string_view suffix = ".window";
    // A record still being written ends in .window.tmp and is therefore passed over.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    // Nineteen nines are still below 2^64, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 19) return false;
    handle = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        handle = handle * 10 + static_cast<uint64_t>(c - '0');
    }
    return handle != 0;
}

bool SendDatagram(uint64_t handle, const std::vector<uint8_t>& datagram) {
    const std::string dir = DirectoryPath();
    if (dir.empty() || handle == 0) return false;
    const std::string path = SocketPath(dir, handle);
    if (!OwnSocket(path)) return false;
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    compat::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // With MSG_DONTWAIT a full receive queue fails the call instead of blocking the sender.
    const ssize_t n = sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace

std::string DirectoryPath() {
    const std::string runtime = compat::runtime_folder();
    if (runtime.empty()) return {};
    return compat::private_folder(runtime, "windows");
}

std::vector<WindowRecord> ListWindows() {
    std::vector<WindowRecord> out;
    const std::string dir = DirectoryPath();
    if (dir.empty()) return out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    // Only the handles are gathered while the directory is open; the loop below may delete
    // entries.
    std::vector<uint64_t> handles;
    while (dirent* e = readdir(d)) {
        uint64_t handle = 0;
        if (ParseHandle(e->d_name, handle)) handles.push_back(handle);
    }
    closedir(d);
    // The pid is in the high bits, so this orders by process and then by counter, whatever order
    // readdir gave.
    std::sort(handles.begin(), handles.end());
    for (uint64_t handle : handles) {
        std::optional<WindowRecord> record = ReadRecord(dir, handle);
        if (!record) continue;
        if (!ProcessAlive(record->pid)) {
            // A process that ended without withdrawing its window.
            unlink(SocketPath(dir, handle).c_str());
            unlink(RecordPath(dir, handle).c_str());
            continue;
        }
        // The process runs but the socket is absent or not ours, so nothing could be sent; the
        // window is left out and its files are kept.
        if (!OwnSocket(SocketPath(dir, handle))) continue;
        out.push_back(std::move(*record));
    }
    return out;
}

// Reads the directory anew on each call; the lowest matching handle wins, and the title must match
// exactly, case included.
uint64_t FindWindow(std::u16string_view className, const std::u16string* title) {
    for (const WindowRecord& w : ListWindows()) {
        if (!TextEqualsNoCase(w.className, className)) continue;
        if (title != nullptr && w.title != *title) continue;
        return w.handle;
    }
    return 0;
}

std::vector<uint8_t> EncodeDatagram(uint32_t message, uint64_t wParam, int64_t lParam, uint64_t code,
                                    std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + data.size());
    PutLe(out, kMagic, 4);
    PutLe(out, message, 4);
    PutLe(out, wParam, 8);
    PutLe(out, static_cast<uint64_t>(lParam), 8);
    PutLe(out, code, 8);
    PutLe(out, data.size(), 4);
    PutLe(out, 0, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Delivered> DecodeDatagram(std::span<const uint8_t> d) {
    // The size test comes first: the reads at fixed offsets and the subtraction below rely on at
    // least kHeaderSize bytes.
    if (d.size() < kHeaderSize || GetLe(d, 0, 4) != kMagic) return std::nullopt;
    const uint64_t length = GetLe(d, 32, 4);
    if (length != d.size() - kHeaderSize || length > kMaxCopyData) return std::nullopt;
    Delivered out;
    out.message = static_cast<uint32_t>(GetLe(d, 4, 4));
    out.wParam = GetLe(d, 8, 8);
    out.lParam = static_cast<int64_t>(GetLe(d, 16, 8));
    out.copyCode = GetLe(d, 24, 8);
    if (out.message != kCopyData && length != 0) return std::nullopt;
    out.data.assign(d.begin() + static_cast<std::ptrdiff_t>(kHeaderSize), d.end());
    return out;
}

bool PostWindowMessage(uint64_t handle, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (message == kCopyData) return false;  // needs its data: SendCopyData
    return SendDatagram(handle, EncodeDatagram(message, wParam, lParam, 0, {}));
}

bool SendCopyData(uint64_t handle, uint64_t sourceWindow, uint64_t code, std::span<const uint8_t> data) {
    if (data.size() > kMaxCopyData) return false;
    return SendDatagram(handle, EncodeDatagram(kCopyData, sourceWindow, 0, code, data));
}

// ---- PublishedWindow ----

bool PublishedWindow::Publish(std::u16string_view className, std::u16string_view title, bool visible,
                              Handler handler) {
    // A nonzero handle_ marks a published object, so each object publishes at most one window.
    if (handle_ != 0 || !handler) return false;
    // The record has one field per line; a newline in a name would let its remainder be read as
    // another field, such as pid.
    if (className.find(u'\n') != std::u16string_view::npos || title.find(u'\n') != std::u16string_view::npos) {
        return false;
    }
    const std::string dir = DirectoryPath();
    if (dir.empty()) return false;
    // Only 16 bits are left for the counter beneath the pid. Pid 1234 with counter 3 gives
    // 80871427, which ReadRecord shifts back to 1234; a counter of 65536 masks to 0 and becomes 1.
    const uint32_t n = g_nextWindow.fetch_add(1) & 0xffffu;
    const uint64_t handle = (static_cast<uint64_t>(getpid()) << 16) | (n == 0 ? 1u : n);
    const std::string socketPath = SocketPath(dir, handle);
    const std::string recordPath = RecordPath(dir, handle);
    sockaddr_un addr{};
    if (!FillAddress(socketPath, addr)) return false;

    compat::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int on = 1;
    // Set before bind, so that no datagram can be queued without its sender's credentials.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
    unlink(socketPath.c_str());  // left by an ended process that had our pid
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    chmod(socketPath.c_str(), 0600);

    const std::string record = "class=" + ToUtf8(className) + "\ntitle=" + ToUtf8(title) +
                               "\npid=" + std::to_string(getpid()) + "\nvisible=" + (visible ? "1" : "0") + "\n";
    // Written aside and renamed into place, so that ListWindows sees a whole record or none.
    const std::string temporary = recordPath + ".tmp";
    {
        compat::unique_fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() || write(out.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            unlink(temporary.c_str());
            unlink(socketPath.c_str());
            return false;
        }
    }
    if (rename(temporary.c_str(), recordPath.c_str()) != 0) {
        unlink(temporary.c_str());
        unlink(socketPath.c_str());
        return false;
    }
    // From here the window can already be found, so a failure has to take both files away again.
    stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid()) {
        unlink(recordPath.c_str());
        unlink(socketPath.c_str());
        return false;
    }
    // Receive reads the socket, the eventfd and the handler from the members, so they are in place
    // before the thread starts. Datagrams sent since the bind wait in the socket's queue.
    socket_ = std::move(fd);
    handler_ = std::move(handler);
    handle_ = handle;
    socketPath_ = socketPath;
    recordPath_ = recordPath;
    receiver_ = std::thread([this] { Receive(); });
    return true;
}

PublishedWindow::~PublishedWindow() {
    if (handle_ == 0) return;
    // The record goes first, so that nobody finds a window that no longer answers.
    unlink(recordPath_.c_str());
    const uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) != sizeof one) {
        // The eventfd cannot be full here; the receiver also ends on a closed socket.
    }
    // Waits for a running handler to return, so the destructor must not run on the receiver
    // thread, and the handler must not wait for the destroying thread.
    if (receiver_.joinable()) receiver_.join();
    unlink(socketPath_.c_str());
}

void PublishedWindow::Receive() {
    // One byte more than the largest valid datagram (40 + 61440), so that an oversized one is seen
    // as such and not cut to a valid size.
    std::vector<uint8_t> buffer(kHeaderSize + kMaxCopyData + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop signal is tested first: datagrams still queued at that time are dropped unread.
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        iovec iov{buffer.data(), buffer.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket_.get(), &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) continue;
        const ucred* cred = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
            }
        }
        std::optional<Delivered> d;
        if (cred != nullptr && cred->uid == geteuid() && (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0) {
            d = DecodeDatagram(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        }
        if (!d) {
            refused_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        d->senderPid = static_cast<uint32_t>(cred->pid);
        handler_(*d);
    }
}

}  // namespace cross_window
