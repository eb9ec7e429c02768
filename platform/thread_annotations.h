// Lock rules the compiler checks: macros for clang's thread-safety analysis
// (-Wthread-safety). Under clang they become the analysis's attributes; under
// any other compiler they expand to nothing, so they cost nothing and change
// nothing at run time.
//
// Contract:
// - A lock type is marked OSTRID_CAPABILITY; platform/annotated_mutex.h has
//   the project's locks.
// - Shared state names its lock with OSTRID_GUARDED_BY (the member itself) or
//   OSTRID_PT_GUARDED_BY (what a pointer member points to).
// - A function that must be called with a lock held says OSTRID_REQUIRES
//   (OSTRID_REQUIRES_SHARED for reading); one that takes or gives up a lock
//   for its caller says OSTRID_ACQUIRE / OSTRID_RELEASE / OSTRID_TRY_ACQUIRE;
//   one that must not be called with it held says OSTRID_EXCLUDES.
// - OSTRID_NO_THREAD_SAFETY_ANALYSIS turns the check off for one function;
//   every use says why the rules hold there all the same.
// The names carry a prefix because the plain ones (RELEASE, ACQUIRE, ...) are
// taken by some system headers.
#pragma once

#if defined(__clang__)
#define OSTRID_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTRID_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `kind` names them in diagnostics.
#define OSTRID_CAPABILITY(kind) OSTRID_THREAD_ANNOTATION(capability(kind))

// An RAII type that holds the locks its constructor takes until it is
// destroyed (or releases them earlier).
#define OSTRID_SCOPED_CAPABILITY OSTRID_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only while the lock is held.
#define OSTRID_GUARDED_BY(lock) OSTRID_THREAD_ANNOTATION(guarded_by(lock))

// What the pointer member points to may be used only while the lock is held.
#define OSTRID_PT_GUARDED_BY(lock) OSTRID_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller must hold the locks (exclusively / at least shared).
#define OSTRID_REQUIRES(...) OSTRID_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSTRID_REQUIRES_SHARED(...) OSTRID_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns holding them (no argument on a
// lock's own member: the object itself).
#define OSTRID_ACQUIRE(...) OSTRID_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))

// The function gives up locks the caller held.
#define OSTRID_RELEASE(...) OSTRID_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The function takes the locks exactly when it returns `result` (first
// argument).
#define OSTRID_TRY_ACQUIRE(...) OSTRID_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define OSTRID_EXCLUDES(...) OSTRID_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns a reference to the lock named.
#define OSTRID_RETURN_CAPABILITY(lock) OSTRID_THREAD_ANNOTATION(lock_returned(lock))

// The function tells the analysis that the calling thread holds the locks.
#define OSTRID_ASSERT_CAPABILITY(...) OSTRID_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

// The analysis skips the function; every use comments why.
#define OSTRID_NO_THREAD_SAFETY_ANALYSIS OSTRID_THREAD_ANNOTATION(no_thread_safety_analysis)
