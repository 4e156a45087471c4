// Whether every test must run: under CI (CI=true) and wherever
// VANTOR_REQUIRE_ALL_TESTS=1 is set (scripts/test sets it under CI), a test
// that cannot run for want of a tool, a privilege or a kernel feature fails
// instead of skipping, so that a machine missing a package cannot turn a
// check into a silent pass. scripts/setup installs every tool the tests use.
#pragma once

namespace test_support {

bool all_tests_required();

// The exit status of a test program some of whose tests were skipped and none
// failed (CTest's SKIP_RETURN_CODE, set for every test program).
inline constexpr int kSkippedTestsExit = 77;

}  // namespace test_support
