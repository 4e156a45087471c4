// Waiting out stand-in meeting clients that an earlier test left behind.
//
// The installer looks for the client among all of the user's processes, so a
// stand-in started by a test (or by the installer under test) that is still
// exiting when the next test begins would be seen by it. Tests that need "no
// client runs" wait for that first, in real time and bounded.
#pragma once

#include "installer/process_tools.h"

#include <string>
#include <unistd.h>

namespace test_support {

// The running stand-in clients, as "pid name" lines; "" when none runs. Matches the
// way the installer recognises the client (program name or short name).
inline std::string RunningClients() {
    std::string found;
    for (const RunningProcess& p : ListOwnProcesses()) {
        const std::string base = p.exe.substr(p.exe.find_last_of('/') + 1);
        if (base == "KestrelMeet.exe" || p.comm == "KestrelMeet.exe") found += std::to_string(p.pid) + " " + p.comm + "\n";
    }
    return found;
}

// Waits up to `timeoutMs` until no stand-in client runs; the ones still running.
inline std::string WaitUntilNoClientRuns(int timeoutMs = 10000) {
    std::string running = RunningClients();
    for (int waited = 0; !running.empty() && waited < timeoutMs; waited += 10) {
        usleep(10 * 1000);
        running = RunningClients();
    }
    return running;
}

}  // namespace test_support
