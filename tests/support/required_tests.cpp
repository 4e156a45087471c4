/*
 * Treats the run as strict when either of two environment variables holds 1, true or yes in any
 * letter case; an unset, empty or different value counts as no.
 */
#include "tests/support/required_tests.h"

#include <strings.h>

#include <cstdlib>
#include <initializer_list>

namespace test_support {

namespace {

bool env_is(const char* name, std::initializer_list<const char*> values) {
    const char* v = std::getenv(name);
    if (!v) return false;
    for (const char* want : values)
        if (strcasecmp(v, want) == 0) return true;
    return false;
}

}  // namespace

bool all_tests_required() {
    return env_is("VANTOR_REQUIRE_ALL_TESTS", {"1", "true", "yes"}) || env_is("CI", {"1", "true", "yes"});
}

}  // namespace test_support
