#include "tp/h/pkg_channel_slots.h"

#include <sys/random.h>

namespace kpl {

channel_slots_t::channel_slots_t(uint32_t start) {
    start &= 0x7FFF;
    if (start == 0) start = 1;
    first_ = start;
    for (uint32_t i = 0; i < initial_ids; ++i) {
        free_set_.insert(start + i);
        free_queue_.push_back(start + i);
    }
    next_ = start + initial_ids;
}

// The process-wide pool lives as long as the process and is never torn down
// with the library's singletons: server sockets and reliable server ends keep
// plain pointers to it and return their ids on close, which may come after
// the library's shutdown has run.
channel_slots_t* channel_slots_t::instance() {
    static channel_slots_t* pool = [] {
        uint16_t r = 0;
        if (getrandom(&r, sizeof r, 0) != sizeof r) r = 1;
        return new channel_slots_t(r);
    }();
    return pool;
}

uint32_t channel_slots_t::allocate() {
    std::lock_guard<std::mutex> g(m_);
    if (!free_queue_.empty()) {
        const uint32_t id = free_queue_.front();
        free_queue_.pop_front();
        free_set_.erase(id);
        return id;
    }
    const uint32_t old = next_++;
    if (old == 0xFFFFFFFFu) ++next_;
    return next_ == 0 ? ++next_ : next_;
}

void channel_slots_t::release(uint32_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> g(m_);
    if (free_set_.insert(id).second) free_queue_.push_back(id);
}

}  // namespace kpl
