// The window's drawing thread ranks below the threads that decode and write
// the frame records, also when the host was started with a real-time policy.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <thread>

#include "as/vantor/app/video_draw_thread.h"
#include "compat/kernel/thread.h"
#include "tests/as/vantor/app/render_test_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

struct rank {
    int policy = -1;
    int nice = 0;
};

rank this_threads_rank() {
    errno = 0;
    return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, compat::current_thread_id())};
}

TEST(VideoDrawThread, DrawsBelowItsStarterUnderEitherPolicy) {
    struct row {
        const char* what;
        int starter_policy;
    };
    bool real_time_refused = false;
    for (const row& r : {row{"ordinary", SCHED_OTHER}, row{"real-time (FIFO)", SCHED_FIFO}}) {
        SCOPED_TRACE(r.what);
        bool refused = false;
        rank drawer_rank;
        std::thread starter([&] {
            // Real time needs the right to raise priority: where it is
            // missing, that row cannot be run.
            sched_param p{};
            p.sched_priority = r.starter_policy == SCHED_FIFO ? 1 : 0;
            if (::pthread_setschedparam(::pthread_self(), r.starter_policy, &p) != 0) {
                refused = true;
                return;
            }
            video_draw_thread drawer([&](Orrery::IContainer*) { drawer_rank = this_threads_rank(); });
            render_test::fake_frame frame;
            ASSERT_TRUE(drawer.post(frame.get()));
            drawer.wait_idle();
        });
        starter.join();
        if (refused) {
            real_time_refused = true;
            continue;
        }
        EXPECT_EQ(drawer_rank.policy, SCHED_OTHER) << "the drawing thread kept a real-time policy";
        EXPECT_EQ(drawer_rank.nice, video_draw_thread::draw_nice);
    }
    if (real_time_refused)
        VANTOR_SKIP_OR_FAIL() << "a real-time policy cannot be set here (needs root or CAP_SYS_NICE)";
}

}  // namespace
