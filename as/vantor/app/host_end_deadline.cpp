#include "as/vantor/app/host_end_deadline.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {
std::atomic<bool> g_armed{false};
std::atomic<bool> g_disarmed{false};
}  // namespace

void host_end_deadline_arm(uint32_t ms) {
    if (g_armed.exchange(true, std::memory_order_acq_rel)) return;
    // Detached, touching only these atomics: it may outlive everything else
    // in the process while the orderly end runs.
    std::thread([ms] {
        // Named by the kernel alone: the run time's naming keeps a
        // thread-local record, whose exit registration a thread still
        // sleeping at process exit would leave behind.
        ::prctl(PR_SET_NAME, "vantor.deadline", 0, 0, 0);
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
        if (g_disarmed.load(std::memory_order_acquire)) return;
        static const char line[] = "vantor: told to end, but the orderly end did not finish in time; ending now\n";
        (void)!::write(2, line, sizeof line - 1);
        // Straight to the kernel: nothing of the process runs any more (a
        // sanitizer's end-of-process reports included).
        ::syscall(SYS_exit_group, exit_forced_end);
    }).detach();
}

void host_end_deadline_disarm() { g_disarmed.store(true, std::memory_order_release); }
