#include "tests/as/vantor/server/receiver/receiver_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "as/vantor/server/crypto/crypto_random.h"
#include "tests/support/python.h"

namespace receiver_test {

std::vector<std::string> oracle_words(const std::string& script, const std::vector<std::string>& args) {
    const auto run =
        test_support::run_python_file(test_support::source_path("tests/as/vantor/server/receiver/" + script), args);
    EXPECT_EQ(run.status, 0) << run.out;
    std::istringstream in(run.out);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bytes random_bytes(size_t n) {
    bytes v(n);
    EXPECT_TRUE(crypto_random_bytes(v.data(), n));
    return v;
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

}  // namespace receiver_test
