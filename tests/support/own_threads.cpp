/*
 * Lists this process's threads from /proc and adds up the CPU time of those that share a name.
 */
#include "tests/support/own_threads.h"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace test_support {

std::vector<own_thread_t> own_threads() {
    std::vector<own_thread_t> threads;
    DIR* d = opendir("/proc/self/task");
    if (!d) return threads;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        own_thread_t t;
        t.dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(t.dir + "/comm");
        std::getline(comm, t.name);
        threads.push_back(std::move(t));
    }
    closedir(d);
    return threads;
}

uint64_t cpu_ns_of_threads(const std::string& name) {
    uint64_t ns = 0;
    for (const own_thread_t& t : own_threads()) {
        if (t.name != name) continue;
        std::string first;
        // The first schedstat field is the time spent on a CPU. If the thread has ended since the
        // listing, first stays empty and counts as 0.
        std::ifstream(t.dir + "/schedstat") >> first;
        ns += std::strtoull(first.c_str(), nullptr, 10);
    }
    return ns;
}

uint64_t cpu_ns_of_threads_during(const std::string& name, uint32_t ms) {
    const uint64_t before = cpu_ns_of_threads(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Both sums need the same threads: one that ends during the sleep takes its whole time out of
    // the second sum.
    return cpu_ns_of_threads(name) - before;
}

}  // namespace test_support
