/*
 * Keeps the counts of open connections and calls back those whose deadline has come. admit and
 * release move the counts; watch and unwatch change queue_, ordered by time, and by_connection_,
 * which finds a connection's queue entry, always together. After such a change arm sets the one
 * timer, and timer_work takes the due connections out, calls their on_deadline and arms again.
 */
#include "as/vantor/server/servers/air_admission.h"

#include <algorithm>
#include <vector>

#include "as/vantor/server/servers/air_connection.h"
#include "common/platform/util/h/log.h"
#include "compat/clock/clock.h"

air_admission::~air_admission() {
    if (armed_for_) timer_.cancel();
}

bool air_admission::admit(const std::string& address) {
    if (total_ >= limits_.total) return false;
    // Looked up only below the total cap, so a full server adds no entry for a new address.
    uint32_t& n = per_address_[address];
    if (n >= limits_.per_address) return false;
    ++n;
    ++total_;
    return true;
}

void air_admission::release(const std::string& address) {
    const auto it = per_address_.find(address);
    if (it == per_address_.end() || it->second == 0) return;
    if (--it->second == 0) per_address_.erase(it);
    --total_;
}

size_t air_admission::from(const std::string& address) const {
    const auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

void air_admission::watch(air_connection* c, uint64_t due) {
    const auto it = by_connection_.find(c);
    if (it != by_connection_.end()) {
        if (it->second.at->first == due) return;
        queue_.erase(it->second.at);
        it->second.at = queue_.emplace(due, c);
    } else {
        by_connection_.emplace(c, waiting{queue_.emplace(due, c),
                                          kpl::ref_auto_ptr<kpl::ref_count_it>(
                                              static_cast<kpl::ref_count_t<kpl::null_lock>*>(c))});
    }
    arm();
}

void air_admission::unwatch(air_connection* c) {
    const auto it = by_connection_.find(c);
    if (it == by_connection_.end()) return;
    queue_.erase(it->second.at);
    auto hold = std::move(it->second.hold);  // may be the last reference: let it go after the erase
    by_connection_.erase(it);
    arm();
}

void air_admission::arm() {
    if (queue_.empty()) {
        if (armed_for_) timer_.cancel();
        armed_for_ = 0;
        return;
    }
    const uint64_t due = queue_.begin()->first;
    // Armed for 5000 while the earliest deadline is now 9000, the timer still fires at 5000;
    // timer_work then finds nothing due and arms for the remaining 4000.
    if (armed_for_ != 0 && armed_for_ <= due) return;  // the later ones are looked at when it fires
    if (armed_for_) timer_.cancel();
    armed_for_ = 0;
    const uint64_t now = compat::monotonic_ms();
    // A deadline already past still waits 1 ms, and one beyond the longest interval makes the
    // timer fire early, which only leads to arming again.
    const uint32_t wait = uint32_t(std::clamp<uint64_t>(due > now ? due - now : 0, 1, kpl::timer_max_interval_ms));
    if (timer_.set(this, wait, 1, true) != 0) {
        KPL_LOG_ERROR("air_admission: no timer on this thread; connections keep no deadlines");
        return;
    }
    armed_for_ = due;
}

void air_admission::timer_work(kpl::timer_it*) {
    armed_for_ = 0;
    const uint64_t now = compat::monotonic_ms();
    // Those due leave the queue first; each then closes or comes back with
    // its next deadline.
    std::vector<std::pair<air_connection*, kpl::ref_auto_ptr<kpl::ref_count_it>>> due;
    while (!queue_.empty() && queue_.begin()->first <= now) {
        air_connection* c = queue_.begin()->second;
        const auto it = by_connection_.find(c);
        // The list takes over the queue's reference, so the connection lives through on_deadline.
        // That call may watch or unwatch, changing both containers, so it runs after this loop.
        due.emplace_back(c, std::move(it->second.hold));
        by_connection_.erase(it);
        queue_.erase(queue_.begin());
    }
    for (auto& [c, hold] : due) c->on_deadline();
    arm();
}
