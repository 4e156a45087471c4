#include "tp/h/curl_worker.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_manager.h"
#include "tp/h/proxy.h"

namespace kpl {

namespace {
// An event-wait loop (it sleeps until a message or a timer is due) whose
// queue wakes its reader only when it was empty.
constexpr uint32_t k_worker_flags = thread_flag_lazy_notify | thread_flag_event_wait;
}  // namespace

connect_curl_wrapper_t::~connect_curl_wrapper_t() { stop(); }

int connect_curl_wrapper_t::start() {
    ref_auto_ptr<thread_wrapper_t> made;
    {
        auto_lock_t g(&object_lock());
        if (m_thread) return rc::already_present;
        thread_mgr_t* mgr = thread_mgr_t::instance();
        thread_wrapper_t* t = mgr ? mgr->create(k_worker_flags, 0, thread_type_curl_worker, false, "tarn.curl", 0)
                                  : nullptr;
        if (!t) {
            KPL_LOG_ERROR("connect_curl_wrapper_t::start no thread could be made" << log_this(this));
            return rc::system_failed;
        }
        m_thread.reset(t);
        made = m_thread;
    }
    // Listed outside the worker's lock: the adaptor's lock is never taken
    // inside it.
    if (proxy_adaptor_t* a = proxy_adaptor_t::instance()) a->add_connect_wrapper_thr(made.get());
    return 0;
}

int connect_curl_wrapper_t::stop() {
    ref_auto_ptr<thread_wrapper_t> t;
    {
        auto_lock_t g(&object_lock());
        if (!m_thread) return rc::not_available;
        t = std::move(m_thread);
    }
    // On the thread itself this only ends its loop after the current
    // message; from elsewhere it waits for a walk in the library to return.
    // A thread that the library's shutdown stopped already answers 9.
    t->stop();
    if (proxy_adaptor_t* a = proxy_adaptor_t::existing()) a->remove_connect_wrapper_thr(t.get());
    return 0;
}

ref_auto_ptr<thread_wrapper_t> connect_curl_wrapper_t::thread() {
    auto_lock_t g(&object_lock());
    return m_thread;
}

}  // namespace kpl
