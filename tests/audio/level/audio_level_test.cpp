/*
 * Feeds blocks of samples to a level meter and checks the level from 0 to 9 that it reports. The
 * meter collects the largest magnitude over three blocks, publishes it with its table level on the
 * third, and carries a quarter of it into the next three. The silence check looks at a block on
 * its own, without any update. Gain scales the table value until a reset.
 */
#include "audio/audio_level.h"

#include <gtest/gtest.h>

#include <vector>

namespace simpleWren {
namespace {

// A single non-zero sample is enough, since the meter goes by the peak and not the average.
std::vector<int16_t> Peak(int16_t v) {
    std::vector<int16_t> block(480, 0);
    block[100] = v;
    return block;
}

TEST(AudioLevel, ThreeBlocksGiveTheTabulatedLevel) {
    struct Case {
        int16_t peak;
        int level;
    };
    const Case cases[] = {{0, 0},      {250, 0},    {251, 1},    {300, 1},     {999, 1},  {1000, 1},
                          {4500, 4},   {5000, 4},   {6000, 5},   {10999, 6},  {15000, 7},   {19000, 8}, {22000, 9},
                          {32767, 9},  {-32768, 9}, {-300, 1}};
    // A new meter per case keeps the carried peak of one case out of the next.
    for (const Case& c : cases) {
        AudioLevel meter;
        const auto block = Peak(c.peak);
        // A block's own silence is level 0 by the same table, before any update.
        EXPECT_EQ(meter.Silent(block.data(), static_cast<int>(block.size())), c.level == 0) << c.peak;
        meter.Update(block.data(), static_cast<int>(block.size()));
        meter.Update(block.data(), static_cast<int>(block.size()));
        EXPECT_EQ(meter.GetLevel(), 0) << "updates only every third block";
        meter.Update(block.data(), static_cast<int>(block.size()));
        EXPECT_EQ(meter.GetLevel(), c.level) << c.peak;
        EXPECT_EQ(meter.GetFullRange(), c.peak == -32768 ? 32767 : (c.peak < 0 ? -c.peak : c.peak));
    }
}

TEST(AudioLevel, PeakDecaysToAQuarterPerUpdate) {
    AudioLevel meter;
    const auto loud = Peak(20000);
    const auto quiet = Peak(0);
    for (int i = 0; i < 3; ++i) meter.Update(loud.data(), 480);
    EXPECT_EQ(meter.GetLevel(), 8);
    for (int i = 0; i < 3; ++i) meter.Update(quiet.data(), 480);
    // 20000 / 4 is 5000, and the next three quiet blocks bring it to 1250.
    EXPECT_EQ(meter.GetFullRange(), 5000);
    EXPECT_EQ(meter.GetLevel(), 4);
    for (int i = 0; i < 3; ++i) meter.Update(quiet.data(), 480);
    EXPECT_EQ(meter.GetFullRange(), 1250);
    EXPECT_EQ(meter.GetLevel(), 1);
}

TEST(AudioLevel, GainScalesTheTableValueAndResetRestoresIt) {
    AudioLevel meter;
    meter.SetGain(512);
    const auto loud = Peak(32767);
    EXPECT_TRUE(meter.Silent(Peak(1000).data(), 480));  // level 1 at half gain rounds to 0
    for (int i = 0; i < 3; ++i) meter.Update(loud.data(), 480);
    // 9 at half gain is 4.5, cut to 4.
    EXPECT_EQ(meter.GetLevel(), 4);
    meter.Reset();
    EXPECT_EQ(meter.GetLevel(), 0);
    for (int i = 0; i < 3; ++i) meter.Update(loud.data(), 480);
    EXPECT_EQ(meter.GetLevel(), 9);
}

TEST(AudioLevel, CountsAbove32767AreNotScanned) {
    AudioLevel meter;
    // If it were scanned, a peak of 30000 would give level 9.
    std::vector<int16_t> big(40000, 30000);
    for (int i = 0; i < 3; ++i) meter.Update(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(meter.GetLevel(), 0);
}

}  // namespace
}  // namespace simpleWren
