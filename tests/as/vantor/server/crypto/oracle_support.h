// Helpers shared by the crypto tests: hex strings and the Python oracles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::vector<uint8_t> from_hex(std::string_view hex);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// Runs the named script of this test folder under VANTOR_PYTHON (default
// /usr/bin/python3) with an argument vector. True when it exits with 0; its
// standard output lands in `out`.
bool run_python_oracle(const std::string& script, const std::vector<std::string>& args, std::string& out);

// Splits text into its whitespace-separated words.
std::vector<std::string> words_of(const std::string& text);
