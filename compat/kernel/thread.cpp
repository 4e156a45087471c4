// Threads on pthreads. The object and the running thread share one state
// record, so the thread can outlive a detached (terminated) object and the
// object stays waitable after the thread is gone. The thread raises the
// record's eventfd level when its routine has returned: that is the thread
// handle's signalled state.
#include "compat/kernel/thread.h"

#include "compat/kernel/eventfd_level.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_map>

namespace compat {
namespace {

// A process-wide object that is never destroyed: threads that end during
// process exit may still reach it after static destructors have run.
template <typename T>
class never_destroyed {
public:
    never_destroyed() { ::new (static_cast<void*>(storage_)) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Full thread names by thread id.
struct name_table {
    std::mutex lock;
    std::unordered_map<uint32_t, std::string> names;
};

name_table& names() {
    static never_destroyed<name_table> table;
    return table.get();
}

// Drops the calling thread's entry when the thread ends, so a reused id does
// not inherit a stale name.
struct name_entry_guard {
    uint32_t id = 0;
    ~name_entry_guard() {
        if (id == 0) return;
        name_table& t = names();
        std::lock_guard guard(t.lock);
        t.names.erase(id);
    }
};
thread_local name_entry_guard t_name_entry;

// The kernel keeps 15 bytes of a name; cut there, but not inside a UTF-8
// sequence.
std::string kernel_name(std::string_view name) {
    constexpr std::size_t limit = 15;
    if (name.size() <= limit) return std::string(name);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace

uint32_t current_thread_id() {
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

void set_current_thread_name(std::string_view name) {
    const uint32_t id = current_thread_id();
    {
        name_table& t = names();
        std::lock_guard guard(t.lock);
        t.names[id] = std::string(name);
    }
    t_name_entry.id = id;
    pthread_setname_np(pthread_self(), kernel_name(name).c_str());
}

void set_current_kernel_thread_name(std::string_view short_name) {
    pthread_setname_np(pthread_self(), kernel_name(short_name).c_str());
}

std::string thread_name(uint32_t thread_id) {
    {
        name_table& t = names();
        std::lock_guard guard(t.lock);
        auto it = t.names.find(thread_id);
        if (it != t.names.end()) return it->second;
    }
    std::ifstream comm("/proc/self/task/" + std::to_string(thread_id) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) return name;
    return {};
}

void sleep_ms(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct thread::state {
    state(routine f, std::string_view n) : fn(std::move(f)), name(n), done(false) {}

    routine fn;
    std::string name;
    pthread_t handle{};
    std::mutex lock;
    std::condition_variable started_cv;
    bool started = false;     // the new thread has its id and name
    uint32_t id = 0;          // written before `started`, read after it
    bool finished = false;    // the routine has returned
    bool joinable = false;    // handle still to be joined or detached
    bool detached = false;    // given up by terminate()
    detail::eventfd_level done;
};

namespace {

void* thread_entry(void* arg) {
    // Take over the reference the creator handed us.
    std::shared_ptr<thread::state> s;
    {
        std::unique_ptr<std::shared_ptr<thread::state>> handed(static_cast<std::shared_ptr<thread::state>*>(arg));
        s = std::move(*handed);
    }
    set_current_thread_name(s->name);
    {
        std::lock_guard guard(s->lock);
        s->id = current_thread_id();
        s->started = true;
    }
    s->started_cv.notify_all();

    s->fn();
    s->fn = nullptr;  // release what the routine captured on its own thread

    std::lock_guard guard(s->lock);
    s->finished = true;
    s->done.set(true);
    return nullptr;
}

}  // namespace

thread::thread(routine fn, std::string_view name) {
    auto s = std::make_shared<state>(std::move(fn), name);
    if (!s->done.valid()) return;
    auto handed = std::make_unique<std::shared_ptr<state>>(s);
    if (pthread_create(&s->handle, nullptr, thread_entry, handed.get()) != 0) return;
    handed.release();  // the new thread owns it now
    std::unique_lock guard(s->lock);
    s->joinable = true;
    s->started_cv.wait(guard, [&] { return s->started; });
    guard.unlock();
    state_ = std::move(s);
}

thread::~thread() {
    if (!state_) return;
    bool join_it = false;
    {
        std::lock_guard guard(state_->lock);
        if (state_->joinable) {
            state_->joinable = false;
            join_it = true;
        }
    }
    if (!join_it) return;
    if (pthread_equal(state_->handle, pthread_self())) {
        pthread_detach(state_->handle);  // a thread cannot join itself
    } else {
        pthread_join(state_->handle, nullptr);
    }
}

thread::thread(thread&&) noexcept = default;

thread& thread::operator=(thread&& other) noexcept {
    if (this != &other) {
        thread old(std::move(*this));  // joins what we held
        state_ = std::move(other.state_);
    }
    return *this;
}

uint32_t thread::id() const { return state_ ? state_->id : 0; }

bool thread::finished() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->finished;
}

uint32_t thread::join(uint32_t timeout_ms) {
    if (!state_ || state_->id == current_thread_id()) return wait_failed;
    {
        std::lock_guard guard(state_->lock);
        if (state_->detached) return wait_failed;
        if (!state_->joinable) return wait_object_0;  // joined before
    }
    const uint32_t r = wait_one(*this, timeout_ms);
    if (r != wait_object_0) return r;
    bool join_it = false;
    {
        std::lock_guard guard(state_->lock);
        join_it = state_->joinable;
        state_->joinable = false;
    }
    // The routine has returned; this only waits for the thread's own clean-up.
    if (join_it) pthread_join(state_->handle, nullptr);
    return wait_object_0;
}

uint32_t thread::terminate(uint32_t exit_code) {
    if (!state_) return error_not_supported;
    std::lock_guard guard(state_->lock);
    if (state_->finished) return 0;  // nothing left to end
    std::fprintf(stderr, "compat::thread: cannot terminate thread %u (\"%s\", exit code %u); detached\n",
                 state_->id, state_->name.c_str(), exit_code);
    if (state_->joinable) {
        pthread_detach(state_->handle);
        state_->joinable = false;
    }
    state_->detached = true;
    return error_not_supported;
}

int thread::poll_fd() const { return state_ ? state_->done.fd() : -1; }

waitable::take_result thread::try_take(uint64_t) {
    if (!state_) return take_result::not_ready;
    std::lock_guard guard(state_->lock);
    return state_->finished ? take_result::taken : take_result::not_ready;
}

}  // namespace compat
