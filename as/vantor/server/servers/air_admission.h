// How many connections a receiver server keeps, and for how long it waits on
// a peer that holds one without using it. Every accepted socket and new
// datagram peer of the server's listeners (its media ports included) takes a
// place; a peer over the caps is closed at once, never left waiting, so a
// crowd of idle peers can neither block nor starve the others.
//
// The deadlines of the admitted connections wait in one queue here, under
// one timer armed for the earliest: a thread's timer wheel then holds one
// timer however many peers sit idle.
//
// Thread: the server's thread (the one its listeners and connections run on,
// where the timer fires). Its last owner lets it go once no deadline waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"

class air_connection;

struct air_connection_limits {
    // A request begun and not complete after this long closes its connection
    // (a slow header, half a request line).
    uint32_t request_ms = 10'000;
    // A connection that holds no session and sends nothing for this long is
    // closed.
    uint32_t idle_ms = 60'000;
    // Connections at once from one peer address, and in all.
    uint32_t per_address = 16;
    uint32_t total = 256;
};

class air_admission : private kpl::timer_sink_it {
public:
    explicit air_admission(air_connection_limits limits = {}) : limits_(limits) {}
    ~air_admission() override;
    air_admission(const air_admission&) = delete;
    air_admission& operator=(const air_admission&) = delete;

    // Takes a place for a connection from `address`; false when a cap is
    // reached (the connection is then to be closed).
    bool admit(const std::string& address);
    // Gives back a place taken by admit.
    void release(const std::string& address);

    const air_connection_limits& limits() const { return limits_; }
    size_t total() const { return total_; }
    size_t from(const std::string& address) const;

    // Calls c->on_deadline() once `due` (process clock, ms) has come; a
    // connection watched already moves to its new time. The queue keeps the
    // connection alive until it leaves it.
    void watch(air_connection* c, uint64_t due);
    void unwatch(air_connection* c);
    size_t watched() const { return by_connection_.size(); }

private:
    void timer_work(kpl::timer_it*) override;
    void arm();

    struct waiting {
        std::multimap<uint64_t, air_connection*>::iterator at;
        kpl::ref_auto_ptr<kpl::ref_count_it> hold;
    };
    std::multimap<uint64_t, air_connection*> queue_;
    std::unordered_map<air_connection*, waiting> by_connection_;
    kpl::timer_elem_t timer_;
    uint64_t armed_for_ = 0;  // what the timer was set for; 0 not armed

    air_connection_limits limits_;
    std::unordered_map<std::string, uint32_t> per_address_;
    size_t total_ = 0;
};
