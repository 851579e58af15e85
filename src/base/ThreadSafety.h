#pragma once

// The attributes of clang's thread-safety analysis (-Wthread-safety), with which shared state
// declares its lock: a member GUARDED_BY(mutex_) may be read or written only while mutex_ is
// held, a function REQUIRES(mutex_) only with it held, one EXCLUDES(mutex_) only without it.
// The build with -DVELTARO_THREAD_SAFETY=ON (scripts/check-thread-safety.sh, run by
// scripts/test.sh) checks every use; other compilers see nothing. base/Mutex and
// base/MutexLock are the lock and its scope that carry them.

#if defined(__clang__)
#define VELTARO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELTARO_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) VELTARO_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY VELTARO_THREAD_ATTRIBUTE(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) VELTARO_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer member whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) VELTARO_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A lock taken only after (before) the named ones.
#define ACQUIRED_AFTER(...) VELTARO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VELTARO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// A function called only with (without) the locks held.
#define REQUIRES(...) VELTARO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTARO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes (gives back) the locks; without arguments, the object's own.
#define ACQUIRE(...) VELTARO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELTARO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VELTARO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function after whose return the analysis counts the lock as held.
#define ASSERT_CAPABILITY(x) VELTARO_THREAD_ATTRIBUTE(assert_capability(x))
// A function that returns the lock named.
#define RETURN_CAPABILITY(x) VELTARO_THREAD_ATTRIBUTE(lock_returned(x))
// A function the analysis leaves alone; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VELTARO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
