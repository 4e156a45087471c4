/*
 * Writes each queued case as one line of text, pipes them all to a single Python process and
 * parses its output into one answer per line. Add numbers the cases, and those indices fit Answer
 * once Run has returned true.
 */
#include "tests/codec/avc/pixel_oracle_support.h"

#include <gtest/gtest.h>

#include "tests/support/python.h"

namespace avc_test {

size_t PixelOracle::Add(const std::string& kind, const std::vector<int>& values) {
    input_ << kind;
    for (int v : values) input_ << ' ' << v;
    input_ << '\n';
    return count_++;
}

bool PixelOracle::Run() {
    test_support::run_options options;
    options.input = input_.str();
    options.capture_err = true;
    const auto r = test_support::run_python_file(test_support::source_path("tests/codec/avc/pixel_oracle.py"), {},
                                                 options);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return false;
    std::istringstream lines(r.out);
    std::string line;
    answers_.clear();
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<int> answer;
        int v;
        while (values >> v) answer.push_back(v);
        answers_.push_back(std::move(answer));
    }
    // A different count means lines and cases no longer pair up, so Run fails too.
    EXPECT_EQ(answers_.size(), count_);
    return answers_.size() == count_;
}

}  // namespace avc_test
