// Draw-pass timing on the injected clock.
#include <gtest/gtest.h>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/windows/shader_monitor.h"

using namespace Orrery;

namespace {

class ShaderMonitorTest : public ::testing::Test {
protected:
    // A measured pass of `ms` milliseconds.
    void pass(CShaderMonitor& m, uint64_t ms) {
        m.BeginPass();
        m.MarkPassMeasured();
        clock_.advance_ms(ms);
        m.EndPass();
    }
    compat::manual_clock clock_;
    compat::scoped_clock_source use_{clock_};
};

TEST_F(ShaderMonitorTest, ThirtySlowPassesDisableThePath) {
    CShaderMonitor m;
    for (int i = 0; i < 29; ++i) pass(m, 30);
    EXPECT_TRUE(m.IsPathAllowed());
    pass(m, 30);
    EXPECT_FALSE(m.IsPathAllowed());
    EXPECT_TRUE(m.Disabled());
    const int32_t measured = m.MeasuredPasses();
    pass(m, 30);  // disabled is final: nothing more is measured
    EXPECT_EQ(m.MeasuredPasses(), measured);
}

TEST_F(ShaderMonitorTest, FourHundredFastPassesForgiveTheSlowStreak) {
    CShaderMonitor m;
    for (int i = 0; i < 29; ++i) pass(m, 30);
    // The average falls below 25 ms after the first fast pass.
    for (int i = 0; i < 400; ++i) pass(m, 1);
    EXPECT_EQ(m.SlowStreak(), 0);
    for (int i = 0; i < 29; ++i) pass(m, 60);
    EXPECT_TRUE(m.IsPathAllowed());
    pass(m, 60);
    EXPECT_FALSE(m.IsPathAllowed());
}

TEST_F(ShaderMonitorTest, FirstPassSetsTheAverageAndUnmeasuredPassesCountNothing) {
    CShaderMonitor m;
    pass(m, 40);
    EXPECT_DOUBLE_EQ(m.Average(), 40.0);
    m.BeginPass();  // kind 0: not measured
    clock_.advance_ms(100);
    m.EndPass();
    EXPECT_EQ(m.MeasuredPasses(), 1);
    EXPECT_DOUBLE_EQ(m.Average(), 40.0);
    // Kind -1 (a shader neither slot holds ran) is not measured either.
    int unknown = 0;
    m.BeginPass();
    m.NotePassShader(&unknown);
    clock_.advance_ms(100);
    m.EndPass();
    EXPECT_EQ(m.MeasuredPasses(), 1);
    EXPECT_EQ(m.SlowStreak(), 1);  // the 40 ms pass only
    EXPECT_EQ(m.FastStreak(), 0);
    EXPECT_DOUBLE_EQ(m.Average(), 40.0);
}

TEST_F(ShaderMonitorTest, PassShaderPicksTheKind) {
    CShaderMonitor m;
    int cheap = 0, dear = 0, other = 0;
    m.NotePassShader(nullptr);  // both slots empty: null equals slot 1
    EXPECT_EQ(m.PassKind(), 1);
    m.RegisterShader(0, &cheap);
    m.RegisterShader(1, &dear);
    m.NotePassShader(&other);
    EXPECT_EQ(m.PassKind(), -1);
    m.NotePassShader(&cheap);
    EXPECT_EQ(m.PassKind(), 0);
    m.NotePassShader(&dear);
    EXPECT_EQ(m.PassKind(), 1);
}

}  // namespace
