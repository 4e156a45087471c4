// Helpers shared by the receiver's tests: Python oracles of this folder and
// byte strings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace receiver_test {

using bytes = std::vector<uint8_t>;

// Runs tests/as/vantor/server/receiver/<script> with the arguments and
// returns its output split into whitespace-separated words (the test fails
// when the script fails).
std::vector<std::string> oracle_words(const std::string& script, const std::vector<std::string>& args);

// The script's whole output.
std::string oracle_output(const std::string& script, const std::vector<std::string>& args);

// A property list read by Python's plistlib: path -> "kind:value" (dicts give
// "path{}" -> their keys in order, arrays "path[]" -> their length).
std::map<std::string, std::string> plist_fields(const std::string& plist);
// A binary property list made by plistlib from JSON (data as {"data": hex}).
std::string make_bplist(const std::string& json);

bytes random_bytes(size_t n);
bytes text_bytes(const std::string& text);

}  // namespace receiver_test
