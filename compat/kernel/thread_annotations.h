// Lock annotations that clang's thread-safety analysis (-Wthread-safety)
// checks at compile time: which lock guards a field (VANTOR_GUARDED_BY), which
// lock a function expects held (VANTOR_REQUIRES) or not held (VANTOR_EXCLUDES),
// and which functions take and leave a lock. Other compilers see nothing.
// The check runs as the test thread_safety_check (scripts/check-thread-safety).
#pragma once

#if defined(__clang__)
#define VANTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOR_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define VANTOR_CAPABILITY(name) VANTOR_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their lifetime (a guard).
#define VANTOR_SCOPED_CAPABILITY VANTOR_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define VANTOR_GUARDED_BY(lock) VANTOR_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define VANTOR_PT_GUARDED_BY(lock) VANTOR_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called with the lock(s) held.
#define VANTOR_REQUIRES(...) VANTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the lock(s) held (it takes them itself).
#define VANTOR_EXCLUDES(...) VANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock(s) and returns holding them.
#define VANTOR_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that leaves the lock(s).
#define VANTOR_RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock(s) when it returns `result`.
#define VANTOR_TRY_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks, or states, that the calling thread holds the
// capability (a lock, or a thread's role): the analysis takes it as held after
// the call.
#define VANTOR_ASSERT_CAPABILITY(x) VANTOR_THREAD_ANNOTATION(assert_capability(x))
// A function returning a reference to the lock named in the annotation.
#define VANTOR_RETURN_CAPABILITY(lock) VANTOR_THREAD_ANNOTATION(lock_returned(lock))
// A function whose body the analysis skips (it hands a lock over in a way the
// analysis cannot follow); say why at each use.
#define VANTOR_NO_THREAD_SAFETY_ANALYSIS VANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
