// Helpers shared by the crypto tests.
#pragma once

#include <string>
#include <vector>

// Splits text into its whitespace-separated words.
std::vector<std::string> words_of(const std::string& text);
