/*
 * Tells registered observers of an event through messages to the threads they were registered
 * with. add_observer stores an entry with references to the observer and its target thread,
 * set_payload may attach data, and notify turns entries into messages that call on_notify when
 * they run. An entry is used up once its message is accepted, so an observer must be added again
 * for the next event. The holder's lock guards the list.
 */
#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/result.h"

#include <algorithm>

#include "common/platform/util/h/thread_wrapper.h"

namespace kpl {

observer_it::observer_it(uint32_t type) : type_(type), home_(thread_wrapper_t::current()) {}

observer_it::~observer_it() = default;

int observer_it::bind(uint32_t kind, thread_wrapper_t* wrapper) {
    if (!wrapper) return rc::bad_argument;
    if (kind == observer_bind_source) {
        if (source_.get() != wrapper) source_.reset(wrapper);
        return 0;
    }
    if (kind == observer_bind_home) {
        if (home_.get() != wrapper) home_.reset(wrapper);
        return 0;
    }
    return rc::bad_argument;
}

// The wrapper is handed out as a plain pointer, with no reference added here.
int observer_it::get_bound(uint32_t kind, thread_wrapper_t** out) {
    if (!out || (kind != observer_get_source && kind != observer_get_home)) return rc::bad_argument;
    thread_wrapper_t* w = kind == observer_get_source ? source_.get() : home_.get();
    if (!w) return rc::not_found;
    *out = w;
    return 0;
}

// -------------------------------------------------------------- messages

observer_holder_t::observer_msg_t::observer_msg_t(observer_it* observer, void* payload, const char* context)
    : msg_it(0, 0), observer_(observer), ref_(query_ref_count(observer)), payload_(payload), context_(context) {}

// An observer can be removed while its message is still queued; testing the mark when the message
// runs turns it into a no-op.
void observer_holder_t::observer_msg_t::on_message() {
    if (observer_ && !observer_->is_detached()) observer_->on_notify(context_, payload_, 0);
}

// ---------------------------------------------------------------- holder

observer_holder_t::~observer_holder_t() = default;

int observer_holder_t::add_observer(observer_it* observer, const char* context, thread_wrapper_t* thread) {
    if (!observer) return rc::bad_argument;
    auto_lock_t g(this);
    if (thread_wrapper_t* me = thread_wrapper_t::current()) observer->bind(observer_bind_source, me);
    for (auto& e : entries_)
        if (e.observer == observer) return rc::already_present;
    if (!thread) return rc::wrong_state;
    // The payload starts as null, so set_payload must run before notify if the observer is to get
    // one.
    entries_.push_back(entry_t{observer, ref_auto_ptr<ref_count_it>(query_ref_count(observer)), nullptr, context,
                               ref_auto_ptr<thread_wrapper_t>(thread)});
    return 0;
}

int observer_holder_t::remove_observer(observer_it* observer) {
    // Declared outside the locked block so that the references it takes over are dropped after the
    // lock is released; a destructor run by the last one does not run under it.
    entry_t gone;
    {
        auto_lock_t g(this);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry_t& e) { return e.observer == observer; });
        if (it == entries_.end()) return rc::not_found;
        observer->mark_detached();
        gone = std::move(*it);
        entries_.erase(it);
    }
    return 0;
}

int observer_holder_t::set_payload(observer_it* observer, void* payload) {
    auto_lock_t g(this);
    for (auto& e : entries_)
        if (e.observer == observer) {
            e.payload = payload;
            return 0;
        }
    return rc::not_found;
}

int observer_holder_t::notify(bool own_queue, bool wait) {
    auto_lock_t g(this);
    while (!entries_.empty()) {
        entry_t& e = entries_.front();
        const bool on_target = e.thread && e.thread->on_own_thread();
        if (wait && on_target) {  // a thread cannot wait for itself
            entries_.erase(entries_.begin());
            continue;
        }
        if (!own_queue && on_target) own_queue = true;
        auto* m = new observer_msg_t(e.observer, e.payload, e.context);
        int r;
        if (own_queue && wait)
            r = thread_wrapper_t::push_msg_wait(e.thread.get(), m);
        else if (own_queue)
            r = thread_wrapper_t::push_msg(e.thread.get(), m);
        else if (wait)
            r = thread_wrapper_t::post_msg(e.thread.get(), m);
        else
            r = thread_wrapper_t::send_msg(e.thread.get(), m);
        if (r != 0) {
            // The message was not accepted, so it is released here. Its entry stays at the front,
            // and a later notify starts again with it and those behind it.
            m->release();
            return r;
        }
        entries_.erase(entries_.begin());
    }
    return 0;
}

size_t observer_holder_t::size() {
    auto_lock_t g(this);
    return entries_.size();
}

}  // namespace kpl
