// The server socket containers: a reliable server end registers in the
// process-wide shared container when its lower socket asks for it (option
// 22) and in its thread's own otherwise; the shared one is found from any
// thread and stays consistent while threads look up and register at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/rlb_socket.h"

using kpl::make_ref;
using kpl::ref_auto_ptr;

namespace {

struct container_fixture : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{200};
    ref_auto_ptr<packet_test::owner_sink_t> owner{make_ref<packet_test::owner_sink_t>()};
    void TearDown() override {
        owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

bool found_elsewhere(bool shared, uint32_t id) {
    bool found = false;
    std::thread t([&] {
        ref_auto_ptr<kpl::async_socket_it> out;
        found = kpl::svr_find_socket(shared, id, out);
        kpl::svr_container_destroy_for_thread();
    });
    t.join();
    return found;
}

TEST_F(container_fixture, LowerSocketChoosesTheContainer) {
    struct row_t {
        bool shared;
    };
    for (const row_t row : {row_t{false}, row_t{true}}) {
        SCOPED_TRACE(row.shared);
        auto lower = make_ref<packet_test::recording_lower_t>(true, 3);
        lower->shared_container = row.shared;
        auto end = make_ref<kpl::rlb_svr_t>(0, kpl::uuid_t{5, 6}, owner.get(), -1, &slots, clock.thread());
        end->on_connect_ex(0, lower.get(), nullptr, nullptr);
        ref_auto_ptr<kpl::async_socket_it> out;
        EXPECT_EQ(kpl::svr_find_socket(row.shared, 77, out), true);
        EXPECT_EQ(out.get(), static_cast<kpl::async_socket_it*>(end.get()));
        EXPECT_FALSE(kpl::svr_find_socket(!row.shared, 77, out = {}));
        // Only the shared container is reached from another thread.
        EXPECT_EQ(found_elsewhere(true, 77), row.shared);
        EXPECT_FALSE(found_elsewhere(false, 77));
        end->close(0);
        EXPECT_FALSE(kpl::svr_find_socket(row.shared, 77, out = {}));
    }
}

// The per-thread container counts its users: each registration and each pin
// (a listening socket) is one, and it is empty when none is left. The shared
// container counts nothing and is never empty.
TEST(ContainerKinds, UseCountsOfEachKind) {
    struct step_t {
        const char* what;
        bool st_empty_after;
    };
    kpl::svr_socket_container_st* mine = kpl::svr_socket_container_st::instance();
    ASSERT_EQ(kpl::svr_socket_container_st::current(), mine);
    kpl::svr_socket_container_mt* shared = kpl::svr_socket_container_mt::shared_instance();
    ASSERT_NE(shared, nullptr);
    auto socket = make_ref<packet_test::recording_lower_t>(true, 3);
    const step_t steps[] = {
        {"pin", false}, {"add", false}, {"unpin", false}, {"remove", true}, {"unpin", true},
    };
    for (const step_t& step : steps) {
        for (kpl::svr_socket_container_t* c : {static_cast<kpl::svr_socket_container_t*>(mine),
                                               static_cast<kpl::svr_socket_container_t*>(shared)}) {
            const std::string what = step.what;
            if (what == "pin") c->pin();
            if (what == "unpin") c->unpin();
            if (what == "add") {
                EXPECT_EQ(c->add(4242, socket.get()), 0) << what;
            }
            if (what == "remove") {
                EXPECT_EQ(c->remove(4242), 0) << what;
            }
        }
        EXPECT_EQ(mine->is_empty(), step.st_empty_after) << step.what;
        EXPECT_FALSE(shared->is_empty()) << step.what;
    }
    EXPECT_FALSE(mine->multi_thread());
    EXPECT_TRUE(shared->multi_thread());
    kpl::svr_socket_container_st::destroy_for_thread();
    EXPECT_EQ(kpl::svr_socket_container_st::current(), nullptr);
    kpl::svr_socket_container_st::destroy_for_thread();  // none: nothing happens
    // A lookup on a thread without a container makes none.
    ref_auto_ptr<kpl::async_socket_it> out;
    EXPECT_FALSE(kpl::svr_socket_container_t::find_socket(false, 4242, out));
    EXPECT_EQ(kpl::svr_socket_container_st::current(), nullptr);
    EXPECT_EQ(socket->ref_count(), 1u);
}

TEST(SharedContainer, ThreadsLookUpWhileOthersRegister) {
    kpl::svr_socket_container_t* shared = kpl::svr_container_shared_instance();
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->multi_thread());
    EXPECT_FALSE(shared->is_empty());  // never counted empty
    std::vector<ref_auto_ptr<packet_test::recording_lower_t>> sockets;
    for (int i = 0; i < 64; ++i) sockets.push_back(make_ref<packet_test::recording_lower_t>(true, 3));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> hits{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                for (uint32_t id = 1000; id < 1064; ++id) {
                    ref_auto_ptr<kpl::async_socket_it> out;
                    if (kpl::svr_find_socket(true, id, out)) hits.fetch_add(1);
                }
            }
        });
    for (int round = 0; round < 50; ++round) {
        for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(shared->add(1000 + i, sockets[i].get()), 0);
        EXPECT_EQ(shared->add(1000, sockets[1].get()), 10);  // the first registration stays
        for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(shared->remove(1000 + i), 0);
        EXPECT_EQ(shared->remove(1000), 5);
    }
    done = true;
    for (auto& t : readers) t.join();
    ref_auto_ptr<kpl::async_socket_it> out;
    EXPECT_FALSE(kpl::svr_find_socket(true, 1000, out));
    // Every reference the container took was given back.
    for (auto& s : sockets) EXPECT_EQ(s->ref_count(), 1u);
}

}  // namespace
