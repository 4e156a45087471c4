// Not a test program: the test thread_safety_fault_check parses this file with
// clang's thread-safety analysis and expects it refused. One guarded field is
// read without its lock and one function that needs the lock is called without
// it; the rest is what the annotated tree does and must pass.
#include "compat/kernel/critical_section.h"

namespace {

class counter {
public:
    int read_locked() {
        compat::section_guard g(lock_);
        return value_;
    }
    int read_unlocked() { return value_; }  // the fault: value_ without lock_
    void bump_unlocked() { bump(); }        // the fault: bump without lock_

private:
    void bump() VANTOR_REQUIRES(lock_) { ++value_; }

    compat::critical_section lock_;
    int value_ VANTOR_GUARDED_BY(lock_) = 0;
};

}  // namespace

int thread_safety_fault_use() {
    counter c;
    c.bump_unlocked();
    return c.read_locked() + c.read_unlocked();
}
