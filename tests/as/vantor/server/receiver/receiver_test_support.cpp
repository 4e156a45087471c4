/*
 * Runs this folder's Python scripts and turns their printed output into words, maps or byte
 * strings for the tests. Binary data crosses in both directions as hex text. A script that exits
 * nonzero marks the test failed but doesn't stop it, so callers still get whatever was printed.
 */
#include "tests/as/vantor/server/receiver/receiver_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "as/vantor/server/crypto/crypto_random.h"
#include "tests/support/hex.h"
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

std::string oracle_output(const std::string& script, const std::vector<std::string>& args) {
    const auto run =
        test_support::run_python_file(test_support::source_path("tests/as/vantor/server/receiver/" + script), args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run.out;
}

std::map<std::string, std::string> plist_fields(const std::string& plist) {
    std::map<std::string, std::string> out;
    // Hex lets a list with zero bytes pass as a command-line argument, which would otherwise end
    // at the first one.
    std::istringstream in(oracle_output("air_sender_oracle.py", {"plist", test_support::to_hex(plist.data(), plist.size())}));
    for (std::string line; std::getline(in, line);) {
        // Only the first tab splits, so a value may hold tabs and spaces. Lines without a tab are
        // skipped, and a repeated path keeps its last value.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

std::string make_bplist(const std::string& json) {
    const auto w = oracle_words("air_sender_oracle.py", {"bplist", json});
    // A script that printed nothing gives an empty string here instead of an index past the end.
    const bytes b = w.empty() ? bytes() : test_support::from_hex(w[0]);
    return std::string(b.begin(), b.end());
}

bytes random_bytes(size_t n) {
    bytes v(n);
    EXPECT_TRUE(crypto_random_bytes(v.data(), n));
    return v;
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

}  // namespace receiver_test
