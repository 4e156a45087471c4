/*
 * Smooths the duration of measured draw passes and closes the shader path once too many come out
 * slow. BeginPass must come before NotePassShader or MarkPassMeasured, since it resets the kind
 * that EndPass checks. Nothing here reopens the path once it is closed.
 */
#include "orrery/orrery/source/windows/shader_monitor.h"

#include "compat/clock/clock.h"

namespace Orrery {

namespace {
constexpr int32_t kFastRunThatForgives = 400;
}

CShaderMonitor::CShaderMonitor() = default;

double CShaderMonitor::Now() { return static_cast<double>(compat::monotonic_ms()); }

void CShaderMonitor::BeginPass() {
    if (disabled_) return;
    pass_kind_ = 0;
    start_ = Now();
}

void CShaderMonitor::RegisterShader(int32_t slot, const void* shader) {
    if (slot == 0 || slot == 1) shaders_[slot] = shader;
}

void CShaderMonitor::NotePassShader(const void* shader) {
    if (shader == shaders_[1]) {
        pass_kind_ = 1;
    } else if (shader == shaders_[0]) {
        pass_kind_ = 0;
    } else {
        pass_kind_ = -1;
    }
}

void CShaderMonitor::MarkPassMeasured() { pass_kind_ = 1; }

void CShaderMonitor::EndPass() {
    if (disabled_ || pass_kind_ != 1) return;
    end_ = Now();
    const double elapsed = end_ - start_;
    const double previous = average_ == 0 ? elapsed : average_;
    // With weight 0.5, an average of 20 ms and a pass of 40 ms give 30 ms, which counts as slow.
    average_ = (1 - weight_) * elapsed + weight_ * previous;
    if (average_ > slow_threshold_) {
        ++slow_streak_;
        fast_streak_ = 0;
    } else {
        ++fast_streak_;
        // A single fast result leaves the slow count alone; 400 in a row clear it.
        if (fast_streak_ >= kFastRunThatForgives) slow_streak_ = 0;
    }
    ++measured_;
    if (slow_streak_ >= slow_limit_) {
        state_ = 0;
        disabled_ = 1;
    }
}

}  // namespace Orrery
