// The name-resolution cache on the process clock. A program of its own: the
// clock moves 31 s ahead and cannot come back for the rest of the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/clock/clock.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/dns_provider.h"
#include "tp/h/observer.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using kpl::socket_ctx_t;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// ---- the resolver seam: race.test has 127.0.0.1 and ::1, fail.test nothing,
// slow.test answers after 100 ms.
addrinfo* make_ai(int family) {
    // The braces zero the structure, so ai_next is null and a single node already ends the list
    // that fake_free walks.
    auto* ai = new addrinfo{};
    ai->ai_family = family;
    if (family == AF_INET) {
        auto* a = new sockaddr_in{};
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ai->ai_addr = reinterpret_cast<sockaddr*>(a);
        ai->ai_addrlen = sizeof *a;
    } else {
        auto* a = new sockaddr_in6{};
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        ai->ai_addr = reinterpret_cast<sockaddr*>(a);
        ai->ai_addrlen = sizeof *a;
    }
    return ai;
}

int fake_resolve(const char* host, const addrinfo* hints, addrinfo** out) {
    const std::string h(host);
    if (h == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // On failure the output pointer is left untouched, so there is no list to free.
    if (h != "race.test" && h != "slow.test") return EAI_NONAME;
    // Missing hints count as no preference, and race.test then gives a list of two nodes, IPv4
    // first.
    const int fam = hints ? hints->ai_family : AF_UNSPEC;
    if (fam == AF_INET || h == "slow.test") {
        *out = make_ai(AF_INET);
    } else if (fam == AF_INET6) {
        *out = make_ai(AF_INET6);
    } else {
        *out = make_ai(AF_INET);
        (*out)->ai_next = make_ai(AF_INET6);
    }
    return 0;
}

void fake_free(addrinfo* ai) {
    while (ai) {
        // The next pointer is read before the node is deleted.
        addrinfo* n = ai->ai_next;
        // The addresses were allocated as two different types, so the family decides which type
        // the pointer is cast back to for delete. These lists come from new and must not go to the
        // system's freeaddrinfo.
        if (ai->ai_family == AF_INET)
            delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        else
            delete reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        delete ai;
        ai = n;
    }
}

// The resolver is set for the whole provider, so the destructor takes the fake pair out again even
// when a failed ASSERT leaves the test early.
struct seam_guard {
    seam_guard() { kpl::dns_provider_t::set_resolver(&fake_resolve, &fake_free); }
    ~seam_guard() { kpl::dns_provider_t::set_resolver(nullptr, nullptr); }
};

TEST(Dns, CacheLivesThirtySecondsOnTheProcessClock) {
    tp_test::ensure_runtime();
    seam_guard seam;
    kpl::dns_provider_t* dns = kpl::dns_provider_t::instance();
    dns->clear_cache();
    // Starts one second ahead of the real clock, so time does not jump back when the source is
    // switched.
    compat::manual_clock clock(compat::monotonic_ms() + 1000);
    compat::scoped_clock_source use(clock);
    auto settle = [] {
        // The value of current_ticks trails the clock, so each change is followed by a wait of up
        // to 2000 short sleeps. The target can be read once because the manual clock stands still
        // between advances.
        const uint32_t want = kpl::get_ticks();
        for (int i = 0; i < 2000 && kpl::current_ticks() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    settle();
    ref_auto_ptr<socket_ctx_t> first(socket_ctx_t::create("tcp://race.test:1"));
    // Must be set on the lookups as well, since a context left at its default family does not
    // match the cache.
    first->m_resolve_family = 1;
    ASSERT_EQ(dns->sync_resolve(first.get()), 0);
    // 29 s is still below the limit of 30 s, so the entry has to survive the sweep.
    clock.advance_ms(29000);
    settle();
    ref_auto_ptr<socket_ctx_t> again(socket_ctx_t::create("tcp://race.test:1"));
    again->m_resolve_family = 1;
    dns->timer_work(nullptr);  // the sweep every lookup starts with
    EXPECT_EQ(dns->find_cached(again.get()), 0);
    EXPECT_TRUE(again->m_resolved);
    EXPECT_EQ(again->get_display_addr(), "127.0.0.1");
    ref_auto_ptr<socket_ctx_t> either(socket_ctx_t::create("tcp://race.test:1"));
    EXPECT_EQ(dns->find_cached(either.get()), 5);  // family 3 never matches the cache
    // Brings the entry's age to 29 + 2 = 31 s, and the next sweep has to drop it.
    clock.advance_ms(2000);
    settle();
    dns->timer_work(nullptr);
    ref_auto_ptr<socket_ctx_t> late(socket_ctx_t::create("tcp://race.test:1"));
    late->m_resolve_family = 1;
    EXPECT_EQ(dns->find_cached(late.get()), 5);
    EXPECT_EQ(dns->async_resolve(nullptr, nullptr), 2);
}

}  // namespace
