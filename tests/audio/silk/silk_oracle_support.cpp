/*
 * Runs a Python script on a test's text and splits what it prints into rows of words, to compare
 * as they are or turn into integers.
 */
#include "silk_oracle_support.h"

#include <iterator>
#include <sstream>

#include "tests/support/python.h"

namespace silk_test {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::vector<long long> Numbers(const std::vector<std::string>& words) {
    std::vector<long long> numbers;
    numbers.reserve(words.size());
    // std::stoll throws on a word that does not start with a number.
    for (const std::string& w : words) numbers.push_back(std::stoll(w));
    return numbers;
}

OracleRun RunOracle(const std::string& script, const std::string& input) {
    test_support::run_options options;
    options.input = input;
    options.capture_err = true;
    const auto r = test_support::run_python_file(test_support::source_path("tests/audio/silk/" + script), {}, options);
    OracleRun run;
    run.status = r.status;
    run.error = r.err;
    // A blank printed line gives an empty row, so row indices keep matching output lines.
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) run.lines.push_back(Words(line));
    return run;
}

}  // namespace silk_test
