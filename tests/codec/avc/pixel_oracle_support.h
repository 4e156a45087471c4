// Runs tests/codec/avc/pixel_oracle.py (the sample-level oracle written from
// the standard's formulas) over a batch of cases and returns its answers.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace avc_test {

// Collects cases ("kind ints...") and runs them in one Python process.
class PixelOracle {
public:
    // Adds a case; answers its index.
    size_t Add(const std::string& kind, const std::vector<int>& values);
    // Runs every case added; false (with a gtest failure) when Python fails.
    bool Run();
    const std::vector<int>& Answer(size_t i) const { return answers_[i]; }
    size_t size() const { return answers_.size(); }

private:
    std::ostringstream input_;
    size_t count_ = 0;
    std::vector<std::vector<int>> answers_;
};

}  // namespace avc_test
