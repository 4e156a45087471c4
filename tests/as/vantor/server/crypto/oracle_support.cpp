/*
 * Reads words by stream extraction, so runs of whitespace count once and blank text gives an empty
 * vector.
 */
#include "tests/as/vantor/server/crypto/oracle_support.h"

#include <sstream>

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}
