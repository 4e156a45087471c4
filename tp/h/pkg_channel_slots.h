// The process-wide pool of channel ids of reliable packet-protocol channels.
// A server socket takes one for every first connect in reliable mode; the
// reliable server end gives it back when the channel ends.
//
// Threads: allocate and release may be called from any thread; each runs
// under the pool's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

namespace kpl {

class channel_slots_t {
public:
    static constexpr uint32_t initial_ids = 100000;

    // The pool's first id comes from `start` (masked to 15 bits, 0 → 1).
    explicit channel_slots_t(uint32_t start);
    // The process-wide pool, made on first use with a random start.
    static channel_slots_t* instance();

    // A free id, oldest freed first; never 0.
    uint32_t allocate();
    // Returns an id; a second release of a free id has no effect.
    void release(uint32_t id);
    uint32_t first_id() const { return first_; }

private:
    std::mutex m_;
    std::set<uint32_t> free_set_;
    std::deque<uint32_t> free_queue_;
    uint32_t next_;
    uint32_t first_;
};

}  // namespace kpl
