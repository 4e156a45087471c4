#include "tests/support/own_threads.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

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
        std::ifstream(t.dir + "/schedstat") >> first;
        ns += std::strtoull(first.c_str(), nullptr, 10);
    }
    return ns;
}

}  // namespace test_support
