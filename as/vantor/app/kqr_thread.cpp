/*
 * Runs a bound member routine on a named thread and tracks it from start to close. Starting holds
 * the new thread at a gate until its id, name and table entry are recorded; closing drops the
 * handle, the entry and the data. The table is shared process-wide under one lock. The bound
 * object is held by plain pointer, so it must outlive its routine.
 */
#include "as/vantor/app/kqr_thread.h"

#include "compat/kernel/clocked_wait.h"
#include "compat/window/queue.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct table_entry {
    char name[64] = {};
    uint32_t id = 0;  // 0: free
};

struct thread_table {
    std::mutex lock;
    table_entry entries[4];
};

thread_table& table() {
    static thread_table t;
    return t;
}

std::atomic<uint32_t> last_terminated{0};

// Holds a new thread back until its start is recorded (the system creates it
// suspended and resumes it then).
struct start_gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
};

}  // namespace

void kqr_thread_entry(thread_data_base& data) { data.Run(); }

kqr_thread::~kqr_thread() { close(); }

bool kqr_thread::start(std::string_view name) {
    // close() drops data_, so a closed object cannot be started again.
    if (!data_ || thread_.valid()) return false;
    auto gate = std::make_shared<start_gate>();
    // The lambda owns its own references to data and gate, so both outlive an early close() by the
    // owner.
    compat::thread t(
        [data = data_, gate] {
            {
                std::unique_lock guard(gate->lock);
                gate->opened.wait(guard, [&] { return gate->open; });
            }
            kqr_thread_entry(*data);
        },
        name);
    if (!t.valid()) return false;
    data_->id = t.id();
    data_->name = std::string(name);
    {
        thread_table& tt = table();
        std::lock_guard guard(tt.lock);
        for (auto& e : tt.entries) {
            if (e.id == 0) {
                // The table keeps at most 63 bytes of the name; data_->name has it in full.
                const std::size_t n = std::min(name.size(), sizeof e.name - 1);
                name.copy(e.name, n);
                e.name[n] = '\0';
                e.id = data_->id;
                break;
            }
        }
    }
    // Moved in before the gate opens, so the routine finds its handle already in place.
    thread_ = std::move(t);
    {
        // Setting the flag under the lock keeps the new thread from missing the notification
        // between its test and its sleep.
        std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    return true;
}

uint32_t kqr_thread::join() {
    if (!data_ || !thread_.valid()) return 1;
    // The limit runs on the process clock, so that a test clock can pass it.
    const uint32_t rc = compat::wait_one_on_process_clock(thread_, join_limit_ms);
    if (rc == compat::wait_object_0) {
        thread_.join();  // the routine has returned: only the thread's clean-up is left
        return 0;
    }
    if (rc == compat::wait_timeout) {
        last_terminated = data_->id;
        thread_.terminate(1);
    }
    // A time-out and a failed wait both end here, but only the time-out records the id.
    return 1;
}

compat::thread* kqr_thread::native_handle() { return thread_.valid() ? &thread_ : nullptr; }

bool kqr_thread::post_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (!data_ || data_->id == 0) return false;
    return compat::win::post_thread_message(data_->id, message, wparam, lparam);
}

void kqr_thread::close() {
    if (thread_.valid()) {
        // An owner that did not join leaves the thread running on its own.
        if (!thread_.finished()) thread_.terminate(0);
        thread_ = compat::thread();
    }
    // Must precede data_.reset(), since the entry is found by the id. Until then the entry stays,
    // even if the routine has returned.
    if (data_ && data_->id != 0) {
        thread_table& tt = table();
        std::lock_guard guard(tt.lock);
        for (auto& e : tt.entries) {
            if (e.id == data_->id) {
                e = table_entry{};
                break;
            }
        }
    }
    data_.reset();
}

uint32_t kqr_thread::processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

uint32_t kqr_last_terminated_thread() { return last_terminated.load(); }

std::vector<kqr_thread_entry_info> kqr_thread_table() {
    std::vector<kqr_thread_entry_info> out;
    thread_table& tt = table();
    std::lock_guard guard(tt.lock);
    for (const auto& e : tt.entries) {
        if (e.id != 0) out.push_back({e.name, e.id});
    }
    return out;
}
