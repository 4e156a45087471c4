// Catches the media graph's log lines while it lives, each as
// "<category>/<level> <text>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/trace.h"

namespace windows_test {

class log_capture final : public Orrery::ILogSink {
public:
    log_capture() { Orrery::SetLogSink(0xFFFFFFFF, this); }
    ~log_capture() { Orrery::SetLogSink(0, nullptr); }
    void OnLog(uint32_t, uint32_t level, uint32_t category, const char* text) override {
        lines.push_back(std::to_string(category) + "/" + std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

}  // namespace windows_test
