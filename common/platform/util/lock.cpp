/*
 * Maps wait results to the library's result codes for a mutex that blocks or polls, and builds
 * critical sections in caller-supplied storage.
 */
#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/result.h"

#include <new>

namespace kpl {

namespace {
int wait_code(uint32_t r) {
    switch (r) {
    case compat::wait_object_0:
        return 0;
    case compat::wait_abandoned_0:
        return rc::abandoned;
    case compat::wait_timeout:
        return rc::timed_out;
    default:
        return rc::system_failed;
    }
}
}  // namespace

compat::critical_section* critical_section_init(void* storage, uint32_t spin_count) {
    return storage ? new (storage) compat::critical_section(spin_count) : nullptr;
}

void critical_section_delete(compat::critical_section* section) {
    // Ends the object's lifetime only; the storage is not freed here.
    if (section) section->~critical_section();
}

int thread_mutex::lock() { return wait_code(compat::wait_one(m_, compat::wait_infinite)); }

int thread_mutex::try_lock() {
    const int r = wait_code(compat::wait_one(m_, 0));
    // Abandoned counts as acquired here, whereas lock() returns rc::abandoned for the same wait
    // result.
    return r == rc::abandoned ? 0 : r;
}

}  // namespace kpl
