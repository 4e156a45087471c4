/*
 * Drains a shared-memory audio ring on a background thread, counting records and optionally
 * appending their PCM to a file. Opening maps the ring and starts the thread, but no record is
 * taken until the first wake. From then on the thread drains, sleeps about one packet and looks
 * again. Closing joins the thread, drains once more and returns the totals, which stay readable
 * until the next open.
 */
#include "tools/meeting_client/audio_ring_follower.h"

#include "tools/meeting_client/audio_ring_reader.h"

#include <chrono>
#include <memory>

int audio_ring_follower::open(const std::string& name, const std::string& pcm_file) {
    close();
    std::lock_guard<std::mutex> g(lock_);
    int e = mapping_.open_existing(name, compat::map_access::read_write);
    if (e == 0) e = mapping_.map(0);
    if (e != 0) {
        mapping_.close();
        return e;
    }
    if (!pcm_file.empty()) pcm_ = std::fopen(pcm_file.c_str(), "ab");
    totals_ = {};
    stop_ = woken_ = started_ = false;
    thread_ = std::thread([this] { follow(); });
    return 0;
}

audio_ring_follower::totals audio_ring_follower::close() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!thread_.joinable()) return totals_;
        stop_ = true;
    }
    wake_.notify_all();
    // Joined with lock_ released, because follow() must take it again to leave its wait and see
    // stop_.
    thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    // Takes records that became ready after the thread's last look, while mapping and file are
    // still open.
    drain();
    if (pcm_) std::fclose(pcm_);
    pcm_ = nullptr;
    mapping_.close();
    return totals_;
}

void audio_ring_follower::wake() {
    {
        std::lock_guard<std::mutex> g(lock_);
        woken_ = started_ = true;
    }
    wake_.notify_all();
}

bool audio_ring_follower::is_open() const {
    std::lock_guard<std::mutex> g(lock_);
    return thread_.joinable();
}

void audio_ring_follower::follow() {
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_) {
        drain();
        // One packet's time, as the host wrote it at the ring's start (10 ms before that).
        auto* view = static_cast<uint8_t*>(mapping_.data());
        uint32_t packet_ms = view ? vn_shm::ring_packet_ms(view).load(std::memory_order_relaxed) : 0;
        // Bounds the sleep whatever the ring holds: 20 is used as it is, 0 or 5000 becomes 10.
        if (packet_ms == 0 || packet_ms > 1000) packet_ms = 10;
        wake_.wait_for(g, std::chrono::milliseconds(packet_ms), [this] { return stop_ || woken_; });
        woken_ = false;
    }
}

void audio_ring_follower::drain() {
    auto* view = static_cast<uint8_t*>(mapping_.data());
    // The host sets the ring up with its first record and then sends the start message.
    if (!view || !started_) return;
    audio_ring_reader reader(view, static_cast<uint32_t>(mapping_.mapped_size()));
    auto record = std::make_unique<audio_ring_record>();
    audio_ring_reader::result r;
    while ((r = reader.next(*record)) == audio_ring_reader::result::record) {
        // Counts breaks, not lost records: sequences 5, 6, 9 add one gap.
        if (totals_.records > 0 && record->head.sequence != totals_.last_sequence + 1) ++totals_.gaps;
        if (totals_.records++ == 0) {
            totals_.first_sequence = record->head.sequence;
            totals_.rate = record->head.f0;
            totals_.channels = record->head.f1;
            totals_.bits = record->head.f2;
        }
        totals_.last_sequence = record->head.sequence;
        totals_.bytes += record->length;
        if (pcm_) std::fwrite(record->pcm, 1, record->length, pcm_);
    }
    if (r == audio_ring_reader::result::malformed) totals_.malformed = true;
}
