// The main of every test program. It runs the tests as GoogleTest's own main
// does, and exits with kSkippedTestsExit (CTest's SKIP_RETURN_CODE) when none
// failed but some were skipped: CTest then reports the program as skipped
// rather than passed, and its output lists the skipped tests. A failure wins
// over a skip (exit 1), so a skip never hides one. A program listed as
// single-threaded that started a thread fails too (thread_census.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/child_role.h"
#include "tests/support/required_tests.h"
#include "tests/support/thread_census.h"

int main(int argc, char** argv) {
    if (test_support::unclaimed_child_role()) {
        std::fprintf(stderr, "no test file of this program has the child role %s\n", std::getenv("VANTOR_TEST_ROLE"));
        return 99;
    }
    test_support::thread_census census(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    census.watch_tests();
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (!census.finish(result == 0 && unit.skipped_test_count() == 0)) return 1;
    if (result != 0) return result;
    if (unit.skipped_test_count() > 0) {
        std::printf("%d of %d tests skipped (exit %d: CTest reports the program as skipped)\n",
                    unit.skipped_test_count(), unit.test_to_run_count(), test_support::kSkippedTestsExit);
        std::fflush(stdout);
        return test_support::kSkippedTestsExit;
    }
    return 0;
}
