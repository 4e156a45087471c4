// The speech codec's Python models (tests/audio/silk/silk_*_oracle.py) as
// oracles: run one over the lines a test writes, and read back the words of
// each line it prints.
#pragma once

#include <string>
#include <vector>

namespace silk_test {

struct OracleRun {
    int status = -1;
    std::string error;                            // the script's standard error
    std::vector<std::vector<std::string>> lines;  // the words of each printed line
};

// Runs tests/audio/silk/<script> with `input` on its standard input.
OracleRun RunOracle(const std::string& script, const std::string& input);

// The words of a line, split at blanks.
std::vector<std::string> Words(const std::string& line);

// The words of a line as numbers.
std::vector<long long> Numbers(const std::vector<std::string>& words);

// The first index at which two rows of numbers differ, or the shorter
// length when one is a prefix of the other (equal rows: their length).
template <typename A, typename B>
size_t FirstDifference(const std::vector<A>& a, const std::vector<B>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<long long>(a[i]) != static_cast<long long>(b[i])) return i;
    }
    return n;
}

}  // namespace silk_test
