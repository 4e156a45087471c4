/*
 * Keeps an observer's two thread references, source and home; bind sets them with kinds 0 and 3,
 * while get_bound reads them with kinds 1 and 2.
 */
#include "tp/h/observer.h"

#include "common/platform/util/h/thread_wrapper.h"

namespace kpl::tp_shim {

observer_it::observer_it(uint32_t type) : type_(type) { home_.reset(thread_wrapper_t::current()); }

observer_it::~observer_it() = default;

int observer_it::bind(int kind, thread_wrapper_t* wrapper) {
    if (!wrapper) return 2;
    if (kind == 0) {
        if (source_.get() != wrapper) source_.reset(wrapper);
        return 0;
    }
    if (kind == 3) {
        if (home_.get() != wrapper) home_.reset(wrapper);
        return 0;
    }
    return 2;
}

int observer_it::get_bound(int kind, thread_wrapper_t** out) {
    if (!out || (kind != 1 && kind != 2)) return 2;
    thread_wrapper_t* t = kind == 1 ? source_.get() : home_.get();
    if (!t) return 5;
    *out = t;
    // The pointer is handed out without adding a reference here.
    return 0;
}

}  // namespace kpl::tp_shim
