"""Whether every test must run, for the Python helpers of the tests and the fuzz seeds.

Under CI (CI=true) and wherever VANTOR_REQUIRE_ALL_TESTS=1 is set, a helper that
cannot do its work for want of a tool fails, naming it; elsewhere it says so and
stops without an error. The C++ side is tests/support/required_tests.h.
"""
import os
import sys


def all_tests_required():
    def on(name):
        return os.environ.get(name, "").lower() in ("1", "true", "yes")
    return on("VANTOR_REQUIRE_ALL_TESTS") or on("CI")


def skip_or_fail(reason):
    """Ends the program: status 1 where every test must run, else 0 (skipped)."""
    if all_tests_required():
        print(f"cannot run, and every test must run here (CI=true or VANTOR_REQUIRE_ALL_TESTS=1; "
              f"scripts/setup installs what the tests need): {reason}", file=sys.stderr)
        sys.exit(1)
    print(f"skipped: {reason}", file=sys.stderr)
    sys.exit(0)
