// Helpers shared by the receiver's tests: Python oracles of this folder and
// byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace receiver_test {

using bytes = std::vector<uint8_t>;

// Runs tests/as/vantor/server/receiver/<script> with the arguments and
// returns its output split into whitespace-separated words (the test fails
// when the script fails).
std::vector<std::string> oracle_words(const std::string& script, const std::vector<std::string>& args);

bytes random_bytes(size_t n);
bytes text_bytes(const std::string& text);

}  // namespace receiver_test
