// What a test program tells CTest: a test that gives up for want of a tool
// skips, and the program exits 77 (CTest's skip) when nothing failed; where
// every test must run (CI=true or VANTOR_REQUIRE_ALL_TESTS=1) it fails instead,
// naming what is missing; a failure always wins over a skip. The cases run this
// program again on its disabled tests, which stand for real ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/required_tests.h"
#include "tests/support/skip_or_fail.h"

namespace {

TEST(DISABLED_Verdict, GivesUpForWantOfATool) { VANTOR_SKIP_OR_FAIL() << "frobnicate is not installed"; }
TEST(DISABLED_Verdict, Passes) { SUCCEED(); }
TEST(DISABLED_Verdict, Fails) { FAIL() << "a real fault"; }

std::string self_path() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs this program's disabled tests named by `filter`, without CI and
// VANTOR_REQUIRE_ALL_TESTS in its environment unless `env` sets them.
test_support::run_result run_self(const std::string& filter, const std::vector<std::string>& env) {
    std::vector<std::string> argv{"env", "-u", "CI", "-u", "VANTOR_REQUIRE_ALL_TESTS"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {self_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
    test_support::run_options options;
    options.err_to_out = true;
    return test_support::run_program(argv, options);
}

TEST(TestVerdict, SkipsOutsideCiFailsWhereEveryTestMustRunAndAFailureWins) {
    const std::string skip = "DISABLED_Verdict.GivesUpForWantOfATool";
    const std::string pass = "DISABLED_Verdict.Passes";
    const std::string fail = "DISABLED_Verdict.Fails";
    struct Case {
        const char* what;
        std::string filter;
        std::vector<std::string> env;
        int status;
        std::vector<const char*> says;
    };
    const Case cases[] = {
            {"a skip alone", skip, {}, test_support::kSkippedTestsExit,
             {"frobnicate is not installed", "[  SKIPPED ]"}},
            {"a skip beside a pass", skip + ":" + pass, {}, test_support::kSkippedTestsExit,
             {"1 of 2 tests skipped", "[  PASSED  ] 1 test"}},
            {"a failure beside a skip", skip + ":" + fail, {}, 1, {"a real fault", "[  FAILED  ] 1 test"}},
            {"a pass alone", pass, {}, 0, {"[  PASSED  ] 1 test"}},
            {"under CI", skip, {"CI=true"}, 1, {"frobnicate is not installed", "every test must run", "[  FAILED  ]"}},
            {"under CI beside a pass", skip + ":" + pass, {"CI=true"}, 1, {"frobnicate is not installed"}},
            {"VANTOR_REQUIRE_ALL_TESTS=1", skip, {"VANTOR_REQUIRE_ALL_TESTS=1"}, 1, {"frobnicate is not installed"}},
            {"CI=false", skip, {"CI=false"}, test_support::kSkippedTestsExit, {"[  SKIPPED ]"}},
    };
    for (const Case& c : cases) {
        const test_support::run_result r = run_self(c.filter, c.env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        for (const char* text : c.says)
            EXPECT_NE(r.out.find(text), std::string::npos) << c.what << ": " << text << "\n" << r.out;
    }
}

}  // namespace
