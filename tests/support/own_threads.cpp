#include "tests/support/own_threads.h"

#include <dirent.h>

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

}  // namespace test_support
