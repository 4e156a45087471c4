// The wavefront jobs' progress counter: counts only grow, and a release
// (an abort from another job) ends every wait for good.
#include "codec/avc/decoder/wave_progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ns_avc::rvcWaveProgress;

TEST(WaveProgress, ARaiseNeverLowersTheCount) {
    struct Row {
        const char* name;
        int32_t first, second, expected;
    };
    for (const Row& row : {Row{"grows", 4, 8, 8}, Row{"a lower raise is ignored", 8, 4, 8},
                           Row{"a raise after the release", rvcWaveProgress::kReleased, 12, rvcWaveProgress::kReleased}}) {
        rvcWaveProgress p;
        p.Reset(0);
        p.Raise(row.first);
        p.Raise(row.second);
        EXPECT_EQ(p.Load(), row.expected) << row.name;
        EXPECT_EQ(p.WaitFor(row.expected, row.expected, 0), row.expected) << row.name;
    }
}

TEST(WaveProgress, AWaiterWokenByAReleaseStaysWokenWhenTheJobRaisesAfterwards) {
    // The abort releases the counter while the job that owns it is still
    // raising: the waiter must end either way, however the two interleave.
    for (int round = 0; round < 200; ++round) {
        rvcWaveProgress p;
        p.Reset(0);
        int32_t seen = 0;
        std::thread waiter([&] { seen = p.WaitFor(40, 48, 1); });
        std::thread job([&] {
            for (int32_t x = 2; x <= 20; x += 2) p.Raise(x);
        });
        p.Release();
        job.join();
        waiter.join();
        EXPECT_EQ(seen, rvcWaveProgress::kReleased) << "round " << round;
        EXPECT_EQ(p.Load(), rvcWaveProgress::kReleased) << "round " << round;
    }
}

}  // namespace
