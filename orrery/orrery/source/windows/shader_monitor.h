// Draw-pass timing: measures the passes in which an expensive shader path ran
// and switches that path off for good once it is too slow on this machine.
// Time is read from the process clock (compat/clock), in milliseconds.
//
// Threads: owned by the draw context's drawing thread; no lock.
#pragma once

#include <cstdint>

namespace Orrery {

class CShaderMonitor {
public:
    CShaderMonitor();

    void BeginPass();
    void RegisterShader(int32_t slot, const void* shader);
    void NotePassShader(const void* shader);
    void MarkPassMeasured();
    bool IsPathAllowed() const { return state_ == -1 || state_ == 1; }
    void EndPass();

    // For tests and diagnostics.
    bool Disabled() const { return disabled_ != 0; }
    int32_t MeasuredPasses() const { return measured_; }
    int32_t SlowStreak() const { return slow_streak_; }
    int32_t FastStreak() const { return fast_streak_; }
    double Average() const { return average_; }
    int32_t PassKind() const { return pass_kind_; }

private:
    static double Now();

    int32_t slow_limit_ = 30;
    const void* shaders_[2] = {nullptr, nullptr};
    int32_t disabled_ = 0;
    int32_t measured_ = 0;
    int32_t slow_streak_ = 0;
    int32_t fast_streak_ = 0;
    int32_t state_ = -1;
    int32_t pass_kind_ = -1;
    double start_ = 0;
    double end_ = 0;
    double average_ = 0;
    double weight_ = 0.5;
    double slow_threshold_ = 25.0;
};

}  // namespace Orrery
