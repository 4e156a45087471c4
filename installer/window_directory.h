// Windows of other processes: a top-level window that other programs of this
// user may find and message is published as an AF_UNIX datagram socket in the
// private folder <runtime>/windows, with a record beside it naming its class,
// title, process and visibility. Finding a window reads the records; sending
// writes one datagram to its socket. Both ends check the other's user: a
// sender only writes to sockets it owns, a receiver drops datagrams whose
// credentials (SCM_CREDENTIALS) name another user.
//
// Messages carry the message number, wParam and lParam; WM_COPYDATA also
// carries dwData and a copy of the data. Delivery is a post: the sender does
// not wait for the receiver.
#pragma once

#include "compat/kernel/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cross_window {

inline constexpr uint32_t kCopyData = 0x004A;  // WM_COPYDATA
inline constexpr uint32_t kClose = 0x0010;     // WM_CLOSE
inline constexpr uint32_t kQueryEndSession = 0x0011;  // WM_QUERYENDSESSION
inline constexpr size_t kMaxCopyData = 60 * 1024;
inline constexpr size_t kHeaderSize = 40;

struct WindowRecord {
    uint64_t handle = 0;
    std::u16string className;
    std::u16string title;
    uint32_t pid = 0;
    bool visible = false;
};

struct Delivered {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint64_t copyCode = 0;  // dwData of WM_COPYDATA
    std::vector<uint8_t> data;
    uint32_t senderPid = 0;
};

// <runtime>/windows, created private; "" when it cannot be had.
std::string DirectoryPath();
// The published windows of running processes of this user, in handle order
// (records of ended processes are removed on the way).
std::vector<WindowRecord> ListWindows();
// The first window of the class (compared without regard to case) and, when
// given, the title; 0 when there is none.
uint64_t FindWindow(std::u16string_view className, const std::u16string* title = nullptr);
// False when the window is not published, is not this user's, or does not
// take the datagram now.
bool PostWindowMessage(uint64_t handle, uint32_t message, uint64_t wParam, int64_t lParam);
// WM_COPYDATA with wParam = the sending window; at most kMaxCopyData bytes.
bool SendCopyData(uint64_t handle, uint64_t sourceWindow, uint64_t code, std::span<const uint8_t> data);

// The datagram's layout (little-endian): "KTXW", message u32, wParam u64,
// lParam i64, dwData u64, data length u32, reserved u32, data.
std::vector<uint8_t> EncodeDatagram(uint32_t message, uint64_t wParam, int64_t lParam, uint64_t code,
                                    std::span<const uint8_t> data);
// Nothing for a datagram that is short, unmarked or whose length disagrees.
std::optional<Delivered> DecodeDatagram(std::span<const uint8_t> datagram);

// A window published for other processes. Created, published and destroyed
// by one thread; the handler runs on the object's own receiver thread (it
// should only post to the window's queue).
class PublishedWindow {
public:
    using Handler = std::function<void(const Delivered&)>;

    PublishedWindow() = default;
    // Withdraws the window: stops the receiver, removes socket and record.
    ~PublishedWindow();
    PublishedWindow(const PublishedWindow&) = delete;
    PublishedWindow& operator=(const PublishedWindow&) = delete;

    bool Publish(std::u16string_view className, std::u16string_view title, bool visible, Handler handler);
    uint64_t Handle() const { return handle_; }
    // Datagrams dropped because they came from another user or were malformed.
    uint32_t Refused() const { return refused_.load(std::memory_order_acquire); }

private:
    void Receive();

    uint64_t handle_ = 0;
    std::string socketPath_;
    std::string recordPath_;
    compat::unique_fd socket_;
    compat::unique_fd stop_;
    Handler handler_;
    std::thread receiver_;
    std::atomic<uint32_t> refused_{0};
};

}  // namespace cross_window
