// The thread manager and library initialisation.
//
// thread_mgr_t is the process-wide registry of base-runtime threads: it adopts
// the thread that initialises the library as the default thread, starts the
// shared timer thread "tarn.timer.do", creates every further thread, links
// each new thread to the existing ones with channels, maps OS threads to their
// wrappers through a thread-local slot, and stops threads singly, by type, or
// all at shutdown. util_init / util_uninit bring the library up and down with
// a use count.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/tls_table.h"
#include "common/platform/util/h/to_text.h"

namespace kpl {

// Link flags of create(): -1 links the new thread with every thread.
inline constexpr int32_t thread_link_all = -1;

class thread_mgr_t : public no_copy, public safe_class<thread_mgr_t, thread_mutex_recursive> {
public:
    // The manager, created under the class lock on first use; null after
    // shutdown for the rest of the process.
    static thread_mgr_t* instance();
    static void destroy_instance();
    // The manager when it exists; never creates it.
    static thread_mgr_t* existing();

    // The calling thread's wrapper: the thread-local slot, else a lookup.
    thread_wrapper_t* current_wrapper();
    thread_wrapper_t* find_wrapper(uint32_t os_thread_id);
    // 0 the default wrapper, 1 the caller's own, else the first of that type.
    thread_wrapper_t* find_by_type(uint32_t key);
    int set_current(thread_wrapper_t* w);
    int clear_current();

    // Creates a thread (not counted for the caller; the registry holds it).
    thread_wrapper_t* create(uint32_t flags, uint32_t channel_size, uint32_t type, bool timers,
                             std::string_view name, int32_t link);
    void attach_thread(thread_wrapper_t* fresh, thread_wrapper_t* calling, uint32_t channel_size);
    // 0 (deferred to the default thread or done), 2 null, 5 not registered.
    int detach_wrapper(thread_wrapper_t* w);
    // 0 stopped, 16 the stop failed, 5 no such thread.
    int stop_thread(uint32_t os_thread_id);
    int stop_threads_of_type(uint32_t type);
    // 500 ms as the default and every registered thread's wait interval.
    void set_idle_interval();

    thread_wrapper_t* default_wrapper() const { return default_; }
    std::vector<ref_auto_ptr<thread_wrapper_t>> registered();
    bool is_registered(thread_wrapper_t* w);
    // Removes the wrapper from the registry now.
    int detach_now(thread_wrapper_t* w);

private:
    thread_mgr_t();
    ~thread_mgr_t() override;
    void register_locked(thread_wrapper_t* w) VANTOR_REQUIRES(class_lock());

    thread_wrapper_t* default_ = nullptr;
    std::vector<ref_auto_ptr<thread_wrapper_t>> wrappers_ VANTOR_GUARDED_BY(class_lock());
    tls_slot_t current_;
    uint32_t default_wait_interval_ = 10;
};

// Library start-up and shut-down with a use count.
int util_init();
void util_uninit();
// One loop turn of the default thread, on the default thread: 0, 9 not
// initialised, 12 another thread.
int util_run_default();
// The build banner: "UTIL has been built on:<date> at <time>".
const char* util_banner();

// The decimal text of a byte value and its size counting the NUL.
inline const ui8_dict_t::decimal_entry* byte_text(uint8_t v) { return &ui8_dict_t::decimal()[v]; }

}  // namespace kpl
