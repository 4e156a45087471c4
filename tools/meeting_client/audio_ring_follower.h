// Follows the host's audio ring the way the meeting client does: a thread of
// its own takes every record that becomes ready, hands its slot back and
// appends the PCM to a file when one is given.
//
// The ring has no signal of its own (the host only marks slots ready), so the
// thread sleeps one packet duration between looks, or until it is told that
// records came (the start message) or that it is to end.
//
// Thread: open/close/wake/stats from the sink's threads (one lock); the
// follower thread reads the mapping.
#pragma once

#include "compat/shm/named_mapping.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class audio_ring_follower {
public:
    struct totals {
        uint32_t records = 0;
        uint64_t bytes = 0;
        uint32_t first_sequence = 0, last_sequence = 0;
        uint32_t gaps = 0;       // records whose sequence did not follow the one before
        uint32_t rate = 0, channels = 0, bits = 0;  // f0, f1, f2 of the first record
        bool malformed = false;  // the ring broke its layout at some look
    };

    ~audio_ring_follower() { close(); }

    // Opens the named ring for reading and writing and starts following it;
    // an errno value when it cannot be mapped.
    int open(const std::string& name, const std::string& pcm_file);
    // Takes what is ready, stops the thread and unmaps; the totals of the ring.
    totals close();
    // The host's start message: the ring is set up and records are ready; look now.
    void wake();
    bool is_open() const;

private:
    void follow();
    void drain();  // with lock_ held

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false, woken_ = false, started_ = false;
    compat::named_mapping mapping_;
    std::FILE* pcm_ = nullptr;
    std::thread thread_;
    totals totals_;
};
