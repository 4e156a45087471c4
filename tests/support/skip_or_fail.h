// VANTOR_SKIP_OR_FAIL() << "sox is not installed";
// The one way a test gives up because something it needs is missing (a tool,
// a privilege, a kernel feature). Outside CI it skips, as GTEST_SKIP does; where
// every test must run (tests/support/required_tests.h: CI=true or
// VANTOR_REQUIRE_ALL_TESTS=1) it fails, with the reason. Like GTEST_SKIP it
// returns from the current function, so use it in the test body, SetUp or a
// helper returning void.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/required_tests.h"

namespace test_support {

inline ::testing::TestPartResult::Type skip_or_fail_result() {
    return all_tests_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* skip_or_fail_note() {
    return all_tests_required()
                   ? "This test cannot run here, and every test must run (CI=true or VANTOR_REQUIRE_ALL_TESTS=1; "
                     "scripts/setup installs what the tests need):"
                   : "";
}

}  // namespace test_support

#define VANTOR_SKIP_OR_FAIL()                                                                                 \
    return ::testing::internal::AssertHelper(::test_support::skip_or_fail_result(), __FILE__, __LINE__,      \
                                             ::test_support::skip_or_fail_note()) = ::testing::Message()
