/*
 * Joins two network namespaces by a TUN device in each and a thread that carries IPv4 packets
 * between them with scripted loss, rate limit, delay and jitter. The constructor starts relay()
 * only after setup() has built everything; relay() judges a packet by the script of the side that
 * sent it and writes it to the other side's device when it is due. Scripts and counters may be
 * used while it runs, since lock_ guards both. Switching namespaces affects the calling thread
 * alone, so each successful enter() needs its leave().
 */
#include "tests/tp/packet/impaired_link_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "tests/support/child_process.h"

namespace packet_test {

namespace {

// Both sides can use one name, since interface names are separate in each namespace.
constexpr const char* k_device = "vq0";

// The steady clock keeps due times valid when the wall clock is changed.
uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// On failure why is replaced by the command and its error output; on success it keeps its old
// content.
bool run_ip(const std::vector<std::string>& args, std::string& why) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options o;
    o.capture_err = true;
    const test_support::run_result r = test_support::run_program(argv, o);
    if (r.status == 0) return true;
    why = "ip";
    for (const std::string& a : args) why += " " + a;
    why += ": " + r.err;
    return false;
}

}  // namespace

impaired_link_t::impaired_link_t(uint32_t seed) : rng_(seed) {
    // The process id keeps test processes running at the same time from colliding over namespace
    // names.
    const std::string tag = std::to_string(getpid());
    names_[0] = "vqa" + tag;
    names_[1] = "vqb" + tag;
    ok_ = setup();
    if (ok_) thread_ = std::thread([this] { relay(); });
}

impaired_link_t::~impaired_link_t() {
    // Set before the wake-up, because the relay may sleep in poll without a timeout and must find
    // the flag once it is awake.
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    // The descriptors may be closed only after the join; the relay could otherwise read one that
    // is closed or already reused.
    if (thread_.joinable()) thread_.join();
    for (int& fd : tun_)
        if (fd >= 0) close(fd), fd = -1;
    if (wake_ >= 0) close(wake_);
    std::string ignored;
    // Runs after a failed setup too, when a namespace may not exist, so errors are ignored.
    for (const std::string& n : names_) run_ip({"netns", "del", n}, ignored);
}

// Returns a descriptor of the namespace the thread came from, which the caller must hand to
// leave(); on -1 the thread hasn't moved and there is nothing to undo.
int impaired_link_t::enter(int side) {
    const int previous = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + names_[side]).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = previous >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!entered) {
        if (previous >= 0) close(previous);
        return -1;
    }
    return previous;
}

void impaired_link_t::leave(int previous) {
    if (previous < 0) return;
    (void)setns(previous, CLONE_NEWNET);
    close(previous);
}

bool impaired_link_t::setup() {
    if (geteuid() != 0) {
        why_ = "network namespaces need root";
        return false;
    }
    for (const std::string& n : names_)
        if (!run_ip({"netns", "add", n}, why_)) return false;
    for (int side = 0; side < 2; ++side) {
        const int previous = enter(side);
        if (previous < 0) {
            why_ = "cannot enter " + names_[side];
            return false;
        }
        // Opened and attached while inside the namespace, so the device belongs there; the
        // descriptor goes on working after leave().
        tun_[side] = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq ifr{};
        // Without the packet information header a read begins at the IP header, which relay()
        // relies on for its version check.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, k_device, IFNAMSIZ - 1);
        const bool made = tun_[side] >= 0 && ioctl(tun_[side], TUNSETIFF, &ifr) == 0;
        leave(previous);
        if (!made) {
            why_ = "no TUN device: " + std::string(std::strerror(errno));
            return false;
        }
        const std::string& n = names_[side];
        if (!run_ip({"-n", n, "link", "set", "lo", "up"}, why_) ||
            !run_ip({"-n", n, "addr", "add", address[side], "peer", address[1 - side], "dev", k_device}, why_) ||
            !run_ip({"-n", n, "link", "set", k_device, "txqueuelen", "10000", "up"}, why_))
            return false;
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_ >= 0;
}

// Takes effect from the next packet read from this side; packets already waiting keep their due
// times.
void impaired_link_t::set_script(int side, const link_script_t& script) {
    std::lock_guard<std::mutex> g(lock_);
    script_[side] = script;
}

link_counts_t impaired_link_t::counts(int side) {
    std::lock_guard<std::mutex> g(lock_);
    return counts_[side];
}

int impaired_link_t::open_udp(int side, uint16_t port) {
    if (!ok_) return -1;
    const int previous = enter(side);
    if (previous < 0) return -1;
    // A socket stays in the namespace it was created in, so the bind can follow after leave() and
    // still finds that side's address. The caller owns the returned descriptor.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    leave(previous);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address[side], &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void impaired_link_t::relay() {
    // Packets waiting to leave, by due time, for each direction.
    std::multimap<uint64_t, std::vector<uint8_t>> waiting[2];
    // When the rate-limited line of each direction has sent its last accepted packet.
    uint64_t next_free[2] = {0, 0};
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        const uint64_t t = now_us();
        int timeout = -1;
        for (const auto& w : waiting)
            if (!w.empty()) {
                const uint64_t due = w.begin()->first;
                // Rounded up to whole milliseconds: 300 us gives 1. Rounding down would give 0 and
                // make the loop spin until the packet is due.
                const int ms = due <= t ? 0 : static_cast<int>((due - t + 999) / 1000);
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        pollfd p[3] = {{tun_[0], POLLIN, 0}, {tun_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 3, timeout) < 0 && errno != EINTR) break;
        if (p[2].revents) break;
        for (int side = 0; side < 2; ++side) {
            if (!(p[side].revents & POLLIN)) continue;
            // The device is non-blocking, so this drains it until a read finds nothing.
            for (;;) {
                const ssize_t n = read(tun_[side], buffer.data(), buffer.size());
                if (n <= 0) break;
                if ((buffer[0] >> 4) != 4) continue;  // IPv4 only (the devices' own IPv6 chatter stays out)
                const uint64_t arrival = now_us();
                std::lock_guard<std::mutex> g(lock_);
                const link_script_t& s = script_[side];
                // Loss is decided before the rate limit, so a lost packet takes up no line time.
                if (s.loss > 0 && chance(rng_) < s.loss) {
                    ++counts_[side].dropped;
                    continue;
                }
                uint64_t leave_at = arrival;
                if (s.rate_kbps) {
                    const uint64_t start = std::max(arrival, next_free[side]);
                    // Bits * 1000 / kbps is the sending time in microseconds: 1200 bytes at 1000
                    // kbps take 9600. With queue_ms at 20, a burst of three such packets ends at
                    // 9600, 19200 and 28800, so the third exceeds 20000 and overflows without
                    // moving next_free.
                    const uint64_t done = start + uint64_t(n) * 8 * 1000 / s.rate_kbps;
                    if (done - arrival > uint64_t(s.queue_ms) * 1000) {
                        ++counts_[side].overflow;
                        continue;
                    }
                    next_free[side] = done;
                    leave_at = done;
                }
                // Delay and jitter come after the queue check and don't count towards its limit.
                // Jitter is drawn per packet, so a later packet can overtake an earlier one.
                uint64_t extra = uint64_t(s.delay_ms) * 1000;
                if (s.jitter_ms) extra += static_cast<uint64_t>(chance(rng_) * s.jitter_ms * 1000);
                ++counts_[side].carried;
                waiting[side].emplace(leave_at + extra, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        // Read again so that packets that fell due during the reads, including those without
        // delay, leave in this round.
        const uint64_t after = now_us();
        for (int side = 0; side < 2; ++side) {
            auto& w = waiting[side];
            while (!w.empty() && w.begin()->first <= after) {
                (void)!write(tun_[1 - side], w.begin()->second.data(), w.begin()->second.size());
                w.erase(w.begin());
            }
        }
    }
}

}  // namespace packet_test
