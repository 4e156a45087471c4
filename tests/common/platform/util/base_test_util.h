// Helpers shared by the base-runtime tests.
#pragma once

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "tests/support/own_threads.h"

namespace base_test {

// A message that runs a function and counts its own destruction.
class probe_msg : public kpl::msg_it {
public:
    explicit probe_msg(std::function<void()> fn = {}, std::atomic<int>* gone = nullptr, uint32_t w = 1)
        : msg_it(100), fn_(std::move(fn)), gone_(gone) {
        weight = w;
    }
    ~probe_msg() override {
        if (gone_) ++*gone_;
    }
    void on_message() override {
        if (fn_) fn_();
    }
    void on_expired() override { ++expired; }
    int expired = 0;

private:
    std::function<void()> fn_;
    std::atomic<int>* gone_;
};

// Waits (without a time limit of its own; ctest has one) until pred holds.
inline void wait_until(const std::function<bool()>& pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The names of this process's threads, from /proc/self/task/*/comm.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const test_support::own_thread_t& t : test_support::own_threads()) names.push_back(t.name);
    return names;
}

inline int threads_named(const std::string& name) {
    int n = 0;
    for (auto& s : thread_names()) n += s == name;
    return n;
}

}  // namespace base_test
