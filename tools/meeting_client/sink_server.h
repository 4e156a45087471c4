// The meeting client's sink endpoint ("vantorsink<session><pid>"): logs every
// call, opens the mappings the host announces, and reads the frame record and
// the audio ring (audio_ring_follower) while the host has it mapped.
#pragma once

#include "compat/shm/named_mapping.h"
#include "tools/meeting_client/audio_ring_follower.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class sink_server {
public:
    explicit sink_server(std::FILE* log) : log_(log) {}
    ~sink_server();

    // Serves the sink; 0 or the run time's status.
    uint32_t start();
    void stop();
    // Only this process may call the sink (0: nobody yet).
    void allow(uint32_t pid) { allowed_pid_.store(pid, std::memory_order_release); }
    // Where the pixels of each frame record are written (empty: nowhere).
    void set_frame_dump(std::string path) { frame_dump_ = std::move(path); }
    // Where the PCM of every audio record is appended (empty: nowhere).
    void set_audio_dump(std::string path) { audio_dump_ = std::move(path); }

    int32_t on_data(uint32_t client, const std::vector<uint8_t>& block);
    int32_t on_notify(uint32_t client, uint32_t code, uint32_t value, const std::vector<uint8_t>& block, bool present);
    bool admit(uint32_t pid) const { return pid != 0 && pid == allowed_pid_.load(std::memory_order_acquire); }

private:
    // `received_ns`: CLOCK_MONOTONIC when the host's call arrived.
    void read_frame_record(uint32_t size, uint64_t received_ns);
    void close_audio();
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* log_;
    std::mutex lock_;
    std::string name_;
    std::atomic<uint32_t> allowed_pid_{0};
    compat::named_mapping video_;
    audio_ring_follower audio_;
    std::string frame_dump_;
    std::string audio_dump_;
    // The visible picture of the record being read, kept from record to
    // record and written once at start: a fresh buffer for each record would
    // make the first records' reading (inside the host's data call) pay for
    // fresh memory, time the latency bench would charge to the host.
    std::mutex picture_lock_;
    std::vector<uint8_t> picture_;
};
