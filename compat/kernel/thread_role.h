// A thread's role as a capability of the thread-safety analysis
// (compat/kernel/thread_annotations.h): a field one thread (the owner) writes
// under a lock and reads without it is guarded by the lock, and the owner reads
// it through an accessor that needs the role (VANTOR_REQUIRES(role)). The
// functions that run on the owner's thread take the role with assert_current()
// where they begin: the analysis then checks that a writer takes the lock and a
// reader either holds it or has the role. The role is a statement of the
// design, checked by no code; it costs nothing.
#pragma once

#include "compat/kernel/thread_annotations.h"

namespace compat {

class VANTOR_CAPABILITY("role") thread_role {
public:
    // The calling thread is the one that has the role.
    void assert_current() const VANTOR_ASSERT_CAPABILITY(this) {}
};

}  // namespace compat
