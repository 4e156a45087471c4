// The software devices' row helpers: every row of a draw runs exactly once
// whatever the band count, the helpers are the same threads from draw to
// draw, and draws from several threads at once each get all their rows
// (a draw that finds the helpers taken runs its rows itself).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "compat/gpu/detail/row_bands.h"

namespace {

using compat::gpu::detail::run_row_bands;

// Counts how often each row of [0, rows) ran, and on which threads.
struct row_tally {
    explicit row_tally(int32_t rows) : runs(static_cast<size_t>(rows)) {}
    std::vector<std::atomic<int>> runs;
    std::mutex lock;
    std::set<std::thread::id> threads;
    void operator()(int32_t from, int32_t to) {
        for (int32_t y = from; y < to; ++y) runs[static_cast<size_t>(y)].fetch_add(1);
        std::lock_guard hold(lock);
        threads.insert(std::this_thread::get_id());
    }
};

TEST(RowBands, EveryRowRunsOnceWhateverTheBands) {
    struct range {
        int32_t from, to;
        unsigned bands;
    } cases[] = {{0, 1, 4}, {0, 3, 4}, {0, 4, 4}, {5, 1085, 4}, {0, 1080, 1}, {0, 1080, 3},
                 {0, 7, 8}, {10, 10, 4}, {0, 1000, 2}, {0, 99, 7}};
    for (const range& c : cases) {
        row_tally tally(c.to);
        run_row_bands(c.from, c.to, c.bands, tally);
        for (int32_t y = 0; y < c.to; ++y)
            ASSERT_EQ(tally.runs[static_cast<size_t>(y)].load(), y >= c.from ? 1 : 0)
                << "row " << y << " of [" << c.from << ", " << c.to << ") in " << c.bands << " bands";
    }
}

TEST(RowBands, TheHelpersStayFromDrawToDraw) {
    std::set<std::thread::id> seen;
    for (int draw = 0; draw < 200; ++draw) {
        row_tally tally(64);
        run_row_bands(0, 64, 4, tally);
        seen.insert(tally.threads.begin(), tally.threads.end());
    }
    // This thread and the process's helpers (at most 7: the most bands asked
    // of them in this program is 8); a thread started per draw would show up
    // as hundreds.
    EXPECT_LE(seen.size(), 8u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
}

TEST(RowBands, ConcurrentDrawsEachRunAllTheirRows) {
    std::vector<std::thread> drawers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        drawers.emplace_back([&] {
            for (int draw = 0; draw < 100; ++draw) {
                row_tally tally(200);
                run_row_bands(0, 200, 4, tally);
                for (auto& r : tally.runs)
                    if (r.load() != 1) wrong.fetch_add(1);
            }
        });
    }
    for (auto& d : drawers) d.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
