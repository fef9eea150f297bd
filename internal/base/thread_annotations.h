// Lock rules the compiler checks: Clang's thread-safety attributes behind
// macros, and a `Mutex` and scoped `MutexLock` that carry them (libstdc++'s
// std::mutex carries none, so data guarded by one cannot be checked).
//
// Under Clang with -Wthread-safety a read or write of a GUARDED_BY member
// without its mutex held, a call to a REQUIRES function without the mutex or
// to an EXCLUDES one with it, fails the build. Other compilers see nothing.
#ifndef KESTRY_INTERNAL_BASE_THREAD_ANNOTATIONS_H_
#define KESTRY_INTERNAL_BASE_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTRY_THREAD_ATTR(x) __attribute__((x))
#else
#define KESTRY_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) KESTRY_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY KESTRY_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) KESTRY_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRY_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRY_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRY_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTRY_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRY_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRY_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRY_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRY_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRY_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) KESTRY_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRY_THREAD_ATTR(no_thread_safety_analysis)

namespace kestry::base {

// A std::mutex the analysis knows about. Meets Lockable, so std::lock_guard
// and std::condition_variable_any work with it too, though only MutexLock is
// seen by the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds the mutex where it cannot see it
  // (a callback run under the lock); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; may drop and retake it inside the scope, and
// waits on a std::condition_variable with it (the wait releases and retakes
// the mutex, which the analysis, seeing the lock held across, treats as held
// throughout, as the caller's code sees it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  // Takes over a mutex the caller holds, as after `if (mu.try_lock())`.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_THREAD_ANNOTATIONS_H_
