// Tests that need a second process start their own test program again
// (/proc/self/exe) with VANTOR_TEST_ROLE naming what the child is to do and
// VANTOR_TEST_ARG its argument. Each test file lists its roles with
// dispatch_child_roles in a namespace-scope initialiser, which runs the role
// and ends the child before the tests would start.
//
// In the parent, the same call points XDG_RUNTIME_DIR at a fresh private
// folder (removed when the program ends), so that the tests' endpoints and
// named events never meet anybody else's; children inherit it.
#pragma once

#include <initializer_list>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

struct child_role {
    const char* name;
    int (*run)(const std::string& arg);
};

// In a child: runs its role and exits with what it returns; returns 0 when
// the role is not among `roles` (another file of the program may list it).
// In the parent: sets up the private runtime folder and returns 0.
int dispatch_child_roles(std::initializer_list<child_role> roles);

// In main, before the tests: whether this program was started in a role that
// no file's dispatch_child_roles ran (the test main then exits 99).
bool unclaimed_child_role();

// In a child: tells the parent it is ready (one line "ready").
void child_ready();
// In a child: blocks until killed.
int child_wait_forever();

// Starts this program as a child in `role`, its standard output on a pipe.
// Descriptors without close-on-exec are inherited.
child_process spawn_role(const std::string& role, const std::string& arg = {});

// Reads the child's first line: true when it is "ready".
bool wait_ready(child_process& child);

}  // namespace test_support
