// The threads of this test process as the kernel lists them
// (/proc/self/task), for tests that look at a named thread's counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct own_thread_t {
    std::string dir;   // "/proc/self/task/<tid>"
    std::string name;  // its comm (the first 15 bytes of the name it was given)
};

std::vector<own_thread_t> own_threads();

// Nanoseconds on a CPU of this process's threads named `name`, from their
// schedstat.
uint64_t cpu_ns_of_threads(const std::string& name);

// Nanoseconds on a CPU of the threads named `name` while the caller sleeps
// for `ms` milliseconds.
uint64_t cpu_ns_of_threads_during(const std::string& name, uint32_t ms);

}  // namespace test_support
