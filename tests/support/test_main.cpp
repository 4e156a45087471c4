// The main of every test program. It runs the tests as GoogleTest's own main
// does, and exits with kSkippedTestsExit (CTest's SKIP_RETURN_CODE) when none
// failed but some were skipped: CTest then reports the program as skipped
// rather than passed, and its output lists the skipped tests. A failure wins
// over a skip (exit 1), so a skip never hides one.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/required_tests.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() > 0) {
        std::printf("%d of %d tests skipped (exit %d: CTest reports the program as skipped)\n",
                    unit.skipped_test_count(), unit.test_to_run_count(), test_support::kSkippedTestsExit);
        std::fflush(stdout);
        return test_support::kSkippedTestsExit;
    }
    return 0;
}
