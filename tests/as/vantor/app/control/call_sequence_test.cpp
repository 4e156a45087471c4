// Seeded call sequences of an admitted meeting client on the host RPC
// interface (see call_sequence.h): whatever calls came before, the disconnect
// is answered at once and true, and the rundown of the last connection sets
// the exit event. The seeds are fixed, so every run repeats the same
// sequences; a failure names its seed and prints its calls.
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "tests/as/vantor/app/control/call_sequence.h"
#include "tests/as/vantor/app/control/host_doubles.h"

#include <gtest/gtest.h>

using namespace host_doubles;

namespace {

class call_sequences : public ::testing::Test {
protected:
    void SetUp() override {
        install_receivers(true);
        host_set_main_window(&window_);
        auto exit_event = std::make_unique<compat::process_event>();
        ASSERT_EQ(exit_event->create_unnamed(compat::reset_mode::manual, false, false), 0);
        exit_event_ = exit_event.get();
        ipc_exit_event_store(std::move(exit_event));
    }
    void TearDown() override {
        ipc_exit_event_close();
        host_set_main_window(nullptr);
        install_receivers(false);
    }
    void check(const std::vector<uint8_t>& bytes, const std::string& name) {
        exit_event_->reset();
        const call_sequence::outcome o = call_sequence::run(bytes);
        ASSERT_TRUE(o.connected) << name;
        // "At once": far below the seconds a call held up behind the
        // worker took; generous for slow sanitizer builds.
        EXPECT_TRUE(o.disconnect_answered) << name << "\n" << o.transcript;
        EXPECT_LT(o.disconnect_seconds, 2.0) << name << "\n" << o.transcript;
        EXPECT_TRUE(o.exit_event_set) << name << "\n" << o.transcript;
        EXPECT_LT(o.teardown_seconds, 20.0) << name << "\n" << o.transcript;
    }

    recording_window window_;
    compat::process_event* exit_event_ = nullptr;
};

// The two calls the long fuzz run was minimised to, in the forms that
// matter: a start with flag bit 0 set (and bit 1), then post flag 1.
TEST_F(call_sequences, start_with_flag_bit_0_then_post_flag_1) {
    for (uint8_t flags : {1, 3}) {
        // start (op 1: byte 0), flags; post flag (op 3: byte 2), 1.
        check({0, flags, 2, 1}, "flags " + std::to_string(flags));
    }
}

TEST_F(call_sequences, seeded_sequences_end_with_every_call_answered) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const uint32_t calls = seed == 1 ? 603 : 20 + seed * 5;
        check(call_sequence::draw(random, calls), "seed " + std::to_string(seed));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
