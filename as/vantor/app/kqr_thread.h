// The utility library's plain thread: a named thread that runs one member
// routine of an object, can be sent thread messages, and is joined with a
// limit of 120000 ms. Separate from the base runtime's threads with queues.
//
// A process-wide table records the names and ids of up to 4 running threads
// (what debugging tools of the system read); further threads run unrecorded.
#pragma once

#include "compat/kernel/thread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class thread_data_base {
public:
    virtual ~thread_data_base() = default;
    virtual void Run() = 0;

    uint32_t id = 0;
    std::string name;
};

template <class T>
class thread_data final : public thread_data_base {
public:
    using routine = int32_t (T::*)(int32_t);
    thread_data(T* object, routine fn, int32_t arg) : object_(object), fn_(fn), arg_(arg) {}
    void Run() override { (object_->*fn_)(arg_); }  // the routine's result is not used

private:
    T* object_;
    routine fn_;
    int32_t arg_;
};

class kqr_thread {
public:
    static constexpr uint32_t join_limit_ms = 120000;

    template <class T>
    kqr_thread(T* object, int32_t (T::*routine)(int32_t), int32_t arg)
        : data_(std::make_shared<thread_data<T>>(object, routine, arg)) {}
    ~kqr_thread();
    kqr_thread(const kqr_thread&) = delete;
    kqr_thread& operator=(const kqr_thread&) = delete;

    // Starts the routine on a new thread called `name`; false when no thread
    // could be made (nothing else changes then).
    bool start(std::string_view name);
    // 1 without a started thread. Otherwise waits up to 120000 ms: 0 when the
    // routine returned; on time-out the thread is given up (see
    // compat::thread::terminate: it cannot be killed safely, so it is left to
    // end by itself), its id is recorded as the last terminated one, and 1
    // is the result.
    uint32_t join();
    // The thread object, or null before start / after close.
    compat::thread* native_handle();
    uint32_t thread_id() const { return data_ ? data_->id : 0; }
    // Posts a thread message to the thread's queue (compat::win); false
    // before start or when the thread has no queue.
    bool post_message(uint32_t message, uintptr_t wparam, intptr_t lparam);
    // Closes the handle, clears the thread's table entry and drops the data.
    void close();

    static uint32_t processor_count();

private:
    std::shared_ptr<thread_data_base> data_;
    compat::thread thread_;
};

// The start routine of every kqr_thread: runs the bound routine on the new
// thread (its result is not used; the thread then ends with exit code 0).
void kqr_thread_entry(thread_data_base& data);

// The id of the last thread that join() had to give up (0 when none).
uint32_t kqr_last_terminated_thread();

// The table of running threads: {name, id} of the entries in use.
struct kqr_thread_entry_info {
    std::string name;
    uint32_t id;
};
std::vector<kqr_thread_entry_info> kqr_thread_table();
